/* URL parsing for the HTTP client.
 *
 * A URL is read in one forward pass: the scheme, the authority (up to the
 * first '/', '\', '?' or '#'), whose user information (up to its last
 * '@') is split off and handed to the caller, then the path with its
 * query.  Only http and https are spoken: another scheme is refused before
 * anything of the text is taken.  Credentials are
 * only ever looked for inside the authority, so an '@' in a path or query
 * cannot move the request to another host.  The fragment is the client's
 * own business and is never sent. */
#include "client/url.h"

#include <string_view>

#include "base/ascii_private.h"

namespace {

constexpr cuint_t default_port_http  = 80;
constexpr cuint_t default_port_https = 443;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
	return vantorel_ascii::starts_with_lower(text, prefix);
}

/* "scheme://" for a scheme this client does not speak.  Without the
 * check, "ftp://h/" would be read as a host named "ftp" with an empty
 * port and looked up. */
bool names_other_scheme(std::string_view text)
{
	size_t end = text.find("://");
	if (end == std::string_view::npos || end == 0)
		return false;
	auto is_letter = [](char c) {
		char l = vantorel_ascii::lower(c);
		return l >= 'a' && l <= 'z';
	};
	std::string_view scheme = text.substr(0, end);
	if (!is_letter(scheme[0]))
		return false;
	for (char c : scheme)
		if (!is_letter(c) && !vantorel_ascii::is_digit(c) && c != '+' && c != '-' && c != '.')
			return false;
	return !starts_with_ignoring_case(text, "http://") && !starts_with_ignoring_case(text, "https://");
}

/* Bytes that must never reach a request line or a Host header. */
bool has_unsafe_bytes(std::string_view text)
{
	for (char ch : text) {
		unsigned char c = static_cast<unsigned char>(ch);
		if (c <= 0x20 || c == 0x7f)
			return true;
	}
	return false;
}

ret_t replace(vantorel_buffer_t *buf, std::string_view text)
{
	if (buf == NULL)
		return ret_ok;
	vantorel_buffer_clean(buf);
	return vantorel_buffer_add(buf, text.data(), text.size());
}

/* "user:password" or "user"; without a colon the password stays. */
ret_t take_user_info(std::string_view info, vantorel_buffer_t *user_ret, vantorel_buffer_t *password_ret)
{
	size_t colon = info.find(':');
	if (colon == std::string_view::npos)
		return replace(user_ret, info);

	ret_t ret = replace(user_ret, info.substr(0, colon));
	if (ret != ret_ok)
		return ret;
	return replace(password_ret, info.substr(colon + 1));
}

/* Decimal port after the host's colon; empty means the default. */
ret_t take_port(std::string_view digits, cuint_t *port)
{
	if (digits.empty())
		return ret_ok;
	if (digits.size() > 5)
		return ret_error;

	cuint_t value = 0;
	for (char c : digits) {
		if (c < '0' || c > '9')
			return ret_error;
		value = value * 10 + cuint_t(c - '0');
	}
	if (value == 0 || value > 65535)
		return ret_error;
	*port = value;
	return ret_ok;
}

} // namespace

ret_t vantorel_url_init(vantorel_url_t *url)
{
	VANTOREL_RETURN_IF_FAIL(url != NULL, ret_error);

	vantorel_buffer_init(&url->host);
	vantorel_buffer_init(&url->request);
	url->port     = default_port_http;
	url->protocol = http;
	return ret_ok;
}

ret_t vantorel_url_clean(vantorel_url_t *url)
{
	VANTOREL_RETURN_IF_FAIL(url != NULL, ret_error);

	vantorel_buffer_clean(&url->host);
	vantorel_buffer_clean(&url->request);
	url->port = default_port_http;
	return ret_ok;
}

ret_t vantorel_url_mrproper(vantorel_url_t *url)
{
	VANTOREL_RETURN_IF_FAIL(url != NULL, ret_error);

	vantorel_buffer_mrproper(&url->host);
	vantorel_buffer_mrproper(&url->request);
	return ret_ok;
}

