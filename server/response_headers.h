/* Response headers of the site's own: a rule's "header!NAME = VALUE" keys
 * (Cache-Control, Strict-Transport-Security, Content-Security-Policy...)
 * go out on every answer of the rule, error pages included, in place of
 * any line of the same name that the server or the handler wrote.
 *
 * They are checked when the configuration is read: a name is an HTTP
 * token, a value holds no CR, LF, NUL or other control byte (tabs
 * excepted), and the lines that frame the message (Content-Length,
 * Transfer-Encoding, Connection, Keep-Alive, Upgrade, Trailer) are the
 * server's alone.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_RESPONSE_HEADERS_H
#define VANTOREL_RESPONSE_HEADERS_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/config_node.h"

VANTOREL_BEGIN_C_DECLS

/* Reads the children of a rule's "header" key into *lines (created when
 * absent) as "Name: value" lines ending in CR LF.  A bad name or value is
 * reported and answers ret_error. */
VANTOREL_EXPORT ret_t vantorel_response_headers_configure (vantorel_config_node_t *conf, vantorel_buffer_t **lines);

/* Puts `lines` into the response head `head` (its status line and header
 * lines, without the blank line that ends it): every line of `head`
 * named like one of `lines` is removed first.  NULL `lines`: nothing. */
VANTOREL_EXPORT ret_t vantorel_response_headers_apply (const vantorel_buffer_t *lines, vantorel_buffer_t *head);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_RESPONSE_HEADERS_H */
