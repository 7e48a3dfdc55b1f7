/* Connection-information records and their text form in the
 * administration protocol: the key table, building a record for a reply
 * and the percent-encoding that keeps values from breaking the record
 * syntax (see connection_info.h for the rules), and the records of a
 * running server's live connections. */
#include "admin/connection_info.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/ascii_private.h"
#include "plugins/file/file.h"
#include "server/connection.h"
#include "server/connection_idle_private.h"
#include "server/icons.h"
#include "server/module.h"
#include "server/server.h"
#include "server/thread.h"

namespace {

/* The keys of a record, in the order of its fields. */
struct field_t {
	std::string_view                      key;
	// A pointer to member lets one loop initialise, free, write or look up every field of
	// whichever record it is applied to, so no function needs a branch per field.
	vantorel_buffer_t vantorel_connection_info_t::*member;
};

// Creation, release, lookup and writing all walk this table. The record comes from malloc, so a
// buffer added to the struct without a row here would stay uninitialised, never be freed, and be
// neither parsed nor written. The row order is also the order of the pieces on the wire.
constexpr std::array<field_t, 10> fields = {{
	{"id",         &vantorel_connection_info_t::id},
	{"phase",      &vantorel_connection_info_t::phase},
	{"request",    &vantorel_connection_info_t::request},
	{"rx",         &vantorel_connection_info_t::rx},
	{"tx",         &vantorel_connection_info_t::tx},
	{"total_size", &vantorel_connection_info_t::total_size},
	{"ip",         &vantorel_connection_info_t::ip},
	{"percent",    &vantorel_connection_info_t::percent},
	{"handler",    &vantorel_connection_info_t::handler},
	{"icon",       &vantorel_connection_info_t::icon},
}};

/* Bytes that would end a piece or a record, start one, or end the reply
 * line, and the escape character itself. */
constexpr bool must_escape(unsigned char c)
{
	// The percent sign must be in the set because the reader decodes it: a literal value "%2C"
	// written as it stands would come back as a comma. Written as "%252C" it comes back unchanged.
	return c == ',' || c == '[' || c == ']' || c == '=' || c == '%' || c == '\r' || c == '\n';
}

using vantorel_ascii::hex_value;

} // namespace

