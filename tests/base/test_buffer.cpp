/* Tests of the growable byte buffer: growth and its 32-bit limits, the
 * formatted append with its length estimator, the edits, the comparisons,
 * and reading from real files and descriptors. */
#include "base/buffer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <limits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>
#if defined(__GLIBC__)
# include <printf.h>
#endif

#include "tests/base/buffer_test.h"
#include "tests/support/support.h"

using vantorel_test::Buffer;
using vantorel_test::Pipe;
using vantorel_test::str;

namespace {

/* Storage of `size` bytes with fields that claim a huge content: lets the
 * overflow checks be tested without allocating gigabytes.  Any operation
 * that trusted the fields and copied would write far outside. */
struct HugeClaim {
	vantorel_buffer_t b;
	// Keeps the address of the block as allocated, so that expect_unchanged can tell whether an
	// operation moved or replaced b.buf.
	char *storage;
	HugeClaim(cuint_t len, cuint_t size)
	{
		// These 64 zeroed bytes are the whole real allocation, whatever len and size claim. An
		// operation under test has to refuse from the fields alone, before it touches content at
		// offset len.
		storage = static_cast<char *>(calloc(64, 1));
		b.buf  = storage;
		b.len  = len;
		b.size = size;
	}
	// Frees through b.buf and not through storage: if an operation did reallocate in spite of the
	// test, b.buf is the block that is still live. The struct owns that block, so it must not be
	// copied.
	~HugeClaim() { free(b.buf); }
	void expect_unchanged(cuint_t len, cuint_t size) const
	{
		EXPECT_EQ(b.buf, storage);
		EXPECT_EQ(b.len, len);
		EXPECT_EQ(b.size, size);
	}
};

/* ------------------------------------------------------------- growth */

TEST(BufferGrowth, AppendsFollowTheSlackPolicy)
{
	Buffer b;
	EXPECT_EQ(vantorel_buffer_add(&b, "x", 0), ret_ok);
	EXPECT_EQ(b->buf, nullptr) << "adding nothing allocates nothing";

	EXPECT_EQ(vantorel_buffer_add(&b, "a", 1), ret_ok);
	// An append to an empty buffer reserves len + n + 17, here 0 + 1 + 17 = 18.
	EXPECT_EQ(b->size, 18u);
	EXPECT_EQ(b->len, 1u);

	/* len 5, size 10, + 10 bytes: len + n + 17 */
	Buffer c;
	// An exact reservation of 10 fixes the starting point. The 5 bytes fit with their terminator,
	// but 5 + 10 + 1 = 16 does not, so the next append has to grow and lands on 5 + 10 + 17 = 32.
	ASSERT_EQ(vantorel_buffer_ensure_size(&c, 10), ret_ok);
	ASSERT_EQ(vantorel_buffer_add(&c, "12345", 5), ret_ok);
	EXPECT_EQ(c->size, 10u);
	EXPECT_EQ(vantorel_buffer_add(&c, "abcdefghij", 10), ret_ok);
	EXPECT_EQ(c->size, 32u);
	EXPECT_EQ(c.text(), "12345abcdefghij");
	EXPECT_TRUE(c.terminated());

	// Single characters follow another growth step than add. With 17 characters stored the block
	// of 18 is full, and the next one takes the size to 36, where the rule of add would give 17 +
	// 1 + 17 = 35.
	Buffer d;
	EXPECT_EQ(vantorel_buffer_add_char(&d, 'q'), ret_ok);
	EXPECT_EQ(d->size, 18u);
	for (int i = 0; i < 16; i++)
		ASSERT_EQ(vantorel_buffer_add_char(&d, 'q'), ret_ok);
	EXPECT_EQ(d->size, 18u) << "17 characters and the terminator fit in 18";
	EXPECT_EQ(vantorel_buffer_add_char(&d, 'q'), ret_ok);
	EXPECT_EQ(d->size, 36u);
	EXPECT_EQ(d.text(), std::string(18, 'q'));

	Buffer e;
	// The slack is added to the digits really written, 5 for 12345, and not to the widest possible
	// number.
	EXPECT_EQ(vantorel_buffer_add_ulong10(&e, 12345), ret_ok);
	EXPECT_EQ(e->size, 5u + 17u);
}

// Unlike the appends, the ensure calls are expected to add no slack: ensure_size takes a total,
// ensure_addlen an amount beyond len for which the terminator's byte is added.
TEST(BufferGrowth, EnsureOperationsReserveExactly)
{
	Buffer b;
	EXPECT_EQ(vantorel_buffer_ensure_size(&b, 40), ret_ok);
	EXPECT_EQ(b->size, 40u);
	EXPECT_TRUE(b.terminated()) << "fresh storage holds an empty text";
	EXPECT_EQ(vantorel_buffer_ensure_size(&b, 20), ret_ok);
	EXPECT_EQ(b->size, 40u) << "never shrinks";

	ASSERT_EQ(vantorel_buffer_add(&b, "hello", 5), ret_ok);
	EXPECT_EQ(vantorel_buffer_ensure_addlen(&b, 34), ret_ok);
	EXPECT_EQ(b->size, 40u) << "5 + 34 + terminator fit";
	// One byte more than fits: 5 + 35 + 1 = 41, and the new size is exactly that.
	EXPECT_EQ(vantorel_buffer_ensure_addlen(&b, 35), ret_ok);
	EXPECT_EQ(b->size, 41u);
	EXPECT_EQ(b.text(), "hello");
}

TEST(BufferGrowth, ZeroRecordIsAnEmptyBuffer)
{
	// No init call is made on purpose. A record cleared with memset has to be usable at once, so
	// code may embed one in a larger zeroed structure.
	vantorel_buffer_t zero;
	memset(&zero, 0, sizeof zero);
	EXPECT_EQ(vantorel_buffer_add_va(&zero, "%s-%d", "ok", 1), ret_ok);
	EXPECT_EQ(str(zero), "ok-1");
	// After mrproper the record is back in the all-zero state it started from, with pointer, size
	// and length cleared together, so no stale pointer stays behind.
	vantorel_buffer_mrproper(&zero);
	EXPECT_EQ(zero.buf, nullptr);
	EXPECT_EQ(zero.size, 0u);
	EXPECT_EQ(zero.len, 0u);
}

TEST(BufferGrowth, SelfAppendAndPrependSurviveTheMove)
{
	Buffer b("abc");
	/* The storage moves while the bytes are copied from it. */
	ASSERT_EQ(vantorel_buffer_add(&b, b->buf, b->len), ret_ok);
	// The buffer pointer is read afresh for this call, because the append before it may have moved
	// the storage. Every call doubles the text: 3, 6, then 12 characters.
	ASSERT_EQ(vantorel_buffer_add(&b, b->buf, b->len), ret_ok);
	EXPECT_EQ(b.text(), "abcabcabcabc");

	Buffer p("xyz");
	// Prepending from the buffer's own content is harder than appending: besides a possible move
	// of the block, the old bytes shift right to make room, so the source "yz" no longer sits at
	// the address that was passed.
	ASSERT_EQ(vantorel_buffer_prepend(&p, p->buf + 1, 2), ret_ok);
	EXPECT_EQ(p.text(), "yzxyz");
	ASSERT_EQ(vantorel_buffer_prepend(&p, "<<", 2), ret_ok);
	EXPECT_EQ(p.text(), "<<yzxyz");
	EXPECT_TRUE(p.terminated());
}

/* Every size computation is checked against the 32-bit fields before
 * anything is allocated or copied. */
TEST(BufferGrowth, SizesBeyondThirtyTwoBitsAreRefusedUnchanged)
{
	/* 8 bytes from the limit: every case below asks for more. */
	const cuint_t len = UINT32_MAX - 7, size = UINT32_MAX - 6;
	// The add and prepend cases name 20 bytes of this array, so the source range is valid and the
	// refusal can come from the destination size alone.
	char bytes[64] = {};

	// The lambdas capture nothing and therefore convert to plain function pointers, which lets
	// operations with different arguments share one table. Those that need no source bytes ignore
	// the second parameter.
	struct Case {
		const char *what;
		ret_t (*op)(vantorel_buffer_t *, const char *);
	};
	const Case cases[] = {
		{"add", [](vantorel_buffer_t *b, const char *p) { return vantorel_buffer_add(b, p, 20); }},
		{"prepend", [](vantorel_buffer_t *b, const char *p) { return vantorel_buffer_prepend(b, p, 20); }},
		{"add_char_n", [](vantorel_buffer_t *b, const char *) { return vantorel_buffer_add_char_n(b, 'x', 20); }},
		{"ensure_addlen", [](vantorel_buffer_t *b, const char *) { return vantorel_buffer_ensure_addlen(b, 20); }},
		{"ensure_addlen max", [](vantorel_buffer_t *b, const char *) { return vantorel_buffer_ensure_addlen(b, SIZE_MAX); }},
		{"add_ullong10", [](vantorel_buffer_t *b, const char *) { return vantorel_buffer_add_ullong10(b, UINT64_MAX); }},
		{"add_va", [](vantorel_buffer_t *b, const char *) { return vantorel_buffer_add_va(b, "%s", "twenty characters..."); }},
		{"multiply", [](vantorel_buffer_t *b, const char *) { return vantorel_buffer_multiply(b, 2); }},
		{"add_fsize", [](vantorel_buffer_t *b, const char *) { return vantorel_buffer_add_fsize(b, 5000); }},
		{"read_from_fd", [](vantorel_buffer_t *b, const char *) {
			// Descriptor 0 is standard input. The refusal has to come before any read, or the test
			// could block there or swallow input.
			size_t n = 0;
			return vantorel_buffer_read_from_fd(b, 0, 20, &n);
		}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A new claim for every case, so that an operation which wrongly changed the fields cannot
		// influence the next one.
		HugeClaim h(len, size);
		testing::internal::CaptureStderr();
		EXPECT_EQ(c.op(&h.b, bytes), ret_nomem);
		std::string messages = testing::internal::GetCapturedStderr();
		h.expect_unchanged(len, size);
		// The formatted append also reports the refusal. The reported size is 4294967288 + 21 + 2
		// = 4294967311, which is above the 32-bit maximum of 4294967295 and so shows that the sum
		// was not wrapped before it was printed.
		if (std::string(c.what) == "add_va") {
			/* len + estimate (20 characters and the terminator) + 2 */
			EXPECT_NE(messages.find(":   -> '%s', esti=21 ensure_size=4294967311 failed !\n"),
			          std::string::npos) << messages;
		}
	}

	/* One byte short of the limit, a character and its terminator no
	 * longer fit. */
	HugeClaim full(UINT32_MAX - 1, UINT32_MAX);
	// The sum needed is 4294967294 + 1 + 1 = 4294967296, which a 32-bit addition would turn into 0
	// and so let pass.
	EXPECT_EQ(vantorel_buffer_add_char(&full.b, 'x'), ret_nomem);
	full.expect_unchanged(UINT32_MAX - 1, UINT32_MAX);

	// Such lengths exist only where size_t is wider than 32 bits. Cut down to 32 bits, UINT32_MAX
	// + 2 would become 1 and UINT32_MAX + 1 would become 0, and both calls would look like small
	// valid requests. The length is far beyond the 64 bytes of the array, so the refusal must also
	// precede any copy.
	if (sizeof(size_t) > 4) {
		Buffer b("abc");
		EXPECT_EQ(vantorel_buffer_add(&b, bytes, size_t(UINT32_MAX) + 2), ret_nomem);
		EXPECT_EQ(vantorel_buffer_ensure_size(&b, size_t(UINT32_MAX) + 1), ret_nomem);
		EXPECT_EQ(b.text(), "abc");
	}
}

// The factor is the total number of copies wanted, not the number added: 5 turns "ab" into ten
// characters. A factor of 1 or below leaves the content alone and still counts as success.
TEST(BufferGrowth, MultiplyChecksTheProduct)
{
	Buffer b("ab");
	EXPECT_EQ(vantorel_buffer_multiply(&b, 1), ret_ok);
	EXPECT_EQ(vantorel_buffer_multiply(&b, -3), ret_ok);
	EXPECT_EQ(b.text(), "ab");
	EXPECT_EQ(vantorel_buffer_multiply(&b, 5), ret_ok);
	EXPECT_EQ(b.text(), "ababababab");
	EXPECT_GE(b->size, 11u);
	EXPECT_TRUE(b.terminated());

	/* 65536 × 65536 is 2^32: a wrapped product would be a tiny reservation
	 * followed by four gigabytes of copying. */
	Buffer big(std::string(65536, 'z'));
	// Pointer and size are noted before the call to show that the refusal comes before any
	// reallocation, not after one.
	void *before = big->buf;
	cuint_t size = big->size;
	EXPECT_EQ(vantorel_buffer_multiply(&big, 65536), ret_nomem);
	EXPECT_EQ(big->buf, before);
	EXPECT_EQ(big->size, size);
	EXPECT_EQ(big->len, 65536u);
}

/* ---------------------------------------------------------- life cycle */

TEST(BufferLife, NewDupSwapFakeClean)
{
	vantorel_buffer_t *n = nullptr;
	ASSERT_EQ(vantorel_buffer_new(&n), ret_ok);
	EXPECT_EQ(n->buf, nullptr);

	vantorel_buffer_t *copy = nullptr;
	// Duplicating a record without storage still gives the copy a block of its own: one byte, for
	// the terminator.
	ASSERT_EQ(vantorel_buffer_dup(n, &copy), ret_ok);
	EXPECT_EQ(str(*copy), "");
	EXPECT_EQ(copy->size, 1u);
	// The copy is released here because the next dup stores a new record in the same variable and
	// the old pointer would be lost.
	vantorel_buffer_free(copy);

	// The zero byte in the middle shows that the copy goes by len and not by string length. Its
	// size is exact, 3 + 1 = 4, without the slack an append would leave.
	ASSERT_EQ(vantorel_buffer_add(n, "a\0b", 3), ret_ok);
	ASSERT_EQ(vantorel_buffer_dup(n, &copy), ret_ok);
	EXPECT_EQ(str(*copy), std::string("a\0b", 3));
	EXPECT_EQ(copy->size, 4u);
	EXPECT_EQ(copy->buf[3], '\0');
	EXPECT_NE(copy->buf, n->buf);

	Buffer other("other");
	vantorel_buffer_swap_buffers(n, &other);
	EXPECT_EQ(str(*n), "other");
	EXPECT_EQ(other.text(), std::string("a\0b", 3));

	char *storage = n->buf;
	vantorel_buffer_clean(n);
	EXPECT_EQ(n->len, 0u);
	EXPECT_EQ(n->buf, storage) << "cleaning keeps the storage";
	EXPECT_EQ(n->buf[0], '\0');

	vantorel_buffer_free(n);
	vantorel_buffer_free(copy);

	vantorel_buffer_t fake;
	// A fake buffer borrows its bytes, here those of a string literal, so it is not released. Its
	// size is reported as len + 1 = 5, as if the terminator belonged to the storage; for a view
	// into the middle of a text that last byte is not one.
	vantorel_buffer_fake(&fake, "view", 4);
	EXPECT_EQ(fake.len, 4u);
	EXPECT_EQ(fake.size, 5u);
	EXPECT_EQ(vantorel_buffer_cmp(&fake, "view", 4), 0);
}

/* ------------------------------------------------------------- appends */

TEST(BufferAppend, IntegersAndCharacters)
{
	struct Case {
		ret_t (*op)(vantorel_buffer_t *);
		const char *expected;
	};
	// The minimum values are the risky ones: their magnitude does not fit the signed type of the
	// same width, so a plain negation would overflow. The zeros check that one digit is still
	// written.
	const Case cases[] = {
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_long10(b, INT32_MIN); }, "-2147483648"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_long10(b, 0); }, "0"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_long10(b, 907); }, "907"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_llong10(b, INT64_MIN); }, "-9223372036854775808"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_llong10(b, -1); }, "-1"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_ulong10(b, UINT32_MAX); }, "4294967295"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_ullong10(b, UINT64_MAX); }, "18446744073709551615"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_ulong16(b, 255); }, "ff"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_ulong16(b, 0); }, "0"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_ullong16(b, 0xDEADBEEF0ULL); }, "deadbeef0"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_char_n(b, '-', 3); }, "---"},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_char_n(b, '-', 0); }, ""},
		{[](vantorel_buffer_t *b) { return vantorel_buffer_add_char_n(b, '-', -5); }, ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.expected);
		// The bracket in front shows that the text is added behind existing content, and lets the
		// cases with a count of zero or less prove that nothing was added.
		Buffer b("[");
		EXPECT_EQ(c.op(&b), ret_ok);
		EXPECT_EQ(b.text(), std::string("[") + c.expected);
		EXPECT_TRUE(b.terminated());
	}
}

