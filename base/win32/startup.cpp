/* Socket-library start-up for the Windows build.
 *
 * Windows sockets are not descriptors and need an explicit start-up before
 * the first call.  The base library does it from its load hook, so that
 * every program and plug-in that links it can use sockets right away.  The
 * number of the first socket the process obtains, added to the library's
 * socket limit, stands in for the size of the descriptor table. */
#include "base/win32/startup.h"

#include <cstdio>
#include <cstdlib>

#include <winsock2.h>
#include <windows.h>

#include "base/win32/strerror.h"

namespace {

bool    started        = false;
WSADATA socket_library = {};
int     first_sock_num = 0;

void shutdown_socket_library()
{
	WSACleanup();
}

} // namespace

void init_win32(void)
{
	if (started)
		return;

	int error = WSAStartup(MAKEWORD(1, 1), &socket_library);
	if (error != 0) {
		char text[256];
		VANTOREL_PRINT_AT("WSAStartup failed; %s\n", win_strerror(error, text, sizeof(text)));
		exit(-1);
	}
	started = true;
	atexit(shutdown_socket_library);

	/* A failed creation answers INVALID_SOCKET, which reads as -1 here
	 * and is refused like 0.  The check stays in release builds. */
	SOCKET probe   = socket(AF_INET, SOCK_STREAM, 0);
	first_sock_num = (int)probe;
	if (probe != INVALID_SOCKET)
		closesocket(probe);
	if (!(first_sock_num > 0)) {
		fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", "first_sock_num > 0",
		        VANTOREL_SOURCE_NAME, __LINE__);
		fflush(stderr);
		abort();
	}
}

int getdtablesize(void)
{
	return first_sock_num + (int)socket_library.iMaxSockets;
}

/* The load hook of the base DLL. */
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
	(void)instance;
	(void)reserved;
	if (reason == DLL_PROCESS_ATTACH)
		init_win32();
	return TRUE;
}
