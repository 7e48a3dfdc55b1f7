/* The downloader: one HTTP request at a time over one TCP connection.
 *
 * It builds the request head, connects (directly or through a proxy),
 * sends the head and an optional body, reads and parses the reply head and
 * collects the reply body, one step per call: each step does at most one
 * read or write on the socket.  The caller calls vantorel_downloader_step()
 * until it reports the end.  Chunked replies are decoded on the way, so
 * `body` always holds the document itself; interim replies (100 Continue
 * and the like) are skipped, so `reply_header` is the final reply's head;
 * they are bounded, and a server that sends them without end ends the
 * exchange with an error.  TLS is not built: an https URL is refused
 * before anything is sent.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_DOWNLOADER_H
#define VANTOREL_DOWNLOADER_H

#include "base/common.h"
#include "base/buffer.h"
#include "base/header.h"
#include "base/post.h"
#include "base/socket.h"
#include "client/request.h"

VANTOREL_BEGIN_C_DECLS

typedef enum {
	downloader_phase_init         = 0,
	downloader_phase_send_headers = 1,
	downloader_phase_send_post    = 2,
	downloader_phase_read_headers = 3,
	downloader_phase_step         = 4,
	downloader_phase_finished     = 5
} vantorel_downloader_phase_t;

/* Bit flags. */
typedef enum {
	downloader_status_none             = 0,
	downloader_status_headers_sent     = 1,
	downloader_status_post_sent        = 2,
	downloader_status_headers_received = 4,
	downloader_status_data_available   = 8,
	downloader_status_finished         = 16
} vantorel_downloader_status_t;

/* How the end of the reply body is known. */
typedef enum {
	downloader_body_length = 0,   /* Content-Length (0 when none was seen yet) */
	downloader_body_close  = 1,   /* no length: the body ends when the server closes */
	downloader_body_chunked = 2,  /* chunked transfer coding */
	downloader_body_none   = 3    /* no body: HEAD, 1xx, 204 and 304 replies */
} vantorel_downloader_body_t;

/* State of the chunked-coding decoder. */
typedef struct {
	int       state;
	cullong_t remaining;   /* the size being read, then the bytes left of the chunk */
	cuint_t   line_len;    /* length of the size or trailer line read so far */
	cuint_t   trailer_len; /* bytes of trailer lines so far */
} vantorel_downloader_chunk_t;

typedef struct {
	vantorel_header_t            *header;          /* parses the reply head */
	vantorel_request_header_t     request;
	vantorel_buffer_t             request_header;  /* head still to be sent */
	vantorel_buffer_t             reply_header;    /* reply head, with its empty line */
	vantorel_buffer_t             body;            /* body received; the caller may empty it */
	vantorel_post_t              *post;            /* request body; not owned */
	vantorel_buffer_t             proxy;           /* proxy host; empty: none */
	cuint_t                       proxy_port;
	vantorel_socket_t             socket;
	vantorel_sockaddr_t           sockaddr;
	vantorel_downloader_phase_t   phase;
	vantorel_downloader_status_t  status;
	cuint_t                       content_length;  /* at most 4 GiB - 1: see below */
	struct {
		uint32_t request_sent;
		uint32_t headers_recv;
		uint32_t post_sent;
		uint32_t body_recv;
	} info;
	vantorel_buffer_t             tmp1;
	vantorel_buffer_t             tmp2;

	/* Framing of the reply body, set when its head is parsed. */
	vantorel_downloader_body_t    body_framing;
	vantorel_downloader_chunk_t   chunk;

	/* The reply's length and the body bytes received, in 64 bits: replies
	 * beyond 4 GiB are framed and counted by these.  `content_length` and
	 * `info.body_recv` above follow them for older callers and stop at
	 * 4 GiB - 1. */
	cullong_t                     content_length64;
	cullong_t                     body_received;

	/* The TLS context https connections start from (owned); NULL: the
	 * system's trust store, verified. */
	struct vantorel_tls_context  *tls_context;
} vantorel_downloader_t;

#define VANTOREL_DOWNLOADER(d) ((vantorel_downloader_t *)(d))