TEST(BufferAppend, HumanReadableSizes)
{
	struct Case {
		cuint_t size;
		const char *expected;
	};
	// The unit changes at 973, not at 1024: 973 / 1024 is 0.9502 and rounds to 1.0. The same
	// rounding parts 9.9K from 10K: a remainder of 972 is 0.949 and stays at 9.9, while 973
	// carries to 10. From 10 on the decimal is dropped and two digits are padded to three places.
	// 600 * 1024 + 600 has a remainder above half a unit and gives 601K. 996352 is 973 * 1024, the
	// same step one unit higher.
	const Case cases[] = {
		{0, "0"},         {972, "972"},      {973, "1.0K"},       {1024, "1.0K"},
		{1536, "1.5K"},   {10240, " 10K"},   {996352, "1.0M"},    {4294967295u, "4.0G"},
		{9 * 1024 + 972, "9.9K"},            {9 * 1024 + 973, " 10K"},
		{512 * 1024, "512K"},                {600 * 1024 + 600, "601K"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.size);
		Buffer b("size=");
		EXPECT_EQ(vantorel_buffer_add_fsize(&b, c.size), ret_ok);
		EXPECT_EQ(b.text(), std::string("size=") + c.expected);
	}
}

TEST(BufferAppend, CommaMarks)
{
	// The lengths cover each remainder by three, since the first group has one, two or three
	// digits. A text of three digits or fewer stays as it is, and no comma is put in front.
	const char *cases[][2] = {
		{"1234567", "1,234,567"}, {"123456", "123,456"}, {"1234", "1,234"},
		{"12345", "12,345"},      {"123", "123"},        {"", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c[0]);
		Buffer b(c[0]);
		EXPECT_EQ(vantorel_buffer_add_comma_marks(&b), ret_ok);
		EXPECT_EQ(b.text(), c[1]);
		// An empty case may leave the buffer without storage, and then there is no terminator to
		// look at.
		if (b->buf) {
			EXPECT_TRUE(b.terminated());
		}
	}
	Buffer none;
	EXPECT_EQ(vantorel_buffer_add_comma_marks(&none), ret_ok);
	EXPECT_EQ(none->buf, nullptr);
}

