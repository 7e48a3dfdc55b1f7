/* Tests of the access lists: which peers a list of single addresses,
 * subnets and host names lets in, which item texts are refused (and that a
 * refused item never widens the list), and a real loopback peer. */
#include "base/access.h"
#include "base/resolv_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/net.h"

using namespace vantorel_test::net;

namespace {

// Builds access lists from item texts and checks which peers they let in, which texts they refuse
// and how the accepted ones are stored. AccessList owns one list for the length of a scope, so a
// table row starts from an empty list and leaves nothing behind for the next. Items go in through
// add; match then asks about a peer written as text, using a socket that holds an address but no
// connection, while one test asks with an accepted loopback connection instead. debug returns the
// printed list, which shows how an item was filed and that a refused one left no trace.
struct AccessList {
	vantorel_access_t *list = nullptr;
	AccessList() { EXPECT_EQ(vantorel_access_new(&list), ret_ok); }
	~AccessList() { vantorel_access_free(list); }
	// The destructor frees the list, so a copy would free the same one a second time.
	AccessList(const AccessList &) = delete;
	AccessList &operator=(const AccessList &) = delete;

	ret_t add(const std::string &item) { return vantorel_access_add(list, item.c_str()); }

	ret_t match(const char *peer)
	{
		vantorel_socket_t sock;
		vantorel_socket_init(&sock);
		if (strchr(peer, ':') != nullptr) {
			// inet_pton writes just the address bytes, so the family has to be set separately;
			// matching depends on it.
			sock.client_addr.sa_in6.sin6_family = AF_INET6;
			EXPECT_EQ(inet_pton(AF_INET6, peer, &sock.client_addr.sa_in6.sin6_addr), 1);
		} else {
			sock.client_addr.sa_in = sockaddr_of(peer, 40000);
		}
		return vantorel_access_ip_match(list, &sock);
	}

	// The printer writes to standard output, so its text is captured. Googletest allows one stdout
	// capture at a time: do not call this while another is open.
	std::string debug()
	{
		testing::internal::CaptureStdout();
		EXPECT_EQ(vantorel_access_print_debug(list), ret_ok);
		// Text still waiting in the stdio buffer must reach the capture before it ends.
		fflush(stdout);
		return testing::internal::GetCapturedStdout();
	}
};

} // namespace

TEST(AccessMatch, PeersAgainstLists)
{
	struct Case {
		std::vector<std::string> items;
		const char              *peer;
		ret_t                    expected;
	};
	const Case cases[] = {
		{{},                              "127.0.0.1",       ret_not_found},
		{{"10.0.0.1", "10.0.0.2"},        "10.0.0.2",        ret_ok},
		{{"10.0.0.1", "10.0.0.2"},        "10.0.0.3",        ret_not_found},
		{{"192.168.1.0/24"},              "192.168.1.7",     ret_ok},
		{{"192.168.1.0/255.255.255.0"},   "192.168.1.7",     ret_ok},
		{{"192.168.1.0/24"},              "192.168.2.7",     ret_not_found},
		{{"192.168.1.77/24"},             "192.168.1.200",   ret_ok},   /* host bits ignored */
		{{"172.16.0.0\\12"},              "172.31.255.255",  ret_ok},
		{{"172.16.0.0\\12"},              "172.32.0.1",      ret_not_found},
		{{"10.0.0.0/8"},                  "11.0.0.1",        ret_not_found},
		{{"10.0.0.0/0"},                  "203.0.113.9",     ret_ok},
		{{"10.0.0.0/0"},                  "255.255.255.255", ret_ok},
		{{"10.1.2.3/32"},                 "10.1.2.3",        ret_ok},
		{{"10.1.2.3/32"},                 "10.1.2.4",        ret_not_found},
		{{"10.1.2.3/1"},                  "127.255.0.1",     ret_ok},
		{{"10.1.2.3/1"},                  "128.0.0.1",       ret_not_found},
		{{"10.0.0.1/255.255.255.255"},    "10.0.0.1",        ret_ok},
		{{"localhost"},                   "127.0.0.1",       ret_ok},
		{{"localhost"},                   "127.0.0.2",       ret_not_found},
		{{"10.0.0.1", "192.168.0.0/16"},  "192.168.5.5",     ret_ok},
		{{"::1"},                         "::1",             ret_ok},
		{{"::1"},                         "::2",             ret_not_found},
		{{"::1"},                         "0.0.0.1",         ret_not_found},   /* another family */
		{{"10.0.0.1"},                    "::ffff:10.0.0.1", ret_not_found},
		{{"2001:db8::/32"},               "2001:db8:ffff::7", ret_ok},
		{{"2001:db8::/32"},               "2001:db9::7",     ret_not_found},
		{{"fe80::/10"},                   "febf::1",         ret_ok},
		{{"fe80::/10"},                   "fec0::1",         ret_not_found},
		{{"2001:db8::1/128"},             "2001:db8::1",     ret_ok},
		{{"2001:db8::/ffff:ffff::"},      "2001:db8:1::1",   ret_ok},
		{{"::/0"},                        "2001:db8::1",     ret_ok},
		{{"::/0"},                        "10.0.0.1",        ret_not_found},
		{{"10.0.0.0/8", "2001:db8::/32"}, "2001:db8::2",     ret_ok},
	};
	for (const Case &c : cases) {
		std::string items;
		for (const std::string &i : c.items)
			items += i + " ";
		SCOPED_TRACE("[" + items + "] peer " + c.peer);
		AccessList list;
		// A refused item ends the whole test here, because a match against an incomplete list
		// would say nothing about the row.
		for (const std::string &i : c.items)
			ASSERT_EQ(list.add(i), ret_ok);
		EXPECT_EQ(list.match(c.peer), c.expected);
	}
}

