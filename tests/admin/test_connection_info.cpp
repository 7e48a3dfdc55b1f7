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

struct Info {
	vantorel_connection_info_t *i = nullptr;
	Info() { EXPECT_EQ(vantorel_connection_info_new(&i), ret_ok); }
	~Info() { vantorel_connection_info_free(i); }
	void set(const std::string &key, const std::string &value)
	{
		ASSERT_EQ(vantorel_connection_info_set_field(i, key.data(), cuint_t(key.size()),
		                                              value.data(), cuint_t(value.size())), ret_ok);
	}
};

std::string escaped(const std::string &value)
{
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
	EXPECT_EQ(unescaped("%zz%4g%%41"), "%zz%4g%A");
	EXPECT_EQ(unescaped("%00"), std::string(1, '\0'));
}

TEST(ConnectionInfo, RecordsAreBuiltFromTheFilledFields)
{
	Info info;
	info.set("id", "7");
	info.set("phase", "Sending body");
	info.set("request", "/a%2Cb%5D");     /* fields are filled decoded */
	info.set("ip", "127.0.0.1");
	info.set("icon", "/icons/x=y.png");
	EXPECT_EQ(str(info.i->request), "/a,b]");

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

	for (const char *key : {"", "ID", "ids", "i", "colour"})
		EXPECT_EQ(vantorel_connection_info_set_field(info.i, key, cuint_t(strlen(key)), "x", 1), ret_not_found) << key;
}

} // namespace
