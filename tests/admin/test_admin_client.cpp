/* The admin client against a real HTTP server on 127.0.0.1 that speaks the
 * administration protocol (tests/admin/peers/admin_peer.py, Python's
 * standard library): every command, every reply form, refused arguments
 * and replies, servers that close early, and several clients sharing one
 * poller.  The server journals every request it receives, so the tests see
 * exactly what went out.  Under Wine the Windows library meets the same
 * server of the host. */

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "admin/admin_client.h"
#include "admin/connection_info.h"
#include "base/fdpoll.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::PythonPeer;
using vantorel_test::TempDir;
using vantorel_test::str;

namespace {

// Runs admin commands to their result and compares the return code, the parsed value, the error
// text and the bytes the server received. AdminServer starts the peer and rereads its journal on
// request, Client owns one vantorel_admin_client_t with its buffers, and Poller supplies the
// fdpoll they work on. The fixture gives each test a new server and poller. A Client is connected
// first; its run then calls reuse and repeats the command while it answers ret_eagain. The reply
// tests put the wanted answer into a /say/ path, so a table can drive the parser.
std::string from_hex(const std::string &hex)
{
	std::string out;
	// Two digits make one byte, and the bound drops an unpaired last digit: "414" gives just "A".
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return out;
}

/* Percent-encodes a text for a /say/ path. */
std::string path_text(const std::string &text)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	// The unsigned type matters: a byte such as 0xC3 held in a signed char would be negative,
	// which neither isalnum nor the index c >> 4 can take.
	for (unsigned char c : text) {
		if (isalnum(c) || c == '.' || c == '_' || c == '-')
			out.push_back(char(c));
		else {
			// Everything outside the plain set is escaped, the slash included, so the text stays
			// one path segment. A carriage return, 13, has the halves 0 and 13 and becomes %0D.
			out.push_back('%');
			out.push_back(hex[c >> 4]);
			out.push_back(hex[c & 15]);
		}
	}
	return out;
}

struct Request {
	int         conn = 0;
	std::string line;
	std::string head;
	std::string body;
};

/* The server and its journal, shared by every test of a suite: the
 * protocol state (trace, deleted connections) belongs to one test only. */
class AdminServer {
public:
	AdminServer() : journal_(dir_.path() + "/journal"), peer_("tests/admin/peers/admin_peer.py", {journal_}) {}

	std::string url(const std::string &path) const { return peer_.url(path); }
	unsigned port() const { return peer_.port(); }

	// Reads the whole journal again on every call, so the result holds the requests recorded up to
	// now, in journal order. A line is a connection number and then hex fields separated by tabs;
	// the hex keeps tabs and newlines of the request from breaking the line format.
	std::vector<Request> requests() const
	{
		std::vector<Request> all;
		std::istringstream in(vantorel_test::read_file(journal_));
		std::string line;
		while (std::getline(in, line)) {
			std::vector<std::string> f;
			std::istringstream fields(line);
			std::string piece;
			while (std::getline(fields, piece, '\t'))
				f.push_back(piece);
			// Skips a line without the three fields that are indexed below.
			if (f.size() < 3)
				continue;
			Request r;
			r.conn = std::stoi(f[0]);
			r.line = from_hex(f[1]);
			r.head = from_hex(f[2]);
			// An empty body has no fourth piece, because getline yields nothing after a final tab;
			// the size must be tested before f[3] is read.
			r.body = f.size() > 3 ? from_hex(f[3]) : "";
			all.push_back(r);
		}
		return all;
	}

private:
	// The order of these members matters: journal_ is built from the path of dir_, and peer_ is
	// started with journal_. Destruction runs backwards, so the peer goes before the directory
	// that holds its journal.
	TempDir     dir_;
	std::string journal_;
	PythonPeer  peer_;
};

// Owns the fdpoll for one test. Clients hold on to the pointer, so they have to be destroyed
// before it.
struct Poller {
	vantorel_fdpoll_t *poll = nullptr;
	Poller() { EXPECT_EQ(vantorel_fdpoll_best_new(&poll, 1024, 64), ret_ok); }
	~Poller() { vantorel_fdpoll_free(poll); }
};

