/* Helpers of the file handler tests: a site served by the file handler
 * from a temporary root, an exchange that calls the handler as the engine
 * does, and readers of what went out. */
#ifndef VANTOREL_TESTS_PLUGINS_FILE_HANDLER_TEST_H
#define VANTOREL_TESTS_PLUGINS_FILE_HANDLER_TEST_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "base/dtm.h"
#include "base/platform.h"
#include "base/util.h"
#include "plugins/file/file.h"
#include "server/connection.h"
#include "server/connection_setup.h"
#include "server/encoder.h"
#include "server/handler.h"
#include "server/rule.h"
#include "server/server.h"
#include "server/virtual_server.h"
#include "tests/support/support.h"

namespace vantorel_test {

inline int make_directory(const std::string &path)
{
	std::error_code error;
	return std::filesystem::create_directory(path, error) ? 0 : -1;
}

/* A site: a temporary directory with the document root "root" inside it
 * (so that "secret" beside the root is a file outside it) and a server
 * serving the root with the file handler under the given rule lines. */
class FileSite {
public:
	/* `bare`: no MIME list and no "directory_index", as a new user writes it. */
	explicit FileSite(const std::string &rule_lines = "", const std::string &server_lines = "", bool bare = false)
	{
		root_ = dir_.path() + "/root";
		make_directory(root_);
		dir_.write("secret", "the secret outside the root\n");
		EXPECT_EQ(vantorel_server_new(&srv), ret_ok);

		std::string text = "server!module_dir = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n" +
		                   "server!module_deps = " + std::string(VANTOREL_TEST_PLUGIN_BUILD_DIR) + "\n" +
		                   server_lines +
		                   (bare ? "" : "mime!text/html!extensions = html,htm\n"
		                                "mime!text/plain!extensions = txt\n"
		                                "mime!text/css!extensions = css\n"
		                                "mime!text/css!max-age = 3600\n"
		                                "mime!image/png!extensions = png\n") +
		                   "vserver!1!nick = default\n"
		                   "vserver!1!document_root = " + root_ + "\n" +
		                   (bare ? "" : "vserver!1!directory_index = missing.html,index.html\n") +
		                   "vserver!1!rule!1!match = default\n"
		                   "vserver!1!rule!1!handler = file\n";
		size_t start = 0;
		while (start < rule_lines.size()) {
			size_t end = rule_lines.find('\n', start);
			if (end == std::string::npos)
				end = rule_lines.size();
			if (end > start)
				text += "vserver!1!rule!1!" + rule_lines.substr(start, end - start) + "\n";
			start = end + 1;
		}
		Buf buf(text);
		testing::internal::CaptureStderr();
		read_result = vantorel_server_read_config_string(srv, &buf);
		errors      = testing::internal::GetCapturedStderr();
	}
	~FileSite() { EXPECT_EQ(vantorel_server_free(srv), ret_ok); }
	FileSite(const FileSite &)            = delete;
	FileSite &operator=(const FileSite &) = delete;

	std::string write(const std::string &name, const std::string &content) const
	{
		std::string path = root_ + "/" + name;
		FILE *f = fopen(path.c_str(), "wb");
		EXPECT_NE(f, nullptr) << path;
		if (f != nullptr) {
			fwrite(content.data(), 1, content.size(), f);
			fclose(f);
		}
		return path;
	}
	void mkdir_in_root(const std::string &name) const { make_directory(root_ + "/" + name); }
	const std::string &root() const { return root_; }
	const std::string &outside() const { return dir_.path(); }

	vantorel_config_entry_t *entry()
	{
		vantorel_list_t *v = srv->vservers.next;
		vantorel_virtual_server_t *vsrv = VANTOREL_LIST_ENTRY(v, vantorel_virtual_server_t, list_node);
		vantorel_list_t *i;
		vantorel_list_for_each(i, &vsrv->rules.rules)
			return &VANTOREL_RULE_OF_LINK(i)->config;
		return NULL;
	}

	vantorel_server_t *srv = NULL;
	ret_t              read_result = ret_error;
	std::string        errors;

private:
	TempDir     dir_;
	std::string root_;
};

/* What the handler made of one request. */
struct Answer {
	ret_t       request = ret_error;   /* the connection's reading of the head */
	ret_t       init    = ret_error;
	int         status  = 0;
	std::string head;                  /* the handler's lines */
	std::string body;                  /* the bytes that would go out */
	bool        mapped  = false;       /* the body came from the I/O cache's mapping */
	cuint_t     support = 0;
	bool        encoder_kept = false;
	std::string redirect;
	std::string coding;                /* the encoder's name, or empty */
	ret_t       last_step = ret_error;
};

/* One request through a real connection record. */
class Exchange {
public:
	Exchange(FileSite &site, const std::string &request_head)
	{
		EXPECT_EQ(vantorel_connection_new(&conn), ret_ok);
		conn->server = site.srv;
		vantorel_buffer_add(&conn->incoming_header, request_head.data(), request_head.size());
		site_ = &site;
	}
	~Exchange() { vantorel_connection_free(conn); }
	Exchange(const Exchange &)            = delete;
	Exchange &operator=(const Exchange &) = delete;

