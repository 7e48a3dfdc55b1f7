/* The "file" handler (plugins/file/file.h).
 *
 * Everything that can fail is decided in init: the path, the file's
 * status, the answer (200, 206, 304 or an error status), the type and the
 * way the body goes out.  add_headers then only writes what init found,
 * and step only moves bytes, so a failure never comes after the head. */
#include "plugins/file/file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <strings.h>
#include <unistd.h>

#include "base/bogotime.h"
#include "base/dtm.h"
#include "base/header.h"
#include "base/iocache.h"
#include "base/platform.h"
#include "base/util.h"
#include "plugins/file/file_path.h"
#include "server/connection.h"
#include "server/encoder.h"
#include "server/server.h"
#include "server/virtual_server.h"

vantorel_plugin_info_handler_t vantorel_file_info = {
	{vantorel_handler, VANTOREL_PLUGIN_FUNC(vantorel_handler_file_new),
	 VANTOREL_PLUGIN_FUNC(vantorel_handler_file_configure), "file"},
	(vantorel_http_method_t)(http_get | http_head),
};

namespace {

using file_t  = vantorel_handler_file_t;
using props_t = vantorel_handler_file_props_t;

/* Bytes read from the file per step when it is neither mapped nor sent by
 * the kernel. */
constexpr size_t read_piece = 32768;

/* Bytes handed to the file-sending call at once: a slow client must not
 * hold the thread in one call. */
constexpr size_t sendfile_piece = 1 << 20;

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

ret_t props_free(vantorel_module_props_t *props)
{
	props_t *p = VANTOREL_HANDLER_FILE_PROPS(props);
	vantorel_list_content_free(&p->encode_types, free);
	return vantorel_handler_props_free_base(&p->base);
}

ret_t props_new(props_t **out)
{
	props_t *n = static_cast<props_t *>(malloc(sizeof(props_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_handler_props_init_base(&n->base, props_free);
	n->use_cache            = 1;
	n->refuse_outside_links = 0;
	n->windows_names        = vantorel_platform_windows_file_names();
	vantorel_list_init(&n->encode_types);
	*out = n;
	return ret_ok;
}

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
	if (key_is(node, "encode_types")) {
		vantorel_list_content_free(&props->encode_types, free);
		vantorel_list_init(&props->encode_types);
		return vantorel_config_node_read_list(node, NULL, read_encode_type, &props->encode_types);
	}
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

/* A directory's first "directory_index" file that exists, appended to
 * the path; ret_not_found when none does. */
ret_t find_index(file_t *hdl)
{
	vantorel_connection_t     *conn  = HANDLER_CONN(hdl);
	vantorel_virtual_server_t *vsrv  = conn->vserver;
	if (vsrv == NULL)
		return ret_not_found;

	cuint_t         dir_len = hdl->path.len;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &vsrv->index_list)
	{
		const char *name = static_cast<const char *>(VANTOREL_LIST_ITEM_INFO(i));
		size_t      len  = strlen(name);
		/* Only plain names: an index never leads out of the directory. */
		if (len == 0 || memchr(name, '/', len) != NULL || strcmp(name, "..") == 0 || strcmp(name, ".") == 0)
			continue;
		hdl->path.len = dir_len;
		if (vantorel_buffer_add(&hdl->path, name, len) != ret_ok)
			return ret_nomem;
		if (stat_path(hdl) == ret_ok && S_ISREG(hdl->cache_info.st_mode))
			return ret_ok;
	}
	hdl->path.len = dir_len;
	hdl->path.buf[dir_len] = '\0';
	return ret_not_found;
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
	vantorel_mime_entry_t *entry = NULL;
	if (vantorel_mime_get_by_suffix(conn->server->mime, dot + 1, &entry) == ret_ok)
		hdl->mime = entry;

	/* The type's lifetime, unless the rule set an expiry of its own. */
	cuint_t maxage = 0;
	if (hdl->mime != NULL && conn->expiration == vantorel_expiration_none &&
	    vantorel_mime_entry_get_maxage(hdl->mime, &maxage) == ret_ok) {
		conn->expiration      = vantorel_expiration_time;
		conn->expiration_time = cllong_t(maxage);
	}
}

/* --------------------------------------------------------- conditionals */

/* The tag of the file: its modification time and size in hexadecimal,
 * quoted ("65f1a2b3-3e8"), written into `area`; answers its length. */
constexpr size_t etag_area = 40;

size_t hex_of(cullong_t value, char *out)
{
	char   digits[16];
	size_t n = 0;
	do {
		digits[n++] = "0123456789abcdef"[value & 0xf];
		value >>= 4;
	} while (value != 0);
	for (size_t i = 0; i < n; i++)
		out[i] = digits[n - 1 - i];
	return n;
}

size_t etag_of(const file_t *hdl, char (&area)[etag_area])
{
	size_t n = 0;
	area[n++] = '"';
	n += hex_of(cullong_t(hdl->cache_info.st_mtime), area + n);
	area[n++] = '-';
	n += hex_of(cullong_t(hdl->cache_info.st_size), area + n);
	area[n++] = '"';
	return n;
}

/* If-None-Match: "*" or a list of tags, weak ones compared weakly. */
bool etag_matches(file_t *hdl, std::string_view list)
{
	char             ours[etag_area];
	std::string_view mine(ours, etag_of(hdl, ours));

	while (!list.empty()) {
		size_t comma = list.find(',');
		std::string_view tag = list.substr(0, comma);
		while (!tag.empty() && (tag.front() == ' ' || tag.front() == '\t'))
			tag.remove_prefix(1);
		while (!tag.empty() && (tag.back() == ' ' || tag.back() == '\t'))
			tag.remove_suffix(1);
		if (tag == "*")
			return true;
		if (tag.size() > 2 && (tag[0] == 'W' || tag[0] == 'w') && tag[1] == '/')
			tag.remove_prefix(2);
		if (tag == mine)
			return true;
		if (comma == std::string_view::npos)
			break;
		list.remove_prefix(comma + 1);
	}
	return false;
}

bool header_value(vantorel_connection_t *conn, vantorel_common_header_t which, std::string_view *value)
{
	char   *info = NULL;
	cuint_t len  = 0;
	if (vantorel_header_get_known(&conn->header, which, &info, &len) != ret_ok || info == NULL)
		return false;
	std::string_view v(info, len);
	size_t end = v.find_first_of("\r\n");
	*value = v.substr(0, end);
	return true;
}

bool is_not_modified(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	std::string_view       value;

	/* A client that names tags is answered by them alone. */
	if (header_value(conn, header_if_none_match, &value))
		return etag_matches(hdl, value);

	if (!header_value(conn, header_if_modified_since, &value) || value.size() >= 64)
		return false;
	char date[64];
	memcpy(date, value.data(), value.size());
	date[value.size()] = '\0';
	time_t since = vantorel_dtm_str2time(date);
	return since != time_t(-1) && hdl->cache_info.st_mtime <= since;
}

/* ---------------------------------------------------------------- range */

/* If-Range: a client resuming a download asks for the rest only of the
 * file it has; when the file changed it gets the whole new one.  Only a
 * strong tag or the exact modification date match. */
bool range_still_applies(file_t *hdl)
{
	std::string_view value;
	if (!header_value(HANDLER_CONN(hdl), header_if_range, &value))
		return true;
	while (!value.empty() && value.front() == ' ')
		value.remove_prefix(1);
	if (!value.empty() && (value.front() == '"' || value.front() == 'W')) {
		if (value.front() == 'W')
			return false;
		char ours[etag_area];
		return value == std::string_view(ours, etag_of(hdl, ours));
	}
	if (value.size() >= 64)
		return false;
	char date[64];
	memcpy(date, value.data(), value.size());
	date[value.size()] = '\0';
	time_t when = vantorel_dtm_str2time(date);
	return when != time_t(-1) && when == hdl->cache_info.st_mtime;
}

/* The bytes to send, [offset, end), from the engine's range fields:
 * "bytes=A-B" gives both bounds, "bytes=A-" the start alone and "bytes=-N"
 * the end alone, which names the last N bytes.  ret_error with 416 when
 * the range lies beyond the file. */
ret_t choose_range(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);
	cllong_t size = cllong_t(hdl->cache_info.st_size);

	hdl->offset  = 0;
	hdl->end     = size;
	hdl->partial = false;
	if (!conn->range_start_given && !conn->range_end_given)
		return ret_ok;
	if (!range_still_applies(hdl))
		return ret_ok;

	cllong_t first, last;
	if (conn->range_start_given) {
		first = conn->range_start;
		last  = conn->range_end_given && conn->range_end < size ? cllong_t(conn->range_end) : size - 1;
	} else {
		cllong_t suffix = conn->range_end;
		first = suffix < size ? size - suffix : 0;
		last  = size - 1;
	}
	if (first >= size || first < 0 || size == 0) {
		/* The error page's Content-Range names the length it could not meet. */
		conn->range_end = int32_t(size);
		return fail(hdl, http_range_not_satisfiable);
	}
	hdl->offset  = first;
	hdl->end     = last + 1;
	hdl->partial = true;
	conn->error_code = http_partial_content;
	return ret_ok;
}

/* ----------------------------------------------------------------- body */

bool answer_has_body(file_t *hdl)
{
	return HANDLER_CONN(hdl)->header.method != http_head && !hdl->not_modified;
}

/* The mapping of the I/O cache as the body, when the cache holds one for
 * this file as it is now. */
bool use_mapping(file_t *hdl)
{
	vantorel_connection_t *conn    = HANDLER_CONN(hdl);
	vantorel_iocache_t    *iocache = iocache_of(hdl);
	if (iocache == NULL)
		return false;

	if (conn->io_entry_ref != NULL)
		vantorel_iocache_entry_unref(&conn->io_entry_ref);
	ret_t ret = vantorel_iocache_autoget(iocache, &hdl->path, vantorel_iocache_info_t(iocache_stat | iocache_mmap),
	                                     &conn->io_entry_ref);
	vantorel_iocache_entry_t *entry = conn->io_entry_ref;
	bool usable = (ret == ret_ok || ret == ret_ok_and_sent) && entry != NULL && (entry->info & iocache_mmap) &&
	              entry->mmaped != NULL && entry->state.st_size == hdl->cache_info.st_size &&
	              entry->state.st_mtime == hdl->cache_info.st_mtime && entry->mmaped_len == size_t(entry->state.st_size);
	if (!usable) {
		if (entry != NULL)
			vantorel_iocache_entry_unref(&conn->io_entry_ref);
		return false;
	}
	conn->mmaped     = static_cast<char *>(entry->mmaped) + hdl->offset;
	conn->mmaped_len = int32_t(hdl->end - hdl->offset);
	return true;
}

ret_t open_file(file_t *hdl)
{
	hdl->fd = vantorel_file_open_read(hdl->path.buf);
	if (hdl->fd < 0)
		return fail(hdl, errno == ENOENT || errno == ENOTDIR ? http_not_found
		                 : errno == EACCES                   ? http_access_denied
		                                                     : http_internal_error);
	/* The open file is what is sent: when it changed since its status was
	 * taken, the head states what is open now. */
	struct stat now;
	if (fstat(hdl->fd, &now) != 0)
		return fail(hdl, http_internal_error);
	if (!S_ISREG(now.st_mode))
		return fail(hdl, http_access_denied);
	if (now.st_size != hdl->cache_info.st_size || now.st_mtime != hdl->cache_info.st_mtime) {
		hdl->cache_info = now;
		HANDLER_CONN(hdl)->error_code = http_ok;
		ret_t ret = choose_range(hdl);
		if (ret != ret_ok)
			return ret;
	}
	if (hdl->offset > 0 && lseek(hdl->fd, off_t(hdl->offset), SEEK_SET) < 0)
		return fail(hdl, http_internal_error);
	return ret_ok;
}

void choose_sending(file_t *hdl)
{
	vantorel_connection_t *conn   = HANDLER_CONN(hdl);
	cllong_t               length = hdl->end - hdl->offset;
	/* A TLS connection's bytes are encrypted on their way out: the file
	 * cannot go to its socket directly. */
	hdl->using_sendfile = conn->encoder == NULL && conn->server != NULL && length >= conn->server->sendfile.min &&
	                      length <= conn->server->sendfile.max && conn->socket.is_tls != TLS;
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
	return ret == ret_ok ? ret_ok : fail(hdl, http_internal_error);
}

ret_t file_init_directory(file_t *hdl)
{
	vantorel_connection_t *conn = HANDLER_CONN(hdl);

	if (conn->request.buf[conn->request.len - 1] != '/') {
		vantorel_buffer_t slashed = VANTOREL_BUF_INIT;
		ret_t ret = vantorel_buffer_add_buffer(&slashed, &conn->request);
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(&slashed, '/');
		if (ret == ret_ok)
			ret = vantorel_connection_set_redirect(conn, &slashed);
		vantorel_buffer_mrproper(&slashed);
		return fail(hdl, ret == ret_ok ? http_moved_permanently : http_internal_error);
	}
	ret_t ret = find_index(hdl);
	if (ret == ret_not_found)
		return fail(hdl, http_access_denied);
	return ret == ret_ok ? ret_ok : fail(hdl, http_internal_error);
}

ret_t file_init(void *module)
{
	file_t                *hdl  = VANTOREL_HANDLER_FILE(module);
	vantorel_connection_t *conn = HANDLER_CONN(hdl);

	ret_t ret = file_init_path(hdl);
	if (ret != ret_ok)
		return ret;

	ret = stat_path(hdl);
	if (ret != ret_ok)
		return fail(hdl, status_of(ret));
	if (S_ISDIR(hdl->cache_info.st_mode)) {
		ret = file_init_directory(hdl);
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

	if (is_not_modified(hdl)) {
		hdl->not_modified    = true;
		conn->error_code     = http_not_modified;
		/* The answer is ours, not an error page: it keeps its ETag. */
		hdl->handler.support |= hsupport_error;
	} else {
		ret = choose_range(hdl);
		if (ret != ret_ok)
			return ret;
	}

	/* Compressing a part of a file, or a type that does not shrink, helps
	 * nobody: the encoder chosen from Accept-Encoding is dropped then. */
	if (conn->encoder != NULL && (hdl->partial || hdl->not_modified || !type_is_encodable(props_of(hdl), hdl->mime))) {
		vantorel_encoder_free(conn->encoder);
		conn->encoder = NULL;
	}

	if (!answer_has_body(hdl))
		return ret_ok;
	if (hdl->end > hdl->offset && use_mapping(hdl))
		return ret_ok;

	ret = open_file(hdl);
	if (ret != ret_ok)
		return ret;
	if (hdl->end == hdl->offset)
		return ret_ok;
	choose_sending(hdl);
	return ret_ok;
}

/* Appends a literal text. */
template <size_t N> ret_t add_text(vantorel_buffer_t *out, const char (&text)[N])
{
	return vantorel_buffer_add(out, text, N - 1);
}

/* Every request of a static site passes here: the lines are copied and
 * numbers converted directly, without a format to interpret. */
ret_t file_add_headers(vantorel_handler_t *handler, vantorel_buffer_t *out)
{
	file_t *hdl = VANTOREL_HANDLER_FILE(handler);
	char    tag[etag_area];
	size_t  tag_len = etag_of(hdl, tag);

	ret_t ret = vantorel_buffer_ensure_addlen(out, 256);
	if (ret == ret_ok)
		ret = add_text(out, "ETag: ");
	if (ret == ret_ok)
		ret = vantorel_buffer_add(out, tag, tag_len);
	if (ret == ret_ok)
		ret = add_text(out, "\r\n");
	if (ret != ret_ok || hdl->not_modified)
		return ret;

	struct tm modified;
	char      date[VANTOREL_DTM_SIZE_GMTTM_BUF];
	time_t    mtime = hdl->cache_info.st_mtime;
	size_t    date_len = 0;
	if (vantorel_gmtime(&mtime, &modified) != NULL)
		date_len = vantorel_dtm_gmttm2str(date, sizeof(date), &modified);
	if (date_len > 0) {
		ret = add_text(out, "Last-Modified: ");
		if (ret == ret_ok)
			ret = vantorel_buffer_add(out, date, date_len);
		if (ret == ret_ok)
			ret = add_text(out, "\r\n");
	}

	if (ret == ret_ok)
		ret = add_text(out, "Content-Type: ");
	if (ret == ret_ok) {
		if (hdl->mime != NULL && hdl->mime->mime_name.len > 0)
			ret = vantorel_buffer_add_buffer(out, &hdl->mime->mime_name);
		else
			ret = add_text(out, "application/octet-stream");
	}
	if (ret == ret_ok)
		ret = add_text(out, "\r\nAccept-Ranges: bytes\r\n");
	if (ret == ret_ok && hdl->partial) {
		ret = add_text(out, "Content-Range: bytes ");
		if (ret == ret_ok)
			ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->offset));
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(out, '-');
		if (ret == ret_ok)
			ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->end - 1));
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(out, '/');
		if (ret == ret_ok)
			ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->cache_info.st_size));
		if (ret == ret_ok)
			ret = add_text(out, "\r\n");
	}
	if (ret == ret_ok)
		ret = add_text(out, "Content-Length: ");
	if (ret == ret_ok)
		ret = vantorel_buffer_add_ullong10(out, cullong_t(hdl->end - hdl->offset));
	if (ret == ret_ok)
		ret = add_text(out, "\r\n");
	return ret;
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
		if (lseek(hdl->fd, off_t(hdl->offset), SEEK_SET) < 0)
			return ret_error;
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

	ssize_t n;
	do {
		n = read(hdl->fd, buffer->buf + buffer->len, piece);
	} while (n < 0 && errno == EINTR);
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

