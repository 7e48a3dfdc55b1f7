/* Writing the head of an HTTP request.
 *
 * The head is appended in one pass: request line (with an absolute URL
 * when a proxy is used), Host, Content-Length of a body (or of an empty
 * POST), Connection, Basic
 * credentials, the caller's extra lines and the empty line. */
#include "client/request.h"

#include <cstring>
#include <string_view>

#include "base/ascii_private.h"
#include "base/buffer_encode.h"

namespace {

// Room reserved in one go before the head is written; it is no upper limit, since nothing compares
// the head's length with it.
constexpr size_t head_estimate = 200;

// The sizeof counts the closing NUL, hence the minus one. `text` has to be a literal or a char
// array: for a pointer, sizeof would give the pointer's own size.
#define ADD_LITERAL(buf, text) vantorel_buffer_add((buf), text, sizeof(text) - 1)

ret_t add_request_line(vantorel_request_header_t *request, vantorel_buffer_t *buf)
{
	const char *name = NULL;
	cuint_t     name_len = 0;

	ret_t ret = vantorel_http_method_to_string(request->method, &name, &name_len);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_buffer_add(buf, name, name_len);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_char(buf, ' ');

	/* A proxy needs the whole target, its port included. */
	if (ret == ret_ok && request->proxy) {
		ret = ADD_LITERAL(buf, "http://");
		if (ret == ret_ok)
			return vantorel_url_build_string(&request->url, buf);
		return ret;
	}
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(buf, &request->url.request);
	return ret;
}

/* The Host value names the port unless it is the scheme's own: virtual
 * hosts and the redirects built from the value need it. */
ret_t add_host_and_port(vantorel_url_t *url, vantorel_buffer_t *buf)
{
	ret_t ret = vantorel_buffer_add_buffer(buf, &url->host);
	// The default follows the protocol, not the number alone: port 443 is left out for https but
	// written as ":443" for http.
	cuint_t default_port = url->protocol == https ? 443 : 80;
	if (ret != ret_ok || url->port == default_port)
		return ret;
	ret = vantorel_buffer_add_char(buf, ':');
	if (ret == ret_ok)
		ret = vantorel_buffer_add_ulong10(buf, url->port);
	return ret;
}

ret_t add_version(vantorel_request_header_t *request, vantorel_buffer_t *buf)
{
	switch (request->version) {
	case http_version_10:
		return ADD_LITERAL(buf, " HTTP/1.0\r\n");
	case http_version_11:
		return ADD_LITERAL(buf, " HTTP/1.1\r\n");
	default:
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
}

// Joins user and password with a colon in tmp1, encodes that into tmp2 and writes the header line
// from there: "a" and "b" become "a:b", sent as "YTpi".
ret_t add_basic_credentials(vantorel_request_header_t *request, vantorel_buffer_t *buf,
                            vantorel_buffer_t *tmp1, vantorel_buffer_t *tmp2)
{
	// The adds below append, so leftovers in the scratch buffers would end up inside the
	// credentials.
	vantorel_buffer_clean(tmp1);
	vantorel_buffer_clean(tmp2);

	ret_t ret = vantorel_buffer_add_buffer(tmp1, &request->user);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_char(tmp1, ':');
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(tmp1, &request->password);
	if (ret == ret_ok)
		ret = vantorel_buffer_encode_base64(tmp1, tmp2);
	/* The scratch copy holds the password in the clear: do not keep it. */
	if (tmp1->buf != NULL)
		memset(tmp1->buf, 0, tmp1->size);
	// The result is tested only after the wipe and this call, so a failed copy or encoding clears
	// the password as well.
	vantorel_buffer_clean(tmp1);
	if (ret != ret_ok)
		return ret;

	ret = ADD_LITERAL(buf, "Authorization: Basic ");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(buf, tmp2);
	if (ret == ret_ok)
		ret = ADD_LITERAL(buf, "\r\n");
	return ret;
}

/* A Host line among the caller's extra lines replaces the one written
 * from the URL: two Host lines make a request that servers refuse. */
bool has_own_host_line(const vantorel_buffer_t *extra)
{
	static const char name[] = "host:";
	// Compares at line starts only, and stops once fewer than five bytes remain, too few for the
	// name. With "X-Host: a" CRLF "Host: b" CRLF, offset 0 does not match, the newline is at 10,
	// and the next comparison, at 11, does.
	for (cuint_t at = 0; extra->buf != NULL && at + sizeof(name) - 1 <= extra->len;) {
		if (vantorel_ascii::starts_with_lower(std::string_view(extra->buf + at, extra->len - at), name))
			return true;
		const char *end = static_cast<const char *>(memchr(extra->buf + at, '\n', extra->len - at));
		if (end == NULL)
			break;
		at = cuint_t(end - extra->buf) + 1;
	}
	return false;
}

} // namespace

// Gives each field a value, so the record needs no zeroing beforehand.
ret_t vantorel_request_header_init(vantorel_request_header_t *request)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);

	vantorel_list_init(&request->list_node);
	request->pipeline  = 1;
	request->proxy     = false;
	request->keepalive = true;
	request->method    = http_get;
	request->version   = http_version_11;
	request->post_len  = 0;
	request->auth      = http_auth_nothing;
	vantorel_buffer_init(&request->extra_headers);
	vantorel_buffer_init(&request->user);
	vantorel_buffer_init(&request->password);
	return vantorel_url_init(&request->url);
}

