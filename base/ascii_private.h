/* ASCII character classes for the parsers and comparisons of the
 * libraries: lower case, decimal and hexadecimal digits, comparison
 * without regard to letter case.
 *
 * Protocol text (header names, methods, schemes, configuration keys) is
 * ASCII whatever the locale, so none of this asks the C library: one
 * 256-entry table answers every byte, including those above 127, which
 * are never letters or digits.  Not part of the interface: the libraries
 * of this tree include it, plug-ins do not. */
#ifndef VANTOREL_ASCII_PRIVATE_H
#define VANTOREL_ASCII_PRIVATE_H

#include <array>
#include <cstddef>
#include <string_view>

namespace vantorel_ascii {

struct table_t {
	std::array<unsigned char, 256> lower;  /* 'A'-'Z' as 'a'-'z', every other byte itself */
	std::array<signed char, 256>   hex;    /* value of a hexadecimal digit, -1 otherwise */
};

constexpr table_t make_table()
{
	table_t t{};
	for (int c = 0; c < 256; c++) {
		t.lower[c] = static_cast<unsigned char>((c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c);
		t.hex[c]   = -1;
	}
	for (int i = 0; i < 10; i++)
		t.hex['0' + i] = static_cast<signed char>(i);
	for (int i = 0; i < 6; i++) {
		t.hex['a' + i] = static_cast<signed char>(10 + i);
		t.hex['A' + i] = static_cast<signed char>(10 + i);
	}
	return t;
}

inline constexpr table_t table = make_table();

constexpr unsigned char lower(unsigned char c)
{
	return table.lower[c];
}

constexpr char lower(char c)
{
	return static_cast<char>(table.lower[static_cast<unsigned char>(c)]);
}

constexpr bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/* The value of a hexadecimal digit, -1 for any other byte. */
constexpr int hex_value(char c)
{
	return table.hex[static_cast<unsigned char>(c)];
}

constexpr int hex_value(unsigned char c)
{
	return table.hex[c];
}

/* The first difference of the lower-cased bytes of a[0..n) and b[0..n),
 * as strncasecmp answers it for ASCII (without stopping at a zero byte). */
constexpr int compare_nocase(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		int diff = int(lower(static_cast<unsigned char>(a[i]))) - int(lower(static_cast<unsigned char>(b[i])));
		if (diff != 0)
			return diff;
	}
	return 0;
}

/* Whether `a` and `b` are equal but for ASCII letter case. */
constexpr bool equal_nocase(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && compare_nocase(a.data(), b.data(), a.size()) == 0;
}

/* Whether `text` starts with `lower_prefix`, which is written in lower
 * case, ignoring the case of `text`. */
constexpr bool starts_with_lower(std::string_view text, std::string_view lower_prefix)
{
	if (text.size() < lower_prefix.size())
		return false;
	for (size_t i = 0; i < lower_prefix.size(); i++)
		if (lower(text[i]) != lower_prefix[i])
			return false;
	return true;
}

/* Lower-cases `text` in place. */
template <typename Text>
void to_lower(Text &text)
{
	for (char &c : text)
		c = lower(c);
}

} // namespace vantorel_ascii

#endif /* VANTOREL_ASCII_PRIVATE_H */
