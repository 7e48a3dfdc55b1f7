/* Helpers of the connection tests: a configured server with two virtual
 * servers and one connection on a real loopback socket. */
#ifndef VANTOREL_TESTS_CONNECTION_TEST_H
#define VANTOREL_TESTS_CONNECTION_TEST_H

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/buffer.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/handler_error.h"
#include "server/server.h"
#include "server/validator.h"
#include "server/virtual_server.h"
#include "tests/support/net.h"
#include "tests/support/support.h"

namespace vantorel_test {

inline void add_str(vantorel_buffer_t *buf, const char *text)
{
	vantorel_buffer_add(buf, text, strlen(text));
}

inline const char site_config[] =
	"server!port = 8080\n"
	"vserver!10!nick = example\n"
	"vserver!10!document_root = /tmp\n"
	"vserver!10!domain!1 = example.com\n"
	"vserver!10!user_dir = public_html\n"
	"vserver!10!rule!1!match = default\n"
	"vserver!1!nick = default\n"
	"vserver!1!document_root = /tmp\n"
	"vserver!1!rule!1!match = default\n";

/* A configured server, its two virtual servers and one connection on a
 * real loopback socket whose other end the test writes and reads. */
class ConnectionTest : public net::WinsockTest {
protected:
	vantorel_server_t         *srv  = NULL;
	vantorel_connection_t     *conn = NULL;
	net::Connection           *link = NULL;
	vantorel_virtual_server_t *dflt = NULL;

	void SetUp() override
	{
		net::WinsockTest::SetUp();
		ASSERT_EQ(vantorel_server_new(&srv), ret_ok);
		Buf text(site_config);
		ASSERT_EQ(vantorel_server_read_config_string(srv, &text.b), ret_ok);
		add_str(&srv->server_string_w_port, "Vantorel Server at example.com Port 8080");
		dflt = VANTOREL_LIST_ENTRY(srv->vservers.prev, vantorel_virtual_server_t, list_node);
		open_link();
	}

	void TearDown() override
	{
		close_link();
		vantorel_server_free(srv);
		net::WinsockTest::TearDown();
	}

	void open_link()
	{
		link = new net::Connection();
		ASSERT_EQ(vantorel_connection_new(&conn), ret_ok);
		conn->socket         = link->accepted;
		link->accepted.socket = -1;
		conn->server         = srv;
		conn->vserver        = dflt;
	}

	void close_link()
	{
		if (conn != NULL)
			vantorel_connection_free(conn);
		conn = NULL;
		delete link;
		link = NULL;
	}

	void send(const std::string &data) { link->peer_send(data); }

	/* Reads until the parser sees a complete head, as the thread does:
	 * ret_ok, or the first result that ends the reading. */
	ret_t read_head()
	{
		for (int rounds = 0; rounds < 1000; rounds++) {
			if (conn->incoming_header.len > 0) {
				ret_t ret = vantorel_header_has_header(&conn->header, &conn->incoming_header,
				                                       conn->incoming_header.len);
				if (ret != ret_not_found)
					return ret;
			}
			if (!net::wait_readable(conn->socket.socket))
				return ret_eagain;
			size_t n   = 0;
			ret_t  ret = vantorel_connection_recv(conn, &conn->incoming_header, &n);
			if (ret == ret_eagain)
				continue;
			if (ret != ret_ok)
				return ret;
			if (vantorel_connection_reading_check(conn) != ret_ok)
				return ret_error;
		}
		return ret_error;
	}

	/* Reads the body to its end, waiting for the socket between reads. */
	ret_t read_body()
	{
		for (int rounds = 0; rounds < 100000; rounds++) {
			ret_t ret = vantorel_connection_read_post(conn);
			if (ret != ret_eagain)
				return ret;
			if (!net::wait_readable(conn->socket.socket))
				return ret_eagain;
		}
		return ret_error;
	}

	/* Head, interpretation and body of one request. */
	ret_t serve()
	{
		ret_t ret = read_head();
		if (ret != ret_ok)
			return ret;
		ret = vantorel_connection_get_request(conn);
		if (ret != ret_ok)
			return ret;
		return read_body();
	}

	std::string body()
	{
		if (conn->post.type == post_undefined)
			return "";
		Buf out;
		vantorel_post_walk_reset(&conn->post);
		for (int i = 0; i < 100000; i++) {
			if (vantorel_post_walk_read(&conn->post, &out.b, 65536) != ret_eagain)
				break;
		}
		return out.s();
	}

	/* What the peer received within the time limit, up to `want` bytes. */
	std::string received(size_t want) { return net::raw_receive(link->peer, want); }

	/* The error handler's head lines and page for the current status. */
	void error_page(std::string *headers, std::string *page)
	{
		vantorel_handler_t *hdl = NULL;
		ASSERT_EQ(vantorel_handler_error_new(&hdl, conn, NULL), ret_ok);
		conn->handler = hdl;
		EXPECT_EQ(hdl->support, cuint_t(hsupport_length | hsupport_error));
		ASSERT_EQ(vantorel_handler_init(hdl), ret_ok);
		Buf lines, content;
		ASSERT_EQ(vantorel_handler_add_headers(hdl, &lines.b), ret_ok);
		ASSERT_EQ(vantorel_handler_step(hdl, &content.b), ret_eof_have_data);
		*headers = lines.s();
		*page    = content.s();
	}
};

inline std::string content_length_of(const std::string &headers)
{
	size_t at = headers.find("Content-Length: ");
	if (at == std::string::npos)
		return "";
	size_t end = headers.find("\r\n", at);
	return headers.substr(at + 16, end - at - 16);
}

} // namespace vantorel_test

#endif
