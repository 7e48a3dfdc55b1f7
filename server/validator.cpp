/* Validators (server/validator.h): the base record and its dispatch, the
 * common authentication keys, credential parsing and the Digest response
 * computation. */
#include "server/validator.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

#include "base/buffer_encode.h"
#include "base/http.h"
#include "server/connection.h"

namespace {


// The one list of the record's credential buffers: init_base prepares them and free_base releases
// them through it. A buffer added to vantorel_validator has to be named here too, or it would be
// used uninitialised and its storage would stay allocated.
template <typename F>
void for_each_credential(vantorel_validator_t *v, F &&f)
{
	vantorel_buffer_t *all[] = {&v->user, &v->passwd,  &v->realm,  &v->response,  &v->uri,
	                            &v->qop,  &v->nonce,   &v->cnonce, &v->algorithm, &v->nc};
	for (vantorel_buffer_t *b : all)
		f(b);
}

/* ------------------------------------------------- authentication keys */

ret_t add_method(char *item, void *param)
{
	vantorel_config_entry_t *entry = static_cast<vantorel_config_entry_t *>(param);
	if (strncasecmp(item, "basic", 5) == 0) {
		entry->authentication = vantorel_http_auth_t(entry->authentication | http_auth_basic);
	} else if (strncasecmp(item, "digest", 6) == 0) {
		entry->authentication = vantorel_http_auth_t(entry->authentication | http_auth_digest);
	} else {
		fprintf(stderr, "ERROR: Unknown authentication method '%s'\n", item);
		return ret_error;
	}
	return ret_ok;
}

// Takes one item of the "users" list. The tree is made at the first name, and names already read
// stay in it when a later one fails.
ret_t add_user(char *name, void *param)
{
	vantorel_config_entry_t *entry = static_cast<vantorel_config_entry_t *>(param);
	if (entry->users == NULL) {
		ret_t ret = vantorel_avl_new(&entry->users);
		if (ret != ret_ok)
			return ret;
	}

	/* A name listed twice is simply allowed. */
	void *known = NULL;
	if (vantorel_avl_get_ptr(entry->users, name, &known) == ret_ok)
		return ret_ok;

	// The name is the key and the value carries nothing, but it is heap storage: after a
	// successful add the tree holds the pointer, and only a failed add leaves it to be freed here.
	char *empty = strdup("");
	VANTOREL_RETURN_IF_NOMEM(empty);
	ret_t ret = vantorel_avl_add_ptr(entry->users, name, empty);
	if (ret != ret_ok)
		free(empty);
	return ret;
}

// Builds the new realm completely before touching the entry, so a failed allocation or copy leaves
// the old one in place. A repeated "realm" key replaces the earlier value.
ret_t set_realm(vantorel_config_node_t *conf, vantorel_config_entry_t *entry)
{
	vantorel_buffer_t *realm = NULL;
	ret_t ret = vantorel_buffer_new(&realm);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_buffer_add_buffer(realm, &conf->val);
	if (ret != ret_ok) {
		vantorel_buffer_free(realm);
		return ret;
	}
	if (entry->auth_realm != NULL)
		vantorel_buffer_free(entry->auth_realm);
	entry->auth_realm = realm;
	return ret_ok;
}

bool key_is(const vantorel_config_node_t *conf, const char *name)
{
	return vantorel_buffer_case_cmp(const_cast<vantorel_buffer_t *>(&conf->key), name, cuint_t(strlen(name))) == 0;
}

/* ------------------------------------------------------ Digest parsing */

struct digest_key {
	const char *name;
	size_t      len;
	size_t      field; /* offset of the buffer in the record */
};

// sizeof counts the literal's terminating NUL, hence the - 1: "nonce" has size 6 and length 5.
// Storing an offset and not a pointer lets one constant table serve every record.
#define DIGEST_KEY(text, member) {text, sizeof(text) - 1, offsetof(vantorel_validator_t, member)}

/* Tried in this order: the first key the item begins with decides. */
const digest_key digest_keys[] = {
	DIGEST_KEY("nc", nc),           DIGEST_KEY("uri", uri),           DIGEST_KEY("qop", qop),
	DIGEST_KEY("realm", realm),     DIGEST_KEY("nonce", nonce),       DIGEST_KEY("cnonce", cnonce),
	DIGEST_KEY("username", user),   DIGEST_KEY("response", response), DIGEST_KEY("algorithm", algorithm),
};

#undef DIGEST_KEY

// Finds the field by the start of the item, ignoring case; NULL means an unknown key. Since the
// first match wins, a new key that begins with an existing one must stand before it in the table.
// The present keys do not clash: "nc" and "nonce" already differ at the second letter.
vantorel_buffer_t *digest_field(vantorel_validator_t *validator, const char *item, size_t len)
{
	for (const digest_key &key : digest_keys) {
		// The item is a slice without a terminator of its own. The length test keeps the
		// comparison inside it, so a bare "n" is not completed by the bytes that follow.
		if (len >= key.len && strncasecmp(item, key.name, key.len) == 0)
			return reinterpret_cast<vantorel_buffer_t *>(reinterpret_cast<char *>(validator) + key.field);
	}
	return NULL;
}

// Unknown keys and items without "=" are skipped with ret_ok, so extra parameters do not fail the
// answer. For nonce="abc", 11 bytes, the value starts after the opening quote, the closing quote
// is cut, and the 3 bytes abc are added to the nonce buffer.
ret_t parse_digest_item(vantorel_validator_t *validator, const char *item, size_t len)
{
	vantorel_buffer_t *field = digest_field(validator, item, len);
	if (field == NULL)
		return ret_ok;
	const char *equal = static_cast<const char *>(memchr(item, '=', len));
	if (equal == NULL)
		return ret_ok;

	const char *value = equal + 1;
	const char *end   = item + len;
	if (value < end && *value == '"')
		value++;
	while (end > value && (end[-1] == '"' || end[-1] == '\r' || end[-1] == '\n'))
		end--;
	/* A repeated key adds to its field: the bound holds for the whole. */
	if (size_t(end - value) + field->len > VANTOREL_VALIDATOR_FIELD_MAX)
		return ret_error;
	return vantorel_buffer_add(field, value, size_t(end - value));
}

/* ------------------------------------------------------- Digest answers */

/* Whether two texts are equal, in a time that depends on the expected
 * text's length alone: no early exit tells a guesser how many leading
 * bytes of its response were right. */
bool equal_in_constant_time(const vantorel_buffer_t *expected, const vantorel_buffer_t *received)
{
	// Different lengths leave a bit set from the start, so such texts cannot come out equal. The
	// loop reads 0 for each byte the received text lacks, which keeps it inside that buffer.
	unsigned diff = expected->len ^ received->len;
	for (cuint_t i = 0; i < expected->len; i++) {
		unsigned char theirs = i < received->len ? static_cast<unsigned char>(received->buf[i]) : 0;
		diff |= static_cast<unsigned char>(expected->buf[i]) ^ theirs;
	}
	return diff == 0;
}

// Joins the parts with ":" inside `out` and then turns that text into its hexadecimal MD5 in
// place. `out` is emptied first, so it must not be one of the parts. Empty parts keep their colon:
// "a", "" and "b" are hashed as "a::b".
ret_t md5_hex_of(vantorel_buffer_t *out, std::initializer_list<const vantorel_buffer_t *> parts)
{
	vantorel_buffer_clean(out);
	bool first = true;
	for (const vantorel_buffer_t *part : parts) {
		if (!first) {
			ret_t ret = vantorel_buffer_add_char(out, ':');
			if (ret != ret_ok)
				return ret;
		}
		first = false;
		ret_t ret = vantorel_buffer_add_buffer(out, const_cast<vantorel_buffer_t *>(part));
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_buffer_encode_md5_digest(out);
}

} // namespace

/* ---------------------------------------------------------- base record */

ret_t vantorel_validator_init_base(vantorel_validator_t *validator, vantorel_validator_props_t *props,
                                   vantorel_plugin_info_validator_t *info)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);

	ret_t ret = vantorel_module_init_base(&validator->module, props != NULL ? &props->base : NULL,
	                                      info != NULL ? &info->plugin : NULL);
	if (ret != ret_ok)
		return ret;

	validator->check       = NULL;
	validator->add_headers = NULL;
	validator->support     = http_auth_nothing;
	for_each_credential(validator, [](vantorel_buffer_t *b) { vantorel_buffer_init(b); });
	return ret_ok;
}