TEST(BufferAppend, FixedFormatNeverGrows)
{
	Buffer none;
	// Without storage there is no room even for the terminator, so the call fails and must not
	// allocate to help itself.
	EXPECT_EQ(vantorel_buffer_add_va_fixed(&none, "%d", 1), ret_error);
	EXPECT_EQ(none->buf, nullptr);

	Buffer b;
	ASSERT_EQ(vantorel_buffer_ensure_size(&b, 8), ret_ok);
	ASSERT_EQ(vantorel_buffer_add(&b, "ab", 2), ret_ok);
	/* 6 bytes free: 5 characters and the terminator fit, 6 do not. */
	EXPECT_EQ(vantorel_buffer_add_va_fixed(&b, "%s", "123456"), ret_error);
	// A bounded formatter may already have written a cut text behind the content before the
	// failure is known. The old length has to stand and the terminator has to be back at offset 2.
	EXPECT_EQ(b.text(), "ab");
	EXPECT_TRUE(b.terminated());
	// The exact fit: 2 + 5 + 1 = 8 bytes, the whole block.
	EXPECT_EQ(vantorel_buffer_add_va_fixed(&b, "%d", 12345), ret_ok);
	EXPECT_EQ(b.text(), "ab12345");
	EXPECT_EQ(b->size, 8u);
	EXPECT_EQ(vantorel_buffer_add_va_fixed(&b, "%s", "x"), ret_error) << "only the terminator's byte is left";
	EXPECT_EQ(vantorel_buffer_add_va_fixed(&b, "%s", ""), ret_ok);
	EXPECT_EQ(b.text(), "ab12345");
}

/* ------------------------------------------- formatting and estimation */

/* Appends with the buffer and with the platform's formatter, and checks
 * that the estimate was an upper bound (no second formatting pass). */
void expect_format(const char *expected, const char *format, ...)
{
	// Reading a va_list uses it up, so the estimator, the reference formatter and the buffer each
	// get their own copy of the untouched original.
	va_list ap, copy;
	va_start(ap, format);

	va_copy(copy, ap);
	int estimate = vantorel_estimate_va_length(format, copy);
	va_end(copy);

	va_copy(copy, ap);
	// The comparison below reads `needed` bytes from this array, so a case added to the tests must
	// format to fewer than 4096 characters.
	char reference[4096];
	int needed = vsnprintf(reference, sizeof reference, format, copy);
	va_end(copy);

	Buffer b("<");
	testing::internal::CaptureStderr();
	va_copy(copy, ap);
	ret_t ret = vantorel_buffer_add_va_list(&b, format, copy);
	va_end(copy);
	std::string messages = testing::internal::GetCapturedStderr();
	va_end(ap);

	SCOPED_TRACE(format);
	ASSERT_GE(needed, 0);
	// Callers pass a null expectation where the text depends on the platform or is too long to
	// spell out. The comparison with the reference formatter is then the whole check of the
	// content.
	if (expected != nullptr) {
		EXPECT_EQ(std::string(reference), expected) << "the reference formatter itself";
	}
	EXPECT_EQ(ret, ret_ok);
	EXPECT_EQ(b.text(), "<" + std::string(reference, size_t(needed)));
	EXPECT_TRUE(b.terminated());
	// vsnprintf does not count the terminator, the estimate does, hence the + 1.
	EXPECT_GE(estimate, needed + 1) << "estimate must be an upper bound";
	// The append writes a message to stderr when its estimate was too low, so silence here proves
	// that one formatting pass was enough.
	EXPECT_EQ(messages, "");
}

