/* What the configuration tree and its reader share inside the base library.
 *
 * Reading is recursive: a text line may be an include, which reads another
 * file into the tree, whose lines may include again.  The chain of paths
 * being read travels down that recursion so that a file or directory that
 * includes itself is refused, and so that nesting has a fixed depth. */
#ifndef VANTOREL_CONFIG_PRIVATE_H
#define VANTOREL_CONFIG_PRIVATE_H

#include <string>
#include <string_view>

#include "base/config_node.h"

/* Deepest chain of files and directories being read at once. */
constexpr int vantorel_config_include_depth_max = 32;

/* One file or directory being read; `outer` is the one that included it. */
struct vantorel_config_include_frame {
	std::string                                 name;      /* as written */
	std::string                                 identity;  /* canonical path */
	const vantorel_config_include_frame        *outer;
	int                                         depth;
};

/* vantorel_config_node_add with the chain of paths being read. */
ret_t vantorel_config_node_add_within (vantorel_config_node_t *conf, std::string_view key,
                                       vantorel_buffer_t *val, const vantorel_config_include_frame *reading);

/* Read a file or directory into `conf`, refusing loops and deep nesting. */
ret_t vantorel_config_reader_include  (vantorel_config_node_t *conf, std::string_view path,
                                       const vantorel_config_include_frame *reading);

/* vantorel_config_reader_parse_string with the chain of paths being read. */
ret_t vantorel_config_reader_parse_text (vantorel_config_node_t *conf, vantorel_buffer_t *text,
                                         const vantorel_config_include_frame *reading);

#endif /* VANTOREL_CONFIG_PRIVATE_H */
