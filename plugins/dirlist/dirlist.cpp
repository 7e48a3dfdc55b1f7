/* Handler plug-in "dirlist": an HTML listing of a directory.
 *
 * GET and HEAD on a directory under the request's local directory:
 * directories first, then files, each group in byte order of the names,
 * with the icon the server's icon table gives (the "icons" section), the
 * time of the last change (UTC) and the size.  Names are shown
 * HTML-escaped (control bytes as '?') and linked percent-encoded, relative
 * to the listing ("./NAME"), so no name can add markup, leave its
 * attribute or be read as an address of its own.  Names beginning with a
 * dot are left out unless "show_hidden" is 1.  A directory named without
 * its trailing slash is redirected (301) to the slashed form.
 *
 * The file handler falls back to this listing for a directory without an
 * index file when its rule sets "handler!dirlist = 1".
 *
 * Keys (under the rule's "handler"):
 *   "icon_dir"     the web directory the icon names are relative to
 *                  ("/icons/" by default);
 *   "show_hidden"  list names beginning with a dot (0). */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "base/platform.h"
#include "base/util.h"
#include "server/connection.h"
#include "server/handler.h"
#include "server/icons.h"
#include "server/plugin_kit_private.h"
#include "server/plugin_loader.h"
#include "server/server.h"

extern "C" {
VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_handler_t vantorel_dirlist_info;
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_dirlist_new (vantorel_handler_t **hdl, vantorel_connection_t *conn,
                                                           vantorel_module_props_t *props);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_dirlist_configure (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                                 vantorel_module_props_t **props);
}

namespace {

struct props_t {
	vantorel_handler_props_t base;
	vantorel_buffer_t        icon_dir;
	vantorel_boolean_t       show_hidden;

	static void init(props_t &self) { vantorel_buffer_init(&self.icon_dir); }
	static void release(props_t &self) { vantorel_buffer_mrproper(&self.icon_dir); }
};

struct dirlist_t {
	vantorel_handler_t handler;
	vantorel_buffer_t  body;
	bool               sent;

	static ret_t init(dirlist_t &self);
	static void  release(dirlist_t &self);
	static ret_t step(dirlist_t &self, vantorel_buffer_t *buffer);
	static ret_t add_headers(dirlist_t &self, vantorel_buffer_t *buffer);
};

struct entry_t {
	std::string name;
	bool        directory = false;
	bool        known     = false;   /* its status could be read */
	long long   size      = 0;
	time_t      modified  = 0;
};

std::string_view view(const vantorel_buffer_t &buf)
{
	return {buf.buf != NULL ? buf.buf : "", buf.len};
}

/* Text for HTML content and quoted attributes. */
void add_html(std::string &out, std::string_view text)
{
	for (char c : text) {
		auto byte = static_cast<unsigned char>(c);
		switch (c) {
		case '&':  out += "&amp;";  break;
		case '<':  out += "&lt;";   break;
		case '>':  out += "&gt;";   break;
		case '"':  out += "&quot;"; break;
		case '\'': out += "&#39;";  break;
		default:   out += byte < 0x20 || byte == 0x7f ? '?' : c;
		}
	}
}

/* A path segment for a link: every byte but letters, digits and "-._~"
 * percent-encoded. */
void add_link(std::string &out, std::string_view name)
{
	static const char hex[] = "0123456789ABCDEF";
	for (char c : name) {
		auto byte = static_cast<unsigned char>(c);
		if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
		    c == '-' || c == '.' || c == '_' || c == '~') {
			out += c;
		} else {
			out += '%';
			out += hex[byte >> 4];
			out += hex[byte & 0x0f];
		}
	}
}

bool read_entries(const std::string &path, bool show_hidden, std::vector<entry_t> *entries)
{
	DIR *dir = opendir(path.c_str());
	if (dir == NULL)
		return false;
	struct dirent  entry;
	struct dirent *found = NULL;
	while (vantorel_readdir(dir, &entry, &found) == 0 && found != NULL) {
		std::string name = found->d_name;
		if (name == "." || name == ".." || (!show_hidden && name[0] == '.'))
			continue;
		entry_t e;
		e.name = name;
		struct stat info;
		if (vantorel_win32_stat((path + name).c_str(), &info) == 0) {
			e.known     = true;
			e.directory = S_ISDIR(info.st_mode);
			e.size      = (long long)info.st_size;
			e.modified  = info.st_mtime;
		}
		entries->push_back(std::move(e));
	}
	closedir(dir);
	std::sort(entries->begin(), entries->end(), [](const entry_t &a, const entry_t &b) {
		if (a.directory != b.directory)
			return a.directory;
		return a.name < b.name;
	});
	return true;
}

