/* Connection-information records and their text form in the
 * administration protocol: the key table, building a record for a reply
 * and the percent-encoding that keeps values from breaking the record
 * syntax (see connection_info.h for the rules). */
#include "admin/connection_info.h"

#include <array>
#include <cstdlib>
#include <string_view>

#include "base/ascii_private.h"

namespace {

/* The keys of a record, in the order of its fields. */
struct field_t {
	std::string_view                      key;
	vantorel_buffer_t vantorel_connection_info_t::*member;
};

constexpr std::array<field_t, 10> fields = {{
	{"id",         &vantorel_connection_info_t::id},
	{"phase",      &vantorel_connection_info_t::phase},
	{"request",    &vantorel_connection_info_t::request},
	{"rx",         &vantorel_connection_info_t::rx},
	{"tx",         &vantorel_connection_info_t::tx},
	{"total_size", &vantorel_connection_info_t::total_size},
	{"ip",         &vantorel_connection_info_t::ip},
	{"percent",    &vantorel_connection_info_t::percent},
	{"handler",    &vantorel_connection_info_t::handler},
	{"icon",       &vantorel_connection_info_t::icon},
}};

/* Bytes that would end a piece or a record, start one, or end the reply
 * line, and the escape character itself. */
constexpr bool must_escape(unsigned char c)
{
	return c == ',' || c == '[' || c == ']' || c == '=' || c == '%' || c == '\r' || c == '\n';
}

using vantorel_ascii::hex_value;

} // namespace

ret_t vantorel_connection_info_new(vantorel_connection_info_t **info)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);

	auto *n = static_cast<vantorel_connection_info_t *>(malloc(sizeof(vantorel_connection_info_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_list_init(&n->list_node);
	for (const field_t &f : fields)
		vantorel_buffer_init(&(n->*f.member));
	*info = n;
	return ret_ok;
}

ret_t vantorel_connection_info_free(vantorel_connection_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);

	for (const field_t &f : fields)
		vantorel_buffer_mrproper(&(info->*f.member));
	free(info);
	return ret_ok;
}

ret_t vantorel_connection_info_add_escaped(vantorel_buffer_t *buf, const char *value, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(value != NULL || len == 0, ret_error);

	static const char hex[] = "0123456789ABCDEF";
	cuint_t start = 0;
	for (cuint_t i = 0; i < len; i++) {
		unsigned char c = static_cast<unsigned char>(value[i]);
		if (!must_escape(c))
			continue;
		/* The run of plain bytes before it in one piece. */
		ret_t ret = vantorel_buffer_add(buf, value + start, i - start);
		if (ret != ret_ok)
			return ret;
		const char escaped[3] = {'%', hex[c >> 4], hex[c & 0x0f]};
		ret = vantorel_buffer_add(buf, escaped, sizeof(escaped));
		if (ret != ret_ok)
			return ret;
		start = i + 1;
	}
	return vantorel_buffer_add(buf, value + start, len - start);
}

ret_t vantorel_connection_info_add_unescaped(vantorel_buffer_t *buf, const char *text, cuint_t len)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(text != NULL || len == 0, ret_error);

	ret_t ret = vantorel_buffer_ensure_addlen(buf, len);
	if (ret != ret_ok)
		return ret;
	for (cuint_t i = 0; i < len; i++) {
		char c = text[i];
		if (c == '%' && len - i > 2) {
			int high = hex_value(text[i + 1]);
			int low  = hex_value(text[i + 2]);
			if (high >= 0 && low >= 0) {
				c = char(high * 16 + low);
				i += 2;
			}
		}
		ret = vantorel_buffer_add_char(buf, c);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t vantorel_connection_info_set_field(vantorel_connection_info_t *info,
                                         const char *key, cuint_t key_len,
                                         const char *value, cuint_t value_len)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL || key_len == 0, ret_error);

	std::string_view name(key == NULL ? "" : key, key_len);
	for (const field_t &f : fields) {
		if (f.key == name)
			return vantorel_connection_info_add_unescaped(&(info->*f.member), value, value_len);
	}
	return ret_not_found;
}

ret_t vantorel_connection_info_build_record(vantorel_connection_info_t *info, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	ret_t ret = vantorel_buffer_add_char(buf, '[');
	bool first = true;
	for (const field_t &f : fields) {
		const vantorel_buffer_t &value = info->*f.member;
		if (ret != ret_ok)
			return ret;
		if (value.len == 0)
			continue;
		if (!first)
			ret = vantorel_buffer_add_char(buf, ',');
		first = false;
		if (ret == ret_ok)
			ret = vantorel_buffer_add(buf, f.key.data(), f.key.size());
		if (ret == ret_ok)
			ret = vantorel_buffer_add_char(buf, '=');
		if (ret == ret_ok)
			ret = vantorel_connection_info_add_escaped(buf, value.buf, value.len);
	}
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add_char(buf, ']');
}
