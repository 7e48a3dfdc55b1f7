/* vantorel-admin: query and steer a running server from the command line,
 * over the administration client library.
 *
 *     vantorel-admin [-u USER:PASSWORD] URL COMMAND [ARG]
 *
 * One command per run, sent to the server's administration URL (a rule
 * with the "admin" handler).  The answer goes to standard output, errors
 * to standard error, with the exit statuses of vantorel-fetch (see
 * usage()).  The wait for the reply is bounded by --max-time. */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_client.h"
#include "admin/connection_info.h"
#include "base/fdpoll.h"
#include "base/init.h"

namespace {

using clock_type = std::chrono::steady_clock;

// These numbers are what the shell sees and what the help text lists, so the two must change
// together. Internal results outside the list, such as -1 for help, must not reach the shell.
enum exit_status : int {
	exit_ok       = 0,
	exit_usage    = 1,
	exit_url      = 2,
	exit_connect  = 3,
	exit_timeout  = 4,
	exit_transfer = 5,
	exit_http     = 6,
	exit_local    = 7,
};

constexpr const char *program = "vantorel-admin";

// The whole text is a printf format whose one argument is the program name; a literal percent sign
// added to it would have to be doubled.
void usage(FILE *out)
{
	fprintf(out,
	        "Usage: %s [options] URL COMMAND [ARG]\n"
	        "Query or steer the running server whose administration URL is URL.\n"
	        "\n"
	        "Commands:\n"
	        "  port                 the server's port\n"
	        "  port-tls             the server's TLS port\n"
	        "  rx | tx              bytes received | sent since the server process started\n"
	        "  threads              the number of serving threads\n"
	        "  trace [MODULES]      show the trace modules, or set them (\"\" switches\n"
	        "                       tracing off)\n"
	        "  backup on|off        switch the loggers' backup mode\n"
	        "  connections          the open connections, one line each\n"
	        "  close ID             close the connection ID\n"
	        "\n"
	        "Options:\n"
	        "  -u, --user USER:PASSWORD  send Basic credentials\n"
	        "      --max-time SECONDS    give up after SECONDS (default 30)\n"
	        "  -h, --help                this text\n"
	        "\n"
	        "Exit status: 0 done, 1 usage, 2 bad URL, 3 no connection, 4 time-out,\n"
	        "5 reply broken or not understood, 6 refused by the server (HTTP error),\n"
	        "7 local failure.\n",
	        program);
}

// Prints one error line and returns the status it was given, so a caller can report and leave in
// one statement. The format may take at most one string argument; fixed messages are passed as the
// argument of "%s".
int fail(int status, const char *format, const char *text = "")
{
	fprintf(stderr, "%s: ", program);
	fprintf(stderr, format, text);
	fputc('\n', stderr);
	return status;
}

// Owns a library buffer for the length of a scope, so early returns release it too. It must not be
// copied: two guards would then release the same memory.
struct buffer_guard {
	vantorel_buffer_t buf = VANTOREL_BUF_INIT;
	buffer_guard() = default;
	explicit buffer_guard(std::string_view text) { vantorel_buffer_add(&buf, text.data(), text.size()); }
	~buffer_guard() { vantorel_buffer_mrproper(&buf); }
	// A buffer that was never filled has a null pointer; the view is then empty but still points
	// to a string.
	std::string_view view() const { return {buf.buf != nullptr ? buf.buf : "", buf.len}; }
};

/* A field for the terminal: control bytes a remote client put into its
 * request are shown as \xNN, never sent to the terminal. */
std::string printable(const vantorel_buffer_t &field)
{
	std::string out;
	for (cuint_t i = 0; i < field.len; i++) {
		// Through unsigned char, bytes from 0x80 up stay above 0x20 where char is signed, so UTF-8
		// text passes unchanged.
		auto c = static_cast<unsigned char>(field.buf[i]);
		// The backslash is escaped as well, so that a client sending the four characters \x1B
		// cannot be confused with a real escape byte: the first prints as \x5Cx1B, the second as
		// \x1B.
		if (c < 0x20 || c == 0x7f || c == '\\') {
			char esc[8];
			snprintf(esc, sizeof(esc), "\\x%02X", c);
			out += esc;
		} else {
			out += char(c);
		}
	}
	// A placeholder for an empty field keeps the number of columns the same on each line.
	return out.empty() ? "-" : out;
}

void print_connections(vantorel_list_t *list)
{
	// The widths must match those of the record lines below. The percent heading is an argument,
	// not part of the format, so it needs no doubling.
	printf("%-6s %-22s %-15s %12s %12s %12s %6s %-10s %s\n", "ID", "PHASE", "IP", "RX", "TX", "SIZE", "%",
	       "HANDLER", "REQUEST");
	/* The client lists the records newest first: print them in the
	 * server's order. */
	for (vantorel_list_t *i = list->prev; i != list; i = i->prev) {
		auto *info = VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node);
		// The strings made by printable live until the end of this full statement, so their c_str
		// pointers stay valid during the call.
		printf("%-6s %-22s %-15s %12s %12s %12s %6s %-10s %s\n", printable(info->id).c_str(),
		       printable(info->phase).c_str(), printable(info->ip).c_str(), printable(info->rx).c_str(),
		       printable(info->tx).c_str(), printable(info->total_size).c_str(), printable(info->percent).c_str(),
		       printable(info->handler).c_str(), printable(info->request).c_str());
	}
}

