/* Validator plug-in "htpasswd": Basic authentication against a password
 * file of "user:hash" lines.
 *
 * Hashes it checks: MD5-crypt ("$apr1$..." and "$1$..."), "{SHA}"
 * followed by the Base64 SHA-1 of the password, and bcrypt ("$2y$",
 * "$2a$", "$2b$") where the platform's crypt computes it.  Anything else
 * (plain-text passwords, the old 8-character DES crypt) is refused: such
 * a file fails the configuration at start-up, and a line of that kind
 * that appears while the server runs is reported and its user let in
 * nowhere.  A file with bcrypt hashes on a platform without bcrypt is an
 * error at start-up too, instead of a server that refuses everyone.
 *
 * The "auth" keys: "passwdfile" (the file, required), and the common
 * "realm", "methods" (only "basic") and "users".  The file is read again
 * when it changes (plugins/htpasswd/password_file.h). */
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/buffer_encode.h"
#include "base/md5_crypt.h"
#include "plugins/htpasswd/password_file.h"
#include "server/connection.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/validator.h"

namespace {

struct props_t {
	vantorel_validator_props_t base;
	vantorel_password_file_t  *file;
	std::string               *decoy;            /* the costliest hash of the file */
	cuint_t                    decoy_generation; /* of the file when it was chosen */