/* One admin client; commands run from reuse to their result. */
class Client {
public:
	explicit Client(vantorel_fdpoll_t *poll, const std::string &url,
	                const std::string &user = "", const std::string &pass = "")
		: url_(url), user_(user), pass_(pass)
	{
		EXPECT_EQ(vantorel_admin_client_new(&admin), ret_ok);
		// The buffers are members and the destructor frees admin in its body, before members are
		// destroyed, so the pointers passed here stay valid for the client's whole life.
		EXPECT_EQ(vantorel_admin_client_prepare(admin, poll, &url_, &user_, &pass_), ret_ok);
	}
	~Client() { vantorel_admin_client_free(admin); }

	ret_t connect() { return vantorel_admin_client_connect(admin); }

	/* Runs one command to its end; the number of calls it took goes to
	 * `calls`.  Bounded by time: a hung exchange fails the test. */
	ret_t run(const std::function<ret_t()> &command, int *calls = nullptr)
	{
		// Every command starts from reuse, which clears the way for a new exchange on the same
		// client.
		EXPECT_EQ(vantorel_admin_client_reuse(admin), ret_ok);
		auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
		// Starting at ret_eagain makes the loop call the command at least once. When the deadline
		// passes, ret_eagain is also what the caller gets, and it matches none of the expected
		// results.
		ret_t ret = ret_eagain;
		int n = 0;
		while (ret == ret_eagain && std::chrono::steady_clock::now() < deadline) {
			ret = command();
			n++;
		}
		if (calls)
			*calls = n;
		return ret;
	}

	int reply_code()
	{
		vantorel_http_t code = http_unset;
		EXPECT_EQ(vantorel_admin_client_get_reply_code(admin, &code), ret_ok);
		return int(code);
	}

	// Public because the lambdas given to run call the library with it directly.
	vantorel_admin_client_t *admin = nullptr;

private:
	Buf url_, user_, pass_;
};

/* A caller's list of connection records, freed at scope end. */
struct Records {
	vantorel_list_t head;
	Records() { vantorel_list_init(&head); }
	~Records()
	{
		vantorel_list_t *i, *tmp;
		// The safe form keeps the next node in tmp, since the current one is unlinked and freed
		// inside the loop.
		vantorel_list_for_each_safe(i, tmp, &head) {
			vantorel_list_del(i);
			vantorel_connection_info_free(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node));
		}
	}
	// Returns the entries in list order. They still belong to this object, so the pointers must
	// not be used after it is gone.
	std::vector<vantorel_connection_info_t *> all()
	{
		std::vector<vantorel_connection_info_t *> v;
		vantorel_list_t *i;
		vantorel_list_for_each(i, &head)
			v.push_back(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node));
		return v;
	}
};

class AdminClient : public testing::Test {
protected:
	// The server starts here and not in a constructor, so each test has its own journal and
	// protocol state. Clients are locals of the test body and are gone before TearDown stops the
	// server and before poller_ is destroyed.
	void SetUp() override { server_ = std::make_unique<AdminServer>(); }
	void TearDown() override { server_.reset(); }

	std::unique_ptr<AdminServer> server_;
	Poller                       poller_;
};

TEST_F(AdminClient, EveryQueryOnOneKeptAliveConnection)
{
	Client c(poller_.poll, server_->url("/admin"));
	ASSERT_EQ(c.connect(), ret_ok);

	int port = 0, port_tls = 0;
	Buf rx, tx, threads;
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_port(c.admin, &port); }), ret_ok);
	// The peer reports the port it really listens on, so the expected number comes from the
	// running server.
	EXPECT_EQ(port, int(server_->port()));
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_port_tls(c.admin, &port_tls); }), ret_ok);
	EXPECT_EQ(port_tls, 8443);
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_rx(c.admin, &rx); }), ret_ok);
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_tx(c.admin, &tx); }), ret_ok);
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_thread_num(c.admin, &threads); }), ret_ok);
	EXPECT_EQ(rx.s(), "1.5 MB");
	EXPECT_EQ(tx.s(), "20 kB");
	EXPECT_EQ(threads.s(), "4");
	EXPECT_EQ(c.reply_code(), 200);

	/* Each command is one POST of exactly its line, all on the first
	 * connection, with its length announced. */
	const std::vector<std::string> sent = {"get server.port\n", "get server.port_tls\n", "get server.rx\n",
	                                       "get server.tx\n", "get server.thread_num\n"};
	auto requests = server_->requests();
	// Must stop the test on a mismatch, because the loop indexes requests by the positions of
	// sent.
	ASSERT_EQ(requests.size(), sent.size());
	for (size_t i = 0; i < sent.size(); i++) {
		EXPECT_EQ(requests[i].conn, requests[0].conn);
		EXPECT_EQ(requests[i].line, "POST /admin HTTP/1.1");
		EXPECT_EQ(requests[i].body, sent[i]);
		// The line end belongs to the search text: without it a length of 16 would also be found
		// in 160.
		EXPECT_NE(requests[i].head.find("Content-Length: " + std::to_string(sent[i].size()) + "\r\n"),
		          std::string::npos) << requests[i].head;
		EXPECT_NE(requests[i].head.find("Connection: Keep-Alive\r\n"), std::string::npos);
		// The client was made with an empty user and password, so no credentials may go out.
		EXPECT_EQ(requests[i].head.find("Authorization"), std::string::npos);
	}
}

