/* Request heads built from a request description. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/request.h"
#include "tests/support/support.h"

using vantorel_test::str;

namespace {

struct Request {
	vantorel_request_header_t req;
	vantorel_buffer_t         tmp1 = VANTOREL_BUF_INIT;
	vantorel_buffer_t         tmp2 = VANTOREL_BUF_INIT;

	Request() { EXPECT_EQ(vantorel_request_header_init(&req), ret_ok); }
	~Request()
	{
		vantorel_request_header_mrproper(&req);
		vantorel_buffer_mrproper(&tmp1);
		vantorel_buffer_mrproper(&tmp2);
	}
	ret_t parse(const std::string &url)
	{
		vantorel_test::Buf s(url);
		return vantorel_request_header_parse_string(&req, &s);
	}
	std::string build(ret_t expected = ret_ok)
	{
		vantorel_buffer_t out = VANTOREL_BUF_INIT;
		EXPECT_EQ(vantorel_request_header_build_string(&req, &out, &tmp1, &tmp2), expected);
		std::string s = str(out);
		vantorel_buffer_mrproper(&out);
		return s;
	}
};

TEST(RequestHeader, DefaultGet)
{
	Request r;
	EXPECT_EQ(r.req.list_node.next, &r.req.list_node);
	EXPECT_EQ(r.req.pipeline, 1);
	ASSERT_EQ(r.parse("h/a"), ret_ok);
	EXPECT_EQ(r.build(), "GET /a HTTP/1.1\r\nHost: h\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST(RequestHeader, AllOptions)
{
	Request r;
	ASSERT_EQ(r.parse("http://host/p?q"), ret_ok);
	r.req.method    = http_put;
	r.req.post_len  = 12345;
	r.req.keepalive = false;
	const char line[] = "X-Trace: 7";
	ASSERT_EQ(vantorel_request_header_add_header(&r.req, line, sizeof(line) - 1), ret_ok);
	vantorel_buffer_t user = VANTOREL_BUF_INIT, pw = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&user, "Aladdin", 7);
	vantorel_buffer_add(&pw, "open sesame", 11);
	ASSERT_EQ(vantorel_request_header_set_auth(&r.req, http_auth_basic, &user, &pw), ret_ok);
	vantorel_buffer_mrproper(&user);
	vantorel_buffer_mrproper(&pw);

	EXPECT_EQ(r.build(),
	          "PUT /p?q HTTP/1.1\r\nHost: host\r\nContent-Length: 12345\r\nConnection: close\r\n"
	          "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\nX-Trace: 7\r\n\r\n");
	/* The clear "user:password" does not stay behind in the scratch buffer. */
	EXPECT_EQ(str(r.tmp1).find("sesame"), std::string::npos);
}

TEST(RequestHeader, ContentLengthForABodyAndForAnEmptyPost)
{
	struct { vantorel_http_method_t method; int64_t post_len; const char *line; } cases[] = {
		{http_get,  0,  NULL},
		{http_post, 0,  "Content-Length: 0\r\n"},
		{http_post, 42, "Content-Length: 42\r\n"},
		{http_put,  0,  NULL},
		/* Beyond 32 bits, on every build (MinGW's off_t is 32-bit). */
		{http_put,  int64_t(5) << 30, "Content-Length: 5368709120\r\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.method << " " << c.post_len);
		Request r;
		ASSERT_EQ(r.parse("http://h/"), ret_ok);
		r.req.method   = c.method;
		r.req.post_len = c.post_len;
		std::string head = r.build();
		if (c.line)
			EXPECT_NE(head.find(std::string("\r\nHost: h\r\n") + c.line + "Connection: "), std::string::npos) << head;
		else
			EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
	}
}

/* The record's layout is the same whatever the build's file-offset
 * settings: a plug-in built with other ones shares it. */
static_assert(sizeof(vantorel_request_header_t::post_len) == 8, "post_len is 64-bit");

TEST(RequestHeader, CredentialsFromTheUrl)
{
	struct { const char *url; const char *auth; } cases[] = {
		{"http://user@h/",       "dXNlcjo="},          /* "user:" */
		{"http://a:b@h/",        "YTpi"},
		{"http://h/?next=x@y",   NULL},                /* no user information */
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.url);
		Request r;
		ASSERT_EQ(r.parse(c.url), ret_ok);
		std::string head = r.build();
		if (c.auth)
			EXPECT_NE(head.find(std::string("\r\nAuthorization: Basic ") + c.auth + "\r\n"), std::string::npos) << head;
		else
			EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
	}
}

/* RFC 9110: the Host value carries the port unless it is the scheme's
 * default. */
