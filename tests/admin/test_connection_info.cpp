/* Connection-information records and the text form the administration
 * protocol carries them in: the percent-encoding of values (the bytes that
 * would break a record), its decoding, and records built for a reply. */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "admin/connection_info.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

// Checks how a connection's state becomes a bracketed key=value record and how escaped values are
// read back. Info owns one record for a scope, and two small helpers run the encoding and decoding
// on plain strings. The first tests fill records by key and print them. The later ones set up
// connections by hand through LiveConnection, let the library fill records from them and compare
// single fields or the printed list. Servers and threads there are zeroed structures with just the
// needed fields set, so no engine runs.
struct Info {
	vantorel_connection_info_t *i = nullptr;
	Info() { EXPECT_EQ(vantorel_connection_info_new(&i), ret_ok); }
	~Info() { vantorel_connection_info_free(i); }
	// The ASSERT returns from this helper alone, so after a failure the calling test still goes on
	// to its next line.
	void set(const std::string &key, const std::string &value)
	{
		ASSERT_EQ(vantorel_connection_info_set_field(i, key.data(), cuint_t(key.size()),
		                                              value.data(), cuint_t(value.size())), ret_ok);
	}
};

std::string escaped(const std::string &value)
{
	// The "<" shows that the call appends to what the buffer holds. It also keeps substr(1) valid
	// when the value is empty, since the buffer then still has one character.
	Buf b("<");
	EXPECT_EQ(vantorel_connection_info_add_escaped(&b, value.data(), cuint_t(value.size())), ret_ok);
	return b.s().substr(1);
}

std::string unescaped(const std::string &text)
{
	Buf b("<");
	EXPECT_EQ(vantorel_connection_info_add_unescaped(&b, text.data(), cuint_t(text.size())), ret_ok);
	return b.s().substr(1);
}

TEST(ConnectionInfo, NewRecordIsEmptyAndSelfLinked)
{
	Info info;
	EXPECT_EQ(info.i->list_node.next, &info.i->list_node);
	EXPECT_EQ(info.i->list_node.prev, &info.i->list_node);
	for (const vantorel_buffer_t *b : {&info.i->id, &info.i->phase, &info.i->request, &info.i->rx, &info.i->tx,
	                                   &info.i->total_size, &info.i->ip, &info.i->percent, &info.i->handler,
	                                   &info.i->icon})
		EXPECT_EQ(b->len, 0u);
}

TEST(ConnectionInfo, ValuesAreEscapedForTheRecordSyntax)
{
	// Each pair is checked in both directions. In the row with an explicit length, 10 counts the
	// nine bytes of the literal and its closing NUL, so zero bytes are tested inside the value and
	// at its end.
	struct {
		std::string value, wire;
	} cases[] = {
		{"/plain/path.html?q=1", "/plain/path.html?q%3D1"},
		{",[]=%\r\n", "%2C%5B%5D%3D%25%0D%0A"},
		{"a,b]x[id=9", "a%2Cb%5Dx%5Bid%3D9"},
		{"100%", "100%25"},
		{std::string("nul\0tab\t\xff", 10), std::string("nul\0tab\t\xff", 10)},   /* only the seven bytes */
		{"", ""},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(escaped(c.value), c.wire) << testing::PrintToString(c.value);
		EXPECT_EQ(unescaped(c.wire), c.value) << testing::PrintToString(c.wire);
		/* Nothing the record syntax reads survives encoding. */
		EXPECT_EQ(escaped(c.value).find_first_of(",[]=\r\n"), std::string::npos);
	}

	/* Reading: any escape decodes, in either case; a '%' that starts none
	 * stays as it is. */
	EXPECT_EQ(unescaped("%41%2c%2C"), "A,,");
	EXPECT_EQ(unescaped("%"), "%");
	EXPECT_EQ(unescaped("%4"), "%4");
	// Neither "%z" nor "%4g" is a full escape, so both stay. The first '%' of "%%41" is followed
	// by another '%' and stays too, then "%41" becomes "A".
	EXPECT_EQ(unescaped("%zz%4g%%41"), "%zz%4g%A");
	// The expected string is built from a count because a "\0" literal would convert to an empty
	// string.
	EXPECT_EQ(unescaped("%00"), std::string(1, '\0'));
}