TEST_F(AdminClient, FirstCallSetsUpWithoutTraffic)
{
	Client c(poller_.poll, server_->url("/admin"));
	ASSERT_EQ(c.connect(), ret_ok);
	// Calls reuse and the command by hand, since run would go on to the end and hide the state
	// after the first call.
	ASSERT_EQ(vantorel_admin_client_reuse(c.admin), ret_ok);

	int port = -1;
	EXPECT_EQ(vantorel_admin_client_ask_port(c.admin, &port), ret_eagain);
	EXPECT_EQ(c.admin->downloader->downloader.phase, downloader_phase_init);
	EXPECT_EQ(c.admin->downloader->downloader.status, downloader_status_none);
	// The caller's variable must stay untouched while the command is unfinished.
	EXPECT_EQ(port, -1);

	int calls = 0;
	// run calls reuse again, which abandons the exchange set up above. The journal must then show
	// one request of 16 bytes, the length of "get server.port" and its newline; a command left
	// over from the first set-up would make it longer.
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_port(c.admin, &port); }, &calls), ret_ok);
	EXPECT_GE(calls, 2);
	auto requests = server_->requests();
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_NE(requests[0].head.find("Content-Length: 16\r\n"), std::string::npos) << requests[0].head;
}

TEST_F(AdminClient, TraceIsSetAndReadBack)
{
	Client c(poller_.poll, server_->url("/admin"));
	ASSERT_EQ(c.connect(), ret_ok);

	Buf before, after, wanted("conn,post handler_file=1");
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_trace(c.admin, &before); }), ret_ok);
	EXPECT_EQ(before.s(), "");   /* "server.trace is " and nothing */
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_trace(c.admin, &wanted); }), ret_ok);
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_trace(c.admin, &after); }), ret_ok);
	EXPECT_EQ(after.s(), "conn,post handler_file=1");
	// Index 1 is the set command, between the two queries. The text goes out as given, blank and
	// comma included, with one newline added.
	EXPECT_EQ(server_->requests().at(1).body, "set server.trace conn,post handler_file=1\n");
}

TEST_F(AdminClient, BackupModeBothWays)
{
	Client c(poller_.poll, server_->url("/admin"));
	ASSERT_EQ(c.connect(), ret_ok);

	EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_backup_mode(c.admin, true); }), ret_ok);
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_backup_mode(c.admin, false); }), ret_ok);
	auto requests = server_->requests();
	ASSERT_EQ(requests.size(), 2u);
	// This command ends in two newlines where the queries end in one, and the comparison is exact.
	EXPECT_EQ(requests[0].body, "set server.backup_mode on\n\n");
	EXPECT_EQ(requests[1].body, "set server.backup_mode off\n\n");
}

