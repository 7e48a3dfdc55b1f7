/* Connections read uploads from live POSIX clients: curl and Python's
 * http.client run as processes. */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/server/connection_test.h"
#include "tests/support/net.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::ConnectionTest;
namespace net = vantorel_test::net;

/* curl and Python's http.client send their requests to this connection
 * as processes; the connection reads and interprets them and answers,
 * and the clients accept the answer. */
TEST_F(ConnectionTest, LiveClientsUploadWithExpectAndChunks)
{
	std::string payload(70000, '\0');
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = char('a' + (i * 7) % 26);
	vantorel_test::TempDir dir;
	std::string file = dir.write("payload", payload);

	struct {
		const char              *name;
		std::vector<std::string> argv;
		vantorel_http_method_t   method;
	} clients[] = {
		/* An upload from a file: Content-Length and "Expect: 100-continue". */
		{"curl -T", {"/usr/bin/curl", "-sS", "--max-time", "20", "-T", file}, http_put},
		/* A chunked upload. */
		{"curl chunked", {"/usr/bin/curl", "-sS", "--max-time", "20", "-H", "Transfer-Encoding: chunked",
		                  "--data-binary", "@" + file},
		 http_post},
		/* Python's client sends the body after the head, with its length. */
		{"http.client", {vantorel_test::python_program(), "-c",
		                 "import http.client, sys\n"
		                 "c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]), timeout=20)\n"
		                 "c.request('POST', '/form?k=v', open(sys.argv[2], 'rb').read(), {'Content-Type': 'text/plain'})\n"
		                 "r = c.getresponse()\n"
		                 "sys.stdout.write(r.read().decode())\n",
		                 "PORT", file},
		 http_post},
	};

	for (auto &c : clients) {
		SCOPED_TRACE(c.name);
		close_link();
		net::Listener listener;
		std::vector<std::string> argv = c.argv;
		for (auto &a : argv)
			if (a == "PORT")
				a = std::to_string(listener.port);
		if (argv[0] == "/usr/bin/curl")
			argv.push_back("http://127.0.0.1:" + std::to_string(listener.port) + "/upload");

		vantorel_test::tool_result result;
		std::thread client([&] { result = vantorel_test::run_tool(argv, 30); });

		ASSERT_EQ(vantorel_connection_new(&conn), ret_ok);
		conn->server  = srv;
		conn->vserver = dflt;
		EXPECT_TRUE(net::wait_readable(listener.fd(), 20000));
		ASSERT_EQ(vantorel_socket_accept(&conn->socket, listener.fd()), ret_ok);

		ASSERT_EQ(serve(), ret_ok);
		EXPECT_EQ(conn->header.method, c.method);
		EXPECT_EQ(body(), payload);

		/* The answer: the body's length as the page. */
		std::string page = std::to_string(payload.size()) + " bytes";
		std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(page.size()) +
		                     "\r\nConnection: close\r\n\r\n" + page;
		size_t written = 0;
		EXPECT_EQ(vantorel_socket_write(&conn->socket, answer.data(), int(answer.size()), &written), ret_ok);
		EXPECT_EQ(written, answer.size());
		vantorel_socket_close(&conn->socket);

		client.join();
		EXPECT_EQ(result.exit_code, 0) << result.err;
		EXPECT_EQ(result.out, page);
	}
}
