/* HTTP vocabulary: the tables behind the method, version and status-code
 * conversions.
 *
 * Methods are bit flags, so a method's table row is the position of its
 * bit.  Status lines are looked up through an index built at compile time
 * from the one list of known codes, so a code is found without a chain of
 * comparisons and the list cannot drift from the lookup. */
#include "base/http.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "base/ascii_private.h"

namespace {

// Both views are built from string literals, so their data is zero-terminated.
// vantorel_http_method_to_string() relies on this when it hands out the bare pointer.
struct method_name {
	std::string_view wire;    /* request line, logs */
	std::string_view config;  /* configuration files */
};

/* Row i is the method whose flag is 1 << i. */
constexpr std::array<method_name, 20> method_names = {{
	{"GET", "get"},
	{"POST", "post"},
	{"HEAD", "head"},
	{"PUT", "put"},
	{"OPTIONS", "options"},
	{"DELETE", "delete"},
	{"TRACE", "trace"},
	{"CONNECT", "connect"},
	{"COPY", "copy"},
	{"LOCK", "lock"},
	{"MKCOL", "mkcol"},
	{"MOVE", "move"},
	{"NOTIFY", "notify"},
	{"POLL", "poll"},
	{"PROPFIND", "propfind"},
	{"PROPPATCH", "proppatch"},
	{"SEARCH", "search"},
	{"SUBSCRIBE", "subscribe"},
	{"UNLOCK", "unlock"},
	{"UNSUBSCRIBE", "unsubscribe"},
}};

// With 20 rows the last flag must be 1 << 19, which is 0x80000. This checks the row count only:
// two swapped rows would still compile and give wrong names, so rows must follow the flag order by
// hand.
static_assert(http_unsubscribe == 1u << (method_names.size() - 1),
              "the method table must have one row per flag");

constexpr std::string_view method_unknown = "UNKNOWN";

// Indexed by the enum value, so the order matters: http_version_10 is 1 and selects "HTTP/1.0".
// http_version_unknown is 3, one past the last row, and so takes the fallback text.
constexpr std::array<std::string_view, 3> version_names = {
	"HTTP/0.9", "HTTP/1.0", "HTTP/1.1",
};
constexpr std::string_view version_unknown = "HTTP/Unknown";

struct status_line {
	vantorel_http_t code;
	const char     *line;
};

// Row order is free, because make_status_index() places each line by its code. If a code were
// listed twice, the later row would win.
constexpr status_line status_lines[] = {
	{http_continue,                 "100 Continue"},
	{http_switching_protocols,      "101 Switching Protocols"},
	{http_ok,                       "200 OK"},
	{http_accepted,                 "202 Accepted"},
	{http_no_content,               "204 No Content"},
	{http_partial_content,          "206 Partial Content"},
	{http_moved_permanently,        "301 Moved Permanently"},
	{http_moved_temporarily,        "302 Moved Temporarily"},
	{http_see_other,                "303 See Other"},
	{http_not_modified,             "304 Not Modified"},
	{http_temporary_redirect,       "307 Temporary Redirect"},
	{http_permanent_redirect,       "308 Permanent Redirect"},
	{http_bad_request,              "400 Bad Request"},
	{http_unauthorized,             "401 Authorization Required"},
	{http_access_denied,            "403 Forbidden"},
	{http_not_found,                "404 Not Found"},
	{http_method_not_allowed,       "405 Method Not Allowed"},
	{http_not_acceptable,           "406 Not Acceptable"},
	{http_length_required,          "411 Length Required"},
	{http_precondition_failed,      "412 Precondition Failed"},
	{http_request_entity_too_large, "413 Request Entity too large"},
	{http_request_uri_too_long,     "414 Request-URI too long"},
	{http_unsupported_media_type,   "415 Unsupported Media Type"},
	{http_range_not_satisfiable,    "416 Requested range not satisfiable"},
	{http_expectation_failed,       "417 Expectation Failed"},
	{http_upgrade_required,         "426 Upgrade Required"},
	{http_request_header_fields_too_large, "431 Request Header Fields Too Large"},
	{http_internal_error,           "500 Internal Server Error"},
	{http_not_implemented,          "501 Not Implemented"},
	{http_bad_gateway,              "502 Bad gateway"},
	{http_service_unavailable,      "503 Service Unavailable"},
	{http_gateway_timeout,          "504 Gateway Timeout"},
	{http_version_not_supported,    "505 HTTP Version Not Supported"},
};

// One past the highest code that can have a line. A row with a code of 600 or more would index
// outside the array during constant evaluation and stop the build.
constexpr int status_codes_end = 600;

constexpr std::array<const char *, status_codes_end> make_status_index()
{
	// Value initialisation sets every entry to null, and codes without a row keep it; that null is
	// how status_line_of() reports an unknown code.
	std::array<const char *, status_codes_end> index{};
	for (const status_line &s : status_lines)
		index[s.code] = s.line;
	return index;
}

constexpr std::array<const char *, status_codes_end> status_index = make_status_index();

// Gives nullptr both for a code outside 0 to 599 and for a gap in the list, such as 299, so
// callers need only one test.
const char *status_line_of(vantorel_http_t code)
{
	int n = static_cast<int>(code);
	if (n < 0 || n >= status_codes_end)
		return nullptr;
	return status_index[n];
}

/* The classes of every code a status can take, built at compile time
 * from the ranges that define them. */
struct status_range {
	// Both ends are inclusive; a single code is written with first equal to last.
	int     first;
	int     last;
	cuint_t bits;
};

// Ranges may overlap, since their bits are combined. 304 lies in 300 to 307 and has its own row,
// so it ends up with redirection and bodiless, 2 | 1 = 3; 413 gets failure and unread, 4 | 8 = 12.
constexpr status_range status_ranges[] = {
	{100, 199, http_status_bodiless},
	{204, 204, http_status_bodiless},
	{300, 307, http_status_redirection},
	{304, 304, http_status_bodiless},
	{400, 417, http_status_failure},
	{431, 431, http_status_failure},
	{500, 505, http_status_failure},
	{400, 400, http_status_request_unread},
	{408, 408, http_status_request_unread},
	{411, 411, http_status_request_unread},
	{413, 414, http_status_request_unread},
	{431, 431, http_status_request_unread},
	{501, 501, http_status_request_unread},
	{505, 505, http_status_request_unread},
};

// The array has 1000 entries, so http_code_max itself is a valid index. A class must fit in eight
// bits: a flag above 1 << 7 would be lost in the cast to uint8_t.
constexpr std::array<uint8_t, http_code_max + 1> make_status_classes()
{
	std::array<uint8_t, http_code_max + 1> classes{};
	for (const status_range &range : status_ranges) {
		for (int code = range.first; code <= range.last; code++)
			classes[size_t(code)] = uint8_t(classes[size_t(code)] | range.bits);
	}
	return classes;
}

constexpr std::array<uint8_t, http_code_max + 1> status_classes = make_status_classes();

// The length comes from `lower` alone, so `a` needs no terminator but must have at least that many
// readable bytes. The caller compares lengths first, which also turns the prefix test into a
// whole-name test.
bool ascii_case_equal(const char *a, std::string_view lower)
{
	return vantorel_ascii::starts_with_lower(std::string_view(a, lower.size()), lower);
}

} // namespace

