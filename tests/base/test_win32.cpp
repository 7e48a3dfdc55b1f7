/* The Windows platform layer against the real system: socket start-up,
 * error texts, dynamic loading, file mappings, the stop event and the
 * temporary files.  Everything here is Windows-only; on other builds the
 * executable has no tests (their contracts are in test_platform.cpp). */
#include <gtest/gtest.h>

#ifdef _WIN32

#include <cerrno>
#include <cstring>
#include <string>

#include <winsock2.h>
#include <windows.h>

#include "base/win32/posix.h"

namespace {

/* ------------------------------------------------------------ start-up */

TEST(Win32Startup, SocketsWorkWithoutTheCallerStartingTheLibrary)
{
	SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_NE(INVALID_SOCKET, s) << WSAGetLastError();
	EXPECT_GT(getdtablesize(), (int)s);
	closesocket(s);

	/* A second start-up (the library initialisation does one) is harmless. */
	init_win32();
	s = socket(AF_INET, SOCK_STREAM, 0);
	ASSERT_NE(INVALID_SOCKET, s);
	closesocket(s);
}

/* --------------------------------------------------------- error texts */

TEST(Win32Strerror, TextsByNumberingScheme)
{
	struct Case {
		int         err;
		const char *text;
	};
	const Case cases[] = {
		{10061, "Connection refused"},
		{10035, "Call would block"},
		{10004, "Call interrupted."},
		{10093, "Winsock library not initalised"},
		{11003, "Unrecoverable error in call to nameserver"},
		{ENOENT, strerror(ENOENT)},
		{0x7fff1234, "Unknown error 2147422772 (0x7fff1234)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.err);
		char buf[128];
		ASSERT_EQ(buf, win_strerror(c.err, buf, sizeof(buf)));
		EXPECT_STREQ(c.text, buf);
	}
}

TEST(Win32Strerror, SystemMessagesComeWithoutLineEnd)
{
	char buf[256];
	ASSERT_EQ(buf, win_strerror(ERROR_INVALID_WINDOW_HANDLE, buf, sizeof(buf)));
	size_t len = strlen(buf);
	ASSERT_GT(len, 2u);
	EXPECT_NE('\n', buf[len - 1]);
	EXPECT_NE('\r', buf[len - 1]);
	EXPECT_EQ(nullptr, strstr(buf, "Unknown error")) << buf;
}

TEST(Win32Strerror, SmallOrMissingBufferGivesNull)
{
	char buf[64];
	EXPECT_EQ(nullptr, win_strerror(10061, buf, 32));
	EXPECT_EQ(nullptr, win_strerror(10061, buf, 63));
	EXPECT_EQ(nullptr, win_strerror(10061, NULL, 128));

	/* The smallest accepted buffer still gets a terminated text, even
	 * from the message table. */
	memset(buf, 'z', sizeof(buf));
	ASSERT_EQ(buf, win_strerror(ERROR_INVALID_WINDOW_HANDLE, buf, sizeof(buf)));
	EXPECT_LT(strlen(buf), sizeof(buf));
}

} // namespace

#endif /* _WIN32 */
