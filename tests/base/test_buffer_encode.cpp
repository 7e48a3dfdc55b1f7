/* Buffer encodings: HTML escaping, base64 (against the published
 * vectors), hexadecimal and the digest encodings. */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/buffer_encode.h"
#include "tests/base/buffer_encode_test.h"
#include "tests/support/support.h"

using vantorel_test::base64_decoded;
using vantorel_test::base64_of;
using vantorel_test::Buf;
using vantorel_test::hex_of;
using vantorel_test::random_bytes;
using vantorel_test::str;

namespace {

/* A record claiming a huge content over a few real bytes: the size checks
 * must refuse it before reading or writing anything. */
struct HugeFake {
	char storage[16] = "0123456789";
	vantorel_buffer_t b;
	HugeFake(cuint_t len) : b{storage, len == UINT32_MAX ? len : len + 1, len} {}
	bool untouched(cuint_t len) const
	{
		return b.buf == storage && b.len == len && strcmp(storage, "0123456789") == 0;
	}
};

} // namespace

/* ------------------------------------------------------------------ HTML */

TEST(EscapeHtml, EntitiesAndPlainText)
{
	struct { std::string in, out; } cases[] = {
		{"", ""},
		{"plain text, no specials: it's fine", "plain text, no specials: it's fine"},
		{"<>&\"", "&lt;&gt;&amp;&quot;"},
		{"a<b>c&d\"e'f", "a&lt;b&gt;c&amp;d&quot;e'f"},
		{"&amp;", "&amp;amp;"},
		{"\xc3\xa9<\xff\x01", "\xc3\xa9&lt;\xff\x01"},
		{std::string(1000, '<'), [] { std::string s; for (int i = 0; i < 1000; i++) s += "&lt;"; return s; }()},
	};
	for (const auto &c : cases) {
		Buf src(c.in), dst("prefix:");
		vantorel_buffer_ensure_size(&src, 1);  /* an empty source with storage */
		ASSERT_EQ(vantorel_buffer_add_escape_html(&dst, &src), ret_ok) << c.in;
		EXPECT_EQ(dst.s(), "prefix:" + c.out);
		EXPECT_EQ(dst.b.buf[dst.b.len], '\0');
		EXPECT_EQ(src.s(), c.in);  /* the source is left as it was */

		ASSERT_EQ(vantorel_buffer_escape_html(&dst, &src), ret_ok);
		EXPECT_EQ(dst.s(), c.out);
	}
	/* One of each special character: 3 + 3 + 4 + 5 more. */
	Buf src("x<y>z&w\"v"), dst;
	ASSERT_EQ(vantorel_buffer_add_escape_html(&dst, &src), ret_ok);
	EXPECT_EQ(dst.b.len, src.b.len + 15);
}

TEST(EscapeHtml, IntoItself)
{
	Buf b("a<b");
	ASSERT_EQ(vantorel_buffer_add_escape_html(&b, &b), ret_ok);
	EXPECT_EQ(b.s(), "a<ba&lt;b");
	ASSERT_EQ(vantorel_buffer_escape_html(&b, &b), ret_ok);
	EXPECT_EQ(b.s(), "a&lt;ba&amp;lt;b");
	Buf plain("ab");
	ASSERT_EQ(vantorel_buffer_escape_html(&plain, &plain), ret_ok);
	EXPECT_EQ(plain.s(), "ab");
}

/* A zero byte must never let the text behind it through unescaped, whether
 * or not a special character comes before it. */
TEST(EscapeHtml, RefusesZeroBytesAndMissingStorage)
{
	const std::string refused[] = {
		std::string("harmless\0<script>alert(1)</script>", 34),
		std::string("no specials\0at all", 18),
		std::string("<b>\0<script>", 12),
		std::string("\0", 1),
		std::string("end\0", 4),
	};
	for (const auto &in : refused) {
		Buf src(in), dst("kept");
		cuint_t size = dst.b.size;
		EXPECT_EQ(vantorel_buffer_add_escape_html(&dst, &src), ret_error) << hex_of(in);
		EXPECT_EQ(dst.s(), "kept");
		EXPECT_EQ(dst.b.size, size);
	}
	Buf nothing, dst("kept");
	EXPECT_EQ(vantorel_buffer_add_escape_html(&dst, &nothing), ret_error);
	EXPECT_EQ(vantorel_buffer_escape_html(&dst, &nothing), ret_error);
	EXPECT_EQ(dst.s(), "");  /* replacing empties first */
}

TEST(EscapeHtml, ResultBeyondThe32BitFieldsIsRefused)
{
	for (const char *text : {"<<<<", "plain"}) {
		Buf src(text);
		HugeFake dst(UINT32_MAX - 3);
		EXPECT_EQ(vantorel_buffer_add_escape_html(&dst.b, &src), ret_nomem) << text;
		EXPECT_TRUE(dst.untouched(UINT32_MAX - 3));
	}
}

