/* vantorel-fetch: fetch one URL over HTTP with the client library.
 *
 * A small command-line client over the downloader, for people and for the
 * test suites: the body goes to standard output or a file, errors to
 * standard error with an exit status that tells their kind apart (see
 * usage()).  The socket is non-blocking from the connect on, and every
 * wait for it goes through a poller bounded by what is left of
 * --max-time, so the limit holds for the connect, the request and the
 * reply alike (name resolution excepted).
 *
 * Each request of a run (the first, then one per redirect followed with
 * -L) gets a fresh downloader and a fresh connection; what the user asked
 * for (options, credentials, the request body) is kept in the run. */
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <zlib.h>

#include "base/ascii_private.h"
#include "base/fdpoll.h"
#include "base/init.h"
#include "base/post.h"
#include "base/socket.h"
#include "base/util.h"
#include "client/downloader.h"

namespace {

using clock_type = std::chrono::steady_clock;

enum exit_status : int {
	exit_ok        = 0,
	exit_usage     = 1,
	exit_url       = 2,
	exit_connect   = 3,
	exit_timeout   = 4,
	exit_transfer  = 5,
	exit_http      = 6,
	exit_local     = 7,
	exit_tls       = 8,
};

constexpr const char *program = "vantorel-fetch";

/* Body bytes gathered before one write to the output. */
constexpr cuint_t output_batch = 64 * 1024;

constexpr int default_max_redirects = 20;

void usage(FILE *out)
{
	fprintf(out,
	        "Usage: %s [options] URL\n"
	        "Fetch URL over HTTP/1.1 and write the body to standard output.\n"
	        "\n"
	        "Options:\n"
	        "  -o, --output FILE      write the body to FILE instead of standard output\n"
	        "                         (-o - is standard output)\n"
	        "  -i, --include          write the reply head before the body\n"
	        "  -I, --head             send a HEAD request and write the reply head\n"
	        "  -X, --request METHOD   send METHOD instead of GET (POST with -d)\n"
	        "  -L, --location         follow redirects (301, 302, 303, 307, 308) to\n"
	        "                         http:// and https:// URLs (never from https://\n"
	        "                         to http://); credentials go to the same host\n"
	        "                         and port only\n"
	        "      --max-redirs N     follow at most N redirects (default %d)\n"
	        "  -f, --fail             on an HTTP error write nothing, only the message\n"
	        "  -s, --silent           no progress bar and no messages\n"
	        "  -S, --show-error       with -s, still print the error messages\n"
	        "  -v, --verbose          show the request and reply heads on standard error\n"
	        "      --compressed       ask for a gzip or deflate coded body and decode it\n"
	        "  -u, --user USER:PASSWORD\n"
	        "                         send Basic credentials\n"
	        "  -x, --proxy HOST[:PORT]\n"
	        "                         go through an HTTP proxy (port 1080 by default)\n"
	        "  -d, --data DATA        send DATA as the body of a POST request;\n"
	        "                         -d @FILE sends the content of FILE\n"
	        "  -H, --header 'Name: value'\n"
	        "                         add a header line to the request (repeatable);\n"
	        "                         a Host line replaces the one made from the URL\n"
	        "  -m, --max-time SECONDS give up after SECONDS (fractions allowed); this\n"
	        "                         bounds the connect and the whole exchange, but\n"
	        "                         not the look-up of the host name\n"
	        "      --cacert FILE      verify https servers against the CAs in FILE\n"
	        "                         (PEM) instead of the system's trust store\n"
	        "  -k, --insecure         accept any certificate of an https server\n"
	        "  -h, --help             show this help\n"
	        "\n"
	        "http:// and https:// URLs are spoken; an IPv6 address is written in\n"
	        "brackets (http://[::1]:8080/).  An https server must show a certificate\n"
	        "made out to the host of the URL.  Credentials in the URL\n"
	        "(http://user:password@host/) may be percent-encoded.\n"
	        "A progress bar is drawn on standard error while a long download is\n"
	        "written to a file and standard error is a terminal.  When a transfer\n"
	        "fails or times out, the bytes received until then are written.\n"
	        "\n"
	        "Exit status:\n"
	        "  0  the whole document was received with a status below 400\n"
	        "  1  bad command line\n"
	        "  2  malformed URL or unsupported protocol (https, ftp, ..., or a\n"
	        "     redirect to another scheme)\n"
	        "  3  could not connect: host not found or connection refused\n"
	        "  4  time-out: the --max-time limit was reached\n"
	        "  5  transfer failed: connection lost, malformed or truncated reply,\n"
	        "     too many redirects\n"
	        "  6  HTTP error: the server answered with a status of 400 or above\n"
	        "     (the body is still written, unless -f is given)\n"
	        "  7  local error: cannot write the output or read the data file\n"
	        "  8  TLS: the server's certificate could not be verified, or the\n"
	        "     TLS handshake failed\n",
	        program, default_max_redirects);
}

/* ---------------------------------------------------------------- messages */

/* Messages are off with -s (unless -S); a progress bar on the line is
 * wiped before a message is written over it. */
bool messages_off = false;
void (*before_message)() = nullptr;

int fail(int status, const char *format, const std::string &detail = "")
{
	if (messages_off)
		return status;
	if (before_message != nullptr)
		before_message();
	fprintf(stderr, "%s: ", program);
	fprintf(stderr, format, detail.c_str());
	fputc('\n', stderr);
	return status;
}

std::string system_reason(int err)
{
	char text[256];
	return vantorel_strerror_r(err, text, sizeof(text));
}

/* ----------------------------------------------------------------- options */

struct options {
	const char               *url = nullptr;
	const char               *output = nullptr;
	bool                      include = false;
	bool                      head_only = false;
	const char               *method = nullptr;
	bool                      location = false;
	int                       max_redirects = default_max_redirects;
	bool                      fail_on_error = false;
	bool                      silent = false;
	bool                      show_error = false;
	bool                      verbose = false;
	bool                      compressed = false;
	const char               *user = nullptr;
	const char               *proxy = nullptr;
	const char               *data = nullptr;
	std::vector<const char *> headers;
	double                    max_time = 0;
	const char               *cacert = nullptr;
	bool                      insecure = false;
};

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
	return vantorel_ascii::equal_nocase(a, b);
}

