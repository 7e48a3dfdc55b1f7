/* Validators: the base record and its dispatch, Basic and Digest
 * credential parsing, and the Digest response checked against the
 * published example and against an independent MD5 computation. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/buffer_encode.h"
#include "server/connection.h"
#include "server/validator.h"
#include "tests/support/process.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::str;

namespace {

int plugin_free_calls = 0;

ret_t plugin_free(void *validator)
{
	plugin_free_calls++;
	return vantorel_validator_free_base(static_cast<vantorel_validator_t *>(validator));
}

ret_t check_good(vantorel_validator_t *, vantorel_connection_t *)
{
	return ret_ok;
}

ret_t add_realm_line(vantorel_validator_t *, vantorel_connection_t *, vantorel_buffer_t *buf)
{
	return vantorel_buffer_add(buf, "X-Realm: test\r\n", 15);
}

vantorel_plugin_info_validator_t test_info = {{vantorel_validator, NULL, NULL, "test"}, http_auth_basic};

vantorel_validator_t *new_validator(vantorel_validator_props_t *props = NULL)
{
	vantorel_validator_t *v = static_cast<vantorel_validator_t *>(calloc(1, sizeof(vantorel_validator_t)));
	EXPECT_EQ(vantorel_validator_init_base(v, props, &test_info), ret_ok);
	v->module.free = plugin_free;
	return v;
}

/* A validator released at scope end, and a connection whose parsed
 * method the Digest computation reads. */
struct Digest {
	vantorel_validator_t  *v    = new_validator();
	vantorel_connection_t *conn = static_cast<vantorel_connection_t *>(calloc(1, sizeof(vantorel_connection_t)));
	Digest() { conn->header.method = http_get; }
	~Digest()
	{
		vantorel_validator_free(v);
		free(conn);
	}
	ret_t parse(const std::string &text) { return vantorel_validator_parse_digest(v, text.data(), cuint_t(text.size())); }
};

/* The example exchange published with the Digest scheme (RFC 2617, 3.5). */
const std::string published_answer =
	"username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
	"uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
	"response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

std::string md5_hex(const std::string &text)
{
	Buf b(text);
	vantorel_buffer_encode_md5_digest(&b);
	return b.s();
}

} // namespace

/* ------------------------------------------------------ base and dispatch */

TEST(Validator, BaseRecordAndDispatch)
{
	vantorel_validator_props_t props;
	ASSERT_EQ(vantorel_validator_props_init_base(&props, NULL), ret_ok);
	EXPECT_EQ(props.valid_methods, http_auth_nothing);

	vantorel_validator_t *v = new_validator(&props);
	EXPECT_EQ(v->module.info, &test_info.plugin);
	EXPECT_EQ(v->module.props, &props.base);
	EXPECT_EQ(v->check, nullptr);
	EXPECT_EQ(v->user.len, 0u);

	Buf headers;
	EXPECT_EQ(vantorel_validator_check(v, NULL), ret_error);
	EXPECT_EQ(vantorel_validator_add_headers(v, NULL, &headers), ret_error);
	v->check       = check_good;
	v->add_headers = add_realm_line;
	EXPECT_EQ(vantorel_validator_check(v, NULL), ret_ok);
	EXPECT_EQ(vantorel_validator_add_headers(v, NULL, &headers), ret_ok);
	EXPECT_EQ(headers.s(), "X-Realm: test\r\n");

	vantorel_buffer_add(&v->user, "alice", 5);
	vantorel_buffer_add(&v->nc, "00000001", 8);
	plugin_free_calls = 0;
	EXPECT_EQ(vantorel_validator_free(v), ret_ok); /* the sanitizer build sees any buffer left */
	EXPECT_EQ(plugin_free_calls, 1);
}

