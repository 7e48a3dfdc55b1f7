/* Validators: the base record and its dispatch, Basic and Digest
 * credential parsing, and the Digest response checked against the
 * published example. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/buffer_encode.h"
#include "server/connection.h"
#include "server/validator.h"
#include "tests/server/validator_test.h"
#include "tests/support/support.h"

using vantorel_test::add_realm_line;
using vantorel_test::Buf;
using vantorel_test::check_good;
using vantorel_test::Digest;
using vantorel_test::md5_hex;
using vantorel_test::new_validator;
using vantorel_test::plugin_free_calls;
using vantorel_test::published_answer;
using vantorel_test::str;
using vantorel_test::test_info;


/* ------------------------------------------------------ base and dispatch */

TEST(Validator, BaseRecordAndDispatch)
{
	// The record lives on the stack and gets no release function. The validator keeps a pointer to
	// its base, as checked below, so props must outlive v.
	vantorel_validator_props_t props;
	ASSERT_EQ(vantorel_validator_props_init_base(&props, NULL), ret_ok);
	EXPECT_EQ(props.valid_methods, http_auth_nothing);

	vantorel_validator_t *v = new_validator(&props);
	EXPECT_EQ(v->module.info, &test_info.plugin);
	EXPECT_EQ(v->module.props, &props.base);
	EXPECT_EQ(v->check, nullptr);
	EXPECT_EQ(v->user.len, 0u);

	Buf headers;
	// With no handler set, both dispatch calls return ret_error instead of calling through a null
	// pointer. Once the handlers are assigned, the same calls reach them and pass on their result.
	EXPECT_EQ(vantorel_validator_check(v, NULL), ret_error);
	EXPECT_EQ(vantorel_validator_add_headers(v, NULL, &headers), ret_error);
	v->check       = check_good;
	v->add_headers = add_realm_line;
	EXPECT_EQ(vantorel_validator_check(v, NULL), ret_ok);
	EXPECT_EQ(vantorel_validator_add_headers(v, NULL, &headers), ret_ok);
	EXPECT_EQ(headers.s(), "X-Realm: test\r\n");

	// The fields are filled so that the free has buffers to release.
	vantorel_buffer_add(&v->user, "alice", 5);
	vantorel_buffer_add(&v->nc, "00000001", 8);
	// The counter is shared by the tests that use this helper, so it is set to zero just before
	// the call it measures.
	plugin_free_calls = 0;
	EXPECT_EQ(vantorel_validator_free(v), ret_ok); /* the sanitizer build sees any buffer left */
	EXPECT_EQ(plugin_free_calls, 1);
}

