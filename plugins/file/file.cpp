/* The "file" handler (plugins/file/file.h).
 *
 * Everything that can fail is decided in init: the path, the file's
 * status, the answer (200, 206, 304 or an error status), the type and the
 * way the body goes out.  add_headers then only writes what init found,
 * and step only moves bytes, so a failure never comes after the head. */
#include "plugins/file/file.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <strings.h>
#include <unistd.h>

#include "base/accept_encoding.h"
#include "base/bogotime.h"
#include "base/buffer_append_private.h"
#include "base/dtm.h"
#include "base/header.h"
#include "base/iocache.h"
#include "base/platform.h"
#include "base/util.h"
#include "plugins/file/file_listing.h"
#include "plugins/file/file_path.h"
#include "server/connection.h"
#include "server/encoder.h"
#include "server/plugin_kit_private.h"
#include "server/server.h"
#include "server/virtual_server.h"

namespace {

using file_t  = vantorel_handler_file_t;
using props_t = vantorel_handler_file_props_t;

/* Bytes read from the file per step when it is neither mapped nor sent by
 * the kernel. */
constexpr size_t read_piece = 32768;

/* Bytes handed to the file-sending call per turn of the connection
 * (the platform call sends them in pieces of its own).  Between turns
 * the connection waits for the poller, so that the socket's queue drains
 * while the other connections have their turns, and a slow client never
 * holds the thread.  Measured with 100 clients of a 1 MiB file on
 * loopback, where the sender also does the receiver's work: 512 KiB per
 * turn took the least processor per answer; 1 MiB a fifth more, 256 KiB
 * a tenth more, 64 KiB three quarters more. */
constexpr size_t sendfile_piece = 512 * 1024;

/* Below this many bytes a compressed answer is hardly shorter, and its
 * framing costs more than it saves. */
constexpr cuint_t encode_min_size_default = 256;

constexpr const char *default_encode_types[] = {"text/*", "application/javascript", "application/json",
                                                "application/xml", "image/svg+xml"};

/* ------------------------------------------------------------ properties */

ret_t add_encode_type(const char *type, size_t len, vantorel_list_t *list)
{
	char *copy = static_cast<char *>(malloc(len + 1));
	VANTOREL_RETURN_IF_NOMEM(copy);
	memcpy(copy, type, len);
	copy[len] = '\0';
	ret_t ret = vantorel_list_add_tail_content(list, copy);
	if (ret != ret_ok)
		free(copy);
	return ret;
}

ret_t read_encode_type(char *value, void *param)
{
	return add_encode_type(value, strlen(value), static_cast<vantorel_list_t *>(param));
}

/* The properties record of the C interface, with the operations the kit
 * calls. */
struct file_props : props_t {
	static void init(file_props &n)
	{
		n.use_cache            = 1;
		n.refuse_outside_links = 0;
		n.windows_names        = vantorel_platform_windows_file_names();
		n.encode_min_size      = encode_min_size_default;
		vantorel_list_init(&n.encode_types);
		n.listing              = NULL;
		vantorel_buffer_init(&n.charset);
		vantorel_buffer_init(&n.path_storage);
		n.last_mime_table = NULL;
		n.last_mime       = NULL;
		n.last_suffix_len = 0;
	}

	static void release(file_props &p)
	{
		vantorel_list_content_free(&p.encode_types, free);
		vantorel_file_listing_free(p.listing);
		vantorel_buffer_mrproper(&p.charset);
		vantorel_buffer_mrproper(&p.path_storage);
	}
};

bool key_is(vantorel_config_node_t *node, const char *name)
{
	return node->key.len == strlen(name) && strncasecmp(node->key.buf, name, node->key.len) == 0;
}

ret_t configure_key(vantorel_config_node_t *node, props_t *props)
{
	if (key_is(node, "iocache"))
		return vantorel_config_node_read_bool(node, NULL, &props->use_cache);
	if (key_is(node, "refuse_outside_links"))
		return vantorel_config_node_read_bool(node, NULL, &props->refuse_outside_links);
	if (key_is(node, "windows_names"))
		return vantorel_config_node_read_bool(node, NULL, &props->windows_names);
	if (key_is(node, "encode_min_size")) {
		cint_t value = 0;
		ret_t  ret   = vantorel_config_node_read_int(node, NULL, &value);
		if (ret != ret_ok || value < 0) {
			fprintf(stderr, "The file handler's encode_min_size must be a number of bytes\n");
			return ret_error;
		}
		props->encode_min_size = cuint_t(value);
		return ret_ok;
	}
	if (key_is(node, "charset")) {
		vantorel_buffer_clean(&props->charset);
		if (!vantorel_mime_charset_is_valid(node->val.buf, node->val.len)) {
			fprintf(stderr, "The file handler's charset '%s' is not a character set name\n",
			        node->val.buf != NULL ? node->val.buf : "");
			return ret_error;
		}
		return vantorel_buffer_add_buffer(&props->charset, &node->val);
	}
	if (key_is(node, "encode_types")) {
		vantorel_list_content_free(&props->encode_types, free);
		vantorel_list_init(&props->encode_types);
		return vantorel_config_node_read_list(node, NULL, read_encode_type, &props->encode_types);
	}
	if (key_is(node, "dirlist"))
		return ret_ok; /* read by vantorel_file_listing_configure */
	fprintf(stderr, "The file handler has no key '%s'\n", node->key.buf != NULL ? node->key.buf : "");
	return ret_error;
}

/* A pattern of a family ("text/" and a star) matches every type of it, any
 * other pattern one type (both without regard to case, as MIME types are
 * compared). */
bool type_matches(std::string_view type, std::string_view pattern)
{
	if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == "/*") {
		std::string_view family = pattern.substr(0, pattern.size() - 1);
		return type.size() > family.size() && strncasecmp(type.data(), family.data(), family.size()) == 0;
	}
	return type.size() == pattern.size() && strncasecmp(type.data(), pattern.data(), type.size()) == 0;
}

