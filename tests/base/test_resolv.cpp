/* Tests of the resolver cache: one look-up per name, failures looked up
 * again, dotted texts cached like names, the default instance.  Failing
 * names have an empty label, which the system resolver refuses before any
 * query leaves the machine. */
#include "base/resolv_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#ifdef __linux__
# include <dlfcn.h>
# include <netdb.h>
#endif

#include "tests/support/net.h"

using namespace vantorel_test::net;

#ifdef __linux__
/* Counts the system look-ups: the test executable's getaddrinfo takes
 * precedence over the C library's and forwards to it. */
static std::atomic<int> system_lookups{0};

extern "C" __attribute__((visibility("default"))) int
getaddrinfo(const char *node, const char *service, const struct addrinfo *hints, struct addrinfo **res)
{
	using real_t = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
	static real_t real = reinterpret_cast<real_t>(dlsym(RTLD_NEXT, "getaddrinfo"));
	system_lookups++;
	return real(node, service, hints, res);
}
# define EXPECT_LOOKUPS(n) EXPECT_EQ(system_lookups.load(), (n))
#else
# define EXPECT_LOOKUPS(n) do { } while (0)
#endif

namespace {

struct Cache {
	vantorel_resolv_cache_t cache;
	Cache()
	{
		EXPECT_EQ(vantorel_resolv_cache_init(&cache), ret_ok);
#ifdef __linux__
		system_lookups = 0;
#endif
	}
	~Cache() { vantorel_resolv_cache_mrproper(&cache); }
	Cache(const Cache &) = delete;
	Cache &operator=(const Cache &) = delete;

	size_t entries()
	{
		size_t n = 99;
		EXPECT_EQ(vantorel_avl_len(&cache.table, &n), ret_ok);
		return n;
	}
};

} // namespace

TEST(ResolvCache, OneLookUpPerName)
{
	Cache c;
	const char *first = nullptr;
	const char *again = nullptr;
	const char *upper = nullptr;

	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "localhost", &first), ret_ok);
	EXPECT_STREQ(first, "127.0.0.1");
	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "localhost", &again), ret_ok);
	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "LocalHost", &upper), ret_ok);
	EXPECT_EQ(again, first);
	EXPECT_EQ(upper, first);   /* names ignore letter case */
	EXPECT_EQ(c.entries(), 1u);
	EXPECT_LOOKUPS(1);

	/* The address goes into the socket; family and port stay the caller's. */
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	sock.client_addr.sa_in = sockaddr_of("10.9.9.9", 8080);
	ASSERT_EQ(vantorel_resolv_cache_get_host(&c.cache, "localhost", &sock), ret_ok);
	EXPECT_EQ(dotted(sock.client_addr.sa_in.sin_addr), "127.0.0.1");
	EXPECT_EQ(sock.client_addr.sa_in.sin_family, AF_INET);
	EXPECT_EQ(ntohs(sock.client_addr.sa_in.sin_port), 8080);
	EXPECT_LOOKUPS(1);
}

TEST(ResolvCache, FailuresAreNotRemembered)
{
	Cache c;
	const char       *ip = "untouched";
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);

	for (int i = 0; i < 2; i++) {
		EXPECT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "no..such.host", &ip), ret_error);
		EXPECT_EQ(vantorel_resolv_cache_get_host(&c.cache, "no..such.host", &sock), ret_error);
	}
	EXPECT_STREQ(ip, "untouched");
	EXPECT_EQ(sock.client_addr.sa_in.sin_addr.s_addr, 0u);
	EXPECT_EQ(c.entries(), 0u);
	EXPECT_LOOKUPS(4);

	EXPECT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "", &ip), ret_error);
	EXPECT_EQ(c.entries(), 0u);
}

