/* The length estimate of the buffer's formatted appends.
 *
 * vantorel_buffer_add_va_list asks here how long a format will print
 * before it formats, so that in the normal case the text is formatted
 * once, straight into the buffer.  The estimator takes every argument with
 * the C type the platform's formatter takes it with; a wrong guess there
 * would make it read an integer as a string pointer.  What the formatters
 * of the platforms read differently is described by the dialect of
 * base/buffer_private.h. */
#include "base/buffer.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "base/ascii_private.h"
#include "base/buffer_private.h"
#include "base/strerror.h"

namespace {

/* The system's text for an error number, for "%m". */
const char *error_text(int err, char *scratch, size_t scratch_size)
{
	if (vantorel_strerror_r(err, scratch, scratch_size) == NULL)
		snprintf(scratch, scratch_size, "error %d", err);
	return scratch;
}

} // namespace

/* ------------------------------------------------------ length estimation */

namespace {

enum class length_modifier { none, hh, h, l, ll, L, z, j, t };

/* One conversion of a format, as the formatter reads it. */
struct conversion {
	bool            minus = false, plus = false, space = false, hash = false, group = false;
	bool            width_star = false;
	int             width_position = 0;   /* "*m$" */
	int64_t         width = 0;
	bool            has_precision = false;
	bool            precision_star = false;
	int             precision_position = 0;
	int64_t         precision = 0;
	length_modifier length = length_modifier::none;
	char            kind = '\0';          /* the conversion character */
	int             position = 0;         /* "%n$", 0 in sequential formats */
	const char     *next = nullptr;       /* first character after it */
	size_t          spec_length = 0;      /* characters between '%' and `kind` */
};

/* Numbers in formats saturate here: anything larger cannot be printed. */
constexpr int64_t number_cap = int64_t(INT_MAX) + 1;

using vantorel_ascii::is_digit;

int64_t read_number(const char *&p)
{
	int64_t value = 0;
	while (is_digit(*p)) {
		if (value < number_cap)
			value = value * 10 + (*p - '0');
		p++;
	}
	return value < number_cap ? value : number_cap;
}

/* "m$" after a star or at the start of a conversion: an argument number. */
int read_position(const char *&p)
{
	/* A formatter without numbered arguments prints such a conversion as
	 * it stands and takes nothing for it. */
	if (!vantorel_format_dialect.numbered_arguments)
		return 0;
	const char *q = p;
	if (*q < '1' || *q > '9')
		return 0;
	int64_t n = read_number(q);
	if (*q != '$')
		return 0;
	p = q + 1;
	return n < INT_MAX ? int(n) : INT_MAX;
}

/* `p` points just after the '%'. */
conversion parse_conversion(const char *p)
{
	conversion  c;
	const char *start = p;

	c.position = read_position(p);

	for (;; p++) {
		switch (*p) {
		case '-':  c.minus = true; continue;
		case '+':  c.plus  = true; continue;
		case ' ':  c.space = true; continue;
		case '#':  c.hash  = true; continue;
		case '0':  continue;
		case '\'': c.group = true; continue;
		case 'I':                              /* locale digits */
			if (!vantorel_format_dialect.locale_digits_flag)
				break;
			c.group = true;
			continue;
		default:   break;
		}
		break;
	}

	if (*p == '*') {
		p++;
		c.width_star     = true;
		c.width_position = read_position(p);
	} else if (is_digit(*p)) {
		c.width = read_number(p);
	}

	if (*p == '.') {
		p++;
		c.has_precision = true;
		if (*p == '*') {
			p++;
			c.precision_star     = true;
			c.precision_position = read_position(p);
		} else {
			c.precision = read_number(p);
		}
	}

	switch (*p) {
	case 'h':
		p++;
		c.length = length_modifier::h;
		if (*p == 'h') { p++; c.length = length_modifier::hh; }
		break;
	case 'l':
		p++;
		c.length = length_modifier::l;
		if (*p == 'l') { p++; c.length = length_modifier::ll; }
		break;
	case 'q': p++; c.length = length_modifier::ll; break;
	case 'L': p++; c.length = length_modifier::L;  break;
	case 'z':
	case 'Z': p++; c.length = length_modifier::z;  break;
	case 'j': p++; c.length = length_modifier::j;  break;
	case 't': p++; c.length = length_modifier::t;  break;
	case 'I':
		if (!vantorel_format_dialect.size_prefix_i)
			break;
		p++;
		if (p[0] == '6' && p[1] == '4') {
			p += 2;
			c.length = length_modifier::ll;
		} else if (p[0] == '3' && p[1] == '2') {
			p += 2;
			c.length = length_modifier::none;
		} else {
			c.length = length_modifier::z;
		}
		break;
	default:
		break;
	}

	c.kind        = *p;
	c.spec_length = size_t(p - start);
	c.next        = (*p != '\0') ? p + 1 : p;
	return c;
}

/* The C type an argument is passed with. */
enum class arg_type {
	none, int_, long_, llong, size, intmax, ptrdiff, wint, double_, long_double, pointer,
	string, wstring
};

arg_type integer_type(length_modifier length)
{
	switch (length) {
	case length_modifier::l:  return arg_type::long_;
	case length_modifier::ll:
	case length_modifier::L:  return arg_type::llong;
	case length_modifier::z:  return arg_type::size;
	case length_modifier::j:  return arg_type::intmax;
	case length_modifier::t:  return arg_type::ptrdiff;
	default:                  return arg_type::int_;    /* hh and h are promoted */
	}
}

/* Also tells whether the conversion is one the estimator knows. */
bool argument_type(const conversion &c, arg_type &type)
{
	switch (c.kind) {
	case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
		type = integer_type(c.length);
		return true;
	case 'c':
		type = (c.length == length_modifier::l) ? arg_type::wint : arg_type::int_;
		return true;
	case 'C':
		type = arg_type::wint;
		return true;
	case 's':
		type = (c.length == length_modifier::l) ? arg_type::wstring : arg_type::string;
		return true;
	case 'S':
		type = arg_type::wstring;
		return true;
	case 'p': case 'n':
		type = arg_type::pointer;
		return true;
	case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A':
		type = (c.length == length_modifier::L) ? arg_type::long_double : arg_type::double_;
		return true;
	case 'm':
		type = arg_type::none;
		return vantorel_format_dialect.errno_conversion;
	case '%':
		type = arg_type::none;
		return true;
	default:
		type = arg_type::none;
		return false;
	}
}

/* An argument, taken with its own type and kept wide enough for all. */
struct argument {
	int64_t     value = 0;       /* integers, sign-extended from their type */
	uint64_t    uvalue = 0;      /* integers, zero-extended from their type */
	int         bits = 32;       /* width of the integer type */
	long double real = 0;
	const void *pointer = nullptr;
};

template <typename T> void set_integer(argument &a, T v)
{
	using U  = std::make_unsigned_t<T>;
	a.value  = int64_t(v);
	a.uvalue = uint64_t(U(v));
	a.bits   = int(sizeof(T) * CHAR_BIT);
}

/* wint_t may be narrower than int, in which case it is passed as an int. */
using passed_wint_t = std::conditional_t<(sizeof(wint_t) < sizeof(int)), int, wint_t>;

argument take_argument(va_list *ap, arg_type type)
{
	argument a;
	switch (type) {
	case arg_type::none:        break;
	case arg_type::int_:        set_integer(a, va_arg(*ap, int)); break;
	case arg_type::long_:       set_integer(a, va_arg(*ap, long)); break;
	case arg_type::llong:       set_integer(a, va_arg(*ap, long long)); break;
	case arg_type::size:        set_integer(a, std::make_signed_t<size_t>(va_arg(*ap, size_t))); break;
	case arg_type::intmax:      set_integer(a, va_arg(*ap, intmax_t)); break;
	case arg_type::ptrdiff:     set_integer(a, va_arg(*ap, ptrdiff_t)); break;
	case arg_type::wint:        set_integer(a, int(va_arg(*ap, passed_wint_t))); break;
	case arg_type::double_:     a.real = va_arg(*ap, double); break;
	case arg_type::long_double: a.real = va_arg(*ap, long double); break;
	case arg_type::pointer:
	case arg_type::string:
	case arg_type::wstring:     a.pointer = va_arg(*ap, const void *); break;
	}
	return a;
}

int64_t count_digits(uint64_t value, unsigned base)
{
	int64_t n = 1;
	while (value >= base) {
		value /= base;
		n++;
	}
	return n;
}

/* Decimal digits of the integer part of a real number. */
int64_t integer_digits(long double value)
{
	value = fabsl(value);
	if (!std::isfinite(value))
		return 0;          /* "inf" and "nan" fit in the fixed part */
	if (value < 1.8e19L)
		return count_digits(uint64_t(value), 10);
	return int64_t(floorl(log10l(value))) + 2;
}

/* A precision is the least number of digits of an integer conversion. */
int64_t min_digits(int64_t digits, int64_t precision)
{
	return precision > digits ? precision : digits;
}

/* Upper bound of what one conversion prints (the width comes on top). */
int64_t conversion_estimate(const conversion &c, int64_t precision, const argument &a)
{
	switch (c.kind) {
	case '%':
		return 3;

	case 'd': case 'i': {
		int64_t digits = min_digits(count_digits(vantorel_buffer_magnitude(a.value), 10), precision);
		int64_t n      = digits + 1 + (a.value < 0 ? 1 : 0);
		if (c.plus || c.space) n++;
		if (c.group)           n += digits;
		return n;
	}
	case 'u': {
		/* Narrow values are counted widened with their sign, which only
		 * ever overestimates. */
		uint64_t v      = a.bits <= 32 ? uint64_t(a.value) : a.uvalue;
		int64_t  digits = min_digits(count_digits(v, 10), precision);
		return digits + 1 + (c.group ? digits : 0);
	}
	case 'x': case 'X': case 'o': {
		unsigned base   = (c.kind == 'o') ? 8 : 16;
		int64_t  digits = min_digits(count_digits(a.uvalue, base), precision);
		return digits + 1 + (a.value < 0 ? 1 : 0) + (c.hash ? 2 : 0);
	}
	case 'c':
		return c.length == length_modifier::l ? MB_LEN_MAX : 1;
	case 'C':
		return MB_LEN_MAX;

	case 's': case 'S': {
		if (a.pointer == nullptr)
			return 6;
		bool wide = (c.kind == 'S' || c.length == length_modifier::l);
		if (!wide) {
			const char *s = static_cast<const char *>(a.pointer);
			return int64_t(precision >= 0 ? strnlen(s, size_t(precision)) : strlen(s));
		}
		/* Each wide character becomes at most MB_LEN_MAX bytes, and a
		 * precision bounds the bytes written. */
		const wchar_t *ws = static_cast<const wchar_t *>(a.pointer);
		size_t         n  = precision >= 0 ? wcsnlen(ws, size_t(precision)) : wcslen(ws);
		int64_t        bytes = int64_t(n) * MB_LEN_MAX;
		return precision >= 0 && precision < bytes ? precision : bytes;
	}
	case 'p':
		/* "0x" and every hexadecimal digit of a pointer: some formatters pad
		 * pointers, and a null one may print as a word. */
		return 2 + int64_t(sizeof(void *)) * 2 + 1;
	case 'n':
		return 0;

	case 'f': case 'F': {
		int64_t digits = integer_digits(a.real);
		int64_t n      = 30 + digits + 1;
		if (precision > 6) n += precision - 6;
		if (c.group)       n += digits;
		return n;
	}
	case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': {
		int64_t n = 32 + (precision > 0 ? precision : 0);
		if (c.group) n += precision > 0 ? precision : 6;
		return n;
	}
	case 'm': {
		if (!vantorel_format_dialect.errno_conversion)
			return 2 + int64_t(c.spec_length);
		char scratch[256];
		return int64_t(strlen(error_text(errno, scratch, sizeof scratch))) + 1;
	}
	default:
		return 2 + int64_t(c.spec_length);
	}
}