bool type_is_encodable(const props_t *props, vantorel_mime_entry_t *mime)
{
	if (mime == NULL || mime->mime_name.len == 0)
		return false;
	std::string_view type(mime->mime_name.buf, mime->mime_name.len);
	/* Parameters such as "; charset=utf-8" do not change the family. */
	type = type.substr(0, type.find(';'));
	while (!type.empty() && type.back() == ' ')
		type.remove_suffix(1);

	if (props == NULL || vantorel_list_empty(const_cast<vantorel_list_t *>(&props->encode_types))) {
		for (const char *pattern : default_encode_types) {
			if (type_matches(type, pattern))
				return true;
		}
		return false;
	}
	vantorel_list_t *i;
	vantorel_list_for_each(i, const_cast<vantorel_list_t *>(&props->encode_types))
	{
		if (type_matches(type, static_cast<const char *>(VANTOREL_LIST_ITEM_INFO(i))))
			return true;
	}
	return false;
}

/* ----------------------------------------------------------- the file */

props_t *props_of(file_t *hdl)
{
	return VANTOREL_HANDLER_FILE_PROPS(hdl->handler.module.props);
}

/* The path on disk is needed only while init looks for the file: it is
 * written into storage the rule's properties keep from one request to
 * the next (init runs whole within one turn, and one thread steps a
 * server's connections), instead of into storage of each request's own. */
void borrow_path(file_t *hdl)
{
	if (props_of(hdl) != NULL)
		vantorel_buffer_swap_buffers(&hdl->path, &props_of(hdl)->path_storage);
}

void give_path_back(file_t *hdl)
{
	if (props_of(hdl) != NULL) {
		vantorel_buffer_swap_buffers(&hdl->path, &props_of(hdl)->path_storage);
		vantorel_buffer_clean(&hdl->path);
	}
}

vantorel_iocache_t *iocache_of(file_t *hdl)
{
	vantorel_connection_t *conn  = HANDLER_CONN(hdl);
	props_t               *props = props_of(hdl);
	if (conn->server == NULL || !conn->server->iocache_enabled || conn->server->iocache == NULL)
		return NULL;
	if (props != NULL && !props->use_cache)
		return NULL;
	return conn->server->iocache;
}

ret_t fail(file_t *hdl, vantorel_http_t code)
{
	HANDLER_CONN(hdl)->error_code = code;
	return ret_error;
}

vantorel_http_t status_of(ret_t ret)
{
	switch (ret) {
	case ret_not_found: return http_not_found;
	case ret_deny:      return http_access_denied;
	default:            return http_internal_error;
	}
}

/* The status of `hdl->path` into `cache_info`. */
ret_t stat_path(file_t *hdl)
{
	vantorel_iocache_t       *iocache = iocache_of(hdl);
	vantorel_iocache_entry_t *entry   = NULL;
	struct stat               direct;
	struct stat              *info    = NULL;

	ret_t ret = vantorel_io_stat(iocache, &hdl->path, iocache != NULL, &direct, &entry, &info);
	if (ret == ret_ok && info != NULL)
		hdl->cache_info = *info;
	if (entry != NULL)
		vantorel_iocache_entry_unref(&entry);
	return ret == ret_ok && info == NULL ? ret_error : ret;
}

/* Whether the index file `name` exists in the directory `hdl->path`
 * (of `dir_len` bytes); the path then names it. */
bool try_index(file_t *hdl, cuint_t dir_len, const char *name, ret_t *ret)
{
	size_t len = strlen(name);
	/* Only plain names: an index never leads out of the directory. */
	if (len == 0 || memchr(name, '/', len) != NULL || strcmp(name, "..") == 0 || strcmp(name, ".") == 0)
		return false;
	hdl->path.len = dir_len;
	*ret = vantorel_buffer_add(&hdl->path, name, len);
	return *ret == ret_ok && stat_path(hdl) == ret_ok && S_ISREG(hdl->cache_info.st_mode);
}

/* A directory's first "directory_index" file that exists, appended to
 * the path; ret_not_found when none does.  Without a "directory_index"
 * of its own a site's index.html is its directory's page, as everywhere
 * on the web. */
ret_t find_index(file_t *hdl)
{
	vantorel_virtual_server_t *vsrv = HANDLER_CONN(hdl)->vserver;
	if (vsrv == NULL)
		return ret_not_found;

	cuint_t dir_len = hdl->path.len;
	ret_t   ret     = ret_ok;
	if (vantorel_list_empty(&vsrv->index_list)) {
		if (try_index(hdl, dir_len, "index.html", &ret))
			return ret_ok;
	}
	vantorel_list_t *i;
	vantorel_list_for_each(i, &vsrv->index_list)
	{
		if (try_index(hdl, dir_len, static_cast<const char *>(VANTOREL_LIST_ITEM_INFO(i)), &ret))
			return ret_ok;
		if (ret != ret_ok)
			return ret_nomem;
	}
	hdl->path.len = dir_len;
	hdl->path.buf[dir_len] = '\0';
	return ret == ret_ok ? ret_not_found : ret_nomem;
}

/* With the "refuse_outside_links" key: the file's real path must lie in
 * the local directory's real path. */