TEST(ResolvCache, DottedTextIsCachedUnderThatText)
{
	Cache c;
	const char *ip = nullptr;
	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "127.0.0.1", &ip), ret_ok);
	EXPECT_STREQ(ip, "127.0.0.1");
	EXPECT_LOOKUPS(1);
	void *entry = nullptr;
	ASSERT_EQ(vantorel_avl_get_ptr(&c.cache.table, "127.0.0.1", &entry), ret_ok);
	EXPECT_STREQ(static_cast<vantorel_resolv_cache_entry_t *>(entry)->ip_str.buf, "127.0.0.1");
}

TEST(ResolvCache, CleanForgetsEveryAnswer)
{
	Cache c;
	const char *ip = nullptr;
	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "localhost", &ip), ret_ok);
	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "127.0.0.1", &ip), ret_ok);
	EXPECT_EQ(c.entries(), 2u);
	ASSERT_EQ(vantorel_resolv_cache_clean(&c.cache), ret_ok);
	EXPECT_EQ(c.entries(), 0u);
	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(&c.cache, "localhost", &ip), ret_ok);
	EXPECT_STREQ(ip, "127.0.0.1");
	EXPECT_LOOKUPS(3);
}

TEST(ResolvCache, DefaultInstanceIsShared)
{
	vantorel_resolv_cache_t *a = nullptr;
	vantorel_resolv_cache_t *b = nullptr;
	ASSERT_EQ(vantorel_resolv_cache_get_default(&a), ret_ok);
	ASSERT_EQ(vantorel_resolv_cache_get_default(&b), ret_ok);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b);
	const char *ip = nullptr;
	ASSERT_EQ(vantorel_resolv_cache_get_ipstr(a, "localhost", &ip), ret_ok);
	EXPECT_STREQ(ip, "127.0.0.1");
}

/* One look-up answers both families: an IPv6 text is an IPv6-only entry,
 * and the socket's family chooses the address it is given. */
TEST(ResolvCache, IPv6AddressesAreResolvedToo)
{
	Cache c;
	for (const char *name : {"::1", "[::1]"}) {
		SCOPED_TRACE(name);
		const vantorel_resolv_cache_entry_t *entry = nullptr;
		ASSERT_EQ(vantorel_resolv_cache_get_entry(&c.cache, name, &entry), ret_ok);
		EXPECT_EQ(entry->family, AF_INET6);
		EXPECT_STREQ(entry->ip_str.buf, "::1");
		EXPECT_STREQ(entry->ip6_str.buf, "::1");
		EXPECT_EQ(entry->addr.s_addr, 0u);

		vantorel_socket_t sock;
		vantorel_socket_init(&sock);
		sock.client_addr.sa.sa_family = AF_INET6;
		ASSERT_EQ(vantorel_resolv_cache_get_host(&c.cache, name, &sock), ret_ok);
		EXPECT_EQ(memcmp(&sock.client_addr.sa_in6.sin6_addr, &in6addr_loopback, sizeof(in6addr_loopback)), 0);
		/* No IPv4 address to give an IPv4 socket. */
		sock.client_addr.sa.sa_family = AF_INET;
		EXPECT_EQ(vantorel_resolv_cache_get_host(&c.cache, name, &sock), ret_error);
	}
	EXPECT_LOOKUPS(2);

	/* A name of both families keeps its IPv4 address first; where the
	 * machine gives localhost an IPv6 address, it is the loopback. */
	const vantorel_resolv_cache_entry_t *entry = nullptr;
	ASSERT_EQ(vantorel_resolv_cache_get_entry(&c.cache, "localhost", &entry), ret_ok);
	EXPECT_EQ(entry->family, AF_INET);
	EXPECT_STREQ(entry->ip_str.buf, "127.0.0.1");
	if (entry->ip6_str.len > 0) {
		EXPECT_STREQ(entry->ip6_str.buf, "::1");
	}
	vantorel_socket_t sock;
	vantorel_socket_init(&sock);
	sock.client_addr.sa.sa_family = AF_INET6;
	EXPECT_EQ(vantorel_resolv_cache_get_host(&c.cache, "localhost", &sock),
	          entry->ip6_str.len > 0 ? ret_ok : ret_error);
	EXPECT_LOOKUPS(3);
}