/* ---------------------------------------------------------------- base64 */

TEST(Base64, PublishedVectorsAndFill)
{
	struct { const char *plain, *encoded; } vectors[] = {
		{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
		{"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
	};
	for (const auto &v : vectors) {
		EXPECT_EQ(base64_of(v.plain), v.encoded);
		EXPECT_EQ(base64_decoded(v.encoded), v.plain);
	}
	EXPECT_EQ(base64_of(std::string("\xfb\xff\xfe", 3)), "+//+");
	EXPECT_EQ(base64_decoded("+//+"), std::string("\xfb\xff\xfe", 3));

	/* The encoded buffer is replaced, not appended to. */
	Buf in("foo"), out("old content");
	ASSERT_EQ(vantorel_buffer_encode_base64(&in, &out), ret_ok);
	EXPECT_EQ(out.s(), "Zm9v");
	/* And the same buffer may be both. */
	Buf self("foobar!");
	ASSERT_EQ(vantorel_buffer_encode_base64(&self, &self), ret_ok);
	EXPECT_EQ(self.s(), "Zm9vYmFyIQ==");
}

TEST(Base64, DecodingSkipsWhatIsOutsideTheAlphabet)
{
	struct { std::string encoded, plain; } cases[] = {
		{"Zm9v\r\nYmFy", "foobar"},
		{" Z m 9 v\tY m F y ", "foobar"},
		{"Zm9vYg", "foob"},                    /* unpadded tail of two */
		{"Zm9vYmE", "fooba"},                  /* unpadded tail of three */
		{"Zm9vY", "foo"},                      /* a lone last character gives nothing */
		{"Zm==9v", "foo"},                     /* fill is skipped, not an end */
		{std::string("Zm\x80\xff\0-_9v", 9), "foo"}, /* high bytes, zero, URL-safe digits */
		{"====", ""},
		{"", ""},
	};
	for (const auto &c : cases)
		EXPECT_EQ(base64_decoded(c.encoded), c.plain) << hex_of(c.encoded);

	Buf nothing;
	EXPECT_EQ(vantorel_buffer_decode_base64(&nothing), ret_ok);
	EXPECT_EQ(nothing.b.buf, nullptr);
}

/* Random bytes as input: never more output than the accepted digits allow
 * (three bytes per four, one for two, two for three), and no read outside
 * the content (the sanitizer build watches that). */
TEST(Base64, DecodingGarbageFollowsTheGroupRule)
{
	std::mt19937 gen(4648);
	for (int round = 0; round < 500; round++) {
		std::string in = random_bytes(gen, gen() % 300);
		size_t digits = 0;
		for (unsigned char c : in)
			digits += (isalnum(c) && c < 128) || c == '+' || c == '/';
		size_t expected = digits / 4 * 3 + (digits % 4 == 2 ? 1 : digits % 4 == 3 ? 2 : 0);
		Buf b(in);
		ASSERT_EQ(vantorel_buffer_decode_base64(&b), ret_ok);
		ASSERT_EQ(b.b.len, expected) << hex_of(in);
	}
}

TEST(Base64, EncodingBeyondThe32BitFieldsIsRefused)
{
	HugeFake in(3221225472u);  /* 4 * len / 3 needs 2^32 bytes */
	Buf out("kept");
	EXPECT_EQ(vantorel_buffer_encode_base64(&in.b, &out), ret_nomem);
	EXPECT_EQ(out.s(), "kept");
	EXPECT_TRUE(in.untouched(3221225472u));
}

/* ----------------------------------------------------------- hexadecimal */

TEST(Hex, EncodeAndDecode)
{
	Buf in(std::string("\x00\x01\x7f\x80\xfe\xff" "Az", 8)), out("old");
	ASSERT_EQ(vantorel_buffer_encode_hex(&in, &out), ret_ok);
	EXPECT_EQ(out.s(), "00017f80feff417a");
	ASSERT_EQ(vantorel_buffer_decode_hex(&out), ret_ok);
	EXPECT_EQ(out.s(), in.s());

	Buf empty, empty_out("old");
	ASSERT_EQ(vantorel_buffer_encode_hex(&empty, &empty_out), ret_ok);
	EXPECT_EQ(empty_out.s(), "");

	Buf self("hi");
	ASSERT_EQ(vantorel_buffer_encode_hex(&self, &self), ret_ok);
	EXPECT_EQ(self.s(), "6869");

	std::mt19937 gen(16);
	for (int i = 0; i < 200; i++) {
		std::string data = random_bytes(gen, gen() % 200);
		Buf a(data), h;
		ASSERT_EQ(vantorel_buffer_encode_hex(&a, &h), ret_ok);
		ASSERT_EQ(h.s(), hex_of(data));
		ASSERT_EQ(vantorel_buffer_decode_hex(&h), ret_ok);
		ASSERT_EQ(h.s(), data);
	}
}

TEST(Hex, DecodingOddAndInvalidInput)
{
	struct { std::string in, out; } cases[] = {
		{"48656C6c6F", "Hello"},
		{"414", "A"},           /* the odd last character is ignored */
		{"4", ""},
		{"41zz42", "A"},        /* stops at the first bad pair, keeps what came before */
		{"4g41", ""},
		{"41 42", "A"},
		{std::string("41\0" "042", 5), "A"},
		{"41\xb0" "142", "A"},  /* bytes above 127 are no digits, even where */
		{"41\xc1" "a42", "A"},  /* their low seven bits spell one */
		{"", ""},
	};
	for (const auto &c : cases) {
		Buf b(c.in);
		ASSERT_EQ(vantorel_buffer_decode_hex(&b), ret_ok);
		EXPECT_EQ(b.s(), c.out) << c.in;
		if (b.b.buf != nullptr) {
			EXPECT_EQ(b.b.buf[b.b.len], '\0');
		}
	}
	Buf nothing;
	EXPECT_EQ(vantorel_buffer_decode_hex(&nothing), ret_ok);
}

TEST(Hex, EncodingBeyondThe32BitFieldsIsRefused)
{
	HugeFake in(0x80000000u);
	Buf out("kept");
	EXPECT_EQ(vantorel_buffer_encode_hex(&in.b, &out), ret_nomem);
	EXPECT_EQ(out.s(), "kept");
	EXPECT_TRUE(in.untouched(0x80000000u));
}

/* --------------------------------------------------------------- digests */

TEST(DigestEncodings, Md5AndSha1)
{
	Buf abc("abc"), raw("old content");
	ASSERT_EQ(vantorel_buffer_encode_md5(&abc, &raw), ret_ok);
	EXPECT_EQ(raw.b.len, 16u);
	EXPECT_EQ(raw.b.buf[16], '\0');
	EXPECT_EQ(hex_of(raw.s()), "900150983cd24fb0d6963f7d28e17f72");

	ASSERT_EQ(vantorel_buffer_encode_sha1(&abc, &raw), ret_ok);
	EXPECT_EQ(raw.b.len, 20u);
	EXPECT_EQ(raw.b.buf[20], '\0');
	EXPECT_EQ(hex_of(raw.s()), "a9993e364706816aba3e25717850c26c9cd0d89d");
	EXPECT_EQ(abc.s(), "abc");

	/* Without storage: the digests of the empty input. */
	Buf nothing, digest;
	ASSERT_EQ(vantorel_buffer_encode_md5_digest(&nothing), ret_ok);
	EXPECT_EQ(nothing.s(), "d41d8cd98f00b204e9800998ecf8427e");
	Buf nothing2;
	ASSERT_EQ(vantorel_buffer_encode_sha1(&nothing2, &digest), ret_ok);
	EXPECT_EQ(hex_of(digest.s()), "da39a3ee5e6b4b0d3255bfef95601890afd80709");

	/* The hexadecimal digest replaces a content of any length. */
	Buf long_text(std::string(1000, 'a'));
	ASSERT_EQ(vantorel_buffer_encode_md5_digest(&long_text), ret_ok);
	EXPECT_EQ(long_text.s(), "cabe45dcc9ae5b66ba86600cca6b8ba8");

	Buf self("abc");
	ASSERT_EQ(vantorel_buffer_encode_md5(&self, &self), ret_ok);
	EXPECT_EQ(hex_of(self.s()), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DigestEncodings, Sha1Base64LeavesBothBuffersHoldingIt)
{
	Buf text("abc"), encoded("something else entirely, longer than the result");
	ASSERT_EQ(vantorel_buffer_encode_sha1_base64(&text, &encoded), ret_ok);
	EXPECT_EQ(encoded.s(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
	EXPECT_EQ(text.s(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");

	/* The value of a WebSocket-style accept header: a known published pair. */
	Buf key("dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), out;
	ASSERT_EQ(vantorel_buffer_encode_sha1_base64(&key, &out), ret_ok);
	EXPECT_EQ(out.s(), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");

	Buf self("abc");
	ASSERT_EQ(vantorel_buffer_encode_sha1_base64(&self, &self), ret_ok);
	EXPECT_EQ(self.s(), "qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
}

TEST(DigestEncodings, Crc32)
{
	Buf check("123456789"), nothing;
	EXPECT_EQ(vantorel_buffer_crc32(&check), 0xcbf43926u);
	EXPECT_EQ(vantorel_buffer_crc32(&nothing), 0u);
	Buf binary(std::string("\0\xff\0", 3));
	EXPECT_EQ(vantorel_buffer_crc32(&binary), crc32_sz("\0\xff\0", 3));
}
