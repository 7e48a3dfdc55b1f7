/* Helpers of the buffer encoding tests: hexadecimal and base64 of a text
 * through the code under test, and random bytes. */
#ifndef VANTOREL_TESTS_BASE_BUFFER_ENCODE_TEST_H
#define VANTOREL_TESTS_BASE_BUFFER_ENCODE_TEST_H

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/buffer.h"
#include "base/buffer_encode.h"
#include "tests/support/support.h"

namespace vantorel_test {

inline std::string hex_of(const std::string &s)
{
	static const char digits[] = "0123456789abcdef";
	std::string out;
	for (unsigned char c : s) {
		out += digits[c >> 4];
		out += digits[c & 15];
	}
	return out;
}

inline std::string random_bytes(std::mt19937 &gen, size_t len)
{
	std::string s(len, '\0');
	for (auto &c : s)
		c = (char)(gen() & 0xff);
	return s;
}

inline std::string base64_of(const std::string &s)
{
	Buf in(s), out;
	EXPECT_EQ(vantorel_buffer_encode_base64(&in, &out), ret_ok);
	return out.s();
}

inline std::string base64_decoded(const std::string &s)
{
	Buf b(s);
	EXPECT_EQ(vantorel_buffer_decode_base64(&b), ret_ok);
	EXPECT_TRUE(b.b.buf == nullptr || b.b.buf[b.b.len] == '\0');
	return b.s();
}

} // namespace vantorel_test

#endif
