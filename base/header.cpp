/* The HTTP head parser.
 *
 * Two steps.  The completeness check (vantorel_header_has_header) looks
 * only at the bytes that arrived since the last call for the blank line
 * that ends a head.  The parse (vantorel_header_parse) then walks the head
 * once, front to back: first line, then one logical line after another,
 * recording offsets and lengths into the input buffer.  Nothing is copied
 * and nothing is written into the input; the only allocation is the list
 * of headers that have no fixed slot.
 *
 * Byte tests go through one 256-entry class table, and the request methods
 * and known header names are found through tables indexed by their first
 * byte, so every line costs a memchr for its end, a memchr for its colon
 * and at most a few length-checked comparisons.
 *
 * A request or reply head ends at its first empty line, whether the line
 * breaks around it are CR LF or a bare LF; header-only heads end with
 * CRLF CRLF.  A request head is read strictly, so that no front end
 * before us can read the same bytes as another request: a bare CR, NUL
 * or other control byte, a folded line, a name that is not a token and
 * the framing headers written twice or empty are refused.
 *
 * Every failure answers ret_error with the HTTP status to send; the head
 * is then "malformed".  ret_not_found from the completeness check means
 * "incomplete": read more. */
#include "base/header.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/ascii_private.h"

namespace {

/* ------------------------------------------------------------ byte classes */

enum : uint8_t {
	cc_blank      = 1 << 0,  /* SP HT: separators on the request line, folding */
	cc_line_break = 1 << 1,  /* CR LF */
	cc_control    = 1 << 2,  /* CTL and DEL: never inside a request target */
	cc_digit      = 1 << 3,
	cc_token      = 1 << 4,  /* what a header name is made of */
	cc_host       = 1 << 5,  /* what a Host value is made of */
};
constexpr uint8_t cc_space      = cc_blank | cc_line_break;  /* trimmed around values */
constexpr uint8_t cc_target_end = cc_blank | cc_control;

constexpr std::array<uint8_t, 256> make_char_classes()
{
	std::array<uint8_t, 256> t{};
	for (int c = 0; c < 256; c++) {
		uint8_t k = 0;
		if (c == ' ' || c == '\t')
			k |= cc_blank;
		if (c == '\r' || c == '\n')
			k |= cc_line_break;
		if (c < 0x20 || c == 0x7f)
			k |= cc_control;
		if (c >= '0' && c <= '9')
			k |= cc_digit;
		bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
		if (alnum || (c != 0 && std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos))
			k |= cc_token;
		/* reg-name, IP literal, port, percent-encoding */
		if (alnum || (c != 0 && std::string_view("-._~!$&'()*+,;=:[]%").find(char(c)) != std::string_view::npos))
			k |= cc_host;
		t[c] = k;
	}
	return t;
}

constexpr std::array<uint8_t, 256> char_classes = make_char_classes();

inline bool is(char c, uint8_t cls)
{
	return (char_classes[static_cast<unsigned char>(c)] & cls) != 0;
}

constexpr const std::array<unsigned char, 256> &ascii_lower = vantorel_ascii::table.lower;

/* `text` (any case) equals `lower` (lower case) over lower.size() bytes. */
inline bool equal_ignoring_case(const char *text, std::string_view lower)
{
	for (size_t i = 0; i < lower.size(); i++)
		if (ascii_lower[static_cast<unsigned char>(text[i])] != static_cast<unsigned char>(lower[i]))
			return false;
	return true;
}

/* -------------------------------------------------- tables by first byte */

/* Rows of a table that share a first byte are contiguous; this is where
 * they start and how many there are. */
struct candidates {
	uint8_t first;
	uint8_t count;
};

template <size_t N, typename KeyOf>
constexpr std::array<candidates, 256> index_by_first_byte(KeyOf first_byte_of, bool both_cases)
{
	std::array<candidates, 256> index{};
	for (size_t row = 0; row < N; row++) {
		unsigned char c = first_byte_of(row);
		candidates &slot = index[c];
		if (slot.count == 0)
			slot.first = static_cast<uint8_t>(row);
		else if (slot.first + slot.count != row)
			throw "rows with the same first byte must be contiguous";
		slot.count++;
	}
	if (both_cases)
		for (int c = 'a'; c <= 'z'; c++)
			index[c - 'a' + 'A'] = index[c];
	return index;
}

/* The request line starts with one of these, space included, exactly. */
struct request_method {
	std::string_view       token;
	vantorel_http_method_t method;
};

constexpr std::array<request_method, 20> request_methods = {{
	{"CONNECT ", http_connect},
	{"COPY ", http_copy},
	{"DELETE ", http_delete},
	{"GET ", http_get},
	{"HEAD ", http_head},
	{"LOCK ", http_lock},
	{"MKCOL ", http_mkcol},
	{"MOVE ", http_move},
	{"NOTIFY ", http_notify},
	{"OPTIONS ", http_options},
	{"POST ", http_post},
	{"PUT ", http_put},
	{"POLL ", http_poll},
	{"PROPFIND ", http_propfind},
	{"PROPPATCH ", http_proppatch},
	{"SEARCH ", http_search},
	{"SUBSCRIBE ", http_subscribe},
	{"TRACE ", http_trace},
	{"UNLOCK ", http_unlock},
	{"UNSUBSCRIBE ", http_unsubscribe},
}};

constexpr std::array<candidates, 256> methods_by_first_byte =
	index_by_first_byte<request_methods.size()>(
		[](size_t row) { return static_cast<unsigned char>(request_methods[row].token[0]); }, false);

/* Row i is the slot vantorel_common_header_t i, in lower case. */
constexpr std::array<std::string_view, HEADER_LENGTH> known_names = {{
	"accept",
	"accept-charset",
	"accept-encoding",
	"accept-language",
	"authorization",
	"connection",
	"content-length",
	"cookie",
	"host",
	"if-modified-since",
	"if-none-match",
	"if-range",
	"keep-alive",
	"location",
	"range",
	"referer",
	"upgrade",
	"user-agent",
}};

constexpr std::array<candidates, 256> known_by_first_byte =
	index_by_first_byte<known_names.size()>(
		[](size_t row) { return static_cast<unsigned char>(known_names[row][0]); }, true);

constexpr int not_known = -1;

/* ------------------------------------------------------------ limits */

/* Blank lines tolerated in front of a request. */
constexpr cuint_t max_leading_breaks = 8;

/* Header lines a request may have; more is answered with 431. */
constexpr cuint_t max_request_header_lines = 100;

/* A terminator may straddle the start of the tail the caller passes. */
constexpr cuint_t tail_overlap = 3;

/* A request body is stored with a signed 32-bit length; a reply body is
 * only counted, in 64 bits (documents beyond 4 GiB exist). */
constexpr uint64_t max_request_content_length = INT32_MAX;
constexpr uint64_t max_reply_content_length   = INT64_MAX;

/* ------------------------------------------------------------ end of head */

/* First empty line of a head at or after `from`: a line feed followed by
 * a line feed or by CR LF, whichever comes first.  `*end` is just past it.
 * The line break before the empty line may be CR LF or a bare LF: a
 * front end that ends the head at "\n\r\n" must not see this head go on. */
bool find_request_end(const char *buf, cuint_t len, cuint_t from, cuint_t *end)
{
	const char *p    = buf + from;
	const char *last = buf + len;

	while (p < last) {
		const char *lf = static_cast<const char *>(memchr(p, '\n', size_t(last - p)));
		if (lf == NULL)
			return false;
		cuint_t i = cuint_t(lf - buf);
		if (i + 1 < len) {
			if (buf[i + 1] == '\n') {
				*end = i + 2;
				return true;
			}
			if (buf[i + 1] == '\r' && i + 2 < len && buf[i + 2] == '\n') {
				*end = i + 3;
				return true;
			}
		}
		p = lf + 1;
	}
	return false;
}

/* Position of the first CRLF CRLF. */
bool find_crlf_crlf(const char *buf, cuint_t len, cuint_t *pos)
{
	const char *p    = buf;
	const char *last = buf + len;

	while (p < last) {
		const char *lf = static_cast<const char *>(memchr(p, '\n', size_t(last - p)));
		if (lf == NULL)
			return false;
		cuint_t i = cuint_t(lf - buf);
		if (i >= 1 && i + 2 < len && buf[i - 1] == '\r' && buf[i + 1] == '\r' && buf[i + 2] == '\n') {
			*pos = i - 1;
			return true;
		}
		p = lf + 1;
	}
	return false;
}

ret_t has_request_head(vantorel_header_t *hdr, vantorel_buffer_t *buffer, cuint_t tail_len)
{
	if (buffer->buf == NULL)
		return ret_not_found;

	cuint_t breaks = 0;
	while (breaks < buffer->len && breaks <= max_leading_breaks &&
	       is(buffer->buf[breaks], cc_line_break))
		breaks++;

	if (breaks > max_leading_breaks)
		return ret_error;
	/* Nothing but blank lines yet: the request has still to come. */
	if (breaks == buffer->len)
		return ret_not_found;
	if (breaks > 0) {
		ret_t ret = vantorel_buffer_move_to_begin(buffer, breaks);
		if (ret != ret_ok)
			return ret;
	}

	cuint_t len = buffer->len;
	if (len <= 6)
		return ret_not_found;

	cuint_t from = tail_len < len ? len - tail_len : 0;
	from = from > tail_overlap ? from - tail_overlap : 0;

	cuint_t end;
	if (!find_request_end(buffer->buf, len, from, &end))
		return ret_not_found;

	hdr->input_header_len = end;
	return ret_ok;
}

/* A reply head ends at its first blank line, written CRLF CRLF or, by
 * servers that end lines with a bare LF, LF LF; the head keeps the line
 * break before the blank line, not the blank line itself. */
ret_t has_reply_head(vantorel_header_t *hdr, vantorel_buffer_t *buffer)
{
	if (buffer->buf == NULL)
		return ret_not_found;

	cuint_t end;
	if (!find_request_end(buffer->buf, buffer->len, 0, &end))
		return ret_not_found;

	bool bare_lf = buffer->buf[end - 2] == '\n';
	hdr->input_header_len = end - (bare_lf ? 1 : 2);
	return ret_ok;
}

/* Header-only heads end at the first CRLF CRLF; the head keeps the first
 * CRLF of the pair. */
ret_t has_crlf_head(vantorel_header_t *hdr, vantorel_buffer_t *buffer)
{
	if (buffer->buf == NULL)
		return ret_not_found;

	cuint_t pos;
	if (!find_crlf_crlf(buffer->buf, buffer->len, &pos))
		return ret_not_found;

	hdr->input_header_len = pos + 2;
	return ret_ok;
}

/* ------------------------------------------------------------ first line */

const request_method *match_method(const char *line, cuint_t line_len)
{
	candidates c = methods_by_first_byte[static_cast<unsigned char>(line[0])];
	for (unsigned row = c.first; row < unsigned(c.first) + c.count; row++) {
		const request_method &m = request_methods[row];
		if (m.token.size() <= line_len && memcmp(line, m.token.data(), m.token.size()) == 0)
			return &m;
	}
	return nullptr;
}

/* Path, query string and, for an absolute target, the host. */
ret_t set_request_target(vantorel_header_t *hdr, const char *buf, cuint_t target, cuint_t target_end)
{
	const char *question = static_cast<const char *>(memchr(buf + target, '?', target_end - target));
	cuint_t path_end = question ? cuint_t(question - buf) : target_end;
	cuint_t path     = target;

	if (target_end - target >= 7 && memcmp(buf + target, "http://", 7) == 0) {
		cuint_t host = target + 7;
		if (host < target_end && (buf[host] == '.' || buf[host] == '/'))
			return ret_error;

		const char *slash = NULL;
		if (host < path_end)
			slash = static_cast<const char *>(memchr(buf + host, '/', path_end - host));
		if (slash == NULL)
			return ret_error;

		path = cuint_t(slash - buf);
		hdr->header[header_host].info_off = cint_t(host);
		hdr->header[header_host].info_len = cint_t(path - host);
	}

	hdr->request_off      = path;
	hdr->request_len      = cint_t(path_end - path);
	hdr->request_args_len = cint_t(target_end - path);
	if (question != NULL) {
		hdr->query_string_off = path_end + 1;
		hdr->query_string_len = cint_t(target_end - path_end - 1);
	} else {
		hdr->query_string_off = 0;
		hdr->query_string_len = 0;
	}
	return ret_ok;
}

/* METHOD SP target SP HTTP/d.d; `*headers_start` is past its line feed. */
ret_t parse_request_line(vantorel_header_t *hdr, const char *buf, cuint_t end,
                         cuint_t *headers_start, vantorel_http_t *error)
{
	if (end <= 5)
		return ret_error;

	const char *lf = static_cast<const char *>(memchr(buf, '\n', end));
	if (lf == NULL || lf == buf)
		return ret_error;

	cuint_t line_len = cuint_t(lf - buf);
	if (buf[line_len - 1] == '\r')
		line_len--;
	*headers_start = cuint_t(lf - buf) + 1;

	if (line_len <= 4)
		return ret_error;

	const request_method *method = match_method(buf, line_len);
	if (method == nullptr) {
		*error = http_not_implemented;
		return ret_error;
	}
	hdr->method = method->method;

	cuint_t p = cuint_t(method->token.size());
	while (p < line_len && is(buf[p], cc_blank))
		p++;

	cuint_t target = p;
	while (p < line_len && !is(buf[p], cc_target_end))
		p++;
	cuint_t target_end = p;

	/* A line without a version is no request of HTTP/1.x: 400. */
	if (target_end == target || p == line_len)
		return ret_error;
	/* A control byte stopped the target: no path may carry one. */
	if (!is(buf[p], cc_blank))
		return ret_error;

	while (p < line_len && is(buf[p], cc_blank))
		p++;

	const char *v = buf + p;
	if (line_len - p != 8 || memcmp(v, "HTTP/", 5) != 0 ||
	    !is(v[5], cc_digit) || v[6] != '.' || !is(v[7], cc_digit))
		return ret_error;
	/* A higher minor version of 1 is served as the highest we speak. */
	if (v[5] != '1') {
		*error = http_version_not_supported;
		return ret_error;
	}
	hdr->version = v[7] == '0' ? http_version_10 : http_version_11;

	return set_request_target(hdr, buf, target, target_end);
}

/* HTTP/1.d SP ddd [SP phrase]; the phrase is not examined.  It may be
 * empty, and some servers then leave out the blank before it too
 * ("HTTP/1.1 418 ", "HTTP/1.1 200"). */
ret_t parse_status_line(vantorel_header_t *hdr, const char *buf, cuint_t end,
                        cuint_t *headers_start, vantorel_http_t *error)
{
	constexpr cuint_t min_status_line = 12;

	if (end < min_status_line)
		return ret_error;

	cuint_t line_len = 0;
	while (line_len < end && !is(buf[line_len], cc_line_break))
		line_len++;
	if (line_len < min_status_line || line_len == end)
		return ret_error;

	if (buf[line_len] == '\n')
		*headers_start = line_len + 1;
	else if (line_len + 1 < end && buf[line_len + 1] == '\n')
		*headers_start = line_len + 2;
	else
		return ret_error;

	if (memcmp(buf, "HTTP/1.", 7) != 0) {
		*error = http_version_not_supported;
		return ret_error;
	}
	if (!is(buf[7], cc_digit))
		return ret_error;
	if (!is(buf[9], cc_digit) || !is(buf[10], cc_digit) || !is(buf[11], cc_digit))
		return ret_error;
	/* The code is three digits, not the start of a longer number. */
	if (line_len > 12 && !is(buf[12], cc_blank))
		return ret_error;

	hdr->version  = buf[7] == '0' ? http_version_10 : http_version_11;
	hdr->response = static_cast<vantorel_http_t>((buf[9] - '0') * 100 + (buf[10] - '0') * 10 + (buf[11] - '0'));
	return ret_ok;
}

/* ------------------------------------------------------------ header lines */

/* The logical line at `start`, folded continuations included: it ends at
 * `*line_end` (its CR, or its LF) and the next one starts at `*next`. */
bool next_logical_line(const char *buf, cuint_t start, cuint_t end, cuint_t *line_end, cuint_t *next)
{
	cuint_t p = start;
	for (;;) {
		const char *lf = static_cast<const char *>(memchr(buf + p, '\n', end - p));
		if (lf == NULL)
			return false;
		cuint_t i = cuint_t(lf - buf);
		if (i + 1 < end && is(buf[i + 1], cc_blank)) {
			p = i + 1;
			continue;
		}
		*line_end = (i > start && buf[i - 1] == '\r') ? i - 1 : i;
		*next     = i + 1;
		return true;
	}
}

int find_known(const char *name, cuint_t name_len)
{
	candidates c = known_by_first_byte[static_cast<unsigned char>(name[0])];
	for (unsigned row = c.first; row < unsigned(c.first) + c.count; row++)
		if (known_names[row].size() == name_len && equal_ignoring_case(name, known_names[row]))
			return int(row);
	return not_known;
}

/* Whether the number a reader of this value would take (optional sign,
 * then decimal digits) is at most `max_content_length`. */
bool content_length_fits(const char *value, cuint_t len, uint64_t max_content_length)
{
	cuint_t  i = 0;
	uint64_t n = 0;

	if (i < len && (value[i] == '+' || value[i] == '-'))
		i++;
	for (; i < len && is(value[i], cc_digit); i++) {
		n = n * 10 + uint64_t(value[i] - '0');
		if (n > max_content_length)
			return false;
	}
	return true;
}

/* The list starts with room for 8 entries and doubles when full; cleaning
 * the record keeps the room, so heads on a kept-alive connection reuse it. */
ret_t add_unknown(vantorel_header_t *hdr, cuint_t name, cuint_t value, cuint_t value_len)
{
	cint_t n = hdr->unknowns_len;
	if (n >= hdr->unknowns_capacity) {
		cint_t capacity = hdr->unknowns_capacity == 0 ? 8 : hdr->unknowns_capacity * 2;
		void *grown = realloc(hdr->unknowns, capacity * sizeof(vantorel_header_unknown_entry_t));
		if (grown == NULL) {
			VANTOREL_PRINT_AT("ERROR: Failed to add_(un)known_header()\n");
			return ret_nomem;
		}
		hdr->unknowns          = static_cast<vantorel_header_unknown_entry_t *>(grown);
		hdr->unknowns_capacity = capacity;
	}

	vantorel_header_unknown_entry_t &entry = hdr->unknowns[n];
	entry.header_off      = cint_t(name);
	entry.header_info_off = cint_t(value);
	entry.header_info_len = cint_t(value_len);
	hdr->unknowns_len     = n + 1;
	return ret_ok;
}

/* Headers that must appear at most once. */
enum : unsigned {
	seen_host           = 1 << 0,
	seen_content_length = 1 << 1,
};

constexpr std::string_view transfer_encoding = "transfer-encoding";

bool is_transfer_encoding(const char *name, cuint_t name_len)
{
	return name_len == transfer_encoding.size() && equal_ignoring_case(name, transfer_encoding);
}

/* A request's field line: a token, a colon, and a value of visible bytes,
 * blanks and obs-text.  Anything else is read differently by different
 * peers (a bare CR as a line break, NUL as an end), so it is refused. */
bool is_strict_field_line(const char *line, const char *colon, const char *line_end)
{
	if (colon == line)
		return false;
	for (const char *p = line; p < colon; p++)
		if (!is(*p, cc_token))
			return false;
	for (const char *p = colon + 1; p < line_end; p++)
		if (is(*p, cc_control) && *p != '\t')
			return false;
	return true;
}

bool is_host_value(const char *value, cuint_t len)
{
	for (cuint_t i = 0; i < len; i++)
		if (!is(value[i], cc_host))
			return false;
	return true;
}

ret_t parse_header_line(vantorel_header_t *hdr, const char *buf, cuint_t start, cuint_t line_end,
                        unsigned *seen)
{
	const bool  strict = hdr->type == header_type_request;
	const char *line   = buf + start;
	const char *colon  = static_cast<const char *>(memchr(line, ':', line_end - start));
	if (colon == NULL || colon == line)
		return strict ? ret_error : ret_ok;
	if (strict && !is_strict_field_line(line, colon, buf + line_end))
		return ret_error;

	/* "Host :" would slip past a proxy that reads it as another header. */
	if (is(colon[-1], cc_space))
		return ret_error;

	cuint_t name_len = cuint_t(colon - line);
	int  known   = find_known(line, name_len);
	bool framing = known == header_content_length || is_transfer_encoding(line, name_len);

	unsigned once = 0;
	if (known == header_host)
		once = seen_host;
	else if (known == header_content_length)
		once = seen_content_length;
	if (once != 0) {
		if (*seen & once)
			return ret_error;
		*seen |= once;
	}

	cuint_t value     = start + name_len + 1;
	cuint_t value_end = line_end;
	while (value < value_end && is(buf[value], cc_space))
		value++;
	while (value_end > value && is(buf[value_end - 1], cc_space))
		value_end--;

	/* The framing and the host are read by every peer on the way: each
	 * must have one reading, never empty and never folded. */
	if (framing || known == header_host) {
		if (value == value_end || memchr(buf + value, '\n', value_end - value) != NULL)
			return ret_error;
	}
	if (value == value_end)
		return ret_ok;

	if (strict && known == header_host && !is_host_value(buf + value, value_end - value))
		return ret_error;
	/* Chunked framing is HTTP/1.1's; a 1.0 peer on the way may not know it. */
	if (strict && hdr->version == http_version_10 && is_transfer_encoding(line, name_len))
		return ret_error;

	if (known == header_content_length) {
		uint64_t max = hdr->type == header_type_request ? max_request_content_length
		                                                : max_reply_content_length;
		if (!content_length_fits(buf + value, value_end - value, max))
			return ret_error;
	}

	if (known != not_known && hdr->header[known].info_off == 0) {
		hdr->header[known].info_off = cint_t(value);
		hdr->header[known].info_len = cint_t(value_end - value);
		return ret_ok;
	}
	return add_unknown(hdr, start, value, value_end - value);
}

/* Reply and header-only heads: lenient, as the peers that send them are
 * not always careful; folded lines are kept as one value. */
ret_t parse_lenient_header_lines(vantorel_header_t *hdr, const char *buf, cuint_t pos, cuint_t end)
{
	unsigned seen = 0;

	while (pos < end) {
		cuint_t line_end, next;
		if (!next_logical_line(buf, pos, end, &line_end, &next))
			break;

		ret_t ret = parse_header_line(hdr, buf, pos, line_end, &seen);
		if (ret != ret_ok)
			return ret;

		pos = next;
		while (pos < end && is(buf[pos], cc_line_break))
			pos++;
	}
	return ret_ok;
}

/* Request heads: one physical line per field, each ended by CR LF or LF,
 * up to the empty line that ends the head.  A line that starts with a
 * blank (a fold, or white space before the first field) or with a bare
 * CR is refused. */
ret_t parse_request_header_lines(vantorel_header_t *hdr, const char *buf, cuint_t pos, cuint_t end,
                                 vantorel_http_t *error)
{
	unsigned seen  = 0;
	cuint_t  lines = 0;

	while (pos < end) {
		if (buf[pos] == '\n')
			return pos + 1 == end ? ret_ok : ret_error;
		if (buf[pos] == '\r')
			return pos + 2 == end && buf[pos + 1] == '\n' ? ret_ok : ret_error;
		if (is(buf[pos], cc_blank))
			return ret_error;

		const char *lf = static_cast<const char *>(memchr(buf + pos, '\n', end - pos));
		if (lf == NULL)
			return ret_error;
		cuint_t line_end = cuint_t(lf - buf);
		if (line_end > pos && buf[line_end - 1] == '\r')
			line_end--;

		if (++lines > max_request_header_lines) {
			*error = http_request_header_fields_too_large;
			return ret_error;
		}
		ret_t ret = parse_header_line(hdr, buf, pos, line_end, &seen);
		if (ret != ret_ok)
			return ret;
		pos = cuint_t(lf - buf) + 1;
	}
	return ret_ok;
}

/* ------------------------------------------------------------ accessors */

void reset_slots(vantorel_header_t *hdr)
{
	for (vantorel_header_entry_t &slot : hdr->header) {
		slot.info_off = 0;
		slot.info_len = -1;
	}
}

bool slot_filled(const vantorel_header_t *hdr, vantorel_common_header_t header)
{
	return hdr->header[header].info_off != 0 && hdr->input_buffer != NULL;
}

/* Length of an unknown header's name: up to its colon. */
cuint_t unknown_name_len(const vantorel_header_t *hdr, const vantorel_header_unknown_entry_t &entry)
{
	const char *name  = hdr->input_buffer->buf + entry.header_off;
	const char *colon = static_cast<const char *>(
		memchr(name, ':', size_t(entry.header_info_off - entry.header_off)));
	return colon ? cuint_t(colon - name) : 0;
}

const vantorel_header_unknown_entry_t *find_unknown(const vantorel_header_t *hdr, const char *name, cuint_t name_len)
{
	if (hdr->input_buffer == NULL)
		return nullptr;

	for (cint_t i = 0; i < hdr->unknowns_len; i++) {
		const vantorel_header_unknown_entry_t &entry = hdr->unknowns[i];
		if (name_len > unknown_name_len(hdr, entry))
			continue;
		const char *text = hdr->input_buffer->buf + entry.header_off;
		cuint_t k = 0;
		while (k < name_len && ascii_lower[static_cast<unsigned char>(text[k])] ==
		                       ascii_lower[static_cast<unsigned char>(name[k])])
			k++;
		if (k == name_len)
			return &entry;
	}
	return nullptr;
}

ret_t append_span(vantorel_buffer_t *buf, const char *text, cint_t len)
{
	if (len <= 0)
		return ret_ok;
	return vantorel_buffer_add(buf, text, size_t(len));
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_header_new(vantorel_header_t **hdr, vantorel_header_type_t type)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);