TEST_F(AdminClient, ConnectionListsAndDeletion)
{
	Client c(poller_.poll, server_->url("/admin"));
	ASSERT_EQ(c.connect(), ret_ok);

	Records records;
	ASSERT_EQ(c.run([&] { return vantorel_admin_client_ask_connections(c.admin, &records.head); }), ret_ok);
	auto all = records.all();
	// Stops here on a wrong count, since the four entries are indexed below.
	ASSERT_EQ(all.size(), 4u);   /* nothing forged by the hostile path */

	/* Reverse order of the reply: the asking connection came last. */
	EXPECT_EQ(str(all[0]->handler), "admin");
	EXPECT_EQ(str(all[0]->ip), "127.0.0.1");
	EXPECT_EQ(str(all[0]->request), "/admin");
	EXPECT_EQ(str(all[0]->phase), "Sending body");

	EXPECT_EQ(str(all[1]->id), "3");
	// The request path imitates the syntax of the reply: a comma, brackets, an id, a line end and
	// a second reply prefix. All of it has to arrive as one field value. The %41 must stay as
	// text; decoding twice would turn it into A.
	EXPECT_EQ(str(all[1]->request), "/a,b]=[id=666,ip=6.6.6.6][x%41\r\nserver.connections are [id=7]");
	EXPECT_EQ(str(all[1]->ip), "10.0.0.3");

	EXPECT_EQ(str(all[2]->id), "2");
	EXPECT_EQ(str(all[2]->phase), "Reading header");

	vantorel_connection_info_t *file = all[3];
	EXPECT_EQ(str(file->id), "1");
	EXPECT_EQ(str(file->request), "/big.iso");
	EXPECT_EQ(str(file->rx), "120");
	EXPECT_EQ(str(file->tx), "2500");
	EXPECT_EQ(str(file->total_size), "10000");
	EXPECT_EQ(str(file->ip), "10.0.0.1");
	// Agrees with the two numbers above: 2500 of 10000 is 25.0 percent.
	EXPECT_EQ(str(file->percent), "25.0");
	EXPECT_EQ(str(file->handler), "file");
	EXPECT_EQ(str(file->icon), "/icons/cd.png");

	Buf two("2"), gone("2");
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_del_connection(c.admin, &two); }), ret_ok);
	/* The second time the server answers that it has no such connection. */
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_del_connection(c.admin, &gone); }), ret_error);
	EXPECT_EQ(c.reply_code(), 404);

	// A second list, because the first still owns its four records. One deletion succeeded and one
	// was refused, so 4 - 1 = 3 remain.
	Records after;
	ASSERT_EQ(c.run([&] { return vantorel_admin_client_ask_connections(c.admin, &after.head); }), ret_ok);
	EXPECT_EQ(after.all().size(), 3u);
	for (auto *r : after.all())
		EXPECT_NE(str(r->id), "2");
}

TEST_F(AdminClient, ArgumentsOutsideTheProtocolAreRefusedBeforeSending)
{
	Client c(poller_.poll, server_->url("/admin"));
	ASSERT_EQ(c.connect(), ret_ok);

	// An id has to be one or more decimal digits, so signs, blanks, hex notation and the empty
	// text are refused. The line break in "1\r\nget server.port" would otherwise start a second
	// command. The last entry gives its length, as a plain literal would end at the zero byte.
	const std::vector<std::string> ids = {"", "1 2", "1\n", "12a", "-1", "+1", "0x1f",
	                                      "1\r\nget server.port", std::string("1\0", 2)};
	for (const std::string &id : ids) {
		Buf b(id);
		testing::internal::CaptureStderr();
		EXPECT_EQ(c.run([&] { return vantorel_admin_client_del_connection(c.admin, &b); }), ret_error)
			<< testing::PrintToString(id);
		EXPECT_NE(testing::internal::GetCapturedStderr().find("decimal digits"), std::string::npos);
	}
	// Tab, escape, 0x7f and an embedded zero count as control characters, not just line ends.
	// Bytes above 0x7f do not: the é further down is accepted.
	const std::vector<std::string> traces = {"a\nset server.backup_mode on", "a\r", "\n", "a\tb",
	                                         "x\x7f", std::string("a\0b", 3), "\x1b[2J"};
	for (const std::string &trace : traces) {
		Buf b(trace);
		testing::internal::CaptureStderr();
		EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_trace(c.admin, &b); }), ret_error)
			<< testing::PrintToString(trace);
		EXPECT_NE(testing::internal::GetCapturedStderr().find("control characters"), std::string::npos);
	}
	// Sixteen refused commands, nine ids and seven traces, must leave the journal empty: the check
	// comes before any traffic.
	EXPECT_TRUE(server_->requests().empty());

	/* Nothing was left behind: the next command goes out alone. */
	Buf id("1"), trace("é-utf8 & punctuation !#$");
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_del_connection(c.admin, &id); }), ret_ok);
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_trace(c.admin, &trace); }), ret_ok);
	auto requests = server_->requests();
	ASSERT_EQ(requests.size(), 2u);
	EXPECT_EQ(requests[0].body, "del server.connection 1\n");
	EXPECT_EQ(requests[1].body, "set server.trace é-utf8 & punctuation !#$\n");
}