TEST(Validator, FreeWithoutRecordOrRelease)
{
	testing::internal::CaptureStderr();
	// The failed assertion prints a message and returns ret_error; it does not end the process, so
	// the test can go on.
	EXPECT_EQ(vantorel_validator_free(NULL), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion `validator!=NULL' failed"), std::string::npos);

	vantorel_validator_t *v = new_validator();
	// Without a release function the free reports ret_error and leaves the record to the caller.
	// That is why free_base can, and must, be called on it afterwards.
	v->module.free = NULL;
	EXPECT_EQ(vantorel_validator_free(v), ret_error);
	EXPECT_EQ(vantorel_validator_free_base(v), ret_ok);
}

TEST(Validator, PropertiesReleaseThroughTheirFunction)
{
	// The record is on the heap here because the release function handed to init_base is the only
	// thing in this test that gives it up.
	auto *props = static_cast<vantorel_validator_props_t *>(calloc(1, sizeof(vantorel_validator_props_t)));
	ASSERT_EQ(vantorel_validator_props_init_base(props, [](vantorel_module_props_t *p) {
		// A lambda without captures converts to the plain function pointer that init_base takes.
		// The cast back from the base pointer holds only while base is the first member of the
		// validator properties.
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
	// Each case is encoded first, so the table can show the credentials in plain text, and each
	// gets a new validator, so no field carries over from the case before.
	for (auto &c : cases) {
		Buf plain(c.decoded), encoded;
		vantorel_buffer_encode_base64(&plain, &encoded);
		vantorel_validator_t *v = new_validator();
		// The encoded buffer may have no memory when the plain text is empty, so an empty string
		// of length 0 is passed in place of a null pointer.
		EXPECT_EQ(vantorel_validator_parse_basic(v, encoded.b.buf ? encoded.b.buf : "", encoded.b.len), c.expected)
			<< c.decoded;
		// The fields are compared on success only; what a refused value leaves in them is not laid
		// down here.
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
	// These 19 bytes encode to 26 characters and two "=". Without the padding, the last two
	// characters still yield one byte, so the 26-character form is accepted. With 25 characters a
	// single one is left over, whose 6 bits cannot fill a byte, so that form is refused.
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
	// This is the hash of user, realm and password joined by colons. It is passed in ready-made,
	// so it need not match the user and realm in the answers below.
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"));
	// The response "x" is no valid digest, yet ret_ok is expected: digest_response computes the
	// answer and does not compare it with the one received.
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
		// Parsing accepts every one of these answers, so the denial has to come from
		// digest_response. The name of the algorithm is compared whole but without regard to case:
		// "md5" passes and "MD" does not.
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
	// The example names no algorithm, so the field stays empty, and digest_response treats that as
	// MD5.
	EXPECT_EQ(d.v->algorithm.len, 0u);
}

TEST(Validator, ParseDigestQuotedUnquotedAndLineBreaks)
{
	Digest quoted, plain;
	// Neither answer has a response field, and both still parse. The parser does not ask for a
	// complete set of fields; missing ones are found when the digest is computed or checked.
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
	// Unknown keys such as "opaque" and "stale" are passed over without an error. The closing
	// "nonce" checks that a known key without a value is also harmless at the very end of the
	// input.
	ASSERT_EQ(d.parse("nc, opaque=\"zz\", uri=/a, stale=false, nonce"), ret_ok);
	EXPECT_EQ(d.v->nc.len, 0u);     /* known key without "=" */
	EXPECT_EQ(str(d.v->uri), "/a"); /* parsing went on after it */
	EXPECT_EQ(d.v->nonce.len, 0u);
}

TEST(Validator, ParseDigestCutsAtCommasAndAppendsRepeats)
{
	Digest d;
	// The text is cut at commas before quotes are looked at. The first item is uri="/a, which
	// gives "/a", and the rest, b", has no equals sign and is skipped. The second realm is added
	// to the first, giving "onetwo".
	ASSERT_EQ(d.parse("uri=\"/a,b\", realm=one, realm=two"), ret_ok);
	EXPECT_EQ(str(d.v->uri), "/a");
	EXPECT_EQ(str(d.v->realm), "onetwo");
}

TEST(Validator, DigestResponseOfThePublishedExample)
{
	Digest d;
	ASSERT_EQ(d.parse(published_answer), ret_ok);
	// The output buffer starts with text in it to show that the digest replaces the old content
	// and is not appended to it.
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life")), out("left over");
	ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
	EXPECT_EQ(out.s(), "6629fae49393a05397450978507c4ef1");

	Buf good("Circle Of Life"), bad("circle of life");
	// Unlike digest_response, digest_check takes the plain password and forms the first hash
	// itself from the parsed user and realm. A change of letter case in the password is enough for
	// a denial.
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_ok);
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &bad, d.conn), ret_deny);

	/* The method is part of the answer. */
	d.conn->header.method = http_post;
	// The parsed answer is the same as before; only the method on the connection has changed, so
	// it must be read anew at each check.
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_deny);
}

TEST(Validator, DigestShortFormWithoutQop)
{
	/* Expected values computed with an independent MD5 implementation. */
	Digest d;
	// Without qop, the older form of the digest applies: the hash covers the first hash, the nonce
	// and the hash of method and uri, leaving out nc, cnonce and qop. The result therefore differs
	// from the published one although user, realm, nonce and uri are the same.
	ASSERT_EQ(d.parse("username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
	                  "uri=\"/dir/index.html\", response=\"670fd8c2df070c60b045671b8b24ff02\""),
	          ret_ok);
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life")), out;
	ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
	EXPECT_EQ(out.s(), "670fd8c2df070c60b045671b8b24ff02");
	Buf good("Circle Of Life");
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_ok);

	d.conn->header.method = http_post;
	// The same buffer is used again without being cleaned, so the new digest must replace the
	// first.
	ASSERT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_ok);
	EXPECT_EQ(out.s(), "606b58711e1cc9535f12f39968f07304");
}

TEST(Validator, DigestRefusalsComputeNothing)
{
	Buf a1(md5_hex("Mufasa:testrealm@host.com:Circle Of Life")), empty, good("Circle Of Life");
	// The two results differ where the user or realm is missing. digest_response gets both inside
	// a1 and needs only nonce and uri from the answer, so it succeeds. digest_check has to build
	// a1 from the parsed fields and denies.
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
		// An empty or null first hash is denied whatever the answer holds, even in the two cases
		// where the call above succeeds.
		EXPECT_EQ(vantorel_validator_digest_response(d.v, &empty, &out, d.conn), ret_deny) << c.answer;
		EXPECT_EQ(vantorel_validator_digest_response(d.v, NULL, &out, d.conn), ret_deny) << c.answer;
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), c.check) << c.answer;
	}

	/* A method without a name cannot be answered. */
	Digest d;
	ASSERT_EQ(d.parse(published_answer), ret_ok);
	d.conn->header.method = http_unknown;
	Buf out;
	// digest_response reports this as ret_error, but digest_check turns it into ret_deny, so its
	// caller sees a plain refusal.
	EXPECT_EQ(vantorel_validator_digest_response(d.v, &a1, &out, d.conn), ret_error);
	EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_deny);
}

TEST(Validator, DigestFieldsLongerThan1024BytesAreRefused)
{
	// The two lengths sit on either side of the bound: 1024 bytes still fit and 1025 do not. The
	// repeated cnonce below has two parts that would each fit, but together they make 1200.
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
		// The message shows just the first 40 characters, enough to tell the key without printing
		// a thousand repeated letters.
		EXPECT_EQ(d.parse(c.answer), c.expected) << c.answer.substr(0, 40);
	}
}

/* The check answers by the whole response: a prefix of the right one, the
 * right one with more after it, or one wrong byte anywhere are refused. */
TEST(Validator, DigestCheckComparesTheWholeResponse)
{
	const std::string right = "6629fae49393a05397450978507c4ef1";
	// The correct digest has 32 characters, so these are one too few, one too many, none at all
	// and exactly half. A comparison bounded by the shorter length would accept some of them.
	std::vector<std::string> wrong = {right.substr(0, 31), right + "0", "", right.substr(0, 16)};
	// Steps of five change one character at positions 0, 5 and so on up to 30, so differences
	// early, midway and late are all tried.
	for (size_t i = 0; i < right.size(); i += 5) {
		std::string w = right;
		// A '0' becomes '1' and anything else becomes '0', so the character always changes and the
		// text stays valid hexadecimal of the right length.
		w[i] = w[i] == '0' ? '1' : '0';
		wrong.push_back(w);
	}
	std::string upper = right;
	for (char &c : upper)
		c = char(toupper(c));
	// In upper case the text stands for the same hexadecimal number but is still refused: the
	// comparison is by character, not by value.
	wrong.push_back(upper);

	Buf good("Circle Of Life");
	{
		// The correct response is accepted first, which shows that the denials below come from the
		// response alone and not from another field or the password.
		Digest d;
		ASSERT_EQ(d.parse(published_answer), ret_ok);
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_ok);
	}
	// The old response has to be cut off, along with anything after it, because a repeated key is
	// appended to its field. Leaving it in would test the right digest with the wrong one joined
	// to its end.
	std::string base = published_answer.substr(0, published_answer.find("response="));
	for (auto &w : wrong) {
		Digest d;
		// The empty response parses without error too, so it is digest_check that must turn it
		// down.
		ASSERT_EQ(d.parse(base + "response=\"" + w + "\""), ret_ok);
		EXPECT_EQ(vantorel_validator_digest_check(d.v, &good, d.conn), ret_deny) << w;
	}
}
