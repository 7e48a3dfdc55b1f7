/* Request checks, handler set-up and the response head, on connection
 * records whose request head is given as text: ranges, keep-alive,
 * Basic and Digest credentials against a validator of this file, the
 * user directory, the error handler's clean slate, and the head the
 * engine builds around a handler and an encoder. */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/bogotime.h"
#include "base/buffer_encode.h"
#include "base/init.h"
#include "base/version.h"
#include "server/connection.h"
#include "server/connection_send.h"
#include "server/connection_setup.h"
#include "server/encoder.h"
#include "server/handler.h"
#include "server/handler_error.h"
#include "server/server.h"
#include "server/validator.h"
#include "server/virtual_server.h"
#include "tests/server/server_test.h"

using namespace vantorel_test;

namespace {

// The text goes in by its counted size, so a zero byte inside it would not cut it short.
void add_str(vantorel_buffer_t *buf, const std::string &text)
{
	vantorel_buffer_add(buf, text.data(), text.size());
}

/* ------------------------------------------------- a validator and an encoder */

ret_t check_secret(vantorel_validator_t *validator, vantorel_connection_t *conn)
{
	Buf secret("secret");
	// A Digest request brings a hash and no password, so the library works out the expected
	// response from the known secret. A Basic request leaves the plain password in passwd, which
	// the last line compares.
	if (conn->req_auth_type == http_auth_digest)
		return vantorel_validator_digest_check(validator, &secret, conn);
	return str(validator->passwd) == "secret" ? ret_ok : ret_deny;
}

ret_t validator_free(void *validator)
{
	return vantorel_validator_free_base(static_cast<vantorel_validator_t *>(validator));
}

// The engine calls this through entry.validator_new_func, and digest() calls it directly. The
// record is zeroed before the base set-up, and it belongs to the caller, who releases it through
// module.free.
ret_t validator_new(vantorel_validator_t **out, vantorel_module_props_t *)
{
	vantorel_validator_t *v = static_cast<vantorel_validator_t *>(calloc(1, sizeof(vantorel_validator_t)));
	vantorel_validator_init_base(v, NULL, NULL);
	v->check       = check_secret;
	v->support     = vantorel_http_auth_t(http_auth_basic | http_auth_digest);
	v->module.free = validator_free;
	*out = v;
	return ret_ok;
}

ret_t encoder_headers(vantorel_encoder_t *, vantorel_buffer_t *buf)
{
	// 24 is the length of the line with its CR LF; it must change together with the text.
	return vantorel_buffer_add(buf, "Content-Encoding: test\r\n", 24);
}

// Enough for encoders that the tests take from calloc and that own nothing else.
ret_t encoder_free(void *enc)
{
	free(enc);
	return ret_ok;
}

// Tells a single length line (1) from none (0) or a doubled one (2). Each search starts one byte
// past the last match, so the loop moves on and ends.
int lengths_in(const std::string &head)
{
	int n = 0;
	for (size_t at = head.find("Content-Length"); at != std::string::npos; at = head.find("Content-Length", at + 1))
		n++;
	return n;
}

/* A handler record that only states what it supports and its lines. */
struct FakeHandler {
	// Must stay the first member: fake_add_headers gets a pointer to this field and casts it back
	// to the whole FakeHandler.
	vantorel_handler_t handler;
	std::string        lines;
};

ret_t fake_add_headers(vantorel_handler_t *hdl, vantorel_buffer_t *buf)
{
	// The lines are copied as they stand, so a test must write each CR LF itself; an empty string
	// adds nothing.
	const std::string &lines = reinterpret_cast<FakeHandler *>(hdl)->lines;
	return vantorel_buffer_add(buf, lines.data(), lines.size());
}

// Does nothing because the fixture owns the FakeHandler and deletes it in TearDown.
ret_t fake_free(void *)
{
	return ret_ok;
}

// Holds a configured server and one connection record without a socket. A test gives a request
// head to request(), puts a handler on the connection with handler(), sets the fields of its case
// and reads the built head from head(). request() takes the fake handler off again, so handler()
// has to follow it.
class Setup : public testing::Test {
protected:
	vantorel_server_t     *srv  = NULL;
	vantorel_connection_t *conn = NULL;
	// Made by the first call of handler() and then reused; NULL in tests that never call it.
	FakeHandler           *fake = NULL;

