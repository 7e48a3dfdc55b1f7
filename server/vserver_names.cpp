/* The host names a virtual server answers to (server/vserver_names.h). */
#include "server/vserver_names.h"

#include <cstdlib>
#include <cstring>

#include "base/util.h"

namespace {

using entry_t = vantorel_vserver_name_entry_t;

bool has_wildcard(const vantorel_buffer_t *name)
{
	for (cuint_t i = 0; i < name->len; i++) {
		if (name->buf[i] == '*' || name->buf[i] == '?')
			return true;
	}
	return false;
}

/* A text the wildcard matcher can read: buffers with storage are
 * terminated at `len`, an empty one may have none. */
const char *text_of(const vantorel_buffer_t *buf)
{
	return buf->buf != NULL ? buf->buf : "";
}

} // namespace

ret_t vantorel_vserver_name_entry_new(vantorel_vserver_name_entry_t **entry, vantorel_buffer_t *name)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);

	entry_t *n = static_cast<entry_t *>(calloc(1, sizeof(entry_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_list_init(&n->node);
	vantorel_buffer_init(&n->name);
	ret_t ret = vantorel_buffer_add_buffer(&n->name, name);
	/* Compared with the request's host, which is folded to lower case. */
	if (ret == ret_ok)
		ret = vantorel_buffer_to_lowcase(&n->name);
	if (ret != ret_ok) {
		vantorel_vserver_name_entry_free(n);
		return ret;
	}
	n->is_wildcard = has_wildcard(name);
	*entry = n;
	return ret_ok;
}

ret_t vantorel_vserver_name_entry_free(vantorel_vserver_name_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	vantorel_buffer_mrproper(&entry->name);
	free(entry);
	return ret_ok;
}

ret_t vantorel_vserver_name_entry_match(vantorel_vserver_name_entry_t *entry, vantorel_buffer_t *name)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);

	if (entry->is_wildcard) {
		/* A host holding a NUL byte would be cut short for the matcher
		 * and could match a pattern it does not fit. */
		if (name->len > 0 && memchr(name->buf, '\0', name->len) != NULL)
			return ret_not_found;
		return vantorel_wildcard_match(text_of(&entry->name), text_of(name)) == ret_ok ? ret_ok : ret_not_found;
	}
	return vantorel_buffer_cmp_buf(&entry->name, name) == 0 ? ret_ok : ret_deny;
}

ret_t vantorel_vserver_names_add_name(vantorel_vserver_names_t *list, vantorel_buffer_t *name)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);

	entry_t *entry = NULL;
	ret_t ret = vantorel_vserver_name_entry_new(&entry, name);
	if (ret != ret_ok)
		return ret;
	vantorel_list_add(&entry->node, list);
	return ret_ok;
}

ret_t vantorel_vserver_names_find(vantorel_vserver_names_t *list, vantorel_buffer_t *name)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);

	vantorel_list_t *i;
	vantorel_list_for_each (i, list) {
		if (vantorel_vserver_name_entry_match(VANTOREL_LIST_ENTRY(i, vantorel_vserver_name_entry_t, node), name) == ret_ok)
			return ret_ok;
	}
	return ret_not_found;
}

ret_t vantorel_vserver_names_mrproper(vantorel_vserver_names_t *list)
{
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);

	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe (i, tmp, list) {
		vantorel_list_del(i);
		vantorel_vserver_name_entry_free(VANTOREL_LIST_ENTRY(i, vantorel_vserver_name_entry_t, node));
	}
	return ret_ok;
}
