/* The POSIX side of the platform operations (base/platform.h).
 *
 * stat() and mkstemp() already behave as the contracts ask; the stop
 * request has no event here: a running server is stopped with signals,
 * so nothing ever asks through this channel. */
#include "base/platform.h"
#include "base/platform_private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
# include <sys/sendfile.h>
#endif

namespace {

constexpr char   template_marker[] = "XXXXXX";
constexpr size_t marker_len        = sizeof(template_marker) - 1;

bool ends_in_template(const vantorel_buffer_t *buffer)
{
	return buffer->len >= marker_len &&
	       memcmp(buffer->buf + buffer->len - marker_len, template_marker, marker_len) == 0;
}

const char *temporary_directory()
{
	const char *dir = getenv("TMPDIR");
	return dir != NULL && dir[0] == '/' ? dir : "/tmp";
}

} // namespace

const bool vantorel_platform_backslash_separates = false;

const char *vantorel_platform_path_separators(void)
{
	return "/";
}

int vantorel_win32_stat(const char *path, struct stat *buf)
{
	if (path == NULL || buf == NULL) {
		errno = EINVAL;
		return -1;
	}
	return stat(path, buf);
}

int vantorel_win32_mkstemp(vantorel_buffer_t *buffer)
{
	VANTOREL_RETURN_IF_FAIL(buffer != NULL, -1);

	cuint_t before   = buffer->len;
	bool    appended  = !ends_in_template(buffer);
	if (appended) {
		const char *dir = temporary_directory();
		if (vantorel_buffer_add(buffer, dir, strlen(dir)) != ret_ok ||
		    vantorel_buffer_add(buffer, "/chp", 4) != ret_ok ||
		    vantorel_buffer_add(buffer, template_marker, marker_len) != ret_ok) {
			vantorel_buffer_drop_ending(buffer, buffer->len - before);
			return -1;
		}
	}

	/* mkstemp opens with O_RDWR | O_CREAT | O_EXCL and mode 0600. */
	char *name = buffer->buf + (appended ? before : 0);
	int   fd   = mkstemp(name);
	if (fd < 0) {
		int error = errno;
		fprintf(stderr, "Couldn't create '%s': %s\n", name, strerror(error));
		if (appended)
			vantorel_buffer_drop_ending(buffer, buffer->len - before);
		else
			memcpy(buffer->buf + buffer->len - marker_len, template_marker, marker_len);
		errno = error;
		return -1;
	}
	return fd;
}

vantorel_boolean_t vantorel_win32_shutdown_signaled(time_t bogo_now)
{
	(void)bogo_now;
	return false;
}

vantorel_boolean_t vantorel_win32_reopen_signaled(time_t bogo_now)
{
	(void)bogo_now;
	return false;
}

int vantorel_file_open_read(const char *path)
{
	if (path == NULL) {
		errno = EINVAL;
		return -1;
	}
	return open(path, O_RDONLY | O_CLOEXEC);
}

long vantorel_file_read_at(int fd, void *buf, size_t count, cllong_t offset)
{
	ssize_t n;
	do {
		n = pread(fd, buf, count, off_t(offset));
	} while (n < 0 && errno == EINTR);
	return long(n);
}

int vantorel_file_open_append(const char *path)
{
	if (path == NULL) {
		errno = EINVAL;
		return -1;
	}
	return open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
}

ret_t vantorel_platform_names_exact(const char *path, size_t checked_from)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);
	(void)checked_from;
	return ret_ok;
}

void *vantorel_file_map(int fd, size_t size)
{
	if (fd < 0 || size == 0) {
		errno = EINVAL;
		return NULL;
	}
	void *view = mmap(NULL, size, PROT_READ, MAP_SHARED, fd, 0);
	return view == MAP_FAILED ? NULL : view;
}

int vantorel_file_unmap(void *view, size_t size)
{
	if (view == NULL || size == 0) {
		errno = EINVAL;
		return -1;
	}
	return munmap(view, size);
}


ret_t vantorel_sendfile(int out_fd, int in_fd, cllong_t *offset, size_t count, size_t *sent)
{
	VANTOREL_RETURN_IF_FAIL(offset != NULL && sent != NULL, ret_error);
	*sent = 0;
#if defined(__linux__)
	/* In pieces the caches hold while the kernel copies them, for as long
	 * as the socket takes each one whole: one huge call is slower than a
	 * few of these, and the queue stays fed all the same. */
	constexpr size_t piece = 256 * 1024;
	off_t   position = off_t(*offset);
	size_t  total    = 0;
	while (total < count) {
		size_t  want = count - total < piece ? count - total : piece;
		ssize_t n;
		do {
			n = ::sendfile(out_fd, in_fd, &position, want);
		} while (n < 0 && errno == EINTR);
		if (n < 0) {
			if (total > 0)
				break;
			if (errno == EAGAIN || errno == EWOULDBLOCK)
				return ret_eagain;
			/* Not a file this call can send from: the caller copies instead. */
			if (errno == EINVAL || errno == ENOSYS)
				return ret_no_sys;
			return ret_error;
		}
		if (n == 0) {
			if (total == 0)
				return ret_eof;
			break;
		}
		total += size_t(n);
		if (size_t(n) < want)
			break;
	}
	*offset = cllong_t(position);
	*sent   = total;
	return ret_ok;
#else
	(void)out_fd;
	(void)in_fd;
	(void)count;
	return ret_no_sys;
#endif
}

ret_t vantorel_real_path(const char *path, vantorel_buffer_t *resolved)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL && resolved != NULL, ret_error);

	char *full = realpath(path, NULL);
	if (full == NULL)
		return errno == ENOENT || errno == ENOTDIR ? ret_not_found : errno == EACCES ? ret_deny : ret_error;
	ret_t ret = vantorel_buffer_add(resolved, full, strlen(full));
	free(full);
	return ret;
}

vantorel_boolean_t vantorel_platform_has_sendfile(void)
{
#if defined(__linux__)
	return true;
#else
	return false;
#endif
}

vantorel_boolean_t vantorel_platform_open_files_hold_names(void)
{
	return false;
}

vantorel_boolean_t vantorel_platform_windows_file_names(void)
{
	/* POSIX file names mean what they say. */
	return false;
}