ret_t check_links(file_t *hdl)
{
	props_t *props = props_of(hdl);
	if (props == NULL || !props->refuse_outside_links)
		return ret_ok;

	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	vantorel_buffer_t      root = VANTOREL_BUF_INIT;
	vantorel_buffer_t      real = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_real_path(conn->local_directory.buf, &root);
	if (ret == ret_ok)
		ret = vantorel_real_path(hdl->path.buf, &real);
	if (ret == ret_ok) {
		while (root.len > 1 && root.buf[root.len - 1] == '/')
			root.len--;
		bool inside = real.len >= root.len && memcmp(real.buf, root.buf, root.len) == 0 &&
		              (real.len == root.len || real.buf[root.len] == '/' || root.len == 1);
		ret = inside ? ret_ok : ret_deny;
	} else if (ret != ret_not_found) {
		ret = ret_deny;
	}
	vantorel_buffer_mrproper(&root);
	vantorel_buffer_mrproper(&real);
	return ret;
}

void find_mime(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	hdl->mime = NULL;
	if (conn->server == NULL || conn->server->mime == NULL)
		return;
	const char *name = strrchr(hdl->path.buf, '/');
	name = name != NULL ? name + 1 : hdl->path.buf;
	const char *dot = strrchr(name, '.');
	if (dot == NULL || dot[1] == '\0')
		return;
	/* A site's requests ask for the same few suffixes over and over: the
	 * last one found is kept with the rule (one thread steps a server's
	 * connections, see borrow_path). */
	props_t *props   = props_of(hdl);
	size_t   len     = strlen(dot + 1);
	bool     keeps   = props != NULL && len < sizeof(props->last_suffix);
	if (keeps && props->last_mime_table == conn->server->mime && props->last_suffix_len == len &&
	    memcmp(props->last_suffix, dot + 1, len) == 0) {
		hdl->mime = props->last_mime;
	} else {
		vantorel_mime_entry_t *entry = NULL;
		if (vantorel_mime_get_by_suffix(conn->server->mime, dot + 1, &entry) == ret_ok)
			hdl->mime = entry;
		if (keeps && hdl->mime != NULL) {
			memcpy(props->last_suffix, dot + 1, len);
			props->last_suffix_len = cuint_t(len);
			props->last_mime_table = conn->server->mime;
			props->last_mime       = hdl->mime;
		}
	}

	/* The type's lifetime, unless the rule set an expiry of its own. */
	cuint_t maxage = 0;
	if (hdl->mime != NULL && conn->expiration == vantorel_expiration_none &&
	    vantorel_mime_entry_get_maxage(hdl->mime, &maxage) == ret_ok) {
		conn->expiration      = vantorel_expiration_time;
		conn->expiration_time = cllong_t(maxage);
	}
}

/* --------------------------------------------------------- conditionals */

bool header_value(vantorel_connection_t *conn, vantorel_common_header_t which, std::string_view *value)
{
	char   *text = NULL;
	cuint_t len  = 0;
	if (vantorel_header_get_known(&conn->header, which, &text, &len) != ret_ok || text == NULL)
		return false;
	*value = std::string_view(text, len);
	return true;
}

/* A header the parser keeps no slot for (If-Match, If-Unmodified-Since). */
bool other_header_value(vantorel_connection_t *conn, const char *name, std::string_view *value)
{
	char   *text = NULL;
	cuint_t len  = 0;
	if (vantorel_header_get_unknown(&conn->header, name, cuint_t(strlen(name)), &text, &len) != ret_ok || text == NULL)
		return false;
	*value = std::string_view(text, len);
	return true;
}

std::string_view trim(std::string_view text)
{
	while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
		text.remove_prefix(1);
	while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
		text.remove_suffix(1);
	return text;
}

/* The file's own tag, as the status gave it. */
std::string_view identity_tag(const file_t *hdl)
{
	return std::string_view(hdl->texts.etag, hdl->texts.etag_len);
}

/* The tag of what is sent: the file's, or for an encoded answer the
 * file's with the coding's name, weak because the encoded bytes depend
 * on how the file was read in pieces ("W/\"65f1a2b3-3e8-gzip\""). */
void make_tag(file_t *hdl)
{
	std::string_view own = identity_tag(hdl);
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	const char *coding = conn->encoder != NULL && conn->encoder->module.info != NULL
	                         ? conn->encoder->module.info->name : NULL;
	if (coding == NULL || own.size() < 2) {
		own.copy(hdl->tag, sizeof(hdl->tag));
		hdl->tag_len = cuint_t(own.size());
		return;
	}
	int n = snprintf(hdl->tag, sizeof(hdl->tag), "W/%.*s-%s\"", int(own.size() - 1), own.data(), coding);
	hdl->tag_len = n > 0 && size_t(n) < sizeof(hdl->tag) ? cuint_t(n) : 0;
}

