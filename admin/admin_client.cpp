/* The administration client: one command line per POST, one step of the
 * poller-driven downloader per call, and the reply parsed once the
 * downloader has all of it.
 *
 * A command is set up on its first call (URL, command text, request
 * body) without touching the network, so that a caller driving several
 * clients from one poller sees every exchange go through the same loop. */
#include "admin/admin_client.h"

#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/util.h"

namespace {

/* Text of a buffer, empty when it has no storage. */
std::string_view view(const vantorel_buffer_t &b)
{
	return b.buf == NULL ? std::string_view() : std::string_view(b.buf, b.len);
}

constexpr std::string_view blanks = " \t\r\n";

std::string_view trimmed_front(std::string_view s)
{
	size_t first = s.find_first_not_of(blanks);
	return first == std::string_view::npos ? std::string_view() : s.substr(first);
}

std::string_view trimmed_back(std::string_view s)
{
	size_t last = s.find_last_not_of(blanks);
	return last == std::string_view::npos ? std::string_view() : s.substr(0, last + 1);
}

/* CR, LF and the other control bytes end or break a command line. */
bool has_control_bytes(std::string_view s)
{
	for (char ch : s) {
		unsigned char c = static_cast<unsigned char>(ch);
		if (c < 0x20 || c == 0x7f)
			return true;
	}
	return false;
}

bool is_decimal(std::string_view s)
{
	if (s.empty())
		return false;
	for (char c : s) {
		if (c < '0' || c > '9')
			return false;
	}
	return true;
}

vantorel_downloader_t *downloader_of(vantorel_admin_client_t *admin)
{
	return &admin->downloader->downloader;
}

std::string_view reply_body(vantorel_admin_client_t *admin)
{
	return view(downloader_of(admin)->body);
}

void print_unknown_response(std::string_view body, int line)
{
	vantorel_print_at(VANTOREL_SOURCE_NAME, line, "ERROR: Uknown response len(%d): '%.*s'\n", int(body.size()),
	                  int(body.size()), body.data());
}

/* First call of a command: the request is built, nothing is sent yet. */
ret_t setup_command(vantorel_admin_client_t *admin, std::string_view command)
{
	vantorel_downloader_t *d = downloader_of(admin);
	VANTOREL_RETURN_IF_FAIL(admin->url_ref != NULL, ret_error);

	/* Parsing appends to the URL: start from a clean one even when the
	 * caller skipped the reuse before the first command. */
	vantorel_url_clean(&d->request.url);
	ret_t ret = vantorel_downloader_set_url(d, admin->url_ref);
	if (ret != ret_ok)
		return ret;

	/* A set-up that failed half-way is redone from the start. */
	vantorel_buffer_clean(&admin->request);
	ret = vantorel_buffer_add(&admin->request, command.data(), command.size());
	if (ret != ret_ok)
		return ret;

	vantorel_post_mrproper(&admin->post);
	vantorel_post_init(&admin->post);
	ret = vantorel_post_set_len(&admin->post, cint_t(admin->request.len));
	if (ret == ret_ok)
		ret = vantorel_post_append(&admin->post, admin->request.buf, admin->request.len);
	if (ret == ret_ok)
		ret = vantorel_downloader_post_set(d, &admin->post);
	if (ret != ret_ok)
		return ret;
	return ret_eagain;
}

/* One step of the exchange; ret_ok once the whole reply is there. */
ret_t internal_step(vantorel_admin_client_t *admin)
{
	vantorel_downloader_t *d = downloader_of(admin);
	if (d->phase == downloader_phase_finished)
		return ret_ok;

	ret_t ret = vantorel_downloader_async_step(admin->downloader);
	switch (ret) {
	case ret_ok:
	case ret_eagain:
		return ret_eagain;
	case ret_eof_have_data:
	case ret_eof:
		/* A reply without a length goes on until the server closes; a
		 * close before the reply is complete leaves half a reply, which
		 * is no answer at all. */
		if (vantorel_downloader_finished(d) == ret_ok)
			return ret_ok;
		return ret == ret_eof ? ret_error : ret_eagain;
	case ret_error:
		return ret_error;
	default:
		/* Refusals and other failures must not turn into "call again"
		 * for ever. */
		if (ret < 0)
			return ret;
		VANTOREL_RET_UNKNOWN(ret);
		return ret_eagain;
	}
}

/* Sets the command up on the first call, steps it afterwards. */
ret_t run_command(vantorel_admin_client_t *admin, std::string_view command)
{
	vantorel_downloader_t *d = downloader_of(admin);
	if (d->phase == downloader_phase_init && d->post == NULL)
		return setup_command(admin, command);
	return internal_step(admin);
}

/* The reply after `prefix`, without surrounding blanks; ret_error when it
 * does not start so.  The end is trimmed after the prefix is matched: an
 * empty value ("server.trace is " and a line end) must not lose the blank
 * that ends its prefix. */
ret_t value_after(vantorel_admin_client_t *admin, std::string_view prefix, std::string_view *value)
{
	std::string_view body = trimmed_front(reply_body(admin));
	if (body.substr(0, prefix.size()) != prefix)
		return ret_error;
	*value = trimmed_back(body.substr(prefix.size()));
	return ret_ok;
}

/* The leading decimal digits of `text` (0 when there are none). */
ret_t parse_number(std::string_view text, int *number)
{
	long long value = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			break;
		value = value * 10 + (c - '0');
		if (value > INT_MAX)
			return ret_error;
	}
	*number = int(value);
	return ret_ok;
}