	void SetUp() override
	{
		vantorel_init();
		// The cached clock must hold a time before a head is built, since the Expires line is
		// reckoned from it.
		vantorel_bogotime_update();
		ASSERT_EQ(vantorel_server_new(&srv), ret_ok);
		Buf text("vserver!1!nick = default\nvserver!1!document_root = /srv/www\n"
		         "vserver!1!user_dir = public_html\n"
		         "vserver!1!rule!1!match = default\nvserver!1!rule!1!handler = vs_handler\n"
		         "server!module_dir = " + test_module_dir() + "\nserver!module_deps = " + test_module_dir() + "\n");
		std::string errors = stderr_of([&] { ASSERT_EQ(vantorel_server_read_config_string(srv, &text), ret_ok); });
		// The fixture reads a configuration but starts no server, so it fills in these two strings
		// for the response head itself. With the timeout of 5 this one becomes "Keep-Alive:
		// timeout=5", which the head tests look for.
		vantorel_buffer_add_va(&srv->timeout_header, "Keep-Alive: timeout=%d\r\n", srv->timeout);
		vantorel_version_add_simple(&srv->server_string, srv->server_token);
		ASSERT_EQ(vantorel_connection_new(&conn), ret_ok);
		conn->server  = srv;
		// The list's prev link leads to its last entry, which is the one virtual server configured
		// above.
		conn->vserver = VANTOREL_LIST_ENTRY(srv->vservers.prev, vantorel_virtual_server_t, list_node);
	}

	void TearDown() override
	{
		// The fake is deleted before the connection is freed, so the connection must let go of it
		// first or it would hold a dangling pointer.
		if (fake != NULL && conn->handler == &fake->handler)
			conn->handler = NULL;
		delete fake;
		// The connection points to the server and its virtual server, so it goes before them.
		vantorel_connection_free(conn);
		vantorel_server_free(srv);
	}

	/* Interprets `head` as the connection's request. */
	void request(const std::string &head)
	{
		// Taken off before the cleaning, so that the connection does not dispose of a handler the
		// fixture still owns and reuses.
		if (fake != NULL && conn->handler == &fake->handler)
			conn->handler = NULL;
		vantorel_connection_clean(conn);
		// Cleaning a connection keeps pipelined input, so the buffer is emptied separately;
		// otherwise bytes of an earlier head could stand before this one.
		vantorel_buffer_clean(&conn->incoming_header);
		vantorel_buffer_add(&conn->incoming_header, head.data(), head.size());
		ASSERT_EQ(vantorel_connection_get_request(conn), ret_ok) << head;
	}

	// The base is set up once per test. Later calls change what the fake supports and its lines,
	// then put it back on the connection.
	void handler(cuint_t support, const std::string &lines = "")
	{
		if (fake == NULL) {
			fake = new FakeHandler();
			vantorel_handler_init_base(&fake->handler, conn, NULL, NULL);
			fake->handler.add_headers = fake_add_headers;
			fake->handler.module.free = fake_free;
		}
		fake->handler.support = support;
		fake->lines           = lines;
		conn->handler         = &fake->handler;
	}

