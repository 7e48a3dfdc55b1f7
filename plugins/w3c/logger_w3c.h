/* The "w3c" logger: one line per request in the W3C extended log file
 * format, with the fields time, method and URI, after the format's header
 * lines.
 *
 * A virtual server selects it with "logger = w3c"; the output is a log
 * writer (server/logger_writer.h) configured from the "all" child of the
 * logger's node (the system log by default):
 *
 *   vserver!1!logger = w3c
 *   vserver!1!logger!all!type = file
 *   vserver!1!logger!all!filename = /var/log/vantorel/access.log
 *
 * Output, lines ending in one line feed:
 *
 *   #Version: 1.0                        written once per logger object,
 *   #Date: 21-Dec-2026 12:49:15          before its first line (also not
 *   #Fields: time cs-method cs-uri       again after a reopen)
 *   12:49:15 GET /index.html             a finished request
 *   12:49:16 [error] GET /missing        a failed request
 *
 * Times are the local time of the cached clock.  The URI is the request
 * as first received, before any rewriting.  Method and URI are logged
 * with control bytes, space, '"' and '%' written as "%XX", so a request
 * cannot end a line or forge one; a field that is missing (a request
 * refused before its head was understood) is written as "-".
 *
 * Access lines gather in memory until the periodic flush; error lines are
 * flushed at once.  Every flush goes through the logger base, so that
 * nothing is written while the logger is in backup mode.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_LOGGER_W3C_H
#define VANTOREL_LOGGER_W3C_H

#include <time.h>

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"
#include "server/logger.h"
#include "server/logger_writer.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_logger_t        logger;
	vantorel_boolean_t       header_added;
	time_t                   now_time;     /* the second now_buf was built for; -1 at first */
	vantorel_buffer_t        now_buf;      /* "HH:MM:SS " of now_time */
	vantorel_logger_writer_t writer;
} vantorel_logger_w3c_t;

#define VANTOREL_LOGGER_W3C(x) ((vantorel_logger_w3c_t *)(x))

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_t vantorel_w3c_info;

/* The operations take the base record, so that they fit the logger's
 * slots as they are; init_base fills the kind's own fields. */

VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_w3c_init          (vantorel_plugin_loader_t *loader);

VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_new           (vantorel_logger_t **logger, vantorel_config_node_t *config);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_init_base     (vantorel_logger_w3c_t *logger, vantorel_config_node_t *config);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_init          (vantorel_logger_t     *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_free          (vantorel_logger_t     *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_flush         (vantorel_logger_t     *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_reopen        (vantorel_logger_t     *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_write_access  (vantorel_logger_t     *logger, vantorel_connection_t *conn);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_write_error   (vantorel_logger_t     *logger, vantorel_connection_t *conn);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_w3c_write_string  (vantorel_logger_t     *logger, const char *string);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_LOGGER_W3C_H */
