/* The mirror's relay: the head forwarded to the back end, the answer's
 * head and framing, and the decoder of chunked answers.  Plain code over
 * bytes, without sockets, so that each piece can be read on its own. */
#ifndef VANTOREL_PLUGIN_MIRROR_RELAY_PRIVATE_H
#define VANTOREL_PLUGIN_MIRROR_RELAY_PRIVATE_H

#include <cstddef>
#include <string_view>

#include "base/buffer.h"
#include "base/common.h"
#include "base/http.h"

namespace vantorel_mirror {

/* What the forwarded head is made from. */
struct request_facts {
	std::string_view   head;             /* the client's head, up to its blank line */
	std::string_view   client_address;   /* dotted address for X-Forwarded-For */
	std::string_view   default_host;     /* Host for a request that has none */
	bool               body_framed;      /* the client announced a body */
	cullong_t          body_len;
	bool               allow_upgrade;
	bool               back_end_keeps;   /* the back-end connection may be kept */
};

/* Appends the head for the back end to `out`: ret_ok, ret_error with
 * `*status` set for a head that must not be passed on (400). */
ret_t build_forwarded_head(const request_facts &facts, vantorel_buffer_t *out, bool *upgrading, vantorel_http_t *status);

enum class framing { none, length, chunked, until_close, tunnel };

struct answer_head {
	size_t      head_len     = 0;       /* bytes of the head, its blank line included */
	int         status       = 0;
	int         minor        = 1;       /* HTTP/1.minor */
	framing     body         = framing::until_close;
	cullong_t   length       = 0;
	bool        back_end_keeps = false;
	std::string_view reason;
};

/* Looks for a whole answer head at the front of `data`: ret_ok with
 * `*head` filled, ret_not_found while incomplete, ret_error for a head
 * that is not a valid answer. */
ret_t parse_answer_head(std::string_view data, bool head_request, bool upgrading, answer_head *head);

/* The head that goes to the client: the status line for the client's
 * version, the back end's end-to-end headers, the framing and the
 * connection lines. */
struct client_facts {
	bool               client_11;
	bool               keep_alive;
	bool               chunked;           /* the body goes on chunked */
	const vantorel_buffer_t *keepalive_line;   /* the server's Keep-Alive line, or NULL */
};
ret_t build_client_head(std::string_view data, const answer_head &head, const client_facts &facts,
                        vantorel_buffer_t *out);

/* A chunked body, checked as it passes: either copied as it is (for a
 * client that reads chunks) or reduced to its data. */
struct chunk_decoder {
	int       state    = 0;
	cullong_t left     = 0;
	int       digits   = 0;
	size_t    line_len = 0;
	bool      done     = false;
};

/* Feeds `in`; appends to `out` (the bytes themselves, or their data when
 * `strip`).  Answers the bytes taken, which are fewer than given only
 * once the body ended, or -1 for a malformed body. */
long feed_chunks(chunk_decoder *dec, std::string_view in, bool strip, vantorel_buffer_t *out);

/* Whether a comma-separated header value holds `token` (ASCII case
 * ignored). */
bool has_token(std::string_view value, std::string_view token);

bool name_is(std::string_view name, std::string_view wanted);

} // namespace vantorel_mirror

#endif
