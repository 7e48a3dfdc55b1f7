/* The logger base: the interface every logger plug-in implements, and the
 * dispatching operations the server calls.
 *
 * A virtual server names its logger in its "logger" key; the plug-in's
 * constructor (of the form vantorel_logger_func_new_t) makes the logger
 * from that subtree, calls vantorel_logger_init_base and sets the
 * operations.  The server initialises the logger at start-up (opening its
 * outputs), hands it each finished or failed request, flushes it
 * periodically, and can reopen its outputs or put it into backup mode:
 * while in backup mode its flushes are skipped, so its lines gather in
 * memory (while the log files are rotated or copied); leaving backup mode
 * reopens the outputs and flushes what gathered.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_LOGGER_H
#define VANTOREL_LOGGER_H

#include <stddef.h>

#include "base/common.h"
#include "base/buffer.h"
#include "server/module.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

struct vantorel_logger_private {
	vantorel_boolean_t backup_mode;
};

typedef ret_t (*vantorel_logger_func_flush_t)        (vantorel_logger_t *logger);
typedef ret_t (*vantorel_logger_func_reopen_t)       (vantorel_logger_t *logger);
typedef ret_t (*vantorel_logger_func_write_access_t) (vantorel_logger_t *logger, vantorel_connection_t *conn);
typedef ret_t (*vantorel_logger_func_write_error_t)  (vantorel_logger_t *logger, vantorel_connection_t *conn);
typedef ret_t (*vantorel_logger_func_write_string_t) (vantorel_logger_t *logger, const char *text);

/* module.init opens the outputs; module.free releases what the kind
 * added (the base frees the record).  `module.props` is absent. */
struct vantorel_logger {
	vantorel_module_t                    module;
	struct vantorel_logger_private      *priv;      /* owned */
	vantorel_logger_func_flush_t         flush;
	vantorel_logger_func_reopen_t        reopen;
	vantorel_logger_func_write_access_t  write_access;
	vantorel_logger_func_write_error_t   write_error;
	vantorel_logger_func_write_string_t  write_string;
};

#define VANTOREL_LOGGER(x) ((vantorel_logger_t *)(x))

VANTOREL_EXPORT ret_t vantorel_logger_init_base       (vantorel_logger_t *logger, vantorel_plugin_info_t *info);
VANTOREL_EXPORT ret_t vantorel_logger_free            (vantorel_logger_t *logger);

VANTOREL_EXPORT ret_t vantorel_logger_init            (vantorel_logger_t *logger);
/* Does nothing in backup mode. */
VANTOREL_EXPORT ret_t vantorel_logger_flush           (vantorel_logger_t *logger);
VANTOREL_EXPORT ret_t vantorel_logger_reopen          (vantorel_logger_t *logger);
VANTOREL_EXPORT ret_t vantorel_logger_write_access    (vantorel_logger_t *logger, vantorel_connection_t *conn);
VANTOREL_EXPORT ret_t vantorel_logger_write_error     (vantorel_logger_t *logger, vantorel_connection_t *conn);
/* Formats and hands the text to write_string; an absent logger succeeds
 * without effect. */
VANTOREL_EXPORT ret_t vantorel_logger_write_string    (vantorel_logger_t *logger, const char *format, ...)
	VANTOREL_PRINTF(2, 3);

/* Non-zero turns backup mode on; 0 turns it off, reopens and flushes. */
VANTOREL_EXPORT ret_t vantorel_logger_set_backup_mode (vantorel_logger_t *logger, vantorel_boolean_t active);
VANTOREL_EXPORT ret_t vantorel_logger_get_backup_mode (vantorel_logger_t *logger, vantorel_boolean_t *active);

/* For logger kinds: appends `len` bytes of a field that came from a
 * client (request target, method, header value) with every control byte,
 * space, '"' and '%' written as "%XX" (upper-case hexadecimal), so that
 * no request can end a log line, forge another or shift the fields after
 * it; decoding the "%XX" once gives the bytes back.  An empty field is
 * written as "-". */
VANTOREL_EXPORT ret_t vantorel_logger_add_field       (vantorel_buffer_t *out, const char *text, size_t len);
/* The same for a field the line puts between double quotes: blanks are
 * kept as they are (a user agent's words), everything else is escaped
 * as above. */
VANTOREL_EXPORT ret_t vantorel_logger_add_quoted_field (vantorel_buffer_t *out, const char *text, size_t len);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_LOGGER_H */
