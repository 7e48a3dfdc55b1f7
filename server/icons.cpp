/* The icons table (server/icons.h).
 *
 * Exact names and suffixes live in two trees switched to exact
 * comparison; patterns are a list with the newest at the front, so the
 * pattern configured last wins when several match.  Every icon text is
 * owned by the table. */
#include "server/icons.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util.h"

namespace {

// Gives the buffer release the signature the trees expect of a callback for their values.
void free_icon(void *icon)
{
	vantorel_buffer_free(static_cast<vantorel_buffer_t *>(icon));
}

ret_t set_text(vantorel_buffer_t *dst, vantorel_buffer_t *icon)
{
	// The old text is dropped before the new one is read, so `dst` and `icon` must be different
	// buffers. Setting an icon twice keeps the later text.
	vantorel_buffer_clean(dst);
	return vantorel_buffer_add_buffer(dst, icon);
}

/* Adds `key` -> a copy of `icon` to `tree`; the copy is freed when the
 * tree refuses it (a name already present). */
ret_t add_copy(vantorel_avl_t *tree, const char *key, vantorel_buffer_t *icon)
{
	vantorel_buffer_t *copy = NULL;
	ret_t ret = vantorel_buffer_dup(icon, &copy);
	if (ret != ret_ok)
		return ret;
	// On success the tree holds the copy, and it is released by free_icon when the table is freed.
	ret = vantorel_avl_add_ptr(tree, key, copy);
	if (ret != ret_ok)
		vantorel_buffer_free(copy);
	return ret;
}

ret_t add_pattern(vantorel_icons_t *icons, vantorel_buffer_t *icon, const char *file)
{
	file_matching_t *n = static_cast<file_matching_t *>(calloc(1, sizeof(file_matching_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	// Everything is initialised before the first step that can fail, so the error path may clean
	// up both buffers even when only one was filled.
	vantorel_list_init(&n->entry);
	vantorel_buffer_init(&n->match);
	vantorel_buffer_init(&n->icon);

	ret_t ret = vantorel_buffer_add(&n->match, file, strlen(file));
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(&n->icon, icon);
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&n->match);
		vantorel_buffer_mrproper(&n->icon);
		free(n);
		// Whichever copy failed, the caller sees ret_nomem, not the original code.
		return ret_nomem;
	}
	// The entry is linked only once it is complete, so a lookup never meets a pattern with half
	// its text.
	vantorel_list_add(&n->entry, &icons->file_matching);
	return ret_ok;
}

/* What a configuration list item is added to. */
struct list_target {
	// Both pointers are borrowed: the target lives on the stack of read_section for one list, and
	// the icon is the key of the configuration node. The add functions copy the text, so nothing
	// in the table refers back to the configuration.
	vantorel_icons_t  *icons;
	vantorel_buffer_t *icon;
};

ret_t add_file_item(char *item, void *param)
{
	list_target *target = static_cast<list_target *>(param);
	if (item[0] == '\0')   /* "a,,b" or a trailing comma: nothing to add */
		return ret_ok;
	// The item may be a name or a wildcard; vantorel_icons_add_file decides which.
	return vantorel_icons_add_file(target->icons, target->icon, item);
}

ret_t add_suffix_item(char *item, void *param)
{
	list_target *target = static_cast<list_target *>(param);
	if (item[0] == '\0')
		return ret_ok;
	// An empty item was skipped above, so a refusal here has another cause, such as a suffix
	// already assigned to an icon.
	if (vantorel_icons_add_suffix(target->icons, target->icon, item) != ret_ok) {
		VANTOREL_PRINT_AT("Couldn't assign suffix '%s' to file '%s'\n", item,
		                  target->icon->buf != NULL ? target->icon->buf : "");
		return ret_error;
	}
	return ret_ok;
}

/* Each child of `section` is ICON = comma-separated list. */
ret_t read_section(vantorel_icons_t *icons, vantorel_config_node_t *section, vantorel_config_node_list_func_t add)
{
	vantorel_list_t *i;
	vantorel_list_for_each(i, &section->child) {
		vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		if (child->val.len == 0)
			continue;
		// The key is the icon and the value its list. With "image.png = jpg,gif", the items "jpg"
		// and "gif" are added one by one, each with its own copy of "image.png".
		list_target target = {icons, &child->key};
		ret_t ret = vantorel_config_node_read_list(child, NULL, add, &target);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

} // namespace

ret_t vantorel_icons_new(vantorel_icons_t **icons)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL, ret_error);
	vantorel_icons_t *n = static_cast<vantorel_icons_t *>(calloc(1, sizeof(vantorel_icons_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	// The comparison is chosen while the trees are still empty, because the position of a node
	// depends on it.
	vantorel_avl_init(&n->files);
	vantorel_avl_set_case(&n->files, true);
	vantorel_avl_init(&n->suffixes);
	vantorel_avl_set_case(&n->suffixes, true);
	vantorel_list_init(&n->file_matching);
	vantorel_buffer_init(&n->default_icon);
	vantorel_buffer_init(&n->directory_icon);
	vantorel_buffer_init(&n->parentdir_icon);

	*icons = n;
	return ret_ok;
}

ret_t vantorel_icons_free(vantorel_icons_t *icons)
{
	if (icons == NULL)
		return ret_ok;

	vantorel_list_t *i, *tmp;
	// The safe form of the loop keeps the next entry in `tmp`, since the body frees the current
	// one.
	vantorel_list_for_each_safe(i, tmp, &icons->file_matching) {
		file_matching_t *pattern = VANTOREL_LIST_ENTRY(i, file_matching_t, entry);
		vantorel_list_del(i);
		vantorel_buffer_mrproper(&pattern->match);
		vantorel_buffer_mrproper(&pattern->icon);
		free(pattern);
	}
	// The trees hold plain pointers, so the callback has to release the icon behind each of them.
	vantorel_avl_mrproper(&icons->files, free_icon);
	vantorel_avl_mrproper(&icons->suffixes, free_icon);
	vantorel_buffer_mrproper(&icons->default_icon);
	vantorel_buffer_mrproper(&icons->directory_icon);
	vantorel_buffer_mrproper(&icons->parentdir_icon);
	free(icons);
	return ret_ok;
}

ret_t vantorel_icons_add_file(vantorel_icons_t *icons, vantorel_buffer_t *icon, const char *file)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL && icon != NULL && file != NULL, ret_error);
	// A single wildcard character anywhere makes a pattern: "*.bak" and "file?" go to the list,
	// "README" to the tree. The list has no check for duplicates; a repeated pattern simply comes
	// before the older one.
	if (strchr(file, '*') != NULL || strchr(file, '?') != NULL)
		return add_pattern(icons, icon, file);
	return add_copy(&icons->files, file, icon);
}

ret_t vantorel_icons_add_suffix(vantorel_icons_t *icons, vantorel_buffer_t *icon, const char *suffix)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL && icon != NULL && suffix != NULL, ret_error);
	if (suffix[0] == '\0')
		return ret_error;
	// The suffix is stored as given and looked up without its dot, so it must be written "png";
	// ".png" would never be found. "tar.gz" would not match either, as only the part after the
	// last dot is looked up.
	return add_copy(&icons->suffixes, suffix, icon);
}

