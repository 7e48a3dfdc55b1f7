/* Access lists of single addresses and subnets.
 *
 * Items are checked strictly when they are added, because a list that
 * reads a bad item loosely can allow far more than the administrator
 * wrote: an address must be a full dotted quad, and a mask either a prefix
 * length of one or two digits up to 32 or a full dotted mask.  An empty or
 * unreadable mask is an error, never the prefix length 0 that would let
 * every address in.
 *
 * New items go to the head of their list, so the most recent item is
 * tested first. */
#include "base/access.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/resolv_cache.h"

namespace {

constexpr size_t longest_ipv4_text = 15; /* 255.255.255.255 */

bool has_letter(std::string_view text)
{
	for (char c : text)
		if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
			return true;
	return false;
}

bool has(std::string_view text, char c)
{
	return text.find(c) != std::string_view::npos;
}

size_t address_size(int family)
{
	return family == AF_INET6 ? 16 : 4;
}

/* Reads an address text into `item`: IPv6 when it has a colon. */
ret_t parse_address(const std::string &text, ip_item_t *item)
{
	memset(&item->ip, 0, sizeof(item->ip));
	if (has(text, ':')) {
		item->type = ipv6;
		return inet_pton(AF_INET6, text.c_str(), &item->ip.ip6) == 1 ? ret_ok : ret_error;
	}
	item->type = ipv4;
	if (text.size() > longest_ipv4_text)
		return ret_error;
	return inet_pton(AF_INET, text.c_str(), &item->ip.ip4) == 1 ? ret_ok : ret_error;
}

/* Reads a mask text for an address of `type`: a prefix length (up to 32
 * bits for IPv4, 128 for IPv6), or a mask written as an address of the
 * same family. */
ret_t parse_mask(const std::string &text, ip_type_t type, ip_t *mask)
{
	memset(mask, 0, sizeof(*mask));
	if (has(text, ':'))
		return type == ipv6 && inet_pton(AF_INET6, text.c_str(), &mask->ip6) == 1 ? ret_ok : ret_error;
	if (has(text, '.'))
		return type == ipv4 && inet_pton(AF_INET, text.c_str(), &mask->ip4) == 1 ? ret_ok : ret_error;

	if (text.empty() || text.size() > (type == ipv6 ? 3u : 2u))
		return ret_error;
	unsigned int bits = 0;
	for (char c : text) {
		if (c < '0' || c > '9')
			return ret_error;
		bits = bits * 10 + (unsigned int)(c - '0');
	}
	if (bits > address_size(type) * 8)
		return ret_error;

	for (unsigned int i = 0; i < bits; i++)
		mask->bytes[i / 8] |= (unsigned char)(0x80u >> (i % 8));
	return ret_ok;
}

/* Whether the masked bytes of two addresses of `family` agree. */
bool same_network(const unsigned char *a, const unsigned char *b, const unsigned char *mask, int family)
{
	for (size_t i = 0; i < address_size(family); i++) {
		if ((a[i] & mask[i]) != (b[i] & mask[i]))
			return false;
	}
	return true;
}

void print_invalid_address(const std::string &text)
{
	VANTOREL_PRINT_AT("IP address '%s' seems to be invalid\n", text.c_str());
}

ret_t add_ip(vantorel_access_t *entry, const std::string &text)
{
	ip_item_t item;
	memset(&item, 0, sizeof(item));
	if (parse_address(text, &item) != ret_ok) {
		print_invalid_address(text);
		return ret_error;
	}

	auto *n = static_cast<ip_item_t *>(malloc(sizeof(ip_item_t)));
	VANTOREL_RETURN_IF_FAIL(n != NULL, ret_error);
	*n = item;
	vantorel_list_add(&n->node, &entry->list_ips);
	return ret_ok;
}

ret_t add_subnet(vantorel_access_t *entry, const std::string &address, const std::string &mask_text)
{
	subnet_item_t item;
	memset(&item, 0, sizeof(item));
	if (parse_address(address, &item.base) != ret_ok) {
		print_invalid_address(address);
		return ret_error;
	}
	if (parse_mask(mask_text, item.base.type, &item.mask) != ret_ok) {
		VANTOREL_PRINT_AT("Netmask '%s' seems to be invalid\n", mask_text.c_str());
		return ret_error;
	}

	auto *n = static_cast<subnet_item_t *>(malloc(sizeof(subnet_item_t)));
	VANTOREL_RETURN_IF_FAIL(n != NULL, ret_error);
	*n = item;
	vantorel_list_add(&n->base.node, &entry->list_subnets);
	return ret_ok;
}

ret_t add_host_name(vantorel_access_t *entry, const std::string &name)
{
	vantorel_resolv_cache_t *resolv = NULL;
	ret_t ret = vantorel_resolv_cache_get_default(&resolv);
	if (ret != ret_ok)
		return ret;

	/* A peer is matched within its own family: a name stands for its
	 * first address of each. */
	const vantorel_resolv_cache_entry_t *found = NULL;
	ret = vantorel_resolv_cache_get_entry(resolv, name.c_str(), &found);
	if (ret != ret_ok)
		return ret;
	if (found->family == AF_INET)
		ret = add_ip(entry, found->ip_str.buf);
	if (ret == ret_ok && found->ip6_str.len > 0)
		ret = add_ip(entry, found->ip6_str.buf);
	return ret;
}

void free_items(vantorel_list_t *head)
{
	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe(i, tmp, head) {
		vantorel_list_del(i);
		free(i);
	}
}

/* Refuses a family no list can hold; answers whether the family is the
 * peer's one. */
ret_t check_family(const ip_item_t *item, int family, bool *same)
{
	*same = (int)item->type == family;
	if (*same && family != AF_INET && family != AF_INET6) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	return ret_ok;
}

} // namespace