// The safe form of the loop remembers the next node in tmp, because the current one is unlinked
// and freed in the body.
void free_connections(vantorel_list_t *list)
{
	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe (i, tmp, list) {
		vantorel_list_del(i);
		vantorel_connection_info_free(VANTOREL_LIST_ENTRY(i, vantorel_connection_info_t, list_node));
	}
}

// What the command line asked for. It must outlive the session, which keeps a reference to it for
// the time limit.
struct options_t {
	std::string              user;
	std::string              password;
	bool                     credentials = false;
	double                   max_time    = 30;
	std::vector<std::string> words;   /* URL, COMMAND, ARG */
};

/* exit_ok, or the status to leave with (help: -1). */
int parse_options(int argc, char **argv, options_t *opts)
{
	for (int i = 1; i < argc; i++) {
		std::string_view arg = argv[i];
		// Ends the parsing at once, so help is given even when the URL and command are missing.
		if (arg == "-h" || arg == "--help")
			return -1;
		if (arg == "-u" || arg == "--user" || arg == "--max-time") {
			if (i + 1 >= argc) {
				fail(exit_usage, "option %s needs a value", argv[i]);
				return exit_usage;
			}
			// The next word is taken as the value whatever it looks like, even with a leading
			// dash, and the index moves past it.
			std::string_view value = argv[++i];
			if (arg == "--max-time") {
				char *end = nullptr;
				opts->max_time = strtod(argv[i], &end);
				// Refuses a value with no number, one with trailing text such as "5s", and zero or
				// less. Written as a negated comparison it also refuses NaN, for which any
				// ordering test is false.
				if (end == argv[i] || *end != '\0' || !(opts->max_time > 0)) {
					fail(exit_usage, "--max-time needs a positive number of seconds, not '%s'", argv[i]);
					return exit_usage;
				}
				continue;
			}
			// Only the first colon separates: "joe:a:b" gives the user "joe" and the password
			// "a:b". A user name therefore cannot contain a colon, as Basic credentials require.
			size_t colon = value.find(':');
			if (colon == std::string_view::npos) {
				fail(exit_usage, "%s", "-u needs USER:PASSWORD");
				return exit_usage;
			}
			opts->user        = std::string(value.substr(0, colon));
			opts->password    = std::string(value.substr(colon + 1));
			opts->credentials = true;
			continue;
		}
		// Unknown options are refused only before the first plain word. After the URL, a word with
		// a leading dash is kept as an argument, while the known options are still recognised
		// there.
		if (arg.size() > 1 && arg[0] == '-' && opts->words.empty()) {
			fail(exit_usage, "unknown option %s (see --help)", argv[i]);
			return exit_usage;
		}
		opts->words.emplace_back(arg);
	}
	// Guarantees the URL and command that session_t and main read by index; surplus words are
	// caught later by command_known.
	if (opts->words.size() < 2) {
		fail(exit_usage, "%s", "a URL and a command are needed (see --help)");
		return exit_usage;
	}
	return exit_ok;
}

