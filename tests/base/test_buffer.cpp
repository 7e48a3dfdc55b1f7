/* Tests of the growable byte buffer. */
#include "base/buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/support/support.h"

using vantorel_test::str;

namespace {

/* A buffer released at scope end. */
struct Buffer {
	vantorel_buffer_t b = VANTOREL_BUF_INIT;
	Buffer() = default;
	explicit Buffer(const std::string &s) { vantorel_buffer_add(&b, s.data(), s.size()); }
	~Buffer() { vantorel_buffer_mrproper(&b); }
	Buffer(const Buffer &) = delete;
	Buffer &operator=(const Buffer &) = delete;
	vantorel_buffer_t *operator&() { return &b; }
	vantorel_buffer_t *operator->() { return &b; }
	std::string text() const { return str(b); }
};

TEST(BufferGrowth, AppendsLeaveSixteenBytesOfSlack)
{
	Buffer b;
	EXPECT_EQ(vantorel_buffer_add(&b, "x", 0), ret_ok);
	EXPECT_EQ(b->buf, nullptr);

	EXPECT_EQ(vantorel_buffer_add(&b, "a", 1), ret_ok);
	EXPECT_EQ(b->size, 18u);
	EXPECT_EQ(b->len, 1u);
	EXPECT_EQ(b.text(), "a");
}

TEST(BufferFormat, SmokeFormattedAppend)
{
	Buffer b("n=");
	EXPECT_EQ(vantorel_buffer_add_va(&b, "%d %s %zu|%-4s|", -12, "abc", size_t(7), "z"), ret_ok);
	EXPECT_EQ(b.text(), "n=-12 abc 7|z   |");
	EXPECT_EQ(b->buf[b->len], '\0');
}

} // namespace
