/* The base library's toolbox.
 *
 * Three kinds of helpers live here:
 *
 *  - pure text and bookkeeping functions (path shortening, query strings,
 *    wildcard and natural-order comparison, vectored-write bookkeeping),
 *    which behave the same everywhere;
 *  - the error printer, through which every module reports a failed system
 *    call: callers write "${errno}" where the reason belongs;
 *  - thin wrappers over platform facilities.  What differs between the
 *    platforms is in base/posix/util.cpp and base/win32/util.cpp, behind
 *    base/util_private.h; this file holds the steps common to both.
 *
 * Request-path shortening is a security boundary: whatever the request,
 * its result starts with "/" and holds no dot segment that could climb out
 * of the directory the path is later joined to. */
#include "base/util.h"
#include "base/platform.h"
#include "base/platform_private.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "base/ascii_private.h"
#include "base/util_private.h"

/* ------------------------------------------------------------ small helpers */

static bool is_directory_mode(const struct stat &info)
{
	return S_ISDIR(info.st_mode);
}

static bool is_directory(const char *path)
{
	struct stat info;
	return vantorel_win32_stat(path, &info) == 0 && is_directory_mode(info);
}

/* ------------------------------------------------------------------ strings */

#ifdef VANTOREL_PROVIDE_STRSEP
char *strsep(char **stringp, const char *delim)
{
	if (stringp == NULL || *stringp == NULL)
		return NULL;

	char *token = *stringp;
	char *end   = token + strcspn(token, delim);
	if (*end == '\0') {
		*stringp = NULL;
	} else {
		*end = '\0';
		*stringp = end + 1;
	}
	return token;
}
#endif

#ifdef VANTOREL_PROVIDE_STRCASESTR
char *strcasestr(const char *haystack, const char *needle)
{
	if (needle[0] == '\0')
		return (char *)haystack;

	/* Candidates are found by the exact first character; only the rest of
	 * the needle is compared without regard to case. */
	size_t rest = strlen(needle + 1);
	for (const char *p = strchr(haystack, needle[0]); p != NULL; p = strchr(p + 1, needle[0])) {
		size_t i = 0;
		while (i < rest && p[1 + i] != '\0' && vantorel_ascii::lower(p[1 + i]) == vantorel_ascii::lower(needle[1 + i]))
			i++;
		if (i == rest)
			return (char *)p;
	}
	return NULL;
}
#endif

size_t vantorel_strlcat(char *dst, const char *src, size_t siz)
{
	size_t dst_len = 0;
	while (dst_len < siz && dst[dst_len] != '\0')
		dst_len++;
	size_t src_len = strlen(src);

	/* No terminator within `siz`: nothing can be appended. */
	if (dst_len == siz)
		return siz + src_len;

	size_t copy = std::min(src_len, siz - dst_len - 1);
	memcpy(dst + dst_len, src, copy);
	dst[dst_len + copy] = '\0';
	return dst_len + src_len;
}

#ifdef VANTOREL_PROVIDE_STRLCAT
size_t strlcat(char *dst, const char *src, size_t siz)
{
	return vantorel_strlcat(dst, src, siz);
}
#endif

char *vantorel_min_str(char *a, char *b)
{
	if (a == NULL)
		return b;
	if (b == NULL)
		return a;
	return std::less<char *>()(a, b) ? a : b;
}

char *vantorel_max_str(char *a, char *b)
{
	if (a == NULL)
		return b;
	if (b == NULL)
		return a;
	return std::less<char *>()(a, b) ? b : a;
}

/* --------------------------------------------------------- error reporting */

/* "file:line: " when `file` is set, the formatted text, and with an
 * error number every "${errno}" replaced by its text; one write.  The
 * buffer operations report through here, so none of them is used. */