// One client with its poll object and the buffers they are given. open must succeed before run,
// and the destructor cleans up from whatever point open reached.
class session_t {
public:
	explicit session_t(const options_t &opts)
		: url_(opts.words[0]), user_(opts.user), password_(opts.password), opts_(opts)
	{
	}
	// The client is freed before the poll object it was prepared with. The text buffers are
	// members, so they are destroyed only after this body has run.
	~session_t()
	{
		if (admin_ != nullptr)
			vantorel_admin_client_free(admin_);
		if (poll_ != nullptr)
			vantorel_fdpoll_free(poll_);
	}

	// Each stage has its own exit status, so a bad URL (2), a failed connection (3) and a local
	// failure (7) can be told apart. Whatever was created before a failure is left to the
	// destructor.
	int open()
	{
		// The test is on the exact first 7 characters, so https URLs and an upper-case scheme are
		// refused here.
		if (url_.view().substr(0, 7) != "http://")
			return fail(exit_url, "not an http:// URL: %s", opts_.words[0].c_str());
		if (vantorel_fdpoll_best_new(&poll_, 64, 16) != ret_ok || vantorel_admin_client_new(&admin_) != ret_ok)
			return fail(exit_local, "%s", "cannot set up the client");
		if (vantorel_admin_client_prepare(admin_, poll_, &url_.buf, &user_.buf, &password_.buf) != ret_ok)
			return fail(exit_url, "bad URL: %s", opts_.words[0].c_str());
		if (vantorel_admin_client_connect(admin_) != ret_ok)
			return fail(exit_connect, "cannot connect to %s", opts_.words[0].c_str());
		return exit_ok;
	}

	/* Runs one command operation to its end. */
	int run(const std::function<ret_t()> &command)
	{
		vantorel_admin_client_reuse(admin_);
		// A steady clock keeps the limit unaffected by changes to the system time, and the
		// floating-point duration allows fractions such as 0.5 seconds.
		auto deadline = clock_type::now() + std::chrono::duration<double>(opts_.max_time);
		ret_t ret = ret_eagain;
		while (ret == ret_eagain) {
			if (clock_type::now() >= deadline)
				return fail(exit_timeout, "no reply within %s seconds", max_time_text().c_str());
			ret = command();
		}
		if (ret == ret_ok)
			return exit_ok;
		// The operation failed; the HTTP status tells why. 403 is a refusal by the server (exit
		// 6), an unset code means that no reply came, and a code such as 200 means that a reply
		// came but its content was not understood (both exit 5).
		vantorel_http_t code = http_unset;
		vantorel_admin_client_get_reply_code(admin_, &code);
		if (int(code) >= 400) {
			std::string text = std::to_string(int(code));
			return fail(exit_http, "the server refused the command (HTTP %s)", text.c_str());
		}
		if (int(code) == int(http_unset) || int(code) == 0)
			return fail(exit_transfer, "%s", "the connection ended before a reply");
		return fail(exit_transfer, "%s", "the reply was not understood");
	}

	// Null until open has created the client; the session keeps ownership.
	vantorel_admin_client_t *admin() { return admin_; }

private:
	// fail takes only text, so the limit is formatted here; %g prints 30 as "30" and 2.5 as "2.5".
	std::string max_time_text() const
	{
		char text[32];
		snprintf(text, sizeof(text), "%g", opts_.max_time);
		return text;
	}

	buffer_guard              url_, user_, password_;
	const options_t          &opts_;
	vantorel_fdpoll_t        *poll_  = nullptr;
	vantorel_admin_client_t  *admin_ = nullptr;
};

// Serves the queries whose answer is text. The lambda captures the buffer by reference, so
// repeated calls from run all work on the same one; nothing is printed unless the command
// succeeded.
int print_text(session_t &session, ret_t (*ask)(vantorel_admin_client_t *, vantorel_buffer_t *))
{
	buffer_guard value;
	int status = session.run([&] { return ask(session.admin(), &value.buf); });
	if (status == exit_ok)
		printf("%.*s\n", int(value.buf.len), value.buf.len > 0 ? value.buf.buf : "");
	return status;
}

// The counterpart of print_text for operations that deliver an integer.
int print_port(session_t &session, ret_t (*ask)(vantorel_admin_client_t *, int *))
{
	int port = 0;
	int status = session.run([&] { return ask(session.admin(), &port); });
	if (status == exit_ok)
		printf("%d\n", port);
	return status;
}

