/* The head the mirror forwards to a back end (relay_private.h).
 *
 * It is written afresh from the client's parsed head: the request line
 * with the target as the client wrote it, then every end-to-end header
 * line as received.  Lines the back end must not take from the client
 * are left out: the hop-by-hop ones and those the client's Connection
 * header names, the body framing (written anew from the body we hold),
 * Expect (the interim answer was the server's business) and any
 * X-Forwarded-For, which is written once with the client added.  A line
 * that a back end could read differently from us (a control byte, a lone
 * CR, a folded continuation) stops the request with 400. */
#include "plugins/mirror/relay_private.h"

#include <cstring>
#include <string>

namespace vantorel_mirror {

namespace {

constexpr std::string_view dropped[] = {
	"connection", "keep-alive", "proxy-connection", "te", "trailer", "transfer-encoding", "upgrade",
	"proxy-authorization", "proxy-authenticate", "content-length", "expect", "x-forwarded-for",
};

char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

bool add(vantorel_buffer_t *out, std::string_view s)
{
	return s.empty() || vantorel_buffer_add(out, s.data(), s.size()) == ret_ok;
}

/* The lines of a head, each without its line break. */
struct line_reader {
	std::string_view rest;
	bool next(std::string_view *line)
	{
		if (rest.empty())
			return false;
		size_t lf = rest.find('\n');
		std::string_view l = lf == std::string_view::npos ? rest : rest.substr(0, lf);
		rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
		if (!l.empty() && l.back() == '\r')
			l.remove_suffix(1);
		*line = l;
		return true;
	}
};

bool clean_value(std::string_view value)
{
	for (char c : value) {
		unsigned char u = static_cast<unsigned char>(c);
		if ((u < 0x20 && u != '\t') || u == 0x7f)
			return false;
	}
	return true;
}

} // namespace

bool name_is(std::string_view name, std::string_view wanted)
{
	if (name.size() != wanted.size())
		return false;
	for (size_t i = 0; i < name.size(); i++)
		if (lower(name[i]) != lower(wanted[i]))
			return false;
	return true;
}

bool has_token(std::string_view value, std::string_view token)
{
	while (!value.empty()) {
		size_t comma = value.find(',');
		std::string_view item = trim(value.substr(0, comma));
		size_t semi = item.find(';');
		if (name_is(trim(item.substr(0, semi)), token))
			return true;
		if (comma == std::string_view::npos)
			break;
		value.remove_prefix(comma + 1);
	}
	return false;
}

ret_t build_forwarded_head(const request_facts &facts, vantorel_buffer_t *out, bool *upgrading, vantorel_http_t *status)
{
	*status    = http_bad_request;
	*upgrading = false;

	line_reader lines{facts.head};
	std::string_view request_line;
	if (!lines.next(&request_line))
		return ret_error;
	size_t first = request_line.find(' ');
	size_t last  = request_line.rfind(' ');
	if (first == std::string_view::npos || last <= first + 1 || !clean_value(request_line))
		return ret_error;
	std::string_view method = request_line.substr(0, first);
	std::string_view target = request_line.substr(first + 1, last - first - 1);

	/* First pass: what the Connection header names, and the facts the
	 * new lines need. */
	std::string connection_names;
	std::string forwarded_for;
	std::string_view upgrade;
	bool have_host = false;
	{
		line_reader scan = lines;
		std::string_view line;
		while (scan.next(&line) && !line.empty()) {
			if (line[0] == ' ' || line[0] == '\t')
				return ret_error;   /* folded continuation */
			size_t colon = line.find(':');
			if (colon == std::string_view::npos || colon == 0 || !clean_value(line))
				return ret_error;
			std::string_view name  = line.substr(0, colon);
			std::string_view value = trim(line.substr(colon + 1));
			if (name_is(name, "connection")) {
				connection_names.append(value).append(",");
			} else if (name_is(name, "x-forwarded-for")) {
				if (!forwarded_for.empty())
					forwarded_for.append(", ");
				forwarded_for.append(value);
			} else if (name_is(name, "upgrade")) {
				upgrade = value;
			} else if (name_is(name, "host")) {
				have_host = true;
			}
		}
	}
	*upgrading = facts.allow_upgrade && !upgrade.empty() && has_token(connection_names, "upgrade");

	bool ok = add(out, method) && add(out, " ") && add(out, target) && add(out, " HTTP/1.1\r\n");

	std::string_view line;
	while (ok && lines.next(&line) && !line.empty()) {
		size_t colon = line.find(':');
		std::string_view name = line.substr(0, colon);
		bool drop = has_token(connection_names, name);
		for (std::string_view d : dropped)
			drop = drop || name_is(name, d);
		if (!drop)
			ok = add(out, line) && add(out, "\r\n");
	}

	if (ok && !have_host)
		ok = add(out, "Host: ") && add(out, facts.default_host) && add(out, "\r\n");
	if (ok && *upgrading)
		ok = add(out, "Connection: upgrade\r\nUpgrade: ") && add(out, upgrade) && add(out, "\r\n");
	else if (ok && !facts.back_end_keeps)
		ok = add(out, "Connection: close\r\n");
	if (ok) {
		if (!forwarded_for.empty())
			forwarded_for.append(", ");
		forwarded_for.append(facts.client_address);
		ok = add(out, "X-Forwarded-For: ") && add(out, forwarded_for) && add(out, "\r\n");
	}
	if (ok && facts.body_framed) {
		std::string length = std::to_string(facts.body_len);
		ok = add(out, "Content-Length: ") && add(out, length) && add(out, "\r\n");
	}
	ok = ok && add(out, "\r\n");
	if (!ok) {
		*status = http_internal_error;
		return ret_error;
	}
	return ret_ok;
}

} // namespace vantorel_mirror
