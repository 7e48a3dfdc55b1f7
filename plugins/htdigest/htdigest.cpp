/* Validator plug-in "htdigest": Digest authentication against a file of
 * "user:realm:HA1" lines, HA1 being the 32 hexadecimal digits of the MD5
 * of "user:realm:password".
 *
 * An answer is let in only when:
 *  - its realm is the realm the rule announces (the file may hold other
 *    realms' users, who must not get in here);
 *  - its nonce is one the server handed out and still holds;
 *  - it was not seen before: with "qop" the nonce count must grow from
 *    one request to the next on the same nonce; without "qop" the
 *    nonce serves one request and is dropped;
 *  - its response is the one computed from the stored HA1 (compared in
 *    constant time).
 *
 * The "auth" keys: "passwdfile" (the file, required), and the common
 * "realm", "methods" (only "digest") and "users".  The file is read again
 * when it changes (plugins/htpasswd/password_file.h, in the htpasswd
 * plug-in, which this one links against). */
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "base/bogotime.h"
#include "plugins/htpasswd/password_file.h"
#include "server/connection.h"
#include "server/nonce.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/server.h"
#include "server/validator.h"

namespace {

/* The highest nonce count let in so far, per nonce. */
using counts_t = std::unordered_map<std::string, uint32_t>;

struct state_t {
	vantorel_password_file_t *file = NULL;
	counts_t                  counts;
	time_t                    pruned = 0;

	~state_t() { vantorel_password_file_free(file); }
};

struct props_t {
	vantorel_validator_props_t base;
	vantorel_server_t         *server;   /* its nonce table */
	state_t                   *state;

