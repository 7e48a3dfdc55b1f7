/* The configuration tree: nodes, path walks and the typed reads.
 *
 * A key path such as vserver!10!rule!100!match is walked one "!" segment
 * at a time from the node an operation starts at; each segment is looked
 * up among the children in list order with an exact comparison.  Adding
 * creates the missing segments at the end of their parent's list, so the
 * children keep the order in which the text first named them.
 *
 * The numeric reads keep the plain decimal reading that every configurable
 * object relies on (a leading integer, 0 when there is none), but they say
 * so on the standard error stream when that reading differs from what the
 * text seems to mean: a flag written as "yes" is false, "8k" is 8.  A
 * configuration that quietly loses a setting is worse than a noisy one. */
#include "base/config_node.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>

#include "base/ascii_private.h"
#include "base/config_private.h"

namespace {

constexpr char key_separator = '!';

constexpr std::string_view include_prefix     = "include";
constexpr std::string_view try_include_prefix = "try_include";

std::string_view view_of(const vantorel_buffer_t *buf)
{
	if (buf == NULL || buf->buf == NULL)
		return {};
	return std::string_view(buf->buf, buf->len);
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix)
{
	return vantorel_ascii::starts_with_lower(text, prefix);
}

/* The child of `parent` whose key is exactly `segment`, or NULL. */
vantorel_config_node_t *find_child(vantorel_config_node_t *parent, std::string_view segment)
{
	vantorel_list_t *i;
	vantorel_list_for_each(i, &parent->child) {
		vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		if (view_of(&child->key) == segment)
			return child;
	}
	return NULL;
}

/* Split the next segment off `rest`; `more` tells whether a "!" followed. */
void next_segment(std::string_view &rest, std::string_view &segment, bool &more)
{
	size_t cut = rest.find(key_separator);
	if (cut == std::string_view::npos) {
		segment = rest;
		rest = {};
		more = false;
	} else {
		segment = rest.substr(0, cut);
		rest = rest.substr(cut + 1);
		more = true;
	}
}

vantorel_config_node_t *walk(vantorel_config_node_t *conf, std::string_view key)
{
	vantorel_config_node_t *current = conf;
	std::string_view rest = key;
	std::string_view segment;
	bool more = true;
	while (more && current != NULL) {
		next_segment(rest, segment, more);
		current = find_child(current, segment);
	}
	return current;
}

/* The node at `key` for the read operations: NULL key means `conf`. */
ret_t resolve(vantorel_config_node_t *conf, const char *key, vantorel_config_node_t **found)
{
	if (key == NULL) {
		*found = conf;
		return ret_ok;
	}
	vantorel_config_node_t *node = walk(conf, key);
	if (node == NULL)
		return ret_not_found;
	*found = node;
	return ret_ok;
}

/* Move every child of `from` to the end of `to`. */
void move_children(vantorel_config_node_t *from, vantorel_list_t *to)
{
	while (!vantorel_list_empty(&from->child)) {
		vantorel_list_t *link = from->child.next;
		vantorel_list_del(link);
		vantorel_list_add_tail(link, to);
	}
}

ret_t set_value(vantorel_config_node_t *node, vantorel_buffer_t *val)
{
	if (val == &node->val && val->buf != NULL)
		return ret_ok;
	/* The new value may be a view over the old one: empty the value
	 * without writing into it, the append copies with memmove. */
	node->val.len = 0;
	std::string_view text = view_of(val);
	ret_t ret = text.empty() ? vantorel_buffer_ensure_size(&node->val, 1)
	                         : vantorel_buffer_add(&node->val, text.data(), text.size());
	if (ret != ret_ok) {
		if (node->val.buf != NULL)
			node->val.buf[0] = '\0';
		return ret;
	}
	/* A node that was given a value always has storage, even an empty one:
	 * that is what tells "key = " from an inner node. */
	node->val.buf[node->val.len] = '\0';
	return ret_ok;
}

ret_t add_pair(vantorel_config_node_t *conf, std::string_view key, vantorel_buffer_t *val)
{
	/* An empty segment ("a!!b", "a!", "") names a node nobody can mean:
	 * refuse it rather than hide a typing error in a nameless node. */
	std::string_view rest = key;
	std::string_view segment;
	bool more = true;
	while (more) {
		next_segment(rest, segment, more);
		if (segment.empty()) {
			fprintf(stderr, "Configuration key '%.*s' has an empty segment\n",
			        static_cast<int>(key.size()), key.data());
			return ret_error;
		}
	}

	vantorel_config_node_t *current = conf;
	rest = key;
	more = true;
	while (more) {
		next_segment(rest, segment, more);
		vantorel_config_node_t *child = find_child(current, segment);
		if (child == NULL) {
			if (vantorel_config_node_new(&child) != ret_ok)
				return ret_error;
			if (vantorel_buffer_add(&child->key, segment.data(), segment.size()) != ret_ok) {
				vantorel_config_node_free(child);
				return ret_error;
			}
			vantorel_list_add_tail(&child->entry, &current->child);
		}
		current = child;
	}
	return set_value(current, val) == ret_ok ? ret_ok : ret_error;
}

/* Full name of what a read looked at, for the warnings. */
std::string name_of(const vantorel_config_node_t *conf, const char *key)
{
	std::string name(view_of(&conf->key));
	if (key != NULL) {
		if (!name.empty())
			name += key_separator;
		name += key;
	}
	return name;
}

/* The leading decimal integer of a value, as the C library's decimal
 * conversion reads it, clamped to 32 bits, with what it had to ignore. */
struct number_reading {
	cint_t value        = 0;
	bool   no_digits    = true;
	bool   out_of_range = false;
	bool   text_after   = false;
};

bool is_c_space(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

number_reading read_number(std::string_view text)
{
	number_reading reading;
	size_t i = 0;
	while (i < text.size() && is_c_space(text[i]))
		i++;
	bool negative = false;
	if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
		negative = text[i] == '-';
		i++;
	}
	/* Magnitudes past 2^31 are all out of range; stop growing there. */
	constexpr int64_t limit = int64_t(1) << 32;
	int64_t magnitude = 0;
	size_t digits_start = i;
	while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
		if (magnitude < limit)
			magnitude = magnitude * 10 + (text[i] - '0');
		i++;
	}
	if (i == digits_start)
		return reading;
	reading.no_digits = false;