/* The name of a "Name: value" line. */
std::string_view header_name(std::string_view line)
{
	return line.substr(0, line.find(':'));
}

std::string_view trim(std::string_view s)
{
	while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
		s.remove_prefix(1);
	while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
		s.remove_suffix(1);
	return s;
}

/* One "Name: value" line; nothing that could end the line early. */
bool header_line_ok(std::string_view line)
{
	size_t colon = line.find(':');
	if (colon == std::string_view::npos || colon == 0)
		return false;
	for (size_t i = 0; i < line.size(); i++) {
		unsigned char c = static_cast<unsigned char>(line[i]);
		if (c < 0x20 && c != '\t')
			return false;
		if (c == 0x7f)
			return false;
		if (i < colon && (c <= 0x20 || c == ':'))
			return false;
	}
	return true;
}

bool parse_seconds(const char *text, double *seconds)
{
	char *end = nullptr;
	double v = strtod(text, &end);
	if (end == text || *end != '\0' || !(v > 0) || v > 1e7)
		return false;
	*seconds = v;
	return true;
}

bool parse_count(const char *text, int *count)
{
	char *end = nullptr;
	errno = 0;
	long v = strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno != 0 || v < 0 || v > 1000)
		return false;
	*count = int(v);
	return true;
}

/* Short options that take a value. */
bool takes_value(char letter)
{
	return strchr("oXuxdHm", letter) != nullptr;
}

bool long_takes_value(std::string_view option)
{
	for (const char *name : {"--output", "--request", "--user", "--proxy", "--data", "--header", "--max-time", "--max-redirs",
	                         "--cacert"})
		if (option == name)
			return true;
	return false;
}

/* "-sSL" is "-s -S -L", and "-ofile" is "-o file", as users of other
 * command-line clients write them. */
std::vector<std::string> split_short_options(int argc, char **argv)
{
	std::vector<std::string> args;
	bool no_more_options = false;
	for (int i = 1; i < argc; i++) {
		std::string_view a = argv[i];
		if (no_more_options || a.size() <= 2 || a[0] != '-' || a[1] == '-') {
			no_more_options = no_more_options || a == "--";
			args.emplace_back(a);
			bool with_value = (a.size() == 2 && a[0] == '-' && takes_value(a[1])) || long_takes_value(a);
			if (!no_more_options && with_value && i + 1 < argc)
				args.emplace_back(argv[++i]);
			continue;
		}
		for (size_t k = 1; k < a.size(); k++) {
			args.push_back(std::string("-") + a[k]);
			if (takes_value(a[k])) {
				if (k + 1 < a.size())
					args.emplace_back(a.substr(k + 1));
				else if (i + 1 < argc)
					args.emplace_back(argv[++i]);
				break;
			}
		}
	}
	return args;
}

/* Returns -1 when the command line is fine, else the exit status. */
int parse_options(const std::vector<std::string> &argv, options *opt)
{
	bool no_more_options = false;
	const int argc = int(argv.size());

	for (int i = 0; i < argc; i++) {
		std::string_view a = argv[i];
		auto value = [&](const char **out) -> bool {
			if (i + 1 >= argc) {
				fail(exit_usage, "option %s needs a value", std::string(a));
				return false;
			}
			*out = argv[++i].c_str();
			return true;
		};

		if (no_more_options || a.empty() || a[0] != '-' || a == "-") {
			if (opt->url != nullptr)
				return fail(exit_usage, "only one URL, please (also got '%s')", std::string(a));
			opt->url = argv[i].c_str();
			continue;
		}
		if (a == "--") {
			no_more_options = true;
		} else if (a == "-h" || a == "--help") {
			usage(stdout);
			return exit_ok;
		} else if (a == "-i" || a == "--include") {
			opt->include = true;
		} else if (a == "-I" || a == "--head") {
			opt->head_only = true;
		} else if (a == "-L" || a == "--location") {
			opt->location = true;
		} else if (a == "-f" || a == "--fail") {
			opt->fail_on_error = true;
		} else if (a == "-s" || a == "--silent") {
			opt->silent = true;
		} else if (a == "-S" || a == "--show-error") {
			opt->show_error = true;
		} else if (a == "-v" || a == "--verbose") {
			opt->verbose = true;
		} else if (a == "--compressed") {
			opt->compressed = true;
		} else if (a == "--max-redirs") {
			const char *n = nullptr;
			if (!value(&n))
				return exit_usage;
			if (!parse_count(n, &opt->max_redirects))
				return fail(exit_usage, "--max-redirs needs a number from 0 to 1000, not '%s'", n);
		} else if (a == "-X" || a == "--request") {
			if (!value(&opt->method))
				return exit_usage;
		} else if (a == "-o" || a == "--output") {
			if (!value(&opt->output))
				return exit_usage;
		} else if (a == "-u" || a == "--user") {
			if (!value(&opt->user))
				return exit_usage;
		} else if (a == "-x" || a == "--proxy") {
			if (!value(&opt->proxy))
				return exit_usage;
		} else if (a == "-d" || a == "--data") {
			if (!value(&opt->data))
				return exit_usage;
		} else if (a == "-H" || a == "--header") {
			const char *h = nullptr;
			if (!value(&h))
				return exit_usage;
			if (!header_line_ok(h))
				return fail(exit_usage, "not a header line: '%s' (expected 'Name: value')", h);
			opt->headers.push_back(h);
		} else if (a == "-m" || a == "--max-time") {
			const char *t = nullptr;
			if (!value(&t))
				return exit_usage;
			if (!parse_seconds(t, &opt->max_time))
				return fail(exit_usage, "--max-time needs a positive number of seconds, not '%s'", t);
		} else if (a == "--cacert") {
			if (!value(&opt->cacert))
				return exit_usage;
		} else if (a == "-k" || a == "--insecure") {
			opt->insecure = true;
		} else {
			fail(exit_usage, "unknown option '%s'", std::string(a));
			usage(stderr);
			return exit_usage;
		}
	}
	if (opt->url == nullptr) {
		usage(stderr);
		return exit_usage;
	}
	if (opt->head_only && opt->data != nullptr)
		return fail(exit_usage, "-I and -d do not go together: a HEAD request has no body");
	return -1;
}

