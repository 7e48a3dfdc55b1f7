/* Checks of a configuration tree beyond what reading it needs.
 *
 * Reading a configuration accepts settings that can only fail request by
 * request once the server runs: authentication without its methods, a
 * relative document root, a host name written as a domain's value.  These
 * checks find them before anything is served and name the key and the
 * file at fault.  The key checks run whenever a server reads its
 * configuration; the checks against the machine (directories and files
 * that must exist) are asked for by the server executable, at start-up
 * and for -t, since a configuration may be read on one machine for
 * another.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_CONFIG_CHECK_H
#define VANTOREL_CONFIG_CHECK_H

#include "base/common.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	vantorel_config_check_keys  = 1,  /* settings that cannot work, whatever the machine */
	vantorel_config_check_paths = 2   /* directories and files the settings name */
} vantorel_config_check_t;

/* Checks `tree`, read from `source` (a file name, or a description of
 * the text), for the kinds in `checks` (bits of vantorel_config_check_t).
 * Errors and warnings go to the standard error stream; ret_error when at
 * least one error was found, ret_ok otherwise (warnings included). */
VANTOREL_EXPORT ret_t vantorel_config_check (vantorel_config_node_t *tree, const char *source, int checks);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_CONFIG_CHECK_H */