std::string icon_of(vantorel_icons_t *icons, const entry_t &e)
{
	if (icons == NULL)
		return "";
	if (e.directory)
		return std::string(view(icons->directory_icon));
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	vantorel_buffer_t *icon = NULL;
	std::string result;
	/* No default icon configured: the table says so on standard error. */
	if (vantorel_buffer_add(&name, e.name.data(), e.name.size()) == ret_ok && icons->default_icon.len > 0 &&
	    vantorel_icons_get_icon(icons, &name, &icon) == ret_ok && icon != NULL)
		result = std::string(view(*icon));
	vantorel_buffer_mrproper(&name);
	return result;
}

void add_icon(std::string &out, const props_t *props, const std::string &icon, const char *alt)
{
	out += "<td class=\"i\">";
	if (!icon.empty()) {
		out += "<img src=\"";
		std::string_view dir = props != NULL && props->icon_dir.len > 0 ? view(props->icon_dir) : "/icons/";
		add_html(out, dir);
		add_html(out, icon);
		out += "\" alt=\"";
		out += alt;
		out += "\">";
	}
	out += "</td>";
}

void add_row(std::string &out, const props_t *props, vantorel_icons_t *icons, const entry_t &e)
{
	out += "<tr>";
	add_icon(out, props, icon_of(icons, e), e.directory ? "[DIR]" : "[   ]");
	out += "<td><a href=\"./";
	add_link(out, e.name);
	if (e.directory)
		out += '/';
	out += "\">";
	add_html(out, e.name);
	if (e.directory)
		out += '/';
	out += "</a></td><td>";
	char text[64] = "-";
	if (e.known) {
		struct tm parts;
		time_t when = e.modified;
		if (vantorel_gmtime(&when, &parts) != NULL)
			strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &parts);
	}
	out += text;
	out += "</td><td class=\"s\">";
	if (e.known && !e.directory)
		out += std::to_string(e.size);
	else
		out += '-';
	out += "</td></tr>\n";
}

std::string render(vantorel_connection_t *conn, const props_t *props, const std::vector<entry_t> &entries)
{
	vantorel_icons_t *icons = conn->server != NULL ? conn->server->icons : NULL;
	std::string_view where = view(conn->request);
	std::string out = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Index of ";
	add_html(out, where);
	out += "</title>\n<style>td{padding:0 1em 0 0}td.s{text-align:right}</style></head>\n<body><h1>Index of ";
	add_html(out, where);
	out += "</h1>\n<table>\n<tr><th></th><th>Name</th><th>Last modified (UTC)</th><th>Size</th></tr>\n";
	if (where != "/") {
		out += "<tr>";
		add_icon(out, props, icons != NULL ? std::string(view(icons->parentdir_icon)) : "", "[UP]");
		out += "<td><a href=\"../\">Parent directory</a></td><td></td><td class=\"s\">-</td></tr>\n";
	}
	for (const entry_t &e : entries)
		add_row(out, props, icons, e);
	out += "</table>\n</body></html>\n";
	return out;
}

bool safe_request(std::string_view request)
{
	if (request.empty() || request[0] != '/' || request.find('\0') != std::string_view::npos)
		return false;
	return request.find("/../") == std::string_view::npos &&
	       !(request.size() >= 3 && request.substr(request.size() - 3) == "/..");
}

ret_t fail(vantorel_connection_t *conn, vantorel_http_t status)
{
	conn->error_code = status;
	return ret_error;
}