/* ------------------------------------------------------------------- URLs */

int hex_digit(char c)
{
	return vantorel_ascii::hex_value(c);
}

/* "%XX" sequences of URL credentials, decoded; a '%' without two hex
 * digits behind it stands for itself. */
std::string percent_decoded(std::string_view text)
{
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] == '%' && i + 2 < text.size()) {
			int hi = hex_digit(text[i + 1]), lo = hex_digit(text[i + 2]);
			if (hi >= 0 && lo >= 0) {
				out += char(hi * 16 + lo);
				i += 2;
				continue;
			}
		}
		out += text[i];
	}
	return out;
}

/* Scheme, authority and path of an absolute URL text. */
struct url_parts {
	std::string_view scheme;     /* empty: none */
	bool             has_authority = false;
	std::string_view authority;
	std::string_view path;       /* from the first '/', '?' or '#' behind the authority */
};

url_parts split_url(std::string_view url)
{
	url_parts p;
	size_t i = 0;
	while (i < url.size() && (isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
		i++;
	if (i > 0 && i < url.size() && url[i] == ':' && isalpha(static_cast<unsigned char>(url[0]))) {
		p.scheme = url.substr(0, i);
		url.remove_prefix(i + 1);
	}
	if (url.substr(0, 2) == "//") {
		p.has_authority = true;
		url.remove_prefix(2);
		size_t end = url.find_first_of("/?#");
		p.authority = url.substr(0, end);
		url.remove_prefix(end == std::string_view::npos ? url.size() : end);
	}
	p.path = url;
	return p;
}

/* The URL that `location` names, read against `base` (an http or https
 * URL).  An empty answer: it names another scheme, or leaves https for
 * plain http. */
std::string resolve_location(const std::string &base, std::string_view location)
{
	location = trim(location);
	location = location.substr(0, location.find('#'));
	url_parts to   = split_url(location);
	url_parts from = split_url(base);

	const bool secure = equal_ignoring_case(from.scheme, "https");
	if (!to.scheme.empty() && !equal_ignoring_case(to.scheme, "http") && !equal_ignoring_case(to.scheme, "https"))
		return std::string();
	if (secure && !to.scheme.empty() && !equal_ignoring_case(to.scheme, "https"))
		return std::string();
	const std::string prefix = (to.scheme.empty() ? (secure ? "https" : "http") : std::string(to.scheme)) + "://";
	if (to.has_authority)
		return prefix + std::string(to.authority) + std::string(to.path.empty() ? "/" : to.path);
	/* Anything else ("/p", "p", "?q", and "http:p" read the lenient way)
	 * is relative to the base. */

	std::string origin = (secure ? "https://" : "http://") + std::string(from.authority);
	if (to.path.empty())
		return base.substr(0, base.find('#'));
	if (to.path[0] == '/')
		return origin + std::string(to.path);
	if (to.path[0] == '?') {
		std::string_view path = from.path.substr(0, from.path.find_first_of("?#"));
		return origin + std::string(path.empty() ? "/" : path) + std::string(to.path);
	}
	/* Relative: beside the last segment of the base path. */
	std::string_view dir = from.path.substr(0, from.path.find_first_of("?#"));
	dir = dir.substr(0, dir.rfind('/') == std::string_view::npos ? 0 : dir.rfind('/') + 1);
	return origin + (dir.empty() ? "/" : std::string(dir)) + std::string(to.path);
}

bool is_followed_redirect(int code)
{
	return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

/* Each line of `head` on standard error behind `mark`, without line ends. */
void show_head(const char *mark, std::string_view head)
{
	while (!head.empty()) {
		size_t end = head.find('\n');
		std::string_view line = head.substr(0, end);
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		if (line.empty() && end == head.size() - 1)
			break;
		fprintf(stderr, "%s %.*s\n", mark, int(line.size()), line.data());
		head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
	}
}

/* ---------------------------------------------------------------- decoding */

/* The gzip or deflate coding of a reply body, undone as the bytes come. */
class decoder {
public:
	enum kind { none, gzip, deflate };

	~decoder()
	{
		if (started_)
			inflateEnd(&z_);
	}

	void set_kind(kind k) { kind_ = k; }
	bool active() const { return kind_ != none; }
	bool finished() const { return ended_; }

	/* Appends the decoded form of `in` to `out`; false on a coding error,
	 * with the reason in error(). */
	bool feed(const char *in, size_t len, std::string *out)
	{
		if (len == 0)
			return true;
		if (!started_ && !start(in, len))
			return false;
		if (ended_) {
			/* Bytes behind the end of the coded stream are not part of it. */
			return true;
		}
		z_.next_in  = reinterpret_cast<Bytef *>(const_cast<char *>(in));
		z_.avail_in = uInt(len);
		unsigned char chunk[65536];
		while (z_.avail_in > 0 && !ended_) {
			z_.next_out  = chunk;
			z_.avail_out = sizeof(chunk);
			int r = inflate(&z_, Z_NO_FLUSH);
			out->append(reinterpret_cast<char *>(chunk), sizeof(chunk) - z_.avail_out);
			if (r == Z_STREAM_END) {
				ended_ = true;
			} else if (r != Z_OK && !(r == Z_BUF_ERROR && z_.avail_out > 0)) {
				error_ = z_.msg != nullptr ? z_.msg : "corrupt data";
				return false;
			}
		}
		return true;
	}

	const std::string &error() const { return error_; }

private:
	/* "deflate" is meant as the zlib format, but some servers send the
	 * bare deflate stream: the first two bytes tell them apart. */
	bool start(const char *in, size_t len)
	{
		memset(&z_, 0, sizeof(z_));
		int window = 15 + 32;   /* gzip or zlib header, found by zlib */
		if (kind_ == deflate) {
			unsigned char b0 = static_cast<unsigned char>(in[0]);
			unsigned char b1 = len > 1 ? static_cast<unsigned char>(in[1]) : 0;
			bool zlib_header = (b0 & 0x0f) == 8 && (b0 >> 4) <= 7 && (len < 2 || (b0 * 256 + b1) % 31 == 0);
			window = zlib_header ? 15 : -15;
		}
		if (inflateInit2(&z_, window) != Z_OK) {
			error_ = "cannot start the decoder";
			return false;
		}
		started_ = true;
		return true;
	}

	kind        kind_ = none;
	z_stream    z_{};
	bool        started_ = false;
	bool        ended_ = false;
	std::string error_;
};

/* -------------------------------------------------------------------- run */

/* The whole run, with its resources in one place. */
class fetch {
public:
	fetch()
	{
		vantorel_post_init(&post_);
		vantorel_buffer_init(&data_);
	}
	~fetch()
	{
		release_request();
		if (poll_ != nullptr)
			vantorel_fdpoll_free(poll_);
		vantorel_post_mrproper(&post_);
		vantorel_buffer_mrproper(&data_);
		if (out_ != nullptr && out_ != stdout)
			fclose(out_);
		if (!password_.empty())
			memset(&password_[0], 0, password_.size());
	}
	fetch(const fetch &) = delete;
	fetch &operator=(const fetch &) = delete;

	int run(const options &opt);
	void clear_progress();

private:
	/* What a reply head leads to. */
	enum class next { body, redirect, stop };

	int  set_up(const options &opt);
	int  read_data(const options &opt);
	int  prepare_request(const std::string &url);
	void release_request();
	int  set_credentials();
	int  set_proxy();
	int  connect();
	int  shake_hands();
	void show_request_head();
	static constexpr int timed_out = -3;
	int  wait_for_socket(int mode);
	std::string took_too_long(const std::string &doing) const;
	int  transfer();
	int  on_reply_head(next *what);
	int  take_coding();
	int  write_out(const char *data, size_t len);
	int  flush_body();
	int  finish_output();
	int  open_output();
	int  end_with_partial(int status, const char *format, const std::string &detail);
	std::string body_state() const;
	void draw_progress(bool last);
	bool past_deadline() const { return has_deadline_ && clock_type::now() >= deadline_; }
	int  remaining_msecs() const;
	std::string host_key() const;

	const options        *opt_ = nullptr;
	std::string           url_;
	vantorel_downloader_t d_;
	bool                  downloader_ready_ = false;
	vantorel_fdpoll_t    *poll_ = nullptr;
	int                   poll_fd_ = -1;
	int                   poll_mode_ = socket_writing;
	vantorel_post_t       post_;
	vantorel_buffer_t     data_;         /* -d, kept for a redirect that repeats it */
	bool                  send_data_ = false;
	vantorel_http_method_t method_ = http_get;

	/* Credentials and the host:port they belong to. */
	std::string           user_;
	std::string           password_;
	std::string           credentials_for_;
	bool                  has_credentials_ = false;
	std::string           first_host_;   /* host:port of the URL given */

	const char           *output_path_ = nullptr;  /* -o FILE; opened at the first byte */
	FILE                 *out_ = nullptr;
	bool                  head_seen_ = false;
	decoder               decoder_;
	std::string           decoded_;
	bool                  progress_ = false;
	bool                  progress_line_open_ = false;
	size_t                progress_width_ = 0;
	cullong_t             received_ = 0;   /* body bytes as they came, coded or not */
	cullong_t             written_ = 0;
	clock_type::time_point start_;
	clock_type::time_point last_draw_;
	clock_type::time_point deadline_;
	bool                  has_deadline_ = false;
};

fetch *current_run = nullptr;

void clear_current_progress()
{
	if (current_run != nullptr)
		current_run->clear_progress();
}

int fetch::remaining_msecs() const
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_type::now()).count();
	return left < 1 ? 1 : (left > 0x7fffffff ? 0x7fffffff : int(left));
}

std::string fetch::host_key() const
{
	const vantorel_url_t &u = d_.request.url;
	return std::string(u.host.buf ? u.host.buf : "", u.host.len) + ":" + std::to_string(u.port);
}

int fetch::read_data(const options &opt)
{
	if (opt.data[0] == '@') {
		errno = 0;
		if (vantorel_buffer_read_file(&data_, opt.data + 1) != ret_ok) {
			int err = errno;
			return fail(exit_local, ("cannot read the data file '%s': " +
			                         (err != 0 ? system_reason(err) : std::string("not a regular file"))).c_str(),
			            opt.data + 1);
		}
	} else {
		vantorel_buffer_add(&data_, opt.data, strlen(opt.data));
	}
	if (data_.len > 0x7fffffffu)
		return fail(exit_local, "the request body is too large");
	send_data_ = true;
	return -1;
}

int fetch::set_up(const options &opt)
{
	opt_ = &opt;
	url_ = opt.url;
	/* "host:port/path" is an http URL too; written out, redirects can be
	 * read against it. */
	if (!split_url(url_).has_authority)
		url_ = "http://" + url_;

	if (opt.method != nullptr) {
		vantorel_buffer_t name = VANTOREL_BUF_INIT;
		vantorel_buffer_add(&name, opt.method, strlen(opt.method));
		ret_t ret = vantorel_http_string_to_method(&name, &method_);
		vantorel_buffer_mrproper(&name);
		if (ret != ret_ok)
			return fail(exit_usage, "unknown request method '%s'", opt.method);
	} else if (opt.head_only) {
		method_ = http_head;
	}
	if (opt.data != nullptr) {
		/* The downloader sends every body with POST. */
		if (opt.method != nullptr && method_ != http_post)
			return fail(exit_usage, "a request body (-d) is sent with POST only, not with %s", opt.method);
		method_ = http_post;
		int status = read_data(opt);
		if (status >= 0)
			return status;
	}

	if (opt.user != nullptr) {
		std::string_view up = opt.user;
		size_t colon = up.find(':');
		user_            = std::string(up.substr(0, colon));
		password_        = colon == std::string_view::npos ? std::string() : std::string(up.substr(colon + 1));
		has_credentials_ = true;
	}

	if (opt.output != nullptr && strcmp(opt.output, "-") != 0) {
		output_path_ = opt.output;
		progress_    = isatty(2) != 0 && !opt.silent;
	} else {
		vantorel_fd_set_binary(fileno(stdout));
		out_ = stdout;
	}

	if (opt.max_time > 0) {
		has_deadline_ = true;
		deadline_ = clock_type::now() + std::chrono::microseconds(cullong_t(opt.max_time * 1e6));
	}
	return -1;
}

void fetch::release_request()
{
	if (poll_ != nullptr && poll_fd_ >= 0) {
		vantorel_fdpoll_del(poll_, poll_fd_);
		poll_fd_ = -1;
	}
	if (downloader_ready_) {
		vantorel_downloader_mrproper(&d_);
		downloader_ready_ = false;
	}
}

/* URL credentials (percent-decoded) belong to the URL's host; -u
 * credentials to the host of the URL given.  Either goes to that host and
 * port only, so that a redirect elsewhere never carries them. */
int fetch::set_credentials()
{
	vantorel_request_header_t &r = d_.request;
	if (r.user.len > 0 || r.password.len > 0) {
		user_            = percent_decoded(std::string_view(r.user.buf ? r.user.buf : "", r.user.len));
		password_        = percent_decoded(std::string_view(r.password.buf ? r.password.buf : "", r.password.len));
		credentials_for_ = host_key();
		has_credentials_ = true;
	} else if (has_credentials_ && credentials_for_.empty()) {
		credentials_for_ = host_key();
	}

	vantorel_buffer_t u = VANTOREL_BUF_INIT, p = VANTOREL_BUF_INIT;
	bool here = has_credentials_ && credentials_for_ == host_key();
	if (here) {
		vantorel_buffer_add(&u, user_.data(), user_.size());
		vantorel_buffer_add(&p, password_.data(), password_.size());
	}
	ret_t ret = vantorel_downloader_set_auth(&d_, &u, &p);
	if (p.buf != NULL)
		memset(p.buf, 0, p.size);
	vantorel_buffer_mrproper(&u);
	vantorel_buffer_mrproper(&p);
	if (!here)
		d_.request.auth = http_auth_nothing;
	return ret == ret_ok ? -1 : fail(exit_local, "out of memory");
}

int fetch::set_proxy()
{
	std::string_view px = opt_->proxy;
	size_t scheme = px.find("://");
	if (scheme != std::string_view::npos)
		px.remove_prefix(scheme + 3);
	px = px.substr(0, px.find('/'));
	cuint_t port = 1080;
	size_t colon = px.rfind(':');
	if (colon != std::string_view::npos) {
		std::string digits(px.substr(colon + 1));
		char *end = nullptr;
		long v = strtol(digits.c_str(), &end, 10);
		if (digits.empty() || *end != '\0' || v < 1 || v > 65535)
			return fail(exit_usage, "bad proxy port in '%s'", opt_->proxy);
		port = cuint_t(v);
		px = px.substr(0, colon);
	}
	if (px.empty())
		return fail(exit_usage, "no proxy host in '%s'", opt_->proxy);
	vantorel_buffer_t host = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&host, px.data(), px.size());
	vantorel_downloader_set_proxy(&d_, &host, port);
	vantorel_buffer_mrproper(&host);
	vantorel_request_header_uses_proxy(&d_.request, true);
	return -1;
}