	int64_t value = negative ? -magnitude : magnitude;
	if (value > std::numeric_limits<cint_t>::max()) {
		value = std::numeric_limits<cint_t>::max();
		reading.out_of_range = true;
	} else if (value < std::numeric_limits<cint_t>::min()) {
		value = std::numeric_limits<cint_t>::min();
		reading.out_of_range = true;
	}
	reading.value = static_cast<cint_t>(value);

	while (i < text.size() && is_c_space(text[i]))
		i++;
	reading.text_after = i < text.size();
	return reading;
}

void warn_number(const vantorel_config_node_t *conf, const char *key, std::string_view text,
                 const number_reading &reading, bool is_flag)
{
	std::string name = name_of(conf, key);
	int length = static_cast<int>(text.size());
	if (reading.no_digits && is_flag)
		fprintf(stderr, "Warning: configuration key '%s': the value '%.*s' is not a number, "
		        "so the flag reads as 0 (off); write 1 to turn it on\n",
		        name.c_str(), length, text.data());
	else if (reading.no_digits)
		fprintf(stderr, "Warning: configuration key '%s': the value '%.*s' is not a number, "
		        "so it reads as 0\n", name.c_str(), length, text.data());
	else if (reading.out_of_range)
		fprintf(stderr, "Warning: configuration key '%s': the value '%.*s' is out of range, "
		        "so it reads as %d\n", name.c_str(), length, text.data(), int(reading.value));
	else
		fprintf(stderr, "Warning: configuration key '%s': the text after the number in '%.*s' "
		        "is ignored, so it reads as %d\n", name.c_str(), length, text.data(),
		        int(reading.value));
}

