/* Resolver cache: one blocking look-up per host name and process, which
 * answers both address families.
 *
 * Entries are created on the first successful look-up and then only read;
 * a name whose address changes keeps its first answer until the cache is
 * cleaned.  The text form is made once, when the entry is created, so that
 * callers can keep the pointer they are given. */
#include "base/resolv_cache.h"

#include <cstdlib>
#include <cstring>

#include "base/util.h"

namespace {

vantorel_resolv_cache_t *default_cache = NULL;

void entry_free(void *value)
{
	auto *entry = static_cast<vantorel_resolv_cache_entry_t *>(value);
	if (entry == NULL)
		return;
	vantorel_buffer_mrproper(&entry->ip_str);
	vantorel_buffer_mrproper(&entry->ip6_str);
	free(entry);
}

ret_t add_text(vantorel_buffer_t *out, int family, const void *address)
{
	char text[INET6_ADDRSTRLEN];
	if (inet_ntop(family, address, text, sizeof(text)) == NULL)
		return ret_error;
	return vantorel_buffer_add(out, text, strlen(text));
}

/* One look-up gives both families: a peer is matched, and a back end
 * reached, over the family it has. */
ret_t entry_new(const char *domain, vantorel_resolv_cache_entry_t **out)
{
	auto *n = static_cast<vantorel_resolv_cache_entry_t *>(calloc(1, sizeof(vantorel_resolv_cache_entry_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_buffer_init(&n->ip_str);
	vantorel_buffer_init(&n->ip6_str);

	vantorel_boolean_t has_ipv4 = false;
	vantorel_boolean_t has_ipv6 = false;
	ret_t ret = vantorel_socket_lookup_families(domain, &n->addr, &has_ipv4, &n->addr6, &has_ipv6);
	if (ret != ret_ok) {
		entry_free(n);
		return ret_error;
	}

	n->family = has_ipv4 ? AF_INET : AF_INET6;
	if (has_ipv4)
		ret = add_text(&n->ip_str, AF_INET, &n->addr);
	if (ret == ret_ok && has_ipv6) {
		ret = add_text(&n->ip6_str, AF_INET6, &n->addr6);
		if (ret == ret_ok && !has_ipv4)
			ret = vantorel_buffer_add_buffer(&n->ip_str, &n->ip6_str);
	}
	if (ret != ret_ok) {
		entry_free(n);
		return ret;
	}

	*out = n;
	return ret_ok;
}

/* Finds the entry of `domain`, resolving and remembering it when absent. */
ret_t table_get(vantorel_resolv_cache_t *resolv, const char *domain, vantorel_resolv_cache_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(resolv != NULL && domain != NULL, ret_error);
	if (domain[0] == '\0')
		return ret_error;

	void *found = NULL;
	ret_t ret   = vantorel_avl_get_ptr(&resolv->table, domain, &found);
	if (ret == ret_ok) {
		*entry = static_cast<vantorel_resolv_cache_entry_t *>(found);
		return ret_ok;
	}
	if (ret != ret_not_found)
		return ret;

	vantorel_resolv_cache_entry_t *n = NULL;
	ret = entry_new(domain, &n);
	if (ret != ret_ok)
		return ret;

	ret = vantorel_avl_add_ptr(&resolv->table, domain, n);
	if (ret != ret_ok) {
		entry_free(n);
		return ret;
	}
	*entry = n;
	return ret_ok;
}

} // namespace

ret_t vantorel_resolv_cache_init(vantorel_resolv_cache_t *resolv)
{
	VANTOREL_RETURN_IF_FAIL(resolv != NULL, ret_error);
	return vantorel_avl_init(&resolv->table);
}

ret_t vantorel_resolv_cache_mrproper(vantorel_resolv_cache_t *resolv)
{
	VANTOREL_RETURN_IF_FAIL(resolv != NULL, ret_error);
	vantorel_avl_mrproper(&resolv->table, entry_free);
	return ret_ok;
}

ret_t vantorel_resolv_cache_clean(vantorel_resolv_cache_t *resolv)
{
	return vantorel_resolv_cache_mrproper(resolv);
}

ret_t vantorel_resolv_cache_get_default(vantorel_resolv_cache_t **resolv)
{
	VANTOREL_RETURN_IF_FAIL(resolv != NULL, ret_error);

	if (default_cache == NULL) {
		auto *n = static_cast<vantorel_resolv_cache_t *>(malloc(sizeof(vantorel_resolv_cache_t)));
		VANTOREL_RETURN_IF_NOMEM(n);
		ret_t ret = vantorel_resolv_cache_init(n);
		if (ret != ret_ok) {
			free(n);
			return ret;
		}
		default_cache = n;
	}
	*resolv = default_cache;
	return ret_ok;
}

ret_t vantorel_resolv_cache_get_host(vantorel_resolv_cache_t *resolv, const char *domain, vantorel_socket_t *sock)
{
	VANTOREL_RETURN_IF_FAIL(sock != NULL, ret_error);

	vantorel_resolv_cache_entry_t *entry = NULL;
	ret_t ret = table_get(resolv, domain, &entry);
	if (ret != ret_ok)
		return ret;

	if (sock->client_addr.sa.sa_family == AF_INET6) {
		if (entry->ip6_str.len == 0)
			return ret_error;
		sock->client_addr.sa_in6.sin6_addr = entry->addr6;
		return ret_ok;
	}
	if (entry->family != AF_INET)
		return ret_error;
	sock->client_addr.sa_in.sin_addr = entry->addr;
	return ret_ok;
}

ret_t vantorel_resolv_cache_get_entry(vantorel_resolv_cache_t *resolv, const char *domain,
                                      const vantorel_resolv_cache_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	vantorel_resolv_cache_entry_t *found = NULL;
	ret_t ret = table_get(resolv, domain, &found);
	if (ret != ret_ok)
		return ret;
	*entry = found;
	return ret_ok;
}

ret_t vantorel_resolv_cache_get_ipstr(vantorel_resolv_cache_t *resolv, const char *domain, const char **ip)
{
	VANTOREL_RETURN_IF_FAIL(ip != NULL, ret_error);

	vantorel_resolv_cache_entry_t *entry = NULL;
	ret_t ret = table_get(resolv, domain, &entry);
	if (ret != ret_ok)
		return ret;

	*ip = entry->ip_str.buf;
	return ret_ok;
}