TEST(ConnectionInfo, RecordsAreBuiltFromTheFilledFields)
{
	Info info;
	info.set("id", "7");
	info.set("phase", "Sending body");
	// Setting a field decodes the value, so the record holds "/a,b]", and building the record
	// encodes it again to the same wire text.
	info.set("request", "/a%2Cb%5D");     /* fields are filled decoded */
	info.set("ip", "127.0.0.1");
	info.set("icon", "/icons/x=y.png");
	EXPECT_EQ(str(info.i->request), "/a,b]");

	// The text already in the buffer must survive, because the record is appended to it. Fields
	// left empty, such as rx and handler, do not appear between the brackets at all.
	Buf out("server.connections are ");
	ASSERT_EQ(vantorel_connection_info_build_record(info.i, &out), ret_ok);
	EXPECT_EQ(out.s(), "server.connections are [id=7,phase=Sending body,request=/a%2Cb%5D,ip=127.0.0.1,"
	                   "icon=/icons/x%3Dy.png]");

	/* An empty record is still one record. */
	Info empty;
	Buf none;
	ASSERT_EQ(vantorel_connection_info_build_record(empty.i, &none), ret_ok);
	EXPECT_EQ(none.s(), "[]");
}

TEST(ConnectionInfo, FieldsByKey)
{
	Info info;
	const std::vector<std::string> keys = {"id", "phase", "request", "rx", "tx", "total_size",
	                                       "ip", "percent", "handler", "icon"};
	// Each field gets its own position as text, so a key wired to the wrong buffer shows up as a
	// wrong digit below.
	for (size_t k = 0; k < keys.size(); k++)
		info.set(keys[k], std::to_string(k));
	info.set("id", "+");   /* a repeated key appends */
	EXPECT_EQ(str(info.i->id), "0+");
	EXPECT_EQ(str(info.i->phase), "1");
	EXPECT_EQ(str(info.i->request), "2");
	EXPECT_EQ(str(info.i->rx), "3");
	EXPECT_EQ(str(info.i->tx), "4");
	EXPECT_EQ(str(info.i->total_size), "5");
	EXPECT_EQ(str(info.i->ip), "6");
	EXPECT_EQ(str(info.i->percent), "7");
	EXPECT_EQ(str(info.i->handler), "8");
	EXPECT_EQ(str(info.i->icon), "9");

	// Keys match whole and by case: "ID" differs in case, "ids" is longer than a known key and "i"
	// is only the start of one.
	for (const char *key : {"", "ID", "ids", "i", "colour"})
		EXPECT_EQ(vantorel_connection_info_set_field(info.i, key, cuint_t(strlen(key)), "x", 1), ret_not_found) << key;
}

} // namespace

/* ------------------------------------------------ records of live connections */

#include <cstdio>

#include "plugins/file/file.h"
#include "server/connection.h"
#include "server/icons.h"
#include "server/server.h"
#include "server/thread.h"

namespace {

// The two differ only in the name, which is the text expected in a record's handler field.
vantorel_plugin_info_t file_info  = {vantorel_handler, NULL, NULL, "file"};
vantorel_plugin_info_t other_info = {vantorel_handler, NULL, NULL, "other"};

/* A connection record as the engine makes it, with a request, traffic and
 * (when asked) a file handler's record in the middle of a download.  Only
 * the fields the records are filled from are set. */
struct LiveConnection {
	vantorel_connection_t  *conn = nullptr;
	vantorel_handler_file_t file = {};
	struct stat             status = {};