/* The opaque part of a tag: without W/ (weak comparison). */
std::string_view opaque(std::string_view tag)
{
	if (tag.size() > 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/')
		tag.remove_prefix(2);
	return tag;
}

/* Whether the list of tags of If-Match or If-None-Match names `ours`:
 * "*" names any; `strong` compares as If-Match must, where a weak tag
 * never matches. */
bool tag_listed(std::string_view list, std::string_view ours, bool strong)
{
	while (!list.empty()) {
		size_t comma = list.find(',');
		std::string_view tag = trim(list.substr(0, comma));
		if (tag == "*")
			return true;
		if (strong ? (tag == ours && opaque(tag).size() == tag.size()) : opaque(tag) == opaque(ours))
			if (!ours.empty())
				return true;
		if (comma == std::string_view::npos)
			break;
		list.remove_prefix(comma + 1);
	}
	return false;
}

/* An HTTP date: the time, or -1 when there is none to read. */
time_t date_of(std::string_view value)
{
	value = trim(value);
	if (value.size() >= 64)
		return time_t(-1);
	char date[64];
	value.copy(date, value.size());
	date[value.size()] = '\0';
	return vantorel_dtm_str2time(date);
}

time_t header_date(vantorel_connection_t *conn, vantorel_common_header_t which)
{
	std::string_view value;
	return header_value(conn, which, &value) ? date_of(value) : time_t(-1);
}

/* The preconditions in the order of RFC 9110: If-Match (or, without it,
 * If-Unmodified-Since) may refuse the request (412); If-None-Match (or,
 * without it, If-Modified-Since) may answer it with 304.  If-Match is
 * about the file, whatever coding the answer would have: it compares
 * against the file's own strong tag. */
ret_t check_preconditions(file_t *hdl)
{
	vantorel_connection_t *conn  = HANDLER_CONN(hdl);
	time_t                 mtime = hdl->cache_info.st_mtime;
	std::string_view       value;

	if (other_header_value(conn, "If-Match", &value)) {
		if (!tag_listed(value, identity_tag(hdl), true))
			return fail(hdl, http_precondition_failed);
	} else if (other_header_value(conn, "If-Unmodified-Since", &value)) {
		time_t since = date_of(value);
		if (since != time_t(-1) && mtime > since)
			return fail(hdl, http_precondition_failed);
	}

	bool read_only = conn->header.method == http_get || conn->header.method == http_head;
	if (header_value(conn, header_if_none_match, &value)) {
		hdl->not_modified = read_only && tag_listed(value, std::string_view(hdl->tag, hdl->tag_len), false);
	} else if (read_only) {
		time_t since = header_date(conn, header_if_modified_since);
		hdl->not_modified = since != time_t(-1) && mtime <= since;
	}
	if (hdl->not_modified) {
		conn->error_code = http_not_modified;
		/* The answer is ours, not an error page: it keeps its ETag. */
		hdl->handler.support |= hsupport_error;
	}
	return ret_ok;
}

/* ---------------------------------------------------------------- range */

/* Ranges asked for that a 206 would rather not carry: more than this
 * many are answered with the whole file. */
constexpr int ranges_max = 16;

/* If-Range: a client resuming a download asks for the rest only of the
 * file it has; when the file changed it gets the whole new one.  Only a
 * strong tag or the exact modification date match. */
bool range_still_applies(file_t *hdl)
{
	std::string_view value;
	if (!header_value(HANDLER_CONN(hdl), header_if_range, &value))
		return true;
	value = trim(value);
	if (!value.empty() && (value.front() == '"' || value.front() == 'W'))
		return value.front() != 'W' && value == identity_tag(hdl);
	time_t when = header_date(HANDLER_CONN(hdl), header_if_range);
	return when != time_t(-1) && when == hdl->cache_info.st_mtime;
}

/* The Range header, when it asks for bytes: its list of ranges. */
bool range_asked(file_t *hdl, std::string_view *range_list)
{
	std::string_view value;
	if (!header_value(HANDLER_CONN(hdl), header_range, &value))
		return false;
	value = trim(value);
	if (value.size() < 6 || strncasecmp(value.data(), "bytes=", 6) != 0)
		return false;   /* a unit nobody here knows is ignored */
	*range_list = value.substr(6);
	return true;
}

/* Digits to a position; a number of any length saturates, so that a
 * range ending beyond every file is the rest of the file. */
bool read_position(std::string_view text, cullong_t *value)
{
	if (text.empty())
		return false;
	constexpr cullong_t limit = cullong_t(INT64_MAX);
	cullong_t n = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return false;
		n = n > (limit - cullong_t(c - '0')) / 10 ? limit : n * 10 + cullong_t(c - '0');
	}
	*value = n;
	return true;
}

enum class range_answer { whole, partial, unsatisfiable };

/* The bytes to send, [offset, end).  Several ranges are answered with
 * the one range that covers them all, as long as they do not ask for
 * more bytes than the file has (overlapping ranges) and are not too
 * many; the whole file answers those.  A range is unsatisfiable when it
 * starts beyond the end, is written backwards ("5-2"), is the empty
 * suffix ("-0") or is not a range at all. */
range_answer judge_ranges(std::string_view range_list, cullong_t size, cullong_t *first, cullong_t *last)
{
	cullong_t low = UINT64_MAX, high = 0, asked = 0;
	int       count = 0;
	bool      invalid = false, any_suffix = false;

	while (!range_list.empty()) {
		size_t comma = range_list.find(',');
		std::string_view item = trim(range_list.substr(0, comma));
		range_list.remove_prefix(comma == std::string_view::npos ? range_list.size() : comma + 1);
		if (item.empty())
			continue;
		if (++count > ranges_max)
			return range_answer::whole;

		size_t dash = item.find('-');
		cullong_t a = 0, b = 0;
		if (dash == std::string_view::npos) {
			invalid = true;
			continue;
		}
		if (dash == 0) {
			if (!read_position(item.substr(1), &b)) {
				invalid = true;
				continue;
			}
			any_suffix = any_suffix || b > 0;
			if (b == 0 || size == 0)
				continue;
			a = b >= size ? 0 : size - b;
			b = size - 1;
		} else {
			if (!read_position(item.substr(0, dash), &a)) {
				invalid = true;
				continue;
			}
			std::string_view end = item.substr(dash + 1);
			if (end.empty())
				b = size > 0 ? size - 1 : 0;
			else if (!read_position(end, &b) || b < a) {
				invalid = true;
				continue;
			}
			if (a >= size)
				continue;
			if (b >= size)
				b = size - 1;
		}
		low   = a < low ? a : low;
		high  = b > high ? b : high;
		asked += b - a + 1;
	}
	if (invalid || count == 0)
		return range_answer::unsatisfiable;
	if (low == UINT64_MAX)
		/* An empty file has no bytes to name, but a suffix of it is the
		 * empty file. */
		return size == 0 && any_suffix ? range_answer::whole : range_answer::unsatisfiable;
	if (count > 1 && asked > size)
		return range_answer::whole;
	*first = low;
	*last  = high;
	return range_answer::partial;
}

