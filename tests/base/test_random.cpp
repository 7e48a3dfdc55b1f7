/* The system random source: every byte asked for is written, and two
 * draws are independent. */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/random.h"

TEST(Random, FillsWholeBuffersOfAnySize)
{
	/* Sizes around the per-call limits of the platform sources. */
	for (size_t len : {size_t(1), size_t(16), size_t(255), size_t(256), size_t(257), size_t(1 << 20)}) {
		std::vector<unsigned char> a(len, 0), b(len, 0);
		ASSERT_EQ(vantorel_random_bytes(a.data(), len), ret_ok) << len;
		ASSERT_EQ(vantorel_random_bytes(b.data(), len), ret_ok) << len;
		if (len >= 16) {
			EXPECT_NE(a, b) << len;
		}
		if (len >= 256) {
			/* An unwritten tail would stay zero: every 16-byte block of a
			 * large draw must hold a non-zero byte. */
			for (size_t off = 0; off + 16 <= len; off += 16) {
				bool any = false;
				for (size_t i = off; i < off + 16; i++)
					any |= a[i] != 0;
				ASSERT_TRUE(any) << "block at " << off << " of " << len;
			}
		}
	}
}

TEST(Random, DrawsDoNotRepeat)
{
	std::set<std::string> seen;
	for (int i = 0; i < 1000; i++) {
		unsigned char bytes[16];
		ASSERT_EQ(vantorel_random_bytes(bytes, sizeof(bytes)), ret_ok);
		EXPECT_TRUE(seen.insert(std::string(reinterpret_cast<char *>(bytes), sizeof(bytes))).second);
	}
}

TEST(Random, EmptyRequestAndMissingBuffer)
{
	EXPECT_EQ(vantorel_random_bytes(NULL, 0), ret_ok);
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_random_bytes(NULL, 4), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion"), std::string::npos);
}
