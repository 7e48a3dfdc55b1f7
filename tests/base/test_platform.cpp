/* The platform contracts that hold on every build: the address
 * conversions the socket layer relies on, the temporary files, the file
 * status of paths with trailing slashes and the stop request. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#ifdef _WIN32
# include <io.h>
# include "base/win32/posix.h"
#else
# include <arpa/inet.h>
# include <netinet/in.h>
# include <sys/socket.h>
# include <unistd.h>
#endif

#include "base/platform.h"
#include "tests/support/support.h"

using vantorel_test::TempDir;
using vantorel_test::str;

namespace {

// The Windows mkdir takes no mode argument; elsewhere the directory is made for its owner only.
int mkdir_portable(const std::string &path)
{
#ifdef _WIN32
	return mkdir(path.c_str());
#else
	return mkdir(path.c_str(), 0700);
#endif
}

TEST(PlatformInet, PtonAcceptsOnlyStrictDottedQuads)
{
	struct Case {
		const char   *text;
		int           expected;
		// Read only when expected is 1; the refused texts leave it zeroed.
		unsigned char octets[4];
	};
	const Case cases[] = {
		{"10.0.0.1", 1, {10, 0, 0, 1}},
		{"0.0.0.0", 1, {0, 0, 0, 0}},
		{"255.255.255.255", 1, {255, 255, 255, 255}},
		{"192.168.100.254", 1, {192, 168, 100, 254}},
		{"10.0.0", 0, {}},
		{"10.0.0.256", 0, {}},
		{"10..0.1", 0, {}},
		{"10.0.0.1.2", 0, {}},
		{"10.0.0.1.", 0, {}},
		{".10.0.0.1", 0, {}},
		{"10.0.0.1 ", 0, {}},
		{" 10.0.0.1", 0, {}},
		{"10.0.0.01", 0, {}},
		{"10.0.0.0001", 0, {}},
		{"1000.0.0.1", 0, {}},
		{"0x0a.0.0.1", 0, {}},
		{"10.0.0.-1", 0, {}},
		{"10.0.0.1a", 0, {}},
		{"", 0, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		unsigned char out[4] = {0xaa, 0xaa, 0xaa, 0xaa};
		ASSERT_EQ(c.expected, inet_pton(AF_INET, c.text, out));
		if (c.expected == 1) {
			EXPECT_EQ(0, memcmp(out, c.octets, 4));
		}
	}
}

TEST(PlatformInet, OtherFamiliesAreRefusedWithEafnosupport)
{
	unsigned char out[16];
	// Cleared first, so that the value checked below comes from this call and not from an earlier
	// one.
	errno = 0;
	// An unknown family answers -1, distinct from the 0 given for a malformed address.
	EXPECT_EQ(-1, inet_pton(12345, "10.0.0.1", out));
	EXPECT_EQ(EAFNOSUPPORT, errno);

	const unsigned char addr[4] = {10, 0, 0, 1};
	char text[64];
	errno = 0;
	EXPECT_EQ(nullptr, inet_ntop(12345, addr, text, sizeof(text)));
	EXPECT_EQ(EAFNOSUPPORT, errno);
}

/* IPv6 texts read and written the same on both platforms: the written
 * form is the recommended one (lower case, the longest zero run as "::"). */
