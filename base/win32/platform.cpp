/* The Windows side of the platform operations (base/platform.h).
 *
 * The temporary files are created with default security: only the
 * account the server runs as (and the administrators) may open them.  The
 * named events live in base/win32/events.cpp, the file calls by name in
 * base/win32/files.cpp. */
#include "base/platform.h"
#include "base/platform_private.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "base/win32/mmap.h"
#include "base/win32/strerror.h"

namespace {

/* ------------------------------------------------------- temporary files */

char     temp_dir[MAX_PATH + 14 + 1];
bool     have_temp_dir = false;
unsigned counter       = 0;
char     last_name[MAX_PATH];

bool find_temp_dir()
{
	if (have_temp_dir)
		return true;
	DWORD len = GetTempPathA(sizeof(temp_dir), temp_dir);
	if (len == 0 || len >= sizeof(temp_dir)) {
		char text[256];
		if (len != 0)
			SetLastError(ERROR_FILENAME_EXCED_RANGE);
		fprintf(stderr, "Couldn't get temporary path: %s\n",
		        vantorel_win32_system_error_text(GetLastError(), text, sizeof(text)));
		temp_dir[0] = '\0';
		return false;
	}
	have_temp_dir = true;
	return true;
}

/* The unique part of the next name: 16 bits, never 0 (which would make
 * the system pick and create a name of its own).  Processes start at
 * different places so that they do not walk over each other's names. */
unsigned next_unique()
{
	if (counter == 0)
		counter = (GetCurrentProcessId() * 40503u) ^ GetTickCount();
	do
		counter = (counter + 1) & 0xffff;
	while (counter == 0);
	return counter;
}

/* Creates a new file named in the temporary directory; the descriptor,
 * or -1 with `last_name` empty when no name could be generated. */
int create_temporary_file()
{
	last_name[0] = '\0';
	if (!find_temp_dir())
		return -1;

	for (unsigned attempt = 0; attempt < 0xffff; attempt++) {
		if (GetTempFileNameA(temp_dir, "chp", next_unique(), last_name) == 0) {
			char text[256];
			fprintf(stderr, "Couldn't generate temporary file name: %s\n",
			        vantorel_win32_system_error_text(GetLastError(), text, sizeof(text)));
			last_name[0] = '\0';
			return -1;
		}
		/* Exclusive: a name that exists belongs to somebody else. */
		int fd = _open(last_name, _O_CREAT | _O_EXCL | _O_TRUNC | _O_RDWR | _O_BINARY,
		               _S_IREAD | _S_IWRITE);
		if (fd >= 0)
			return fd;
		if (errno != EEXIST) {
			int error = errno;
			fprintf(stderr, "Couldn't create '%s': %s\n", last_name, strerror(error));
			errno = error;
			return -1;
		}
	}
	errno = EEXIST;
	fprintf(stderr, "Couldn't create '%s': %s\n", last_name, strerror(EEXIST));
	return -1;
}

} // namespace

/* The C runtime opens a path split at backslashes as one split at slashes. */
const bool vantorel_platform_backslash_separates = true;

int vantorel_win32_mkstemp(vantorel_buffer_t *buffer)
{
	VANTOREL_RETURN_IF_FAIL(buffer != NULL, -1);

	int fd    = create_temporary_file();
	int error = errno;
	if (vantorel_buffer_add(buffer, last_name, strlen(last_name)) != ret_ok && fd >= 0) {
		_close(fd);
		_unlink(last_name);
		fd    = -1;
		error = ENOMEM;
	}
	errno = error;
	return fd;
}

void *vantorel_file_map(int fd, size_t size)
{
	return win_mmap(fd, size, PROT_READ);
}

int vantorel_file_unmap(void *view, size_t size)
{
	return win_munmap(view, size);
}

/* Windows has a file-sending call only for its own socket handles, and the
 * descriptors here are C run-time ones: the handler reads and writes. */
ret_t vantorel_sendfile(int out_fd, int in_fd, cllong_t *offset, size_t count, size_t *sent)
{
	(void)out_fd;
	(void)in_fd;
	(void)offset;
	(void)count;
	if (sent != NULL)
		*sent = 0;
	return ret_no_sys;
}

vantorel_boolean_t vantorel_platform_has_sendfile(void)
{
	return false;
}

vantorel_boolean_t vantorel_platform_open_files_hold_names(void)
{
	/* A rename over a file that somebody holds open is refused. */
	return true;
}

vantorel_boolean_t vantorel_platform_windows_file_names(void)
{
	/* The Windows file system folds and rewrites names. */
	return true;
}
