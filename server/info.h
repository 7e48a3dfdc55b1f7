/* The build information report: what this build is, where it looks for
 * its plug-ins, and what it supports, printed to the standard output.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_INFO_H
#define VANTOREL_INFO_H

#include "base/common.h"
#include "server/plugin.h"
#include "server/plugin_loader.h"

VANTOREL_BEGIN_C_DECLS

/* Prints the report; the plug-in directories and the built-in plug-ins
 * are those of `loader` (a server's loader, once its configuration set
 * the directories). */
VANTOREL_EXPORT ret_t vantorel_info_build_print_loader (vantorel_plugin_loader_t *loader);

/* The same for the server `srv`, through its loader. */
VANTOREL_EXPORT ret_t vantorel_info_build_print        (vantorel_server_t *srv);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_INFO_H */
