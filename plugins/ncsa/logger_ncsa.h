/* The "ncsa" logger: access lines in the NCSA common log format, or in
 * the combined format (the common format followed by the referring page
 * and the user agent) when `combined` is set, as the "combined" logger
 * does (plugins/combined/logger_combined.h), which links against this
 * plug-in and uses its record and operations as they are.
 *
 * Configuration (children of the virtual server's "logger" node, each a
 * log writer subtree with the keys of server/logger_writer.h):
 *   "access"  where access lines go (the system log by default)
 *   "error"   where error lines go; without it there is no error log, and
 *             failed requests are in the access log only
 *
 *   vserver!1!logger = ncsa
 *   vserver!1!logger!access!type = file
 *   vserver!1!logger!access!filename = /var/log/vantorel/access.log
 *   vserver!1!logger!error!type = file
 *   vserver!1!logger!error!filename = /var/log/vantorel/error.log
 *
 * Access line (one per request, failed ones included):
 *   HOST - USER [DD/Mon/YYYY:HH:MM:SS +ZZZZ] "METHOD URI VERSION" STATUS BYTES
 * and, combined:
 *   ... STATUS BYTES "REFERER" "USER-AGENT"
 * HOST is the client's address, USER the name the client authenticated
 * with, the time the local time of the cached clock with its offset from
 * UTC, URI the request as first received with its query string, BYTES
 * what was sent to the client.  Error line (failed requests only):
 *   [DD/Mon/YYYY:HH:MM:SS +ZZZZ] [error] [client HOST] STATUS "METHOD URI VERSION"
 *
 * Every field that came from the client is written with control bytes,
 * space, '"' and '%' as "%XX", so that a request cannot end a line, forge
 * one or shift the fields (only the referring page and the user agent,
 * which stand between quotes of their own, keep their blanks); a field
 * that is missing or empty is "-".
 * Access lines gather in memory until the periodic flush; a failed
 * request's lines are flushed at once, through the logger base, so that
 * nothing is written while the logger is in backup mode.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_LOGGER_NCSA_H
#define VANTOREL_LOGGER_NCSA_H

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
	vantorel_boolean_t       combined;       /* write the combined format */
	clong_t                  tz;             /* minutes east of UTC of now_time's local time */
	time_t                   now_time;       /* the second now_dtm was built for; -1 at first */
	vantorel_buffer_t        now_dtm;        /* "DD/Mon/YYYY:HH:MM:SS +ZZZZ" */
	vantorel_buffer_t        referer;        /* scratch: the request's Referer */
	vantorel_buffer_t        useragent;      /* scratch: the request's User-Agent */
	vantorel_logger_writer_t writer_access;
	vantorel_logger_writer_t writer_error;

	/* Follows the shared fields: whether "error" was configured. */
	vantorel_boolean_t       error_log;
} vantorel_logger_ncsa_t;

#define VANTOREL_LOGGER_NCSA(x) ((vantorel_logger_ncsa_t *)(x))

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_t vantorel_ncsa_info;

VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_ncsa_init          (vantorel_plugin_loader_t *loader);

VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_new           (vantorel_logger_t **logger, vantorel_config_node_t *config);

/* Fills every field but the base and `combined` from the "logger" node;
 * a negative result is a failure (reported). */
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_init_base     (vantorel_logger_ncsa_t *logger, vantorel_config_node_t *config);

/* The operations take the base record, so that they fit the logger's
 * slots as they are. */
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_init          (vantorel_logger_t *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_free          (vantorel_logger_t *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_flush         (vantorel_logger_t *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_reopen        (vantorel_logger_t *logger);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_write_access  (vantorel_logger_t *logger, vantorel_connection_t *conn);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_write_error   (vantorel_logger_t *logger, vantorel_connection_t *conn);
/* Free text goes to the error log, or to the access log without one. */
VANTOREL_PLUGIN_EXPORT ret_t vantorel_logger_ncsa_write_string  (vantorel_logger_t *logger, const char *string);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_LOGGER_NCSA_H */
