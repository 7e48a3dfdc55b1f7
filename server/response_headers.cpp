/* Response headers of the site's own (see response_headers.h). */
#include "server/response_headers.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <strings.h>

namespace {

// Headers that describe the length of the body or the state of the connection. A configured value
// could contradict what is really sent, and the client would then misread where the response ends.
constexpr const char *framing[] = {"Content-Length", "Transfer-Encoding", "Connection", "Keep-Alive", "Upgrade",
                                   "Trailer"};

// The lower bound also keeps NUL away from strchr, which would find it as the string's terminator.
// Refusing ':' matters to line_name, which takes the first colon as the end of the name.
bool is_token_char(unsigned char c)
{
	return c > 0x20 && c < 0x7f && strchr("()<>@,;:\\\"/[]?={}", c) == NULL;
}

// Header names ignore letter case. The views are not NUL-terminated, so the sizes are compared
// first and then bound the comparison.
bool same_name(std::string_view a, std::string_view b)
{
	return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Refuses CR and LF in a value, as either could end the line early and start another header. Tabs
// and bytes from 0x80 up pass.
ret_t check(std::string_view name, std::string_view value)
{
	if (name.empty()) {
		fprintf(stderr, "A response header needs a name\n");
		return ret_error;
	}
	for (char c : name) {
		if (!is_token_char(static_cast<unsigned char>(c))) {
			fprintf(stderr, "The response header name '%.*s' is not a token\n", int(name.size()), name.data());
			return ret_error;
		}
	}
	for (const char *frame : framing) {
		if (same_name(name, frame)) {
			fprintf(stderr, "The response header '%s' is the server's own\n", frame);
			return ret_error;
		}
	}
	for (char c : value) {
		// Without the cast, bytes from 0x80 up could be negative and be refused as control bytes.
		auto byte = static_cast<unsigned char>(c);
		if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
			fprintf(stderr, "The value of the response header '%.*s' holds a control byte (0x%02X)\n",
			        int(name.size()), name.data(), byte);
			return ret_error;
		}
	}
	return ret_ok;
}

// A line without a colon gives an empty name. That matches none of ours, since check refuses empty
// names.
std::string_view line_name(std::string_view line)
{
	size_t colon = line.find(':');
	return colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
}

} // namespace

// Adds one finished "Name: value\r\n" line per child to `*lines`, creating the buffer if needed.
// Lines added before a failing child stay in the buffer, which the caller keeps.
ret_t vantorel_response_headers_configure(vantorel_config_node_t *conf, vantorel_buffer_t **lines)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL && lines != NULL, ret_error);
	if (*lines == NULL) {
		ret_t ret = vantorel_buffer_new(lines);
		if (ret != ret_ok)
			return ret;
	}
	vantorel_list_t *i;
	vantorel_list_for_each (i, &conf->child) {
		vantorel_config_node_t *node = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		std::string_view name(node->key.buf != NULL ? node->key.buf : "", node->key.len);
		std::string_view value(node->val.buf != NULL ? node->val.buf : "", node->val.len);
		/* A NUL ends the text the reader kept: the length tells. */
		if (value.find('\0') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
			fprintf(stderr, "The response header '%s' holds a NUL byte\n", node->key.buf != NULL ? node->key.buf : "");
			return ret_error;
		}
		ret_t ret = check(name, value);
		if (ret == ret_ok)
			ret = vantorel_buffer_add_va(*lines, "%.*s: %.*s\r\n", int(name.size()), name.data(), int(value.size()),
			                             value.data());
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

// Ours are appended at the end, so `head` must end with a complete line and must not yet hold the
// blank line that closes the headers.
ret_t vantorel_response_headers_apply(const vantorel_buffer_t *lines, vantorel_buffer_t *head)
{
	VANTOREL_RETURN_IF_FAIL(head != NULL, ret_error);
	if (lines == NULL || lines->len == 0)
		return ret_ok;

	std::string_view ours(lines->buf, lines->len);
	std::vector<std::string_view> names;
	for (size_t pos = 0; pos < ours.size();) {
		size_t end = ours.find("\r\n", pos);
		if (end == std::string_view::npos)
			end = ours.size();
		names.push_back(line_name(ours.substr(pos, end - pos)));
		// Skips the "\r\n". In "A: 1\r\nB: 2\r\n" the lines start at 0 and 6, and 12 ends the
		// loop.
		pos = end + 2;
	}

	/* The status line stays; every other line of the head is kept unless
	 * one of ours has its name. */
	std::string_view text(head->buf != NULL ? head->buf : "", head->len);
	std::string kept;
	kept.reserve(text.size() + ours.size());
	size_t pos = 0;
	while (pos < text.size()) {
		size_t end = text.find("\r\n", pos);
		end = end == std::string_view::npos ? text.size() : end + 2;
		std::string_view line = text.substr(pos, end - pos);
		bool replaced = false;
		// The status line starts at 0 and is exempt, even if its text holds a colon.
		if (pos > 0) {
			std::string_view name = line_name(line);
			for (std::string_view own : names)
				replaced = replaced || same_name(name, own);
		}
		if (!replaced)
			kept.append(line);
		pos = end;
	}
	kept.append(ours);
	// Cleared only now, because `text` and its lines point into this buffer.
	vantorel_buffer_clean(head);
	return vantorel_buffer_add(head, kept.data(), kept.size());
}