	vantorel_header_t *n = static_cast<vantorel_header_t *>(malloc(sizeof(vantorel_header_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_header_init(n, type);
	*hdr = n;
	return ret_ok;
}

ret_t vantorel_header_free(vantorel_header_t *hdr)
{
	if (hdr == NULL)
		return ret_error;
	vantorel_header_mrproper(hdr);
	free(hdr);
	return ret_ok;
}

namespace {

/* Forgets what parsing found: the state of a fresh record, kept by
 * vantorel_header_init and vantorel_header_clean alike. */
void reset_parsed(vantorel_header_t *hdr)
{
	reset_slots(hdr);
	hdr->version          = http_version_unknown;
	hdr->method           = http_unknown;
	hdr->response         = http_unset;
	hdr->request_off      = 0;
	hdr->request_len      = 0;
	hdr->request_args_len = 0;
	hdr->query_string_off = 0;
	hdr->query_string_len = 0;
	hdr->input_header_len = 0;
}

} // namespace

ret_t vantorel_header_init(vantorel_header_t *hdr, vantorel_header_type_t type)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);

	reset_parsed(hdr);
	hdr->unknowns          = NULL;
	hdr->unknowns_len      = 0;
	hdr->unknowns_capacity = 0;
	hdr->type              = type;
	hdr->input_buffer = NULL;
	return ret_ok;
}

ret_t vantorel_header_mrproper(vantorel_header_t *hdr)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);

	free(hdr->unknowns);
	hdr->unknowns          = NULL;
	hdr->unknowns_len      = 0;
	hdr->unknowns_capacity = 0;
	return ret_ok;
}