// Frees the record itself too, so it must come from malloc or calloc, and a plug-in's free has to
// release its own members before calling this.
ret_t vantorel_validator_free_base(vantorel_validator_t *validator)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);

	for_each_credential(validator, [](vantorel_buffer_t *b) { vantorel_buffer_mrproper(b); });
	free(validator);
	return ret_ok;
}

// Hands over to the plug-in's own free. Without one nothing is released, and the caller still
// holds the record.
ret_t vantorel_validator_free(vantorel_validator_t *validator)
{
	VANTOREL_RETURN_IF_FAIL(validator!=NULL, ret_error);

	if (validator->module.free == NULL)
		return ret_error;
	return validator->module.free(validator);
}

// A validator whose check was not set gives ret_error, so a missing function is not taken for good
// credentials.
ret_t vantorel_validator_check(vantorel_validator_t *validator, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);

	if (validator->check == NULL)
		return ret_error;
	return validator->check(validator, conn);
}

ret_t vantorel_validator_add_headers(vantorel_validator_t *validator, vantorel_connection_t *conn, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);

	if (validator->add_headers == NULL)
		return ret_error;
	return validator->add_headers(validator, conn, buf);
}

ret_t vantorel_validator_props_init_base(vantorel_validator_props_t *props, vantorel_module_func_props_free_t free_func)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);

	props->valid_methods = http_auth_nothing;
	return vantorel_module_props_init_base(&props->base, free_func);
}