ret_t file_step(vantorel_handler_t *handler, vantorel_buffer_t *buffer)
{
	file_t                *hdl  = VANTOREL_HANDLER_FILE(handler);
	vantorel_connection_t *conn = HANDLER_CONN(hdl);

	if (!answer_has_body(hdl) || hdl->fd < 0 || hdl->offset >= hdl->end)
		return ret_eof;
	/* The kernel writes to the socket directly: only once the head is
	 * gone.  A head still waiting goes out with a first piece read here. */
	if (hdl->using_sendfile && conn->header_buffer.len == 0 && conn->buffer.len == 0 && buffer == &conn->buffer)
		return step_sendfile(hdl);
	return step_read(hdl, buffer);
}

ret_t file_free(void *module)
{
	file_t *hdl = VANTOREL_HANDLER_FILE(module);
	if (hdl->fd >= 0) {
		vantorel_fd_close(hdl->fd);
		hdl->fd = -1;
	}
	vantorel_buffer_mrproper(&hdl->path);
	return ret_ok;
}

} // namespace

ret_t vantorel_handler_file_new(vantorel_handler_t **hdl, vantorel_connection_t *conn, vantorel_module_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(conn != NULL, ret_error);
	/* Only our own properties, or none, make sense here. */
	if (props != NULL && props->free != props_free)
		return ret_error;

	file_t *n = static_cast<file_t *>(calloc(1, sizeof(file_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_handler_init_base(&n->handler, conn, VANTOREL_HANDLER_PROPS(props), &vantorel_file_info);
	n->handler.module.init = file_init;
	n->handler.module.free = file_free;
	n->handler.step        = file_step;
	n->handler.add_headers = file_add_headers;
	n->handler.support     = hsupport_length | hsupport_range;

	n->fd             = -1;
	n->info           = &n->cache_info;
	n->mime           = NULL;
	n->using_sendfile = false;
	n->not_modified   = false;
	vantorel_buffer_init(&n->path);

	*hdl = &n->handler;
	return ret_ok;
}

ret_t vantorel_handler_file_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                      vantorel_module_props_t **props)
{
	(void)srv;
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);

	if (*props == NULL) {
		props_t *n = NULL;
		ret_t ret = props_new(&n);
		if (ret != ret_ok)
			return ret;
		*props = VANTOREL_MODULE_PROPS(n);
	}
	if (conf == NULL)
		return ret_ok;

	props_t         *p = VANTOREL_HANDLER_FILE_PROPS(*props);
	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child)
	{
		ret_t ret = configure_key(VANTOREL_CONFIG_NODE(i), p);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

void vantorel_plugin_file_init(vantorel_plugin_loader_t *loader)
{
	(void)loader;
}