	explicit LiveConnection(uint32_t id, const std::string &request = "")
	{
		EXPECT_EQ(vantorel_connection_new(&conn), ret_ok);
		conn->id = id;
		conn->phase = phase_reading_header;
		vantorel_buffer_add(&conn->request, request.data(), request.size());
	}
	~LiveConnection()
	{
		// The handler is a member of this object, not something the connection owns, so it is
		// detached before the connection is freed.
		conn->handler = NULL;
		vantorel_connection_free(conn);
	}
	// The connection is left pointing at this object's own file and status members, so the object
	// has to outlive each use of the connection.
	void serve_file(vantorel_plugin_info_t *info, long long size, uint32_t sent)
	{
		file.handler.module.info = info;
		status.st_size = off_t(size);
		file.info = &status;
		conn->handler = &file.handler;
		conn->phase = phase_steping;
		conn->tx = sent;
	}
};

std::string filled(vantorel_connection_info_t *info, vantorel_buffer_t vantorel_connection_info_t::*field)
{
	return str(info->*field);
}

} // namespace

TEST(ConnectionInfoLive, FileDownloadsGetTheirSizeAndShare)
{
	// The share is sent bytes over file size: 2500 of 10000 gives 25.0, and 350 of 100 is held at
	// 100.0 while tx still reports 350. A size of 0 has no share to compute, and a negative size
	// leaves the total empty as well.
	struct Case {
		const char *what;
		long long   size;
		uint32_t    sent;
		const char *total, *percent;
	} cases[] = {
		{"a quarter",             10000, 2500, "10000", "25.0"},
		{"a third, cut",          3,     1,    "3",     "33.3"},
		{"head included: capped", 100,   350,  "100",   "100.0"},
		{"an empty file",         0,     200,  "0",     ""},
		{"an unknown size",       -1,    200,  "",      ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		LiveConnection live(7, "/big.iso");
		live.serve_file(&file_info, c.size, c.sent);
		Info info;
		ASSERT_EQ(vantorel_connection_info_fill_up(info.i, live.conn), ret_ok);
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::id), "7");
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::phase), "Sending body");
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::request), "/big.iso");
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::handler), "file");
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::total_size), c.total);
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::percent), c.percent);
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::tx), std::to_string(c.sent));
	}

	/* Another handler's record is not read as a file's. */
	LiveConnection live(8, "/x");
	// Same numbers as the first row above, so the handler's name alone accounts for the missing
	// size and share.
	live.serve_file(&other_info, 10000, 2500);
	Info info;
	ASSERT_EQ(vantorel_connection_info_fill_up(info.i, live.conn), ret_ok);
	EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::handler), "other");
	EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::total_size), "");
	EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::percent), "");
}

TEST(ConnectionInfoLive, PhaseNames)
{
	EXPECT_STREQ(vantorel_connection_info_phase_name(phase_nothing), "Unknown");
	EXPECT_STREQ(vantorel_connection_info_phase_name(phase_read_post), "Reading Post");
	EXPECT_STREQ(vantorel_connection_info_phase_name(phase_lingering), "Closing");
	// A phase without a name gives a null pointer, unlike phase_nothing, which has a text of its
	// own.
	EXPECT_EQ(vantorel_connection_info_phase_name(phase_shutdown), nullptr);
	EXPECT_EQ(vantorel_connection_info_phase_name(13), nullptr);

	/* The closing step has no name: the record's phase stays empty. */
	LiveConnection live(3, "/a");
	live.conn->phase = phase_shutdown;
	Info info;
	// Capturing has to start before the fill, which writes a message for the nameless phase yet
	// still succeeds and fills the other fields.
	testing::internal::CaptureStderr();
	ASSERT_EQ(vantorel_connection_info_fill_up(info.i, live.conn), ret_ok);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("this should not happen"), std::string::npos);
	EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::phase), "");
	EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::id), "3");
}

