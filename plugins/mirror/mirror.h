/* Handler plug-in "mirror": a reverse proxy.
 *
 * Each request is passed on to a back-end source that the rule's balancer
 * chooses, and the back end's answer is streamed back to the client as
 * it arrives.  What goes to the back end is the request as parsed, never
 * the client's bytes as such: the request line, the end-to-end headers
 * (hop-by-hop ones such as Connection, Keep-Alive, TE, Transfer-Encoding,
 * Upgrade and Proxy-Authorization are left out), "X-Forwarded-For" with
 * the client's address added, and the body with its exact
 * Content-Length (a chunked request body, decoded by the server, goes on
 * with its length).  Bytes of a following request never reach the back
 * end.
 *
 * The answer's own framing (Content-Length, chunked, or until the back
 * end closes) tells where it ends, so that both connections can be kept
 * for further requests.  The relay holds one piece of at most 8 KiB per
 * exchange: the back end is read no faster than the client takes the
 * answer.
 *
 * Failures: no source, or none that accepts the connection: 502; a back
 * end that sends no valid answer head: 502; no answer within the
 * server's time-out: 504; a back end that ends in the middle of an
 * answer ends the client connection too (never a short body passed for
 * whole).  A kept-alive back-end connection that fails before any byte
 * of the answer is replaced by a fresh one for a request without a body.
 *
 * Keys of the handler's node: "balancer" (the balancer plug-in and its
 * node, server/balancer.h), "allow_upgrade" (a number; non-zero lets a
 * request's "Upgrade" through, and a 101 answer turns the two connections
 * into a two-way tunnel until either side closes; off by default, when
 * an "Upgrade" stays here and a 101 answer is a bad gateway).
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_PLUGIN_MIRROR_H
#define VANTOREL_PLUGIN_MIRROR_H

#include "base/common.h"
#include "base/socket.h"
#include "server/balancer.h"
#include "server/handler.h"
#include "server/plugin_loader.h"
#include "server/source.h"

VANTOREL_BEGIN_C_DECLS

typedef struct {
	vantorel_handler_props_t  base;
	vantorel_balancer_t      *balancer;        /* owned */
	/* Beyond the documented record. */
	vantorel_boolean_t        allow_upgrade;
} vantorel_handler_mirror_props_t;

typedef enum {
	hmirror_phase_connect      = 0,
	hmirror_phase_send_headers = 1,
	hmirror_phase_send_post    = 2,
	hmirror_phase_read_answer  = 3    /* waiting for the answer's head */
} vantorel_handler_mirror_phase_t;

struct vantorel_mirror_exchange;

typedef struct {
	vantorel_handler_t               base;
	vantorel_socket_t                socket;       /* to the back end (owned) */
	vantorel_source_t               *src_ref;      /* not owned */
	vantorel_handler_mirror_phase_t  phase;
	cint_t                           header_sent;  /* bytes of the forwarded head written */
	cint_t                           post_sent;
	cint_t                           post_len;
	/* Beyond the documented record: the exchange's state (mirror.cpp). */
	struct vantorel_mirror_exchange *exchange;
} vantorel_handler_mirror_t;

#define VANTOREL_HANDLER_MIRROR(x)       ((vantorel_handler_mirror_t *)(x))
#define VANTOREL_HANDLER_MIRROR_PROPS(x) ((vantorel_handler_mirror_props_t *)(x))

VANTOREL_PLUGIN_EXPORT extern vantorel_plugin_info_handler_t vantorel_mirror_info;

VANTOREL_PLUGIN_EXPORT void  vantorel_plugin_mirror_init          (vantorel_plugin_loader_t *loader);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_mirror_new          (vantorel_handler_t **hdl, vantorel_connection_t *cnt,
                                                                   vantorel_module_props_t *props);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_mirror_configure    (vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                                   vantorel_module_props_t **props);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_mirror_init         (vantorel_handler_mirror_t *hdl);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_mirror_step         (vantorel_handler_mirror_t *hdl, vantorel_buffer_t *buffer);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_mirror_add_headers  (vantorel_handler_mirror_t *hdl, vantorel_buffer_t *buffer);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_mirror_free         (vantorel_handler_mirror_t *hdl);
VANTOREL_PLUGIN_EXPORT ret_t vantorel_handler_mirror_props_free   (vantorel_handler_mirror_props_t *props);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_PLUGIN_MIRROR_H */