TEST(AccessAdd, FullLengthPrefixIsASingleAddressAndNewestComesFirst)
{
	AccessList list;
	ASSERT_EQ(list.add("10.1.2.3/32"), ret_ok);
	ASSERT_EQ(list.add("10.1.2.4\\32"), ret_ok);
	ASSERT_EQ(list.add("192.168.0.0/16"), ret_ok);
	ASSERT_EQ(list.add("172.16.0.0/255.240.0.0"), ret_ok);
	ASSERT_EQ(list.add("2001:db8::1/128"), ret_ok);
	ASSERT_EQ(list.add("fe80::/10"), ret_ok);
	EXPECT_EQ(list.debug(),
	          "IPs: 2001:db8::1 10.1.2.4 10.1.2.3 \n"
	          "Subnets: fe80::/ffc0:: 172.16.0.0/255.240.0.0 192.168.0.0/255.255.0.0 \n");
}

TEST(AccessAdd, RefusedItemsNameThemselvesAndAddNothing)
{
	struct Case {
		const char *item;
		const char *message;   /* NULL: refused without a message */
	};
	const Case cases[] = {
		{"10.0.0.0/",           "Netmask '' seems to be invalid\n"},
		{"10.0.0.0/x",          "Netmask 'x' seems to be invalid\n"},
		{"10.0.0.0/l6",         "Netmask 'l6' seems to be invalid\n"},
		{"10.0.0.0/33",         "Netmask '33' seems to be invalid\n"},
		{"10.0.0.0/032",        "Netmask '032' seems to be invalid\n"},
		{"10.0.0.0/-1",         "Netmask '-1' seems to be invalid\n"},
		{"10.0.0.0/ 8",         "Netmask ' 8' seems to be invalid\n"},
		{"10.0.0.0/32x",        "Netmask '32x' seems to be invalid\n"},
		{"10.0.0.0/255.255",    "Netmask '255.255' seems to be invalid\n"},
		{"10.0.0.0/255.0.0.256", "Netmask '255.0.0.256' seems to be invalid\n"},
		{"10.0.0.0/ffff::",     "Netmask 'ffff::' seems to be invalid\n"},
		{"fe80::1/129",         "Netmask '129' seems to be invalid\n"},
		{"fe80::1/1280",        "Netmask '1280' seems to be invalid\n"},
		{"fe80::1/255.0.0.0",   "Netmask '255.0.0.0' seems to be invalid\n"},
		{"fe80::g",             "IP address 'fe80::g' seems to be invalid\n"},
		{"1:2:3:4:5:6:7:8:9",   "IP address '1:2:3:4:5:6:7:8:9' seems to be invalid\n"},
		{"::1::2/64",           "IP address '::1::2' seems to be invalid\n"},
		{"100.100.100.1001",    "IP address '100.100.100.1001' seems to be invalid\n"},
		{"",                    "IP address '' seems to be invalid\n"},
		{"10.0.0",              "IP address '10.0.0' seems to be invalid\n"},
		{"10.0.0.256",          "IP address '10.0.0.256' seems to be invalid\n"},
		{"10..0.1",             "IP address '10..0.1' seems to be invalid\n"},
		{"10.0.0.1 ",           "IP address '10.0.0.1 ' seems to be invalid\n"},
		{"10.0.0.0.0/8",        "IP address '10.0.0.0.0' seems to be invalid\n"},
		{"/16",                 "IP address '' seems to be invalid\n"},
		{"localhost/24",        "IP address 'localhost' seems to be invalid\n"},
		{"no..such.host",       NULL},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("item '") + c.item + "'");
		AccessList list;
		testing::internal::CaptureStderr();
		EXPECT_EQ(list.add(c.item), ret_error);
		std::string err = testing::internal::GetCapturedStderr();
		if (c.message != NULL) {
			// The message follows a source position whose line number may change, so it is
			// searched for, and the next check pins the file name to the very start.
			EXPECT_NE(err.find(c.message), std::string::npos) << err;
			EXPECT_EQ(err.find("access.cpp:"), 0u) << err;
		} else {
			EXPECT_EQ(err, "");
		}
		// Both sections must be empty: an item refused for its mask must not stay behind as a bare
		// address.
		EXPECT_EQ(list.debug(), "IPs: \nSubnets: \n");
		EXPECT_EQ(list.match("10.0.0.1"), ret_not_found);
	}
}