TEST(PlatformInet, Ipv6TextsRoundTripToTheirRecommendedForm)
{
	// In "2001:db8:0:0:1:0:0:1" two zero runs are equally long and the first is shortened. The
	// single zero group in "1:0:3:4:5:6:7:8" stays written out.
	struct Case {
		const char *text;
		const char *written;  /* NULL: refused */
	} cases[] = {
		{"::1",                           "::1"},
		{"::",                            "::"},
		{"2001:DB8::1",                   "2001:db8::1"},
		{"2001:db8:0:0:1:0:0:1",          "2001:db8::1:0:0:1"},
		{"fe80:0:0:0:0:0:0:1",            "fe80::1"},
		{"1:2:3:4:5:6:7:8",               "1:2:3:4:5:6:7:8"},
		{"1:0:3:4:5:6:7:8",               "1:0:3:4:5:6:7:8"},
		{"::ffff:10.0.0.1",               "::ffff:10.0.0.1"},
		{"1::",                           "1::"},
		{"1:2:3:4:5:6:7:8:9",             NULL},
		{"1:::2",                         NULL},
		{"::1::",                         NULL},
		{":1::2",                         NULL},
		{"1::2:",                         NULL},
		{"12345::",                       NULL},
		{"fe80::g",                       NULL},
		{"::ffff:10.0.0.256",             NULL},
		{"",                              NULL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		unsigned char bytes[16];
		int parsed = inet_pton(AF_INET6, c.text, bytes);
		EXPECT_EQ(parsed, c.written != NULL ? 1 : 0);
		// A refused text leaves no address in bytes to write back, so the second half runs only
		// after a successful parse.
		if (parsed == 1 && c.written != NULL) {
			char text[64];
			ASSERT_NE(nullptr, inet_ntop(AF_INET6, bytes, text, sizeof(text)));
			EXPECT_STREQ(text, c.written);
		}
	}
}

TEST(PlatformInet, NtopNeedsRoomForTheTextAndItsNul)
{
	const unsigned char addr[4] = {255, 255, 255, 255};
	char text[16];
	// The longest IPv4 text has 15 characters; with its NUL it fills the 16 bytes exactly. On
	// success the function returns the buffer it was given.
	ASSERT_EQ(text, inet_ntop(AF_INET, addr, text, 16));
	EXPECT_STREQ("255.255.255.255", text);

	memset(text, 'z', sizeof(text));
	errno = 0;
	// One byte less leaves no room for the NUL, so the call fails instead of cutting the text.
	EXPECT_EQ(nullptr, inet_ntop(AF_INET, addr, text, 15));
	EXPECT_EQ(ENOSPC, errno);

	const unsigned char small[4] = {1, 2, 3, 4};
	ASSERT_NE(nullptr, inet_ntop(AF_INET, small, text, 8));
	EXPECT_STREQ("1.2.3.4", text);
}

TEST(PlatformInet, AtonReadsDottedQuadsIncludingAllOnes)
{
	struct in_addr addr;
	ASSERT_NE(0, inet_aton("10.1.2.3", &addr));
	// The address is kept in network byte order, so its bytes in memory follow the order of the
	// text on any machine.
	EXPECT_EQ(0, memcmp(&addr, "\x0a\x01\x02\x03", 4));

	ASSERT_NE(0, inet_aton("255.255.255.255", &addr));
	// All ones equals INADDR_NONE, which inet_addr also uses to report an error. inet_aton tells
	// success by its return value, so this address can be read.
	EXPECT_EQ(0xffffffffu, (unsigned)addr.s_addr);

	EXPECT_EQ(0, inet_aton("10.0.0.256", &addr));
	EXPECT_EQ(0, inet_aton("not an address", &addr));
}

/* ----------------------------------------------------- temporary files */

/* A temporary file made by vantorel_win32_mkstemp, closed and removed at
 * scope end. */
struct TempFile {
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	int               fd   = -1;

	// The prefix goes into the buffer first, and vantorel_win32_mkstemp appends the path behind
	// it. A failure shows as a negative fd, which tests check before using the file.
	explicit TempFile(const char *prefix = "")
	{
		vantorel_buffer_add(&name, prefix, strlen(prefix));
		fd = vantorel_win32_mkstemp(&name);
	}
	~TempFile()
	{
		// A test that cleans up by itself sets fd to -1 to skip this. Closing comes before unlink
		// because Windows normally refuses to delete an open file.
		if (fd >= 0) {
			close(fd);
			unlink(path());
		}
		vantorel_buffer_mrproper(&name);
	}
	// Returns the whole buffer, so it is a usable path only when the prefix was empty.
	const char *path() const { return name.buf; }
};

TEST(PlatformMkstemp, BodyWrittenToTheFileReadsBack)
{
	TempFile file;
	ASSERT_GE(file.fd, 0);
	ASSERT_GT(file.name.len, 0u);

	struct stat info;
	ASSERT_EQ(0, fstat(file.fd, &info));
	EXPECT_EQ(0, (long)info.st_size);
	EXPECT_TRUE(S_ISREG(info.st_mode));

	/* Binary mode: line ends and control bytes come back unchanged. */
	const std::string body("line one\r\nline two\n\x1a\0tail", 26);
	// The explicit length of 26 keeps the NUL inside the body and also takes in the one that ends
	// the literal. In text mode Windows would expand "\n" on writing and take \x1a as the end of
	// the file on reading.
	ASSERT_EQ((int)body.size(), (int)write(file.fd, body.data(), (unsigned)body.size()));
	// Writing left the position at the end, so reading without this step would return nothing.
	ASSERT_EQ(0, (long)lseek(file.fd, 0, SEEK_SET));
	char back[64];
	ASSERT_EQ((int)body.size(), (int)read(file.fd, back, sizeof(back)));
	EXPECT_EQ(body, std::string(back, body.size()));

	ASSERT_EQ(0, stat(file.path(), &info));
	EXPECT_EQ((long)body.size(), (long)info.st_size);
}

TEST(PlatformMkstemp, NamesAreFreshAndAppended)
{
	// Both use the same prefix, so a difference between the two buffers can only come from the
	// appended paths.
	TempFile first("name: ");
	TempFile second("name: ");
	ASSERT_GE(first.fd, 0);
	ASSERT_GE(second.fd, 0);
	std::string a = str(first.name), b = str(second.name);
	ASSERT_EQ(0u, a.find("name: "));
	ASSERT_EQ(0u, b.find("name: "));
	EXPECT_NE(a, b);

	/* The appended part is the path of the file that was created. */
	struct stat info;
	// "name: " is 6 characters long; skipping them leaves the bare path.
	EXPECT_EQ(0, stat(a.c_str() + 6, &info));
	close(first.fd);
	close(second.fd);
	// Keeps the destructors from closing the descriptors again and from unlinking the prefixed
	// text, which is not the path of the file.
	first.fd = second.fd = -1;
	EXPECT_EQ(0, unlink(a.c_str() + 6));
	EXPECT_EQ(0, unlink(b.c_str() + 6));
}

TEST(PlatformMkstemp, OnlyTheOwnerMayReadAndWrite)
{
	TempFile file;
	ASSERT_GE(file.fd, 0);
	struct stat info;
	ASSERT_EQ(0, stat(file.path(), &info));
#ifdef _WIN32
	// The Windows mode bits do not tell group and others apart, so only the read and write bits
	// are compared.
	EXPECT_EQ(_S_IREAD | _S_IWRITE, info.st_mode & (_S_IREAD | _S_IWRITE));
#else
	// The mask drops the file type and keeps all permission bits, so any access for group or
	// others fails the check.
	EXPECT_EQ(0600, info.st_mode & 07777);
#endif
}

TEST(PlatformEvents, NamesCarryTheInstance)
{
	// The instance follows the base after an underscore, and an empty instance adds neither. The
	// backslash in "Global\\x" becomes an underscore, because Windows reads a backslash in an
	// event name as a namespace separator.
	const struct {
		const char *base, *instance, *name;
	} cases[] = {
		{VANTOREL_WIN32_EXIT_EVENT, "8080", "vantorel_exit_1_8080"},
		{VANTOREL_WIN32_REOPEN_EVENT, "Vantorel", "vantorel_reopen_1_Vantorel"},
		{VANTOREL_WIN32_EXIT_EVENT, "", "vantorel_exit_1"},
		{VANTOREL_WIN32_EXIT_EVENT, "Global\\x", "vantorel_exit_1_Global_x"},
	};
	for (const auto &c : cases) {
		vantorel_buffer_t name = VANTOREL_BUF_INIT;
		EXPECT_EQ(ret_ok, vantorel_win32_event_name(c.base, c.instance, &name));
		EXPECT_STREQ(c.name, name.buf);
		vantorel_buffer_mrproper(&name);
	}
}

/* ---------------------------------------------------------- file status */

TEST(PlatformStat, TrailingSlashesAreIgnoredAndTheTextKept)
{
	TempDir dir;
	std::string www = dir.path() + "/www";
	ASSERT_EQ(0, mkdir_portable(www));
	dir.write("www/index.html", "hello");

	// One and three trailing slashes must give the same answer as none, and a path that ends in a
	// file name must work unchanged.
	for (const char *suffix : {"/www", "/www/", "/www///", "/www/index.html"}) {
		SCOPED_TRACE(suffix);
		const std::string path = dir.path() + suffix;
		const std::string copy = path;
		struct stat info;
		ASSERT_EQ(0, vantorel_win32_stat(path.c_str(), &info));
		EXPECT_EQ(copy, path);
		// Only the last suffix names a file; its size of 5 is the length of "hello".
		if (path.find("index") == std::string::npos) {
			EXPECT_TRUE(S_ISDIR(info.st_mode));
		} else {
			EXPECT_EQ(5, (long)info.st_size);
		}
	}

	/* A read-only text is fine: the shortening works on a copy. */
	static const char *const literal = "/no/such/place/";
	struct stat info;
	errno = 0;
	EXPECT_EQ(-1, vantorel_win32_stat(literal, &info));
	EXPECT_EQ(ENOENT, errno);
	// A null path is answered with -1 like any other failure; errno is not checked for it.
	EXPECT_EQ(-1, vantorel_win32_stat(NULL, &info));
}

} // namespace
