/* Regular-expression table (see regex_table.h).
 *
 * A tree that ignored letter case would hand "^/Admin" to a rule that
 * asked for "^/admin" and let requests slip past the rule meant for
 * them, so the tree compares keys exactly. */
#include "base/regex_table.h"

#include <cstdlib>
#include <cstring>

namespace {

void free_compiled(void *value)
{
	vantorel_regex_free(static_cast<vantorel_regex_t *>(value));
}

ret_t table_add(vantorel_regex_table_t *table, const char *pattern, vantorel_regex_t **regex)
{
	VANTOREL_RETURN_IF_FAIL(table != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(pattern != NULL, ret_error);

	vantorel_buffer_t key;
	vantorel_buffer_fake(&key, pattern, cuint_t(strlen(pattern)));

	/* The tree has no empty keys, and an empty pattern, which matches
	 * everything, is a configuration mistake rather than a rule. */
	if (key.len == 0)
		return ret_error;

	void *found = NULL;
	if (vantorel_avl_get(&table->cache, &key, &found) == ret_ok) {
		if (regex != NULL)
			*regex = static_cast<vantorel_regex_t *>(found);
		return ret_ok;
	}

	vantorel_regex_t *compiled = NULL;
	vantorel_buffer_t error;
	vantorel_buffer_init(&error);
	int offset = 0;
	ret_t ret = vantorel_regex_compile(pattern, VANTOREL_REGEX_DEFAULT, &compiled, &error, &offset);
	if (ret != ret_ok) {
		if (ret == ret_error)
			VANTOREL_PRINT_AT("ERROR: regex <<%s>>: \"%s\", offset %d\n", pattern,
			                  error.buf != NULL ? error.buf : "", offset);
		vantorel_buffer_mrproper(&error);
		return ret_error;
	}
	vantorel_buffer_mrproper(&error);

	ret = vantorel_avl_add(&table->cache, &key, compiled);
	if (ret != ret_ok) {
		vantorel_regex_free(compiled);
		return ret_error;
	}
	if (regex != NULL)
		*regex = compiled;
	return ret_ok;
}

} // namespace

ret_t vantorel_regex_table_new(vantorel_regex_table_t **table)
{
	VANTOREL_RETURN_IF_FAIL(table != NULL, ret_error);
	auto *n = static_cast<vantorel_regex_table_t *>(calloc(1, sizeof(vantorel_regex_table_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_avl_init(&n->cache);
	vantorel_avl_set_case(&n->cache, true);
	*table = n;
	return ret_ok;
}

ret_t vantorel_regex_table_free(vantorel_regex_table_t *table)
{
	if (table == NULL)
		return ret_ok;
	vantorel_avl_mrproper(&table->cache, free_compiled);
	free(table);
	return ret_ok;
}

ret_t vantorel_regex_table_add(vantorel_regex_table_t *table, const char *pattern)
{
	return table_add(table, pattern, NULL);
}

ret_t vantorel_regex_table_get(vantorel_regex_table_t *table, const char *pattern, vantorel_regex_t **regex)
{
	VANTOREL_RETURN_IF_FAIL(regex != NULL, ret_error);
	return table_add(table, pattern, regex);
}