ret_t vantorel_icons_configure(vantorel_icons_t *icons, vantorel_config_node_t *config)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL && config != NULL, ret_error);

	vantorel_config_node_t *section = NULL;
	// A missing section is no error. When an item fails, the entries added before it stay in the
	// table.
	if (vantorel_config_node_get(config, "file", &section) == ret_ok) {
		ret_t ret = read_section(icons, section, add_file_item);
		if (ret != ret_ok)
			return ret;
	}
	if (vantorel_config_node_get(config, "suffix", &section) == ret_ok) {
		ret_t ret = read_section(icons, section, add_suffix_item);
		if (ret != ret_ok)
			return ret;
	}

	// These three are single icons, not lists: the value itself is the icon, and a later call
	// replaces it.
	vantorel_config_node_t *node = NULL;
	if (vantorel_config_node_get(config, "directory", &node) == ret_ok)
		vantorel_icons_set_directory(icons, &node->val);
	if (vantorel_config_node_get(config, "parent_directory", &node) == ret_ok)
		vantorel_icons_set_parentdir(icons, &node->val);
	if (vantorel_config_node_get(config, "default", &node) == ret_ok)
		vantorel_icons_set_default(icons, &node->val);
	return ret_ok;
}

ret_t vantorel_icons_get_icon(vantorel_icons_t *icons, vantorel_buffer_t *file, vantorel_buffer_t **icon_ret)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL && file != NULL && icon_ret != NULL, ret_error);
	// An empty buffer may have no memory, while strrchr and the wildcard match need a string.
	const char *name = file->buf != NULL ? file->buf : "";

	void *found = NULL;
	if (vantorel_avl_get(&icons->files, file, &found) == ret_ok) {
		*icon_ret = static_cast<vantorel_buffer_t *>(found);
		return ret_ok;
	}

	const char *dot = strrchr(name, '.');
	// "a.tar.gz" looks up "gz" and ".profile" looks up "profile"; "README" and "notes." have no
	// suffix and go on to the patterns.
	if (dot != NULL && dot[1] != '\0' &&
	    vantorel_avl_get_ptr(&icons->suffixes, dot + 1, &found) == ret_ok) {
		*icon_ret = static_cast<vantorel_buffer_t *>(found);
		return ret_ok;
	}

	vantorel_list_t *i;
	vantorel_list_for_each(i, &icons->file_matching) {
		file_matching_t *pattern = VANTOREL_LIST_ENTRY(i, file_matching_t, entry);
		// The first match ends the search, whatever its precision: if "*" was added after "*.bak",
		// it answers for "x.bak" too.
		if (vantorel_wildcard_match(pattern->match.buf, name) == ret_ok) {
			*icon_ret = &pattern->icon;
			return ret_ok;
		}
	}

	// An empty default means that none was configured; `*icon_ret` is then left untouched.
	if (icons->default_icon.len == 0) {
		fprintf(stderr, "A default icons is needed\n");
		return ret_error;
	}
	*icon_ret = &icons->default_icon;
	return ret_ok;
}

ret_t vantorel_icons_set_default(vantorel_icons_t *icons, vantorel_buffer_t *icon)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL && icon != NULL, ret_error);
	return set_text(&icons->default_icon, icon);
}

ret_t vantorel_icons_set_directory(vantorel_icons_t *icons, vantorel_buffer_t *icon)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL && icon != NULL, ret_error);
	return set_text(&icons->directory_icon, icon);
}

ret_t vantorel_icons_set_parentdir(vantorel_icons_t *icons, vantorel_buffer_t *icon)
{
	VANTOREL_RETURN_IF_FAIL(icons != NULL && icon != NULL, ret_error);
	return set_text(&icons->parentdir_icon, icon);
}