TEST(ConnectionInfoLive, IconOfTheLastSegmentWithoutTheQuery)
{
	vantorel_icons_t *icons = nullptr;
	ASSERT_EQ(vantorel_icons_new(&icons), ret_ok);
	Buf png("image.png"), fallback("default.png");
	// The icon is registered under "/a.png", slash included. A request for "/icons/a.png?x=1" is
	// cut to that same text, while "/deep/b.txt" matches no entry and gets the default.
	ASSERT_EQ(vantorel_icons_add_file(icons, &png, "/a.png"), ret_ok);
	ASSERT_EQ(vantorel_icons_set_default(icons, &fallback), ret_ok);
	vantorel_server_t srv = {};
	srv.icons = icons;

	struct Case { const char *request, *icon; } cases[] = {
		{"/icons/a.png?x=1", "image.png"},
		{"/a.png",           "image.png"},
		{"/deep/b.txt",      "default.png"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.request);
		LiveConnection live(1, c.request);
		// The icon table is reached through the connection's server. Each connection is gone by
		// the end of its round, before the table is freed after the loop.
		live.conn->server = &srv;
		Info info;
		ASSERT_EQ(vantorel_connection_info_fill_up(info.i, live.conn), ret_ok);
		EXPECT_EQ(filled(info.i, &vantorel_connection_info_t::icon), c.icon);
	}
	vantorel_icons_free(icons);
}

TEST(ConnectionInfoLive, ListsOfThreadsAndServer)
{
	vantorel_thread_t thread = {};
	// Zeroed list heads are not valid empty lists; a head must point to itself before anything is
	// added or walked.
	vantorel_list_init(&thread.active_list);
	vantorel_list_init(&thread.polling_list);
	vantorel_server_t srv = {};
	vantorel_list_init(&srv.thread_list);
	srv.main_thread = &thread;

	vantorel_list_t list;
	vantorel_list_init(&list);
	EXPECT_EQ(vantorel_connection_info_list_server(&list, &srv, nullptr), ret_not_found);
	EXPECT_TRUE(vantorel_list_empty(&list));

	/* A hostile path is one value, however it looks. */
	LiveConnection first(1, "/a],[id=666,phase=Forged");
	LiveConnection parked(2, "/b");
	vantorel_list_add_tail(&first.conn->list_node, &thread.active_list);
	vantorel_list_add_tail(&parked.conn->list_node, &thread.polling_list);

	/* Connections waiting in the poller alone do not count. */
	EXPECT_EQ(vantorel_connection_info_list_thread(&list, &thread, nullptr), ret_not_found);
	// The listing above found nothing although both lists already had an entry. With the count at
	// 1, the polling connection is reported along with the active one.
	thread.active_list_num = 1;
	ASSERT_EQ(vantorel_connection_info_list_server(&list, &srv, nullptr), ret_ok);

	Buf reply;
	std::vector<std::string> ids;
	// Walking backwards gives the active connection first and then the polling one, so the filled
	// list holds them in the opposite order.
	for (vantorel_list_t *i = list.prev; i != &list; i = i->prev) {
		ids.push_back(str(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node)->id));
		vantorel_connection_info_build_record(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node), &reply.b);
	}
	EXPECT_EQ(ids, (std::vector<std::string>{"1", "2"}));
	EXPECT_EQ(reply.s(), "[id=1,phase=Reading header,request=/a%5D%2C%5Bid%3D666%2Cphase%3DForged,rx=0,tx=0]"
	                     "[id=2,phase=Reading header,request=/b,rx=0,tx=0]");

	vantorel_list_t *i, *tmp;
	// The safe form keeps the next node in tmp, because the body frees the record that i is
	// embedded in.
	vantorel_list_for_each_safe (i, tmp, &list) {
		vantorel_list_del(i);
		vantorel_connection_info_free(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node));
	}
	// The connections are unlinked before their destructors free them, so the thread's lists never
	// point at freed nodes.
	vantorel_list_del(&first.conn->list_node);
	vantorel_list_del(&parked.conn->list_node);
}