ret_t choose_range(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	cullong_t size = cullong_t(hdl->cache_info.st_size);

	hdl->offset        = 0;
	hdl->end           = cllong_t(size);
	hdl->partial       = false;
	hdl->unsatisfiable = false;

	std::string_view range_list;
	if (!range_asked(hdl, &range_list) || !range_still_applies(hdl))
		return ret_ok;

	cullong_t first = 0, last = 0;
	switch (judge_ranges(range_list, size, &first, &last)) {
	case range_answer::whole:
		return ret_ok;
	case range_answer::unsatisfiable:
		/* Answered here, not by an error page: its Content-Range names the
		 * size of any file. */
		hdl->unsatisfiable   = true;
		hdl->end             = 0;
		conn->error_code     = http_range_not_satisfiable;
		hdl->handler.support |= hsupport_error;
		return ret_ok;
	case range_answer::partial:
		break;
	}
	hdl->offset      = cllong_t(first);
	hdl->end         = cllong_t(last) + 1;
	hdl->partial     = true;
	conn->error_code = http_partial_content;
	return ret_ok;
}

/* ------------------------------------------------------------- encoding */

/* Whether the answer may be encoded, and whether it varies with the
 * client's Accept-Encoding (then every answer says so, encoded or not,
 * or a cache would hand one client's coding to the next).  A client
 * that refuses the plain bytes where no coding is possible gets 406. */
ret_t choose_encoding(file_t *hdl, bool ranged)
{
	vantorel_connection_t *conn  = HANDLER_CONN(hdl);
	props_t               *props = props_of(hdl);
	cuint_t                least = props != NULL ? props->encode_min_size : encode_min_size_default;

	bool encodable = type_is_encodable(props, hdl->mime) && hdl->cache_info.st_size >= off_t(least);
	hdl->vary = encodable && (conn->options & connopt_may_encode) != 0;
	if (conn->encoder != NULL && (!encodable || ranged)) {
		vantorel_encoder_free(conn->encoder);
		conn->encoder = NULL;
	}

	std::string_view accepted;
	if (conn->encoder == NULL && header_value(conn, header_accept_encoding, &accepted) &&
	    vantorel_accept_encoding_quality(accepted.data(), accepted.size(), "identity") == 0)
		return fail(hdl, http_not_acceptable);
	return ret_ok;
}

/* ----------------------------------------------------------------- body */

bool answer_has_body(file_t *hdl)
{
	return HANDLER_CONN(hdl)->header.method != http_head && !hdl->not_modified && !hdl->unsatisfiable;
}

/* Whether a body of `length` bytes may go by the kernel's file sending
 * (choose_body decides, once the range and the coding are known).
 * Where the platform has none, the head goes with the first piece read. */
bool may_send_directly(vantorel_connection_t *conn, cllong_t length)
{
	return conn->encoder == NULL && conn->server != NULL && length >= conn->server->sendfile.min &&
	       length <= conn->server->sendfile.max && conn->socket.is_tls != TLS && vantorel_platform_has_sendfile();
}

/* The file to answer with: one status for the head and the body.  The
 * I/O cache's copy comes with the status it was read under, and so does
 * the descriptor it keeps of a large file, used when the body would go
 * by file sending: a file rewritten in place within the status's lasting
 * then ends its transfer short after the head, like any file that
 * shrinks under a transfer, where a body read through the process would
 * have nothing to send with its head.  Otherwise the file is opened and
 * the open file's status is the one the head states, so that a file
 * changed since the path was looked at is described as it is sent. */
ret_t take_file(file_t *hdl)
{
	vantorel_connection_t *conn    = HANDLER_CONN(hdl);
	vantorel_iocache_t    *iocache = iocache_of(hdl);

	if (conn->io_entry_ref != NULL)
		vantorel_iocache_entry_unref(&conn->io_entry_ref);
	if (iocache != NULL) {
		ret_t ret = vantorel_iocache_autoget(iocache, &hdl->path, vantorel_iocache_info_t(iocache_stat | iocache_mmap),
		                                     &conn->io_entry_ref);
		vantorel_iocache_entry_t *entry = conn->io_entry_ref;
		if ((ret == ret_ok || ret == ret_ok_and_sent) && entry != NULL && entry->mmaped != NULL &&
		    S_ISREG(entry->state.st_mode) && entry->mmaped_len == size_t(entry->state.st_size)) {
			hdl->cache_info = entry->state;
			hdl->texts      = entry->texts;
			return ret_ok;
		}
		/* Too large for a copy: the descriptor the cache keeps for the
		 * file, with the status it was opened under, serves while the
		 * connection holds the entry. */
		if (ret == ret_no_sys && entry != NULL && may_send_directly(conn, entry->state.st_size) &&
		    vantorel_iocache_entry_descriptor(entry, &hdl->fd) == ret_ok) {
			hdl->fd_borrowed = true;
			hdl->cache_info  = entry->state;
			hdl->texts       = entry->texts;
			return ret_ok;
		}
		if (entry != NULL)
			vantorel_iocache_entry_unref(&conn->io_entry_ref);
	}

	hdl->fd = vantorel_file_open_read(hdl->path.buf);
	if (hdl->fd < 0 && (errno == EMFILE || errno == ENFILE) && iocache != NULL) {
		/* The kept descriptors give way to the request. */
		vantorel_iocache_close_idle(iocache, true);
		hdl->fd = vantorel_file_open_read(hdl->path.buf);
	}
	if (hdl->fd < 0)
		return fail(hdl, errno == ENOENT || errno == ENOTDIR ? http_not_found
		                 : errno == EACCES                   ? http_access_denied
		                                                     : http_internal_error);
	struct stat now;
	if (fstat(hdl->fd, &now) != 0)
		return fail(hdl, http_internal_error);
	if (!S_ISREG(now.st_mode))
		return fail(hdl, http_access_denied);
	hdl->cache_info = now;
	vantorel_file_texts_make(&hdl->cache_info, &hdl->texts);
	return ret_ok;
}

