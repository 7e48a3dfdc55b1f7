/* Handlers: what produces the response to one request.
 *
 * A rule's configuration entry names a handler plug-in; the connection
 * makes one handler per request with the plug-in's constructor, and the
 * thread initialises it, asks it once for its header lines and steps it
 * until it reports the end.  Every handler embeds this record first.
 *
 * The constructor answers ret_ok, or ret_eagain after pointing the
 * connection's `request` at a new target (an internal restart); init may
 * answer ret_eagain to be called again at the next turn; step appends
 * body data and answers ret_ok (more follows), ret_eof_have_data (that
 * was the last), ret_eof (nothing more), ret_eagain (nothing yet),
 * ret_ok_and_sent (it wrote to the client itself) or ret_error;
 * add_headers appends complete lines, each ending in CR LF.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_HANDLER_H
#define VANTOREL_HANDLER_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/http.h"
#include "server/module.h"
#include "server/plugin.h"

VANTOREL_BEGIN_C_DECLS

/* What a handler can do (bit set). */
typedef enum {
	hsupport_nothing      = 0,
	hsupport_length       = 1,       /* its headers state the body length */
	hsupport_maybe_length = 1 << 1,  /* ... only when a Content-Length line is present */
	hsupport_range        = 1 << 2,  /* it serves byte ranges */
	hsupport_error        = 1 << 3,  /* it writes its own error pages */
	hsupport_full_headers = 1 << 4,  /* it writes every line but Connection and Transfer-Encoding */
	hsupport_skip_headers = 1 << 5   /* its output carries its own status line and head */
} vantorel_handler_support_t;

typedef ret_t (*vantorel_handler_func_init_t)        (vantorel_handler_t *hdl);
typedef ret_t (*vantorel_handler_func_free_t)        (vantorel_handler_t *hdl);
typedef ret_t (*vantorel_handler_func_step_t)        (vantorel_handler_t *hdl, vantorel_buffer_t *buffer);
typedef ret_t (*vantorel_handler_func_add_headers_t) (vantorel_handler_t *hdl, vantorel_buffer_t *buffer);

struct vantorel_handler {
	vantorel_module_t                    module;      /* init and free are the handler's */
	vantorel_handler_func_step_t         step;
	vantorel_handler_func_add_headers_t  add_headers;
	vantorel_connection_t               *connection;  /* not owned */
	cuint_t                              support;     /* vantorel_handler_support_t bits */
};

typedef struct {
	vantorel_module_props_t base;
	vantorel_http_method_t  valid_methods;
} vantorel_handler_props_t;

#define VANTOREL_HANDLER(x)       ((vantorel_handler_t *)(x))
#define VANTOREL_HANDLER_PROPS(x) ((vantorel_handler_props_t *)(x))
#define HANDLER_CONN(h)           (VANTOREL_HANDLER(h)->connection)

/* A plug-in's constructor calls init_base and then sets its operations
 * (module.init, module.free, step, add_headers) and `support`. */
VANTOREL_EXPORT ret_t vantorel_handler_init_base (vantorel_handler_t *hdl, vantorel_connection_t *conn,
                                                  vantorel_handler_props_t *props, vantorel_plugin_info_handler_t *info);

VANTOREL_EXPORT ret_t vantorel_handler_props_init_base (vantorel_handler_props_t *props,
                                                        vantorel_module_func_props_free_t free_func);
VANTOREL_EXPORT ret_t vantorel_handler_props_free_base (vantorel_handler_props_t *props);

/* Dispatch: a missing operation answers ret_error.  free calls the
 * handler's own free and then releases the record; a handler without
 * one cannot be released (ret_error, nothing freed). */
VANTOREL_EXPORT ret_t vantorel_handler_init        (vantorel_handler_t *hdl);
VANTOREL_EXPORT ret_t vantorel_handler_free        (vantorel_handler_t *hdl);
VANTOREL_EXPORT ret_t vantorel_handler_step        (vantorel_handler_t *hdl, vantorel_buffer_t *buffer);
VANTOREL_EXPORT ret_t vantorel_handler_add_headers (vantorel_handler_t *hdl, vantorel_buffer_t *buffer);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_HANDLER_H */