	static ret_t init(props_t &self, vantorel_server_t *srv);
	static void  release(props_t &self);
};

bool is_hex_digest(const std::string &text)
{
	if (text.size() != 32)
		return false;
	for (char c : text)
		if (!isxdigit((unsigned char)c))
			return false;
	return true;
}

ret_t read_line(const char *text, cuint_t len, vantorel_buffer_t *key, vantorel_buffer_t *ha1,
                vantorel_buffer_t *refusal)
{
	std::string line(text, len);
	size_t first  = line.find(':');
	size_t second = first == std::string::npos ? first : line.find(':', first + 1);
	if (first == 0 || second == std::string::npos) {
		vantorel_buffer_add_va(refusal, "%s", "not a 'user:realm:digest' line");
		return ret_deny;
	}
	std::string digest = line.substr(second + 1);
	if (!is_hex_digest(digest)) {
		vantorel_buffer_add_va(refusal, "user '%s' has no 32-digit hexadecimal digest", line.substr(0, first).c_str());
		return ret_deny;
	}
	for (char &c : digest)
		c = (char)tolower((unsigned char)c);
	ret_t ret = vantorel_buffer_add(key, text, second);  /* "user:realm" */
	if (ret == ret_ok)
		ret = vantorel_buffer_add(ha1, digest.data(), digest.size());
	return ret;
}

std::string text(const vantorel_buffer_t &buf)
{
	return std::string(buf.buf != NULL ? buf.buf : "", buf.len);
}

/* Forgets the counts of nonces the server no longer holds (once per
 * second of the cached clock); those nonces cannot be answered again. */
void prune(state_t &state, vantorel_nonce_table_t *nonces)
{
	if (state.pruned == vantorel_bogonow_now)
		return;
	state.pruned = vantorel_bogonow_now;
	for (auto it = state.counts.begin(); it != state.counts.end();) {
		void *entry = NULL;
		if (vantorel_avl_get_ptr(&nonces->table, it->first.c_str(), &entry) == ret_ok)
			++it;
		else
			it = state.counts.erase(it);
	}
}

/* The nonce count of the answer: 1 to 8 hexadecimal digits. */
bool read_count(const vantorel_buffer_t &nc, uint32_t *count)
{
	if (nc.len == 0 || nc.len > 8)
		return false;
	uint32_t value = 0;
	for (cuint_t i = 0; i < nc.len; i++) {
		int c = (unsigned char)nc.buf[i];
		if (!isxdigit(c))
			return false;
		value = value * 16 + (uint32_t)(isdigit(c) ? c - '0' : tolower(c) - 'a' + 10);
	}
	*count = value;
	return true;
}

ret_t check_answer(vantorel_validator_t *validator, vantorel_connection_t *conn, props_t *props)
{
	state_t                &state  = *props->state;
	vantorel_nonce_table_t *nonces = props->server != NULL ? props->server->nonces : NULL;
	VANTOREL_RETURN_IF_FAIL(nonces != NULL, ret_error);

	if (validator->user.len == 0 || validator->realm.len == 0 || validator->response.len == 0)
		return ret_deny;
	if (conn->realm_ref != NULL && vantorel_buffer_cmp_buf(conn->realm_ref, &validator->realm) != 0)
		return ret_deny;

	/* Replays: a count that does not grow, or an answer without "qop"
	 * (which has no count) on a nonce already used. */
	bool     with_qop = validator->qop.len > 0;
	uint32_t count    = 0;
	if (with_qop && !read_count(validator->nc, &count))
		return ret_deny;
	prune(state, nonces);
	std::string nonce = text(validator->nonce);
	auto        seen  = state.counts.find(nonce);
	if (seen != state.counts.end() && (!with_qop || count <= seen->second))
		return ret_deny;
	if (vantorel_nonce_table_check(nonces, &validator->nonce) != ret_ok)
		return ret_deny;

	vantorel_password_file_refresh(state.file);
	std::string        key = text(validator->user) + ":" + text(validator->realm);
	vantorel_buffer_t  wanted;
	vantorel_buffer_fake(&wanted, key.data(), cuint_t(key.size()));
	vantorel_buffer_t *ha1 = NULL;
	if (vantorel_password_file_find(state.file, &wanted, &ha1) != ret_ok)
		return ret_deny;

	vantorel_buffer_t expected;
	vantorel_buffer_init(&expected);
	ret_t ret = vantorel_validator_digest_response(validator, ha1, &expected, conn);

	bool fits = false;
	if (ret == ret_ok && expected.len == validator->response.len) {
		std::string answer = text(validator->response);
		for (char &c : answer)
			c = (char)tolower((unsigned char)c);
		fits = vantorel_password_file_same_secret(expected.buf, expected.len, answer.data(), answer.size());
	}
	vantorel_buffer_mrproper(&expected);
	if (!fits)
		return ret_deny;

	if (with_qop)
		state.counts[nonce] = count;
	else
		vantorel_nonce_table_remove(nonces, &validator->nonce);
	return ret_ok;
}

ret_t check(vantorel_validator_t *validator, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	props_t *props = vantorel_plugin_kit::validator_props_of<props_t>(validator);
	VANTOREL_RETURN_IF_FAIL(props != NULL && props->state != NULL, ret_error);

	try {
		return check_answer(validator, conn, props);
	} catch (const std::bad_alloc &) {
		return ret_nomem;
	}
}

ret_t add_headers(vantorel_validator_t *validator, vantorel_connection_t *conn, vantorel_buffer_t *buf)
{
	(void)validator;
	(void)conn;
	(void)buf;
	return ret_ok;
}

ret_t props_t::init(props_t &self, vantorel_server_t *srv)
{
	self.server = srv;
	self.state  = new (std::nothrow) state_t;
	return self.state != NULL ? vantorel_password_file_new(&self.state->file, "htdigest", read_line) : ret_nomem;
}

void props_t::release(props_t &self)
{
	delete self.state;
}

} // namespace

VANTOREL_VALIDATOR_PLUGIN(htdigest, http_auth_digest)

ret_t vantorel_validator_htdigest_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                            vantorel_module_props_t **props, vantorel_plugin_info_validator_t *info)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL && props != NULL, ret_error);

	vantorel_buffer_t *path = NULL;
	if (vantorel_config_node_read(conf, "passwdfile", &path) != ret_ok || path->len == 0) {
		fprintf(stderr, "ERROR: htdigest: the 'passwdfile' property is required\n");
		return ret_error;
	}

	props_t *self = NULL;
	ret_t    ret  = vantorel_plugin_kit::validator_props(props, srv, info, http_auth_digest, &self);
	if (ret != ret_ok)
		return ret;
	return vantorel_password_file_load(self->state->file, path);
}

ret_t vantorel_validator_htdigest_new(vantorel_validator_t **validator, vantorel_module_props_t *props)
{
	return vantorel_plugin_kit::validator_new(validator, props, &vantorel_htdigest_info, http_auth_digest, check,
	                                          add_headers);
}