	static ret_t init(props_t &self, vantorel_server_t *srv);
	static void  release(props_t &self);
};

enum scheme_t { scheme_unknown, scheme_apr1, scheme_md5, scheme_sha, scheme_bcrypt };

bool begins(const std::string &text, const char *prefix)
{
	return text.compare(0, strlen(prefix), prefix) == 0;
}

scheme_t scheme_of(const std::string &hash)
{
	if (begins(hash, "$apr1$"))
		return scheme_apr1;
	if (begins(hash, "$1$"))
		return scheme_md5;
	if (begins(hash, "{SHA}"))
		return scheme_sha;
	if (begins(hash, "$2y$") || begins(hash, "$2a$") || begins(hash, "$2b$"))
		return scheme_bcrypt;
	return scheme_unknown;
}

/* Whether the platform's crypt computes bcrypt: asked once. */
bool have_bcrypt()
{
	static int known = -1;
	if (known < 0) {
		const char *salt   = "$2y$04$abcdefghijklmnopqrstuu";
		const char *result = vantorel_system_crypt("x", salt);
		known = result != NULL && strncmp(result, salt, 7) == 0 && strlen(result) == 60;
	}
	return known == 1;
}

ret_t refuse_line(vantorel_buffer_t *refusal, const std::string &user, const char *why)
{
	vantorel_buffer_add_va(refusal, "user '%s' %s", user.c_str(), why);
	return ret_deny;
}

ret_t read_line(const char *text, cuint_t len, vantorel_buffer_t *user_out, vantorel_buffer_t *hash_out,
                vantorel_buffer_t *refusal)
{
	std::string line(text, len);
	size_t colon = line.find(':');
	if (colon == std::string::npos || colon == 0) {
		vantorel_buffer_add_va(refusal, "%s", "not a 'user:hash' line");
		return ret_deny;
	}
	std::string user = line.substr(0, colon);
	/* Some tools add ":comment" fields; hashes never hold a ':'. */
	size_t      end  = line.find(':', colon + 1);
	std::string hash = line.substr(colon + 1, end == std::string::npos ? std::string::npos : end - colon - 1);

	switch (scheme_of(hash)) {
	case scheme_unknown:
		return refuse_line(refusal, user, "has a plain-text password or a hash of an unsupported kind");
	case scheme_bcrypt:
		if (!have_bcrypt())
			return refuse_line(refusal, user, "has a bcrypt hash, which this platform's crypt does not compute");
		break;
	default:
		break;
	}
	ret_t ret = vantorel_buffer_add(user_out, user.data(), user.size());
	if (ret == ret_ok)
		ret = vantorel_buffer_add(hash_out, hash.data(), hash.size());
	return ret;
}

/* Whether `passwd` hashes to `hash`. */
bool password_fits(const std::string &hash, vantorel_buffer_t *passwd)
{
	const char *pw = passwd->buf != NULL ? passwd->buf : "";
	char        out[VANTOREL_MD5_CRYPT_LEN];

	switch (scheme_of(hash)) {
	case scheme_apr1:
	case scheme_md5: {
		const char *magic = scheme_of(hash) == scheme_apr1 ? "$apr1$" : "$1$";
		if (md5_crypt(pw, hash.c_str(), magic, out) == NULL)
			return false;
		return vantorel_password_file_same_secret(out, strlen(out), hash.data(), hash.size());
	}
	case scheme_sha: {
		vantorel_buffer_t plain, encoded;
		vantorel_buffer_init(&plain);
		vantorel_buffer_init(&encoded);
		bool fits = false;
		if (vantorel_buffer_add(&plain, pw, passwd->len) == ret_ok &&
		    vantorel_buffer_encode_sha1_base64(&plain, &encoded) == ret_ok)
			fits = vantorel_password_file_same_secret(encoded.buf, encoded.len, hash.data() + 5, hash.size() - 5);
		vantorel_buffer_mrproper(&plain);
		vantorel_buffer_mrproper(&encoded);
		return fits;
	}
	case scheme_bcrypt: {
		const char *result = vantorel_system_crypt(pw, hash.c_str());
		return result != NULL && vantorel_password_file_same_secret(result, strlen(result), hash.data(), hash.size());
	}
	default:
		return false;
	}
}

/* How long a hash takes to check, as a rank: bcrypt by its cost factor
 * above MD5-crypt above SHA-1. */
int cost_of(const std::string &hash)
{
	switch (scheme_of(hash)) {
	case scheme_bcrypt:
		return 100 + atoi(hash.c_str() + 4);
	case scheme_apr1:
	case scheme_md5:
		return 50;
	case scheme_sha:
		return 10;
	default:
		return 0;
	}
}

/* A refused unknown user costs what the costliest user of the file
 * costs, so that timing tells no names: the decoy is that user's hash
 * (checked against a password that cannot fit it). */
const std::string &decoy_of(props_t *props)
{
	static const std::string fallback = "$apr1$DU/ClmBN$Lsv/UxKHHlYB.WM3U3Erw1";
	if (props->decoy == NULL)
		return fallback;
	cuint_t generation = vantorel_password_file_generation(props->file);
	if (props->decoy_generation != generation || props->decoy->empty()) {
		props->decoy->clear();
		auto costliest = [](vantorel_buffer_t *, vantorel_buffer_t *secret, void *data) -> ret_t {
			auto       *decoy = static_cast<std::string *>(data);
			std::string hash(secret->buf != NULL ? secret->buf : "", secret->len);
			if (decoy->empty() || cost_of(hash) > cost_of(*decoy))
				*decoy = hash;
			return ret_ok;
		};
		vantorel_password_file_foreach(props->file, costliest, props->decoy);
		props->decoy_generation = generation;
	}
	return props->decoy->empty() ? fallback : *props->decoy;
}

ret_t check(vantorel_validator_t *validator, vantorel_connection_t *conn)
{
	(void)conn;
	props_t *props = vantorel_plugin_kit::validator_props_of<props_t>(validator);
	VANTOREL_RETURN_IF_FAIL(props != NULL && props->file != NULL, ret_error);

	if (validator->user.len == 0)
		return ret_deny;
	/* A password cut short at a NUL would be checked as another one. */
	if (validator->passwd.len > 0 && memchr(validator->passwd.buf, '\0', validator->passwd.len) != NULL)
		return ret_deny;

	try {
		vantorel_password_file_refresh(props->file);
		vantorel_buffer_t *hash = NULL;
		if (vantorel_password_file_find(props->file, &validator->user, &hash) != ret_ok) {
			password_fits(decoy_of(props), &validator->passwd);
			return ret_deny;
		}
		return password_fits(std::string(hash->buf, hash->len), &validator->passwd) ? ret_ok : ret_deny;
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

ret_t props_t::init(props_t &self, vantorel_server_t *)
{
	self.decoy = new (std::nothrow) std::string;
	return self.decoy != NULL ? vantorel_password_file_new(&self.file, "htpasswd", read_line) : ret_nomem;
}

void props_t::release(props_t &self)
{
	vantorel_password_file_free(self.file);
	delete self.decoy;
}

} // namespace

VANTOREL_VALIDATOR_PLUGIN(htpasswd, http_auth_basic)

ret_t vantorel_validator_htpasswd_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                            vantorel_module_props_t **props, vantorel_plugin_info_validator_t *info)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL && props != NULL, ret_error);

	vantorel_buffer_t *path = NULL;
	if (vantorel_config_node_read(conf, "passwdfile", &path) != ret_ok || path->len == 0) {
		fprintf(stderr, "ERROR: htpasswd: the 'passwdfile' property is required\n");
		return ret_error;
	}

	props_t *self = NULL;
	ret_t    ret  = vantorel_plugin_kit::validator_props(props, srv, info, http_auth_basic, &self);
	if (ret != ret_ok)
		return ret;
	return vantorel_password_file_load(self->file, path);
}

ret_t vantorel_validator_htpasswd_new(vantorel_validator_t **validator, vantorel_module_props_t *props)
{
	return vantorel_plugin_kit::validator_new(validator, props, &vantorel_htpasswd_info, http_auth_basic, check,
	                                          add_headers);
}
