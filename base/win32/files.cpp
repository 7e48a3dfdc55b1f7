/* The file calls by name of the Windows build (base/platform.h).
 *
 * Names are UTF-8 everywhere in the system; here they go to the
 * wide-character calls, in the long-path form where they are longer than
 * the classic limit.  Files are opened shared for reading, writing and
 * deletion: a file being served or a log being written can be renamed or
 * deleted by the site's own work (a deploy by rename, a log rotation), as
 * on POSIX.
 *
 * The file system answers a name under several spellings: letter case is
 * ignored and a long name has a short (8.3) alias.  Rules match the name
 * a request gives, so a request must not reach a file by another
 * spelling than its own: vantorel_platform_names_exact says whether each
 * name of a path is the one the directory keeps. */
#include "base/platform.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "base/win32/wide_private.h"

namespace {

int errno_of(DWORD error)
{
	switch (error) {
	case ERROR_FILE_NOT_FOUND:
	case ERROR_PATH_NOT_FOUND:
	case ERROR_INVALID_NAME:
	case ERROR_BAD_NETPATH:
	case ERROR_INVALID_DRIVE:
		return ENOENT;
	case ERROR_DIRECTORY:
		return ENOTDIR;
	case ERROR_ACCESS_DENIED:
	case ERROR_SHARING_VIOLATION:
	case ERROR_LOCK_VIOLATION:
		return EACCES;
	case ERROR_FILENAME_EXCED_RANGE:
		return ENAMETOOLONG;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:
		return ENOMEM;
	case ERROR_FILE_EXISTS:
	case ERROR_ALREADY_EXISTS:
		return EEXIST;
	default:
		return EIO;
	}
}

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

/* A C run-time descriptor over a file opened by its UTF-8 name. */
int open_shared(const char *path, DWORD access, DWORD disposition, int crt_flags)
{
	std::wstring name;
	if (!vantorel_win32_file_path(path, &name)) {
		errno = path == NULL ? EINVAL : ENOENT;
		return -1;
	}
	HANDLE handle = CreateFileW(name.c_str(), access, share_all, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
	if (handle == INVALID_HANDLE_VALUE) {
		errno = errno_of(GetLastError());
		return -1;
	}
	int fd = _open_osfhandle((intptr_t)handle, crt_flags | _O_BINARY);
	if (fd < 0) {
		CloseHandle(handle);
		errno = EMFILE;
	}
	return fd;
}

time_t time_of(const FILETIME &t)
{
	/* 100-nanosecond steps since 1601. */
	ULARGE_INTEGER steps;
	steps.LowPart  = t.dwLowDateTime;
	steps.HighPart = t.dwHighDateTime;
	return time_t(steps.QuadPart / 10000000ull - 11644473600ull);
}

int stat_of(const char *path, size_t len, struct stat *buf)
{
	std::wstring name;
	if (!vantorel_win32_file_path(std::string(path, len).c_str(), &name)) {
		errno = ENOENT;
		return -1;
	}
	WIN32_FILE_ATTRIBUTE_DATA data;
	if (!GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
		errno = errno_of(GetLastError());
		return -1;
	}
	memset(buf, 0, sizeof(*buf));
	bool directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
	bool readonly  = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
	buf->st_mode   = (directory ? _S_IFDIR | _S_IEXEC : _S_IFREG) | _S_IREAD | (readonly ? 0 : _S_IWRITE);
	buf->st_mode  |= (buf->st_mode & 0700) >> 3 | (buf->st_mode & 0700) >> 6;
	buf->st_nlink  = 1;
	buf->st_size   = decltype(buf->st_size)((ULONGLONG(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
	buf->st_mtime  = time_of(data.ftLastWriteTime);
	buf->st_atime  = time_of(data.ftLastAccessTime);
	buf->st_ctime  = time_of(data.ftCreationTime);
	return 0;
}

bool equal_names(const std::wstring &a, const wchar_t *b)
{
	return a == b;
}

} // namespace

const char *vantorel_platform_path_separators(void)
{
	return "/\\";
}

int vantorel_win32_stat(const char *path, struct stat *buf)
{
	if (path == NULL || buf == NULL) {
		errno = EINVAL;
		return -1;
	}
	/* Trailing '/' characters go as long as more than three characters
	 * remain, so that a drive root such as "C:/" stays whole; the
	 * caller's text is not touched. */
	size_t len = strlen(path);
	while (len > 4 && path[len - 1] == '/')
		len--;
	return stat_of(path, len, buf);
}

int vantorel_file_open_read(const char *path)
{
	return open_shared(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY);
}

long vantorel_file_read_at(int fd, void *buf, size_t count, cllong_t offset)
{
	HANDLE handle = (HANDLE)_get_osfhandle(fd);
	if (handle == INVALID_HANDLE_VALUE) {
		errno = EBADF;
		return -1;
	}
	/* A positioned read; the handle's own position is nobody's concern,
	 * as every reader of a shared descriptor names its offset. */
	OVERLAPPED at;
	memset(&at, 0, sizeof(at));
	at.Offset     = DWORD(cullong_t(offset) & 0xffffffffu);
	at.OffsetHigh = DWORD(cullong_t(offset) >> 32);
	DWORD want = count > 0x7fffffff ? 0x7fffffff : DWORD(count);
	DWORD got  = 0;
	if (!ReadFile(handle, buf, want, &got, &at)) {
		DWORD error = GetLastError();
		if (error == ERROR_HANDLE_EOF)
			return 0;
		errno = errno_of(error);
		return -1;
	}
	return long(got);
}

int vantorel_file_open_append(const char *path)
{
	return open_shared(path, GENERIC_WRITE, OPEN_ALWAYS, _O_WRONLY | _O_APPEND);
}

ret_t vantorel_real_path(const char *path, vantorel_buffer_t *resolved)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL && resolved != NULL, ret_error);

	std::wstring name;
	if (!vantorel_win32_widen(path, &name) || name.empty())
		return ret_not_found;
	DWORD need = GetFullPathNameW(name.c_str(), 0, NULL, NULL);
	if (need == 0)
		return ret_error;
	std::wstring full(need, L'\0');
	DWORD got = GetFullPathNameW(name.c_str(), need, full.data(), NULL);
	if (got == 0 || got >= need)
		return ret_error;
	full.resize(got);
	std::string text = vantorel_win32_narrow(full);
	struct stat info;
	if (vantorel_win32_stat(text.c_str(), &info) != 0)
		return errno == ENOENT || errno == ENOTDIR ? ret_not_found : errno == EACCES ? ret_deny : ret_error;
	/* The rest of the system writes paths with forward slashes. */
	for (char &c : text) {
		if (c == '\\')
			c = '/';
	}
	return vantorel_buffer_add(resolved, text.data(), text.size());
}

ret_t vantorel_platform_names_exact(const char *path, size_t checked_from)
{
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);
	size_t len = strlen(path);
	if (checked_from > len)
		return ret_error;

	for (size_t at = checked_from; at < len;) {
		while (at < len && (path[at] == '/' || path[at] == '\\'))
			at++;
		size_t end = at;
		while (end < len && path[end] != '/' && path[end] != '\\')
			end++;
		if (end == at)
			break;
		std::string_view segment(path + at, end - at);
		if (segment.find_first_of("*?") != std::string_view::npos)
			return ret_deny;
		if (segment != ".") {
			std::wstring name, prefix;
			if (!vantorel_win32_widen(segment, &name) ||
			    !vantorel_win32_file_path(std::string(path, end).c_str(), &prefix))
				return ret_deny;
			WIN32_FIND_DATAW found;
			HANDLE search = FindFirstFileW(prefix.c_str(), &found);
			if (search == INVALID_HANDLE_VALUE)
				return ret_not_found;
			FindClose(search);
			if (!equal_names(name, found.cFileName))
				return ret_deny;
		}
		at = end;
	}
	return ret_ok;
}