/* Where the body comes from: the copy (the engine writes it with the
 * head), the kernel's file sending, or reads. */
ret_t choose_body(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	if (!answer_has_body(hdl) || hdl->end == hdl->offset)
		return ret_ok;
	vantorel_iocache_entry_t *entry = conn->io_entry_ref;
	if (hdl->fd < 0 && entry != NULL) {
		conn->mmaped     = static_cast<char *>(entry->mmaped) + hdl->offset;
		conn->mmaped_len = int32_t(hdl->end - hdl->offset);
		return ret_ok;
	}
	if (hdl->fd < 0)
		return fail(hdl, http_internal_error);
	/* A TLS connection's bytes are encrypted on their way out: the file
	 * cannot go to its socket directly. */
	hdl->using_sendfile = may_send_directly(conn, hdl->end - hdl->offset);
	return ret_ok;
}

/* --------------------------------------------------------- operations */

ret_t file_init_path(file_t *hdl)
{
	vantorel_connection_t *conn  = HANDLER_CONN(hdl);
	props_t               *props = props_of(hdl);
	vantorel_boolean_t windows_names = props != NULL ? props->windows_names : vantorel_platform_windows_file_names();

	if (conn->request.len == 0 || conn->request.buf[0] != '/')
		return fail(hdl, http_not_found);
	if (vantorel_file_path_check(conn->request.buf, conn->request.len, windows_names) != ret_ok)
		return fail(hdl, http_not_found);
	if (conn->local_directory.len == 0)
		return fail(hdl, http_internal_error);

	vantorel_buffer_clean(&hdl->path);
	ret_t ret = vantorel_buffer_add_buffer(&hdl->path, &conn->local_directory);
	while (ret == ret_ok && hdl->path.len > 1 && hdl->path.buf[hdl->path.len - 1] == '/')
		hdl->path.len--;
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(&hdl->path, &conn->request);
	/* No other spelling (short name, letter case) reaches a file past
	 * the rules that name it. */
	if (ret == ret_ok && windows_names &&
	    vantorel_platform_names_exact(hdl->path.buf, hdl->path.len - conn->request.len) == ret_deny)
		return fail(hdl, http_not_found);
	return ret == ret_ok ? ret_ok : fail(hdl, http_internal_error);
}

/* A Host header a Location may repeat as it stands: a name or address
 * and a port, nothing that could end the line or start a path. */
bool host_is_plain(std::string_view host)
{
	if (host.empty() || host.size() > 255)
		return false;
	for (char c : host) {
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
		          c == '.' || c == ':' || c == '[' || c == ']' || c == '_';
		if (!ok)
			return false;
	}
	return true;
}

/* The redirect of "/docs" to "/docs/": the query goes along, and the
 * client's own Host (with its port) names the server, which is what it
 * reached, whatever proxies or port mappings lie between. */
ret_t redirect_to_directory(file_t *hdl)
{
	vantorel_connection_t *conn    = HANDLER_CONN(hdl);
	vantorel_buffer_t      slashed = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_buffer_add_buffer(&slashed, &conn->request);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_char(&slashed, '/');
	if (ret == ret_ok && conn->query_string.len > 0) {
		ret = vantorel_buffer_add_char(&slashed, '?');
		if (ret == ret_ok)
			ret = vantorel_buffer_add_buffer(&slashed, &conn->query_string);
	}
	if (ret == ret_ok)
		ret = vantorel_connection_set_redirect(conn, &slashed);
	vantorel_buffer_mrproper(&slashed);

	std::string_view host;
	std::string_view location(conn->redirect.buf != NULL ? conn->redirect.buf : "", conn->redirect.len);
	size_t scheme_end = location.find("://");
	if (ret == ret_ok && scheme_end != std::string_view::npos && header_value(conn, header_host, &host) &&
	    host_is_plain(trim(host))) {
		host = trim(host);
		size_t path = location.find('/', scheme_end + 3);
		std::string rest(path != std::string_view::npos ? location.substr(path) : std::string_view("/"));
		std::string scheme(location.substr(0, scheme_end + 3));
		vantorel_buffer_clean(&conn->redirect);
		ret = vantorel_buffer_add(&conn->redirect, scheme.data(), scheme.size());
		if (ret == ret_ok)
			ret = vantorel_buffer_add(&conn->redirect, host.data(), host.size());
		if (ret == ret_ok)
			ret = vantorel_buffer_add(&conn->redirect, rest.data(), rest.size());
	}
	return fail(hdl, ret == ret_ok ? http_moved_permanently : http_internal_error);
}

ret_t file_init_directory(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);

	if (conn->request.buf[conn->request.len - 1] != '/')
		return redirect_to_directory(hdl);
	ret_t ret = find_index(hdl);
	if (ret == ret_not_found && props_of(hdl) != NULL && props_of(hdl)->listing != NULL)
		return ret_not_found; /* listed instead: file_init hands over */
	if (ret == ret_not_found)
		return fail(hdl, http_access_denied);
	return ret == ret_ok ? ret_ok : fail(hdl, http_internal_error);
}