static void print_message(const char *file, int line, const int *error, const char *format, va_list args)
{
	char        scratch[512];
	const char *reason = NULL;
	if (error != NULL) {
		reason = vantorel_strerror_r(*error, scratch, sizeof(scratch));
		if (reason == NULL || reason[0] == '\0')
			reason = "unknwon error (?)";
	}

	if (format == NULL) {
		VANTOREL_PRINT_PRECONDITION("format != NULL");
		return;
	}

	char    first[1024];
	va_list again;
	va_copy(again, args);
	int len = vsnprintf(first, sizeof(first), format, args);
	try {
		std::string text;
		if (file != NULL)
			text.append(file).append(":").append(std::to_string(line)).append(": ");
		if (len > 0 && size_t(len) < sizeof(first)) {
			text.append(first, size_t(len));
		} else if (len > 0) {
			size_t at = text.size();
			text.resize(at + size_t(len) + 1);
			vsnprintf(&text[at], size_t(len) + 1, format, again);
			text.resize(at + size_t(len));
		}
		for (size_t at = reason != NULL ? text.find("${errno}") : std::string::npos; at != std::string::npos;
		     at = text.find("${errno}", at + strlen(reason)))
			text.replace(at, 8, reason);
		fwrite(text.data(), 1, text.size(), stderr);
	} catch (const std::bad_alloc &) {
		/* Out of memory: the report still says what failed, and why. */
		fprintf(stderr, "%s [%s]\n", format, reason != NULL ? reason : "out of memory");
	}
	va_end(again);
	fflush(stderr);
}

void vantorel_print_errno(int error, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	print_message(NULL, 0, &error, format, args);
	va_end(args);
}

void vantorel_print_errno_at(int error, const char *file, int line, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	print_message(file, line, &error, format, args);
	va_end(args);
}

void vantorel_print_at(const char *file, int line, const char *format, ...)
{
	va_list args;
	va_start(args, format);
	print_message(file, line, NULL, format, args);
	va_end(args);
}

/* ------------------------------------------------------------ request paths */

static bool is_path_separator(char c)
{
	return c == '/' || (c == '\\' && vantorel_platform_backslash_separates);
}

/* Removes the dot segments of the path p[0..len) in place; p[0] is '/'.
 * Answers the new length.
 *
 * The output is built at the front of the same storage: it never grows
 * faster than the input is consumed.  Before each segment is looked at, the
 * output ends with '/'.  A segment of two or more dots drops the segment
 * written before it, which may be the empty one between two slashes (runs
 * of slashes are collapsed later, by the connection), or nothing when the
 * output holds only the root; it is never written itself, so no such
 * segment survives and the result cannot climb above its root.  Where the
 * platform also separates at the backslash, so does this: dots before one
 * climb no more than "../" does.  The separators written are '/'. */
static cuint_t shorten_dot_segments(char *p, cuint_t len)
{
	cuint_t out = 1;
	cuint_t in  = 1;

	while (in <= len) {
		cuint_t end = in;
		while (end < len && !is_path_separator(p[end]))
			end++;

		std::string_view segment(p + in, end - in);
		bool             last = (end == len);

		if (segment == ".") {
			/* "/./" becomes "/", and a final "/." the directory "/" */
		} else if (segment.size() >= 2 && segment.find_first_not_of('.') == std::string_view::npos) {
			if (out > 1) {
				out--;
				while (p[out - 1] != '/')
					out--;
			}
		} else {
			memmove(p + out, segment.data(), segment.size());
			out += (cuint_t)segment.size();
			if (!last)
				p[out++] = '/';
		}
		in = end + 1;
	}

	p[out] = '\0';
	return out;
}

ret_t vantorel_path_short(vantorel_buffer_t *path)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);

	/* Only a rooted path can be shortened safely. */
	if (path->len == 0 || path->buf[0] != '/')
		return ret_error;

	path->len = shorten_dot_segments(path->buf, path->len);
	return ret_ok;
}

ret_t vantorel_path_arg_eval(vantorel_buffer_t *path)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);

	cuint_t root = 0;
	ret_t   ret  = vantorel_util_absolute_path(path, &root);
	if (ret != ret_ok)
		return ret;
	/* A drive letter makes a path absolute too; its root is the "/" after it. */
	if (root > 0) {
		path->len = root + shorten_dot_segments(path->buf + root, path->len - root);
		return ret_ok;
	}
	return vantorel_path_short(path) == ret_ok ? ret_ok : ret_error;
}

ret_t vantorel_fix_dirpath(vantorel_buffer_t *path)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);

	while (path->len > 0 && path->buf[path->len - 1] == '/')
		path->len--;
	if (path->buf != NULL)
		path->buf[path->len] = '\0';
	return ret_ok;
}