ret_t vantorel_validator_props_free_base(vantorel_validator_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);
	return vantorel_module_props_free_base(&props->base);
}

/* -------------------------------------------------------- configuration */

ret_t vantorel_validator_configure(vantorel_config_node_t *conf, vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	vantorel_list_t *i;
	vantorel_list_for_each (i, &conf->child) {
		vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		// Starts as ret_ok for each child, so a key that matches none of the three passes without
		// an error.
		ret_t ret = ret_ok;

		if (key_is(child, "realm"))
			ret = set_realm(child, entry);
		else if (key_is(child, "methods"))
			ret = vantorel_config_node_read_list(child, NULL, add_method, entry);
		else if (key_is(child, "users"))
			ret = vantorel_config_node_read_list(child, NULL, add_user, entry);

		/* An empty list reads as not found: nothing to add. */
		if (ret != ret_ok && ret != ret_not_found)
			return ret;
	}
	return ret_ok;
}

/* ----------------------------------------------------------- credentials */

namespace {

bool is_base64_digit(char c)
{
	return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

/* Basic credentials are one token68 of Base64: digits, at most two "="
 * at the end, nothing after them.  The decoder skips what is not a
 * digit, so anything else would let one header be read two ways. */
bool is_base64_token(const char *str, cuint_t len)
{
	cuint_t digits = 0;
	while (digits < len && is_base64_digit(str[digits]))
		digits++;
	cuint_t padding = 0;
	while (digits + padding < len && str[digits + padding] == '=' && padding < 2)
		padding++;
	if (digits + padding != len || digits == 0)
		return false;
	// Four digits carry three bytes. Without padding a remainder of 1 is refused, as its 6 bits
	// make no byte, while 2 or 3 are accepted. With padding the total must fill whole groups:
	// "QQ==" passes (2 + 2 = 4), "QQ=" does not (2 + 1 = 3).
	return padding == 0 ? digits % 4 != 1 : (digits + padding) % 4 == 0;
}

/* The challenge offers MD5 with "auth" (or no qop): an answer naming
 * anything else is refused, not computed as MD5. */
bool is_offered_digest(const vantorel_validator_t *validator)
{
	const vantorel_buffer_t &algorithm = validator->algorithm;
	const vantorel_buffer_t &qop       = validator->qop;
	// An absent algorithm counts as MD5. The length test refuses "MD5-sess", which begins the same
	// way.
	if (algorithm.len > 0 && !(algorithm.len == 3 && strncasecmp(algorithm.buf, "MD5", 3) == 0))
		return false;
	if (qop.len == 0)
		return true;
	return qop.len == 4 && strncasecmp(qop.buf, "auth", 4) == 0 && validator->cnonce.len > 0 &&
	       validator->nc.len > 0;
}

} // namespace

// Adds to validator->user and validator->passwd without emptying them, so it expects a record
// whose credentials are still empty. Neither is touched before the token, the decoding, the colon
// and both lengths have been checked.
ret_t vantorel_validator_parse_basic(vantorel_validator_t *validator, const char *str, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(str != NULL || len == 0, ret_error);

	// Trailing blanks are cut because is_base64_token accepts nothing after the padding. Text made
	// of blanks alone shrinks to length 0 and is refused there.
	while (len > 0 && (str[len - 1] == ' ' || str[len - 1] == '\t'))
		len--;
	if (!is_base64_token(str, len))
		return ret_error;

	vantorel_buffer_t decoded = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_buffer_add(&decoded, str, len);
	if (ret == ret_ok)
		ret = vantorel_buffer_decode_base64(&decoded);
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&decoded);
		return ret;
	}

	const char *colon = decoded.len > 0 ? static_cast<const char *>(memchr(decoded.buf, ':', decoded.len)) : NULL;
	if (colon == NULL) {
		vantorel_buffer_mrproper(&decoded);
		return ret_error;
	}

	// For "user:pa:ss", 10 bytes, user_len is 4 and the password takes 10 - 4 - 1 = 5 bytes,
	// "pa:ss": later colons belong to the password.
	size_t user_len = size_t(colon - decoded.buf);
	if (user_len > VANTOREL_VALIDATOR_FIELD_MAX || decoded.len - user_len - 1 > VANTOREL_VALIDATOR_FIELD_MAX) {
		vantorel_buffer_mrproper(&decoded);
		return ret_error;
	}
	ret = vantorel_buffer_add(&validator->user, decoded.buf, user_len);
	if (ret == ret_ok)
		ret = vantorel_buffer_add(&validator->passwd, colon + 1, decoded.len - user_len - 1);
	vantorel_buffer_mrproper(&decoded);
	return ret;
}

