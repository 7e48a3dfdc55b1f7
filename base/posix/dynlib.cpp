/* The POSIX side of the dynamic libraries (base/dynlib.h), over dlopen. */

#include "base/dynlib.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>

void *vantorel_dynlib_open(const char *path)
{
	if (path == NULL)
		return NULL;
	return dlopen(path, RTLD_LAZY | RTLD_LOCAL);
}

void *vantorel_dynlib_symbol(void *handle, const char *name)
{
	if (handle == NULL || name == NULL)
		return NULL;
	return dlsym(handle, name);
}

int vantorel_dynlib_close(void *handle)
{
	if (handle == NULL)
		return -1;
	return dlclose(handle);
}

const char *vantorel_dynlib_error(void)
{
	return dlerror();
}

const char *vantorel_dynlib_suffix(void)
{
	return ".so";
}

ret_t vantorel_dynlib_directory_of(const void *address, vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(dir != NULL, ret_error);

	Dl_info info;
	if (address == NULL || dladdr(address, &info) == 0 || info.dli_fname == NULL || info.dli_fname[0] == '\0')
		return ret_not_found;

	/* The name is the one the library was loaded by, which may be
	 * relative or go through links: the layout is that of the real file. */
	char *real = realpath(info.dli_fname, NULL);
	if (real == NULL)
		return ret_not_found;

	const char *slash = strrchr(real, '/');
	size_t      len   = slash == real ? 1 : (size_t)(slash - real);
	ret_t       ret   = vantorel_buffer_add(dir, real, len);
	free(real);
	return ret;
}

