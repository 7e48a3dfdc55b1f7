/* The records of the test plug-ins that the virtual-server tests load:
 * each keeps what it was configured with, so a test can see it.
 *
 *   vs_handler  handler; configure makes vs_handler_props_t from the
 *               "greeting" key; accepts GET and HEAD
 *   vs_bare     handler record without a constructor
 *   vs_logger   logger; keeps the "file" key of its node
 *   vs_rule     rule; keeps the "pattern" key of its match node; a
 *               pattern of "fail" fails its configure
 *   vs_basic    validator offering Basic only; configure counts calls
 *   vs_auth     validator offering Basic and Digest, no configure
 *   vs_encoder  encoder */
#ifndef VANTOREL_TESTS_VS_PLUGINS_H
#define VANTOREL_TESTS_VS_PLUGINS_H

#include "base/buffer.h"
#include "server/logger.h"
#include "server/module.h"
#include "server/rule.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_module_props_t base;
	vantorel_buffer_t       greeting;
} vs_handler_props_t;

typedef struct {
	vantorel_logger_t logger;
	vantorel_buffer_t file;
} vs_logger_t;

typedef struct {
	vantorel_rule_t   rule;
	vantorel_buffer_t pattern;
} vs_rule_t;

VANTOREL_END_C_DECLS

#endif
