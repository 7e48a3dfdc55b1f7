/* The admin client against a scripted peer in the test process, for the
 * exchanges that must also hold on Windows: the request exactly as it goes
 * out, replies in pieces, several commands on one connection, a reply that
 * reports the wrong backup state and a server that closes mid-reply. */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "admin/admin_client.h"
#include "base/fdpoll.h"
#include "tests/client/loopback_server.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::LoopbackServer;
using vantorel_test::str;

namespace {

// Plays both ends of the exchange in one process. Each test hands LoopbackServer a script that
// reads requests and sends prepared bytes, while the test body drives a Client with its own
// poller. Two signals keep the sides in step: the script waits on to_test in mid-reply and on
// to_server before it ends, and the test raises them.
std::string reply(const std::string &body)
{
	return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class Client {
public:
	explicit Client(const std::string &url) : url_(url)
	{
		EXPECT_EQ(vantorel_fdpoll_best_new(&poll_, 1024, 16), ret_ok);
		EXPECT_EQ(vantorel_admin_client_new(&admin), ret_ok);
		EXPECT_EQ(vantorel_admin_client_prepare(admin, poll_, &url_, &user_, &pass_), ret_ok);
		EXPECT_EQ(vantorel_admin_client_connect(admin), ret_ok);
	}
	~Client()
	{
		// The client was prepared with the poller, so it has to go first.
		vantorel_admin_client_free(admin);
		vantorel_fdpoll_free(poll_);
	}

	ret_t run(const std::function<ret_t()> &command)
	{
		EXPECT_EQ(vantorel_admin_client_reuse(admin), ret_ok);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		ret_t ret = ret_eagain;
		// A timeout leaves ret_eagain as the result, which the callers' comparisons reject.
		while (ret == ret_eagain && std::chrono::steady_clock::now() < deadline)
			ret = command();
		return ret;
	}

	vantorel_admin_client_t *admin = nullptr;

private:
	vantorel_fdpoll_t *poll_ = nullptr;
	Buf url_, user_, pass_;
};

TEST(AdminClientScripted, RequestsAndRepliesInPiecesOnOneConnection)
{
	std::string first, second;
	LoopbackServer server([&](LoopbackServer &s) {
		first = s.read_request();
		std::string r = reply("server.port is 8080\r\n");
		// The first 20 bytes are the status line with its line end, 17, and "Con", so the cut
		// falls inside a header name.
		s.send_text(r.substr(0, 20));
		s.to_test.wait();          /* the client has seen half a head */
		s.send_text(r.substr(20));
		second = s.read_request();
		s.send_text(reply("server.connections are [id=1,phase=Sending body,ip=10.0.0.1]"
		                  "[id=2,request=/x%2C%5Bid%3D3%5D%0D%0A]"));
		s.to_server.wait();
	});
	Client c(server.url("/admin"));

	ASSERT_EQ(vantorel_admin_client_reuse(c.admin), ret_ok);
	int port = 0;
	ret_t ret = vantorel_admin_client_ask_port(c.admin, &port);
	EXPECT_EQ(ret, ret_eagain);   /* set up, nothing sent */
	// Stops as soon as the client waits for the head, or after 100 calls. The script is still
	// blocked on to_test, so the command cannot finish here.
	for (int i = 0; i < 100 && ret == ret_eagain && c.admin->downloader->downloader.phase < downloader_phase_read_headers; i++)
		ret = vantorel_admin_client_ask_port(c.admin, &port);
	/* Until the rest of the head comes, the command answers "again". */
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(vantorel_admin_client_ask_port(c.admin, &port), ret_eagain);
	server.to_test.raise();
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
	while (ret == ret_eagain && std::chrono::steady_clock::now() < deadline)
		ret = vantorel_admin_client_ask_port(c.admin, &port);
	EXPECT_EQ(ret, ret_ok);
	EXPECT_EQ(port, 8080);

	/* The Host line names the server's port, which is not the default. */
	const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
	// The whole request is compared, so the order of the headers counts as well. The script stored
	// it before it sent the reply, and the command has finished, so it is complete by now.
	EXPECT_EQ(first, "POST /admin HTTP/1.1\r\n" + host + "Content-Length: 16\r\n"
	                 "Connection: Keep-Alive\r\n\r\nget server.port\n");

	vantorel_list_t list;
	vantorel_list_init(&list);
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_connections(c.admin, &list); }), ret_ok);
	server.to_server.raise();
	// The length is 23: "get server.connections" has 22 characters, plus the newline.
	EXPECT_EQ(second, "POST /admin HTTP/1.1\r\n" + host + "Content-Length: 23\r\n"
	                  "Connection: Keep-Alive\r\n\r\nget server.connections\n");

	size_t count = 0;
	vantorel_list_get_len(&list, &count);
	// Must stop on a shorter list, because the next lines follow two links from the head.
	ASSERT_EQ(count, 2u);
	auto *newest = VANTOREL_LIST_ENTRY(list.next, vantorel_connection_info_t, list_node);
	auto *oldest = VANTOREL_LIST_ENTRY(list.next->next, vantorel_connection_info_t, list_node);
	EXPECT_EQ(str(newest->id), "2");
	// The escaped comma, brackets and line end belong to the value; read as syntax they would have
	// made a third record.
	EXPECT_EQ(str(newest->request), "/x,[id=3]\r\n");
	EXPECT_EQ(str(oldest->phase), "Sending body");
	EXPECT_EQ(str(oldest->ip), "10.0.0.1");
	vantorel_list_t *i, *tmp;
	// The list is a plain local, so its records are freed here by hand.
	vantorel_list_for_each_safe(i, tmp, &list) {
		vantorel_list_del(i);
		vantorel_connection_info_free(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node));
	}
}

TEST(AdminClientScripted, BackupReplyMustReportTheStateAskedFor)
{
	LoopbackServer server([](LoopbackServer &s) {
		s.read_request();
		s.send_text(reply("server.backup_mode is off\n"));
		s.read_request();
		s.send_text(reply("server.backup_mode is on\n"));
		s.to_server.wait();
	});
	Client c(server.url("/admin"));
	testing::internal::CaptureStderr();
	// The reply is well formed but says off where on was asked, so it counts as an error. Its
	// newline is included in the reported length: 25 + 1 = 26.
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_backup_mode(c.admin, true); }), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("ERROR: Uknown response len(26)"), std::string::npos);
	// The same connection serves the next command after the mismatch.
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_backup_mode(c.admin, true); }), ret_ok);
	server.to_server.raise();
}

TEST(AdminClientScripted, CloseInTheMiddleOfTheReply)
{
	LoopbackServer server([](LoopbackServer &s) {
		s.read_request();
		// Announces 40 bytes but sends 15. The part that arrives would read as a complete answer
		// of "12", so only the missing length shows that it was cut.
		s.send_text("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nserver.rx is 12");
		s.close_connection();
	});
	Client c(server.url("/admin"));
	Buf rx;
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_rx(c.admin, &rx); }), ret_error);
	// Nothing of the partial value may reach the caller's buffer.
	EXPECT_EQ(rx.s(), "");
}

} // namespace