ret_t vantorel_http_method_to_string(vantorel_http_method_t method, const char **str, cuint_t *len)
{
	VANTOREL_RETURN_IF_FAIL(str != NULL, ret_error);

	uint32_t bits = static_cast<uint32_t>(method);
	std::string_view name = method_unknown;
	ret_t ret = ret_error;

	// The single-bit test rejects zero and sets of several methods; the upper bound rejects flags
	// past the last row, such as 1 << 20. For http_options, 0x10, the count of trailing zeros is
	// 4, the row of "OPTIONS".
	if (std::has_single_bit(bits) && bits <= static_cast<uint32_t>(http_unsubscribe)) {
		name = method_names[std::countr_zero(bits)].wire;
		ret  = ret_ok;
	}

	*str = name.data();
	if (len != NULL)
		*len = static_cast<cuint_t>(name.size());
	return ret;
}

ret_t vantorel_http_version_to_string(vantorel_http_version_t version, const char **str, cuint_t *len)
{
	VANTOREL_RETURN_IF_FAIL(str != NULL, ret_error);

	std::string_view name = version_unknown;
	ret_t ret = ret_error;

	// As unsigned, a negative value becomes very large, so one comparison covers both ends of the
	// range.
	unsigned int v = static_cast<unsigned int>(version);
	if (v < version_names.size()) {
		name = version_names[v];
		ret  = ret_ok;
	}

	*str = name.data();
	if (len != NULL)
		*len = static_cast<cuint_t>(name.size());
	return ret;
}

ret_t vantorel_http_code_to_string(vantorel_http_t code, const char **str)
{
	VANTOREL_RETURN_IF_FAIL(str != NULL, ret_error);

	const char *line = status_line_of(code);
	// The text is set on this path too, so a caller that ignores the result still has a printable
	// string.
	if (line == nullptr) {
		*str = "500 Unknown error";
		return ret_error;
	}
	*str = line;
	return ret_ok;
}

cuint_t vantorel_http_code_class(vantorel_http_t code)
{
	// The bound is 999 here, not 599 as for the status lines. A result of 0 does not mean a bad
	// code: 200 is valid and has no class bits either.
	cint_t c = cint_t(code);
	if (c < 0 || c > http_code_max)
		return 0;
	return status_classes[size_t(c)];
}

ret_t vantorel_http_code_copy(vantorel_http_t code, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	const char *line = status_line_of(code);
	if (line != nullptr)
		return vantorel_buffer_add(buf, line, std::string_view(line).size());

	VANTOREL_PRINT_AT("ERROR: Unknown HTTP status code %d\n", static_cast<int>(code));

	static constexpr std::string_view fallback = "500 Internal Server Error";
	// A failed append returns its own result. Once the fallback is in the buffer, ret_error still
	// tells the caller that the code was unknown.
	ret_t ret = vantorel_buffer_add(buf, fallback.data(), fallback.size());
	if (ret != ret_ok)
		return ret;
	return ret_error;
}

ret_t vantorel_http_string_to_method(vantorel_buffer_t *buf, vantorel_http_method_t *method)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(method != NULL, ret_error);

	if (buf->buf != NULL) {
		for (size_t i = 0; i < method_names.size(); i++) {
			std::string_view name = method_names[i].config;
			// The length test comes first, so "gets" cannot match "get" and the comparison stays
			// inside the buffer. A match at row 3, "put", gives 1 << 3, which is http_put.
			if (buf->len == name.size() && ascii_case_equal(buf->buf, name)) {
				*method = static_cast<vantorel_http_method_t>(1u << i);
				return ret_ok;
			}
		}
	}

	*method = http_unknown;
	return ret_not_found;
}