TEST(AccessMatch, RealLoopbackPeer)
{
	Connection c;
	// The items below stand for IPv4 addresses, and the refusals among them would prove nothing
	// for a peer of another family.
	ASSERT_EQ(c.accepted.client_addr.sa.sa_family, AF_INET);

	struct Case {
		const char *item;
		ret_t       expected;
	};
	const Case cases[] = {
		{"localhost",    ret_ok},
		{"127.0.0.0/8",  ret_ok},
		{"127.0.0.1",    ret_ok},
		{"10.0.0.0/8",   ret_not_found},
		{"127.0.0.2",    ret_not_found},
	};
	for (const Case &k : cases) {
		AccessList list;
		ASSERT_EQ(list.add(k.item), ret_ok);
		EXPECT_EQ(vantorel_access_ip_match(list.list, &c.accepted), k.expected) << k.item;
	}
}

TEST(AccessMatch, OtherFamiliesAreSkipped)
{
	AccessList list;
	// This subnet covers the whole of IPv4, so the refusal below can come from the peer's family
	// alone.
	ASSERT_EQ(list.add("0.0.0.0/0"), ret_ok);
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	sock.client_addr.sa.sa_family = AF_UNIX;
	EXPECT_EQ(vantorel_access_ip_match(list.list, &sock), ret_not_found);
}

/* A host name lets in its address of each family: a peer is matched
 * within its own, so "localhost" stands for the IPv6 loopback too where
 * the machine gives it one. */
TEST(AccessMatch, AHostNameStandsForItsAddressOfEachFamily)
{
	vantorel_resolv_cache_t *resolv = nullptr;
	ASSERT_EQ(vantorel_resolv_cache_get_default(&resolv), ret_ok);
	const vantorel_resolv_cache_entry_t *entry = nullptr;
	ASSERT_EQ(vantorel_resolv_cache_get_entry(resolv, "localhost", &entry), ret_ok);
	// The expected answer for ::1 is taken from the resolver's own entry, so the test holds on
	// machines with and without an IPv6 address for localhost.
	bool has_ipv6 = entry->ip6_str.len > 0;

	AccessList list;
	ASSERT_EQ(list.add("localhost"), ret_ok);
	EXPECT_EQ(list.match("127.0.0.1"), ret_ok);
	EXPECT_EQ(list.match("::1"), has_ipv6 ? ret_ok : ret_not_found);
	// The name stands for one address, not for a range around it, so the neighbour stays out on
	// either kind of machine.
	EXPECT_EQ(list.match("::2"), ret_not_found);
}
