/* The toolbox's platform wrappers on Windows: temporary files beside
 * names somebody else made, Winsock descriptors, and the platform
 * layer's user records. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <io.h>

#include "base/init.h"
#include "base/util.h"
#include "base/win32/posix.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

/* The unique number of a name the platform layer made (...\chpXXXX.tmp). */
unsigned unique_number_of(const std::string &name)
{
	size_t at = name.rfind("chp");
	return at == std::string::npos ? 0 : (unsigned)strtoul(name.substr(at + 3, 4).c_str(), NULL, 16);
}

} // namespace

/* --------------------------------------------------------- temporary files */

TEST(Mkstemp, NeverOpensAFileSomebodyElseMade)
{
	Buf first("x_XXXXXX");
	int fd = -1;
	ASSERT_EQ(vantorel_mkstemp(&first, &fd), ret_ok);
	_close(fd);
	ASSERT_NE(unique_number_of(first.s()), 0u) << first.s();

	/* Another program already made the next name of the sequence. */
	unsigned    next = (unique_number_of(first.s()) + 1) & 0xffff;
	std::string dir  = first.s().substr(0, first.s().rfind('\\') + 1);
	char        taken[MAX_PATH];
	ASSERT_NE(GetTempFileNameA(dir.c_str(), "chp", next == 0 ? 1 : next, taken), 0u);
	int other = _open(taken, _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
	ASSERT_GE(other, 0) << taken;
	ASSERT_EQ(_write(other, "theirs", 6), 6);
	_close(other);

	Buf second("x_XXXXXX");
	ASSERT_EQ(vantorel_mkstemp(&second, &fd), ret_ok);
	EXPECT_NE(second.s(), std::string(taken));
	EXPECT_NE(second.s(), first.s());

	/* Ours is new, empty, binary and open for reading and writing. */
	EXPECT_EQ(_lseek(fd, 0, SEEK_END), 0);
	ASSERT_EQ(_write(fd, "a\r\nb", 4), 4);
	ASSERT_EQ(_lseek(fd, 0, SEEK_SET), 0);
	char back[8] = {};
	EXPECT_EQ(_read(fd, back, sizeof(back)), 4);
	EXPECT_EQ(std::string(back), "a\r\nb");
	_close(fd);

	FILE *theirs = fopen(taken, "rb");
	ASSERT_NE(theirs, nullptr);
	char kept[16] = {};
	EXPECT_EQ(fread(kept, 1, sizeof(kept) - 1, theirs), 6u);
	fclose(theirs);
	EXPECT_STREQ(kept, "theirs");

	for (const std::string &name : {first.s(), std::string(taken), second.s()})
		EXPECT_EQ(_unlink(name.c_str()), 0) << name;
}

/* ------------------------------------------------------------- descriptors */

TEST(Descriptors, NonblockingSocket)
{
	/* The library start-up is all the socket library needs. */
	ASSERT_EQ(vantorel_init(), ret_ok);
	SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
	ASSERT_NE(s, INVALID_SOCKET);
	struct sockaddr_in addr;
	memset(&addr, 0, sizeof(addr));
	addr.sin_family      = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(bind(s, (struct sockaddr *)&addr, sizeof(addr)), 0);

	EXPECT_EQ(vantorel_fd_set_nonblocking((int)s, true), ret_ok);
	char c;
	EXPECT_EQ(recv(s, &c, 1, 0), SOCKET_ERROR);
	EXPECT_EQ(WSAGetLastError(), WSAEWOULDBLOCK);
	EXPECT_EQ(vantorel_fd_set_nodelay((int)s, true), ret_ok);
	EXPECT_EQ(vantorel_fd_set_closexec((int)s), ret_ok);

	EXPECT_EQ(vantorel_fd_close((int)s), ret_ok);
	EXPECT_EQ(vantorel_fd_close((int)s), ret_error);
	EXPECT_EQ(vantorel_fd_close(-1), ret_error);

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fd_set_nonblocking((int)s, true), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("ERROR: Setting O_NONBLOCK to fd " + std::to_string((int)s) + ": "), std::string::npos) << err;

	/* The reason is the platform layer's short text for the socket code
	 * (a closed socket's number may already name another handle). */
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_fd_set_nodelay(-1, true), ret_error);
	err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("ERROR: Setting O_NDELAY to fd -1: Descriptor is not a socket.\n\n"), std::string::npos) << err;
}

TEST(Descriptors, FdLimit)
{
	cuint_t limit = 0;
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 1024u);
	/* Up to the poller's sets the limit takes effect, beyond them it is
	 * refused and stays. */
	EXPECT_EQ(vantorel_sys_fdlimit_set(4096), ret_ok);
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 4096u);
	EXPECT_EQ(vantorel_sys_fdlimit_set(4097), ret_error);
	EXPECT_EQ(vantorel_sys_fdlimit_get(&limit), ret_ok);
	EXPECT_EQ(limit, 4096u);
	EXPECT_EQ(vantorel_sys_fdlimit_set(1024), ret_ok);
}

/* ------------------------------------------------------------------- users */

TEST(Users, PlatformLayerRecordsAreCopied)
{
	/* The layer answers an all-empty record for any name (no home
	 * directory, so callers that need one refuse the user) and no group. */
	struct passwd record;
	std::vector<char> area(6, 'X');
	memset(&record, 0x55, sizeof(record));
	ASSERT_EQ(vantorel_getpwnam("somebody", &record, area.data(), area.size()), ret_ok);
	EXPECT_EQ(record.pw_uid, 0);
	EXPECT_EQ(record.pw_gid, 0);
	for (char *text : {record.pw_dir, record.pw_passwd, record.pw_name, record.pw_gecos, record.pw_shell}) {
		ASSERT_GE(text, area.data());
		ASSERT_LT(text, area.data() + area.size());
		EXPECT_STREQ(text, "");
	}
	EXPECT_EQ(record.pw_dir, area.data());

	/* Five terminators need an area longer than five bytes. */
	std::vector<char> tight(5);
	EXPECT_EQ(vantorel_getpwnam("somebody", &record, tight.data(), tight.size()), ret_error);

	struct group group_record;
	EXPECT_EQ(vantorel_getgrnam("users", &group_record, area.data(), area.size()), ret_error);
}