cint_t read_number_warning(const vantorel_config_node_t *conf, const char *key,
                           const vantorel_config_node_t *node, bool is_flag)
{
	std::string_view text = view_of(&node->val);
	number_reading reading = read_number(text);
	if (reading.no_digits || reading.out_of_range || reading.text_after) {
		try {
			warn_number(conf, key, text, reading, is_flag);
		} catch (const std::bad_alloc &) {
			/* The reading stands; only its warning is lost. */
		}
	}
	return reading.value;
}

/* Element callback of vantorel_config_node_convert_list. */
ret_t append_copy(char *element, void *param)
{
	vantorel_list_t *list = static_cast<vantorel_list_t *>(param);
	size_t length = strlen(element);
	char *copy = static_cast<char *>(malloc(length + 1));
	VANTOREL_RETURN_IF_NOMEM(copy);
	memcpy(copy, element, length + 1);
	ret_t ret = vantorel_list_add_tail_content(list, copy);
	if (ret != ret_ok)
		free(copy);
	return ret;
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_config_node_new(vantorel_config_node_t **conf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	vantorel_config_node_t *n = static_cast<vantorel_config_node_t *>(malloc(sizeof(*n)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_config_node_init(n);
	*conf = n;
	return ret_ok;
}

ret_t vantorel_config_node_init(vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	vantorel_list_init(&conf->entry);
	vantorel_list_init(&conf->child);
	vantorel_buffer_init(&conf->key);
	vantorel_buffer_init(&conf->val);
	return ret_ok;
}

ret_t vantorel_config_node_mrproper(vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);

	/* Without recursion: a key of many thousand segments builds a tree as
	 * deep, and releasing it must not run out of stack. */
	vantorel_list_t pending;
	vantorel_list_init(&pending);
	move_children(conf, &pending);
	while (!vantorel_list_empty(&pending)) {
		vantorel_list_t *link = pending.next;
		vantorel_list_del(link);
		vantorel_config_node_t *node = VANTOREL_LIST_ENTRY(link, vantorel_config_node_t, entry);
		move_children(node, &pending);
		vantorel_buffer_mrproper(&node->key);
		vantorel_buffer_mrproper(&node->val);
		free(node);
	}

	vantorel_buffer_mrproper(&conf->key);
	vantorel_buffer_mrproper(&conf->val);
	return ret_ok;
}

ret_t vantorel_config_node_free(vantorel_config_node_t *conf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	vantorel_config_node_mrproper(conf);
	vantorel_list_del(&conf->entry);
	free(conf);
	return ret_ok;
}

/* -------------------------------------------------------------- building */

ret_t vantorel_config_node_add_within(vantorel_config_node_t *conf, std::string_view key,
                                      vantorel_buffer_t *val, const vantorel_config_include_frame *reading)
{
	if (starts_with_ignoring_case(key, include_prefix))
		return vantorel_config_reader_include(conf, view_of(val), reading) == ret_ok ? ret_ok : ret_error;

	if (starts_with_ignoring_case(key, try_include_prefix))
		vantorel_config_reader_include(conf, view_of(val), reading);

	return add_pair(conf, key, val);
}

ret_t vantorel_config_node_add(vantorel_config_node_t *conf, const char *key, vantorel_buffer_t *val)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	return vantorel_config_node_add_within(conf, key, val, NULL);
}

ret_t vantorel_config_node_add_buf(vantorel_config_node_t *conf, vantorel_buffer_t *key, vantorel_buffer_t *val)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	return vantorel_config_node_add_within(conf, view_of(key), val, NULL);
}

/* -------------------------------------------------------------- querying */

ret_t vantorel_config_node_get(vantorel_config_node_t *conf, const char *key, vantorel_config_node_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	vantorel_config_node_t *node = walk(conf, key);
	if (node == NULL)
		return ret_not_found;
	*entry = node;
	return ret_ok;
}

ret_t vantorel_config_node_get_buf(vantorel_config_node_t *conf, vantorel_buffer_t *key, vantorel_config_node_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	vantorel_config_node_t *node = walk(conf, view_of(key));
	if (node == NULL)
		return ret_not_found;
	*entry = node;
	return ret_ok;
}

