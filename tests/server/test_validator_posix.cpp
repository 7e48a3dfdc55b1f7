/* Validators on POSIX systems, where the host's Python answers as an
 * independent Digest computation. */
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "server/validator.h"
#include "tests/server/validator_test.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::Digest;
using vantorel_test::md5_hex;
using vantorel_test::str;

/* Random users, realms, passwords, nonces, URIs, methods and qualities of
 * protection: every response this module computes and accepts is the one
 * Python's hashlib computes from the same fields. */
TEST(Validator, DigestAgreesWithPythonOnRandomInputs)
{
	// Each input line carries nine hex fields split by commas, and an empty field decodes to no
	// bytes. Only the newline is stripped, so a line ending in an empty qop still splits into
	// nine. An empty qop selects the formula without nc and cnonce.
	const char *script =
		"import sys, hashlib\n"
		"h = lambda b: hashlib.md5(b).hexdigest().encode()\n"
		"for line in sys.stdin:\n"
		"    user, realm, pw, method, uri, nonce, nc, cnonce, qop = [bytes.fromhex(x) for x in line.rstrip('\\n').split(',')]\n"
		"    ha1 = h(user + b':' + realm + b':' + pw)\n"
		"    ha2 = h(method + b':' + uri)\n"
		"    if qop:\n"
		"        r = h(ha1 + b':' + nonce + b':' + nc + b':' + cnonce + b':' + qop + b':' + ha2)\n"
		"    else:\n"
		"        r = h(ha1 + b':' + nonce + b':' + ha2)\n"
		"    print(r.decode())\n";

	// The fixed seed repeats the same samples on each run of a build, so a failing one can be
	// studied again.
	std::mt19937 rng(20261221);
	// The length is drawn first and a refused byte is drawn again in place, so the text keeps its
	// drawn length. Zero lies outside both ranges.
	auto text = [&](size_t min_len, size_t max_len, bool printable) {
		std::string s(std::uniform_int_distribution<size_t>(min_len, max_len)(rng), ' ');
		for (char &c : s) {
			/* Bytes a parsed field can hold: no quote, comma, CR or LF. */
			do
				c = char(printable ? std::uniform_int_distribution<int>(33, 126)(rng)
				                   : std::uniform_int_distribution<int>(1, 255)(rng));
			while (c == '"' || c == ',' || c == '\r' || c == '\n' || c == ' ');
		}
		return s;
	};
	// Hex keeps raw field bytes from being taken for the commas and line ends of the script's
	// input.
	auto hex = [](const std::string &s) { return vantorel_test::to_hex(reinterpret_cast<const unsigned char *>(s.data()), s.size()); };

	struct sample {
		std::string user, realm, pw, uri, nonce, nc, cnonce, qop;
		vantorel_http_method_t method;
		const char            *method_name;
	};
	const std::pair<vantorel_http_method_t, const char *> methods[] = {
		{http_get, "GET"}, {http_post, "POST"}, {http_put, "PUT"}, {http_delete, "DELETE"}, {http_propfind, "PROPFIND"}};

	std::vector<sample> samples;
	std::ostringstream  input;
	for (int i = 0; i < 200; i++) {
		sample s;
		s.user   = text(1, 40, false);
		s.realm  = text(1, 40, false);
		s.pw     = text(0, 64, false);
		s.uri    = "/" + text(0, 80, true);
		s.nonce  = text(1, 64, true);
		// Indexes 0, 3, 6 and so on leave qop, nc and cnonce empty: 67 of the 200 samples.
		bool qop = i % 3 != 0;
		s.qop    = qop ? "auth" : "";
		s.nc     = qop ? text(8, 8, true) : "";
		s.cnonce = qop ? text(1, 32, true) : "";
		// The method repeats after 5 samples and the qop choice after 3, so 15 samples in a row
		// pair each method with both forms.
		auto m   = methods[size_t(i) % 5];
		s.method = m.first;
		s.method_name = m.second;
		samples.push_back(s);
		input << hex(s.user) << ',' << hex(s.realm) << ',' << hex(s.pw) << ',' << hex(s.method_name) << ','
		      << hex(s.uri) << ',' << hex(s.nonce) << ',' << hex(s.nc) << ',' << hex(s.cnonce) << ',' << hex(s.qop)
		      << '\n';
	}

	// One Python process answers all samples in input order, which lets the loop below pair output
	// lines with samples.
	auto result = vantorel_test::run_process({vantorel_test::python_program(), "-c", script}, input.str());
	ASSERT_EQ(result.exit_code, 0);
	std::istringstream lines(result.out);
	for (const sample &s : samples) {
		std::string expected;
		ASSERT_TRUE(bool(std::getline(lines, expected)));
		SCOPED_TRACE(hex(s.user) + " " + s.method_name);

		std::string answer = "username=\"" + s.user + "\", realm=\"" + s.realm + "\", nonce=\"" + s.nonce +
		                     "\", uri=\"" + s.uri + "\", response=\"" + expected + "\"";
		if (!s.qop.empty())
			answer += ", qop=" + s.qop + ", nc=" + s.nc + ", cnonce=\"" + s.cnonce + "\"";
		Digest d;
		d.conn->header.method = s.method;
		ASSERT_EQ(d.parse(answer), ret_ok);
		ASSERT_EQ(str(d.v->uri), s.uri);

		// The response function takes the hashed user, realm and password, while the check takes
		// the plain password.
		Buf password(s.pw), a1(md5_hex(s.user + ":" + s.realm + ":" + s.pw)), out;
		ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
		EXPECT_EQ(out.s(), expected);
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &password, d.conn), ret_ok);
		// One added byte changes the first hash, even when the password is empty.
		Buf other(s.pw + "x");
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &other, d.conn), ret_deny);
	}
}