/* Reply forms, from a server that answers a fixed text to any command. */
struct ReplyCase {
	const char *name;
	std::string reply;
	std::function<ret_t(vantorel_admin_client_t *, std::string *)> command;  /* value as text */
	ret_t       result;
	std::string value;
	std::string message;   /* expected on the error stream; empty: none */
};

// Gives the port as text so that it fits the common signature of the table. The start value -7
// shows whether the client wrote the variable: a refused reply leaves "-7", while an accepted one
// without digits gives "0".
ret_t port_as_text(vantorel_admin_client_t *a, std::string *v, bool tls)
{
	int port = -7;
	ret_t ret = tls ? vantorel_admin_client_ask_port_tls(a, &port) : vantorel_admin_client_ask_port(a, &port);
	*v = std::to_string(port);
	return ret;
}

// Takes the query as a template argument, so each instance is a plain function with the signature
// of ReplyCase::command. The start text shows both that success appends and that failure leaves
// the buffer as it was.
template <ret_t (*ask)(vantorel_admin_client_t *, vantorel_buffer_t *)>
ret_t text_value(vantorel_admin_client_t *a, std::string *v)
{
	Buf b("kept:");   /* values are appended */
	ret_t ret = ask(a, &b);
	*v = b.s();
	return ret;
}

// The unnamed text argument only makes the signature fit; the case's value stays empty.
ret_t backup(vantorel_admin_client_t *a, std::string *, bool on) { return vantorel_admin_client_set_backup_mode(a, on); }

ret_t del(vantorel_admin_client_t *a, std::string *, const char *id)
{
	// Built anew at every call, so while run repeats the command the client sees the same digits
	// in a different buffer each time.
	Buf b(id);
	return vantorel_admin_client_del_connection(a, &b);
}

ret_t trace_set(vantorel_admin_client_t *a, std::string *)
{
	Buf b("all");
	return vantorel_admin_client_set_trace(a, &b);
}

/* The records as "id|phase|request|ip;" in list order. */
ret_t list(vantorel_admin_client_t *a, std::string *v)
{
	Records r;
	ret_t ret = vantorel_admin_client_ask_connections(a, &r.head);
	// run may call this many times before the result, and the loop below appends, so the text must
	// restart with each call.
	v->clear();
	for (auto *i : r.all())
		*v += str(i->id) + "|" + str(i->phase) + "|" + str(i->request) + "|" + str(i->ip) + ";";
	return ret;
}

using namespace std::placeholders;

