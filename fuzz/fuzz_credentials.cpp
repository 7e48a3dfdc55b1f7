/* The credential parsers: Basic and Digest answers as they follow the
 * scheme name in an Authorization header, then the Digest computation
 * and check over what was parsed.  The first byte chooses the scheme. */
#include <cstdint>
#include <cstdlib>

#include "server/connection.h"
#include "server/validator.h"

namespace {

vantorel_plugin_info_validator_t info = {{vantorel_validator, NULL, NULL, "fuzz"}, http_auth_basic};

ret_t release(void *validator)
{
	return vantorel_validator_free_base(static_cast<vantorel_validator_t *>(validator));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	vantorel_validator_t *v = static_cast<vantorel_validator_t *>(calloc(1, sizeof(vantorel_validator_t)));
	if (v == NULL)
		return 0;
	vantorel_validator_init_base(v, NULL, &info);
	v->module.free = release;

	const char *text = reinterpret_cast<const char *>(data + 1);
	cuint_t     len  = cuint_t(size - 1);
	if (data[0] & 1) {
		vantorel_validator_parse_basic(v, text, len);
	} else if (vantorel_validator_parse_digest(v, text, len) == ret_ok) {
		vantorel_connection_t *conn = static_cast<vantorel_connection_t *>(calloc(1, sizeof(vantorel_connection_t)));
		if (conn != NULL) {
			conn->header.method = (data[0] & 2) ? http_post : http_get;
			vantorel_buffer_t passwd = VANTOREL_BUF_INIT, out = VANTOREL_BUF_INIT;
			vantorel_buffer_add(&passwd, "secret", 6);
			vantorel_validator_digest_check(v, &passwd, conn);
			vantorel_validator_digest_response(v, &passwd, &out, conn);
			vantorel_buffer_mrproper(&passwd);
			vantorel_buffer_mrproper(&out);
			free(conn);
		}
	}
	vantorel_validator_free(v);
	return 0;
}