/* A fresh downloader for `url`, with everything the user asked for. */
int fetch::prepare_request(const std::string &url)
{
	release_request();
	if (vantorel_downloader_init(&d_) != ret_ok)
		return fail(exit_local, "out of memory");
	downloader_ready_ = true;
	head_seen_ = false;

	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&text, url.data(), url.size());
	ret_t ret = vantorel_downloader_set_url(&d_, &text);
	vantorel_buffer_mrproper(&text);
	if (ret == ret_no_sys)
		return fail(exit_url, "unsupported URL '%s': only http:// is spoken", url);
	if (ret != ret_ok || d_.request.url.host.len == 0)
		return fail(exit_url, "malformed URL '%s'", url);
	if (d_.request.url.protocol == https) {
		if (opt_->proxy != nullptr)
			return fail(exit_url, "https through a proxy is not supported (%s)", url);
		if (vantorel_downloader_set_tls(&d_, opt_->cacert, !opt_->insecure) != ret_ok)
			return fail(opt_->cacert != nullptr ? exit_local : exit_tls,
			            opt_->cacert != nullptr ? "cannot read the CA file '%s'" : "TLS is not available (%s)",
			            opt_->cacert != nullptr ? opt_->cacert : url);
	}
	if (first_host_.empty())
		first_host_ = host_key();

	/* One request per connection: let the server close when it is done. */
	vantorel_downloader_set_keepalive(&d_, false);
	d_.request.method = method_;

	int status = set_credentials();
	if (status >= 0)
		return status;
	if (opt_->proxy != nullptr) {
		status = set_proxy();
		if (status >= 0)
			return status;
	}

	/* Lines that speak for the first host (its name, its cookies, its
	 * credentials) are not repeated to another one. */
	bool elsewhere = host_key() != first_host_;
	bool has_type  = false;
	for (const char *h : opt_->headers) {
		std::string_view name = header_name(h);
		if (elsewhere && (equal_ignoring_case(name, "Host") || equal_ignoring_case(name, "Authorization") ||
		                  equal_ignoring_case(name, "Cookie")))
			continue;
		has_type = has_type || equal_ignoring_case(name, "Content-Type");
		vantorel_request_header_add_header(&d_.request, h, cuint_t(strlen(h)));
	}
	if (opt_->compressed) {
		static const char accept[] = "Accept-Encoding: deflate, gzip";
		vantorel_request_header_add_header(&d_.request, accept, sizeof(accept) - 1);
	}

	if (send_data_) {
		vantorel_post_mrproper(&post_);
		vantorel_post_init(&post_);
		if (vantorel_post_set_len(&post_, cint_t(data_.len)) != ret_ok)
			return fail(exit_local, "cannot store the request body");
		vantorel_post_append(&post_, data_.buf ? data_.buf : "", data_.len);
		vantorel_downloader_post_set(&d_, &post_);
		d_.request.post_len = cint_t(data_.len);
		if (!has_type) {
			static const char form[] = "Content-Type: application/x-www-form-urlencoded";
			vantorel_request_header_add_header(&d_.request, form, sizeof(form) - 1);
		}
	}

	return -1;
}