ret_t ask_number(vantorel_admin_client_t *admin, std::string_view command, std::string_view prefix, int *number)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(number != NULL, ret_error);

	ret_t ret = run_command(admin, command);
	if (ret != ret_ok)
		return ret;
	std::string_view value;
	ret = value_after(admin, prefix, &value);
	if (ret != ret_ok)
		return ret;
	return parse_number(value, number);
}

ret_t ask_text(vantorel_admin_client_t *admin, std::string_view command, std::string_view prefix, vantorel_buffer_t *text)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(text != NULL, ret_error);

	ret_t ret = run_command(admin, command);
	if (ret != ret_ok)
		return ret;
	std::string_view value;
	ret = value_after(admin, prefix, &value);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add(text, value.data(), value.size());
}

/* One bracketed record: its pieces split at ',', each at its first '='. */
ret_t parse_reply_get_connections(std::string_view record, vantorel_connection_info_t *info)
{
	for (;;) {
		size_t comma = record.find(',');
		std::string_view piece = record.substr(0, comma);
		size_t equal = piece.find('=');
		if (equal != std::string_view::npos) {
			std::string_view key   = piece.substr(0, equal);
			std::string_view value = piece.substr(equal + 1);
			ret_t ret = vantorel_connection_info_set_field(info, key.data(), cuint_t(key.size()),
			                                               value.data(), cuint_t(value.size()));
			if (ret == ret_not_found)
				VANTOREL_SHOULDNT_HAPPEN();
			else if (ret != ret_ok)
				return ret;
		}
		if (comma == std::string_view::npos)
			return ret_ok;
		record.remove_prefix(comma + 1);
	}
}

ret_t add_connection_records(std::string_view body, vantorel_list_t *conns_list)
{
	size_t pos = 0;
	for (;;) {
		size_t open  = body.find('[', pos);
		size_t close = body.find(']', pos);
		if (open == std::string_view::npos || close == std::string_view::npos || close < open)
			return ret_ok;

		vantorel_connection_info_t *info = NULL;
		ret_t ret = vantorel_connection_info_new(&info);
		if (ret != ret_ok)
			return ret;
		ret = parse_reply_get_connections(body.substr(open + 1, close - open - 1), info);
		if (ret != ret_ok) {
			vantorel_connection_info_free(info);
			return ret;
		}
		vantorel_list_add(&info->list_node, conns_list);
		pos = close + 1;
	}
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_admin_client_new(vantorel_admin_client_t **admin)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);

	auto *n = static_cast<vantorel_admin_client_t *>(malloc(sizeof(vantorel_admin_client_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	n->url_ref  = NULL;
	n->poll_ref = NULL;
	vantorel_buffer_init(&n->request);
	vantorel_buffer_init(&n->reply);
	vantorel_post_init(&n->post);

	ret_t ret = vantorel_downloader_async_new(&n->downloader);
	if (ret != ret_ok) {
		free(n);
		return ret;
	}
	*admin = n;
	return ret_ok;
}

ret_t vantorel_admin_client_free(vantorel_admin_client_t *admin)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);

	/* The downloader first: it still points at the request body. */
	vantorel_downloader_async_free(admin->downloader);
	vantorel_post_mrproper(&admin->post);
	vantorel_buffer_mrproper(&admin->request);
	vantorel_buffer_mrproper(&admin->reply);
	free(admin);
	return ret_ok;
}

ret_t vantorel_admin_client_prepare(vantorel_admin_client_t *admin, vantorel_fdpoll_t *poll,
                                    vantorel_buffer_t *url, vantorel_buffer_t *user, vantorel_buffer_t *pass)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);

	admin->poll_ref = poll;
	admin->url_ref  = url;
	if (poll == NULL || url == NULL) {
		VANTOREL_PRINT_AT("ERROR: Internal error\n");
		return ret_error;
	}
	VANTOREL_RETURN_IF_FAIL(user != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(pass != NULL, ret_error);

	vantorel_downloader_t *d = downloader_of(admin);
	ret_t ret = vantorel_downloader_async_set_fdpoll(admin->downloader, poll);
	if (ret == ret_ok)
		ret = vantorel_downloader_set_url(d, url);
	if (ret == ret_ok)
		ret = vantorel_downloader_set_keepalive(d, true);
	if (ret == ret_ok)
		ret = vantorel_downloader_set_auth(d, user, pass);
	return ret;
}

