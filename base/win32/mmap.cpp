/* File mappings over CreateFileMapping and MapViewOfFile.
 *
 * Unmapping on Windows needs the mapping object as well as the view, and
 * POSIX callers only keep the view and the size: the registry, a list of
 * the live mappings with the newest first, connects them. */
#include "base/win32/mmap.h"

#include <cerrno>
#include <cstdlib>

#include <io.h>
#include <windows.h>

namespace {

struct mapping_entry {
	HANDLE         mapping;
	size_t         size;
	void          *view;
	mapping_entry *next;
};

mapping_entry *registry = nullptr;

void *refuse(int error)
{
	errno = error;
	SetLastError(ERROR_INVALID_PARAMETER);
	return nullptr;
}

/* errno for a failed system call, which has set the last error. */
int errno_of_last_error()
{
	switch (GetLastError()) {
	case ERROR_ACCESS_DENIED:     return EACCES;
	case ERROR_NOT_ENOUGH_MEMORY:
	case ERROR_OUTOFMEMORY:       return ENOMEM;
	case ERROR_INVALID_HANDLE:    return EBADF;
	default:                      return EINVAL;
	}
}

void release(HANDLE mapping, void *view)
{
	FlushViewOfFile(view, 0);
	UnmapViewOfFile(view);
	CloseHandle(mapping);
}

} // namespace

void *win_mmap(int fd, size_t size, int prot)
{
	if (fd < 0 || size == 0 || (prot & (PROT_READ | PROT_WRITE)) == 0)
		return refuse(EINVAL);

	intptr_t file = _get_osfhandle(fd);
	if (file == -1 || file == 0) {
		errno = EBADF;
		return nullptr;
	}

	/* A view with write access cannot be taken of a copy-on-write mapping
	 * object; its writable counterpart is a copy view. */
	bool   writable = (prot & PROT_WRITE) != 0;
	HANDLE mapping  = CreateFileMappingA((HANDLE)file, NULL, writable ? PAGE_WRITECOPY : PAGE_READONLY,
	                                     0, 0, NULL);
	if (mapping == NULL) {
		errno = errno_of_last_error();
		return nullptr;
	}

	/* Only the asked-for bytes are mapped: a size beyond the end of the
	 * file fails here instead of faulting in the reader. */
	void *view = MapViewOfFile(mapping, writable ? FILE_MAP_COPY : FILE_MAP_READ, 0, 0, size);
	if (view == NULL) {
		errno = errno_of_last_error();
		CloseHandle(mapping);
		return nullptr;
	}

	auto *entry = (mapping_entry *)malloc(sizeof(mapping_entry));
	if (entry == nullptr) {
		release(mapping, view);
		errno = ENOMEM;
		return nullptr;
	}
	*entry   = {mapping, size, view, registry};
	registry = entry;
	return view;
}

int win_munmap(void *ptr, size_t size)
{
	if (ptr == NULL || size == 0) {
		refuse(EINVAL);
		return -1;
	}

	for (mapping_entry **link = &registry; *link != nullptr; link = &(*link)->next) {
		mapping_entry *entry = *link;
		if (entry->view != ptr || entry->size != size)
			continue;
		release(entry->mapping, entry->view);
		*link = entry->next;
		free(entry);
		return 0;
	}

	refuse(EINVAL);
	return -1;
}
