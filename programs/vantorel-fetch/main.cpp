/* vantorel-fetch: fetch one URL over HTTP with the client library.
 *
 * A small command-line client over the downloader, for people and for the
 * test suites: the body goes to standard output or a file, errors to
 * standard error with an exit status that tells their kind apart (see
 * usage()).  The socket is non-blocking from the connect on, and every
 * wait for it goes through a poller bounded by what is left of
 * --max-time, so the limit holds for the connect, the request and the
 * reply alike (name resolution excepted). */
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
# include <io.h>
#else
# include <unistd.h>
#endif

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
};

constexpr const char *program = "vantorel-fetch";

/* Body bytes gathered before one write to the output. */
constexpr cuint_t output_batch = 64 * 1024;

void usage(FILE *out)
{
	fprintf(out,
	        "Usage: %s [options] URL\n"
	        "Fetch URL over HTTP/1.1 and write the body to standard output.\n"
	        "\n"
	        "Options:\n"
	        "  -o, --output FILE      write the body to FILE instead of standard output\n"
	        "  -i, --include          write the reply head before the body\n"
	        "  -u, --user USER:PASSWORD\n"
	        "                         send Basic credentials\n"
	        "  -x, --proxy HOST[:PORT]\n"
	        "                         go through an HTTP proxy (port 1080 by default)\n"
	        "  -d, --data DATA        send DATA as the body of a POST request;\n"
	        "                         -d @FILE sends the content of FILE\n"
	        "  -H, --header 'Name: value'\n"
	        "                         add a header line to the request (repeatable)\n"
	        "  -m, --max-time SECONDS give up after SECONDS (fractions allowed); this\n"
	        "                         bounds the connect and the whole exchange, but\n"
	        "                         not the look-up of the host name\n"
	        "  -h, --help             show this help\n"
	        "\n"
	        "Only http:// URLs are supported: this build has no TLS.\n"
	        "A progress bar is drawn on standard error while a long download is\n"
	        "written to a file and standard error is a terminal.\n"
	        "\n"
	        "Exit status:\n"
	        "  0  the whole document was received with a status below 400\n"
	        "  1  bad command line\n"
	        "  2  malformed URL or unsupported protocol (https, ftp, ...)\n"
	        "  3  could not connect: host not found or connection refused\n"
	        "  4  time-out: the --max-time limit was reached\n"
	        "  5  transfer failed: connection lost, malformed or truncated reply\n"
	        "  6  HTTP error: the server answered with a status of 400 or above\n"
	        "     (the body is still written)\n"
	        "  7  local error: cannot write the output or read the data file\n",
	        program);
}

int fail(int status, const char *format, const std::string &detail = "")
{
	fprintf(stderr, "%s: ", program);
	fprintf(stderr, format, detail.c_str());
	fputc('\n', stderr);
	return status;
}

struct options {
	const char               *url = nullptr;
	const char               *output = nullptr;
	bool                      include = false;
	const char               *user = nullptr;
	const char               *proxy = nullptr;
	const char               *data = nullptr;
	std::vector<const char *> headers;
	double                    max_time = 0;
};

