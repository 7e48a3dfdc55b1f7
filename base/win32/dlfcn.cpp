/* Dynamic loading over LoadLibrary and GetProcAddress.
 *
 * The loader's error state is the name of the last operation and the
 * system error code of its failure; the text is only formatted when
 * somebody asks for it. */
#include "base/win32/dlfcn.h"

#include <cstdio>

#include <windows.h>

#include "base/win32/strerror.h"

namespace {

const char *last_operation = nullptr;
DWORD       last_error     = 0;
char        error_text[512];

void record(const char *operation, DWORD error)
{
	last_operation = operation;
	last_error     = error;
}

/* The error of the failed call; never 0, which would read as success. */
DWORD failure_code()
{
	DWORD error = GetLastError();
	return error != 0 ? error : ERROR_GEN_FAILURE;
}

HMODULE program_module()
{
	return GetModuleHandleA(NULL);
}

} // namespace

void *win_dlopen(const char *name, int flags)
{
	(void)flags;
	record("win_dlopen", 0);

	HMODULE module = name != NULL ? LoadLibraryA(name) : program_module();
	if (module == NULL)
		record("win_dlopen", failure_code());
	return (void *)module;
}

void *win_dlsym(void *handle, const char *name)
{
	record("win_dlsym", 0);
	if (name == NULL) {
		record("win_dlsym", ERROR_INVALID_PARAMETER);
		return NULL;
	}

	HMODULE module = handle != NULL ? (HMODULE)handle : program_module();
	FARPROC symbol = GetProcAddress(module, name);
	if (symbol == NULL)
		record("win_dlsym", failure_code());
	return (void *)symbol;
}

int win_dlclose(void *handle)
{
	record("win_dlclose", 0);
	if (handle == NULL) {
		record("win_dlclose", ERROR_INVALID_HANDLE);
		return -1;
	}
	/* The program's own handle was not counted by win_dlopen. */
	if ((HMODULE)handle == program_module())
		return 0;

	if (!FreeLibrary((HMODULE)handle)) {
		record("win_dlclose", failure_code());
		return (int)last_error;
	}
	return 0;
}

const char *win_dlerror(void)
{
	if (last_operation == nullptr || last_error == 0)
		return NULL;

	char reason[256];
	vantorel_win32_system_error_text(last_error, reason, sizeof(reason));
	snprintf(error_text, sizeof(error_text), "%s(): %s", last_operation, reason);
	return error_text;
}