ret_t vantorel_header_clean(vantorel_header_t *hdr)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);

	/* The type, the input buffer and the room for other headers stay: the
	 * record is reused for the next head read from the same place. */
	hdr->unknowns_len = 0;
	reset_parsed(hdr);
	return ret_ok;
}

/* ------------------------------------------------------------ parsing */

ret_t vantorel_header_has_header(vantorel_header_t *hdr, vantorel_buffer_t *buffer, cuint_t tail_len)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buffer != NULL, ret_error);

	switch (hdr->type) {
	case header_type_request:
		return has_request_head(hdr, buffer, tail_len);
	case header_type_response:
		return has_reply_head(hdr, buffer);
	case header_type_basic:
		return has_crlf_head(hdr, buffer);
	}

	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

ret_t vantorel_header_parse(vantorel_header_t *hdr, vantorel_buffer_t *buffer, vantorel_http_t *error_code)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buffer != NULL, ret_error);

	vantorel_http_t  unused;
	vantorel_http_t *error = error_code ? error_code : &unused;
	*error = http_bad_request;

	if (buffer->buf == NULL || buffer->len <= 4) {
		VANTOREL_PRINT_AT("ERROR: Calling vantorel_header_parse() with an empty header\n");
		return ret_error;
	}

	hdr->input_buffer = buffer;

	if (hdr->input_header_len == 0) {
		ret_t ret = vantorel_header_has_header(hdr, buffer, buffer->len);
		switch (ret) {
		case ret_ok:
			break;
		case ret_not_found:
			VANTOREL_PRINT_AT("ERROR: EOH not found:\n===\n%.*s===\n", int(buffer->len), buffer->buf);
			return ret_error;
		case ret_error:
			VANTOREL_PRINT_AT("ERROR: Too many initial CRLF:\n===\n%.*s===\n", int(buffer->len),
			                  buffer->buf);
			return ret_error;
		default:
			return ret;
		}
	}

	/* Offsets are signed 32-bit; a head that is not in the buffer any more
	 * (or never was) is refused rather than read past its end. */
	cuint_t end = hdr->input_header_len;
	if (end > buffer->len || end > cuint_t(INT32_MAX))
		return ret_error;

	const char *buf = buffer->buf;
	cuint_t headers_start = 0;
	ret_t   ret;

	switch (hdr->type) {
	case header_type_request:
		ret = parse_request_line(hdr, buf, end, &headers_start, error);
		break;
	case header_type_response:
		ret = parse_status_line(hdr, buf, end, &headers_start, error);
		break;
	case header_type_basic:
		ret = ret_ok;
		break;
	default:
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	if (ret != ret_ok)
		return ret;

	if (hdr->type == header_type_request)
		return parse_request_header_lines(hdr, buf, headers_start, end, error);
	return parse_lenient_header_lines(hdr, buf, headers_start, end);
}