TEST(BufferFormat, ListedConversions)
{
	expect_format("plain", "plain");
	expect_format("", "");
	expect_format("100%", "100%%");
	expect_format("c=x", "c=%c", 'x');
	expect_format("s=abc (null)", "s=%s %s", "abc", static_cast<const char *>(nullptr));
	expect_format("-2147483648 2147483647 0", "%d %d %d", INT_MIN, INT_MAX, 0);
	expect_format("-7 123456", "%ld %ld", -7L, 123456L);
	expect_format("4294967295 0", "%u %u", UINT_MAX, 0u);
	expect_format("18446744073709551615", "%llu", ULLONG_MAX);
	expect_format("ffffffff 7f", "%x %x", -1, 127);
	expect_format("37777777777 17", "%o %o", -1, 15);
	expect_format("00042|   42", "%05d|%5d", 42, 42);
	expect_format("3.250000 -0.500000", "%f %f", 3.25, -0.5);
	expect_format(nullptr, "%f", 1e300);
	// Both magnitudes exceed the signed 64-bit range, about 9.2e18, while 1.8e19 is just below the
	// unsigned limit of about 1.84e19. Counting digits through an integer type would go wrong
	// around here.
	expect_format(nullptr, "%f|%f", -1e19, 1.8e19);
	// The form of a printed pointer is left to the C library, so no literal text can be expected
	// for a live or a null pointer.
	expect_format(nullptr, "%p", static_cast<void *>(&errno));
	expect_format(nullptr, "%p", static_cast<void *>(nullptr));
}

/* Conversions the estimation table does not list: each is followed by a
 * string, so an argument taken with the wrong type would make the string
 * pointer come from the wrong place. */
TEST(BufferFormat, EveryArgumentIsTakenAsTheFormatterTakesIt)
{
	// The variables give each argument exactly the type its length modifier asks for. signed char
	// and short are promoted to int when passed through the dots, so they must be fetched as int
	// and not by their own size.
	signed char sc = -5;
	short sh = -300;
	long long ll = LLONG_MIN;
	size_t sz = SIZE_MAX;
	intmax_t im = INTMAX_MIN;
	ptrdiff_t pd = -1234567;
	long double ld = 12345.678L;
	const char tail[] = "tail";

	expect_format(nullptr, "%hhd %s", sc, tail);
	expect_format(nullptr, "%hd %hu %s", sh, static_cast<unsigned short>(65535), tail);
	expect_format(nullptr, "%ld %lu %lx %s", LONG_MIN, ULONG_MAX, ULONG_MAX, tail);
	expect_format(nullptr, "%lld %llx %s", ll, ULLONG_MAX, tail);
	expect_format(nullptr, "%zu %zx %s", sz, sz, tail);
	expect_format(nullptr, "%jd %s", im, tail);
	expect_format(nullptr, "%td %s", pd, tail);
	expect_format(nullptr, "%i %X %#x %#o %s", -99, 0xABCDEFu, 255u, 8u, tail);
	expect_format(nullptr, "%+d % d %-6d| %s", 5, 5, 5, tail);
	// Each star takes an int of its own before the value. The negative width -8 means
	// left-justified in a field of 8.
	expect_format(nullptr, "%*d|%-*d|%s", 8, 1, -8, 2, tail);
	expect_format(nullptr, "%.*f %*.*e %s", 3, 2.5, 12, 4, 1e-300, tail);
	// The value 0 with precision 0 prints no digit at all, yet its argument must still be taken
	// from the list.
	expect_format(nullptr, "%.10d %.0d %.3x %s", 7, 0, 1u, tail);
	expect_format(nullptr, "%e %E %g %G %s", 1e300, -2.5e-7, 0.0001, 1e100, tail);
	expect_format(nullptr, "%a %A %s", 1.0, -0.1, tail);
	expect_format(nullptr, "%F %.40f %s", 1e20, 1.0 / 3.0, tail);
	expect_format(nullptr, "%Lf %Le %Lg %s", ld, ld, ld, tail);
	expect_format(nullptr, "%.3s|%.*s|%10.2s|%s", "abcdef", 2, "xyz", "pq", tail);
	expect_format(nullptr, "%c%c%-3c|%s", 'a', 'b', 'c', tail);
	expect_format(nullptr, "%#.0f %#g %s", 3.0, 2.0, tail);
	// A negative precision counts as none given, but it still takes its place in the argument
	// list.
	expect_format(nullptr, "%.*d %s", -1, 42, tail);
	expect_format(nullptr, "%f %e %s", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::quiet_NaN(), tail);

	// %n prints nothing and stores the number of characters written so far, so its pointer must be
	// taken from the list as well. The result is 2 for "ab": the "<" already in the buffer is not
	// part of this formatting.
	int count = -1;
	expect_format(nullptr, "ab%ncd %s", &count, tail);
	EXPECT_EQ(count, 2);

	/* A precision means the text need not be terminated at all. */
	const char unterminated[3] = {'x', 'y', 'z'};
	// The estimator must respect the precision in its own scan too. The second conversion covers
	// the array's three bytes exactly, and a plain string length would read past them.
	expect_format("xy|xyz", "%.2s|%.3s", unterminated, unterminated);
}

/* The estimate is an upper bound for every flag and value combination of
 * each argument type: the second formatting pass must stay a safety net. */
int estimate_of(const char *format, ...)
{
	va_list ap;
	va_start(ap, format);
	int n = vantorel_estimate_va_length(format, ap);
	va_end(ap);
	return n;
}

// Tries every format with every value. Each format must hold one conversion that accepts a T as it
// is passed through the dots, which is why the callers below name the type for each list.
template <typename T>
void expect_bounds(const std::vector<const char *> &formats, const std::vector<T> &values)
{
	for (const char *format : formats) {
		for (T value : values) {
			// With a null buffer and size 0, snprintf just returns the length, so very long
			// results need no array here.
			int needed = snprintf(nullptr, 0, format, value);
			ASSERT_GE(needed, 0) << format;
			EXPECT_GE(estimate_of(format, value), needed + 1)
			        << format << " with " << std::to_string(value);
		}
	}
}

TEST(BufferFormat, EstimatesAreUpperBounds)
{
	expect_bounds<int>({"%d", "%i", "%+d", "% d", "%.12d", "%-7d|", "%07d", "%u", "%x", "%X",
	                    "%#x", "%o", "%#o", "%.0d", "%hhd", "%hhx", "%hd", "%hu", "%c", "%#.9o"},
	                   {0, 1, -1, 9, 10, 255, -255, 65535, INT_MIN, INT_MAX});
	// A precision can ask for more digits than the value has: "%+.20ld" with 1000000 prints a sign
	// and 20 digits, so the estimate must be at least 22.
	expect_bounds<long>({"%ld", "%lu", "%lx", "%#lo", "%+.20ld"},
	                    {0L, -1L, LONG_MIN, LONG_MAX, 1000000L});
	expect_bounds<long long>({"%lld", "%llu", "%llx", "%#llo", "% lld"},
	                         {0LL, -1LL, LLONG_MIN, LLONG_MAX});
	expect_bounds<size_t>({"%zu", "%zx", "%zd", "%#zo"}, {size_t(0), size_t(-1), size_t(1) << 31});
	// The extremes give the longest texts: -DBL_MAX with "%.300f" takes a sign, 309 digits, the
	// point and 300 decimals, 611 characters, so the estimate must reach 612. Negative zero is
	// listed because it prints a sign although it compares equal to zero.
	expect_bounds<double>({"%f", "%.0f", "%.30f", "%#.0f", "%+f", "%F", "%e", "%.17e", "%E",
	                       "%g", "%#g", "%#.20g", "%.0g", "%G", "%a", "%.0a", "%A", "%-40.10f|",
	                       "%.300f", "%12.3e"},
	                      {0.0, -0.0, 0.5, -1.5, 1e-300, 9.999999e18, 1.8e19, -1e19, 1e100,
	                       DBL_MAX, -DBL_MAX, DBL_MIN, 4.9e-324,
	                       std::numeric_limits<double>::infinity(),
	                       -std::numeric_limits<double>::quiet_NaN()});
	// Where long double has the range of the 80-bit format, -1e4000 prints 4001 digits before the
	// point, so "%.40Lf" needs 4043 characters and the terminator. A bound made for double would
	// fall far short.
	expect_bounds<long double>({"%Lf", "%Le", "%Lg", "%La", "%.40Lf"},
	                           {0.0L, -1.0L / 3.0L, 1e300L, -1e4000L, LDBL_MAX, LDBL_MIN});
}