ret_t vantorel_request_header_clean(vantorel_request_header_t *request)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);

	request->pipeline  = 1;
	request->keepalive = true;
	request->method    = http_get;
	request->version   = http_version_11;
	request->post_len  = 0;
	// Parsing appends to host and path: without this, a.com followed by b.com would leave the host
	// "a.comb.com".
	return vantorel_url_clean(&request->url);
}

ret_t vantorel_request_header_mrproper(vantorel_request_header_t *request)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);

	// Has to come before the buffers are released below. It covers `size`, not `len`, because a
	// longer earlier password can leave bytes behind the current one.
	if (request->password.buf != NULL)
		memset(request->password.buf, 0, request->password.size);
	vantorel_buffer_mrproper(&request->user);
	vantorel_buffer_mrproper(&request->password);
	vantorel_buffer_mrproper(&request->extra_headers);
	return vantorel_url_mrproper(&request->url);
}

ret_t vantorel_request_header_uses_proxy(vantorel_request_header_t *request, vantorel_boolean_t proxy)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);

	request->proxy = proxy;
	return ret_ok;
}

// The line comes without its CRLF. A zero length appends a bare CRLF, which in the built head
// reads as the empty line that ends it.
ret_t vantorel_request_header_add_header(vantorel_request_header_t *request, const char *ptr, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(ptr != NULL || len == 0, ret_error);

	ret_t ret = vantorel_buffer_add(&request->extra_headers, ptr, len);
	if (ret != ret_ok)
		return ret;
	return ADD_LITERAL(&request->extra_headers, "\r\n");
}

ret_t vantorel_request_header_set_auth(vantorel_request_header_t *request, vantorel_http_auth_t auth,
                                       vantorel_buffer_t *user, vantorel_buffer_t *password)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(user != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(password != NULL, ret_error);

	request->auth = auth;
	// Both targets are emptied before the arguments are read, so the caller must not pass the
	// request's own user or password buffer.
	vantorel_buffer_clean(&request->user);
	vantorel_buffer_clean(&request->password);
	ret_t ret = vantorel_buffer_add_buffer(&request->user, user);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(&request->password, password);
	return ret;
}

// The URL must be clean beforehand. Text without user information leaves earlier credentials in
// place, and "user@host" replaces the user but keeps the password.
ret_t vantorel_request_header_parse_string(vantorel_request_header_t *request, vantorel_buffer_t *url_string)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);

	return vantorel_url_parse(&request->url, url_string, &request->user, &request->password);
}

// The order of steps is the order of bytes in the head. An error returns at once and leaves what
// was already appended in `buf`, so the caller must discard it.
ret_t vantorel_request_header_build_string(vantorel_request_header_t *request, vantorel_buffer_t *buf,
                                           vantorel_buffer_t *tmp1, vantorel_buffer_t *tmp2)
{
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(tmp1 != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(tmp2 != NULL, ret_error);

	ret_t ret = vantorel_buffer_ensure_addlen(buf, head_estimate);
	if (ret != ret_ok)
		return ret;

	ret = add_request_line(request, buf);
	if (ret != ret_ok)
		return ret;
	ret = add_version(request, buf);
	if (ret != ret_ok)
		return ret;

	// HTTP/1.1 requires a Host line; a 1.0 request carries one only if the caller added it.
	if (request->version == http_version_11 && !has_own_host_line(&request->extra_headers)) {
		ret = ADD_LITERAL(buf, "Host: ");
		if (ret == ret_ok)
			ret = add_host_and_port(&request->url, buf);
		if (ret == ret_ok)
			ret = ADD_LITERAL(buf, "\r\n");
		if (ret != ret_ok)
			return ret;
	}

	/* A POST says how long its body is even when it is empty: servers
	 * answer a body method without a length with 411. */
	if (request->post_len != 0 || request->method == http_post) {
		ret = ADD_LITERAL(buf, "Content-Length: ");
		// The cast is to an unsigned type, so post_len must not be negative: it would be announced
		// as a huge length.
		if (ret == ret_ok)
			ret = vantorel_buffer_add_ullong10(buf, cullong_t(request->post_len));
		if (ret == ret_ok)
			ret = ADD_LITERAL(buf, "\r\n");
		if (ret != ret_ok)
			return ret;
	}

	// Stated either way, because the defaults differ: 1.1 keeps a connection open unless told
	// otherwise, 1.0 closes it.
	if (request->keepalive)
		ret = ADD_LITERAL(buf, "Connection: Keep-Alive\r\n");
	else
		ret = ADD_LITERAL(buf, "Connection: close\r\n");
	if (ret != ret_ok)
		return ret;

	// One of the two is enough: user "a" without a password is encoded as "a:".
	if (request->user.len > 0 || request->password.len > 0) {
		ret = add_basic_credentials(request, buf, tmp1, tmp2);
		if (ret != ret_ok)
			return ret;
	}

	// Copied as they are. Each line brings its own CRLF, so the one added last forms the empty
	// line that ends the head.
	ret = vantorel_buffer_add_buffer(buf, &request->extra_headers);
	if (ret != ret_ok)
		return ret;
	return ADD_LITERAL(buf, "\r\n");
}
