/* The back end's answer (relay_private.h): its head, the head the client
 * gets, and the check of a chunked body as it passes.
 *
 * The framing of the answer decides where it ends: no body after a HEAD
 * request or for 1xx, 204 and 304; else chunked when the last transfer
 * coding is chunked; else until the back end closes when any other
 * transfer coding is named (its length is then unknown); else the
 * Content-Length; else until the back end closes.  Content-Length values
 * that disagree, or one that is not a number, make the answer invalid:
 * the relay cannot know where it ends. */
#include "plugins/mirror/relay_private.h"

#include <cstring>
#include <string>

namespace vantorel_mirror {

namespace {

/* Hop-by-hop headers of an answer, and those the relay writes itself. */
constexpr std::string_view answer_dropped[] = {
	"connection", "keep-alive", "proxy-connection", "te", "transfer-encoding", "upgrade", "content-length",
};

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

/* The end of the head: the offset just after its blank line. */
size_t head_end(std::string_view data)
{
	for (size_t lf = data.find('\n'); lf != std::string_view::npos; lf = data.find('\n', lf + 1)) {
		if (lf + 1 < data.size() && data[lf + 1] == '\n')
			return lf + 2;
		if (lf + 2 < data.size() && data[lf + 1] == '\r' && data[lf + 2] == '\n')
			return lf + 3;
	}
	return 0;
}

/* The header lines of a head, after its status line. */
template <typename F> bool for_each_line(std::string_view head, F &&f)
{
	size_t lf = head.find('\n');
	head.remove_prefix(lf + 1);
	while (!head.empty()) {
		lf = head.find('\n');
		std::string_view line = head.substr(0, lf);
		head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty())
			break;
		if (!f(line))
			return false;
	}
	return true;
}

bool clean_line(std::string_view line)
{
	for (char c : line) {
		unsigned char u = static_cast<unsigned char>(c);
		if ((u < 0x20 && u != '\t') || u == 0x7f)
			return false;
	}
	return true;
}

bool read_length(std::string_view value, cullong_t *length)
{
	if (value.empty() || value.size() > 18)
		return false;
	cullong_t n = 0;
	for (char c : value) {
		if (c < '0' || c > '9')
			return false;
		n = n * 10 + cullong_t(c - '0');
	}
	*length = n;
	return true;
}

int hex_value(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

/* The last coding of a Transfer-Encoding value. */
std::string_view last_coding(std::string_view value)
{
	size_t comma = value.rfind(',');
	return trim(comma == std::string_view::npos ? value : value.substr(comma + 1));
}

} // namespace

ret_t parse_answer_head(std::string_view data, bool head_request, bool upgrading, answer_head *head)
{
	size_t end = head_end(data);
	if (end == 0)
		return data.size() > 7 && data.substr(0, 7) != std::string_view("HTTP/1.").substr(0, 7) ? ret_error
		                                                                                     : ret_not_found;
	std::string_view text = data.substr(0, end);

	/* "HTTP/1.x NNN reason" */
	size_t lf = text.find('\n');
	std::string_view status_line = text.substr(0, lf);
	if (!status_line.empty() && status_line.back() == '\r')
		status_line.remove_suffix(1);
	if (status_line.size() < 12 || status_line.substr(0, 7) != "HTTP/1." || (status_line[7] != '0' && status_line[7] != '1') ||
	    status_line[8] != ' ' || !clean_line(status_line))
		return ret_error;
	int status = 0;
	for (size_t i = 9; i < 12; i++) {
		if (status_line[i] < '0' || status_line[i] > '9')
			return ret_error;
		status = status * 10 + (status_line[i] - '0');
	}
	if (status < 100 || (status_line.size() > 12 && status_line[12] != ' '))
		return ret_error;

	head->head_len = end;
	head->status   = status;
	head->minor    = status_line[7] - '0';
	head->reason   = status_line.size() > 13 ? status_line.substr(13) : std::string_view("");

	bool      keeps        = head->minor == 1;
	bool      have_length  = false;
	cullong_t length       = 0;
	bool      coded        = false;
	bool      chunked      = false;
	bool      valid = for_each_line(text, [&](std::string_view line) {
		size_t colon = line.find(':');
		if (colon == std::string_view::npos || colon == 0 || line[0] == ' ' || line[0] == '\t' || !clean_line(line))
			return false;
		std::string_view name  = line.substr(0, colon);
		std::string_view value = trim(line.substr(colon + 1));
		if (name_is(name, "content-length")) {
			cullong_t n = 0;
			if (!read_length(value, &n) || (have_length && n != length))
				return false;
			have_length = true;
			length      = n;
		} else if (name_is(name, "transfer-encoding")) {
			coded   = true;
			chunked = name_is(last_coding(value), "chunked");
		} else if (name_is(name, "connection")) {
			if (has_token(value, "close"))
				keeps = false;
			else if (has_token(value, "keep-alive"))
				keeps = true;
		}
		return true;
	});
	if (!valid)
		return ret_error;

	head->length = length;
	if (status == 101 && upgrading) {
		head->body = framing::tunnel;
		keeps      = false;
	} else if (status == 101) {
		return ret_error;   /* a switch nobody asked for */
	} else if (head_request || vantorel_http_code_is_bodiless(vantorel_http_t(status))) {
		head->body = framing::none;
	} else if (coded) {
		head->body = chunked ? framing::chunked : framing::until_close;
	} else if (have_length) {
		head->body = framing::length;
	} else {
		head->body = framing::until_close;
	}
	if (head->body == framing::until_close)
		keeps = false;
	head->back_end_keeps = keeps;
	return ret_ok;
}

ret_t build_client_head(std::string_view data, const answer_head &head, const client_facts &facts,
                        vantorel_buffer_t *out)
{
	std::string_view text = data.substr(0, head.head_len);
	std::string      status = std::to_string(head.status);

	bool ok = add(out, facts.client_11 ? "HTTP/1.1 " : "HTTP/1.0 ") && add(out, status);
	if (ok && !head.reason.empty())
		ok = add(out, " ") && add(out, head.reason);
	ok = ok && add(out, "\r\n");

	bool content_length_sent = false;
	ok = ok && for_each_line(text, [&](std::string_view line) {
		std::string_view name = line.substr(0, line.find(':'));
		if (name_is(name, "content-length")) {
			/* One line, whatever the back end repeated; none before a
			 * body whose framing is not its length. */
			if (content_length_sent || head.body == framing::chunked || head.body == framing::until_close)
				return true;
			content_length_sent = true;
			return add(out, line) && add(out, "\r\n");
		}
		if (head.body == framing::tunnel && name_is(name, "upgrade"))
			return add(out, line) && add(out, "\r\n");
		for (std::string_view d : answer_dropped)
			if (name_is(name, d))
				return true;
		return add(out, line) && add(out, "\r\n");
	});

	if (ok && facts.chunked)
		ok = add(out, "Transfer-Encoding: chunked\r\n");
	if (ok) {
		if (head.body == framing::tunnel)
			ok = add(out, "Connection: Upgrade\r\n");
		else if (facts.keep_alive) {
			ok = add(out, "Connection: Keep-Alive\r\n");
			if (ok && facts.keepalive_line != NULL && facts.keepalive_line->len > 0)
				ok = add(out, std::string_view(facts.keepalive_line->buf, facts.keepalive_line->len));
		} else {
			ok = add(out, "Connection: close\r\n");
		}
	}
	ok = ok && add(out, "\r\n");
	return ok ? ret_ok : ret_error;
}

/* ------------------------------------------------------- chunked bodies */

namespace {

enum chunk_state {
	cs_size,          /* hex digits of a chunk size */
	cs_extension,     /* ";..." after the size, up to the line end */
	cs_size_lf,       /* LF after the size line's CR */
	cs_data,
	cs_data_cr,       /* CR after the data */
	cs_data_lf,
	cs_trailer,       /* a trailer line, or the blank line that ends them */
	cs_trailer_lf,
};

constexpr size_t line_max = 4096;

} // namespace

long feed_chunks(chunk_decoder *dec, std::string_view in, bool strip, vantorel_buffer_t *out)
{
	size_t i = 0;
	while (i < in.size() && !dec->done) {
		char c = in[i];
		switch (dec->state) {
		case cs_size: {
			int v = hex_value(c);
			if (v >= 0) {
				if (++dec->digits > 15)
					return -1;
				dec->left = dec->left * 16 + cullong_t(v);
				i++;
			} else if (dec->digits == 0) {
				return -1;
			} else if (c == ';' || c == ' ' || c == '\t') {
				dec->state = cs_extension;
				dec->line_len = 0;
				i++;
			} else if (c == '\r') {
				dec->state = cs_size_lf;
				i++;
			} else if (c == '\n') {
				i++;
				goto size_line_done;
			} else {
				return -1;
			}
			break;
		}
		case cs_extension:
			if (c == '\r') {
				dec->state = cs_size_lf;
			} else if (c == '\n') {
				i++;
				goto size_line_done;
			} else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || ++dec->line_len > line_max) {
				return -1;
			}
			i++;
			break;
		case cs_size_lf:
			if (c != '\n')
				return -1;
			i++;
		size_line_done:
			dec->digits = 0;
			dec->state  = dec->left == 0 ? cs_trailer : cs_data;
			dec->line_len = 0;
			break;
		case cs_data: {
			size_t take = in.size() - i;
			if (take > dec->left)
				take = size_t(dec->left);
			if (strip && vantorel_buffer_add(out, in.data() + i, take) != ret_ok)
				return -1;
			dec->left -= take;
			i += take;
			if (dec->left == 0)
				dec->state = cs_data_cr;
			break;
		}
		case cs_data_cr:
			if (c == '\r') {
				dec->state = cs_data_lf;
			} else if (c == '\n') {
				dec->state = cs_size;
			} else {
				return -1;
			}
			i++;
			break;
		case cs_data_lf:
			if (c != '\n')
				return -1;
			dec->state = cs_size;
			i++;
			break;
		case cs_trailer:
			if (c == '\r') {
				dec->state = cs_trailer_lf;
			} else if (c == '\n') {
				if (dec->line_len == 0)
					dec->done = true;
				dec->line_len = 0;
			} else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || ++dec->line_len > line_max) {
				return -1;
			}
			i++;
			break;
		case cs_trailer_lf:
			if (c != '\n')
				return -1;
			if (dec->line_len == 0)
				dec->done = true;
			dec->line_len = 0;
			dec->state    = cs_trailer;
			i++;
			break;
		default:
			return -1;
		}
	}
	if (!strip && i > 0 && vantorel_buffer_add(out, in.data(), i) != ret_ok)
		return -1;
	return long(i);
}

} // namespace vantorel_mirror
