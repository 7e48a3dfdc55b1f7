/* The platform contracts that hold on every build: the address
 * conversions the socket layer relies on, the temporary files, the file
 * status of paths with trailing slashes and the stop request. */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#ifdef _WIN32
# include "base/win32/posix.h"
#else
# include <arpa/inet.h>
# include <netinet/in.h>
# include <sys/socket.h>
#endif

namespace {

TEST(PlatformInet, PtonAcceptsOnlyStrictDottedQuads)
{
	struct Case {
		const char   *text;
		int           expected;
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
	errno = 0;
	EXPECT_EQ(-1, inet_pton(12345, "10.0.0.1", out));
	EXPECT_EQ(EAFNOSUPPORT, errno);

	const unsigned char addr[4] = {10, 0, 0, 1};
	char text[64];
	errno = 0;
	EXPECT_EQ(nullptr, inet_ntop(12345, addr, text, sizeof(text)));
	EXPECT_EQ(EAFNOSUPPORT, errno);
}

TEST(PlatformInet, NtopNeedsRoomForTheTextAndItsNul)
{
	const unsigned char addr[4] = {255, 255, 255, 255};
	char text[16];
	ASSERT_EQ(text, inet_ntop(AF_INET, addr, text, 16));
	EXPECT_STREQ("255.255.255.255", text);

	memset(text, 'z', sizeof(text));
	errno = 0;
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
	EXPECT_EQ(0, memcmp(&addr, "\x0a\x01\x02\x03", 4));

	ASSERT_NE(0, inet_aton("255.255.255.255", &addr));
	EXPECT_EQ(0xffffffffu, (unsigned)addr.s_addr);

	EXPECT_EQ(0, inet_aton("10.0.0.256", &addr));
	EXPECT_EQ(0, inet_aton("not an address", &addr));
}

} // namespace
