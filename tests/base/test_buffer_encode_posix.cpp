/* Base64 against Python's base64 module and the base64 command, both
 * run as processes of the host. */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/buffer.h"
#include "base/buffer_encode.h"
#include "tests/base/buffer_encode_test.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::base64_decoded;
using vantorel_test::base64_of;
using vantorel_test::Buf;
using vantorel_test::hex_of;
using vantorel_test::random_bytes;
using vantorel_test::str;

/* The test's own reading of hexadecimal, independent of the code under test. */
static std::string bytes_of_hex(const std::string &h)
{
	std::string out;
	for (size_t i = 0; i + 1 < h.size(); i += 2)
		out += (char)std::stoi(h.substr(i, 2), nullptr, 16);
	return out;
}

/* Both directions against Python's base64 module, one process for all
 * inputs: its standard encoding, and its line-broken MIME encoding, which
 * our decoder must read through. */
TEST(Base64, MatchesPythonBothWays)
{
	std::mt19937 gen(1987);
	std::vector<std::string> inputs;
	for (size_t len = 0; len <= 130; len++)
		inputs.push_back(random_bytes(gen, len));
	for (int i = 0; i < 200; i++)
		inputs.push_back(random_bytes(gen, gen() % 3000));

	std::string request;
	for (const auto &in : inputs)
		request += hex_of(in) + " " + base64_of(in) + "\n";

	const char *script =
		"import base64, sys\n"
		"for line in sys.stdin:\n"
		"    data_hex, ours = (line.rstrip('\\n').split(' ') + [''])[:2]\n"
		"    data = bytes.fromhex(data_hex)\n"
		"    print(base64.b64encode(data).decode(),\n"
		"          base64.b64decode(ours).hex(),\n"
		"          base64.encodebytes(data).hex())\n";
	auto peer = vantorel_test::run_process({vantorel_test::python_program(), "-c", script}, request);
	ASSERT_EQ(peer.exit_code, 0);

	std::istringstream lines(peer.out);
	size_t compared = 0;
	for (const auto &in : inputs) {
		std::string line;
		ASSERT_TRUE(std::getline(lines, line)) << "python stopped after " << compared;
		std::istringstream fields(line + " ");
		std::string encoded, decoded_hex, mime_hex;
		std::getline(fields, encoded, ' ');
		std::getline(fields, decoded_hex, ' ');
		std::getline(fields, mime_hex, ' ');
		EXPECT_EQ(base64_of(in), encoded) << "length " << in.size();
		EXPECT_EQ(bytes_of_hex(decoded_hex), in) << "length " << in.size();
		std::string mime = bytes_of_hex(mime_hex);
		EXPECT_EQ(base64_decoded(mime), in) << "length " << in.size();
		compared++;
	}
	EXPECT_EQ(compared, inputs.size());
}

TEST(Base64, MatchesTheBase64Command)
{
	std::mt19937 gen(2045);
	std::string data = random_bytes(gen, 10000);

	auto encoded = vantorel_test::run_process({"base64", "-w", "0"}, data);
	ASSERT_EQ(encoded.exit_code, 0);
	EXPECT_EQ(base64_of(data), encoded.out);

	auto decoded = vantorel_test::run_process({"base64", "-d"}, base64_of(data));
	ASSERT_EQ(decoded.exit_code, 0);
	EXPECT_EQ(decoded.out, data);

	/* Its default output breaks lines every 76 characters. */
	auto wrapped = vantorel_test::run_process({"base64"}, data);
	ASSERT_EQ(wrapped.exit_code, 0);
	ASSERT_NE(wrapped.out.find('\n'), std::string::npos);
	EXPECT_EQ(base64_decoded(wrapped.out), data);
}