ret_t file_init_with_path(file_t *hdl, bool *handed_over)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);

	ret_t ret = file_init_path(hdl);
	if (ret != ret_ok)
		return ret;

	ret = stat_path(hdl);
	if (ret != ret_ok)
		return fail(hdl, status_of(ret));
	if (S_ISDIR(hdl->cache_info.st_mode)) {
		ret = file_init_directory(hdl);
		if (ret == ret_not_found) {
			/* The listing frees this handler. */
			give_path_back(hdl);
			*handed_over = true;
			return vantorel_file_listing_take_over(props_of(hdl)->listing, &hdl->handler);
		}
		if (ret != ret_ok)
			return ret;
	}
	if (!S_ISREG(hdl->cache_info.st_mode))
		return fail(hdl, http_access_denied);
	/* "page.html/" names a directory that is not there (the Windows status
	 * call would ignore the slash and find the file). */
	if (hdl->path.buf[hdl->path.len - 1] == '/')
		return fail(hdl, http_not_found);

	ret = check_links(hdl);
	if (ret != ret_ok)
		return fail(hdl, status_of(ret));

	find_mime(hdl);

	/* From here on one status describes the answer. */
	ret = take_file(hdl);
	if (ret != ret_ok)
		return ret;

	std::string_view range_list;
	bool ranged = range_asked(hdl, &range_list) && range_still_applies(hdl);
	ret = choose_encoding(hdl, ranged);
	if (ret != ret_ok)
		return ret;
	make_tag(hdl);

	ret = check_preconditions(hdl);
	if (ret != ret_ok)
		return ret;
	if (!hdl->not_modified)
		choose_range(hdl);
	/* A HEAD keeps its encoder: its head is the one a GET would get. */
	if (conn->encoder != NULL && (hdl->not_modified || hdl->unsatisfiable)) {
		vantorel_encoder_free(conn->encoder);
		conn->encoder = NULL;
	}
	return choose_body(hdl);
}

ret_t file_init(file_t *hdl)
{
	borrow_path(hdl);
	bool  handed_over = false;
	ret_t ret         = file_init_with_path(hdl, &handed_over);
	if (!handed_over)
		give_path_back(hdl);
	return ret;
}

/* Appends a literal text. */
template <size_t N> ret_t add_text(vantorel_buffer_t *out, const char (&text)[N])
{
	return vantorel_buffer_append_text(out, text);
}

/* The character set of a text answer: the type's own, else the rule's
 * for text types. */
const vantorel_buffer_t *charset_of(file_t *hdl)
{
	if (hdl->mime == NULL)
		return NULL;
	if (hdl->mime->charset.len > 0)
		return &hdl->mime->charset;
	props_t *props = props_of(hdl);
	if (props == NULL || props->charset.len == 0)
		return NULL;
	const vantorel_buffer_t &type = hdl->mime->mime_name;
	if (type.len > 5 && strncasecmp(type.buf, "text/", 5) == 0 && memchr(type.buf, ';', type.len) == NULL)
		return &props->charset;
	return NULL;
}

ret_t add_content_range(file_t *hdl, vantorel_buffer_t *out)
{
	ret_t ret = add_text(out, "Content-Range: bytes ");
	if (hdl->unsatisfiable) {
		if (ret == ret_ok)
			ret = add_text(out, "*/");
	} else {
		if (ret == ret_ok)
			ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->offset));
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(out, '-');
		if (ret == ret_ok)
			ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->end - 1));
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(out, '/');
	}
	if (ret == ret_ok)
		ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->cache_info.st_size));
	if (ret == ret_ok)
		ret = add_text(out, "\r\n");
	return ret;
}

/* Every request of a static site passes here: the lines are copied and
 * numbers converted directly, without a format to interpret; the date
 * and the tag were written when the status was taken. */
ret_t file_add_headers(file_t *hdl, vantorel_buffer_t *out)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);

	ret_t ret = vantorel_buffer_ensure_addlen(out, 320);
	if (ret != ret_ok)
		return ret;
	if (hdl->unsatisfiable) {
		ret = add_content_range(hdl, out);
		if (ret == ret_ok)
			ret = add_text(out, "Content-Length: 0\r\n");
		return ret;
	}
	if (hdl->tag_len > 0) {
		ret = add_text(out, "ETag: ");
		if (ret == ret_ok)
			ret = vantorel_buffer_append(out, hdl->tag, hdl->tag_len);
		if (ret == ret_ok)
			ret = add_text(out, "\r\n");
	}
	/* The encoder says Vary itself. */
	if (ret == ret_ok && hdl->vary && conn->encoder == NULL)
		ret = add_text(out, "Vary: Accept-Encoding\r\n");
	if (ret != ret_ok || hdl->not_modified)
		return ret;

	if (hdl->texts.last_modified_len > 0) {
		ret = add_text(out, "Last-Modified: ");
		if (ret == ret_ok)
			ret = vantorel_buffer_append(out, hdl->texts.last_modified, hdl->texts.last_modified_len);
		if (ret == ret_ok)
			ret = add_text(out, "\r\n");
	}

	if (ret == ret_ok)
		ret = add_text(out, "Content-Type: ");
	if (ret == ret_ok) {
		if (hdl->mime != NULL && hdl->mime->mime_name.len > 0)
			ret = vantorel_buffer_append_buffer(out, &hdl->mime->mime_name);
		else
			ret = add_text(out, "application/octet-stream");
	}
	const vantorel_buffer_t *charset = charset_of(hdl);
	if (ret == ret_ok && charset != NULL) {
		ret = add_text(out, "; charset=");
		if (ret == ret_ok)
			ret = vantorel_buffer_add(out, charset->buf, charset->len);
	}
	if (ret == ret_ok)
		ret = add_text(out, "\r\nAccept-Ranges: bytes\r\n");
	if (ret == ret_ok && hdl->partial)
		ret = add_content_range(hdl, out);
	if (ret == ret_ok)
		ret = add_text(out, "Content-Length: ");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->end - hdl->offset));
	if (ret == ret_ok)
		ret = add_text(out, "\r\n");
	return ret;
}

/* The head that waits in `header_buffer` goes with the first piece: it
 * is written with the hint that the file's bytes follow at once, so both
 * leave in the same segments without the first piece being read through
 * the process.  ret_ok when all of it went. */
