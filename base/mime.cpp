/* MIME table (see mime.h).
 *
 * The list owns the entries, the extension tree only points at them, so
 * any number of extensions may share one entry.  An extension named by
 * two types keeps the first: the tree refuses a repeated key. */
#include "base/mime.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

/* The entry of the type `type`, made when the table has none. */
ret_t entry_of_type(vantorel_mime_t *mime, vantorel_buffer_t *type, vantorel_mime_entry_t **entry)
{
	// Types are matched by name in a plain walk of the list, so each lookup costs time in
	// proportion to the number of entries.
	vantorel_list_t *i;
	vantorel_list_for_each(i, &mime->entry_list) {
		vantorel_mime_entry_t *candidate = VANTOREL_LIST_ENTRY(i, vantorel_mime_entry_t, base);
		if (vantorel_buffer_cmp_buf(&candidate->mime_name, type) == 0) {
			*entry = candidate;
			return ret_ok;
		}
	}

	// Until it is linked below, the new entry belongs to this function, which is why a failure to
	// set its name frees it here.
	vantorel_mime_entry_t *n = NULL;
	ret_t ret = vantorel_mime_entry_new(&n);
	if (ret != ret_ok)
		return ret;
	ret = vantorel_mime_entry_set_type(n, type);
	if (ret != ret_ok) {
		vantorel_mime_entry_free(n);
		return ret;
	}
	// Linking comes last, so the list never holds an entry whose name could not be set. From here
	// on vantorel_mime_free releases it.
	vantorel_list_add(&n->base, &mime->entry_list);
	*entry = n;
	return ret_ok;
}

// Carries the table and the type name through the `void *` parameter of add_extension. Both
// pointers are borrowed and need to live only as long as the calls that use them.
struct extension_context {
	vantorel_mime_t   *mime;
	vantorel_buffer_t *type;
};

// Maps one extension to the context's type. The entry is looked up or made before the extension is
// examined, so a type whose extensions are all empty or already taken still gets its entry.
ret_t add_extension(char *extension, void *param)
{
	auto *context = static_cast<extension_context *>(param);
	vantorel_mime_entry_t *entry = NULL;
	ret_t ret = entry_of_type(context->mime, context->type, &entry);
	if (ret != ret_ok)
		return ret;
	/* An empty or repeated extension is skipped, not the rest of the list. */
	if (extension[0] == '\0')
		return ret_ok;
	// Testing first turns a repeat into ret_ok. Without it the tree's refusal would come back as
	// an error and end the loop in vantorel_mime_add_defaults. `known` only receives the result
	// and is not used.
	void *known = NULL;
	if (vantorel_avl_get_ptr(&context->mime->ext_table, extension, &known) == ret_ok)
		return ret_ok;
	return vantorel_avl_add_ptr(&context->mime->ext_table, extension, entry);
}

/* The common types of the web; the text ones are written in UTF-8 on
 * every site made in this century. */
struct default_type {
	const char *type;
	// Comma-separated without spaces, since the parser does not trim. Each name must fit in 15
	// characters.
	const char *extensions;
	// When true, the entry gets the charset utf-8, unless it already has one.
	bool        text;
};

constexpr default_type default_types[] = {
	{"text/html",                     "html,htm",       true},
	{"text/css",                      "css",            true},
	{"text/plain",                    "txt,text,log",   true},
	{"text/markdown",                 "md,markdown",    true},
	{"text/csv",                      "csv",            true},
	{"text/xml",                      "xml",            true},
	{"text/javascript",               "js,mjs",         true},
	{"application/json",              "json,map",       false},
	{"application/manifest+json",     "webmanifest",    false},
	{"application/wasm",              "wasm",           false},
	{"application/pdf",               "pdf",            false},
	{"application/zip",               "zip",            false},
	{"application/gzip",              "gz",             false},
	{"application/x-tar",             "tar",            false},
	{"application/octet-stream",      "bin",            false},
	{"image/svg+xml",                 "svg,svgz",       false},
	{"image/png",                     "png",            false},
	{"image/jpeg",                    "jpg,jpeg",       false},
	{"image/gif",                     "gif",            false},
	{"image/webp",                    "webp",           false},
	{"image/avif",                    "avif",           false},
	{"image/x-icon",                  "ico",            false},
	{"font/woff",                     "woff",           false},
	{"font/woff2",                    "woff2",          false},
	{"font/ttf",                      "ttf",            false},
	{"font/otf",                      "otf",            false},
	{"audio/mpeg",                    "mp3",            false},
	{"audio/ogg",                     "ogg,oga",        false},
	{"video/mp4",                     "mp4",            false},
	{"video/webm",                    "webm",           false},
};