// Each row gives a reply and what the client makes of it. Port replies may have blanks around
// them, but the prefix must match exactly, case included. Digits are read up to the first other
// character, so "80x1" gives 80, and 99999999999, too large for the port, is an error. Text values
// lose the line end but keep a second leading blank: "server.trace is  a b \n" gives " a b".
const std::vector<ReplyCase> &reply_cases()
{
	// In the list rows the last record of the reply comes first, so ids 1 and 2 give "2...;1...;".
	// Text between records is skipped, as is a record without its closing bracket. A field splits
	// at its first equals sign, so phase=x=y%zz%4 has the value x=y%zz%4, where the broken escapes
	// stay as they are. An unknown key costs a message but not the record. The length in an error
	// message counts the bytes of the reply: "connections: [id=1]" has 19.
	static const std::vector<ReplyCase> cases = {
		{"port", "server.port is 8080\r\n", std::bind(port_as_text, _1, _2, false), ret_ok, "8080", ""},
		{"port with blanks", " \t server.port is 81 \r\n", std::bind(port_as_text, _1, _2, false), ret_ok, "81", ""},
		{"port letters", "server.port is http", std::bind(port_as_text, _1, _2, false), ret_ok, "0", ""},
		{"port digits then text", "server.port is 80x1", std::bind(port_as_text, _1, _2, false), ret_ok, "80", ""},
		{"port overflow", "server.port is 99999999999", std::bind(port_as_text, _1, _2, false), ret_error, "-7", ""},
		{"port wrong prefix", "server.port_tls is 443", std::bind(port_as_text, _1, _2, false), ret_error, "-7", ""},
		{"port wrong case", "Server.port is 80", std::bind(port_as_text, _1, _2, false), ret_error, "-7", ""},
		{"port empty", "", std::bind(port_as_text, _1, _2, false), ret_error, "-7", ""},
		{"port tls", "server.port_tls is 443\n", std::bind(port_as_text, _1, _2, true), ret_ok, "443", ""},
		{"rx", "server.rx is 1,5 MB\n", text_value<vantorel_admin_client_ask_rx>, ret_ok, "kept:1,5 MB", ""},
		{"tx", "server.tx is 7\r\n", text_value<vantorel_admin_client_ask_tx>, ret_ok, "kept:7", ""},
		{"tx wrong", "server.rx is 7", text_value<vantorel_admin_client_ask_tx>, ret_error, "kept:", ""},
		{"threads", "server.thread_num is 2", text_value<vantorel_admin_client_ask_thread_num>, ret_ok, "kept:2", ""},
		{"trace empty", "server.trace is \r\n", text_value<vantorel_admin_client_ask_trace>, ret_ok, "kept:", ""},
		{"trace", "server.trace is  a b \n", text_value<vantorel_admin_client_ask_trace>, ret_ok, "kept: a b", ""},
		{"set trace ok", "ok\n", trace_set, ret_ok, "", ""},
		{"set trace okay", "okay", trace_set, ret_ok, "", ""},
		{"set trace refused", "error: no such trace\n", trace_set, ret_error, "", ""},
		{"backup on", "server.backup_mode is on\n", std::bind(backup, _1, _2, true), ret_ok, "", ""},
		{"backup off", "server.backup_mode is off", std::bind(backup, _1, _2, false), ret_ok, "", ""},
		{"backup on answered off", "server.backup_mode is off", std::bind(backup, _1, _2, true), ret_error, "",
		 "ERROR: Uknown response len(25): 'server.backup_mode is off'"},
		{"backup off answered on", "server.backup_mode is on", std::bind(backup, _1, _2, false), ret_error, "",
		 "ERROR: Uknown response len(24): 'server.backup_mode is on'"},
		{"backup leading blank", " server.backup_mode is on", std::bind(backup, _1, _2, true), ret_error, "",
		 "ERROR: Uknown response len(25)"},
		{"backup empty", "", std::bind(backup, _1, _2, true), ret_error, "", ""},
		{"del", "server.connection 5 has been deleted\n", std::bind(del, _1, _2, "5"), ret_ok, "", ""},
		{"del other id", "server.connection 55 has been deleted", std::bind(del, _1, _2, "5"), ret_error, "", ""},
		{"del not found", "server.connection 5 not found", std::bind(del, _1, _2, "5"), ret_error, "", ""},
		{"list two", "server.connections are [id=1,phase=Sending body,ip=10.0.0.1][id=2,request=/index.html]",
		 list, ret_ok, "2||/index.html|;1|Sending body||10.0.0.1;", ""},
		{"list none", "server.connections are ", list, ret_ok, "", ""},
		{"list between and after records", "server.connections are x[id=1]y, [id=2] ] [id=3",
		 list, ret_ok, "2|||;1|||;", ""},
		{"list encoded values", "server.connections are [id=4,request=/a%2Cb%5D%5B%3D%25%0D%0A,phase=x=y%zz%4]",
		 list, ret_ok, "4|x=y%zz%4|/a,b][=%\r\n|;", ""},
		{"list unknown key", "server.connections are [id=1,colour=red,noequals,ip=1.2.3.4]",
		 list, ret_ok, "1|||1.2.3.4;", "this should not happen"},
		{"list wrong prefix", "connections: [id=1]", list, ret_error, "",
		 "ERROR: Uknown response len(19): 'connections: [id=1]'"},
		{"list empty", "", list, ret_error, "", ""},
	};
	return cases;
}

TEST_F(AdminClient, ReplyForms)
{
	for (const ReplyCase &rc : reply_cases()) {
		SCOPED_TRACE(rc.name);
		// The reply is part of the URL, so each case needs a client of its own.
		Client c(poller_.poll, server_->url("/say/" + path_text(rc.reply)));
		ASSERT_EQ(c.connect(), ret_ok);
		std::string value;
		// Capturing starts after the connection is made, so only the command's own messages are
		// compared.
		testing::internal::CaptureStderr();
		ret_t ret = c.run([&] { return rc.command(c.admin, &value); });
		std::string err = testing::internal::GetCapturedStderr();
		EXPECT_EQ(ret, rc.result);
		EXPECT_EQ(value, rc.value);
		// A case without a message demands silence, so an unexpected message fails it too.
		if (rc.message.empty())
			EXPECT_EQ(err, "");
		else
			EXPECT_NE(err.find(rc.message), std::string::npos) << err;
	}
}