TEST(RequestHeader, HostNamesANonDefaultPort)
{
	struct { const char *url; const char *host; } cases[] = {
		{"http://h/",         "Host: h\r\n"},
		{"http://h:80/",      "Host: h\r\n"},
		{"http://h:8080/",    "Host: h:8080\r\n"},
		{"h:81/a",            "Host: h:81\r\n"},
		{"http://127.0.0.1:443/", "Host: 127.0.0.1:443\r\n"},
		{"https://h:443/",    "Host: h\r\n"},
		{"https://h:8443/",   "Host: h:8443\r\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.url);
		Request r;
		ASSERT_EQ(r.parse(c.url), ret_ok);
		std::string head = r.build();
		EXPECT_NE(head.find(std::string("\r\n") + c.host), std::string::npos) << head;
	}
}

TEST(RequestHeader, ProxyFormKeepsANonDefaultPort)
{
	struct { const char *url; const char *line; } cases[] = {
		{"http://h/x",         "GET http://h/x HTTP/1.1\r\nHost: h\r\n"},
		{"http://h:8080/x",    "GET http://h:8080/x HTTP/1.1\r\nHost: h:8080\r\n"},
		{"http://h:80/x?y=1",  "GET http://h/x?y=1 HTTP/1.1\r\nHost: h\r\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.url);
		Request r;
		ASSERT_EQ(vantorel_request_header_uses_proxy(&r.req, true), ret_ok);
		ASSERT_EQ(r.parse(c.url), ret_ok);
		EXPECT_EQ(r.build().rfind(c.line, 0), 0u);
	}
}

TEST(RequestHeader, Http10HasNoHostLine)
{
	Request r;
	ASSERT_EQ(r.parse("http://h/"), ret_ok);
	r.req.version = http_version_10;
	r.req.method  = http_head;
	EXPECT_EQ(r.build(), "HEAD / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n");
}

TEST(RequestHeader, RefusesUnknownMethodAndVersion)
{
	Request r;
	ASSERT_EQ(r.parse("http://h/"), ret_ok);
	r.req.method = vantorel_http_method_t(http_get | http_post);
	r.build(ret_error);

	r.req.method  = http_get;
	r.req.version = http_version_09;
	testing::internal::CaptureStderr();
	r.build(ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
}

TEST(RequestHeader, CleanKeepsCredentialsProxyAndExtraLines)
{
	Request r;
	ASSERT_EQ(r.parse("http://u:p@h:81/a"), ret_ok);
	vantorel_request_header_uses_proxy(&r.req, true);
	vantorel_request_header_add_header(&r.req, "X-A: 1", 6);
	r.req.method    = http_post;
	r.req.post_len  = 5;
	r.req.keepalive = false;
	r.req.version   = http_version_10;

	ASSERT_EQ(vantorel_request_header_clean(&r.req), ret_ok);
	EXPECT_EQ(r.req.method, http_get);
	EXPECT_EQ(r.req.version, http_version_11);
	EXPECT_EQ(r.req.post_len, 0);
	EXPECT_TRUE(r.req.keepalive);
	EXPECT_EQ(r.req.url.port, 80u);
	EXPECT_EQ(r.req.url.host.len, 0u);
	ASSERT_EQ(r.parse("http://h2/b"), ret_ok);
	EXPECT_EQ(r.build(), "GET http://h2/b HTTP/1.1\r\nHost: h2\r\nConnection: Keep-Alive\r\n"
	                     "Authorization: Basic dTpw\r\nX-A: 1\r\n\r\n");
}

TEST(RequestHeader, HostLineOfTheCallerReplacesTheOwn)
{
	struct Case {
		std::vector<std::string> lines;
		std::string              hosts;   /* the Host lines of the head, in order */
	} cases[] = {
		{{"X-A: 1"},                         "Host: h\r\n"},
		{{"HOST: v.test"},                   "HOST: v.test\r\n"},
		{{"X-A: 1", "host: v.test"},         "host: v.test\r\n"},
		{{"X-Host: no", "Hostname: no"},     "Host: h\r\n"},   /* other names that start alike */
	};
	for (const Case &c : cases) {
		Request r;
		ASSERT_EQ(r.parse("http://h/a"), ret_ok);
		for (const std::string &line : c.lines)
			ASSERT_EQ(vantorel_request_header_add_header(&r.req, line.data(), cuint_t(line.size())), ret_ok);
		std::string head = r.build();
		SCOPED_TRACE(head);
		std::string hosts;
		for (size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
			size_t next = head.find("\r\n", at + 2);
			std::string line = head.substr(at + 2, next == std::string::npos ? 0 : next + 2 - at - 2);
			if (line.size() >= 5 && (line.compare(0, 5, "Host:") == 0 || line.compare(0, 5, "HOST:") == 0 ||
			                         line.compare(0, 5, "host:") == 0))
				hosts += line;
		}
		EXPECT_EQ(hosts, c.hosts);
	}
}

} // namespace
