/* The base library's toolbox.
 *
 * Three kinds of helpers live here:
 *
 *  - pure text and bookkeeping functions (path shortening, query strings,
 *    wildcard and natural-order comparison, vectored-write bookkeeping),
 *    which behave the same everywhere;
 *  - the error printer, through which every module reports a failed system
 *    call: callers write "${errno}" where the reason belongs;
 *  - thin wrappers over platform facilities.  This file is the seam: the
 *    POSIX branch uses the system calls, the Windows branch the platform
 *    layer (base/win32/) for what Windows lacks (error texts, temporary
 *    files, user and group records, the system log) and the C run time or
 *    the socket library for the rest.
 *
 * Request-path shortening is a security boundary: whatever the request,
 * its result starts with "/" and holds no dot segment that could climb out
 * of the directory the path is later joined to. */
#include "base/util.h"
#include "base/platform_private.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
# include "base/win32/posix.h"
# include "base/platform.h"
# include <direct.h>
#else
# include <arpa/inet.h>
# include <grp.h>
# include <netdb.h>
# include <netinet/in.h>
# include <pwd.h>
# include <sys/resource.h>
# include <sys/socket.h>
# include <syslog.h>
# include <unistd.h>
#endif

/* ------------------------------------------------------------ small helpers */

static inline char ascii_lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

static inline bool ascii_digit(char c)
{
	return c >= '0' && c <= '9';
}

static bool is_directory_mode(const struct stat &info)
{
#ifdef _WIN32
	return (info.st_mode & _S_IFMT) == _S_IFDIR;
#else
	return S_ISDIR(info.st_mode);
#endif
}