/* The head the downloader is about to send, built the same way. */
void fetch::show_request_head()
{
	vantorel_buffer_t head = VANTOREL_BUF_INIT;
	if (vantorel_request_header_build_string(&d_.request, &head, &d_.tmp1, &d_.tmp2) == ret_ok)
		show_head(">", std::string_view(head.buf ? head.buf : "", head.len));
	vantorel_buffer_mrproper(&head);
}

/* Waits until the socket is ready for `mode` (socket_reading or
 * socket_writing), at most until the deadline.  -1 when it is, `timed_out`
 * (nothing printed yet) at the deadline, else the exit status. */
int fetch::wait_for_socket(int mode)
{
	int fd = d_.socket.socket;
	if (poll_ == nullptr && vantorel_fdpoll_best_new(&poll_, 1024, 1) != ret_ok) {
		poll_ = nullptr;
		return fail(exit_local, "cannot create a poller");
	}
	if (poll_fd_ != fd) {
		if (vantorel_fdpoll_add(poll_, fd, mode) != ret_ok)
			return fail(exit_local, "cannot watch the socket");
		poll_fd_   = fd;
		poll_mode_ = mode;
	} else if (poll_mode_ != mode) {
		if (vantorel_fdpoll_set_mode(poll_, fd, mode) != ret_ok)
			return fail(exit_local, "cannot watch the socket");
		poll_mode_ = mode;
	}

	for (;;) {
		if (past_deadline())
			return timed_out;
		int ready = vantorel_fdpoll_watch(poll_, has_deadline_ ? remaining_msecs() : -1);
		if (ready > 0 && vantorel_fdpoll_check(poll_, fd, mode) != 0)
			return -1;
		if (ready < 0)
			return fail(exit_local, "cannot wait for the socket");
	}
}