TEST_F(AdminClient, UnknownKeyMessageNamesTheParser)
{
	Client c(poller_.poll, server_->url("/say/" + path_text("server.connections are [id=1,colour=red]")));
	ASSERT_EQ(c.connect(), ret_ok);
	Records r;
	testing::internal::CaptureStderr();
	EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_connections(c.admin, &r.head); }), ret_ok);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("admin_client.cpp:"), std::string::npos) << err;
	EXPECT_NE(err.find("(parse_reply_get_connections): this should not happen\n"), std::string::npos) << err;
	// The unknown key is passed over, and the record with its id is still delivered.
	EXPECT_EQ(r.all().size(), 1u);
}

TEST_F(AdminClient, RefusedRequests)
{
	/* Without credentials the server refuses; the body is no answer. */
	{
		Client c(poller_.poll, server_->url("/private"));
		ASSERT_EQ(c.connect(), ret_ok);
		int port = -1;
		EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_port(c.admin, &port); }), ret_error);
		EXPECT_EQ(c.reply_code(), 401);
		EXPECT_EQ(port, -1);
		/* The connection stays usable for the next command. */
		testing::internal::CaptureStderr();
		EXPECT_EQ(c.run([&] { return vantorel_admin_client_set_backup_mode(c.admin, true); }), ret_error);
		// The text of the refusal is treated as a reply that does not fit: 22 letters and blanks
		// plus the newline make 23, so here the newline is counted and quoted.
		EXPECT_NE(testing::internal::GetCapturedStderr().find("Uknown response len(23): 'authorization required\n'"),
		          std::string::npos);
		EXPECT_EQ(c.reply_code(), 401);
	}
	{
		Client c(poller_.poll, server_->url("/private"), "alice", "secret");
		ASSERT_EQ(c.connect(), ret_ok);
		int port = -1;
		EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_port(c.admin, &port); }), ret_ok);
		EXPECT_EQ(port, int(server_->port()));
		auto requests = server_->requests();
		// The journal still holds the requests of the block above, so the last one is the one to
		// look at.
		EXPECT_NE(requests.back().head.find("Authorization: Basic YWxpY2U6c2VjcmV0\r\n"), std::string::npos);
	}
	/* An error status with its own text. */
	{
		Client c(poller_.poll, server_->url("/status/500/" + path_text("internal error")));
		ASSERT_EQ(c.connect(), ret_ok);
		Buf tx;
		// The status decides before the text is used, and the code stays readable afterwards
		// through reply_code.
		EXPECT_EQ(c.run([&] { return vantorel_admin_client_ask_tx(c.admin, &tx); }), ret_error);
		EXPECT_EQ(c.reply_code(), 500);
	}
}

TEST_F(AdminClient, ServersThatCloseEarly)
{
	struct Case {
		const char *path;
		ret_t       result;
		std::string value;
	} cases[] = {
		{"/close", ret_error, "kept:"},                                           /* no reply at all */
		{"/cut/server.tx is 123456", ret_error, "kept:"},                         /* half a reply */
		{"/noclen/server.tx is 1234567890 bytes", ret_ok, "kept:1234567890 bytes"}, /* ends with the close */
		{"/chunked/server.tx is 1234567890 bytes", ret_ok, "kept:1234567890 bytes"},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.path);
		std::string path = k.path;
		// Searching from position 1 skips the leading slash and finds the end of the first
		// segment. In "/cut/server.tx is 123456" that is position 4: "/cut/" is kept and the rest
		// is encoded. "/close" has no second slash and goes unchanged.
		size_t text = path.find('/', 1);
		if (text != std::string::npos)
			path = path.substr(0, text + 1) + path_text(path.substr(text + 1));
		Client c(poller_.poll, server_->url(path));
		ASSERT_EQ(c.connect(), ret_ok);
		std::string value;
		EXPECT_EQ(c.run([&] { return text_value<vantorel_admin_client_ask_tx>(c.admin, &value); }), k.result);
		EXPECT_EQ(value, k.value);
	}
}