// Handles one configuration child, whose key is the MIME type. Each of the three settings is
// optional, and the entry is made only when one of them needs it, so a child with none of them
// adds nothing to the table.
ret_t configure_type(vantorel_config_node_t *child, void *data)
{
	auto *mime = static_cast<vantorel_mime_t *>(data);

	/* A failing extension (a repeated one) does not stop the others. */
	extension_context context = {mime, &child->key};
	vantorel_config_node_t *extensions = NULL;
	if (vantorel_config_node_get(child, "extensions", &extensions) == ret_ok)
		vantorel_config_node_read_list(extensions, NULL, add_extension, &context);

	vantorel_config_node_t *charset = NULL;
	if (vantorel_config_node_get(child, "charset", &charset) == ret_ok && charset->val.len > 0) {
		vantorel_mime_entry_t *entry = NULL;
		ret_t ret = entry_of_type(mime, &child->key, &entry);
		if (ret != ret_ok)
			return ret;
		// Checked before the old charset is cleaned, so a rejected value leaves the entry's
		// charset as it was.
		if (!vantorel_mime_charset_is_valid(charset->val.buf, charset->val.len)) {
			fprintf(stderr, "ERROR: MIME type '%s': bad charset '%s'\n", child->key.buf, charset->val.buf);
			return ret_error;
		}
		// Cleaning first makes the configured charset replace an earlier one, such as the utf-8
		// set by the defaults, instead of being appended to it.
		vantorel_buffer_clean(&entry->charset);
		ret = vantorel_buffer_add_buffer(&entry->charset, &charset->val);
		if (ret != ret_ok)
			return ret;
	}

	// Without a value the function ends here and `maxage_set` stays as it was, so an unset age
	// remains distinct from an age of 0.
	vantorel_config_node_t *maxage = NULL;
	if (vantorel_config_node_get(child, "max-age", &maxage) != ret_ok || maxage->val.buf == NULL)
		return ret_ok;

	vantorel_mime_entry_t *entry = NULL;
	ret_t ret = entry_of_type(mime, &child->key, &entry);
	if (ret != ret_ok)
		return ret;
	clong_t seconds = 0;
	vantorel_config_node_read_long(maxage, NULL, &seconds);
	return vantorel_mime_entry_set_maxage(entry, cuint_t(seconds));
}

} // namespace