std::string fetch::took_too_long(const std::string &doing) const
{
	char allowed[32];
	snprintf(allowed, sizeof(allowed), "%g", opt_->max_time);
	return doing + " took longer than the time allowed (" + allowed + " s)";
}

/* The TLS handshake on the connected socket, in the poller like every
 * other transfer, so that the time-out bounds it. */
int fetch::shake_hands()
{
	ret_t ret = vantorel_socket_set_tls_client(&d_.socket, d_.tls_context);
	while (ret == ret_ok) {
		ret = vantorel_socket_init_client_tls(&d_.socket, &d_.request.url.host);
		if (ret != ret_eagain)
			break;
		int status = wait_for_socket(d_.socket.status == socket_writing ? socket_writing : socket_reading);
		if (status == timed_out)
			return fail(exit_timeout, "time-out: %s", took_too_long("the TLS handshake"));
		if (status >= 0)
			return status;
		ret = ret_ok;
	}
	if (ret == ret_ok) {
		if (opt_->verbose) {
			vantorel_buffer_t text = VANTOREL_BUF_INIT;
			if (vantorel_socket_tls_describe(&d_.socket, &text) == ret_ok)
				fprintf(stderr, "* TLS: %s\n", text.buf);
			vantorel_buffer_mrproper(&text);
		}
		return -1;
	}
	vantorel_buffer_t why = VANTOREL_BUF_INIT;
	ret_t kind = vantorel_socket_tls_failure(&d_.socket, &why);
	std::string reason = why.len > 0 ? std::string(why.buf, why.len) : "the handshake failed";
	vantorel_buffer_mrproper(&why);
	std::string host(d_.request.url.host.buf, d_.request.url.host.len);
	if (kind == ret_deny)
		return fail(exit_tls, "%s", "TLS: " + host + ": " + reason);
	return fail(exit_tls, "%s", "TLS handshake with " + host + " failed: " + reason);
}

int fetch::connect()
{
	const bool         via_proxy = d_.proxy.len > 0;
	const char        *target    = via_proxy ? "proxy" : "server";
	vantorel_buffer_t *host      = via_proxy ? &d_.proxy : &d_.request.url.host;
	cuint_t            port      = via_proxy ? d_.proxy_port : d_.request.url.port;
	std::string        where     = std::string(host->buf, host->len) + ":" + std::to_string(port);

	if (opt_->verbose)
		fprintf(stderr, "* connecting to the %s %s\n", target, where.c_str());

	/* Non-blocking from the start: the connect and every later transfer
	 * wait in the poller, where the time-out can end them. */
	ret_t ret = vantorel_socket_connect_to(&d_.socket, host, port, true);
	if (ret == ret_eagain) {
		int status = wait_for_socket(socket_writing);
		if (status == timed_out)
			return fail(exit_timeout, "time-out: %s", took_too_long(std::string("connecting to the ") + target + " " + where));
		if (status >= 0)
			return status;
		/* Asked again, the socket tells how the attempt ended. */
		ret = vantorel_socket_connect(&d_.socket);
	}

	switch (ret) {
	case ret_ok:
		if (opt_->verbose)
			fprintf(stderr, "* connected\n");
		if (d_.request.url.protocol == https) {
			int status = shake_hands();
			if (status >= 0)
				return status;
		}
		if (opt_->verbose)
			show_request_head();
		return -1;
	case ret_not_found:
		return fail(exit_connect, (std::string("cannot find the ") + target + " %s").c_str(), where);
	case ret_deny:
		return fail(exit_connect, (std::string("connection refused by the ") + target + " %s").c_str(), where);
	default:
		return fail(exit_connect, (std::string("cannot connect to the ") + target + " %s").c_str(), where);
	}
}