static bool is_directory(const char *path)
{
	struct stat info;
	return stat(path, &info) == 0 && is_directory_mode(info);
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
		while (i < rest && p[1 + i] != '\0' && ascii_lower(p[1 + i]) == ascii_lower(needle[1 + i]))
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

#ifndef _WIN32
/* strerror_r comes in two flavours: the XSI one answers a status and fills
 * the buffer, the GNU one answers the text (which may be a constant). */
[[maybe_unused]] static const char *strerror_text(int status, char *buf)
{
	return status == 0 ? buf : NULL;
}

[[maybe_unused]] static const char *strerror_text(char *text, char *)
{
	return text;
}
#endif

char *vantorel_strerror_r(int err, char *buf, size_t bufsize)
{
	if (buf == NULL || bufsize == 0)
		return NULL;
	buf[0] = '\0';

#ifdef _WIN32
	/* The layer knows the run time's numbers, the socket codes and the
	 * system's codes.  It wants room for a whole text: a smaller buffer
	 * gets the text cut to fit, as strerror_r does. */
	if (bufsize >= VANTOREL_WIN32_STRERROR_MIN)
		return win_strerror(err, buf, bufsize);
	char text[512];
	if (win_strerror(err, text, sizeof(text)) == NULL)
		return NULL;
	size_t n = std::min(strlen(text), bufsize - 1);
	memcpy(buf, text, n);
	buf[n] = '\0';
	return buf;
#else
	const char *text = strerror_text(strerror_r(err, buf, bufsize), buf);
	if (text == NULL)
		return NULL;
	if (text != buf) {
		size_t n = std::min(strlen(text), bufsize - 1);
		memcpy(buf, text, n);
		buf[n] = '\0';
	}
	return buf;
#endif
}

void vantorel_print_errno(int error, const char *format, ...)
{
	char        scratch[512];
	const char *reason = vantorel_strerror_r(error, scratch, sizeof(scratch));
	if (reason == NULL || reason[0] == '\0')
		reason = "unknwon error (?)";

	if (format == NULL) {
		VANTOREL_PRINT_PRECONDITION("format != NULL");
		return;
	}

	vantorel_buffer_t message = VANTOREL_BUF_INIT;
	va_list           args;

	va_start(args, format);
	ret_t ret = vantorel_buffer_ensure_size(&message, 128);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_va_list(&message, format, args);
	va_end(args);

	if (ret == ret_ok)
		ret = vantorel_buffer_replace_string(&message, "${errno}", 8, reason, (int)strlen(reason));

	if (ret == ret_ok && message.len > 0) {
		fwrite(message.buf, 1, message.len, stderr);
	} else if (ret != ret_ok) {
		/* Out of memory: the report still says what failed and why. */
		fprintf(stderr, "%s [%s]\n", format, reason);
	}
	fflush(stderr);
	vantorel_buffer_mrproper(&message);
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

		if (segment == "." && !last) {
			/* "/./" becomes "/" */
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

#ifdef _WIN32
	/* A drive letter makes a path absolute too; its root is the "/" after it. */
	auto has_drive = [](const vantorel_buffer_t *b) {
		return b->len >= 3 && b->buf[1] == ':' && (b->buf[2] == '/' || b->buf[2] == '\\');
	};
	if (!has_drive(path) && (path->len == 0 || path->buf[0] != '/')) {
		char cwd[512];
		if (_getcwd(cwd, sizeof(cwd)) == NULL)
			return ret_error;
		if (vantorel_buffer_prepend(path, "/", 1) != ret_ok ||
		    vantorel_buffer_prepend(path, cwd, strlen(cwd)) != ret_ok)
			return ret_nomem;
	}
	vantorel_buffer_swap_chars(path, '\\', '/');
	if (has_drive(path)) {
		path->len = 2 + shorten_dot_segments(path->buf + 2, path->len - 2);
		return ret_ok;
	}
#else
	if (path->len == 0 || path->buf[0] != '/') {
		char cwd[512];
		if (getcwd(cwd, sizeof(cwd)) == NULL)
			return ret_error;
		if (vantorel_buffer_prepend(path, "/", 1) != ret_ok ||
		    vantorel_buffer_prepend(path, cwd, strlen(cwd)) != ret_ok)
			return ret_nomem;
	}
#endif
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
		int status = stat(path->buf, &info);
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
		bool digit_a = ascii_digit(*a);
		bool digit_b = ascii_digit(*b);

		if (digit_a && digit_b) {
			/* Numbers of any length compare by value: without their
			 * leading zeros, the longer run is the larger number, and
			 * runs of equal length compare digit by digit. */
			while (*a == '0' && ascii_digit(a[1]))
				a++;
			while (*b == '0' && ascii_digit(b[1]))
				b++;
			size_t run_a = 0, run_b = 0;
			while (ascii_digit(a[run_a]))
				run_a++;
			while (ascii_digit(b[run_b]))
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

		int ca = (unsigned char)ascii_lower(*a);
		int cb = (unsigned char)ascii_lower(*b);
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
	while (p < end && ascii_digit(*p)) {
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

struct tm *vantorel_localtime(const time_t *timep, struct tm *result)
{
	if (timep == NULL || result == NULL)
		return NULL;
	/* On Windows the platform layer supplies localtime_r. */
	return localtime_r(timep, result);
}

struct tm *vantorel_gmtime(const time_t *timep, struct tm *result)
{
	if (timep == NULL || result == NULL)
		return NULL;
#ifdef _WIN32
	return gmtime_s(result, timep) == 0 ? result : NULL;
#else
	return gmtime_r(timep, result);
#endif
}

long *vantorel_get_timezone_ref(void)
{
#ifdef _WIN32
	return &_timezone;
#else
	return &timezone;
#endif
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

	/* On Windows the platform layer's syslog writes to the event log, once
	 * openlog has registered the event source. */
	const char *line = buf->buf;
	const char *end  = buf->buf + buf->len;
	while (line < end) {
		const char *feed = (const char *)memchr(line, '\n', (size_t)(end - line));
		const char *stop = feed != NULL ? feed : end;
		syslog(priority, "%.*s", (int)(stop - line), line);
		if (feed == NULL)
			break;
		line = feed + 1;
	}
	return ret_ok;
}

/* ------------------------------------------------------------- descriptors */

ret_t vantorel_sys_fdlimit_get(cuint_t *limit)
{
	VANTOREL_RETURN_IF_FAIL(limit != NULL, ret_error);
#ifdef _WIN32
	*limit = 1024;
	return ret_ok;
#else
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return ret_error;
	*limit = (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > UINT32_MAX) ? UINT32_MAX : (cuint_t)rl.rlim_cur;
	return ret_ok;
#endif
}

ret_t vantorel_sys_fdlimit_set(cuint_t limit)
{
#ifdef _WIN32
	/* select() bounds a poller to 1024 sockets whatever is asked for. */
	(void)limit;
	return ret_ok;
#else
	struct rlimit rl;
	if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
		return ret_error;
	rl.rlim_cur = limit;
	if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < limit)
		rl.rlim_max = limit;
	return setrlimit(RLIMIT_NOFILE, &rl) == 0 ? ret_ok : ret_error;
#endif
}

#ifdef _WIN32
static ret_t set_socket_blocking_mode(int fd, vantorel_boolean_t enable, const char *format)
{
	u_long mode = enable ? 1 : 0;
	if (ioctlsocket((SOCKET)fd, FIONBIO, &mode) != 0) {
		vantorel_print_errno(WSAGetLastError(), format, VANTOREL_SOURCE_NAME, __LINE__, fd);
		return ret_error;
	}
	return ret_ok;
}
#else
static ret_t set_status_flag(int fd, int flag, vantorel_boolean_t enable, const char *format)
{
	int flags = fcntl(fd, F_GETFL, 0);
	if (flags >= 0)
		flags = fcntl(fd, F_SETFL, enable ? (flags | flag) : (flags & ~flag));
	if (flags < 0) {
		vantorel_print_errno(errno, format, VANTOREL_SOURCE_NAME, __LINE__, fd);
		return ret_error;
	}
	return ret_ok;
}
#endif

#define NONBLOCK_ERROR "%s:%d: ERROR: Setting O_NONBLOCK to fd %d: ${errno}\n\n"
#define NDELAY_ERROR   "%s:%d: ERROR: Setting O_NDELAY to fd %d: ${errno}\n\n"

ret_t vantorel_fd_set_nonblocking(int fd, vantorel_boolean_t enable)
{
#ifdef _WIN32
	return set_socket_blocking_mode(fd, enable, NONBLOCK_ERROR);
#else
	return set_status_flag(fd, O_NONBLOCK, enable, NONBLOCK_ERROR);
#endif
}

ret_t vantorel_fd_set_nodelay(int fd, vantorel_boolean_t enable)
{
#ifdef _WIN32
	return set_socket_blocking_mode(fd, enable, NDELAY_ERROR);
#else
	return set_status_flag(fd, O_NDELAY, enable, NDELAY_ERROR);
#endif
}

ret_t vantorel_fd_set_closexec(int fd)
{
#ifdef _WIN32
	/* Handles are created non-inheritable: nothing to do. */
	(void)fd;
	return ret_ok;
#else
	int flags = fcntl(fd, F_GETFD, 0);
	if (flags >= 0)
		flags = fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
	if (flags < 0) {
		vantorel_print_errno(errno, "%s:%d: ERROR: Setting FD_CLOEXEC to fd %d: ${errno}\n\n",
		                     VANTOREL_SOURCE_NAME, __LINE__, fd);
		return ret_error;
	}
	return ret_ok;
#endif
}

ret_t vantorel_fd_close(int fd)
{
	if (fd < 0)
		return ret_error;
#ifdef _WIN32
	return closesocket((SOCKET)fd) == 0 ? ret_ok : ret_error;
#else
	return close(fd) == 0 ? ret_ok : ret_error;
#endif
}

/* ---------------------------------------------------------- files and dirs */

ret_t vantorel_mkstemp(vantorel_buffer_t *buffer, int *fd)
{
	VANTOREL_RETURN_IF_FAIL(buffer != NULL && fd != NULL, ret_error);
	*fd = -1;

	static const char marker[] = "XXXXXX";
	if (buffer->len < 6 || memcmp(buffer->buf + buffer->len - 6, marker, 6) != 0) {
		vantorel_print_errno(EINVAL, "%s:%d: Could not create a temporary file from '%s': ${errno}\n",
		                     VANTOREL_SOURCE_NAME, __LINE__, buffer->buf != NULL ? buffer->buf : "");
		return ret_error;
	}

#ifdef _WIN32
	/* The platform layer names the file itself, in the temporary
	 * directory (a template's directory such as /tmp need not exist
	 * here), and creates it exclusively, binary and read-write.  The
	 * template stays in the buffer when that fails. */
	vantorel_buffer_t created = VANTOREL_BUF_INIT;
	int               file    = vantorel_win32_mkstemp(&created);
	if (file >= 0)
		vantorel_buffer_swap_buffers(buffer, &created);
	int error = errno;
	vantorel_buffer_mrproper(&created);
	errno = error;
#else
	int file = mkstemp(buffer->buf);
#endif
	if (file < 0) {
		vantorel_print_errno(errno, "%s:%d: Could not create a temporary file from '%s': ${errno}\n",
		                     VANTOREL_SOURCE_NAME, __LINE__, buffer->buf);
		return ret_error;
	}
	*fd = file;
	return ret_ok;
}

/* 0 when `path` is a directory afterwards, else the error number. */
static int make_directory(const char *path)
{
	struct stat info;
	if (stat(path, &info) == 0)
		return is_directory_mode(info) ? 0 : ENOTDIR;

#ifdef _WIN32
	int status = _mkdir(path);
#else
	int status = mkdir(path, 0777);
#endif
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

	cuint_t first = 1;
#ifdef _WIN32
	/* A drive ("C:") is no directory to create. */
	if (path->len >= 2 && path->buf[1] == ':')
		first = std::min<cuint_t>(3, path->len);
#endif
	for (cuint_t i = first; i <= path->len; i++) {
		if (i < path->len && path->buf[i] != '/')
			continue;

		char saved   = path->buf[i];
		path->buf[i] = '\0';
		int error    = make_directory(path->buf);
		if (error != 0) {
			vantorel_print_errno(error, "%s:%d: Could not mkdir '%s': ${errno}\n\n",
			                     VANTOREL_SOURCE_NAME, __LINE__, path->buf);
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

/* ---------------------------------------------------------- users and hosts */

/* Places `text` and its terminator at `*cursor` and answers where it went. */
static char *place_text(char **cursor, const char *text)
{
	size_t len   = text != NULL ? strlen(text) : 0;
	char  *where = *cursor;
	if (len > 0)
		memcpy(where, text, len);
	where[len] = '\0';
	*cursor += len + 1;
	return where;
}

static size_t text_len(const char *text)
{
	return text != NULL ? strlen(text) : 0;
}

#ifndef _WIN32
/* Runs a *_r look-up with a scratch area that grows while it is too small.
 * Answers the heap scratch area (to be released) or null. */
template <typename Lookup>
static char *lookup_with_scratch(Lookup lookup)
{
	size_t size = 1024;
	for (;;) {
		char *scratch = (char *)malloc(size);
		if (scratch == NULL)
			return NULL;
		int error = lookup(scratch, size);
		if (error == 0)
			return scratch;
		free(scratch);
		if (error != ERANGE || size >= (1u << 20))
			return NULL;
		size *= 2;
	}
}
#endif

ret_t vantorel_getpwnam(const char *name, struct passwd *pwbuf, char *buf, size_t buflen)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && pwbuf != NULL && buf != NULL, ret_error);
#ifdef _WIN32
	/* The platform layer's record is shared: it is copied right away. */
	struct passwd *found   = getpwnam(name);
	char          *scratch = NULL;
#else
	struct passwd  record;
	struct passwd *found   = NULL;
	char          *scratch = lookup_with_scratch([&](char *area, size_t size) {
		return getpwnam_r(name, &record, area, size, &found);
	});
#endif
	/* A failed look-up leaves `found` null, whatever the scratch area. */
	if (found == NULL) {
		free(scratch);
		return ret_error;
	}

	size_t needed = text_len(found->pw_dir) + text_len(found->pw_passwd) + text_len(found->pw_name) +
	                text_len(found->pw_gecos) + text_len(found->pw_shell) + 5;
	if (buflen <= needed) {
		free(scratch);
		return ret_error;
	}

	memset(buf, 0, buflen);
	memset(pwbuf, 0, sizeof(*pwbuf));
	pwbuf->pw_uid = found->pw_uid;
	pwbuf->pw_gid = found->pw_gid;

	char *cursor     = buf;
	pwbuf->pw_dir    = place_text(&cursor, found->pw_dir);
	pwbuf->pw_passwd = place_text(&cursor, found->pw_passwd);
	pwbuf->pw_name   = place_text(&cursor, found->pw_name);
	pwbuf->pw_gecos  = place_text(&cursor, found->pw_gecos);
	pwbuf->pw_shell  = place_text(&cursor, found->pw_shell);

	free(scratch);
	return ret_ok;
}

ret_t vantorel_getgrnam(const char *name, struct group *grbuf, char *buf, size_t buflen)
{
	VANTOREL_RETURN_IF_FAIL(name != NULL && grbuf != NULL && buf != NULL, ret_error);
#ifdef _WIN32
	/* Windows has no groups to switch to: the layer finds none. */
	struct group *found   = getgrnam(name);
	char         *scratch = NULL;
#else
	struct group  record;
	struct group *found   = NULL;
	char         *scratch = lookup_with_scratch([&](char *area, size_t size) {
		return getgrnam_r(name, &record, area, size, &found);
	});
#endif
	if (found == NULL) {
		free(scratch);
		return ret_error;
	}

	size_t needed = text_len(found->gr_name) + text_len(found->gr_passwd) + 2;
	if (buflen <= needed) {
		free(scratch);
		return ret_error;
	}

	/* The member list is not copied; an empty list keeps loops over it safe. */
	static char *no_members[] = {NULL};

	memset(buf, 0, buflen);
	memset(grbuf, 0, sizeof(*grbuf));
	grbuf->gr_gid = found->gr_gid;

	char *cursor     = buf;
	grbuf->gr_name   = place_text(&cursor, found->gr_name);
	grbuf->gr_passwd = place_text(&cursor, found->gr_passwd);
	grbuf->gr_mem    = no_members;

	free(scratch);
	return ret_ok;
}

ret_t vantorel_gethostbyname(const char *hostname, void *addr)
{
	VANTOREL_RETURN_IF_FAIL(hostname != NULL && addr != NULL, ret_error);

	/* Only IPv4 is asked for: the caller's record holds an IPv4 address,
	 * so a longer address could never be copied over it. */
	struct addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family   = AF_INET;
	hints.ai_socktype = SOCK_STREAM;

	/* On Windows the socket library was started when the base library
	 * was loaded. */
	struct addrinfo *found  = NULL;
	int              status = getaddrinfo(hostname, NULL, &hints, &found);
	if (status != 0 || found == NULL || found->ai_addr == NULL || found->ai_family != AF_INET) {
		if (found != NULL)
			freeaddrinfo(found);
		return ret_error;
	}

	memcpy(addr, &((struct sockaddr_in *)found->ai_addr)->sin_addr, sizeof(struct in_addr));
	freeaddrinfo(found);
	return ret_ok;
}

/* ----------------------------------------------------------- miscellaneous */

ret_t vantorel_get_shell(const char **shell, const char **binary)
{
	VANTOREL_RETURN_IF_FAIL(shell != NULL && binary != NULL, ret_error);
#ifdef _WIN32
	const char *path = getenv("ComSpec");
	if (path == NULL)
		return ret_error;
	const char *slash     = strrchr(path, '/');
	const char *backslash = strrchr(path, '\\');
	const char *separator = vantorel_max_str((char *)slash, (char *)backslash);
	if (separator == NULL)
		return ret_error;
	*shell  = path;
	*binary = separator + 1;
#else
	/* The interpreter that system() and popen() use. */
	*shell  = "/bin/sh";
	*binary = "sh";
#endif
	return ret_ok;
}

ret_t vantorel_tls_init(void)
{
	return ret_ok;
}