// Cuts the answer at commas and gives each piece to parse_digest_item, which fills the matching
// buffer. The first failing item ends the walk, and fields filled before it keep their content, so
// the record is not to be used after an error.
ret_t vantorel_validator_parse_digest(vantorel_validator_t *validator, const char *str, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(str != NULL || len == 0, ret_error);

	/* The items are read from a copy: the caller's text stays as it is. */
	vantorel_buffer_t copy = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_buffer_add(&copy, str, len);
	if (ret != ret_ok)
		return ret;

	const char *p   = copy.buf;
	const char *end = copy.buf + copy.len;
	// `p` is set to NULL after an item that no comma follows, which ends the loop. The test also
	// covers an empty copy that has no storage.
	while (p != NULL && p < end) {
		while (p < end && (*p == ' ' || *p == '\r' || *p == '\n'))
			p++;
		if (p >= end)
			break;

		const char *comma = static_cast<const char *>(memchr(p, ',', size_t(end - p)));
		const char *item_end = comma != NULL ? comma : end;
		ret = parse_digest_item(validator, p, size_t(item_end - p));
		if (ret != ret_ok)
			break;
		p = comma != NULL ? comma + 1 : NULL;
	}

	vantorel_buffer_mrproper(&copy);
	return ret;
}

ret_t vantorel_validator_digest_response(vantorel_validator_t *validator, vantorel_buffer_t *A1, vantorel_buffer_t *buf,
                                         vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	// An empty A1 has to be stopped here: md5_hex_of would accept it as an empty part and still
	// produce a well-formed digest.
	if (A1 == NULL || A1->len == 0 || validator->nonce.len == 0 || validator->uri.len == 0 ||
	    !is_offered_digest(validator))
		return ret_deny;

	const char *method = NULL;
	cuint_t method_len = 0;
	ret_t ret = vantorel_http_method_to_string(conn->header.method, &method, &method_len);
	if (ret != ret_ok)
		return ret;

	vantorel_buffer_t method_name;
	vantorel_buffer_fake(&method_name, method, method_len);
	vantorel_buffer_t ha2 = VANTOREL_BUF_INIT;
	ret = md5_hex_of(&ha2, {&method_name, &validator->uri});
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&ha2);
		return ret;
	}

	// The order of the parts is fixed by the Digest scheme, because the client hashed the same
	// sequence: A1:nonce:ha2 without qop, A1:nonce:nc:cnonce:qop:ha2 with it.
	if (validator->qop.len == 0)
		ret = md5_hex_of(buf, {A1, &validator->nonce, &ha2});
	else
		ret = md5_hex_of(buf, {A1, &validator->nonce, &validator->nc, &validator->cnonce, &validator->qop, &ha2});
	vantorel_buffer_mrproper(&ha2);
	return ret;
}

// Hashes user, realm and password to A1, has vantorel_validator_digest_response compute the answer
// a client with that password would send, and compares it with the one received.
ret_t vantorel_validator_digest_check(vantorel_validator_t *validator, vantorel_buffer_t *passwd,
                                      vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(passwd != NULL, ret_error);

	if (validator->user.len == 0 || validator->realm.len == 0)
		return ret_deny;

	vantorel_buffer_t a1       = VANTOREL_BUF_INIT;
	vantorel_buffer_t expected = VANTOREL_BUF_INIT;
	ret_t ret = md5_hex_of(&a1, {&validator->user, &validator->realm, passwd});
	if (ret == ret_ok)
		ret = vantorel_validator_digest_response(validator, &a1, &expected, conn);

	// Starts as a refusal that only a computed and matching response lifts. A failed allocation or
	// an unknown method therefore ends as ret_deny too, not as its own error code.
	ret_t verdict = ret_deny;
	if (ret == ret_ok && equal_in_constant_time(&expected, &validator->response))
		verdict = ret_ok;

	vantorel_buffer_mrproper(&a1);
	vantorel_buffer_mrproper(&expected);
	return verdict;
}
