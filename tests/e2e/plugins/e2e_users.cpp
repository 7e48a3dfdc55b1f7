/* Test validator plug-in "e2e_users": one account, "alice" with the
 * password "secret", checked for Basic (the password as sent) and Digest
 * (the client's response against the one the password gives). */
#include <cstdlib>
#include <cstring>

#include "server/connection.h"
#include "server/plugin_loader.h"
#include "server/validator.h"

extern "C" VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_validator_t vantorel_e2e_users_info;

namespace {

constexpr char account_user[]     = "alice";
constexpr char account_password[] = "secret";

bool equals(const vantorel_buffer_t *buf, const char *text)
{
	size_t len = strlen(text);
	return buf->len == len && memcmp(buf->buf, text, len) == 0;
}

ret_t users_check(vantorel_validator_t *validator, vantorel_connection_t *conn)
{
	if (!equals(&validator->user, account_user))
		return ret_deny;
	if (conn->req_auth_type == http_auth_basic)
		return equals(&validator->passwd, account_password) ? ret_ok : ret_deny;

	vantorel_buffer_t password = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&password, account_password, sizeof(account_password) - 1);
	ret_t ret = vantorel_validator_digest_check(validator, &password, conn);
	vantorel_buffer_mrproper(&password);
	return ret;
}

ret_t users_add_headers(vantorel_validator_t *, vantorel_connection_t *, vantorel_buffer_t *)
{
	return ret_ok;
}

ret_t users_free(void *validator)
{
	return vantorel_validator_free_base(static_cast<vantorel_validator_t *>(validator));
}

ret_t users_new(vantorel_validator_t **validator, vantorel_module_props_t *props)
{
	auto *n = static_cast<vantorel_validator_t *>(calloc(1, sizeof(vantorel_validator_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_validator_init_base(n, VANTOREL_VALIDATOR_PROPS(props), &vantorel_e2e_users_info);
	n->check       = users_check;
	n->add_headers = users_add_headers;
	n->support     = vantorel_http_auth_t(http_auth_basic | http_auth_digest);
	n->module.free = users_free;
	*validator = n;
	return ret_ok;
}

} // namespace

extern "C" {

vantorel_plugin_info_validator_t vantorel_e2e_users_info = {
	{vantorel_validator, VANTOREL_PLUGIN_FUNC(users_new), NULL, "e2e_users"},
	vantorel_http_auth_t(http_auth_basic | http_auth_digest)};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_e2e_users_init(vantorel_plugin_loader_t *) {}

}
