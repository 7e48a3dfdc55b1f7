/* The configuration reader: configuration text into a configuration tree.
 *
 * The text is lines of  key!path = value  (conf/README.md describes the
 * format); it may come from a string, a file or every file of a directory,
 * and may include further files and directories.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONFIG_READER_H
#define VANTOREL_CONFIG_READER_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

/* Read the text into `conf`.  The text's line breaks are overwritten with
 * zero bytes.  ret_ok or ret_error; on error the pairs stored before the
 * failing line stay in the tree. */
VANTOREL_EXPORT ret_t vantorel_config_reader_parse_string (vantorel_config_node_t *conf, vantorel_buffer_t *buf);

/* Read a file, or every file of a directory (in name order), into `conf`. */
VANTOREL_EXPORT ret_t vantorel_config_reader_parse        (vantorel_config_node_t *conf, vantorel_buffer_t *path);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONFIG_READER_H */
