/* URL parsing and printing. */
#include <gtest/gtest.h>

#include <string>

#include "client/url.h"
#include "tests/support/support.h"

using vantorel_test::str;

namespace {

struct Url {
	vantorel_url_t    url;
	vantorel_buffer_t user     = VANTOREL_BUF_INIT;
	vantorel_buffer_t password = VANTOREL_BUF_INIT;

	Url() { vantorel_url_init(&url); }
	~Url()
	{
		vantorel_url_mrproper(&url);
		vantorel_buffer_mrproper(&user);
		vantorel_buffer_mrproper(&password);
	}
	ret_t parse(const std::string &text)
	{
		vantorel_test::Buf s(text);
		return vantorel_url_parse(&url, &s, &user, &password);
	}
};

struct ParseCase {
	const char *text;
	const char *host;
	unsigned    port;
	const char *request;
	int         protocol;
	const char *user;
	const char *password;
};

TEST(Url, ParsesSchemeAuthorityPortAndPath)
{
	const ParseCase cases[] = {
		{"http://h/x",                 "h",       80,   "/x",          http,  "", ""},
		{"HTTP://H:8080",              "H",       8080, "/",           http,  "", ""},
		{"https://h/",                 "h",       443,  "/",           https, "", ""},
		{"http://user:pw@host/p",      "host",    80,   "/p",          http,  "user", "pw"},
		{"http://user@h:81/",          "h",       81,   "/",           http,  "user", "old"},
		{"http://u:@h/",               "h",       80,   "/",           http,  "u", ""},
		{"http://h\\dir\\file",        "h",       80,   "\\dir\\file", http,  "", ""},
		{"http://h:8080/a/b?q=1&r=2",  "h",       8080, "/a/b?q=1&r=2", http, "", ""},
		/* The authority ends at '?', which still asks for the root. */
		{"http://h?x=1",               "h",       80,   "/?x=1",       http,  "", ""},
		/* The fragment is never sent. */
		{"http://h/page#part",         "h",       80,   "/page",       http,  "", ""},
		/* An empty port is the default one. */
		{"http://h:/x",                "h",       80,   "/x",          http,  "", ""},
		/* An '@' after the authority is part of the path or query. */
		{"http://host/path?x=a@evil",  "host",    80,   "/path?x=a@evil", http, "", ""},
		/* An IPv6 address keeps its brackets; its colons are no port. */
		{"http://[::1]:8080/x",        "[::1]",   8080, "/x",          http,  "", ""},
		{"https://[2001:db8::1]/",     "[2001:db8::1]", 443, "/",      https, "", ""},
		{"http://host/a@evil.example/", "host",   80,   "/a@evil.example/", http, "", ""},
		{"http://127.0.0.1:9/?u=x:y@z", "127.0.0.1", 9, "/?u=x:y@z",   http,  "", ""},
		/* A password holding '@': the host follows the last one. */
		{"http://u:p@ss@127.0.0.1:1/", "127.0.0.1", 1,  "/",           http,  "u", "p@ss"},
		{"http://a@b@h/",              "h",       80,   "/",           http,  "a@b", "old"},
	};
	for (const ParseCase &c : cases) {
		SCOPED_TRACE(c.text);
		Url u;
		vantorel_buffer_add(&u.password, "old", 3);
		ASSERT_EQ(u.parse(c.text), ret_ok);
		EXPECT_EQ(str(u.url.host), c.host);
		EXPECT_EQ(u.url.port, c.port);
		EXPECT_EQ(str(u.url.request), c.request);
		EXPECT_EQ(int(u.url.protocol), c.protocol);
		EXPECT_EQ(str(u.user), c.user);
		/* Without user information the password is left alone. */
		EXPECT_EQ(str(u.password), std::string(c.password).empty() && std::string(c.user).empty() ? "old" : c.password);
	}
}

TEST(Url, WithoutSchemeKeepsTheProtocol)
{
	Url u;
	ASSERT_EQ(u.parse("https://first/"), ret_ok);
	vantorel_url_clean(&u.url);
	ASSERT_EQ(u.parse("h:81/a"), ret_ok);
	EXPECT_EQ(str(u.url.host), "h");
	EXPECT_EQ(u.url.port, 81u);
	EXPECT_EQ(str(u.url.request), "/a");
	EXPECT_EQ(u.url.protocol, https);
}

TEST(Url, RefusesWhatCannotBeSent)
{
	const char *bad[] = {
		"",
		"http://h:99999/",          /* port out of range */
		"http://h:0/",
		"http://h:8o/",             /* not a number */
		"http://h/a b",             /* a blank would split the request line */
		"http://h/a\r\nX-Injected: 1",
		"http://h\r\n/",
		"http://h/\x7f",
		"http://u:p@h:99999/",      /* refused before the credentials are taken */
		"http://[::1/",             /* an unclosed IPv6 address */
		"http://[::1]x/",
	};
	for (const char *text : bad) {
		SCOPED_TRACE(text);
		Url u;
		EXPECT_EQ(u.parse(text), ret_error);
		EXPECT_EQ(u.user.len, 0u);
	}
}

/* Another scheme is not a host name to look up: it is refused as not
 * supported, and nothing of the text is taken. */
TEST(Url, RefusesOtherSchemes)
{
	const char *texts[] = {"ftp://127.0.0.1/f", "FTP://u:p@h/", "file:///etc/passwd",
	                       "gopher://h:70/", "svn+ssh://h/r", "ws://h/"};
	for (const char *text : texts) {
		SCOPED_TRACE(text);
		Url u;
		EXPECT_EQ(u.parse(text), ret_no_sys);
		EXPECT_EQ(u.url.host.len, 0u);
		EXPECT_EQ(u.user.len, 0u);
	}
	/* No scheme at all is still a host with a port. */
	Url plain;
	EXPECT_EQ(plain.parse("h:81/a?next=http://x/"), ret_ok);
	EXPECT_EQ(str(plain.url.host), "h");
	EXPECT_EQ(str(plain.url.request), "/a?next=http://x/");
}

TEST(Url, CleanResetsPortAndBuffersButNotProtocol)
{
	Url u;
	ASSERT_EQ(u.parse("https://h:8443/p"), ret_ok);
	ASSERT_EQ(vantorel_url_clean(&u.url), ret_ok);
	EXPECT_EQ(u.url.port, 80u);
	EXPECT_EQ(u.url.host.len, 0u);
	EXPECT_EQ(u.url.request.len, 0u);
	EXPECT_EQ(u.url.protocol, https);
}

TEST(Url, BuildStringOmitsOnlyTheDefaultPort)
{
	struct { const char *text; const char *built; } cases[] = {
		{"https://h/p",      "h/p"},
		{"http://h:8080/p",  "h:8080/p"},
		{"http://h:443/p",   "h:443/p"},
		{"https://h:80/p",   "h:80/p"},
		{"http://h",         "h/"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		Url u;
		ASSERT_EQ(u.parse(c.text), ret_ok);
		vantorel_buffer_t out = VANTOREL_BUF_INIT;
		ASSERT_EQ(vantorel_url_build_string(&u.url, &out), ret_ok);
		EXPECT_EQ(str(out), c.built);
		vantorel_buffer_mrproper(&out);
	}
}

TEST(Url, PrintWritesThreeLines)
{
	Url u;
	ASSERT_EQ(u.parse("http://example.test:8000/index.html"), ret_ok);
	testing::internal::CaptureStdout();
	ASSERT_EQ(vantorel_url_print(&u.url), ret_ok);
	fflush(stdout);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "Host:    example.test\nRequest: /index.html\nPort:    8000\n");
}

} // namespace