/* The output file is created only once there is a reply to put in it, so
 * that a download that fails before (no server, a time-out) leaves a file
 * of that name as it was. */
int fetch::open_output()
{
	if (out_ != nullptr)
		return -1;
	out_ = fopen(output_path_, "wb");
	if (out_ == nullptr)
		return fail(exit_local, ("cannot write to '%s': " + system_reason(errno)).c_str(), output_path_);
	return -1;
}

int fetch::write_out(const char *data, size_t len)
{
	int status = open_output();
	if (status >= 0)
		return status;
	if (len > 0 && fwrite(data, 1, len, out_) != len) {
		int err = errno;
		std::string where = "standard output";
		if (out_ != stdout) {
			where = "'";
			where += output_path_;
			where += "'";
		}
		return fail(exit_local, ("cannot write to %s: " + system_reason(err)).c_str(), where);
	}
	return -1;
}

/* Decides on the reply head, once it is complete: redirect, fail, or
 * write it (-i, -I) and go on with the body. */
int fetch::on_reply_head(next *what)
{
	head_seen_ = true;
	*what = next::body;
	int code = int(d_.header->response);
	std::string_view head(d_.reply_header.buf ? d_.reply_header.buf : "", d_.reply_header.len);

	if (opt_->verbose)
		show_head("<", head);

	if (opt_->location && is_followed_redirect(code)) {
		vantorel_buffer_t location = VANTOREL_BUF_INIT;
		if (vantorel_header_copy_known(d_.header, header_location, &location) == ret_ok && location.len > 0) {
			std::string loc(location.buf, location.len);
			vantorel_buffer_mrproper(&location);
			if (opt_->include || opt_->head_only) {
				int status = write_out(head.data(), head.size());
				if (status >= 0)
					return status;
			}
			std::string target = resolve_location(url_, loc);
			if (target.empty())
				return fail(exit_url, "not following the redirect to another scheme: %s", loc);
			url_ = target;
			*what = next::redirect;
			/* 303 asks for a GET; so do 301 and 302 after a POST, as
			 * browsers have always done.  307 and 308 repeat the request. */
			if (code == 303 || ((code == 301 || code == 302) && method_ == http_post)) {
				if (method_ != http_head)
					method_ = http_get;
				send_data_ = false;
			}
			return -1;
		}
		vantorel_buffer_mrproper(&location);
	}

	if (opt_->fail_on_error && code >= 400) {
		*what = next::stop;
		return -1;
	}
	if (opt_->include || opt_->head_only) {
		int status = write_out(head.data(), head.size());
		if (status >= 0)
			return status;
	}
	if (opt_->compressed)
		return take_coding();
	return -1;
}

struct content_coding {
	std::string value;
	bool        seen = false;
};

ret_t note_content_coding(vantorel_buffer_t *name, vantorel_buffer_t *value, void *data)
{
	auto *coding = static_cast<content_coding *>(data);
	if (equal_ignoring_case(std::string_view(name->buf, name->len), "Content-Encoding")) {
		coding->seen  = true;
		coding->value = std::string(trim(std::string_view(value->buf ? value->buf : "", value->len)));
	}
	return ret_ok;
}

/* The coding of the body: only the ones asked for are decoded. */
int fetch::take_coding()
{
	content_coding coding;
	vantorel_header_foreach_unknown(d_.header, note_content_coding, &coding);
	if (!coding.seen || coding.value.empty() || equal_ignoring_case(coding.value, "identity"))
		return -1;
	if (equal_ignoring_case(coding.value, "gzip") || equal_ignoring_case(coding.value, "x-gzip"))
		decoder_.set_kind(decoder::gzip);
	else if (equal_ignoring_case(coding.value, "deflate"))
		decoder_.set_kind(decoder::deflate);
	else
		return fail(exit_transfer, "cannot decode the body: content coding '%s' was not asked for", coding.value);
	return -1;
}

int fetch::flush_body()
{
	if (d_.body.len == 0)
		return -1;
	received_ += d_.body.len;
	int status;
	if (decoder_.active()) {
		decoded_.clear();
		if (!decoder_.feed(d_.body.buf, d_.body.len, &decoded_))
			return fail(exit_transfer, "cannot decode the body: %s", decoder_.error());
		status = write_out(decoded_.data(), decoded_.size());
		written_ += decoded_.size();
	} else {
		status = write_out(d_.body.buf, d_.body.len);
		written_ += d_.body.len;
	}
	vantorel_buffer_clean(&d_.body);
	return status;
}

void fetch::clear_progress()
{
	if (!progress_line_open_)
		return;
	fprintf(stderr, "\r%*s\r", int(progress_width_), "");
	fflush(stderr);
	progress_line_open_ = false;
}

void fetch::draw_progress(bool last)
{
	if (!progress_)
		return;
	auto now = clock_type::now();
	if (!last && (now - start_ < std::chrono::milliseconds(500) || now - last_draw_ < std::chrono::milliseconds(100)))
		return;
	if (last && !progress_line_open_)
		return;
	last_draw_ = now;

	double seconds = std::chrono::duration<double>(now - start_).count();
	double mib     = double(received_ + d_.body.len) / (1024.0 * 1024.0);
	double rate    = seconds > 0 ? mib / seconds : 0;

	char line[160];
	int  n;
	if (d_.body_framing == downloader_body_length && d_.content_length64 > 0) {
		double total = double(d_.content_length64);
		int percent  = int(100.0 * double(received_ + d_.body.len) / total);
		int filled   = percent * 30 / 100;
		n = snprintf(line, sizeof(line), "[%-30.*s] %3d%%  %.1f of %.1f MiB  %.1f MiB/s ", filled,
		             "##############################", percent, mib, total / (1024.0 * 1024.0), rate);
	} else {
		n = snprintf(line, sizeof(line), "%.1f MiB  %.1f MiB/s ", mib, rate);
	}
	if (n > 0 && size_t(n) > progress_width_)
		progress_width_ = size_t(n);
	fprintf(stderr, "\r%s", line);
	progress_line_open_ = true;
	if (last) {
		fputc('\n', stderr);
		progress_line_open_ = false;
	}
	fflush(stderr);
}