TEST_F(AdminClient, SeveralClientsShareOnePoller)
{
	/* The server answers each after a pause, so the exchanges overlap. */
	constexpr int count = 4;
	std::vector<std::unique_ptr<Client>> clients;
	for (int i = 0; i < count; i++) {
		clients.push_back(std::make_unique<Client>(poller_.poll, server_->url("/slow")));
		ASSERT_EQ(clients.back()->connect(), ret_ok);
		// run cannot be used here, as it would finish one client before the next begins.
		ASSERT_EQ(vantorel_admin_client_reuse(clients.back()->admin), ret_ok);
	}

	int port = 0, port_tls = 0;
	Buf threads, rx;
	std::function<ret_t()> commands[count] = {
		[&] { return vantorel_admin_client_ask_port(clients[0]->admin, &port); },
		[&] { return vantorel_admin_client_ask_port_tls(clients[1]->admin, &port_tls); },
		[&] { return vantorel_admin_client_ask_thread_num(clients[2]->admin, &threads); },
		[&] { return vantorel_admin_client_ask_rx(clients[3]->admin, &rx); },
	};
	ret_t results[count];
	bool  done[count] = {};
	int   remaining = count;
	auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
	while (remaining > 0 && std::chrono::steady_clock::now() < deadline) {
		// One call per unfinished client and pass, so no exchange holds up the others. A finished
		// command is not called again, which would disturb its result.
		for (int i = 0; i < count; i++) {
			if (done[i])
				continue;
			results[i] = commands[i]();
			if (results[i] != ret_eagain) {
				done[i] = true;
				remaining--;
			}
		}
	}
	// Guards the reading of results: past this point each slot holds a final code and not
	// ret_eagain.
	ASSERT_EQ(remaining, 0);
	for (ret_t r : results)
		EXPECT_EQ(r, ret_ok);
	EXPECT_EQ(port, int(server_->port()));
	EXPECT_EQ(port_tls, 8443);
	EXPECT_EQ(threads.s(), "4");
	EXPECT_EQ(rx.s(), "1.5 MB");

	/* Four connections, each with its own command; then a second round on
	 * the same connections. */
	auto requests = server_->requests();
	ASSERT_EQ(requests.size(), size_t(count));
	// The order of the journal need not be that of the clients, so requests are sorted by
	// connection. Two commands on one connection would share a key and leave fewer than four
	// entries.
	std::map<int, std::string> by_conn;
	for (const Request &r : requests)
		by_conn[r.conn] = r.body;
	EXPECT_EQ(by_conn.size(), size_t(count));

	for (auto &c : clients) {
		int p = 0;
		EXPECT_EQ(c->run([&] { return vantorel_admin_client_ask_port(c->admin, &p); }), ret_ok);
		EXPECT_EQ(p, int(server_->port()));
	}
	requests = server_->requests();
	ASSERT_EQ(requests.size(), size_t(2 * count));
	// Entries 4 to 7 are the second round; each must name a connection seen in the first.
	for (size_t i = count; i < requests.size(); i++)
		EXPECT_TRUE(by_conn.count(requests[i].conn)) << "a new connection was opened";
}

TEST_F(AdminClient, PreparationAndConnectionFailures)
{
	// Uses the library directly, because the constructor of Client expects the preparation to
	// succeed.
	vantorel_admin_client_t *admin = nullptr;
	ASSERT_EQ(vantorel_admin_client_new(&admin), ret_ok);
	Buf url(server_->url("/admin")), user, pass;

	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_admin_client_prepare(admin, nullptr, &url, &user, &pass), ret_error);
	EXPECT_EQ(vantorel_admin_client_prepare(admin, poller_.poll, nullptr, &user, &pass), ret_error);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("admin_client.cpp:"), std::string::npos);
	EXPECT_NE(err.find(": ERROR: Internal error\n"), std::string::npos) << err;

	/* A URL that could carry a second header line is refused. */
	Buf bad("http://127.0.0.1:1/admin\r\nX-Injected: 1");
	// Any code but ret_ok will do here, unlike the missing arguments above, which must give
	// ret_error.
	EXPECT_NE(vantorel_admin_client_prepare(admin, poller_.poll, &bad, &user, &pass), ret_ok);
	vantorel_admin_client_free(admin);

	/* Nobody listens on the port of a server that has gone. */
	unsigned gone_port;
	{
		AdminServer gone;
		// The port is copied out before the block ends and stops the server.
		gone_port = gone.port();
	}
	Client c(poller_.poll, "http://127.0.0.1:" + std::to_string(gone_port) + "/admin");
	ret_t ret = c.connect();
	// The refusal may be reported as either code, so both are accepted.
	EXPECT_TRUE(ret == ret_error || ret == ret_deny) << ret;
}

} // namespace