ret_t send_head_before_file(vantorel_connection_t *conn)
{
	vantorel_buffer_t *head    = &conn->header_buffer;
	size_t             written = 0;
	ret_t ret = vantorel_socket_write_more(&conn->socket, head->buf, head->len, &written);
	if (ret != ret_ok)
		return ret;
	vantorel_connection_tx_add(conn, written);
	if (written < head->len) {
		vantorel_buffer_move_to_begin(head, cuint_t(written));
		return ret_eagain;
	}
	vantorel_buffer_clean(head);
	return ret_ok;
}

ret_t step_sendfile(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	cllong_t left = hdl->end - hdl->offset;
	size_t   sent = 0;
	ret_t    ret  = vantorel_sendfile(conn->socket.socket, hdl->fd, &hdl->offset,
	                                  left < cllong_t(sendfile_piece) ? size_t(left) : sendfile_piece, &sent);
	switch (ret) {
	case ret_ok:
		vantorel_connection_tx_add(conn, sent);
		return hdl->offset >= hdl->end ? ret_eof : ret_ok_and_sent;
	case ret_eagain:
		return ret_eagain;
	case ret_no_sys:
		/* The platform cannot: bounded reads from here on. */
		hdl->using_sendfile = false;
		return ret_eagain;
	default:
		/* Shorter than stated, or the client went: the connection cannot
		 * carry another answer. */
		conn->keepalive = 0;
		return ret_error;
	}
}

ret_t step_read(file_t *hdl, vantorel_buffer_t *buffer)
{
	cllong_t left  = hdl->end - hdl->offset;
	size_t   piece = left < cllong_t(read_piece) ? size_t(left) : read_piece;
	if (vantorel_buffer_ensure_addlen(buffer, piece + 1) != ret_ok)
		return ret_nomem;

	/* By position: the descriptor may be the cache's, shared. */
	long n = vantorel_file_read_at(hdl->fd, buffer->buf + buffer->len, piece, hdl->offset);
	if (n <= 0) {
		/* The file shrank under the stated length. */
		HANDLER_CONN(hdl)->keepalive = 0;
		return ret_error;
	}
	buffer->len += cuint_t(n);
	buffer->buf[buffer->len] = '\0';
	hdl->offset += n;
	return hdl->offset >= hdl->end ? ret_eof_have_data : ret_ok;
}

ret_t file_step(file_t *hdl, vantorel_buffer_t *buffer)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);

	if (!answer_has_body(hdl) || hdl->fd < 0 || hdl->offset >= hdl->end)
		return ret_eof;
	/* The kernel writes to the socket directly, once the head is gone. */
	bool direct = hdl->using_sendfile && conn->buffer.len == 0 && buffer == &conn->buffer;
	if (direct && conn->header_buffer.len > 0) {
		ret_t ret = send_head_before_file(conn);
		if (ret == ret_eagain)
			return ret_eagain;
		if (ret != ret_ok) {
			conn->keepalive = 0;
			return ret_error;
		}
	}
	if (direct)
		return step_sendfile(hdl);
	return step_read(hdl, buffer);
}

void file_free(file_t *hdl)
{
	/* A borrowed descriptor is the I/O cache's. */
	if (hdl->fd >= 0 && !hdl->fd_borrowed)
		vantorel_fd_close(hdl->fd);
	hdl->fd = -1;
	vantorel_buffer_mrproper(&hdl->path);
}

/* The handler record of the C interface, with the operations the kit
 * calls. */
struct file_record : file_t {
	static ret_t init(file_record &self) { return file_init(&self); }
	static void  release(file_record &self) { file_free(&self); }
	static ret_t step(file_record &self, vantorel_buffer_t *buffer) { return file_step(&self, buffer); }
	static ret_t add_headers(file_record &self, vantorel_buffer_t *out) { return file_add_headers(&self, out); }
};

} // namespace

ret_t vantorel_handler_file_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	/* Only our own properties, or none, make sense here. */
	if (props != NULL && vantorel_plugin_kit::handler_props_of<file_props>(props) == NULL)
		return ret_error;

	file_record *n   = NULL;
	ret_t        ret = vantorel_plugin_kit::handler_new(&n, conn, props, &vantorel_file_info);
	if (ret != ret_ok)
		return ret;
	/* Not hsupport_range: the handler reads Range itself, as only it
	 * knows the size that judges a range, and positions are 64-bit. */
	n->handler.support     = hsupport_length;

	n->fd             = -1;
	n->fd_borrowed    = false;
	n->info           = &n->cache_info;
	n->mime           = NULL;
	n->using_sendfile = false;
	n->not_modified   = false;
	n->unsatisfiable  = false;
	n->vary           = false;
	n->tag_len        = 0;
	vantorel_buffer_init(&n->path);

	*hdl = &n->handler;
	return ret_ok;
}

ret_t vantorel_handler_file_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                      vantorel_module_props_t **props)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);

	/* A server read without a MIME list names its files from the
	 * built-in one; the server owns and frees it like a configured one. */
	if (srv != NULL && srv->mime == NULL) {
		vantorel_mime_t *defaults = NULL;
		ret_t ret = vantorel_mime_new(&defaults);
		if (ret == ret_ok)
			ret = vantorel_mime_add_defaults(defaults);
		if (ret != ret_ok) {
			vantorel_mime_free(defaults);
			return ret;
		}
		srv->mime = defaults;
	}

	file_props *own  = NULL;
	ret_t       made = vantorel_plugin_kit::handler_props(props, &own);
	if (made != ret_ok)
		return made;
	if (conf == NULL)
		return ret_ok;

	props_t         *p = own;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child)
	{
		ret_t ret = configure_key(VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry), p);
		if (ret != ret_ok)
			return ret;
	}
	return vantorel_file_listing_configure(conf, srv, &p->listing);
}

VANTOREL_HANDLER_PLUGIN_INFO(file, vantorel_handler_file_new, vantorel_handler_file_configure, http_get | http_head)