/* Where the body stood, for a message about its end. */
std::string fetch::body_state() const
{
	cullong_t got = received_ + d_.body.len;
	std::string s = std::to_string(got);
	if (d_.body_framing == downloader_body_length)
		s += " of " + std::to_string(d_.content_length64);
	return s + " bytes received";
}

/* A transfer that ends early still delivers what came: the bytes go out
 * first, then the message. */
int fetch::end_with_partial(int status, const char *format, const std::string &detail)
{
	std::string state = body_state();
	if (head_seen_) {
		int local = flush_body();
		if (local >= 0)
			return local;
		local = finish_output();
		if (local >= 0)
			return local;
	}
	return fail(status, format, detail + (head_seen_ ? "; " + state : std::string()));
}

int fetch::transfer()
{
	for (;;) {
		ret_t ret = vantorel_downloader_step(&d_, NULL, NULL);

		if (!head_seen_ && d_.phase == downloader_phase_step) {
			next what;
			int status = on_reply_head(&what);
			if (status >= 0)
				return status;
			if (what == next::redirect)
				return -2;
			if (what == next::stop) {
				vantorel_buffer_clean(&d_.body);
				return -1;
			}
		}

		bool more = ret == ret_ok || ret == ret_eagain ||
		            (ret == ret_eof_have_data && d_.body_framing == downloader_body_close);
		if (d_.body.len >= output_batch || !more) {
			int status = flush_body();
			if (status >= 0)
				return status;
		}
		draw_progress(false);
		if (ret != ret_eof_have_data && ret != ret_eof && past_deadline()) {
			const char *doing = d_.phase <= downloader_phase_send_post ? "sending the request"
			                    : head_seen_ ? "receiving the body" : "waiting for the reply";
			return end_with_partial(exit_timeout, "time-out: %s", took_too_long(doing));
		}

		switch (ret) {
		case ret_ok:
			continue;
		case ret_eagain: {
			bool sending = d_.phase <= downloader_phase_send_post;
			const char *doing = sending ? "sending the request" : head_seen_ ? "receiving the body" : "waiting for the reply";
			int status = wait_for_socket(sending ? socket_writing : socket_reading);
			if (status == timed_out)
				return end_with_partial(exit_timeout, "time-out: %s", took_too_long(doing));
			if (status >= 0)
				return status;
			continue;
		}
		case ret_eof_have_data:
			if (d_.body_framing == downloader_body_close)
				continue;
			return -1;
		case ret_eof:
			if (d_.phase != downloader_phase_step)
				return fail(exit_transfer, "the server closed the connection without a reply");
			if (vantorel_downloader_finished(&d_) != ret_ok)
				return end_with_partial(exit_transfer, "%s", "the server closed the connection before the end of the body");
			return -1;
		case ret_deny:
			return fail(exit_connect, "connection refused");
		case ret_no_sys:
			return fail(exit_url, "https is not supported: this build has no TLS");
		default:
			if (past_deadline())
				return end_with_partial(exit_timeout, "%s", "time-out: no complete reply within the time allowed");
			if (d_.phase == downloader_phase_step)
				return end_with_partial(exit_transfer, "%s", "malformed reply body or connection lost while receiving the body");
			if (d_.phase == downloader_phase_read_headers)
				return fail(exit_transfer, "malformed reply or connection lost while waiting for the reply");
			return fail(exit_transfer, "cannot send the request: the connection was lost");
		}
	}
}

/* The last buffered bytes of a file reach it only when it is closed: a
 * failure there is a failed download too. */
int fetch::finish_output()
{
	int status = open_output();   /* an empty document is an empty file */
	if (status >= 0)
		return status;
	if (out_ == stdout)
		return fflush(out_) == 0 ? -1 : fail(exit_local, ("cannot write to standard output: " + system_reason(errno)).c_str());
	FILE *file = out_;
	out_ = nullptr;
	if (fclose(file) == 0)
		return -1;
	return fail(exit_local, ("cannot write to '%s': " + system_reason(errno)).c_str(), output_path_);
}

int fetch::run(const options &opt)
{
	int status = set_up(opt);
	if (status >= 0)
		return status;

	start_ = last_draw_ = clock_type::now();
	for (int redirects = 0;; redirects++) {
		status = prepare_request(url_);
		if (status >= 0)
			return status;
		status = connect();
		if (status >= 0)
			return status;
		status = transfer();
		if (status != -2)
			break;
		if (redirects >= opt.max_redirects)
			return fail(exit_transfer, "too many redirects: more than %s", std::to_string(opt.max_redirects));
		if (opt.verbose)
			fprintf(stderr, "* following the redirect to %s\n", url_.c_str());
	}
	draw_progress(true);
	if (status >= 0)
		return status;

	int code = int(d_.header->response);
	if (!(opt.fail_on_error && code >= 400)) {
		status = flush_body();
		if (status >= 0)
			return status;
		if (decoder_.active() && !decoder_.finished() && received_ > 0)
			return fail(exit_transfer, "cannot decode the body: %s", std::string("the compressed data ends early"));
		status = finish_output();
		if (status >= 0)
			return status;
	}

	if (code >= 400) {
		const char *line = nullptr;
		bool known = vantorel_http_code_to_string(vantorel_http_t(code), &line) == ret_ok;
		return fail(exit_http, "HTTP error %s", known ? std::string(line) : std::to_string(code));
	}
	return exit_ok;
}

} // namespace

int main(int argc, char **argv)
{
	options opt;
	const std::vector<std::string> args = split_short_options(argc, argv);
	int status = parse_options(args, &opt);
	if (status >= 0)
		return status;
	messages_off = opt.silent && !opt.show_error;

	vantorel_init();
	fetch f;
	current_run    = &f;
	before_message = clear_current_progress;
	status = f.run(opt);
	before_message = nullptr;
	current_run    = nullptr;
	return status;
}
