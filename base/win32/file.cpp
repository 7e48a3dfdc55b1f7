/* Files by descriptor on Windows: see base/file.h.  The C runtime's
 * calls translate text and are inherited unless told otherwise, count
 * in unsigned int and position in 32 bits unless the 64-bit call is
 * used. */
#include "base/file.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace {

unsigned int chunk(size_t len)
{
	return len > size_t(INT_MAX) ? unsigned(INT_MAX) : unsigned(len);
}

} // namespace

int vantorel_file_open(const char *path, int flags, int mode)
{
	if (path == NULL) {
		errno = EINVAL;
		return -1;
	}
	/* Only the owner's bits mean anything to the runtime. */
	int permission = ((mode & 0400) ? _S_IREAD : 0) | ((mode & 0200) ? _S_IWRITE : 0);
	return _open(path, flags | _O_BINARY | _O_NOINHERIT, permission);
}

cllong_t vantorel_file_read(int fd, void *data, size_t len)
{
	return cllong_t(_read(fd, data, chunk(len)));
}

cllong_t vantorel_file_write(int fd, const void *data, size_t len)
{
	return cllong_t(_write(fd, data, chunk(len)));
}

cllong_t vantorel_file_seek(int fd, cllong_t offset, int whence)
{
	return cllong_t(_lseeki64(fd, offset, whence));
}

int vantorel_file_close(int fd)
{
	return _close(fd);
}
