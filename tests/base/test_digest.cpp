/* MD5, SHA-1, CRC-32 and the MD5 password crypt: published test vectors,
 * then thousands of random inputs against libcrypto and zlib, and the
 * crypt against the openssl command. */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/crc32.h"
#include "base/md5.h"
#include "base/md5_crypt.h"
#include "base/sha1.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

#ifdef VANTOREL_TEST_HAVE_LIBCRYPTO
# include <openssl/evp.h>
#endif
#ifdef VANTOREL_TEST_HAVE_ZLIB
# include <zlib.h>
#endif

using vantorel_test::to_hex;

namespace {

/* Hashes `data` fed in pieces of the given sizes (the rest in one go). */
std::string md5_hex(const std::string &data, const std::vector<size_t> &pieces = {})
{
	// Lowercase hex MD5 of the whole input. The pieces must not add up to more than the data: pos
	// would pass the end and data.size() - pos would wrap round to a huge count.
	MD5Context ctx;
	unsigned char digest[16];
	MD5Init(&ctx);
	size_t pos = 0;
	for (size_t n : pieces) {
		MD5Update(&ctx, data.data() + pos, (unsigned)n);
		pos += n;
	}
	MD5Update(&ctx, data.data() + pos, (unsigned)(data.size() - pos));
	MD5Final(digest, &ctx);
	return to_hex(digest, 16);
}

// Works as md5_hex does, with the same limit on the pieces, but the counts go in as int, so each
// piece and the rest must also fit a non-negative int.
std::string sha1_hex(const std::string &data, const std::vector<size_t> &pieces = {})
{
	SHA_INFO ctx;
	unsigned char digest[20];
	sha_init(&ctx);
	size_t pos = 0;
	for (size_t n : pieces) {
		sha_update(&ctx, data.data() + pos, (int)n);
		pos += n;
	}
	sha_update(&ctx, data.data() + pos, (int)(data.size() - pos));
	sha_final(&ctx, digest);
	return to_hex(digest, 20);
}

struct digest_vector {
	std::string input;
	const char *md5;
	const char *sha1;
};

const std::string million_a(1000000, 'a');

} // namespace