/* Numbered arguments where the formatter has them; elsewhere (MinGW) the
 * conversions are printed as they stand and take no argument, and the
 * estimate has to follow that as well. */
TEST(BufferFormat, NumberedArguments)
{
#ifdef _WIN32
// Without an expected text, expect_format still compares the buffer with the platform's own
// output, so the cases stay useful where the numbers are not interpreted.
# define NUMBERED(text) nullptr
#else
# define NUMBERED(text) text
#endif
	expect_format(NUMBERED("b a 7"), "%2$s %1$s %3$d", "a", "b", 7);
	// Width and precision are numbered too: 42 is printed in the width given by argument 2, and
	// 3.5 with the precision given by argument 4.
	expect_format(NUMBERED("    42|3.50"), "%1$*2$d|%3$.*4$f", 42, 6, 3.5, 2);
	expect_format(NUMBERED("x x"), "%1$s %1$s", "x");
	// The first conversion names the second argument. A va_list can be read in one direction only,
	// so the types have to be sorted by number before any value is fetched; taking them in order
	// of appearance would read the pointer as a long long.
	expect_format(nullptr, "%2$lld %1$s", "s", LLONG_MAX);
#undef NUMBERED
}

// The tests above ask for a sufficient bound, these fix the exact numbers, so a change to the
// table shows up even when it is still large enough. The plain integer entries come out one above
// the need: -45 needs 3 characters and the terminator, and the estimate is 5.
TEST(BufferFormat, EstimatesKeepTheTableValues)
{
	auto estimate = [](const char *format, ...) {
		va_list ap;
		va_start(ap, format);
		int n = vantorel_estimate_va_length(format, ap);
		va_end(ap);
		return n;
	};
	EXPECT_EQ(estimate("abc"), 4);
	EXPECT_EQ(estimate("%%"), 4);
	EXPECT_EQ(estimate("%d", -45), 5);
	EXPECT_EQ(estimate("%d", 0), 3);
	EXPECT_EQ(estimate("%5d", 1), 8);
	EXPECT_EQ(estimate("%s", "hello"), 6);
	// A null string is measured as the text "(null)": 6 characters and the terminator.
	EXPECT_EQ(estimate("%s", static_cast<const char *>(nullptr)), 7);
	EXPECT_EQ(estimate("%c", 'x'), 2);
	EXPECT_EQ(estimate("%llu", 12345ULL), 7);
	EXPECT_EQ(estimate("%x", 255), 4);
	EXPECT_EQ(estimate("%f", 123.0), 30 + 3 + 1 + 1);
	EXPECT_EQ(estimate("%k"), 3) << "unknown conversion, no argument";
#ifndef _WIN32
	/* Numbered arguments with a gap cannot be typed: refused. */
	EXPECT_LT(estimate("%2$d", 1, 2), 0);
#endif
	/* More than the formatter can produce: refused as well. */
	EXPECT_LT(estimate("%*d%*d", INT_MAX, 1, INT_MAX, 1), 0);
}

TEST(BufferFormat, RefusedEstimateIsReported)
{
	Buffer b("keep");
	testing::internal::CaptureStderr();
	/* Two widths of INT_MAX: more than any formatter can produce. */
	volatile int huge = INT_MAX;
	EXPECT_EQ(vantorel_buffer_add_va(&b, "%*d%*d", int(huge), 1, int(huge), 1), ret_error);
	std::string messages = testing::internal::GetCapturedStderr();
	EXPECT_NE(messages.find(":   -> '%*d%*d', esti=-1 ( < 0)\n"), std::string::npos) << messages;
	EXPECT_EQ(b.text(), "keep");
	// 21 is the size the first 4 bytes left behind, so the refusal came before any reservation.
	EXPECT_EQ(b->size, 4u + 17u) << "nothing reserved";
}

#if defined(__GLIBC__)
/* A conversion registered with the C library prints 40 characters from no
 * argument: the estimator cannot know it, so the append must take its
 * second pass. */
int print_forty(FILE *stream, const struct printf_info *, const void *const *)
{
	// The C library expects the handler to return the number of characters it wrote, and fprintf
	// returns just that.
	return fprintf(stream, "%s", "0123456789012345678901234567890123456789");
}
int forty_arginfo(const struct printf_info *, size_t, int *, int *)
{
	// Zero says that the conversion takes no argument, so the next one in the list belongs to what
	// follows.
	return 0;
}
#endif

TEST(BufferFormat, LowEstimateStillGivesTheWholeText)
{
#if defined(__GLIBC__)
	// The registration holds for the whole process. It has to be undone below, after the last use
	// of 'W', or later tests would see the changed formatter.
	ASSERT_EQ(register_printf_specifier('W', print_forty, forty_arginfo), 0);
	/* Not a literal: the compiler's format check does not know 'W'. */
	const char *format = getenv("VANTOREL_NEVER_SET") ? "" : "[%W] %s";

	Buffer b("x");
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_buffer_add_va(&b, format, "end"), ret_ok);
	std::string messages = testing::internal::GetCapturedStderr();

	/* Its star width is still taken before the string. */
	const char *starred = getenv("VANTOREL_NEVER_SET") ? "" : "<%*W>%s";
	Buffer s;
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_buffer_add_va(&s, starred, 3, "!"), ret_ok);
	testing::internal::GetCapturedStderr();
	register_printf_specifier('W', nullptr, nullptr);

	EXPECT_EQ(s.text(), "<0123456789012345678901234567890123456789>!");

	EXPECT_EQ(b.text(), "x[0123456789012345678901234567890123456789] end");
	EXPECT_TRUE(b.terminated());
	// The prefix searched for is 20 characters long, so the second search starts right behind this
	// match and finds just a further message. The needed count is 1 + 40 + 2 + 3 = 46, without the
	// terminator and without the "x" already in the buffer.
	size_t first = messages.find(": Failed estimation=");
	EXPECT_NE(first, std::string::npos) << messages;
	EXPECT_EQ(messages.find("Failed estimation", first + 20), std::string::npos) << "one message";
	EXPECT_NE(messages.find("needed=46"), std::string::npos) << messages;
#else
	GTEST_SKIP() << "needs a C library that accepts new conversions";
#endif
}

/* ------------------------------------------------------------- editing */