ret_t vantorel_url_parse(vantorel_url_t *url, vantorel_buffer_t *string,
                         vantorel_buffer_t *user_ret, vantorel_buffer_t *password_ret)
{
	VANTOREL_RETURN_IF_FAIL(url != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(string != NULL, ret_error);

	if (string->buf == NULL || string->len == 0)
		return ret_error;

	std::string_view rest(string->buf, string->len);
	if (has_unsafe_bytes(rest))
		return ret_error;

	/* The fragment names a place inside the document, for the client. */
	size_t fragment = rest.find('#');
	if (fragment != std::string_view::npos)
		rest = rest.substr(0, fragment);

	/* Scheme */
	if (names_other_scheme(rest))
		return ret_no_sys;
	if (starts_with_ignoring_case(rest, "http://")) {
		url->protocol = http;
		url->port     = default_port_http;
		rest.remove_prefix(7);
	} else if (starts_with_ignoring_case(rest, "https://")) {
		url->protocol = https;
		url->port     = default_port_https;
		rest.remove_prefix(8);
	}

	/* Authority and user information */
	size_t authority_end = rest.find_first_of("/\\?");
	std::string_view authority = rest.substr(0, authority_end);
	std::string_view path;
	if (authority_end != std::string_view::npos)
		path = rest.substr(authority_end);

	/* A password may hold '@' (RFC 3986 wants it escaped, people do not
	 * always); a host never does, so the last one ends the user
	 * information. */
	std::string_view user_info;
	bool             has_user_info = false;
	size_t at = authority.rfind('@');
	if (at != std::string_view::npos) {
		user_info     = authority.substr(0, at);
		has_user_info = true;
		authority.remove_prefix(at + 1);
	}

	/* Port: after the closing bracket of an IPv6 address ("[::1]:8080"),
	 * which keeps its brackets in the host, as a Host header needs them. */
	size_t search_from = 0;
	if (!authority.empty() && authority[0] == '[') {
		size_t close = authority.find(']');
		if (close == std::string_view::npos)
			return ret_error;
		if (close + 1 < authority.size() && authority[close + 1] != ':')
			return ret_error;
		search_from = close;
	}
	size_t colon = authority.find(':', search_from);
	if (colon != std::string_view::npos) {
		if (take_port(authority.substr(colon + 1), &url->port) != ret_ok)
			return ret_error;
		authority = authority.substr(0, colon);
	}

	ret_t ret = ret_ok;
	if (has_user_info)
		ret = take_user_info(user_info, user_ret, password_ret);
	if (ret == ret_ok)
		ret = vantorel_buffer_add(&url->host, authority.data(), authority.size());
	if (ret != ret_ok)
		return ret;

	/* Path: a query right after the authority still asks for "/". */
	if (path.empty() || path[0] == '?')
		ret = vantorel_buffer_add_char(&url->request, '/');
	if (ret == ret_ok && !path.empty())
		ret = vantorel_buffer_add(&url->request, path.data(), path.size());
	return ret;
}

ret_t vantorel_url_build_string(vantorel_url_t *url, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(url != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	ret_t ret = vantorel_buffer_add_buffer(buf, &url->host);
	if (ret != ret_ok)
		return ret;

	cuint_t default_port = url->protocol == https ? default_port_https : default_port_http;
	if (url->port != default_port) {
		ret = vantorel_buffer_add_char(buf, ':');
		if (ret == ret_ok)
			ret = vantorel_buffer_add_ulong10(buf, url->port);
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_buffer_add_buffer(buf, &url->request);
}

ret_t vantorel_url_print(vantorel_url_t *url)
{
	VANTOREL_RETURN_IF_FAIL(url != NULL, ret_error);

	printf("Host:    %s\n", url->host.buf ? url->host.buf : "");
	printf("Request: %s\n", url->request.buf ? url->request.buf : "");
	printf("Port:    %d\n", int(url->port));
	return ret_ok;
}
