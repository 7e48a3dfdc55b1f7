/* The file handler's listing of a directory without an index file: when
 * the rule sets "handler!dirlist = 1", such a directory is answered by the
 * "dirlist" handler plug-in (its own keys below "handler!dirlist")
 * instead of 403.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGINS_FILE_LISTING_H
#define VANTOREL_PLUGINS_FILE_LISTING_H

#include "base/common.h"
#include "base/config_node.h"
#include "server/handler.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

struct vantorel_file_listing;

/* Reads "dirlist" below the file handler's keys `conf`: *listing stays
 * NULL unless it is 1, and the "dirlist" plug-in must then be found. */
ret_t vantorel_file_listing_configure (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                       struct vantorel_file_listing **listing);
ret_t vantorel_file_listing_free      (struct vantorel_file_listing *listing);

/* Makes the listing the connection's handler in place of `file` (which
 * is freed) and initialises it; its result is the answer of the file
 * handler's initialisation. */
ret_t vantorel_file_listing_take_over (struct vantorel_file_listing *listing, vantorel_handler_t *file);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGINS_FILE_LISTING_H */