ret_t vantorel_split_pathinfo(vantorel_buffer_t *path, cuint_t init_pos, vantorel_boolean_t allow_dirs,
                              char **pathinfo, cuint_t *pathinfo_len)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(pathinfo != NULL && pathinfo_len != NULL, ret_error);

	if (init_pos > path->len)
		return ret_not_found;

	char *end      = path->buf + path->len;
	char *last_dir = NULL;

	for (char *p = path->buf + init_pos; p < end; p++) {
		if (*p != '/' || p == path->buf)
			continue;

		struct stat info;
		*p = '\0';
		int status = vantorel_win32_stat(path->buf, &info);
		int error  = errno;
		*p = '/';

		if (status == 0) {
			if (!is_directory_mode(info)) {
				*pathinfo     = p;
				*pathinfo_len = (cuint_t)(end - p);
				return ret_ok;
			}
			last_dir = p;
			continue;
		}

		if (error == EACCES)
			return ret_deny;
		if (allow_dirs && last_dir != NULL) {
			*pathinfo     = last_dir;
			*pathinfo_len = (cuint_t)(end - last_dir);
			return ret_ok;
		}
		return ret_not_found;
	}

	*pathinfo_len = 0;
	return ret_ok;
}

ret_t vantorel_split_arguments(vantorel_buffer_t *request, cuint_t init_pos,
                               char **arguments, cuint_t *arguments_len)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(arguments != NULL && arguments_len != NULL, ret_error);

	*arguments     = NULL;
	*arguments_len = 0;
	if (init_pos >= request->len)
		return ret_ok;

	char *mark = (char *)memchr(request->buf + init_pos, '?', request->len - init_pos);
	if (mark == NULL)
		return ret_ok;

	*arguments     = mark + 1;
	*arguments_len = (cuint_t)(request->buf + request->len - (mark + 1));
	return ret_ok;
}

/* ----------------------------------------------------------- query strings */

