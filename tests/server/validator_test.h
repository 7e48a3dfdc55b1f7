/* Helpers of the validator tests: a validator of a test plug-in whose
 * release is counted, a Digest answer parsed into one, and the MD5 of a
 * text in hex. */
#ifndef VANTOREL_TESTS_VALIDATOR_TEST_H
#define VANTOREL_TESTS_VALIDATOR_TEST_H

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "base/buffer_encode.h"
#include "server/connection.h"
#include "server/validator.h"
#include "tests/support/support.h"

namespace vantorel_test {

inline int plugin_free_calls = 0;

inline ret_t plugin_free(void *validator)
{
	plugin_free_calls++;
	return vantorel_validator_free_base(static_cast<vantorel_validator_t *>(validator));
}

inline ret_t check_good(vantorel_validator_t *, vantorel_connection_t *)
{
	return ret_ok;
}

inline ret_t add_realm_line(vantorel_validator_t *, vantorel_connection_t *, vantorel_buffer_t *buf)
{
	return vantorel_buffer_add(buf, "X-Realm: test\r\n", 15);
}

inline vantorel_plugin_info_validator_t test_info = {{vantorel_validator, NULL, NULL, "test"}, http_auth_basic};

inline vantorel_validator_t *new_validator(vantorel_validator_props_t *props = NULL)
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
inline const std::string published_answer =
	"username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
	"uri=\"/dir/index.html\", qop=auth, nc=00000001, cnonce=\"0a4f113b\", "
	"response=\"6629fae49393a05397450978507c4ef1\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

inline std::string md5_hex(const std::string &text)
{
	Buf b(text);
	vantorel_buffer_encode_md5_digest(&b);
	return b.s();
}

} // namespace vantorel_test

#endif