int64_t width_of(int value)
{
	/* A negative star width means left adjustment of its magnitude. */
	return value < 0 ? -int64_t(value) : int64_t(value);
}

/* Formats with "%n$" arguments: the types of all the arguments are
 * collected first, then the arguments are taken in their numbered order,
 * then every conversion is estimated. */
constexpr int max_positions = 128;

int64_t estimate_positional(const char *format, va_list *ap)
{
	arg_type types[max_positions + 1];
	bool     known[max_positions + 1] = {};
	int      highest = 0;

	auto note = [&](int position, arg_type type) {
		if (position <= 0 || position > max_positions)
			return false;
		if (known[position] && types[position] != type)
			return false;
		types[position] = type;
		known[position] = true;
		if (position > highest)
			highest = position;
		return true;
	};

	for (const char *p = format; *p != '\0'; ) {
		if (*p++ != '%')
			continue;
		conversion c = parse_conversion(p);
		p = c.next;
		arg_type type;
		if (!argument_type(c, type) || c.kind == '%')
			continue;
		/* Mixing numbered and sequential arguments has no meaning. */
		if (c.position == 0 && type != arg_type::none)
			return -1;
		if ((c.width_star && !note(c.width_position, arg_type::int_)) ||
		    (c.precision_star && !note(c.precision_position, arg_type::int_)))
			return -1;
		if (type != arg_type::none && !note(c.position, type))
			return -1;
	}

	argument args[max_positions + 1];
	for (int i = 1; i <= highest; i++) {
		if (!known[i])
			return -1;   /* a gap: the types after it cannot be known */
		args[i] = take_argument(ap, types[i]);
	}

	int64_t total = 0;
	for (const char *p = format; ; ) {
		if (*p == '\0')
			return total + 1;
		if (*p++ != '%') {
			total++;
			continue;
		}
		conversion c = parse_conversion(p);
		p = c.next;
		arg_type type;
		if (!argument_type(c, type)) {
			total += 2 + int64_t(c.spec_length);
			continue;
		}
		int64_t width     = c.width_star ? width_of(int(args[c.width_position].value)) : c.width;
		int64_t precision = -1;
		if (c.precision_star) {
			int v = int(args[c.precision_position].value);
			precision = v < 0 ? -1 : v;
		} else if (c.has_precision) {
			precision = c.precision;
		}
		argument none;
		total += width + conversion_estimate(c, precision,
		                                     type == arg_type::none ? none : args[c.position]);
		if (total > number_cap)
			return -1;
	}
}

} // namespace