ret_t vantorel_config_node_read(vantorel_config_node_t *conf, const char *key, vantorel_buffer_t **buf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	vantorel_config_node_t *node;
	ret_t ret = resolve(conf, key, &node);
	if (ret != ret_ok)
		return ret;
	*buf = &node->val;
	return ret_ok;
}

ret_t vantorel_config_node_copy(vantorel_config_node_t *conf, const char *key, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	vantorel_config_node_t *node;
	ret_t ret = resolve(conf, key, &node);
	if (ret != ret_ok)
		return ret;
	return vantorel_buffer_add_buffer(buf, &node->val);
}

ret_t vantorel_config_node_read_int(vantorel_config_node_t *conf, const char *key, cint_t *num)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(num != NULL, ret_error);
	vantorel_config_node_t *node;
	ret_t ret = resolve(conf, key, &node);
	if (ret != ret_ok)
		return ret;
	*num = read_number_warning(conf, key, node, false);
	return ret_ok;
}

ret_t vantorel_config_node_read_long(vantorel_config_node_t *conf, const char *key, clong_t *num)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(num != NULL, ret_error);
	vantorel_config_node_t *node;
	ret_t ret = resolve(conf, key, &node);
	if (ret != ret_ok)
		return ret;
	*num = read_number_warning(conf, key, node, false);
	return ret_ok;
}

ret_t vantorel_config_node_read_bool(vantorel_config_node_t *conf, const char *key, vantorel_boolean_t *val)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(val != NULL, ret_error);
	vantorel_config_node_t *node;
	ret_t ret = resolve(conf, key, &node);
	if (ret != ret_ok)
		return ret;
	*val = read_number_warning(conf, key, node, true) != 0;
	return ret_ok;
}

ret_t vantorel_config_node_read_path(vantorel_config_node_t *conf, const char *key, vantorel_buffer_t **buf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	vantorel_config_node_t *node;
	ret_t ret = resolve(conf, key, &node);
	if (ret != ret_ok)
		return ret;
	if (vantorel_buffer_end_char(&node->val) != '/') {
		ret = vantorel_buffer_add_char(&node->val, '/');
		if (ret != ret_ok)
			return ret;
	}
	*buf = &node->val;
	return ret_ok;
}

ret_t vantorel_config_node_read_list(vantorel_config_node_t *conf, const char *key,
                                     vantorel_config_node_list_func_t func, void *param)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(func != NULL, ret_error);
	vantorel_config_node_t *node;
	ret_t ret = resolve(conf, key, &node);
	if (ret != ret_ok)
		return ret;

	vantorel_buffer_t *val = &node->val;
	if (val->buf == NULL)
		return ret_not_found;

	/* Each element is handed out in place: its comma becomes the element's
	 * terminator for the length of the call and is put back afterwards. */
	cuint_t position = 0;
	bool more = true;
	while (more) {
		while (position < val->len && val->buf[position] == ' ')
			position++;
		const void *comma = memchr(val->buf + position, ',', val->len - position);
		cuint_t end = comma ? cuint_t(static_cast<const char *>(comma) - val->buf) : val->len;
		more = comma != NULL;

		val->buf[end] = '\0';
		ret = func(val->buf + position, param);
		if (more)
			val->buf[end] = ',';
		if (ret != ret_ok)
			return ret;
		position = end + 1;
	}
	return ret_ok;
}

ret_t vantorel_config_node_convert_list(vantorel_config_node_t *conf, const char *key, vantorel_list_t *list)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(list != NULL, ret_error);
	return vantorel_config_node_read_list(conf, key, append_copy, list);
}

ret_t vantorel_config_node_while(vantorel_config_node_t *conf, vantorel_config_node_while_func_t func, void *data)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(func != NULL, ret_error);
	vantorel_list_t *i, *next;
	vantorel_list_for_each_safe(i, next, &conf->child) {
		ret_t ret = func(VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry), data);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}
