/* Connections over real loopback sockets: request heads from real clients
 * (curl and Python's http.client run as processes, a browser's GET with
 * cookies) and hostile heads through the interpretation of the head; the
 * body framings (length, chunked, pipelined requests after a body, the
 * size limit, Expect); cleaning between requests and before an internal
 * restart; and the error handler's pages. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/buffer.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/handler_error.h"
#include "server/server.h"
#include "server/validator.h"
#include "server/virtual_server.h"
#include "tests/server/connection_test.h"
#include "tests/support/net.h"
#include "tests/support/support.h"

using vantorel_test::add_str;
using vantorel_test::Buf;
using vantorel_test::ConnectionTest;
using vantorel_test::content_length_of;
using vantorel_test::site_config;
using vantorel_test::str;
namespace net = vantorel_test::net;

/* ----------------------------------------------- heads of real clients */

/* Heads as real clients write them: curl, Python's http.client, and a
 * browser's GET with cookies and many header lines. */
TEST_F(ConnectionTest, HeadsOfRealClients)
{
	struct {
		const char *name, *head, *path, *query, *host;
	} cases[] = {
		{"curl", "GET /index.html?a=1 HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n",
		 "/index.html", "a=1", "example.com"},
		{"http.client", "GET /docs/%7Euser/a%20b.txt HTTP/1.1\r\nHost: example.com\r\nAccept-Encoding: identity\r\n\r\n",
		 "/docs/~user/a b.txt", "", "example.com"},
		{"browser",
		 "GET /app/page?id=7&x=%3C HTTP/1.1\r\n"
		 "Host: example.com\r\n"
		 "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0\r\n"
		 "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
		 "Accept-Language: en-US,en;q=0.5\r\n"
		 "Accept-Encoding: gzip, deflate, br\r\n"
		 "Connection: keep-alive\r\n"
		 "Cookie: session=d41d8cd98f00b204; theme=dark\r\n"
		 "Upgrade-Insecure-Requests: 1\r\n"
		 "Sec-Fetch-Dest: document\r\n"
		 "Sec-Fetch-Mode: navigate\r\n"
		 "Sec-Fetch-Site: same-origin\r\n"
		 "Sec-Fetch-User: ?1\r\n\r\n",
		 "/app/page", "id=7&x=%3C", "example.com"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		send(c.head);
		ASSERT_EQ(serve(), ret_ok);
		EXPECT_EQ(conn->error_code, http_ok);
		EXPECT_EQ(str(conn->request), c.path);
		EXPECT_EQ(str(conn->query_string), c.query);
		EXPECT_EQ(str(conn->host), c.host);
		EXPECT_EQ(str(conn->vserver->name), "example");
		EXPECT_EQ(conn->header.method, http_get);
		vantorel_connection_clean(conn);
		EXPECT_EQ(conn->incoming_header.len, 0u);
	}
}

/* -------------------------------------------------- head interpretation */

TEST_F(ConnectionTest, PathsAndHosts)
{
	struct {
		const char     *head;
		ret_t           ret;
		vantorel_http_t code;
		const char     *path, *host, *vserver;
	} cases[] = {
		{"GET /a/../b//c\\d HTTP/1.1\r\nHost: example.com:8080\r\n\r\n", ret_ok, http_ok, "/b/c/d", "example.com", "example"},
		{"GET / HTTP/1.1\r\nHost: example.com.\r\n\r\n", ret_ok, http_ok, "/", "example.com", "example"},
		{"GET / HTTP/1.1\r\nHost: other.org\r\n\r\n", ret_ok, http_ok, "/", "other.org", "default"},
		/* Host names know no letter case. */
		{"GET / HTTP/1.1\r\nHost: EXAMPLE.Com:8080\r\n\r\n", ret_ok, http_ok, "/", "example.com", "example"},
		/* A final dot segment names its directory. */
		{"GET /sub/dir/. HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_ok, http_ok, "/sub/dir/", "example.com", "example"},
		{"GET /sub/dir/.. HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_ok, http_ok, "/sub/", "example.com", "example"},
		{"GET /sub/%2e HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_ok, http_ok, "/sub/", "example.com", "example"},
		{"GET / HTTP/1.0\r\n\r\n", ret_ok, http_ok, "/", "", "default"},
		{"GET / HTTP/1.1\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		{"GET / HTTP/1.1\r\nHost: .example.com\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		{"GET / HTTP/1.1\r\nHost: :80\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		{"GET x HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		/* Decoded control bytes: a header line or a file name cut short. */
		{"GET /a%0D%0ASet-Cookie:%20x=1 HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		/* An encoded zero is decoded to a space: the name is not cut. */
		{"GET /a%00.txt HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_ok, http_ok, "/a .txt", "example.com", "example"},
		{"GET /a%09b HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		{"GET /a%7F HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		/* User directories. */
		{"GET /~web/x HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_ok, http_ok, "/x", "example.com", "example"},
		{"GET /~/x HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_error, http_bad_request, "", "", ""},
		{"GET /~web HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_error, http_moved_permanently, "", "", ""},
		/* A body method needs its length. */
		{"POST / HTTP/1.1\r\nHost: example.com\r\n\r\n", ret_error, http_length_required, "", "", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.head);
		close_link();
		open_link();
		send(c.head);
		ASSERT_EQ(read_head(), ret_ok);
		conn->keepalive = 5;
		EXPECT_EQ(vantorel_connection_get_request(conn), c.ret);
		EXPECT_EQ(conn->error_code, c.code);
		if (c.ret == ret_ok) {
			EXPECT_EQ(str(conn->request), c.path);
			EXPECT_EQ(str(conn->host), c.host);
			EXPECT_EQ(str(conn->vserver->name), c.vserver);
			EXPECT_EQ(conn->keepalive, 5u);
		} else if (c.code != http_moved_permanently) {
			EXPECT_EQ(conn->keepalive, 0u); /* a refused request ends the connection */
		}
	}
}

/* The redirect of a user directory and of set_redirect carries no byte
 * that could end the Location line or the page's link. */
TEST_F(ConnectionTest, RedirectsArePercentEncoded)
{
	send("GET /~we%22b%3Cscript%3E%20x HTTP/1.1\r\nHost: example.com\r\n\r\n");
	ASSERT_EQ(read_head(), ret_ok);
	EXPECT_EQ(vantorel_connection_get_request(conn), ret_error);
	EXPECT_EQ(conn->error_code, http_moved_permanently);
	EXPECT_EQ(str(conn->redirect), "/~we%22b%3Cscript%3E%20x/");

	std::string headers, page;
	error_page(&headers, &page);
	EXPECT_NE(page.find("<a href=\"/~we%22b%3Cscript%3E%20x/\">here</a>"), std::string::npos) << page;
	EXPECT_EQ(content_length_of(headers), std::to_string(page.size()));

	/* set_redirect: scheme, host, the server's port, then the address. */
	vantorel_buffer_clean(&conn->userdir);
	Buf address("/new place/\r\nX: y?q=%41 b\"");
	ASSERT_EQ(vantorel_connection_set_redirect(conn, &address.b), ret_ok);
	EXPECT_EQ(str(conn->redirect), "http://example.com:8080/new%20place/%0D%0AX:%20y?q=%41%20b%22");
	add_str(&conn->userdir, "web");
	Buf plain("/a");
	ASSERT_EQ(vantorel_connection_set_redirect(conn, &plain.b), ret_ok);
	EXPECT_EQ(str(conn->redirect), "http://example.com:8080/~web/a");
}

/* ------------------------------------------------------------- framing */

TEST_F(ConnectionTest, BadFramingIsRefusedAndCloses)
{
	struct {
		const char     *lines;
		vantorel_http_t code;
	} cases[] = {
		{"Content-Length: +5\r\n", http_bad_request},
		{"Content-Length: 5 5\r\n", http_bad_request},
		{"Content-Length: 0x10\r\n", http_bad_request},
		{"Content-Length: -1\r\n", http_bad_request},
		{"Content-Length: 2147483648\r\n", http_bad_request},
		{"Content-Length: 99999999999999999999\r\n", http_bad_request},
		{"Content-Length:\r\n", http_bad_request}, /* an empty value is no length */
		{"Transfer-Encoding: \r\n", http_bad_request},
		{"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", http_bad_request},
		{"Transfer-Encoding: gzip\r\n", http_not_implemented},
		{"Transfer-Encoding: gzip, chunked\r\n", http_not_implemented},
		{"Transfer-Encoding: chunked, gzip\r\n", http_bad_request},
		{"Transfer-Encoding: identity\r\n", http_not_implemented},
		/* Several lines make one list. */
		{"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", http_not_implemented},
		{"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", http_bad_request},
		{"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", http_bad_request},
		{"Transfer-Encoding: chunked\r\nExpect: 200-ok\r\n", http_expectation_failed},
		{"Content-Length: 3\r\nExpect: 100-continue, x\r\n", http_expectation_failed},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.lines);
		close_link();
		open_link();
		send(std::string("PUT /f HTTP/1.1\r\nHost: example.com\r\n") + c.lines + "\r\n");
		ASSERT_EQ(read_head(), ret_ok);
		conn->keepalive = 5;
		EXPECT_EQ(vantorel_connection_get_request(conn), ret_error);
		EXPECT_EQ(conn->error_code, c.code);
		EXPECT_EQ(conn->keepalive, 0u);
	}
}

/* A body is taken to its last byte and no further: the request after it,
 * in the same packet or later, is served as a request of its own. */
TEST_F(ConnectionTest, PipelinedRequestAfterABody)
{
	const std::string next = "GET /next HTTP/1.1\r\nHost: example.com\r\n\r\n";
	struct {
		const char *name;
		std::string request, body;
	} cases[] = {
		{"length", "POST /a HTTP/1.1\r\nHost: example.com\r\nContent-Length: 5\r\n\r\nhello", "hello"},
		{"empty", "POST /a HTTP/1.1\r\nHost: example.com\r\nContent-Length: 0\r\n\r\n", ""},
		{"on GET", "GET /a HTTP/1.1\r\nHost: example.com\r\nContent-Length: 3\r\n\r\nabc", "abc"},
		{"chunked",
		 "POST /a HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n"
		 "4\r\nWiki\r\n5;name=value\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nX-Trailer: 1\r\n\r\n",
		 "Wikipedia in\r\n\r\nchunks."},
		{"chunked bare LF", "POST /a HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: Chunked\r\n\r\n3\nabc\n0\n\n", "abc"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		for (bool together : {true, false}) {
			close_link();
			open_link();
			conn->keepalive = 5;
			if (together) {
				send(c.request + next);
			} else {
				/* The body arrives in pieces, the next request after it. */
				size_t head_end = c.request.find("\r\n\r\n") + 4;
				send(c.request.substr(0, head_end));
				ASSERT_EQ(read_head(), ret_ok);
				ASSERT_EQ(vantorel_connection_get_request(conn), ret_ok);
				for (size_t i = head_end; i < c.request.size(); i += 3) {
					send(c.request.substr(i, 3));
					EXPECT_NE(vantorel_connection_read_post(conn), ret_error);
				}
				send(next);
			}
			if (together)
				ASSERT_EQ(serve(), ret_ok);
			else
				ASSERT_EQ(read_body(), ret_ok);
			EXPECT_FALSE(vantorel_connection_has_pending_body(conn));
			EXPECT_EQ(body(), c.body);
			EXPECT_EQ(conn->keepalive, 5u);

			vantorel_connection_clean(conn);
			ASSERT_EQ(serve(), ret_ok);
			EXPECT_EQ(str(conn->request), "/next");
			EXPECT_EQ(body(), "");
		}
	}
}

TEST_F(ConnectionTest, MalformedChunksAre400)
{
	const char *bodies[] = {
		"zz\r\nab\r\n0\r\n\r\n",              /* no size */
		"4\r\nWikiXX\r\n0\r\n\r\n",           /* data longer than its size */
		"fffffffff\r\n",                      /* a size beyond any body */
		"4\rWiki\r\n0\r\n\r\n",               /* CR without LF */
		"-4\r\nWiki\r\n0\r\n\r\n",
		"4 x\r\nWiki\r\n0\r\n\r\n\x01",       /* the extension is free text, the data is not */
	};
	int refused = 0;
	for (const char *b : bodies) {
		SCOPED_TRACE(b);
		close_link();
		open_link();
		conn->keepalive = 5;
		send(std::string("POST / HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n") + b);
		ret_t ret = serve();
		if (std::string(b).find("4 x") == 0) {
			/* A size followed by white space and text is a size with an
			 * extension: this one is well formed. */
			EXPECT_EQ(ret, ret_ok);
			EXPECT_EQ(body(), "Wiki");
			continue;
		}
		EXPECT_EQ(ret, ret_error);
		EXPECT_EQ(conn->error_code, http_bad_request);
		EXPECT_EQ(conn->keepalive, 0u);
		refused++;
	}
	EXPECT_EQ(refused, 5);

	/* A chunked body larger than the memory store goes to a file, and is
	 * read back whole. */
	close_link();
	open_link();
	std::string big(100000, 'x'), chunked;
	for (size_t i = 0; i < big.size(); i++)
		big[i] = char('0' + i % 10);
	for (size_t i = 0; i < big.size(); i += 7000) {
		std::string part = big.substr(i, 7000);
		char size[16];
		snprintf(size, sizeof(size), "%lx\r\n", (unsigned long)part.size());
		chunked += size + part + "\r\n";
	}
	chunked += "0\r\n\r\n";
	/* More than a socket buffer may hold: sent while it is read. */
	std::thread sender([&] { send("POST / HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked); });
	ret_t ret = serve();
	sender.join();
	ASSERT_EQ(ret, ret_ok);
	EXPECT_EQ(conn->post.type, post_in_tmp_file);
	EXPECT_EQ(body(), big);
}

/* The body limit: a declared length beyond it is refused before anything
 * is read, a chunked body as soon as it passes it. */
TEST_F(ConnectionTest, BodyLimit)
{
	srv->post_max_len = 100;
	struct {
		std::string lines, body;
		ret_t       ret;
	} cases[] = {
		{"Content-Length: 100\r\n", std::string(100, 'a'), ret_ok},
		{"Content-Length: 101\r\n", "", ret_error},
		{"Content-Length: 101\r\nExpect: 100-continue\r\n", "", ret_error},
		{"Transfer-Encoding: chunked\r\n", "64\r\n" + std::string(100, 'a') + "\r\n0\r\n\r\n", ret_ok},
		{"Transfer-Encoding: chunked\r\n", "64\r\n" + std::string(100, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n", ret_error},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.lines + c.body.substr(0, 4));
		close_link();
		open_link();
		send("PUT /f HTTP/1.1\r\nHost: example.com\r\n" + c.lines + "\r\n" + c.body);
		EXPECT_EQ(serve(), c.ret);
		if (c.ret == ret_ok) {
			EXPECT_EQ(body(), std::string(100, 'a'));
			continue;
		}
		EXPECT_EQ(conn->error_code, http_request_entity_too_large);
		EXPECT_EQ(conn->keepalive, 0u);
		std::string headers, page;
		error_page(&headers, &page);
		EXPECT_NE(page.find("413 Request Entity too large"), std::string::npos);
		/* A client that waits for "100 Continue" gets the refusal instead:
		 * nothing was sent to it before. */
		shutdown(conn->socket.socket, net::shut_write);
		EXPECT_EQ(received(100), "");
	}
}

TEST_F(ConnectionTest, ExpectContinue)
{
	/* HTTP/1.1: the interim answer goes before the body is read, once. */
	send("PUT /f HTTP/1.1\r\nHost: example.com\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n");
	ASSERT_EQ(read_head(), ret_ok);
	ASSERT_EQ(vantorel_connection_get_request(conn), ret_ok);
	EXPECT_TRUE(vantorel_connection_has_pending_body(conn));
	EXPECT_EQ(vantorel_connection_read_post(conn), ret_eagain);
	EXPECT_EQ(received(25), "HTTP/1.1 100 Continue\r\n\r\n");
	send("data");
	EXPECT_EQ(read_body(), ret_ok);
	EXPECT_EQ(body(), "data");

	/* A body that came with the head needs no interim answer, and neither
	 * does an HTTP/1.0 client. */
	for (const char *head : {"PUT /f HTTP/1.1\r\nHost: example.com\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\nDATA",
	                         "PUT /f HTTP/1.0\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"}) {
		SCOPED_TRACE(head);
		close_link();
		open_link();
		send(head);
		ASSERT_EQ(read_head(), ret_ok);
		ASSERT_EQ(vantorel_connection_get_request(conn), ret_ok);
		if (vantorel_connection_has_pending_body(conn))
			send("DATA");
		EXPECT_EQ(read_body(), ret_ok);
		EXPECT_EQ(body(), "DATA");
		shutdown(conn->socket.socket, net::shut_write);
		EXPECT_EQ(received(25), "");
	}
}

/* A client that closes before its body is complete ends the reading. */
TEST_F(ConnectionTest, ClientClosingInsideTheBody)
{
	for (const char *head : {"PUT /f HTTP/1.1\r\nHost: example.com\r\nContent-Length: 10\r\n\r\nabc",
	                         "PUT /f HTTP/1.1\r\nHost: example.com\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
		close_link();
		open_link();
		send(head);
		shutdown(link->peer, net::shut_write);
		EXPECT_EQ(serve(), ret_eof);
	}
}

/* ------------------------------------------------------------- cleaning */

TEST_F(ConnectionTest, CleaningKeepsPipelinedInputAndGivesBackStorage)
{
	/* Up to 8 CR and LF bytes between requests are skipped. */
	send("GET /a HTTP/1.1\r\nHost: example.com\r\n\r\n\r\n\r\n\r\n\r\nGET /b HTTP/1.1\r\nHost: example.com\r\n\r\n");
	ASSERT_EQ(serve(), ret_ok);
	vantorel_connection_clean(conn);
	EXPECT_EQ(str(conn->incoming_header).substr(0, 6), "GET /b");

	/* Storage grown by a large request goes when the connection is idle;
	 * the ordinary sizes are kept, so the next request does not allocate. */
	ASSERT_EQ(serve(), ret_ok);
	vantorel_buffer_ensure_size(&conn->buffer, 1 << 20);
	vantorel_buffer_ensure_size(&conn->header_buffer, 384);
	char *kept = conn->header_buffer.buf;
	vantorel_connection_clean(conn);
	EXPECT_LE(conn->buffer.size, 16384u);
	EXPECT_EQ(conn->header_buffer.buf, kept);
	EXPECT_EQ(conn->incoming_header.len, 0u);
	EXPECT_EQ(conn->phase, phase_reading_header);
	EXPECT_EQ(conn->error_code, http_ok);
}

/* Steady keep-alive traffic reuses the storage of the record: after the
 * first request of a kind, the next ones of the same kind leave every
 * buffer where it was, the body store's memory area included. */
TEST_F(ConnectionTest, SteadyKeepAliveReusesStorage)
{
	const std::string request = "POST /form?a=1 HTTP/1.1\r\nHost: example.com\r\nContent-Length: 11\r\n\r\nhello world";
	std::vector<const void *> first;
	for (int round = 0; round < 4; round++) {
		SCOPED_TRACE(round);
		send(request);
		ASSERT_EQ(serve(), ret_ok);
		EXPECT_EQ(body(), "hello world");
		vantorel_buffer_ensure_size(&conn->buffer, 8193);
		vantorel_buffer_ensure_size(&conn->header_buffer, 384);
		std::vector<const void *> now = {conn->incoming_header.buf, conn->request.buf, conn->query_string.buf,
		                                 conn->host.buf, conn->post.info.buf, conn->buffer.buf,
		                                 conn->header_buffer.buf};
		if (round == 0)
			first = now;
		else
			EXPECT_EQ(now, first);
		vantorel_connection_clean(conn);

		/* Emptied, not released. */
		for (const vantorel_buffer_t *b : {&conn->incoming_header, &conn->request, &conn->query_string, &conn->host,
		                                   &conn->post.info, &conn->buffer, &conn->header_buffer}) {
			EXPECT_EQ(b->len, 0u);
			EXPECT_GT(b->size, 0u);
		}
	}
}

TEST_F(ConnectionTest, RespinForgetsThePreviousMatch)
{
	send("GET /old HTTP/1.1\r\nHost: example.com\r\n\r\n");
	ASSERT_EQ(serve(), ret_ok);

	vantorel_buffer_t realm = VANTOREL_BUF_INIT;
	add_str(&conn->web_directory, "/web");
	add_str(&conn->local_directory, "/srv/private");
	conn->options |= connopt_rule_docroot;
	conn->realm_ref = &realm;
	conn->auth_type = http_auth_basic;
	conn->req_auth_type = http_auth_basic;
	vantorel_validator_t *v = static_cast<vantorel_validator_t *>(calloc(1, sizeof(vantorel_validator_t)));
	vantorel_validator_init_base(v, NULL, NULL);
	v->module.free = [](void *p) { return vantorel_validator_free_base(static_cast<vantorel_validator_t *>(p)); };
	add_str(&v->user, "alice");
	conn->validator = v;

	ASSERT_EQ(vantorel_connection_clean_for_respin(conn), ret_ok);
	EXPECT_EQ(str(conn->request), "/web/old");
	EXPECT_EQ(conn->local_directory.len, 0u);
	EXPECT_EQ(conn->web_directory.len, 0u);
	EXPECT_EQ(conn->realm_ref, nullptr);
	EXPECT_EQ(conn->auth_type, http_auth_nothing);
	EXPECT_EQ(conn->req_auth_type, http_auth_nothing);
	EXPECT_EQ(conn->validator, nullptr);
	EXPECT_FALSE(conn->options & connopt_rule_docroot);

	/* 16 restarts are allowed, the 17th fails with 500. */
	for (int i = 2; i <= 16; i++)
		ASSERT_EQ(vantorel_connection_clean_for_respin(conn), ret_ok) << i;
	EXPECT_EQ(vantorel_connection_clean_for_respin(conn), ret_error);
	EXPECT_EQ(conn->error_code, http_internal_error);
}

TEST_F(ConnectionTest, HeadTooLongIs414ForItsRequestLineAnd431ForItsFields)
{
	send("GET /" + std::string(5000, 'a') + " HTTP/1.1\r\n");
	EXPECT_EQ(read_head(), ret_error);
	EXPECT_EQ(conn->error_code, http_request_uri_too_long);

	close_link();
	open_link();
	send("GET / HTTP/1.1\r\nX-Long: " + std::string(5000, 'a'));
	EXPECT_EQ(read_head(), ret_error);
	EXPECT_EQ(conn->error_code, http_request_header_fields_too_large);
}

/* ---------------------------------------------------------- error pages */

TEST_F(ConnectionTest, BadRequestPageShowsTheHeadWithoutCredentials)
{
	send("GET /<b>&amp; HTTP/1.1\r\n"
	     "Host: example.com\r\n"
	     "Cookie: session=secret1\r\n"
	     "authorization: Basic c2VjcmV0Mg==\r\n"
	     "Proxy-Authorization : Basic c2VjcmV0Mw==\r\n"
	     "X-Note: \"quoted\" <tag>\r\n"
	     "Content-Length: 1x\r\n\r\n");
	ASSERT_EQ(read_head(), ret_ok);
	EXPECT_EQ(vantorel_connection_get_request(conn), ret_error);
	EXPECT_EQ(conn->error_code, http_bad_request);

	std::string headers, page;
	error_page(&headers, &page);
	EXPECT_EQ(content_length_of(headers), std::to_string(page.size()));
	EXPECT_NE(page.find("<p><pre>GET /&lt;b&gt;&amp;amp; HTTP/1.1\r\nHost: example.com\r\n"
	                    "X-Note: &quot;quoted&quot; &lt;tag&gt;\r\nContent-Length: 1x\r\n\r\n</pre>"),
	          std::string::npos)
		<< page;
	for (const char *secret : {"secret1", "c2VjcmV0Mg", "c2VjcmV0Mw", "Cookie", "uthorization"})
		EXPECT_EQ(page.find(secret), std::string::npos) << secret;
	EXPECT_NE(page.find("Vantorel Server at example.com Port 8080"), std::string::npos);
}

TEST_F(ConnectionTest, ErrorPagesByStatus)
{
	struct {
		vantorel_http_t code;
		const char     *in_page;     /* NULL: no page */
		const char     *in_headers;
		const char     *not_in_headers = "Pragma";   /* obsolete in answers */
	} cases[] = {
		{http_not_found, "The requested URL /a&lt;b&gt;&amp;c was not found on this server.", "Content-Type: text/html\r\n"},
		{http_not_modified, NULL, NULL},
		{http_switching_protocols, NULL, NULL},
		/* Every status without a body, not only the three above. */
		{http_no_content, NULL, NULL},
		{vantorel_http_t(103), NULL, NULL},
		{http_range_not_satisfiable, "The requested range was not satisfiable.", "Content-Range: bytes */77\r\n"},
		{http_upgrade_required, "using SSL", "Upgrade: TLS/1.0, HTTP/1.1\r\n"},
		{http_access_denied, "You have no access to the requested URL", "Cache-Control: no-cache\r\n"},
		/* A permanent redirect may be cached as HTTP says. */
		{http_moved_permanently, "<h1>301 Moved Permanently</h1>", "Content-Type: text/html\r\n", "Cache-Control"},
		{http_internal_error, "<h1>500 Internal Server Error</h1>\r\n\r\n<p><hr>", "Cache-Control: no-cache\r\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.code);
		vantorel_connection_clean(conn);
		add_str(&conn->request, "/a<b>&c");
		conn->error_code = c.code;
		conn->range_end  = 77;
		conn->upgrade    = c.code == http_upgrade_required ? http_upgrade_tls10 : http_upgrade_nothing;
		std::string headers, page;
		error_page(&headers, &page);
		if (c.in_page == NULL) {
			EXPECT_EQ(page, "");
			EXPECT_EQ(headers, "");
			continue;
		}
		EXPECT_NE(page.find(c.in_page), std::string::npos) << page;
		EXPECT_NE(headers.find(c.in_headers), std::string::npos) << headers;
		EXPECT_EQ(headers.find(c.not_in_headers), std::string::npos) << headers;
		EXPECT_EQ(content_length_of(headers), std::to_string(page.size()));
		EXPECT_EQ(page.substr(0, 52), "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">\r\n");
		EXPECT_EQ(page.substr(page.size() - 20), "\r\n</body>\r\n</html>\r\n");
	}
}