int vantorel_estimate_va_length(const char *format, va_list args)
{
	if (format == NULL)
		return -1;

	va_list ap;
	va_copy(ap, args);

	int64_t total = 0;
	for (const char *p = format; ; ) {
		if (*p == '\0') {
			total++;
			break;
		}
		if (*p++ != '%') {
			total++;
			continue;
		}

		conversion c = parse_conversion(p);
		if (c.position > 0) {
			total = estimate_positional(format, &ap);
			break;
		}
		p = c.next;

		/* The formatter takes star widths and precisions while it reads
		 * the conversion, before it knows what the conversion is. */
		int64_t width = c.width;
		if (c.width_star)
			width = width_of(va_arg(ap, int));
		int64_t precision = c.has_precision ? c.precision : -1;
		if (c.precision_star) {
			int v     = va_arg(ap, int);
			precision = v < 0 ? -1 : v;
		}

		arg_type type;
		if (!argument_type(c, type)) {
			/* A conversion the estimator does not know takes no argument
			 * of its own; the second pass covers what it prints. */
			total += width + 2 + int64_t(c.spec_length);
			continue;
		}

		argument a = take_argument(&ap, type);
		total += width + conversion_estimate(c, precision, a);
		if (total > number_cap)
			break;
	}
	va_end(ap);

	/* The formatter cannot produce more than INT_MAX characters either. */
	if (total < 0 || total > INT_MAX)
		return -1;
	return int(total);
}