bool starts_with_ignoring_case(std::string_view text, std::string_view lower_prefix)
{
	if (text.size() < lower_prefix.size())
		return false;
	for (size_t i = 0; i < lower_prefix.size(); i++) {
		char c = text[i];
		if (c >= 'A' && c <= 'Z')
			c = char(c - 'A' + 'a');
		if (c != lower_prefix[i])
			return false;
	}
	return true;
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

/* Returns -1 when the command line is fine, else the exit status. */
int parse_options(int argc, char **argv, options *opt)
{
	bool no_more_options = false;

	for (int i = 1; i < argc; i++) {
		std::string_view a = argv[i];
		auto value = [&](const char **out) -> bool {
			if (i + 1 >= argc) {
				fail(exit_usage, "option %s needs a value", std::string(a));
				return false;
			}
			*out = argv[++i];
			return true;
		};

		if (no_more_options || a.empty() || a[0] != '-' || a == "-") {
			if (opt->url != nullptr)
				return fail(exit_usage, "only one URL, please (also got '%s')", std::string(a));
			opt->url = argv[i];
			continue;
		}
		if (a == "--") {
			no_more_options = true;
		} else if (a == "-h" || a == "--help") {
			usage(stdout);
			return exit_ok;
		} else if (a == "-i" || a == "--include") {
			opt->include = true;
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
	return -1;
}

/* The whole run, with its resources in one place. */
class fetch {
public:
	fetch() { vantorel_post_init(&post_); }
	~fetch()
	{
		if (poll_ != nullptr) {
			if (poll_fd_ >= 0)
				vantorel_fdpoll_del(poll_, poll_fd_);
			vantorel_fdpoll_free(poll_);
		}
		if (downloader_ready_)
			vantorel_downloader_mrproper(&d_);
		vantorel_post_mrproper(&post_);
		if (out_ != nullptr && out_ != stdout)
			fclose(out_);
	}
	fetch(const fetch &) = delete;
	fetch &operator=(const fetch &) = delete;

	int run(const options &opt);

private:
	int  set_up(const options &opt);
	int  set_up_body(const options &opt);
	int  connect();
	int  wait_for_socket(int mode, const char *doing);
	int  transfer();
	int  finish_output();
	int  open_output();
	int  flush_body();
	void draw_progress(bool last);
	bool past_deadline() const { return has_deadline_ && clock_type::now() >= deadline_; }
	int  remaining_msecs() const;

	vantorel_downloader_t d_;
	bool                  downloader_ready_ = false;
	vantorel_fdpoll_t    *poll_ = nullptr;
	int                   poll_fd_ = -1;
	int                   poll_mode_ = socket_writing;
	vantorel_post_t       post_;
	const char           *output_path_ = nullptr;  /* -o; opened at the first byte */
	FILE                 *out_ = nullptr;
	bool                  include_ = false;
	bool                  head_written_ = false;
	bool                  progress_ = false;
	bool                  progress_drawn_ = false;
	cullong_t             written_ = 0;
	clock_type::time_point start_;
	clock_type::time_point last_draw_;
	clock_type::time_point deadline_;
	bool                  has_deadline_ = false;
};

int fetch::remaining_msecs() const
{
	auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - clock_type::now()).count();
	return left < 1 ? 1 : (left > 0x7fffffff ? 0x7fffffff : int(left));
}

int fetch::set_up_body(const options &opt)
{
	vantorel_buffer_t data = VANTOREL_BUF_INIT;
	if (opt.data[0] == '@') {
		if (vantorel_buffer_read_file(&data, opt.data + 1) != ret_ok) {
			vantorel_buffer_mrproper(&data);
			return fail(exit_local, "cannot read the data file '%s'", opt.data + 1);
		}
	} else {
		vantorel_buffer_add(&data, opt.data, strlen(opt.data));
	}

	if (data.len > 0x7fffffffu || vantorel_post_set_len(&post_, cint_t(data.len)) != ret_ok) {
		vantorel_buffer_mrproper(&data);
		return fail(exit_local, "cannot store the request body");
	}
	vantorel_post_append(&post_, data.buf ? data.buf : "", data.len);
	vantorel_buffer_mrproper(&data);
	vantorel_downloader_post_set(&d_, &post_);

	bool has_type = false;
	for (const char *h : opt.headers)
		has_type = has_type || starts_with_ignoring_case(h, "content-type:");
	if (!has_type) {
		static const char form[] = "Content-Type: application/x-www-form-urlencoded";
		vantorel_request_header_add_header(&d_.request, form, sizeof(form) - 1);
	}
	return -1;
}

int fetch::set_up(const options &opt)
{
	if (vantorel_downloader_init(&d_) != ret_ok)
		return fail(exit_local, "out of memory");
	downloader_ready_ = true;

	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&text, opt.url, strlen(opt.url));
	ret_t ret = vantorel_downloader_set_url(&d_, &text);
	vantorel_buffer_mrproper(&text);
	if (ret == ret_no_sys)
		return fail(exit_url, "unsupported URL '%s': only http:// is spoken", opt.url);
	if (ret != ret_ok || d_.request.url.host.len == 0)
		return fail(exit_url, "malformed URL '%s'", opt.url);
	if (d_.request.url.protocol == https)
		return fail(exit_url, "https is not supported: this build has no TLS (%s)", opt.url);

	/* One request per run: let the server close when it is done. */
	vantorel_downloader_set_keepalive(&d_, false);

	if (opt.user != nullptr) {
		std::string_view up = opt.user;
		size_t colon = up.find(':');
		std::string_view user = up.substr(0, colon);
		std::string_view pass = colon == std::string_view::npos ? std::string_view() : up.substr(colon + 1);
		vantorel_buffer_t u = VANTOREL_BUF_INIT, p = VANTOREL_BUF_INIT;
		vantorel_buffer_add(&u, user.data(), user.size());
		vantorel_buffer_add(&p, pass.data(), pass.size());
		ret = vantorel_downloader_set_auth(&d_, &u, &p);
		if (p.buf != NULL)
			memset(p.buf, 0, p.size);
		vantorel_buffer_mrproper(&u);
		vantorel_buffer_mrproper(&p);
		if (ret != ret_ok)
			return fail(exit_local, "out of memory");
	}

	if (opt.proxy != nullptr) {
		std::string_view px = opt.proxy;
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
				return fail(exit_usage, "bad proxy port in '%s'", opt.proxy);
			port = cuint_t(v);
			px = px.substr(0, colon);
		}
		if (px.empty())
			return fail(exit_usage, "no proxy host in '%s'", opt.proxy);
		vantorel_buffer_t host = VANTOREL_BUF_INIT;
		vantorel_buffer_add(&host, px.data(), px.size());
		vantorel_downloader_set_proxy(&d_, &host, port);
		vantorel_buffer_mrproper(&host);
	}

	for (const char *h : opt.headers)
		vantorel_request_header_add_header(&d_.request, h, cuint_t(strlen(h)));

	if (opt.data != nullptr) {
		int status = set_up_body(opt);
		if (status >= 0)
			return status;
	}

	if (opt.output != nullptr) {
		output_path_ = opt.output;
		progress_    = isatty(2) != 0;
	} else {
#ifdef _WIN32
		_setmode(_fileno(stdout), _O_BINARY);
#endif
		out_ = stdout;
	}
	include_ = opt.include;

	if (opt.max_time > 0) {
		has_deadline_ = true;
		deadline_ = clock_type::now() + std::chrono::microseconds(cullong_t(opt.max_time * 1e6));
	}
	return -1;
}

