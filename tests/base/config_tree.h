/* Helpers shared by the configuration tests: a tree released at scope end,
 * text reading from a std::string, and a flat dump of what a tree holds. */
#ifndef VANTOREL_TESTS_CONFIG_TREE_H
#define VANTOREL_TESTS_CONFIG_TREE_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/config_node.h"
#include "base/config_reader.h"
#include "tests/support/support.h"

namespace vantorel_test {

struct Tree {
	vantorel_config_node_t root;
	Tree() { vantorel_config_node_init(&root); }
	~Tree() { vantorel_config_node_mrproper(&root); }
	Tree(const Tree &) = delete;
	Tree &operator=(const Tree &) = delete;

	ret_t parse(const std::string &text)
	{
		Buf buf(text);
		return vantorel_config_reader_parse_string(&root, &buf);
	}

	ret_t parse_path(const std::string &path)
	{
		Buf buf(path);
		return vantorel_config_reader_parse(&root, &buf);
	}

	ret_t add(const std::string &key, const std::string &value)
	{
		Buf val(value);
		return vantorel_config_node_add(&root, key.c_str(), &val);
	}

	/* The value at `key`, or nothing when the path is missing. */
	std::optional<std::string> value(const char *key)
	{
		vantorel_buffer_t *val;
		if (vantorel_config_node_read(&root, key, &val) != ret_ok)
			return std::nullopt;
		return str(*val);
	}

	/* Every node that holds a value, in tree order, as "path=value;". */
	std::string dump() const
	{
		std::string out;
		dump_children(&root, "", out);
		return out;
	}

private:
	static void dump_children(const vantorel_config_node_t *node, const std::string &prefix, std::string &out)
	{
		const vantorel_list_t *i;
		vantorel_list_for_each(i, &node->child) {
			const vantorel_config_node_t *child = VANTOREL_LIST_ENTRY(i, const vantorel_config_node_t, entry);
			std::string path = prefix + str(child->key);
			if (child->val.buf != NULL)
				out += path + "=" + str(child->val) + ";";
			dump_children(child, path + "!", out);
		}
	}
};

} // namespace vantorel_test

#endif