// The caller's pointer is written only on success, and the record then belongs to the caller, to
// be released with vantorel_connection_info_free().
ret_t vantorel_connection_info_new(vantorel_connection_info_t **info)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);

	auto *n = static_cast<vantorel_connection_info_t *>(malloc(sizeof(vantorel_connection_info_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_list_init(&n->list_node);
	for (const field_t &f : fields)
		vantorel_buffer_init(&(n->*f.member));
	*info = n;
	return ret_ok;
}

// The record is not unlinked here. A caller that goes on using the list must take the node out
// first, and one that walks it must fetch the next node before freeing.
ret_t vantorel_connection_info_free(vantorel_connection_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);

	for (const field_t &f : fields)
		vantorel_buffer_mrproper(&(info->*f.member));
	free(info);
	return ret_ok;
}

ret_t vantorel_connection_info_add_escaped(vantorel_buffer_t *buf, const char *value, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	// A null pointer is accepted as an empty value as long as the length is zero.
	VANTOREL_RETURN_IF_FAIL(value != NULL || len == 0, ret_error);

	static const char hex[] = "0123456789ABCDEF";
	// Start marks the first byte not yet copied. For "a,b" the comma at index 1 first flushes "a",
	// then "%2C" is added and start becomes 2, and the final add after the loop copies "b".
	cuint_t start = 0;
	for (cuint_t i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(value[i]);
		if (!must_escape(c))
			continue;
		/* The run of plain bytes before it in one piece. */
		ret_t ret = vantorel_buffer_add(buf, value + start, i - start);
		if (ret != ret_ok)
			return ret;
		// The high half of the byte picks the first digit and the low half the second: ',' is
		// 0x2C, which gives '2' and 'C'. The byte has to be unsigned for the shift to stay within
		// the digit table.
		const char escaped[3] = {'%', hex[c >> 4], hex[c & 0x0f]};
		ret = vantorel_buffer_add(buf, escaped, sizeof(escaped));
		if (ret != ret_ok)
			return ret;
		start = i + 1;
	}
	return vantorel_buffer_add(buf, value + start, len - start);
}

ret_t vantorel_connection_info_add_unescaped(vantorel_buffer_t *buf, const char *text, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(text != NULL || len == 0, ret_error);

	// Decoding never lengthens the text, so len bytes are enough for the whole result.
	ret_t ret = vantorel_buffer_ensure_addlen(buf, len);
	if (ret != ret_ok)
		return ret;
	for (cuint_t i = 0; i < len; i++) {
		char c = text[i];
		// Two more bytes must follow the percent sign, which is i + 2 < len. The check comes
		// before the digits are read, so a value ending in "%4" is kept literally without reading
		// past its end.
		if (c == '%' && len - i > 2) {
			int high = hex_value(text[i + 1]);
			int low  = hex_value(text[i + 2]);
			if (high >= 0 && low >= 0) {
				c = char(high * 16 + low);
				// Skips both digits, so a decoded byte is not examined again: "%252C" yields
				// "%2C", not a comma.
				i += 2;
			}
		}
		ret = vantorel_buffer_add_char(buf, c);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

// The value is appended to what the field already holds, so a key that occurs twice in one record
// joins its values: "id=1,id=2" leaves "12". Key comparison is exact, including case.
ret_t vantorel_connection_info_set_field(vantorel_connection_info_t *info,
                                         const char *key, cuint_t key_len,
                                         const char *value, cuint_t value_len)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL || key_len == 0, ret_error);

	std::string_view name(key == NULL ? "" : key, key_len);
	for (const field_t &f : fields) {
		if (f.key == name)
			return vantorel_connection_info_add_unescaped(&(info->*f.member), value, value_len);
	}
	return ret_not_found;
}

// With id 1, phase "Closing" and nothing else set, the result is "[id=1,phase=Closing]"; a record
// with no fields set gives "[]". A failure part-way leaves the unfinished text in the buffer, so
// the caller must discard it.
ret_t vantorel_connection_info_build_record(vantorel_connection_info_t *info, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	ret_t ret = vantorel_buffer_add_char(buf, '[');
	bool first = true;
	for (const field_t &f : fields) {
		const vantorel_buffer_t &value = info->*f.member;
		// Catches a failure of the opening bracket or of the previous field before more text is
		// added.
		if (ret != ret_ok)
			return ret;
		if (value.len == 0)
			continue;
		// The comma goes before each written field but the first, so skipped empty fields leave no
		// stray separators.
		if (!first)
			ret = vantorel_buffer_add_char(buf, ',');
		first = false;
		if (ret == ret_ok)
			ret = vantorel_buffer_add(buf, f.key.data(), f.key.size());
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(buf, '=');
		if (ret == ret_ok)
			ret = vantorel_connection_info_add_escaped(buf, value.buf, value.len);
	}
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add_char(buf, ']');
}

/* ------------------------------------------------ records of live connections */

namespace {

// Indexed by the numeric phase of a connection, so the order must follow the phase enumeration.
// The null entry holds the place of a phase without a name and keeps "Closing" at index 12.
constexpr std::array<const char *, 13> phase_names = {{
	"Unknown", "Switching headers", "TLS Handshake", "Reading header", "Processing headers",
	"Reading Post", "Setting up connection", "Initializing", "Adding headers", "Sending headers",
	"Sending body", nullptr, "Closing",
}};

// The parameter type converts narrower counters to exactly what the format expects.
ret_t add_number(vantorel_buffer_t *buf, unsigned long long n)
{
	return vantorel_buffer_add_va(buf, "%llu", n);
}

/* The share of the file sent so far, with one digit after the point.  The
 * connection's count includes the head, so a finished download would pass
 * its size: the share stops at 100. */
ret_t add_percent(vantorel_buffer_t *buf, unsigned long long sent, unsigned long long size)
{
	// The size must not be zero; fill_handler returns before calling with an empty file.
	double share = double(sent) * 100.0 / double(size);
	if (share > 100.0)
		share = 100.0;
	char text[64];
	int len = snprintf(text, sizeof(text), "%f", share);
	if (len <= 0 || size_t(len) >= sizeof(text))
		return ret_error;
	// Cuts the text after one decimal, without rounding: 1234 of 10000 bytes prints as
	// "12.340000", the point is at index 2, and the length 4 keeps "12.3". Likewise 99.99 shows as
	// "99.9", so 100.0 is not reported early.
	if (const char *point = strchr(text, '.'); point != NULL)
		len = int(point - text) + 2;
	return vantorel_buffer_add(buf, text, cuint_t(len));
}

ret_t fill_handler(vantorel_connection_info_t *info, vantorel_connection_t *conn)
{
	const char *name = NULL;
	// A missing handler or name is not an error; the handler, size and percent fields just stay
	// empty and are left out of the record.
	if (conn->handler == NULL || vantorel_module_get_name(&conn->handler->module, &name) != ret_ok || name == NULL)
		return ret_ok;
	ret_t ret = vantorel_buffer_add(&info->handler, name, cuint_t(strlen(name)));
	if (ret != ret_ok || strcmp(name, "file") != 0)
		return ret;

	// The module name is the only evidence here of the handler's concrete type, so this cast must
	// stay behind the comparison with "file".
	const auto *file = reinterpret_cast<const vantorel_handler_file_t *>(conn->handler);
	if (file->info == NULL || file->info->st_size < 0)
		return ret_ok;
	auto size = static_cast<unsigned long long>(file->info->st_size);
	ret = add_number(&info->total_size, size);
	// An empty file still reports its size as 0, but has no share, which would divide by zero.
	if (ret != ret_ok || size == 0)
		return ret;
	return add_percent(&info->percent, conn->tx, size);
}

/* The icon of the last segment of the path, without the query. */
ret_t fill_icon(vantorel_connection_info_t *info, vantorel_connection_t *conn)
{
	vantorel_icons_t *icons = conn->server != NULL ? conn->server->icons : NULL;
	if (icons == NULL || info->request.len == 0)
		return ret_ok;

	std::string_view path(info->request.buf, info->request.len);
	// The query goes first, so that a slash inside it is not taken for the last one of the path.
	// "/img/logo.png?v=2" becomes "/logo.png"; the slash itself is kept in the name looked up.
	path = path.substr(0, path.find('?'));
	if (size_t slash = path.rfind('/'); slash != std::string_view::npos)
		path.remove_prefix(slash);

	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_buffer_add(&name, path.data(), cuint_t(path.size()));
	vantorel_buffer_t *icon = NULL;
	// A name without an icon leaves ret at ret_ok and the field empty; only a failed copy is
	// reported.
	if (ret == ret_ok && vantorel_icons_get_icon(icons, &name, &icon) == ret_ok && icon != NULL)
		ret = vantorel_buffer_add_buffer(&info->icon, icon);
	vantorel_buffer_mrproper(&name);
	return ret;
}

ret_t list_connections(vantorel_list_t *list, vantorel_list_t *connections)
{
	vantorel_list_t *i;
	vantorel_list_for_each (i, connections) {
		vantorel_connection_info_t *info = NULL;
		ret_t ret = vantorel_connection_info_new(&info);
		if (ret != ret_ok)
			return ret;
		ret = vantorel_connection_info_fill_up(info, VANTOREL_LIST_ENTRY(i, vantorel_connection_t, list_node));
		// Linked before the result is checked, so that a half-filled record is still reachable
		// from the list and its owner can free it.
		vantorel_list_add(&info->list_node, list);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

/* A resting connection waits for the head of its next request: nothing
 * of a request, no traffic since the last one's end. */
ret_t list_resting(void *data, uint32_t id, const vantorel_socket_t *socket)
{
	auto *list = static_cast<vantorel_list_t *>(data);
	vantorel_connection_info_t *info = NULL;
	ret_t ret = vantorel_connection_info_new(&info);
	if (ret != ret_ok)
		return ret;
	// Linked before it is filled, for the same reason as in list_connections: after a failure the
	// list's owner still has the record to free.
	vantorel_list_add(&info->list_node, list);
	const char *phase = phase_names[phase_reading_header];
	char address[48] = "";
	// The visitor gets a const socket, while the address conversion is given a non-const pointer,
	// so it works on a copy.
	vantorel_socket_t copy = *socket;
	ret = add_number(&info->id, id);
	if (ret == ret_ok)
		ret = vantorel_buffer_add(&info->phase, phase, cuint_t(strlen(phase)));
	if (ret == ret_ok && vantorel_socket_ntop(&copy, address, sizeof(address) - 1) == ret_ok)
		ret = vantorel_buffer_add(&info->ip, address, cuint_t(strlen(address)));
	// The zeros are written as text because an empty field would be dropped from the record.
	if (ret == ret_ok)
		ret = add_number(&info->rx, 0);
	if (ret == ret_ok)
		ret = add_number(&info->tx, 0);
	return ret;
}

} // namespace

const char *vantorel_connection_info_phase_name(int phase)
{
	// The negative check comes first, since the cast would turn a negative phase into a huge
	// index. NULL therefore covers both out-of-range values and the unnamed slot.
	if (phase < 0 || size_t(phase) >= phase_names.size())
		return NULL;
	return phase_names[size_t(phase)];
}

ret_t vantorel_connection_info_fill_up(vantorel_connection_info_t *info, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);

	ret_t ret = add_number(&info->id, conn->id);
	if (ret != ret_ok)
		return ret;

	if (const char *phase = vantorel_connection_info_phase_name(int(conn->phase)); phase != NULL)
		ret = vantorel_buffer_add(&info->phase, phase, cuint_t(strlen(phase)));
	else
		VANTOREL_SHOULDNT_HAPPEN();
	if (ret != ret_ok)
		return ret;

	// A negative descriptor means there is no open socket to ask for a peer, so the address stays
	// empty.
	if (conn->socket.socket >= 0) {
		char address[48] = "";
		// One byte less than the array is offered, so the last zero byte survives and strlen stays
		// inside it. A failed conversion only leaves the address out.
		if (vantorel_socket_ntop(&conn->socket, address, sizeof(address) - 1) == ret_ok)
			ret = vantorel_buffer_add(&info->ip, address, cuint_t(strlen(address)));
		if (ret != ret_ok)
			return ret;
	}

	// The original request takes precedence over the current one. When both are empty the field
	// stays empty, and fill_icon then does nothing.
	if (conn->request_original.len > 0)
		ret = vantorel_buffer_add_buffer(&info->request, &conn->request_original);
	else if (conn->request.len > 0)
		ret = vantorel_buffer_add_buffer(&info->request, &conn->request);
	if (ret == ret_ok)
		ret = add_number(&info->rx, conn->rx);
	if (ret == ret_ok)
		ret = add_number(&info->tx, conn->tx);
	if (ret == ret_ok)
		ret = fill_handler(info, conn);
	// Must follow the request step above, because the icon is derived from info->request rather
	// than from the connection.
	if (ret == ret_ok)
		ret = fill_icon(info, conn);
	return ret;
}

ret_t vantorel_connection_info_list_thread(vantorel_list_t *list, vantorel_thread_t *thread, vantorel_handler_t *)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(thread != NULL, ret_error);

	cuint_t resting = 0, records = 0;
	vantorel_thread_get_record_counts(thread, &resting, &records);
	// Resting connections are on neither of the two lists walked below, so they are counted
	// separately; a thread with only those still gets listed.
	if (thread->active_list_num < 1 && resting == 0)
		return ret_not_found;
	ret_t ret = list_connections(list, &thread->active_list);
	if (ret == ret_ok)
		ret = list_connections(list, &thread->polling_list);
	if (ret == ret_ok)
		ret = vantorel_thread_visit_resting(thread, list_resting, list);
	// Records gathered before a failure remain in the list, for the caller to free.
	if (ret != ret_ok)
		return ret;
	// The whole list is tested, including records it held on entry, so ret_ok does not prove that
	// this thread added one.
	return vantorel_list_empty(list) ? ret_not_found : ret_ok;
}

ret_t vantorel_connection_info_list_server(vantorel_list_t *list, vantorel_server_t *server, vantorel_handler_t *self)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(server != NULL, ret_error);

	// Results of the single threads are not examined: one without connections answers
	// ret_not_found, which must not end the walk. The final list alone decides the answer.
	if (server->main_thread != NULL)
		vantorel_connection_info_list_thread(list, server->main_thread, self);
	vantorel_list_t *i;
	vantorel_list_for_each (i, &server->thread_list) {
		vantorel_connection_info_list_thread(list, VANTOREL_LIST_ENTRY(i, vantorel_thread_t, base), self);
	}
	return vantorel_list_empty(list) ? ret_not_found : ret_ok;
}