/* Waits until the socket is ready for `mode` (socket_reading or
 * socket_writing), at most until the deadline.  -1 when it is, else the
 * exit status. */
int fetch::wait_for_socket(int mode, const char *doing)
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
			return fail(exit_timeout, "time-out: %s", std::string(doing) + " took longer than the time allowed");
		int ready = vantorel_fdpoll_watch(poll_, has_deadline_ ? remaining_msecs() : -1);
		if (ready > 0 && vantorel_fdpoll_check(poll_, fd, mode) != 0)
			return -1;
		if (ready < 0)
			return fail(exit_local, "cannot wait for the socket");
	}
}

int fetch::connect()
{
	const bool         via_proxy = d_.proxy.len > 0;
	const char        *target    = via_proxy ? "proxy" : "server";
	vantorel_buffer_t *host      = via_proxy ? &d_.proxy : &d_.request.url.host;
	cuint_t            port      = via_proxy ? d_.proxy_port : d_.request.url.port;
	std::string        where     = std::string(host->buf, host->len) + ":" + std::to_string(port);
	vantorel_socket_t *s         = &d_.socket;

	if (vantorel_socket_set_client(s, AF_INET) != ret_ok)
		return fail(exit_local, "cannot create a socket");

	/* The port in network byte order, written out. */
	unsigned char *port_bytes = reinterpret_cast<unsigned char *>(&s->client_addr.sa_in.sin_port);
	port_bytes[0] = static_cast<unsigned char>(port >> 8);
	port_bytes[1] = static_cast<unsigned char>(port & 0xff);
	if (vantorel_socket_pton(s, host) != ret_ok && vantorel_socket_gethostbyname(s, host) != ret_ok)
		return fail(exit_connect, (std::string("cannot find the ") + target + " %s").c_str(), where);

	/* Non-blocking from here on: the connect and every later transfer
	 * wait in the poller, where the time-out can end them. */
	if (vantorel_fd_set_nonblocking(s->socket, true) != ret_ok)
		return fail(exit_local, "cannot make the socket non-blocking");
	ret_t ret = vantorel_socket_connect(s);
	if (ret == ret_eagain) {
		int status = wait_for_socket(socket_writing, (std::string("connecting to the ") + target).c_str());
		if (status >= 0)
			return status;
		/* Asked again, the socket tells how the attempt ended. */
		ret = vantorel_socket_connect(s);
	}

	switch (ret) {
	case ret_ok:
		return -1;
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
		return fail(exit_local, "cannot write to '%s'", output_path_);
	return -1;
}

int fetch::flush_body()
{
	if (!head_written_ && d_.phase == downloader_phase_step) {
		head_written_ = true;
		if (include_ && d_.reply_header.len > 0) {
			int status = open_output();
			if (status >= 0)
				return status;
			if (fwrite(d_.reply_header.buf, 1, d_.reply_header.len, out_) != d_.reply_header.len)
				return fail(exit_local, "cannot write the output");
		}
	}
	if (d_.body.len == 0)
		return -1;
	int status = open_output();
	if (status >= 0)
		return status;
	if (fwrite(d_.body.buf, 1, d_.body.len, out_) != d_.body.len)
		return fail(exit_local, "cannot write the output");
	written_ += d_.body.len;
	vantorel_buffer_clean(&d_.body);
	return -1;
}

void fetch::draw_progress(bool last)
{
	if (!progress_)
		return;
	auto now = clock_type::now();
	if (!last && (now - start_ < std::chrono::milliseconds(500) || now - last_draw_ < std::chrono::milliseconds(100)))
		return;
	if (last && !progress_drawn_)
		return;
	last_draw_ = now;
	progress_drawn_ = true;

	double seconds = std::chrono::duration<double>(now - start_).count();
	double mib     = double(written_) / (1024.0 * 1024.0);
	double rate    = seconds > 0 ? mib / seconds : 0;

	if (d_.body_framing == downloader_body_length && d_.content_length64 > 0) {
		double total = double(d_.content_length64);
		int percent  = int(100.0 * double(written_) / total);
		int filled   = percent * 30 / 100;
		fprintf(stderr, "\r[%-30.*s] %3d%%  %.1f of %.1f MiB  %.1f MiB/s ", filled,
		        "##############################", percent, mib, total / (1024.0 * 1024.0), rate);
	} else {
		fprintf(stderr, "\r%.1f MiB  %.1f MiB/s ", mib, rate);
	}
	if (last)
		fputc('\n', stderr);
	fflush(stderr);
}

int fetch::transfer()
{
	for (;;) {
		ret_t ret = vantorel_downloader_step(&d_, NULL, NULL);

		bool more = ret == ret_ok || ret == ret_eagain ||
		            (ret == ret_eof_have_data && d_.body_framing == downloader_body_close);
		if (d_.body.len >= output_batch || !more) {
			int status = flush_body();
			if (status >= 0)
				return status;
		}
		draw_progress(false);
		if (ret != ret_eof_have_data && ret != ret_eof && past_deadline())
			return fail(exit_timeout, "time-out: no complete reply within the time allowed");

		switch (ret) {
		case ret_ok:
			continue;
		case ret_eagain: {
			bool sending = d_.phase <= downloader_phase_send_post;
			int status = wait_for_socket(sending ? socket_writing : socket_reading,
			                             sending ? "sending the request" : "waiting for the reply");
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
				return fail(exit_transfer, "the server closed the connection before the end of the body");
			return -1;
		case ret_deny:
			return fail(exit_connect, "connection refused");
		case ret_no_sys:
			return fail(exit_url, "https is not supported: this build has no TLS");
		default:
			if (past_deadline())
				return fail(exit_timeout, "time-out: no complete reply within the time allowed");
			if (d_.phase == downloader_phase_read_headers || d_.phase == downloader_phase_step)
				return fail(exit_transfer, "malformed reply or connection lost");
			return fail(exit_transfer, "cannot send the request");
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
		return fflush(out_) == 0 ? -1 : fail(exit_local, "cannot write the output");
	FILE *file = out_;
	out_ = nullptr;
	return fclose(file) == 0 ? -1 : fail(exit_local, "cannot write the output");
}

int fetch::run(const options &opt)
{
	int status = set_up(opt);
	if (status >= 0)
		return status;

	start_ = last_draw_ = clock_type::now();
	status = connect();
	if (status >= 0)
		return status;
	status = transfer();
	draw_progress(true);
	if (status >= 0)
		return status;

	status = flush_body();
	if (status >= 0)
		return status;
	status = finish_output();
	if (status >= 0)
		return status;

	int code = int(d_.header->response);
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
	int status = parse_options(argc, argv, &opt);
	if (status >= 0)
		return status;

	vantorel_init();
	fetch f;
	return f.run(opt);
}
