/* The Windows side of the dynamic libraries (base/dynlib.h), over the
 * loader functions of base/win32/dlfcn.h. */
#include "base/dynlib.h"

#include <cstring>

#include <windows.h>

#include "base/win32/dlfcn.h"

void *vantorel_dynlib_open(const char *path)
{
	if (path == NULL)
		return NULL;
	return win_dlopen(path, RTLD_LAZY);
}

void *vantorel_dynlib_symbol(void *handle, const char *name)
{
	if (handle == NULL || name == NULL)
		return NULL;
	return win_dlsym(handle, name);
}

int vantorel_dynlib_close(void *handle)
{
	return win_dlclose(handle);
}

const char *vantorel_dynlib_error(void)
{
	return win_dlerror();
}

const char *vantorel_dynlib_suffix(void)
{
	return ".DLL";
}

ret_t vantorel_dynlib_directory_of(const void *address, vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(dir != NULL, ret_error);

	HMODULE module = NULL;
	if (address == NULL ||
	    !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
	                        (LPCSTR)address, &module))
		return ret_not_found;

	char  path[MAX_PATH];
	DWORD len = GetModuleFileNameA(module, path, sizeof(path));
	if (len == 0 || len >= sizeof(path))
		return ret_not_found;

	/* Forward slashes read the same to the system and let callers join
	 * paths one way on every platform. */
	for (DWORD i = 0; i < len; i++)
		if (path[i] == '\\')
			path[i] = '/';

	char *slash = strrchr(path, '/');
	if (slash == NULL)
		return ret_not_found;
	size_t keep = (size_t)(slash - path);
	if (keep == 2 && path[1] == ':')
		keep = 3; /* "C:/" stays a root */
	return vantorel_buffer_add(dir, path, keep);
}
