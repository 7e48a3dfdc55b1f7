/* Files by descriptor on POSIX systems: see base/file.h. */
#include "base/file.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

static_assert(sizeof(off_t) == 8, "file offsets are 64 bits wide");

int vantorel_file_open(const char *path, int flags, int mode)
{
	if (path == NULL) {
		errno = EINVAL;
		return -1;
	}
	int fd;
	do {
		fd = open(path, flags | O_CLOEXEC, mode);
	} while (fd < 0 && errno == EINTR);
	return fd;
}

cllong_t vantorel_file_read(int fd, void *data, size_t len)
{
	ssize_t got;
	do {
		got = read(fd, data, len > size_t(SSIZE_MAX) ? size_t(SSIZE_MAX) : len);
	} while (got < 0 && errno == EINTR);
	return cllong_t(got);
}

cllong_t vantorel_file_write(int fd, const void *data, size_t len)
{
	ssize_t written;
	do {
		written = write(fd, data, len > size_t(SSIZE_MAX) ? size_t(SSIZE_MAX) : len);
	} while (written < 0 && errno == EINTR);
	return cllong_t(written);
}

cllong_t vantorel_file_seek(int fd, cllong_t offset, int whence)
{
	return cllong_t(lseek(fd, off_t(offset), whence));
}

int vantorel_file_close(int fd)
{
	/* A close interrupted by a signal has released the descriptor on
	 * Linux: trying again could close another one. */
	int ret = close(fd);
	return ret != 0 && errno == EINTR ? 0 : ret;
}