ret_t vantorel_access_new(vantorel_access_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	auto *n = static_cast<vantorel_access_t *>(malloc(sizeof(vantorel_access_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_list_init(&n->list_ips);
	vantorel_list_init(&n->list_subnets);
	*entry = n;
	return ret_ok;
}

ret_t vantorel_access_free(vantorel_access_t *entry)
{
	if (entry == NULL)
		return ret_ok;
	free_items(&entry->list_ips);
	free_items(&entry->list_subnets);
	free(entry);
	return ret_ok;
}

ret_t vantorel_access_add(vantorel_access_t *entry, const char *ip_or_subnet)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL && ip_or_subnet != NULL, ret_error);

	std::string text(ip_or_subnet);
	size_t      separator = text.find_first_of("/\\");

	if (separator != std::string::npos) {
		std::string address = text.substr(0, separator);
		std::string mask    = text.substr(separator + 1);
		/* A full-length prefix is one address. */
		if ((mask == "32" && has(text, '.')) || (mask == "128" && has(text, ':')))
			return add_ip(entry, address);
		return add_subnet(entry, address, mask);
	}

	/* A host name has letters; an IPv6 text may have some too, and is
	 * refused as an address rather than looked up. */
	if (has_letter(text) && !has(text, ':'))
		return add_host_name(entry, text);
	return add_ip(entry, text);
}

ret_t vantorel_access_ip_match(vantorel_access_t *entry, vantorel_socket_t *sock)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL && sock != NULL, ret_error);

	int                  family = sock->client_addr.sa.sa_family;
	const unsigned char *peer   = family == AF_INET6
		? (const unsigned char *)&sock->client_addr.sa_in6.sin6_addr
		: (const unsigned char *)&sock->client_addr.sa_in.sin_addr;
	static const unsigned char all_ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
	                                           0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
	vantorel_list_t *i;
	bool             same;

	vantorel_list_for_each(i, &entry->list_ips) {
		auto *item = VANTOREL_LIST_ENTRY(i, ip_item_t, node);
		if (check_family(item, family, &same) != ret_ok)
			return ret_error;
		if (same && same_network(item->ip.bytes, peer, all_ones, family))
			return ret_ok;
	}

	vantorel_list_for_each(i, &entry->list_subnets) {
		auto *item = VANTOREL_LIST_ENTRY(i, subnet_item_t, base.node);
		if (check_family(&item->base, family, &same) != ret_ok)
			return ret_error;
		if (same && same_network(item->base.ip.bytes, peer, item->mask.bytes, family))
			return ret_ok;
	}

	return ret_not_found;
}

ret_t vantorel_access_print_debug(vantorel_access_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	char             address[INET6_ADDRSTRLEN];
	char             mask[INET6_ADDRSTRLEN];
	vantorel_list_t *i;

	printf("IPs: ");
	vantorel_list_for_each(i, &entry->list_ips) {
		auto *item = VANTOREL_LIST_ENTRY(i, ip_item_t, node);
		inet_ntop((int)item->type, item->ip.bytes, address, sizeof(address));
		printf("%s ", address);
	}
	printf("\n");

	printf("Subnets: ");
	vantorel_list_for_each(i, &entry->list_subnets) {
		auto *item = VANTOREL_LIST_ENTRY(i, subnet_item_t, base.node);
		inet_ntop((int)item->base.type, item->base.ip.bytes, address, sizeof(address));
		inet_ntop((int)item->base.type, item->mask.bytes, mask, sizeof(mask));
		printf("%s/%s ", address, mask);
	}
	printf("\n");
	return ret_ok;
}