ret_t vantorel_header_get_length(vantorel_header_t *hdr, cuint_t *len)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(len != NULL, ret_error);

	*len = hdr->input_header_len;
	return ret_ok;
}

/* ------------------------------------------------------------ known headers */

ret_t vantorel_header_has_known(vantorel_header_t *hdr, vantorel_common_header_t header)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(int(header) >= 0 && int(header) < HEADER_LENGTH, ret_error);

	return slot_filled(hdr, header) ? ret_ok : ret_not_found;
}

ret_t vantorel_header_get_known(vantorel_header_t *hdr, vantorel_common_header_t header, char **info, cuint_t *info_len)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(int(header) >= 0 && int(header) < HEADER_LENGTH, ret_error);
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(info_len != NULL, ret_error);

	if (!slot_filled(hdr, header))
		return ret_not_found;

	*info     = hdr->input_buffer->buf + hdr->header[header].info_off;
	*info_len = cuint_t(hdr->header[header].info_len);
	return ret_ok;
}

ret_t vantorel_header_copy_known(vantorel_header_t *hdr, vantorel_common_header_t header, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	char   *info;
	cuint_t info_len;
	ret_t   ret = vantorel_header_get_known(hdr, header, &info, &info_len);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add(buf, info, info_len);
}

/* ------------------------------------------------------------ other headers */