// Maps a command word and its argument count to a client operation. A new command needs a branch
// here, an entry in command_known and a line in the help text.
int run_command(session_t &session, const std::string &command, const std::vector<std::string> &args)
{
	vantorel_admin_client_t *admin = session.admin();
	auto wants = [&](size_t n) { return args.size() == n; };

	if (command == "port" && wants(0))
		return print_port(session, vantorel_admin_client_ask_port);
	if (command == "port-tls" && wants(0))
		return print_port(session, vantorel_admin_client_ask_port_tls);
	if (command == "rx" && wants(0))
		return print_text(session, vantorel_admin_client_ask_rx);
	if (command == "tx" && wants(0))
		return print_text(session, vantorel_admin_client_ask_tx);
	if (command == "threads" && wants(0))
		return print_text(session, vantorel_admin_client_ask_thread_num);
	if (command == "trace" && wants(0))
		return print_text(session, vantorel_admin_client_ask_trace);
	if (command == "trace" && wants(1)) {
		// Declared outside the lambda so that the buffer outlives all the calls run makes.
		buffer_guard modules(args[0]);
		return session.run([&] { return vantorel_admin_client_set_trace(admin, &modules.buf); });
	}
	if (command == "backup" && wants(1) && (args[0] == "on" || args[0] == "off")) {
		bool on = args[0] == "on";
		int status = session.run([&] { return vantorel_admin_client_set_backup_mode(admin, on); });
		if (status == exit_ok)
			printf("backup mode %s\n", on ? "on" : "off");
		return status;
	}
	if (command == "connections" && wants(0)) {
		vantorel_list_t list;
		vantorel_list_init(&list);
		int status = session.run([&] { return vantorel_admin_client_ask_connections(admin, &list); });
		if (status == exit_ok)
			print_connections(&list);
		// Done after a failure too, since records may already have been added to the list by then.
		free_connections(&list);
		return status;
	}
	if (command == "close" && wants(1)) {
		buffer_guard id(args[0]);
		int status = session.run([&] { return vantorel_admin_client_del_connection(admin, &id.buf); });
		if (status == exit_ok)
			printf("connection %s closed\n", args[0].c_str());
		return status;
	}
	// Not reached from main, which lets through only combinations that have a branch above.
	return -1;
}

// Checks the word and its number of arguments without contacting the server. "trace" with 0 or 1
// argument passes, with 2 it fails; "backup" and "close" need exactly 1, which lets main read
// args[0] afterwards.
bool command_known(const std::string &command, size_t args)
{
	static const struct { const char *name; size_t min, max; } table[] = {
		{"port", 0, 0}, {"port-tls", 0, 0}, {"rx", 0, 0}, {"tx", 0, 0}, {"threads", 0, 0},
		{"trace", 0, 1}, {"backup", 1, 1}, {"connections", 0, 0}, {"close", 1, 1},
	};
	for (const auto &entry : table) {
		if (command == entry.name)
			return args >= entry.min && args <= entry.max;
	}
	return false;
}

} // namespace

// All checks of the command line come before the library set-up and the connection, so a usage
// error never reaches the server.
int main(int argc, char **argv)
{
	options_t opts;
	int status = parse_options(argc, argv, &opts);
	if (status == -1) {
		usage(stdout);
		return exit_ok;
	}
	if (status != exit_ok)
		return status;

	const std::string &command = opts.words[1];
	// The start is in range because parse_options accepted at least two words.
	std::vector<std::string> args(opts.words.begin() + 2, opts.words.end());
	// The order matters: args[0] is read only after command_known has confirmed that the argument
	// exists.
	if (!command_known(command, args.size()) ||
	    (command == "backup" && args[0] != "on" && args[0] != "off"))
		return fail(exit_usage, "unknown command or wrong arguments: %s (see --help)", command.c_str());
	// The empty id needs its own test, because find_first_not_of reports npos for it just as for
	// all digits.
	if (command == "close" && (args[0].empty() || args[0].find_first_not_of("0123456789") != std::string::npos))
		return fail(exit_usage, "a connection id is decimal digits, not '%s'", args[0].c_str());

	// Comes before the session, whose constructor already fills library buffers.
	vantorel_init();
	session_t session(opts);
	status = session.open();
	if (status != exit_ok)
		return status;
	return run_command(session, command, args);
}