/* Life cycle */
VANTOREL_EXPORT ret_t vantorel_downloader_new      (vantorel_downloader_t **downloader);
VANTOREL_EXPORT ret_t vantorel_downloader_init     (vantorel_downloader_t *downloader);
VANTOREL_EXPORT ret_t vantorel_downloader_mrproper (vantorel_downloader_t *downloader);
VANTOREL_EXPORT ret_t vantorel_downloader_free     (vantorel_downloader_t *downloader);
/* Prepares the next request on the same open connection; nothing of the
 * previous reply (length, status, framing, parsed head) is kept. */
VANTOREL_EXPORT ret_t vantorel_downloader_reuse    (vantorel_downloader_t *downloader);

/* Settings */
VANTOREL_EXPORT ret_t vantorel_downloader_set_url       (vantorel_downloader_t *downloader, vantorel_buffer_t *url_string);
VANTOREL_EXPORT ret_t vantorel_downloader_set_keepalive (vantorel_downloader_t *downloader, vantorel_boolean_t active);
VANTOREL_EXPORT ret_t vantorel_downloader_set_auth      (vantorel_downloader_t *downloader, vantorel_buffer_t *user, vantorel_buffer_t *password);
/* A "scheme://" or "//" prefix and anything from the first '/' behind
 * the host are not part of the proxy host.  ret_error, and the setting
 * unchanged, when no host is left. */
VANTOREL_EXPORT ret_t vantorel_downloader_set_proxy     (vantorel_downloader_t *downloader, vantorel_buffer_t *proxy, cuint_t port);
/* How https servers are verified: against the CAs of the PEM file
 * `ca_file`, or the system's trust store when it is NULL or empty; with
 * `verify` false any certificate is accepted.  Without this call the
 * system's trust store verifies them.  An https URL sends its host as the
 * server name, and the certificate must be made out to it.  When the
 * handshake fails, vantorel_socket_tls_failure on the downloader's socket
 * tells why (ret_deny: the certificate did not verify). */
VANTOREL_EXPORT ret_t vantorel_downloader_set_tls       (vantorel_downloader_t *downloader, const char *ca_file,
                                                         vantorel_boolean_t verify);
VANTOREL_EXPORT ret_t vantorel_downloader_post_set      (vantorel_downloader_t *downloader, vantorel_post_t *post);

/* Driving.  The step answers ret_ok (progress; in the body phase more is
 * expected), ret_eagain (would block, or the reply head is incomplete),
 * ret_eof_have_data (the body is complete as announced; for a reply
 * without length: data arrived, the end comes with ret_eof), ret_eof (the
 * server closed), ret_no_sys (https), ret_deny (connection refused) or
 * ret_error.  Both scratch buffers may be NULL. */
VANTOREL_EXPORT ret_t vantorel_downloader_connect (vantorel_downloader_t *downloader);
VANTOREL_EXPORT ret_t vantorel_downloader_step    (vantorel_downloader_t *downloader,
                                                   vantorel_buffer_t *ext_tmp1, vantorel_buffer_t *ext_tmp2);

/* Queries */
VANTOREL_EXPORT ret_t vantorel_downloader_get_reply_code   (vantorel_downloader_t *downloader, vantorel_http_t *code);
VANTOREL_EXPORT ret_t vantorel_downloader_get_status       (vantorel_downloader_t *downloader, vantorel_downloader_status_t *status);
VANTOREL_EXPORT ret_t vantorel_downloader_get_reply_hdr    (vantorel_downloader_t *downloader, vantorel_buffer_t **header);
/* The reply's announced Content-Length (0 when none) and the body bytes
 * received so far, in 64 bits; either output may be NULL. */
VANTOREL_EXPORT ret_t vantorel_downloader_get_lengths      (vantorel_downloader_t *downloader,
                                                            cullong_t *content_length, cullong_t *body_received);
VANTOREL_EXPORT ret_t vantorel_downloader_is_request_sent  (vantorel_downloader_t *downloader);
VANTOREL_EXPORT ret_t vantorel_downloader_headers_available (vantorel_downloader_t *downloader);
VANTOREL_EXPORT ret_t vantorel_downloader_data_available   (vantorel_downloader_t *downloader);
/* ret_ok once the whole body is there: the announced length received, the
 * last chunk decoded, or (without a length) the server closed; ret_deny
 * before. */
VANTOREL_EXPORT ret_t vantorel_downloader_finished         (vantorel_downloader_t *downloader);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_DOWNLOADER_H */