TEST(Digest, PublishedVectors)
{
	const digest_vector vectors[] = {
		{"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
		{"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
		{"message digest", "f96b697d7cb7938d525a2f31aaf161d0", "c12252ceda8be8994d5fa0290a47231c1d16aae3"},
		{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		 "8215ef0796a20bcaaae116d3876c664a", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
		{"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
		 "57edf4a22be3c955ac49da2e2107b67a", "50abf5706a150990a08b2c5ea40fa0e585554732"},
		{million_a, "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
	};
	for (const auto &v : vectors) {
		EXPECT_EQ(md5_hex(v.input), v.md5) << "length " << v.input.size();
		EXPECT_EQ(sha1_hex(v.input), v.sha1) << "length " << v.input.size();
		/* The same input fed a byte at a time, then in odd pieces. */
		if (v.input.size() < 200) {
			// One piece per byte uses up all the data, so the closing update inside the helpers
			// gets a count of zero. For the empty input the list is empty too, and that
			// zero-length update is the only one.
			std::vector<size_t> bytes(v.input.size(), 1);
			EXPECT_EQ(md5_hex(v.input, bytes), v.md5);
			EXPECT_EQ(sha1_hex(v.input, bytes), v.sha1);
		}
	}
	// The pieces end at offsets 0, 1, 64, 128, 193, 200, 327 and 300327. They cover an empty
	// update, one that fills a pending block exactly, a whole block on a block edge, a block and
	// one byte over, and a short piece added to pending input. The remaining 699673 bytes go in as
	// the rest.
	std::vector<size_t> odd = {0, 1, 63, 64, 65, 7, 127, 300000};
	EXPECT_EQ(md5_hex(million_a, odd), "7707d6ae4e027c70eea2a935c2296f21");
	EXPECT_EQ(sha1_hex(million_a, odd), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Digest, Md5TransformIsOneCompressionStep)
{
	/* The padded empty message is one block: 0x80, then zeros. */
	uint32_t state[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	// MD5 reads its words low byte first, so the 0x80 byte is the low byte of word 0. The last two
	// words hold the message length in bits, which is zero here.
	uint32_t block[16] = {0x80};
	MD5Transform(state, block);
	unsigned char digest[16];
	// The digest is the four state words written low byte first: byte 5, for example, is state[1]
	// >> 8.
	for (int i = 0; i < 16; i++)
		digest[i] = (unsigned char)(state[i / 4] >> (8 * (i % 4)));
	EXPECT_EQ(to_hex(digest, 16), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Digest, Md5FinalWipesTheContext)
{
	MD5Context ctx;
	unsigned char digest[16];
	MD5Init(&ctx);
	// Fifteen bytes do not fill a 64-byte block, so the password itself is still pending in the
	// context when MD5Final runs.
	MD5Update(&ctx, "secret password", 15);
	MD5Final(digest, &ctx);
	const MD5Context zero = {};
	// The whole object is compared, so clearing only the chaining state and leaving the buffered
	// input would fail.
	EXPECT_EQ(memcmp(&ctx, &zero, sizeof(ctx)), 0);
}

TEST(Digest, ShaUpdateRefusesANegativeCount)
{
	SHA_INFO ctx;
	unsigned char digest[20];
	sha_init(&ctx);
	sha_update(&ctx, "abc", 3);
	testing::internal::CaptureStderr();
	sha_update(&ctx, "xyz", -1);
	std::string err = testing::internal::GetCapturedStderr();
	sha_final(&ctx, digest);
	// This is the published digest of "abc": the refused call must leave the context as it was,
	// and the process must carry on after the report.
	EXPECT_EQ(to_hex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
	EXPECT_NE(err.find("assertion `count >= 0' failed"), std::string::npos) << err;
}

TEST(Crc32, CheckValueAndPieces)
{
	EXPECT_EQ(crc32_sz("123456789", 9), 0xcbf43926u);
	EXPECT_EQ(crc32_sz("", 0), 0u);
	EXPECT_EQ(crc32_sz(nullptr, 0), 0u);
	// Zero is the CRC of no data, so continuing from it equals starting afresh.
	EXPECT_EQ(crc32_partial_sz(0, "123456789", 9), 0xcbf43926u);

	const std::string text = "The quick brown fox jumps over the lazy dog";
	EXPECT_EQ(crc32_sz(text.data(), text.size()), 0x414fa339u);
	// Both ends are included, so each part is empty once. A finished CRC is itself the value to
	// continue from, with no separate closing step.
	for (size_t half = 0; half <= text.size(); half++) {
		crc_t first = crc32_sz(text.data(), half);
		EXPECT_EQ(crc32_partial_sz(first, text.data() + half, text.size() - half), 0x414fa339u)
			<< "split at " << half;
	}
}

/* Random lengths from 0 to 4 KiB, with extra weight on the lengths around
 * the 64-byte block edges where padding changes shape. */
TEST(Digest, RandomInputsMatchPeers)
{
	// The fixed seed lets a failing run be repeated with the same standard library.
	std::mt19937 gen(20261221);
	std::uniform_int_distribution<int> byte(0, 255);
	std::vector<size_t> lengths;
	// Padding needs one byte and an 8-byte length: 55 bytes still fit one block (55 + 1 + 8 = 64),
	// 56 need a second. Lengths 54 to 66 cross that point and the edge itself, and likewise for
	// the next three edges.
	for (size_t edge = 64; edge <= 256; edge += 64)
		for (size_t len = edge - 10; len <= edge + 2; len++)
			lengths.push_back(len);
	for (int i = 0; i < 3000; i++)
		lengths.push_back(gen() % 4097);

	size_t compared = 0;
	for (size_t len : lengths) {
		std::string data(len, '\0');
		for (auto &c : data)
			c = (char)byte(gen);

		/* Feed in two random pieces: exercises the pending-input paths. */
		std::vector<size_t> pieces = {len ? gen() % (len + 1) : 0};
		std::string ours_md5 = md5_hex(data, pieces);
		std::string ours_sha1 = sha1_hex(data, pieces);
		// The cut may be 0 or len, so either part can be empty.
		size_t cut = pieces[0];
		crc_t ours_crc = crc32_partial_sz(crc32_sz(data.data(), cut), data.data() + cut, len - cut);
		ASSERT_EQ(ours_crc, crc32_sz(data.data(), len)) << "length " << len;

#ifdef VANTOREL_TEST_HAVE_LIBCRYPTO
		unsigned char peer[EVP_MAX_MD_SIZE];
		unsigned int peer_len = 0;
		ASSERT_EQ(EVP_Digest(data.data(), len, peer, &peer_len, EVP_md5(), nullptr), 1);
		// peer_len comes from libcrypto, so a digest of the wrong length would fail as well.
		ASSERT_EQ(ours_md5, to_hex(peer, peer_len)) << "length " << len;
		ASSERT_EQ(EVP_Digest(data.data(), len, peer, &peer_len, EVP_sha1(), nullptr), 1);
		ASSERT_EQ(ours_sha1, to_hex(peer, peer_len)) << "length " << len;
		compared++;
#endif
#ifdef VANTOREL_TEST_HAVE_ZLIB
		uLong peer_crc = crc32(0L, reinterpret_cast<const Bytef *>(data.data()), (uInt)len);
		ASSERT_EQ(ours_crc, (crc_t)peer_crc) << "length " << len;
		compared++;
#endif
	}
#if defined(VANTOREL_TEST_HAVE_LIBCRYPTO) || defined(VANTOREL_TEST_HAVE_ZLIB)
	// There are 52 edge lengths and 3000 random ones, so a single peer already gives 3052
	// comparisons.
	EXPECT_GT(compared, 3000u);
#else
	GTEST_SKIP() << "neither libcrypto nor zlib available: only self-consistency checked";
#endif
}

/* ---------------------------------------------------------------- crypt */

namespace {

// Returns the crypt text, or "(null)" when md5_crypt does not return the caller's buffer. The
// buffer is filled with X first, so the terminator has to come from md5_crypt and not from memory
// that happened to be zero.
std::string crypt_of(const std::string &pw, const std::string &salt, const char *magic = "$1$")
{
	char out[VANTOREL_MD5_CRYPT_LEN];
	memset(out, 'X', sizeof(out));
	char *r = md5_crypt(pw.c_str(), salt.c_str(), magic, out);
	return r == out ? std::string(out) : std::string("(null)");
}

struct crypt_case {
	std::string password;
	std::string salt;       /* as given to md5_crypt */
	std::string peer_salt;  /* the salt md5_crypt must take from it */
};

// The lengths 15, 16 and 17 lie around the 16-byte MD5 digest, which the algorithm mixes in once
// per 16 password bytes or part of them; 201 bytes need many such rounds.
const crypt_case crypt_cases[] = {
	{"pw", "ab", "ab"},
	{"", "x", "x"},
	{"password", "", ""},
	{"password", "saltsalt", "saltsalt"},
	{"password", "saltsaltEXTRA", "saltsalt"},       /* 8 characters at most */
	{"password", "$1$saltsalt", "saltsalt"},         /* magic prefix skipped */
	{"password", "$1$abc$Ia6lArB5VZ1vMBUaZS0Hk0", "abc"}, /* a whole stored hash */
	{"password", "ab$cd", "ab"},                     /* "$" ends the salt */
	{"password", "$1$$", ""},
	{"a", "12345678", "12345678"},
	{std::string(15, 'p'), "./AZaz09", "./AZaz09"},
	{std::string(16, 'p'), "s", "s"},
	{std::string(17, 'p'), "s", "s"},
	{std::string(200, 'q') + "!", "longpass", "longpass"},
	{"sp ce\ttab \"quote\" 'apos' $dollar", "mixed", "mixed"},
	{"\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "utf8", "utf8"},
};

} // namespace

/* Results computed by the openssl command for two of the cases below, so
 * that builds without it (Windows) still check the algorithm. */
TEST(Md5Crypt, KnownHashes)
{
	EXPECT_EQ(crypt_of("pw", "ab"), "$1$ab$b2XAKzcGJvTR.javvk3280");
	EXPECT_EQ(crypt_of("", "x"), "$1$x$fwjfZtMwarkdetsjiQreU1");
	EXPECT_EQ(crypt_of("pw", "abcdefghij"), "$1$abcdefgh$IQtUouv7y7Q9dRWkQEPCc.");
	/* Checking a stored hash: salt taken from it, same text comes back. */
	EXPECT_EQ(crypt_of("pw", "$1$ab$b2XAKzcGJvTR.javvk3280"), "$1$ab$b2XAKzcGJvTR.javvk3280");
}

TEST(Md5Crypt, MatchesTheOpensslCommand)
{
#ifdef _WIN32
	GTEST_SKIP() << "the openssl command is only run on Linux";
#else
	for (const auto &c : crypt_cases) {
		// The peer gets the salt already reduced, so equal output shows that md5_crypt cut or
		// skipped the right part of c.salt.
		auto peer = vantorel_test::run_process(
			{"openssl", "passwd", "-1", "-salt", c.peer_salt, c.password});
		ASSERT_EQ(peer.exit_code, 0) << "openssl passwd failed for salt '" << c.peer_salt << "'";
		ASSERT_FALSE(peer.out.empty());
		std::string expected = peer.out.substr(0, peer.out.find('\n'));
		EXPECT_EQ(crypt_of(c.password, c.salt), expected)
			<< "password '" << c.password << "' salt '" << c.salt << "'";
	}
#endif
}

TEST(Md5Crypt, OtherMagicPrefixesAndRefusals)
{
	/* Any prefix is used as given, and skipped when the salt repeats it. */
	std::string other = crypt_of("pw", "ab", "$vt9$");
	// Searching backwards from position 0 can only match at the start, so this is a prefix test.
	EXPECT_EQ(other.rfind("$vt9$ab$", 0), 0u) << other;
	// A 16-byte digest at six bits a character takes 22 characters.
	EXPECT_EQ(other.size(), strlen("$vt9$ab$") + 22);
	// The offsets drop "$vt9$ab$" and "$1$ab$", leaving the hash parts. These must differ because
	// the magic is hashed too, not just printed in front.
	EXPECT_NE(other.substr(8), crypt_of("pw", "ab").substr(6));
	EXPECT_EQ(crypt_of("pw", "$vt9$ab", "$vt9$"), other);

	/* Longest magic that still fits: 120 = magic + 8 + "$" + 22 + NUL. */
	std::string magic88(88, 'm');
	EXPECT_EQ(crypt_of("pw", "saltsalt", magic88.c_str()).size(), 119u);

	testing::internal::CaptureStderr();
	std::string magic89(89, 'm');
	// One more character of magic would need 121 bytes, so the call is refused.
	EXPECT_EQ(crypt_of("pw", "saltsalt", magic89.c_str()), "(null)");
	char out[VANTOREL_MD5_CRYPT_LEN];
	// Called directly, since crypt_of takes std::string and cannot pass a null password or salt.
	EXPECT_EQ(md5_crypt(nullptr, "ab", "$1$", out), nullptr);
	EXPECT_EQ(md5_crypt("pw", nullptr, "$1$", out), nullptr);
	EXPECT_EQ(md5_crypt("pw", "ab", nullptr, out), nullptr);
	std::string err = testing::internal::GetCapturedStderr();
	EXPECT_NE(err.find("assertion `"), std::string::npos) << err;
}

TEST(Md5Crypt, OutputMayBeTheStoredHash)
{
	char stored[VANTOREL_MD5_CRYPT_LEN] = "$1$ab$b2XAKzcGJvTR.javvk3280";
	// Salt and output share one buffer, so the salt must be used up or copied before the result is
	// written over it.
	EXPECT_EQ(md5_crypt("pw", stored, "$1$", stored), stored);
	EXPECT_STREQ(stored, "$1$ab$b2XAKzcGJvTR.javvk3280");
	// Here the salt sits at offset 0, just where the output puts "$1$", so writing the prefix
	// early would destroy it. In the stored hash above, "ab" is at offset 3 in both input and
	// output.
	char bare[VANTOREL_MD5_CRYPT_LEN] = "ab";
	EXPECT_EQ(md5_crypt("pw", bare, "$1$", bare), bare);
	EXPECT_STREQ(bare, "$1$ab$b2XAKzcGJvTR.javvk3280");
}
