/* What the interpretation of a request head (server/connection.cpp)
 * takes from the request body's module (server/connection_body.cpp).
 *
 * Internal to the server library. */
#ifndef VANTOREL_SERVER_CONNECTION_BODY_PRIVATE_H
#define VANTOREL_SERVER_CONNECTION_BODY_PRIVATE_H

#include "server/connection.h"

namespace vantorel_connection_body {

/* Sets up the body the head announces, on any method, and takes the
 * bytes of it that arrived with the head; ret_error with `error_code`. */
ret_t setup_body        (vantorel_connection_t *conn);

/* "Expect: 100-continue", once the body's framing is known. */
ret_t check_expectation (vantorel_connection_t *conn);

} // namespace vantorel_connection_body

#endif