ret_t vantorel_mime_new(vantorel_mime_t **mime)
{
	VANTOREL_RETURN_IF_FAIL(mime != NULL, ret_error);
	auto *n = static_cast<vantorel_mime_t *>(calloc(1, sizeof(vantorel_mime_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_avl_init(&n->ext_table);
	// A zeroed head is not an empty list: its links must point to the head itself before anything
	// walks or extends it.
	vantorel_list_init(&n->entry_list);
	*mime = n;
	return ret_ok;
}

ret_t vantorel_mime_free(vantorel_mime_t *mime)
{
	if (mime == NULL)
		return ret_ok;
	// The tree is given no release function because several extensions can share an entry: "html"
	// and "htm" both point to text/html. Each entry is freed once, through the list.
	vantorel_avl_mrproper(&mime->ext_table, NULL);

	vantorel_list_t *i, *next;
	vantorel_list_for_each_safe(i, next, &mime->entry_list) {
		vantorel_list_del(i);
		vantorel_mime_entry_free(VANTOREL_LIST_ENTRY(i, vantorel_mime_entry_t, base));
	}
	free(mime);
	return ret_ok;
}

ret_t vantorel_mime_configure(vantorel_mime_t *mime, vantorel_config_node_t *config)
{
	VANTOREL_RETURN_IF_FAIL(mime != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(config != NULL, ret_error);
	return vantorel_config_node_while(config, configure_type, mime);
}

// Fills gaps without overriding: existing entries are reused, taken extensions keep their type and
// a charset already set stays. A second call therefore changes nothing. The first failure ends the
// loop, with the earlier rows left in the table.
ret_t vantorel_mime_add_defaults(vantorel_mime_t *mime)
{
	VANTOREL_RETURN_IF_FAIL(mime != NULL, ret_error);
	for (const default_type &d : default_types) {
		vantorel_buffer_t type = VANTOREL_BUF_INIT;
		vantorel_mime_entry_t *entry = NULL;
		ret_t ret = vantorel_buffer_add(&type, d.type, cuint_t(strlen(d.type)));
		if (ret == ret_ok)
			ret = entry_of_type(mime, &type, &entry);
		if (ret == ret_ok && d.text && entry->charset.len == 0)
			ret = vantorel_buffer_add(&entry->charset, "utf-8", 5);
		if (ret == ret_ok) {
			extension_context context = {mime, &type};
			std::string_view list = d.extensions;
			while (!list.empty() && ret == ret_ok) {
				// For "html,htm" the comma is at 4, so "html" is taken and 5 characters are
				// dropped. The next search finds no comma, so "htm" is taken whole and the list
				// becomes empty, which ends the loop.
				size_t comma = list.find(',');
				// string_view::copy writes no terminator. The zero fill and the limit of 15
				// characters guarantee one.
				char   extension[16] = {};
				list.substr(0, comma).copy(extension, sizeof(extension) - 1);
				ret = add_extension(extension, &context);
				list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
			}
		}
		// Reached on success and failure alike, so the scratch name is released for every row.
		vantorel_buffer_mrproper(&type);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

// The suffix is given without its dot, as the defaults are stored. The entry returned still
// belongs to the table, and `*entry` is written only on success.
ret_t vantorel_mime_get_by_suffix(vantorel_mime_t *mime, const char *suffix, vantorel_mime_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(mime != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(suffix != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	if (suffix[0] == '\0')
		return ret_not_found;

	void *found = NULL;
	ret_t ret = vantorel_avl_get_ptr(&mime->ext_table, suffix, &found);
	if (ret != ret_ok)
		return ret_not_found;
	*entry = VANTOREL_MIME_ENTRY(found);
	return ret_ok;
}

ret_t vantorel_mime_entry_new(vantorel_mime_entry_t **mentry)
{
	VANTOREL_RETURN_IF_FAIL(mentry != NULL, ret_error);
	auto *n = static_cast<vantorel_mime_entry_t *>(calloc(1, sizeof(vantorel_mime_entry_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_list_init(&n->base);
	// Only a placeholder: readers go by `maxage_set`.
	n->maxage     = UINT32_MAX;
	n->maxage_set = false;
	vantorel_buffer_init(&n->mime_name);
	vantorel_buffer_init(&n->charset);
	*mentry = n;
	return ret_ok;
}

// Does not unlink the entry. One that is in a list must be taken out first, as vantorel_mime_free
// does.
ret_t vantorel_mime_entry_free(vantorel_mime_entry_t *mentry)
{
	if (mentry == NULL)
		return ret_ok;
	vantorel_buffer_mrproper(&mentry->mime_name);
	vantorel_buffer_mrproper(&mentry->charset);
	free(mentry);
	return ret_ok;
}

ret_t vantorel_mime_entry_get_type(vantorel_mime_entry_t *mentry, vantorel_buffer_t **name)
{
	VANTOREL_RETURN_IF_FAIL(mentry != NULL, ret_error);
	// The caller receives the entry's own buffer, not a copy. It lasts as long as the entry, and
	// changing it changes the name that entry_of_type matches.
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);
	*name = &mentry->mime_name;
	return ret_ok;
}

ret_t vantorel_mime_entry_set_type(vantorel_mime_entry_t *mentry, vantorel_buffer_t *type)
{
	VANTOREL_RETURN_IF_FAIL(mentry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(type != NULL, ret_error);
	vantorel_buffer_clean(&mentry->mime_name);
	return vantorel_buffer_add_buffer(&mentry->mime_name, type);
}

ret_t vantorel_mime_entry_set_maxage(vantorel_mime_entry_t *mentry, cuint_t maxage)
{
	VANTOREL_RETURN_IF_FAIL(mentry != NULL, ret_error);
	mentry->maxage     = maxage;
	mentry->maxage_set = true;
	return ret_ok;
}

ret_t vantorel_mime_entry_get_maxage(vantorel_mime_entry_t *mentry, cuint_t *maxage)
{
	VANTOREL_RETURN_IF_FAIL(mentry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(maxage != NULL, ret_error);
	// An unset age is reported as ret_not_found and leaves `*maxage` untouched.
	if (!mentry->maxage_set)
		return ret_not_found;
	*maxage = mentry->maxage;
	return ret_ok;
}

// Accepts 1 to 40 characters from a fixed set: "utf-8" passes, while "utf 8" fails on the space.
// Quotes, semicolons, line breaks and zero bytes within `len` are refused too.
int vantorel_mime_charset_is_valid(const char *text, size_t len)
{
	if (text == NULL || len == 0 || len > 40)
		return 0;
	for (size_t i = 0; i < len; i++) {
		char c = text[i];
		// Explicit ranges keep the test independent of the locale. Bytes above 0x7f fail whether
		// `char` is signed or not.
		bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
		          c == '_' || c == '.' || c == ':' || c == '+';
		if (!ok)
			return 0;
	}
	return 1;
}