ret_t vantorel_header_get_unknown(vantorel_header_t *hdr, const char *name, cuint_t name_len,
                                  char **info, cuint_t *info_len)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(info_len != NULL, ret_error);

	const vantorel_header_unknown_entry_t *entry = find_unknown(hdr, name, name_len);
	if (entry == nullptr)
		return ret_not_found;

	*info     = hdr->input_buffer->buf + entry->header_info_off;
	*info_len = cuint_t(entry->header_info_len);
	return ret_ok;
}

ret_t vantorel_header_copy_unknown(vantorel_header_t *hdr, const char *name, cuint_t name_len, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	char   *info;
	cuint_t info_len;
	ret_t   ret = vantorel_header_get_unknown(hdr, name, name_len, &info, &info_len);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add(buf, info, info_len);
}

ret_t vantorel_header_foreach_unknown(vantorel_header_t *hdr, vantorel_header_foreach_func_t func, void *data)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(func != NULL, ret_error);

	if (hdr->input_buffer == NULL || hdr->unknowns_len == 0)
		return ret_ok;

	vantorel_buffer_t name  = VANTOREL_BUF_INIT;
	vantorel_buffer_t value = VANTOREL_BUF_INIT;
	ret_t ret = ret_ok;

	for (cint_t i = 0; i < hdr->unknowns_len; i++) {
		const vantorel_header_unknown_entry_t &entry = hdr->unknowns[i];
		const char *text = hdr->input_buffer->buf;

		vantorel_buffer_clean(&name);
		vantorel_buffer_clean(&value);
		ret = vantorel_buffer_add(&name, text + entry.header_off, unknown_name_len(hdr, entry));
		if (ret == ret_ok)
			ret = vantorel_buffer_add(&value, text + entry.header_info_off, size_t(entry.header_info_len));
		if (ret != ret_ok)
			break;

		func(&name, &value, data);
	}

	vantorel_buffer_mrproper(&name);
	vantorel_buffer_mrproper(&value);
	return ret;
}