TEST(BufferEdit, DropMoveAndRemoveChunk)
{
	Buffer b("abc");
	// Dropping more than there is empties the buffer and is no error; 3 - 10 must not wrap in the
	// unsigned length.
	EXPECT_EQ(vantorel_buffer_drop_ending(&b, 10), ret_ok);
	EXPECT_EQ(b.text(), "");
	EXPECT_TRUE(b.terminated());

	Buffer c("abcdef");
	EXPECT_EQ(vantorel_buffer_drop_ending(&c, 2), ret_ok);
	EXPECT_EQ(c.text(), "abcd");
	EXPECT_EQ(vantorel_buffer_move_to_begin(&c, 1), ret_ok);
	EXPECT_EQ(c.text(), "bcd");
	EXPECT_EQ(vantorel_buffer_move_to_begin(&c, 3), ret_ok);
	EXPECT_EQ(c.text(), "");
	EXPECT_TRUE(c.terminated());

	Buffer none;
	EXPECT_EQ(vantorel_buffer_drop_ending(&none, 1), ret_ok);
	EXPECT_EQ(vantorel_buffer_move_to_begin(&none, 1), ret_ok);
	EXPECT_EQ(none->buf, nullptr);

	Buffer d("0123456789");
	EXPECT_EQ(vantorel_buffer_remove_chunk(&d, 2, 3), ret_ok);
	EXPECT_EQ(d.text(), "0156789");
	EXPECT_EQ(vantorel_buffer_remove_chunk(&d, 5, 2), ret_ok);
	EXPECT_EQ(d.text(), "01567");
	testing::internal::CaptureStderr();
	// 3 + 3 = 6 lies beyond the 5 bytes left. In the next call UINT32_MAX + 2 would wrap to 1 in
	// 32 bits and pass a check made on the sum.
	EXPECT_EQ(vantorel_buffer_remove_chunk(&d, 3, 3), ret_error) << "past the content";
	EXPECT_EQ(vantorel_buffer_remove_chunk(&d, UINT32_MAX, 2), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion `"), std::string::npos);
	EXPECT_EQ(d.text(), "01567");
	EXPECT_EQ(vantorel_buffer_remove_chunk(&d, 0, 5), ret_ok);
	EXPECT_EQ(d.text(), "");
	EXPECT_TRUE(d.terminated());
}

TEST(BufferEdit, RemoveString)
{
	struct Case {
		const char *content, *text, *expected;
	};
	const Case cases[] = {
		{"aabb", "ab", ""},             /* removals create new occurrences */
		{"xaabbx", "ab", "xx"},
		{"a--b--c", "--", "abc"},
		{"hello", "xyz", "hello"},
		{"abc", "abc", ""},
		{"ab", "abc", "ab"},
		{"", "ab", ""},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		Buffer b(c.content);
		EXPECT_EQ(vantorel_buffer_remove_string(&b, c.text, int(strlen(c.text))), ret_ok);
		EXPECT_EQ(b.text(), c.expected);
	}

	/* An empty text is everywhere: removing it must not loop for ever. */
	Buffer b("abc");
	EXPECT_EQ(vantorel_buffer_remove_string(&b, "", 0), ret_ok);
	EXPECT_EQ(b.text(), "abc");

	/* The search stops at the first zero byte of the content. */
	Buffer z(std::string("ab\0ab", 5));
	EXPECT_EQ(vantorel_buffer_remove_string(&z, "ab", 2), ret_ok);
	EXPECT_EQ(z.text(), std::string("\0ab", 3));
}

/* The leftmost occurrence removed again and again, as the operation is
 * defined; the operation itself must get there in one pass. */
std::string remove_repeatedly(std::string text, const std::string &needle)
{
	// The search starts again at the beginning because a removal can join an occurrence that
	// starts before the place removed. The needle must not be empty: it would be found at 0 for
	// ever.
	for (size_t at; (at = text.find(needle)) != std::string::npos;)
		text.erase(at, needle.size());
	return text;
}

TEST(BufferEdit, RemoveStringMatchesRepeatedRemoval)
{
	/* Self-overlapping needles are where an order of removal shows. */
	const char *needles[] = {"ab", "aba", "aab", "abab", "a", "abcab"};
	// The fixed seed makes every run test the same texts, so a failure can be repeated.
	uint32_t x = 12345;
	for (const char *needle : needles) {
		for (int round = 0; round < 300; round++) {
			std::string text;
			size_t len = size_t(round % 24);
			for (size_t i = 0; i < len; i++) {
				x = x * 1103515245u + 12345u;
				// Takes the higher bits, since the low bits of such a generator repeat after short
				// periods. Three letters keep the texts dense with full and partial occurrences of
				// the needles.
				text += char('a' + (x >> 16) % 3);
			}
			Buffer b(text);
			ASSERT_EQ(vantorel_buffer_remove_string(&b, needle, int(strlen(needle))), ret_ok);
			ASSERT_EQ(b.text(), remove_repeatedly(text, needle)) << text << " without " << needle;
			// An empty result may come from a buffer that never had storage, so the terminator is
			// asked for only when there is content.
			ASSERT_TRUE(b->len == 0 || b.terminated());
		}
	}
}

/* Nested occurrences: every removal creates the next one.  Repeated
 * search-and-move costs the square of the length here (hours for 8 MiB);
 * one pass is done at once. */
TEST(BufferEdit, RemoveStringNestedLargeInput)
{
	const size_t half = 4u << 20;
	// At first "ab" occurs once, at the seam between the halves. Each removal brings the next pair
	// together, four million times over.
	Buffer b(std::string(half, 'a') + std::string(half, 'b') + "tail");
	ASSERT_EQ(vantorel_buffer_remove_string(&b, "ab", 2), ret_ok);
	EXPECT_EQ(b.text(), "tail");

	/* Bytes after a zero byte are not searched, and still follow. */
	Buffer z(std::string(half, 'a') + std::string(half, 'b') + std::string("\0ab", 3));
	ASSERT_EQ(vantorel_buffer_remove_string(&z, "ab", 2), ret_ok);
	EXPECT_EQ(z.text(), std::string("\0ab", 3));
	EXPECT_TRUE(z.terminated());
}

TEST(BufferEdit, CharacterEdits)
{
	Buffer d("a//b///c/");
	EXPECT_EQ(vantorel_buffer_remove_dups(&d, '/'), ret_ok);
	EXPECT_EQ(d.text(), "a/b/c/");
	Buffer one("/");
	EXPECT_EQ(vantorel_buffer_remove_dups(&one, '/'), ret_ok);
	EXPECT_EQ(one.text(), "/");
	Buffer lead("//x");
	EXPECT_EQ(vantorel_buffer_remove_dups(&lead, '/'), ret_ok);
	EXPECT_EQ(lead.text(), "/x");

	Buffer s("a.b.c");
	EXPECT_EQ(vantorel_buffer_swap_chars(&s, '.', '/'), ret_ok);
	EXPECT_EQ(s.text(), "a/b/c");

	// '@' and '[' are the neighbours of 'A' and 'Z' in ASCII and catch a range that is off by one.
	// The byte 0xC4 must pass through unchanged, as it is no ASCII letter.
	Buffer l("MiXeD 123 \xC4Z@[");
	EXPECT_EQ(vantorel_buffer_to_lowcase(&l), ret_ok);
	EXPECT_EQ(l.text(), "mixed 123 \xC4z@[");
}

TEST(BufferEdit, Trim)
{
	const char *cases[][2] = {
		{"  a b \t\r\n", "a b"}, {"\r\n\t ", ""}, {"x", "x"}, {"\tx", "x"}, {"x ", "x"}, {"", ""},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c[0]);
		Buffer b(c[0]);
		EXPECT_EQ(vantorel_buffer_trim(&b), ret_ok);
		EXPECT_EQ(b.text(), c[1]);
		if (b->buf) {
			EXPECT_TRUE(b.terminated());
		}
	}
}

TEST(BufferEdit, UnescapeUri)
{
	struct Case {
		std::string content, expected;
	};
	// An escape that is cut short or has no hexadecimal digits stays as it stands. "%00" becomes a
	// space and not a zero byte, so decoding cannot plant an early end in the text. "%2541" gives
	// "%41", because decoded output is not decoded again.
	const Case cases[] = {
		{"a%20b", "a b"},
		{"%41%62%63", "Abc"},
		{"%7e%7E", "~~"},
		{"100%", "100%"},
		{"50%2", "50%2"},
		{"%zz%", "%zz%"},
		{"%00x", " x"},
		{"%2541", "%41"},           /* one pass only */
		{"a+b", "a+b"},
		{"plain", "plain"},
		{"%e9t%C3%A9", "\xe9t\xc3\xa9"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		Buffer b(c.content);
		EXPECT_EQ(vantorel_buffer_unescape_uri(&b), ret_ok);
		EXPECT_EQ(b.text(), c.expected);
		// Each decoded escape shortens the text by two bytes, so the terminator has to be written
		// anew at the shorter length.
		EXPECT_TRUE(b.terminated());
	}
	Buffer none;
	// A buffer without storage is an error here, unlike in drop_ending and move_to_begin, which
	// accept it.
	EXPECT_EQ(vantorel_buffer_unescape_uri(&none), ret_error);
}

TEST(BufferEdit, ReplaceString)
{
	struct Case {
		const char *content, *from, *to, *expected;
	};
	// The cases cover a replacement that is shorter, empty and longer. In "a-b-c" the inserted
	// "--" contains the text searched for, so the search has to go on behind it or it would never
	// end.
	const Case cases[] = {
		{"xxx", "x", "", ""},
		{"a-b-c", "-", "--", "a--b--c"},
		{"aaaa", "aa", "b", "bb"},              /* non-overlapping, left to right */
		{"one two one", "one", "1", "1 two 1"},
		{"abc", "abc", "xyz!", "xyz!"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.content);
		Buffer b(c.content);
		EXPECT_EQ(vantorel_buffer_replace_string(&b, c.from, int(strlen(c.from)), c.to,
		                                         int(strlen(c.to))), ret_ok);
		EXPECT_EQ(b.text(), c.expected);
		EXPECT_TRUE(b.terminated());
	}

	Buffer same("hello");
	char *storage = same->buf;
	cuint_t size = same->size;
	// With nothing to replace the call still succeeds, and it must leave the very same block in
	// place, not an equal copy.
	EXPECT_EQ(vantorel_buffer_replace_string(&same, "zz", 2, "y", 1), ret_ok);
	EXPECT_EQ(same->buf, storage);
	EXPECT_EQ(same->size, size);
	EXPECT_EQ(same.text(), "hello");

	Buffer none;
	// Refused arguments give ret_deny: no storage, an empty search text, a negative length and a
	// null pointer. The content is checked after the whole series to show that no refusal changed
	// it.
	EXPECT_EQ(vantorel_buffer_replace_string(&none, "a", 1, "b", 1), ret_deny);
	EXPECT_EQ(vantorel_buffer_replace_string(&same, "", 0, "b", 1), ret_deny);
	EXPECT_EQ(vantorel_buffer_replace_string(&same, "l", 1, "b", -1), ret_deny);
	EXPECT_EQ(vantorel_buffer_replace_string(&same, nullptr, 1, "b", 1), ret_deny);
	EXPECT_EQ(same.text(), "hello");
}

TEST(BufferEdit, SubstituteString)
{
	Buffer src("a&b&c");
	Buffer dst("old content");
	// The destination's old content is replaced, not extended, and the source stays as it was.
	EXPECT_EQ(vantorel_buffer_substitute_string(&src, &dst, "&", 1, "&amp;", 5), ret_ok);
	EXPECT_EQ(dst.text(), "a&amp;b&amp;c");
	EXPECT_EQ(src.text(), "a&b&c");
	EXPECT_TRUE(dst.terminated());

	// When nothing matches, the destination ends up empty and holds no copy of the source. A
	// caller has to look at the return value and go on with the source itself.
	EXPECT_EQ(vantorel_buffer_substitute_string(&src, &dst, "#", 1, "x", 1), ret_not_found);
	EXPECT_EQ(dst.text(), "");

	Buffer all("zz");
	// The result is empty here too, but with ret_ok: the return value alone tells a text that was
	// wholly removed from one without a match.
	EXPECT_EQ(vantorel_buffer_substitute_string(&all, &dst, "z", 1, "", 0), ret_ok);
	EXPECT_EQ(dst.text(), "");

	Buffer no_storage;
	EXPECT_EQ(vantorel_buffer_substitute_string(&src, &no_storage, "&", 1, "x", 1), ret_deny);
	EXPECT_EQ(vantorel_buffer_substitute_string(&no_storage, &dst, "&", 1, "x", 1), ret_deny);
	EXPECT_EQ(vantorel_buffer_substitute_string(&src, &dst, "", 0, "x", 1), ret_deny);
}

/* ------------------------------------------------------------- queries */

TEST(BufferQuery, ComparisonsDecideOnLengthFirst)
{
	Buffer b("b");
	// "b" sorts before "aa" because it is shorter, although 'b' is greater than 'a'. The order is
	// therefore not alphabetical and should not be used to sort text for display.
	EXPECT_EQ(vantorel_buffer_cmp(&b, "aa", 2), -1);

	Buffer upper("ABC"), lower("abc"), other("abd");
	EXPECT_EQ(vantorel_buffer_case_cmp_buf(&upper, &lower), 0);
	EXPECT_EQ(vantorel_buffer_case_cmp(&upper, "aBc", 3), 0);
	EXPECT_NE(vantorel_buffer_cmp_buf(&upper, &lower), 0);
	EXPECT_LT(vantorel_buffer_cmp_buf(&lower, &other), 0);
	EXPECT_GT(vantorel_buffer_case_cmp_buf(&other, &upper), 0);
	EXPECT_EQ(vantorel_buffer_cmp(&lower, "abc", 3), 0);
	EXPECT_GT(vantorel_buffer_cmp(&lower, "ab", 2), 0);

	Buffer none, empty("");
	// A buffer without storage and one with an empty text count as equal, so the null pointer must
	// not be handed on to a byte comparison.
	EXPECT_EQ(vantorel_buffer_cmp_buf(&none, &empty), 0);
	EXPECT_EQ(vantorel_buffer_case_cmp(&none, "", 0), 0);

	/* Only ASCII letters fold. */
	Buffer latin("\xC4");
	// 0xC4 and 0xE4 differ by 0x20 just as 'A' and 'a' do, so folding by that bit alone, or by a
	// Latin-1 locale, would wrongly make them equal.
	EXPECT_NE(vantorel_buffer_case_cmp(&latin, "\xE4", 1), 0);
}

TEST(BufferQuery, EndsAndSpans)
{
	Buffer b("path/");
	EXPECT_EQ(vantorel_buffer_is_ending(&b, '/'), 1);
	EXPECT_EQ(vantorel_buffer_is_ending(&b, 'h'), 0);
	EXPECT_EQ(vantorel_buffer_end_char(&b), '/');
	Buffer none;
	// end_char answers '\0' for a buffer without storage, but is_ending must still say no: there
	// is no last character, not even a zero one.
	EXPECT_EQ(vantorel_buffer_is_ending(&none, '\0'), 0);
	EXPECT_EQ(vantorel_buffer_end_char(&none), '\0');

	Buffer s("  \tkey: value");
	// The results are counts from the given offset and not positions: from 3, "key" gives 3
	// although the colon stands at offset 6. A start equal to len is allowed and gives 0.
	EXPECT_EQ(vantorel_buffer_cnt_spn(&s, 0, " \t"), 3u);
	EXPECT_EQ(vantorel_buffer_cnt_spn(&s, 3, " \t"), 0u);
	EXPECT_EQ(vantorel_buffer_cnt_cspn(&s, 3, ":"), 3u);
	EXPECT_EQ(vantorel_buffer_cnt_cspn(&s, 3, "#"), s->len - 3);
	EXPECT_EQ(vantorel_buffer_cnt_spn(&s, s->len, " "), 0u);
	EXPECT_EQ(vantorel_buffer_cnt_cspn(&none, 0, ":"), 0u);
}

/* A fake buffer over part of a text has no terminator at its end: the spans
 * must stop at `len`, never read on to a zero byte somewhere behind it.  The
 * bytes sit at the very end of their heap block, so the sanitizer build sees
 * any read past them. */
TEST(BufferQuery, SpansStayInsideAFakeBuffer)
{
	const std::string bytes = "  \t  key:value";
	// Allocates the 14 bytes of text and no more, leaving no room for a terminator.
	char *block = static_cast<char *>(malloc(bytes.size()));
	ASSERT_NE(block, nullptr);
	memcpy(block, bytes.data(), bytes.size());

	vantorel_buffer_t view;
	vantorel_buffer_fake(&view, block, 5);            /* only the blanks */
	EXPECT_EQ(vantorel_buffer_cnt_spn(&view, 0, " \t"), 5u);
	EXPECT_EQ(vantorel_buffer_cnt_spn(&view, 3, " "), 2u);
	// The block does hold a colon, at offset 8, but that is outside the view of 5 bytes and must
	// not be found.
	EXPECT_EQ(vantorel_buffer_cnt_cspn(&view, 0, ":"), 5u);

	vantorel_buffer_fake(&view, block, cuint_t(bytes.size()));
	EXPECT_EQ(vantorel_buffer_cnt_spn(&view, 0, " \t"), 5u);
	EXPECT_EQ(vantorel_buffer_cnt_cspn(&view, 5, ":"), 3u);
	EXPECT_EQ(vantorel_buffer_cnt_cspn(&view, 9, ":"), 5u) << "no colon up to the end";
	// Every letter of "value" is in the set, so nothing but the length can end this count.
	EXPECT_EQ(vantorel_buffer_cnt_spn(&view, 9, "aeluv"), 5u);
	free(block);

	/* A zero byte inside the content is no member of any set. */
	Buffer z(std::string("ab\0ab:", 6));
	// A set given as a C string ends in a zero byte itself, and a lookup that counts that byte
	// would run on through the content's zero to 5. The complement below has to cross the same
	// byte and stop at the colon.
	EXPECT_EQ(vantorel_buffer_cnt_spn(&z, 0, "ab"), 2u);
	EXPECT_EQ(vantorel_buffer_cnt_cspn(&z, 0, ":"), 5u);
}

/* ----------------------------------------------------- reading, dumping */

TEST(BufferRead, ReadFileAppendsBytesAsTheyAre)
{
	vantorel_test::TempDir dir;
	// These bytes would suffer in a text-mode read: on Windows CR LF would be folded and 0x1a
	// taken as the end. The length 21 takes in the literal's own terminator, so the data also ends
	// in a zero byte.
	std::string content("line\r\nbinary\0\x1a\xff end\n", 21);
	std::string path = dir.write("data.bin", content);

	Buffer b("head:");
	EXPECT_EQ(vantorel_buffer_read_file(&b, path.c_str()), ret_ok);
	EXPECT_EQ(b.text(), "head:" + content);
	EXPECT_TRUE(b.terminated());

	std::string big(300000, 'q');
	// One byte that differs in the long uniform run makes a block that was lost, repeated or put
	// in the wrong place visible in the comparison.
	big[123456] = '\n';
	Buffer c;
	EXPECT_EQ(vantorel_buffer_read_file(&c, dir.write("big", big).c_str()), ret_ok);
	EXPECT_EQ(c.text(), big);

	Buffer e;
	// An empty file is a success, not an end-of-file result as with a descriptor.
	EXPECT_EQ(vantorel_buffer_read_file(&e, dir.write("empty", "").c_str()), ret_ok);
	EXPECT_EQ(e.text(), "");

	Buffer d("keep");
	// On POSIX a directory can be opened for reading, so a successful open is not enough to accept
	// the path.
	EXPECT_EQ(vantorel_buffer_read_file(&d, dir.path().c_str()), ret_error) << "a directory";
	EXPECT_EQ(vantorel_buffer_read_file(&d, (dir.path() + "/missing").c_str()), ret_error);
	EXPECT_EQ(d.text(), "keep");

	/* A file that cannot fit behind the content is refused before reading. */
	HugeClaim h(UINT32_MAX - 10, UINT32_MAX - 4);
	// The file has 21 bytes and the claimed length leaves 10 below the 32-bit limit.
	EXPECT_EQ(vantorel_buffer_read_file(&h.b, path.c_str()), ret_nomem);
	h.expect_unchanged(UINT32_MAX - 10, UINT32_MAX - 4);
}

TEST(BufferRead, ReadFromDescriptorOutcomes)
{
	Pipe p;
	// So few bytes fit in the pipe at once, so the write returns although nothing is reading yet.
	ASSERT_EQ(write(p.fd[1], "hello world", 11), 11);

	Buffer b("<");
	size_t got = 999;
	// The count is an upper limit: 5 bytes are taken and the other 6 stay in the pipe for the next
	// call.
	EXPECT_EQ(vantorel_buffer_read_from_fd(&b, p.fd[0], 5, &got), ret_ok);
	EXPECT_EQ(got, 5u);
	EXPECT_EQ(b.text(), "<hello");
	EXPECT_TRUE(b.terminated());
	// A short read is a success. The call returns the 6 bytes at hand and does not wait for the
	// 100 it was allowed.
	EXPECT_EQ(vantorel_buffer_read_from_fd(&b, p.fd[0], 100, &got), ret_ok);
	EXPECT_EQ(got, 6u);
	EXPECT_EQ(b.text(), "<hello world");

	// With the writing end still open, a read from the empty pipe would block and not report the
	// end.
	p.close_write();
	got = 999;
	EXPECT_EQ(vantorel_buffer_read_from_fd(&b, p.fd[0], 100, &got), ret_eof);
	EXPECT_EQ(got, 999u) << "written only on success";
	EXPECT_EQ(b.text(), "<hello world");

	int closed = p.fd[0];
	p.close_read();
	// A failed read gives the same result as the end of data, so a caller cannot tell the two
	// apart by the return value.
	EXPECT_EQ(vantorel_buffer_read_from_fd(&b, closed, 10, &got), ret_eof) << "bad descriptor";
	EXPECT_EQ(got, 999u);
}

TEST(BufferDump, HexadecimalRows)
{
	// The 19 bytes make one full row of 16 and a row of 3. In the text column the space and 0x01
	// appear as a dot, while 0x7f is printed as it is.
	Buffer b(std::string("Hello, world!\x01\x7f ABC", 19));
	testing::internal::CaptureStdout();
	// A length of -1 stands for the whole content.
	EXPECT_EQ(vantorel_buffer_print_debug(&b, -1), ret_ok);
	std::string out = testing::internal::GetCapturedStdout();
	EXPECT_EQ(out,
	          "00000000 4865 6c6c 6f2c 2077 6f72 6c64 2101 7f20 Hello,.world!.\x7f.\r\n"
	          "00000010 4142 43                                 ABC             \r\n");

	testing::internal::CaptureStdout();
	// A positive length cuts the dump off. The short row is padded in both columns, so the text
	// column starts at the same place in every row.
	EXPECT_EQ(vantorel_buffer_print_debug(&b, 3), ret_ok);
	EXPECT_EQ(testing::internal::GetCapturedStdout(),
	          "00000000 4865 6c                                 Hel             \r\n");

	testing::internal::CaptureStdout();
	EXPECT_EQ(vantorel_buffer_print_debug(&b, 0), ret_ok);
	Buffer none;
	EXPECT_EQ(vantorel_buffer_print_debug(&none, -1), ret_ok);
	EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

} // namespace