ret_t vantorel_parse_query_string(vantorel_buffer_t *qstring, vantorel_avl_t *arguments)
{
	VANTOREL_RETURN_IF_FAIL(qstring != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(arguments != NULL, ret_error);

	std::string_view rest(qstring->buf != NULL ? qstring->buf : "", qstring->len);

	while (!rest.empty()) {
		size_t           amp   = rest.find('&');
		std::string_view piece = rest.substr(0, amp);
		rest = (amp == std::string_view::npos) ? std::string_view() : rest.substr(amp + 1);
		if (piece.empty())
			continue;

		size_t           equal = piece.find('=');
		std::string_view name  = piece.substr(0, equal);
		char            *value = NULL;

		if (equal != std::string_view::npos) {
			std::string_view text = piece.substr(equal + 1);
			value = (char *)malloc(text.size() + 1);
			VANTOREL_RETURN_IF_NOMEM(value);
			memcpy(value, text.data(), text.size());
			value[text.size()] = '\0';
		}

		vantorel_buffer_t key;
		vantorel_buffer_fake(&key, name.data(), (cuint_t)name.size());

		/* An empty name or a repeated one is refused by the tree: its value
		 * copy is ours to release. */
		ret_t ret = vantorel_avl_add(arguments, &key, value);
		if (ret != ret_ok) {
			free(value);
			if (ret == ret_nomem)
				return ret_nomem;
		}
	}
	return ret_ok;
}

/* ------------------------------------------------------ vectored writes */

ret_t vantorel_iovec_skip_sent(struct iovec *orig, uint16_t orig_len,
                               struct iovec *dest, uint16_t *dest_len, size_t sent)
{
	VANTOREL_RETURN_IF_FAIL(orig != NULL || orig_len == 0, ret_error);
	VANTOREL_RETURN_IF_FAIL(dest != NULL && dest_len != NULL, ret_error);

	uint16_t i = 0;
	uint16_t n = 0;

	/* Vectors wholly covered by what was sent are left out. */
	while (i < orig_len && sent >= orig[i].iov_len) {
		sent -= orig[i].iov_len;
		i++;
	}

	/* The first one only partly covered starts where sending stopped. */
	if (i < orig_len) {
		dest[n].iov_base = (char *)orig[i].iov_base + sent;
		dest[n].iov_len  = orig[i].iov_len - sent;
		n++;
		i++;
	}

	while (i < orig_len)
		dest[n++] = orig[i++];

	*dest_len = n;
	return ret_ok;
}

ret_t vantorel_iovec_was_sent(struct iovec *orig, uint16_t orig_len, size_t sent)
{
	VANTOREL_RETURN_IF_FAIL(orig != NULL || orig_len == 0, ret_error);

	/* Count down instead of summing: a sum of lengths can wrap around. */
	for (uint16_t i = 0; i < orig_len; i++) {
		if (sent < orig[i].iov_len)
			return ret_eagain;
		sent -= orig[i].iov_len;
	}
	return ret_ok;
}

/* --------------------------------------------------------------- comparison */

ret_t vantorel_wildcard_match(const char *pattern, const char *text)
{
	VANTOREL_RETURN_IF_FAIL(pattern != NULL && text != NULL, ret_error);

	const char *p          = pattern;
	const char *t          = text;
	const char *after_star = NULL;
	const char *star_text  = NULL;

	/* On a mismatch the last "*" takes one more character and matching
	 * resumes after it: linear backtracking, no recursion. */
	while (*t != '\0') {
		if (*p == '*') {
			after_star = ++p;
			star_text  = t;
		} else if (*p != '\0' && (*p == '?' || *p == *t)) {
			p++;
			t++;
		} else if (after_star != NULL) {
			p = after_star;
			t = ++star_text;
		} else {
			return ret_not_found;
		}
	}

	while (*p == '*')
		p++;
	return *p == '\0' ? ret_ok : ret_not_found;
}

int vantorel_human_strcmp(const char *a, const char *b)
{
	if (a == b)
		return 0;
	if (a == NULL)
		return -1;
	if (b == NULL)
		return 1;

	while (*a != '\0' && *b != '\0') {
		bool digit_a = vantorel_ascii::is_digit(*a);
		bool digit_b = vantorel_ascii::is_digit(*b);

		if (digit_a && digit_b) {
			/* Numbers of any length compare by value: without their
			 * leading zeros, the longer run is the larger number, and
			 * runs of equal length compare digit by digit. */
			while (*a == '0' && vantorel_ascii::is_digit(a[1]))
				a++;
			while (*b == '0' && vantorel_ascii::is_digit(b[1]))
				b++;
			size_t run_a = 0, run_b = 0;
			while (vantorel_ascii::is_digit(a[run_a]))
				run_a++;
			while (vantorel_ascii::is_digit(b[run_b]))
				run_b++;
			if (run_a != run_b)
				return run_a < run_b ? -1 : 1;
			int order = memcmp(a, b, run_a);
			if (order != 0)
				return order;
			a += run_a;
			b += run_b;
			continue;
		}

		/* A number sorts after every single character. */
		if (digit_a)
			return 1;
		if (digit_b)
			return -1;

		int ca = (unsigned char)vantorel_ascii::lower(*a);
		int cb = (unsigned char)vantorel_ascii::lower(*b);
		if (ca != cb)
			return ca - cb;
		a++;
		b++;
	}

	return (*a != '\0') - (*b != '\0');
}

/* -------------------------------------------------------------------- time */

clong_t vantorel_eval_formated_time(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, 0);
	if (buf->len == 0)
		return 0;

	/* The leading integer as strtol reads it, kept within the buffer (a
	 * fake buffer need not be terminated) and saturated at the limits of a
	 * 32-bit long instead of overflowing. */
	const char *p   = buf->buf;
	const char *end = buf->buf + buf->len;
	while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
		p++;
	bool negative = false;
	if (p < end && (*p == '+' || *p == '-'))
		negative = (*p++ == '-');

	int64_t number = 0;
	while (p < end && vantorel_ascii::is_digit(*p)) {
		number = number * 10 + (*p - '0');
		if (number > (int64_t)INT32_MAX + 1)
			number = (int64_t)INT32_MAX + 1;
		p++;
	}
	if (negative)
		number = -number;

	int64_t unit;
	switch (buf->buf[buf->len - 1]) {
	case 'd': unit = 86400;  break;
	case 'h': unit = 3600;   break;
	case 'm': unit = 60;     break;
	case 'w': unit = 604800; break;
	default:  unit = 1;      break;
	}

	int64_t seconds = std::clamp<int64_t>(number * unit, INT32_MIN, INT32_MAX);
	return (clong_t)seconds;
}

/* ------------------------------------------------------------------ output */