ret_t dirlist_t::init(dirlist_t &record)
{
	dirlist_t *self = &record;
	vantorel_connection_t *conn = self->handler.connection;
	const props_t *props = vantorel_plugin_kit::handler_props_of<props_t>(self->handler.module.props);

	std::string_view request = view(conn->request);
	if (!safe_request(request))
		return fail(conn, http_not_found);
	if (conn->local_directory.len == 0)
		return fail(conn, http_internal_error);

	std::string path(view(conn->local_directory));
	while (path.size() > 1 && path.back() == '/')
		path.pop_back();
	path += request;

	struct stat info;
	/* The platform's status call: it takes a closing slash and UTF-8 names. */
	if (vantorel_win32_stat(path.c_str(), &info) != 0)
		return fail(conn, http_not_found);
	if (!S_ISDIR(info.st_mode))
		return fail(conn, http_not_found);
	if (request.back() != '/') {
		vantorel_buffer_t slashed = VANTOREL_BUF_INIT;
		ret_t ret = vantorel_buffer_add(&slashed, request.data(), request.size());
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(&slashed, '/');
		if (ret == ret_ok)
			ret = vantorel_connection_set_redirect(conn, &slashed);
		vantorel_buffer_mrproper(&slashed);
		return fail(conn, ret == ret_ok ? http_moved_permanently : http_internal_error);
	}

	std::vector<entry_t> entries;
	if (!read_entries(path, props != NULL && props->show_hidden, &entries))
		return fail(conn, http_access_denied);
	std::string html = render(conn, props, entries);
	if (vantorel_buffer_add(&self->body, html.data(), html.size()) != ret_ok)
		return fail(conn, http_internal_error);
	conn->error_code = http_ok;
	return ret_ok;
}

void dirlist_t::release(dirlist_t &self)
{
	vantorel_buffer_mrproper(&self.body);
}

ret_t dirlist_t::add_headers(dirlist_t &record, vantorel_buffer_t *buffer)
{
	dirlist_t *self = &record;
	return vantorel_buffer_add_va(buffer, "Content-Type: text/html; charset=utf-8\r\nContent-Length: %u\r\n",
	                              unsigned(self->body.len));
}

ret_t dirlist_t::step(dirlist_t &record, vantorel_buffer_t *buffer)
{
	dirlist_t *self = &record;
	if (self->sent || self->handler.connection->header.method == http_head)
		return ret_eof;
	self->sent = true;
	ret_t ret = vantorel_buffer_add_buffer(buffer, &self->body);
	return ret == ret_ok ? ret_eof_have_data : ret;
}

} // namespace

extern "C" {

ret_t vantorel_handler_dirlist_new(vantorel_handler_t **hdl, vantorel_connection_t *conn,
                                   vantorel_module_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);
	/* Another plug-in's properties are not ours to read. */
	if (vantorel_plugin_kit::handler_props_of<props_t>(props) == NULL)
		props = NULL;
	dirlist_t *n = NULL;
	ret_t      ret = vantorel_plugin_kit::handler_new(&n, conn, props, &vantorel_dirlist_info);
	if (ret != ret_ok)
		return ret;
	n->handler.support = hsupport_length;
	vantorel_buffer_init(&n->body);
	*hdl = &n->handler;
	return ret_ok;
}

ret_t vantorel_handler_dirlist_configure(vantorel_config_node_t *conf, vantorel_server_t *, vantorel_module_props_t **props)
{
	props_t *p   = NULL;
	ret_t    ret = vantorel_plugin_kit::handler_props(props, &p);
	if (ret != ret_ok)
		return ret;
	if (conf == NULL)
		return ret_ok;
	vantorel_config_node_read_bool(conf, "show_hidden", &p->show_hidden);
	vantorel_buffer_t *dir = NULL;
	if (vantorel_config_node_read(conf, "icon_dir", &dir) == ret_ok && dir != NULL) {
		vantorel_buffer_clean(&p->icon_dir);
		ret = vantorel_buffer_add_buffer(&p->icon_dir, dir);
		if (ret == ret_ok && (p->icon_dir.len == 0 || p->icon_dir.buf[p->icon_dir.len - 1] != '/'))
			ret = vantorel_buffer_add_char(&p->icon_dir, '/');
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

}

VANTOREL_HANDLER_PLUGIN_INFO(dirlist, vantorel_handler_dirlist_new, vantorel_handler_dirlist_configure,
                             http_get | http_head)