	// Returns the head as text. Several calls in one test each give a whole new head, with nothing
	// left of the one before.
	std::string head()
	{
		EXPECT_EQ(vantorel_connection_build_header(conn), ret_ok);
		return str(conn->buffer);
	}
};

/* ----------------------------------------------------------------- range */

TEST_F(Setup, RangesKeepWhichBoundsWereGiven)
{
	// The two flags are needed because 0 is both a real bound and the value of a missing one:
	// "0-499" and "-499" both give 0 and 499 and differ in start_given alone. Of several ranges
	// the first is kept. 2147483648 is one more than an int32_t holds, so it is refused on either
	// side.
	struct Case {
		const char *value;
		ret_t       ret;
		int32_t     start, end;
		bool        start_given, end_given;
	} cases[] = {
		{"bytes=0-499", ret_ok, 0, 499, true, true},   {"bytes=-499", ret_ok, 0, 499, false, true},
		{"bytes=100-", ret_ok, 100, 0, true, false},   {"bytes=0-0", ret_ok, 0, 0, true, true},
		{"bytes=0-10,20-30", ret_ok, 0, 10, true, true},
		{"bytes=5-3", ret_error, 0, 0, false, false},  {"bytes=-", ret_error, 0, 0, false, false},
		{"bytes=-0", ret_error, 0, 0, false, false},   {"bytes=2147483648-", ret_error, 0, 0, false, false},
		{"bytes=0-2147483648", ret_error, 0, 0, false, false}, {"bytes=a-5", ret_error, 0, 0, false, false},
	};
	for (const Case &test : cases) {
		request(std::string("GET / HTTP/1.1\r\nHost: a\r\nRange: ") + test.value + "\r\n\r\n");
		handler(hsupport_range);
		conn->error_code = http_ok;
		EXPECT_EQ(vantorel_connection_parse_range(conn), test.ret) << test.value;
		// For a refused value the table's bounds are mere fillers and are not compared.
		if (test.ret != ret_ok) {
			EXPECT_EQ(conn->error_code, http_range_not_satisfiable) << test.value;
			continue;
		}
		EXPECT_EQ(conn->range_start, test.start) << test.value;
		EXPECT_EQ(conn->range_end, test.end) << test.value;
		EXPECT_EQ(bool(conn->range_start_given), test.start_given) << test.value;
		EXPECT_EQ(bool(conn->range_end_given), test.end_given) << test.value;
	}

	// The same value was refused above; here the handler lacks range support, so the header has no
	// effect.
	request("GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=5-3\r\n\r\n");
	handler(hsupport_length);
	EXPECT_EQ(vantorel_connection_parse_range(conn), ret_ok) << "ignored without range support";
}

/* ------------------------------------------------------------- keep-alive */

TEST_F(Setup, KeepAliveDecision)
{
	// The grant counts the requests still to come after the present one, so a maximum of 4 gives
	// 3. HTTP/1.1 keeps the connection unless told to close, while HTTP/1.0 has to ask for it.
	srv->keepalive_max = 4;
	struct Case {
		const char *head;
		uint32_t    keepalive;
	} cases[] = {
		{"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 3},
		{"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 0},
		{"GET / HTTP/1.0\r\n\r\n", 0},
		{"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 3},
	};
	for (const Case &test : cases) {
		request(test.head);
		// Each case starts like the first request of a connection: nothing granted yet and nothing
		// used up.
		conn->keepalive       = 0;
		conn->keepalive_spent = false;
		vantorel_connection_set_keepalive(conn);
		EXPECT_EQ(conn->keepalive, test.keepalive) << test.head;
	}

	/* A connection that used its requests up is not granted new ones. */
	request(cases[0].head);
	conn->keepalive       = 0;
	// A count of 0 stands for a new connection as well as a used-up one; this flag tells them
	// apart.
	conn->keepalive_spent = true;
	vantorel_connection_set_keepalive(conn);
	EXPECT_EQ(conn->keepalive, 0u);
}

/* -------------------------------------------------------- authentication */

class Auth : public Setup {
protected:
	vantorel_config_entry_t entry;

	void SetUp() override
	{
		Setup::SetUp();
		vantorel_config_entry_init(&entry);
		entry.validator_new_func = validator_new;
		entry.authentication     = vantorel_http_auth_t(http_auth_basic | http_auth_digest);
	}

	void TearDown() override
	{
		// The table is made by the test that needs it. Its values are NULL, so no function to free
		// them is passed.
		if (entry.users != NULL)
			vantorel_avl_free(entry.users, NULL);
		Setup::TearDown();
	}

	// Sends one request with the given credentials and returns the verdict. The count of 3 lets a
	// test see a refusal drop it to 0, and clearing auth_stale makes sure that a later true comes
	// from this check.
	ret_t check(const std::string &authorization, const std::string &target = "/private")
	{
		request("GET " + target + " HTTP/1.1\r\nHost: a\r\nAuthorization: " + authorization + "\r\n\r\n");
		conn->keepalive  = 3;
		conn->auth_stale = false;
		return vantorel_connection_check_authentication(conn, &entry);
	}

	/* A Digest answer computed as a client knowing the password does. */
	std::string digest(const std::string &nonce, const std::string &uri, const std::string &nc)
	{
		request("GET " + uri + " HTTP/1.1\r\nHost: a\r\n\r\n"); /* the method the response covers */
		// The validator serves here as a holder for the fields of the client's answer, so the
		// response is computed by the library's own function.
		vantorel_validator_t *v = NULL;
		validator_new(&v, NULL);
		add_str(&v->user, "alice");
		add_str(&v->realm, "site");
		add_str(&v->nonce, nonce);
		add_str(&v->uri, uri);
		add_str(&v->qop, "auth");
		add_str(&v->nc, nc);
		add_str(&v->cnonce, "c0ffee");
		Buf a1, response;
		// User, realm and password, hashed in place by the next line. The secret must match the
		// one in check_secret, or no answer made here would be accepted.
		vantorel_buffer_add_va(&a1, "alice:site:secret");
		vantorel_buffer_encode_md5_digest(&a1);
		vantorel_validator_digest_response(v, &a1, &response, conn);
		vantorel_validator_free(v);
		return "Digest username=\"alice\", realm=\"site\", nonce=\"" + nonce + "\", uri=\"" + uri +
		       "\", qop=auth, nc=" + nc + ", cnonce=\"c0ffee\", response=\"" + response.s() + "\"";
	}

	std::string fresh_nonce()
	{
		// The nonce is issued from the server's own table, so the check will find it held there.
		Buf nonce;
		EXPECT_EQ(vantorel_nonce_table_generate(srv->nonces, conn, &nonce), ret_ok);
		return nonce.s();
	}
};

TEST_F(Auth, BasicAndAllowedUsersCompareExactly)
{
	EXPECT_EQ(check("Basic YWxpY2U6c2VjcmV0"), ret_ok); /* alice:secret */
	EXPECT_EQ(check("basic YWxpY2U6c2VjcmV0"), ret_ok);
	EXPECT_EQ(check("Basic YWxpY2U6d3Jvbmc="), ret_error); /* alice:wrong */
	EXPECT_EQ(conn->error_code, http_unauthorized);
	EXPECT_EQ(conn->keepalive, 0u);

	vantorel_avl_new(&entry.users);
	vantorel_avl_add_ptr(entry.users, "alice", NULL);
	EXPECT_EQ(check("Basic YWxpY2U6c2VjcmV0"), ret_ok);
	// The password is right and check_secret does not look at the user name, so the refusal comes
	// from the table of allowed users, which tells letter case apart.
	EXPECT_EQ(check("Basic QWxpY2U6c2VjcmV0"), ret_error) << "Alice is not alice"; /* Alice:secret */
}

/* Trailing bytes after the Base64 would be skipped by the decoder: the
 * header would be read as valid credentials it does not hold.  An
 * unknown scheme is refused; its message, one a client can provoke at
 * every request, is printed at most once a minute. */
TEST_F(Auth, BasicTakesOneTokenAndUnknownSchemesCannotFloodTheLog)
{
	EXPECT_EQ(check("Basic YWxpY2U6c2VjcmV0$$$"), ret_error);
	EXPECT_EQ(conn->error_code, http_unauthorized);
	EXPECT_EQ(check("Basic YWxpY2U6c2VjcmV0 YWxpY2U6c2VjcmV0"), ret_error);

	testing::internal::CaptureStderr();
	for (int i = 0; i < 5; i++) {
		EXPECT_EQ(check("Bearer abc"), ret_error);
		EXPECT_EQ(conn->error_code, http_unauthorized);
	}
	std::string err = testing::internal::GetCapturedStderr();
	size_t lines = 0;
	for (size_t at = err.find("Unknown authentication method"); at != std::string::npos;
	     at = err.find("Unknown authentication method", at + 1))
		lines++;
	// At most one and not exactly one: a message printed earlier in the same process may already
	// have used up the minute.
	EXPECT_LE(lines, 1u) << err;
}

TEST_F(Auth, DigestNonceMustBeHeldCountGrowAndUriMatch)
{
	std::string nonce = fresh_nonce();
	EXPECT_EQ(check(digest(nonce, "/private", "00000001")), ret_ok);
	EXPECT_EQ(check(digest(nonce, "/private", "00000002")), ret_ok);

	// The count must be higher than the last one accepted for this nonce; 2 was just used, so 2
	// again is refused.
	EXPECT_EQ(check(digest(nonce, "/private", "00000002")), ret_error) << "a replayed count";
	EXPECT_EQ(conn->error_code, http_unauthorized);

	// The count 3 is fresh and the response is right for "/other", which leaves the differing
	// target as the reason for the refusal.
	EXPECT_EQ(check(digest(nonce, "/other", "00000003"), "/private"), ret_error) << "uri is not the target";

	std::string unknown = "0123456789abcdef0123456789abcdef";
	EXPECT_EQ(check(digest(unknown, "/private", "00000001")), ret_error) << "a nonce the server never issued";
	// The password was proved and just the nonce is not held, so the client is told to retry with
	// a new one.
	EXPECT_TRUE(conn->auth_stale);

	/* The challenge then carries a fresh nonce, marked stale. */
	Buf realm("site");
	conn->realm_ref  = &realm;
	conn->auth_type  = http_auth_digest;
	conn->error_code = http_unauthorized;
	handler(hsupport_length, "Content-Length: 0\r\n");
	std::string h = head();
	EXPECT_NE(h.find("WWW-Authenticate: Digest realm=\"site\", nonce=\""), std::string::npos) << h;
	EXPECT_EQ(h.find(unknown), std::string::npos) << h;
	EXPECT_NE(h.find(", stale=true\r\n"), std::string::npos) << h;
	// The connection only borrows the realm, which ends with this function, before TearDown frees
	// the connection.
	conn->realm_ref = NULL;
}

/* ------------------------------------------------------- directories */

TEST_F(Setup, LocalDirectories)
{
	vantorel_config_entry_t entry;
	vantorel_config_entry_init(&entry);
	Buf root("/srv/docs");
	entry.document_root = &root;

	/* A web directory of "/" takes nothing away. */
	request("GET /etc/passwd HTTP/1.1\r\nHost: a\r\n\r\n");
	// Taking "/" off the front would leave "etc/passwd" without its leading slash, so the request
	// has to stay whole.
	add_str(&conn->web_directory, "/");
	EXPECT_EQ(vantorel_connection_build_local_directory(conn, conn->vserver, &entry), ret_ok);
	EXPECT_EQ(str(conn->local_directory), "/srv/docs");
	EXPECT_EQ(str(conn->request), "/etc/passwd");

	request("GET /static/a.css HTTP/1.1\r\nHost: a\r\n\r\n");
	add_str(&conn->web_directory, "/static");
	EXPECT_EQ(vantorel_connection_build_local_directory(conn, conn->vserver, &entry), ret_ok);
	EXPECT_EQ(str(conn->request), "/a.css");

	/* An unknown user is 404 at once, and no directory is made up. */
	request("GET /~no-such-user-here/x HTTP/1.1\r\nHost: a\r\n\r\n");
	// Clears the document root set for the cases above, so this one rests on the user's directory.
	vantorel_config_entry_init(&entry);
	EXPECT_EQ(vantorel_connection_build_local_directory_userdir(conn, conn->vserver, &entry), ret_error);
	EXPECT_EQ(conn->error_code, http_not_found);
	EXPECT_EQ(conn->local_directory.len, 0u);
}

/* ------------------------------------------------------- error handler */

TEST_F(Setup, ErrorHandlerStartsFromACleanSlate)
{
	request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
	handler(hsupport_length);
	conn->handler = NULL; /* ours is not freed by the engine */
	// From here the record is made to look like a reply given up halfway: header lines with a
	// length, an encoder with pending output, chunking and a live keep-alive count. The error page
	// must inherit none of it.
	add_str(&conn->header_buffer, "Content-Length: 99\r\n");
	conn->encoder = static_cast<vantorel_encoder_t *>(calloc(1, sizeof(vantorel_encoder_t)));
	conn->encoder->module.free = encoder_free;
	add_str(&conn->encoder_buffer, "half-encoded");
	conn->chunked_encoding = true;
	conn->keepalive        = 5;

	ASSERT_EQ(vantorel_connection_setup_error_handler(conn), ret_ok);
	EXPECT_EQ(conn->error_code, http_internal_error) << "a refusal with 200 is no success";
	EXPECT_EQ(conn->encoder, nullptr);
	EXPECT_EQ(conn->encoder_buffer.len, 0u);
	EXPECT_EQ(conn->header_buffer.len, 0u);
	EXPECT_FALSE(conn->chunked_encoding);
	EXPECT_EQ(conn->keepalive, 0u);

	ASSERT_EQ(vantorel_connection_open_request(conn), ret_ok);
	std::string h = head();
	EXPECT_EQ(h.substr(0, 12), "HTTP/1.1 500");
	// Had the old "Content-Length: 99" stayed, there would be two lengths.
	EXPECT_EQ(lengths_in(h), 1) << h;

	/* A redirection page states its length: the connection stays. */
	conn->error_code = http_moved_temporarily;
	conn->keepalive  = 5;
	ASSERT_EQ(vantorel_connection_setup_error_handler(conn), ret_ok);
	EXPECT_EQ(conn->keepalive, 5u);
	conn->error_code = http_not_found;
	ASSERT_EQ(vantorel_connection_setup_error_handler(conn), ret_ok);
	EXPECT_EQ(conn->keepalive, 0u);
}

/* ----------------------------------------------------------- the head */

TEST_F(Setup, HeadAroundHandlerAndEncoder)
{
	request("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
	conn->keepalive = 3;
	handler(hsupport_length | hsupport_maybe_length, "Content-Length: 10\r\n");
	std::string h = head();
	EXPECT_NE(h.find("Connection: Keep-Alive\r\nKeep-Alive: timeout=5\r\n"), std::string::npos) << h;
	EXPECT_EQ(h.find("Transfer-Encoding"), std::string::npos);
	// 22 bytes are the length line and the empty line after it, so the handler's lines close the
	// head.
	EXPECT_EQ(h.substr(h.size() - 22), "Content-Length: 10\r\n\r\n");
	EXPECT_EQ(conn->header_buffer.len, 0u);

	/* maybe-length without the line: chunked. */
	handler(hsupport_length | hsupport_maybe_length);
	h = head();
	EXPECT_NE(h.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << h;
	// Building the head set this flag on the connection; it is cleared so that the next case shows
	// its own decision.
	conn->chunked_encoding = false;

	/* An encoder changes the length: the handler's line goes, chunking
	 * keeps the connection. */
	handler(hsupport_length, "Content-Length: 10\r\nContent-Type: text/plain\r\n");
	conn->encoder = static_cast<vantorel_encoder_t *>(calloc(1, sizeof(vantorel_encoder_t)));
	conn->encoder->add_headers = encoder_headers;
	conn->encoder->module.free = encoder_free;
	h = head();
	// The 10 counted the bytes before encoding and would misstate the body, while the content type
	// still holds and stays.
	EXPECT_EQ(lengths_in(h), 0) << h;
	EXPECT_NE(h.find("Content-Encoding: test\r\n"), std::string::npos) << h;
	EXPECT_NE(h.find("Content-Type: text/plain\r\n"), std::string::npos) << h;
	EXPECT_NE(h.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << h;
	EXPECT_EQ(conn->keepalive, 3u);
	// Released and cleared by hand, so the following heads are built without an encoder.
	vantorel_encoder_free(conn->encoder);
	conn->encoder          = NULL;
	conn->chunked_encoding = false;

	/* A handler writing everything else gets only the framing lines. */
	handler(hsupport_full_headers | hsupport_length, "X-Own: 1\r\n");
	h = head();
	// Compared whole, to prove that no other line, such as a date or server name, slips in.
	EXPECT_EQ(h, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nKeep-Alive: timeout=5\r\nX-Own: 1\r\n\r\n");

	/* Expiry an hour ahead of the cached clock. */
	handler(hsupport_length, "Content-Length: 0\r\n");
	conn->expiration      = vantorel_expiration_time;
	conn->expiration_time = 3600;
	h = head();
	EXPECT_NE(h.find("Cache-Control: max-age=3600\r\n"), std::string::npos) << h;
	EXPECT_NE(h.find("\r\nExpires: "), std::string::npos) << h;

	/* HEAD without a length stays alive and unchunked. */
	request("HEAD / HTTP/1.1\r\nHost: a\r\n\r\n");
	conn->keepalive = 3;
	handler(hsupport_nothing);
	h = head();
	// An answer to HEAD has no body whose end must be marked, so neither chunking nor closing is
	// needed.
	EXPECT_EQ(h.find("Transfer-Encoding"), std::string::npos) << h;
	EXPECT_EQ(conn->keepalive, 3u);
}

} // namespace