ret_t vantorel_admin_client_connect(vantorel_admin_client_t *admin)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);

	return vantorel_downloader_async_connect(admin->downloader);
}

ret_t vantorel_admin_client_reuse(vantorel_admin_client_t *admin)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);

	vantorel_buffer_clean(&admin->request);
	vantorel_buffer_clean(&admin->reply);
	return vantorel_downloader_reuse(downloader_of(admin));
}

ret_t vantorel_admin_client_get_reply_code(vantorel_admin_client_t *admin, vantorel_http_t *code)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);

	return vantorel_downloader_get_reply_code(downloader_of(admin), code);
}

/* -------------------------------------------------------------- commands */

ret_t vantorel_admin_client_ask_port(vantorel_admin_client_t *admin, int *port)
{
	return ask_number(admin, "get server.port\n", "server.port is ", port);
}

ret_t vantorel_admin_client_ask_port_tls(vantorel_admin_client_t *admin, int *port)
{
	return ask_number(admin, "get server.port_tls\n", "server.port_tls is ", port);
}

ret_t vantorel_admin_client_ask_rx(vantorel_admin_client_t *admin, vantorel_buffer_t *rx)
{
	return ask_text(admin, "get server.rx\n", "server.rx is ", rx);
}

ret_t vantorel_admin_client_ask_tx(vantorel_admin_client_t *admin, vantorel_buffer_t *tx)
{
	return ask_text(admin, "get server.tx\n", "server.tx is ", tx);
}

ret_t vantorel_admin_client_ask_thread_num(vantorel_admin_client_t *admin, vantorel_buffer_t *num)
{
	return ask_text(admin, "get server.thread_num\n", "server.thread_num is ", num);
}

ret_t vantorel_admin_client_ask_trace(vantorel_admin_client_t *admin, vantorel_buffer_t *trace)
{
	return ask_text(admin, "get server.trace\n", "server.trace is ", trace);
}

ret_t vantorel_admin_client_set_trace(vantorel_admin_client_t *admin, vantorel_buffer_t *trace)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(trace != NULL, ret_error);

	if (has_control_bytes(view(*trace))) {
		VANTOREL_PRINT_AT("ERROR: The trace text may not hold control characters\n");
		return ret_error;
	}

	std::string command = "set server.trace ";
	command.append(view(*trace));
	command.push_back('\n');

	ret_t ret = run_command(admin, command);
	if (ret != ret_ok)
		return ret;
	std::string_view value;
	return value_after(admin, "ok", &value);
}

ret_t vantorel_admin_client_set_backup_mode(vantorel_admin_client_t *admin, vantorel_boolean_t active)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);

	ret_t ret = run_command(admin, active ? "set server.backup_mode on\n\n" : "set server.backup_mode off\n\n");
	if (ret != ret_ok)
		return ret;

	/* Only the state that was asked for is a success. */
	std::string_view expected = active ? "server.backup_mode is on" : "server.backup_mode is off";
	std::string_view body = reply_body(admin);
	if (body.substr(0, expected.size()) == expected)
		return ret_ok;
	if (!body.empty())
		print_unknown_response(body, __LINE__);
	return ret_error;
}

ret_t vantorel_admin_client_del_connection(vantorel_admin_client_t *admin, vantorel_buffer_t *id)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(id != NULL, ret_error);

	std::string_view id_text = view(*id);
	if (!is_decimal(id_text)) {
		VANTOREL_PRINT_AT("ERROR: A connection id is made of decimal digits\n");
		return ret_error;
	}

	std::string command = "del server.connection ";
	command.append(id_text);
	command.push_back('\n');

	ret_t ret = run_command(admin, command);
	if (ret != ret_ok)
		return ret;

	std::string expected = "server.connection ";
	expected.append(id_text);
	expected.append(" has been deleted");
	std::string_view value;
	return value_after(admin, expected, &value);
}

ret_t vantorel_admin_client_ask_connections(vantorel_admin_client_t *admin, vantorel_list_t *conns_list)
{
	VANTOREL_RETURN_IF_FAIL(admin != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conns_list != NULL, ret_error);

	ret_t ret = run_command(admin, "get server.connections\n");
	if (ret != ret_ok)
		return ret;

	constexpr std::string_view prefix = "server.connections are ";
	std::string_view body = reply_body(admin);
	if (body.empty())
		return ret_error;
	if (body.substr(0, prefix.size()) != prefix) {
		print_unknown_response(body, __LINE__);
		return ret_error;
	}
	return add_connection_records(body, conns_list);
}