	/* Reads the head and creates the handler (and the encoder, if named;
	 * "*": the one the engine chooses from Accept-Encoding). */
	bool setup(const char *encoder = nullptr)
	{
		answer.request = vantorel_connection_get_request(conn);
		if (answer.request != ret_ok)
			return false;
		if (conn->vserver == NULL)
			return false;
		vantorel_buffer_add_buffer(&conn->local_directory, &conn->vserver->root);
		vantorel_config_entry_t *entry = site_->entry();
		EXPECT_NE(entry, nullptr);
		EXPECT_NE(entry->handler_new_func, nullptr);
		EXPECT_EQ(entry->handler_new_func(&conn->handler, conn, entry->handler_properties), ret_ok);
		if (encoder != nullptr && std::string(encoder) == "*") {
			EXPECT_EQ(vantorel_connection_create_encoder(conn, NULL, entry->encoders), ret_ok);
		} else if (encoder != nullptr) {
			void *ctor = NULL;
			Buf   name(encoder);
			EXPECT_NE(entry->encoders, nullptr);
			EXPECT_EQ(vantorel_avl_get(entry->encoders, &name, &ctor), ret_ok);
			auto make = reinterpret_cast<vantorel_encoder_func_new_t>(ctor);
			EXPECT_EQ(make(&conn->encoder), ret_ok);
			EXPECT_EQ(vantorel_encoder_init(conn->encoder, conn), ret_ok);
		}
		return true;
	}

	/* The whole exchange as the engine drives it. */
	Answer run(const char *encoder = nullptr)
	{
		if (!setup(encoder)) {
			answer.status = conn->error_code;
			return answer;
		}
		answer.init   = vantorel_handler_init(conn->handler);
		answer.status = conn->error_code;
		answer.support = conn->handler->support;
		answer.encoder_kept = conn->encoder != NULL;
		if (conn->encoder != NULL)
			answer.coding = conn->encoder->module.info->name;
		answer.redirect = str(conn->redirect);
		if (answer.init != ret_ok)
			return answer;

		Buf lines;
		EXPECT_EQ(vantorel_handler_add_headers(conn->handler, &lines), ret_ok);
		answer.head = lines.s();
		if (change_)
			change_();

		if (conn->mmaped != NULL) {
			answer.mapped = true;
			answer.body.assign(static_cast<const char *>(conn->mmaped), size_t(conn->mmaped_len));
		}
		for (int steps = 0; steps < 100000; steps++) {
			vantorel_buffer_clean(&conn->buffer);
			ret_t ret = vantorel_handler_step(conn->handler, &conn->buffer);
			answer.body += str(conn->buffer);
			answer.last_step = ret;
			if (ret == ret_eof || ret == ret_eof_have_data)
				break;
			if (!expect_failed_step_) {
				EXPECT_EQ(ret, ret_ok);
			}
			if (ret != ret_ok)
				break;
		}
		return answer;
	}

	/* Before `run`: `change` runs between the head and the body, and the
	 * steps may then fail. */
	void change_before_body(std::function<void()> change)
	{
		change_             = std::move(change);
		expect_failed_step_ = true;
	}

	vantorel_connection_t *conn = NULL;
	Answer                 answer;

private:
	FileSite *site_ = NULL;
	bool      expect_failed_step_ = false;
	std::function<void()> change_;
};

inline std::string get(const std::string &path, const std::string &extra = "")
{
	return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra + "\r\n";
}

inline std::string header_of(const std::string &head, const std::string &name)
{
	size_t at = head.find(name + ": ");
	if (at == std::string::npos)
		return "";
	at += name.size() + 2;
	return head.substr(at, head.find("\r\n", at) - at);
}

inline std::string pattern_text(size_t size)
{
	std::string s(size, '\0');
	unsigned    x = 12345;
	for (size_t i = 0; i < size; i++) {
		x = x * 1103515245u + 12345u;
		s[i] = char('a' + (x >> 16) % 26);
	}
	return s;
}

inline std::string inflate_all(const std::string &data, int window_bits)
{
	z_stream z;
	memset(&z, 0, sizeof(z));
	EXPECT_EQ(inflateInit2(&z, window_bits), Z_OK);
	std::string out;
	z.next_in  = (Bytef *)data.data();
	z.avail_in = uInt(data.size());
	char chunk[16384];
	int  rc;
	do {
		z.next_out  = (Bytef *)chunk;
		z.avail_out = sizeof(chunk);
		rc = inflate(&z, Z_NO_FLUSH);
		out.append(chunk, sizeof(chunk) - z.avail_out);
	} while (rc == Z_OK);
	EXPECT_EQ(rc, Z_STREAM_END);
	inflateEnd(&z);
	return out;
}

} // namespace vantorel_test

#endif