ret_t vantorel_print_wrapped(vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	/* Breaks replace spaces: the first line may be 80 columns wide, later
	 * ones 74, since each window ends 75 characters after the last break. */
	size_t  previous = 0;
	bool    broken   = false;
	size_t  window   = 80;
	char   *text     = buf->buf;

	while (window < buf->len) {
		size_t lowest = broken ? previous + 1 : 0;
		size_t pos    = window;
		while (pos > lowest && text[pos] != ' ')
			pos--;
		if (text[pos] == ' ' && pos >= lowest) {
			text[pos] = '\n';
			previous  = pos;
			broken    = true;
			window    = pos + 75;
		} else {
			window += 75;
		}
	}

	if (buf->len > 0)
		fwrite(text, 1, buf->len, stdout);
	fputc('\n', stdout);
	fflush(stdout);
	return ret_ok;
}

ret_t vantorel_syslog(int priority, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	if (buf->len == 0)
		return ret_ok;

	const char *line = buf->buf;
	const char *end  = buf->buf + buf->len;
	while (line < end) {
		const char *feed = (const char *)memchr(line, '\n', (size_t)(end - line));
		const char *stop = feed != NULL ? feed : end;
		vantorel_util_syslog_line(priority, line, (int)(stop - line));
		if (feed == NULL)
			break;
		line = feed + 1;
	}
	return ret_ok;
}

/* ---------------------------------------------------------- files and dirs */

ret_t vantorel_mkstemp(vantorel_buffer_t *buffer, int *fd)
{
	VANTOREL_RETURN_IF_FAIL(buffer != NULL && fd != NULL, ret_error);
	*fd = -1;

	static const char marker[] = "XXXXXX";
	if (buffer->len < 6 || memcmp(buffer->buf + buffer->len - 6, marker, 6) != 0) {
		VANTOREL_PRINT_ERRNO_AT(EINVAL, "Could not create a temporary file from '%s': ${errno}\n",
		                        buffer->buf != NULL ? buffer->buf : "");
		return ret_error;
	}

	int file = vantorel_util_mkstemp(buffer);
	if (file < 0) {
		VANTOREL_PRINT_ERRNO_AT(errno, "Could not create a temporary file from '%s': ${errno}\n", buffer->buf);
		return ret_error;
	}
	*fd = file;
	return ret_ok;
}

/* 0 when `path` is a directory afterwards, else the error number. */
static int make_directory(const char *path)
{
	struct stat info;
	if (vantorel_win32_stat(path, &info) == 0)
		return is_directory_mode(info) ? 0 : ENOTDIR;

	int status = vantorel_util_mkdir(path);
	if (status == 0)
		return 0;

	/* Somebody else may have made it meanwhile. */
	int error = errno;
	if (error == EEXIST)
		return is_directory(path) ? 0 : ENOTDIR;
	return error;
}

ret_t vantorel_mkdir_p(vantorel_buffer_t *path)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);
	if (path->len == 0)
		return ret_ok;

	cuint_t first = vantorel_util_first_directory_end(path);
	for (cuint_t i = first; i <= path->len; i++) {
		if (i < path->len && path->buf[i] != '/')
			continue;

		char saved   = path->buf[i];
		path->buf[i] = '\0';
		int error    = make_directory(path->buf);
		if (error != 0) {
			VANTOREL_PRINT_ERRNO_AT(error, "Could not mkdir '%s': ${errno}\n\n", path->buf);
			path->buf[i] = saved;
			return ret_error;
		}
		path->buf[i] = saved;
	}
	return ret_ok;
}

int vantorel_readdir(DIR *dirstream, struct dirent *entry, struct dirent **result)
{
	if (result == NULL)
		return EINVAL;
	*result = NULL;
	if (dirstream == NULL || entry == NULL)
		return EINVAL;

	errno = 0;
	struct dirent *found = readdir(dirstream);
	if (found == NULL)
		return errno;

	/* The system's record may be shorter than a whole struct dirent: copy
	 * the fixed fields, then the name up to its terminator. */
	memcpy(entry, found, offsetof(struct dirent, d_name));
	size_t name_len = strnlen(found->d_name, sizeof(entry->d_name) - 1);
	memcpy(entry->d_name, found->d_name, name_len);
	entry->d_name[name_len] = '\0';

	*result = entry;
	return 0;
}

/* ----------------------------------------------------------- miscellaneous */