/* ------------------------------------------------------------ request line */

ret_t vantorel_header_get_request_w_args(vantorel_header_t *hdr, char **req, cuint_t *req_len)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);

	if (hdr->request_off == 0 || hdr->request_args_len <= 0 || hdr->input_buffer == NULL)
		return ret_error;

	if (req != NULL)
		*req = hdr->input_buffer->buf + hdr->request_off;
	if (req_len != NULL)
		*req_len = cuint_t(hdr->request_args_len);
	return ret_ok;
}

static ret_t copy_request_span(vantorel_header_t *hdr, vantorel_buffer_t *request, cint_t len)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(request != NULL, ret_error);

	if (hdr->request_off == 0 || hdr->input_buffer == NULL)
		return ret_error;

	ret_t ret = append_span(request, hdr->input_buffer->buf + hdr->request_off, len);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_unescape_uri(request);
}

ret_t vantorel_header_copy_request(vantorel_header_t *hdr, vantorel_buffer_t *request)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	return copy_request_span(hdr, request, hdr->request_len);
}

ret_t vantorel_header_copy_request_w_args(vantorel_header_t *hdr, vantorel_buffer_t *request)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	return copy_request_span(hdr, request, hdr->request_args_len);
}

ret_t vantorel_header_copy_query_string(vantorel_header_t *hdr, vantorel_buffer_t *query_string)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(query_string != NULL, ret_error);

	if (hdr->query_string_off == 0 || hdr->query_string_len <= 0 || hdr->input_buffer == NULL)
		return ret_not_found;

	return vantorel_buffer_add(query_string, hdr->input_buffer->buf + hdr->query_string_off,
	                           size_t(hdr->query_string_len));
}

ret_t vantorel_header_copy_method(vantorel_header_t *hdr, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	const char *name;
	cuint_t     len;
	if (vantorel_http_method_to_string(hdr->method, &name, &len) != ret_ok)
		return ret_error;
	return vantorel_buffer_add(buf, name, len);
}

ret_t vantorel_header_copy_version(vantorel_header_t *hdr, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(hdr != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	const char *name;
	cuint_t     len;
	if (vantorel_http_version_to_string(hdr->version, &name, &len) != ret_ok)
		return ret_error;
	return vantorel_buffer_add(buf, name, len);
}

/* ------------------------------------------------------------ lines */

char *vantorel_header_get_next_line(char *string)
{
	if (string == NULL)
		return NULL;

	char *p = string;
	for (;;) {
		char *lf = strchr(p, '\n');
		if (lf == NULL)
			return NULL;
		if (lf[1] == ' ' || lf[1] == '\t') {
			p = lf + 1;
			continue;
		}
		return (lf > string && lf[-1] == '\r') ? lf - 1 : lf;
	}
}