TEST(Validator, FreeWithoutRecordOrRelease)
{
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_validator_free(NULL), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion `validator!=NULL' failed"), std::string::npos);

	vantorel_validator_t *v = new_validator();
	v->module.free = NULL;
	EXPECT_EQ(vantorel_validator_free(v), ret_error);
	EXPECT_EQ(vantorel_validator_free_base(v), ret_ok);
}

TEST(Validator, PropertiesReleaseThroughTheirFunction)
{
	auto *props = static_cast<vantorel_validator_props_t *>(calloc(1, sizeof(vantorel_validator_props_t)));
	ASSERT_EQ(vantorel_validator_props_init_base(props, [](vantorel_module_props_t *p) {
		return vantorel_validator_props_free_base(reinterpret_cast<vantorel_validator_props_t *>(p));
	}), ret_ok);
	EXPECT_EQ(vantorel_module_props_free(&props->base), ret_ok);
}

/* ---------------------------------------------------------------- Basic */

TEST(Validator, ParseBasic)
{
	struct {
		std::string decoded;
		ret_t       expected;
		std::string user, passwd;
	} cases[] = {
		{"Aladdin:open sesame", ret_ok, "Aladdin", "open sesame"},
		{"user:pa:ss:word", ret_ok, "user", "pa:ss:word"}, /* the password may hold colons */
		{":secret", ret_ok, "", "secret"},
		{"user:", ret_ok, "user", ""},
		{"no colon at all", ret_error, "", ""},
		{"", ret_error, "", ""},
		/* Each field is bounded at 1024 bytes. */
		{std::string(1024, 'u') + ":" + std::string(1024, 'p'), ret_ok, std::string(1024, 'u'), std::string(1024, 'p')},
		{std::string(1025, 'u') + ":secret", ret_error, "", ""},
		{"user:" + std::string(1025, 'p'), ret_error, "", ""},
	};
	for (auto &c : cases) {
		Buf plain(c.decoded), encoded;
		vantorel_buffer_encode_base64(&plain, &encoded);
		vantorel_validator_t *v = new_validator();
		EXPECT_EQ(vantorel_validator_parse_basic(v, encoded.b.buf ? encoded.b.buf : "", encoded.b.len), c.expected)
			<< c.decoded;
		if (c.expected == ret_ok) {
			EXPECT_EQ(str(v->user), c.user);
			EXPECT_EQ(str(v->passwd), c.passwd);
		}
		vantorel_validator_free(v);
	}
}

/* The credentials are the Base64 token and nothing else: the decoder
 * would skip what follows, so "<valid>$$$" would be read as valid. */
TEST(Validator, ParseBasicTakesOneBase64TokenOnly)
{
	Buf plain("Aladdin:open sesame"), encoded;
	vantorel_buffer_encode_base64(&plain, &encoded);
	const std::string token = str(encoded.b);
	struct { std::string value; ret_t expected; } cases[] = {
		{token, ret_ok},
		{token + "  \t", ret_ok},              /* white space after the token */
		{token + "$$$", ret_error},
		{token + " x", ret_error},
		{"QWxh ZGRpbjpvcGVuIHNlc2FtZQ==", ret_error},
		{token + "=", ret_error},               /* padding beyond the group */
		{"QWxhZGRpbjpvcGVuIHNlc2FtZQ", ret_ok}, /* unpadded */
		{"QWxhZGRpbjpvcGVuIHNlc2FtZ", ret_error},
		{"=QWxhZGRpbjpvcGVuIHNlc2FtZQ==", ret_error},
	};
	for (auto &c : cases) {
		vantorel_validator_t *v = new_validator();
		EXPECT_EQ(vantorel_validator_parse_basic(v, c.value.data(), cuint_t(c.value.size())), c.expected) << c.value;
		vantorel_validator_free(v);
	}
}

/* --------------------------------------------------------------- Digest */

/* Only what the challenge offers is computed: MD5, with "auth" or no qop;
 * any other algorithm or qop is denied, not checked as MD5. */
TEST(Validator, DigestAnswersOutsideTheChallengeAreDenied)
{
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"));
	const std::string base = "username=u, realm=r, nonce=n, uri=/, response=x";
	struct { std::string extra; ret_t expected; } cases[] = {
		{"", ret_ok},
		{", algorithm=MD5", ret_ok},
		{", algorithm=\"md5\"", ret_ok},
		{", algorithm=SHA-256", ret_deny},
		{", algorithm=MD5-sess", ret_deny},
		{", algorithm=MD", ret_deny},
		{", qop=auth, nc=00000001, cnonce=c", ret_ok},
		{", qop=auth-int, nc=00000001, cnonce=c", ret_deny},
		{", qop=auth", ret_deny},                     /* qop needs nc and cnonce */
	};
	for (auto &c : cases) {
		Digest d;
		ASSERT_EQ(d.parse(base + c.extra), ret_ok);
		Buf out;
		EXPECT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), c.expected) << c.extra;
	}
}

TEST(Validator, ParseDigestFields)
{
	Digest d;
	ASSERT_EQ(d.parse(published_answer), ret_ok);
	EXPECT_EQ(str(d.v->user), "Mufasa");
	EXPECT_EQ(str(d.v->realm), "testrealm@host.com");
	EXPECT_EQ(str(d.v->nonce), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
	EXPECT_EQ(str(d.v->uri), "/dir/index.html");
	EXPECT_EQ(str(d.v->qop), "auth");
	EXPECT_EQ(str(d.v->nc), "00000001");
	EXPECT_EQ(str(d.v->cnonce), "0a4f113b");
	EXPECT_EQ(str(d.v->response), "6629fae49393a05397450978507c4ef1");
	EXPECT_EQ(d.v->algorithm.len, 0u);
}

TEST(Validator, ParseDigestQuotedUnquotedAndLineBreaks)
{
	Digest quoted, plain;
	ASSERT_EQ(quoted.parse("username=\"bob\",realm=\"r\",nonce=\"abc\",uri=\"/x\",algorithm=\"MD5\""), ret_ok);
	ASSERT_EQ(plain.parse("  username=bob,\r\n realm=r,\r\n\tnonce=abc,  uri=/x, algorithm=MD5\r\n"), ret_ok);
	for (Digest *d : {&quoted, &plain}) {
		EXPECT_EQ(str(d->v->user), "bob");
		EXPECT_EQ(str(d->v->realm), "r");
		EXPECT_EQ(str(d->v->uri), "/x");
		EXPECT_EQ(str(d->v->algorithm), "MD5");
	}
	/* A tab is not skipped: it stays part of the item, whose key then
	 * is not known. */
	EXPECT_EQ(str(quoted.v->nonce), "abc");
	EXPECT_EQ(plain.v->nonce.len, 0u);
}

TEST(Validator, ParseDigestSkipsItemsItCannotRead)
{
	Digest d;
	ASSERT_EQ(d.parse("nc, opaque=\"zz\", uri=/a, stale=false, nonce"), ret_ok);
	EXPECT_EQ(d.v->nc.len, 0u);     /* known key without "=" */
	EXPECT_EQ(str(d.v->uri), "/a"); /* parsing went on after it */
	EXPECT_EQ(d.v->nonce.len, 0u);
}

TEST(Validator, ParseDigestCutsAtCommasAndAppendsRepeats)
{
	Digest d;
	ASSERT_EQ(d.parse("uri=\"/a,b\", realm=one, realm=two"), ret_ok);
	EXPECT_EQ(str(d.v->uri), "/a");
	EXPECT_EQ(str(d.v->realm), "onetwo");
}

TEST(Validator, DigestResponseOfThePublishedExample)
{
	Digest d;
	ASSERT_EQ(d.parse(published_answer), ret_ok);
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life")), out("left over");
	ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
	EXPECT_EQ(out.s(), "6629fae49393a05397450978507c4ef1");

	Buf good("Circle Of Life"), bad("circle of life");
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_ok);
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &bad, d.conn), ret_deny);

	/* The method is part of the answer. */
	d.conn->header.method = http_post;
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_deny);
}

TEST(Validator, DigestShortFormWithoutQop)
{
	/* Expected values computed with an independent MD5 implementation. */
	Digest d;
	ASSERT_EQ(d.parse("username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
	                  "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\""),
	          ret_ok);
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life")), out;
	ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
	EXPECT_EQ(out.s(), "670fd8c2df070c60b045671b8b24ff02");
	Buf good("Circle Of Life");
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_ok);

	d.conn->header.method = http_post;
	ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
	EXPECT_EQ(out.s(), "606b58711e1cc9535f12f39968f07304");
}

TEST(Validator, DigestRefusalsComputeNothing)
{
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life")), empty, good("Circle Of Life");
	struct {
		std::string answer;
		ret_t       response, check;
	} cases[] = {
		{"username=u, realm=r, nonce=n, response=x", ret_deny, ret_deny},          /* no uri */
		{"username=u, realm=r, uri=/, response=x", ret_deny, ret_deny},            /* no nonce */
		{"realm=r, nonce=n, uri=/, response=x", ret_ok, ret_deny},                 /* no user */
		{"username=u, nonce=n, uri=/, response=x", ret_ok, ret_deny},              /* no realm */
	};
	for (auto &c : cases) {
		Digest d;
		ASSERT_EQ(d.parse(c.answer), ret_ok);
		Buf out;
		EXPECT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), c.response) << c.answer;
		EXPECT_EQ(vantorel_validator_digest_response(d.v, &empty, &out, d.conn), ret_deny) << c.answer;
		EXPECT_EQ(vantorel_validator_digest_response(d.v, NULL, &out, d.conn), ret_deny) << c.answer;
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), c.check) << c.answer;
	}

	/* A method without a name cannot be answered. */
	Digest d;
	ASSERT_EQ(d.parse(published_answer), ret_ok);
	d.conn->header.method = http_unknown;
	Buf out;
	EXPECT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_error);
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_deny);
}

TEST(Validator, DigestFieldsLongerThan1024BytesAreRefused)
{
	const std::string longest(1024, 'n'), too_long(1025, 'n');
	struct {
		std::string answer;
		ret_t       expected;
	} cases[] = {
		{"nonce=\"" + longest + "\", uri=/", ret_ok},
		{"nonce=\"" + too_long + "\", uri=/", ret_error},
		{"username=" + too_long, ret_error},
		{"response=\"" + too_long + "\"", ret_error},
		/* A repeated key adds to its field, so the bound is on the sum. */
		{"cnonce=" + std::string(600, 'c') + ", cnonce=" + std::string(600, 'c'), ret_error},
		/* Items that are not read are not bounded here. */
		{"opaque=\"" + too_long + "\", nonce=n", ret_ok},
	};
	for (auto &c : cases) {
		Digest d;
		EXPECT_EQ(d.parse(c.answer), c.expected) << c.answer.substr(0, 40);
	}
}

/* The check answers by the whole response: a prefix of the right one, the
 * right one with more after it, or one wrong byte anywhere are refused. */
TEST(Validator, DigestCheckComparesTheWholeResponse)
{
	const std::string right = "6629fae49393a05397450978507c4ef1";
	std::vector<std::string> wrong = {right.substr(0, 31), right + "0", "", right.substr(0, 16)};
	for (size_t i = 0; i < right.size(); i += 5) {
		std::string w = right;
		w[i] = w[i] == '0' ? '1' : '0';
		wrong.push_back(w);
	}
	std::string upper = right;
	for (char &c : upper)
		c = char(toupper(c));
	wrong.push_back(upper);

	Buf good("Circle Of Life");
	{
		Digest d;
		ASSERT_EQ(d.parse(published_answer), ret_ok);
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_ok);
	}
	std::string base = published_answer.substr(0, published_answer.find("response="));
	for (auto &w : wrong) {
		Digest d;
		ASSERT_EQ(d.parse(base + "response=\"" + w + "\""), ret_ok);
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_deny) << w;
	}
}

#ifndef _WIN32
/* Random users, realms, passwords, nonces, URIs, methods and qualities of
 * protection: every response this module computes and accepts is the one
 * Python's hashlib computes from the same fields. */
TEST(Validator, DigestAgreesWithPythonOnRandomInputs)
{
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

	std::mt19937 rng(20261221);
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
		bool qop = i % 3 != 0;
		s.qop    = qop ? "auth" : "";
		s.nc     = qop ? text(8, 8, true) : "";
		s.cnonce = qop ? text(1, 32, true) : "";
		auto m   = methods[size_t(i) % 5];
		s.method = m.first;
		s.method_name = m.second;
		samples.push_back(s);
		input << hex(s.user) << ',' << hex(s.realm) << ',' << hex(s.pw) << ',' << hex(s.method_name) << ','
		      << hex(s.uri) << ',' << hex(s.nonce) << ',' << hex(s.nc) << ',' << hex(s.cnonce) << ',' << hex(s.qop)
		      << '\n';
	}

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

		Buf password(s.pw), a1(md5_hex(s.user + ":" + s.realm + ":" + s.pw)), out;
		ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
		EXPECT_EQ(out.s(), expected);
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &password, d.conn), ret_ok);
		Buf other(s.pw + "x");
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &other, d.conn), ret_deny);
	}
}
#endif
