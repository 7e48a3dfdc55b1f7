/* TLS contexts and the sessions of sockets, over the TLS library.
 *
 * The library never touches a descriptor itself: a session's records go
 * through a small transport of our own (recv and send on the socket's
 * descriptor, with the socket module's sorting of failures), so that a
 * peer gone away is the same quiet result as on a plain socket, a write
 * to it never raises SIGPIPE, and Winsock's descriptors need nothing
 * special.
 *
 * Server settings are the ones a public site wants: TLS 1.2 and 1.3 only,
 * ECDHE (or DHE) key exchange with AEAD ciphers, no compression, no
 * renegotiation, ALPN "http/1.1", a session cache and session tickets.
 * Ticket keys change every hour; the key of the hour before still opens a
 * ticket, which then gets renewed.  The keys derive from one secret drawn
 * when the library starts, so processes forked from one parent share them
 * and a ticket opens in any of them.
 *
 * A session releases its read and write buffers while the connection is
 * idle, so a kept-alive TLS connection costs little more than a plain one. */
#include "base/tls.h"
#include "base/tls_private.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "base/socket_private.h"
#include "base/util.h"

#ifdef VANTOREL_HAVE_OPENSSL
# include <openssl/core_names.h>
# include <openssl/err.h>
# include <openssl/evp.h>
# include <openssl/rand.h>
# include <openssl/ssl.h>
# include <openssl/x509v3.h>
#endif

using namespace vantorel_socket_private;

#ifdef VANTOREL_HAVE_OPENSSL

struct vantorel_tls_context {
	SSL_CTX                  *ctx;
	bool                      server;
	vantorel_tls_name_func_t  name_func;
	void                     *name_arg;
};

namespace {

/* The "intermediate" profile of TLS 1.2 suites; TLS 1.3 keeps the
 * library's own list, which holds only AEAD suites. */
constexpr const char *tls12_ciphers =
	"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
	"ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
	"ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
	"DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";
constexpr const char *groups = "X25519:P-256:P-384";

constexpr long   session_lifetime = 3600;       /* seconds, cache and tickets */
constexpr time_t ticket_key_period = 3600;      /* a new ticket key every hour */
constexpr int    coalesce_size = 16384;         /* one full record */

/* Answer to a plain HTTP request on the TLS port. */
#define PLAIN_HTTP_BODY                                                  \
	"<html><head><title>400 Bad Request</title></head>"                  \
	"<body><h1>400 Bad Request</h1><p>This port speaks HTTPS only.</p></body></html>\r\n"
constexpr char plain_http_answer[] =
	"HTTP/1.1 400 Bad Request\r\n"
	"Content-Type: text/html\r\n"
	"Content-Length: 130\r\n"
	"Connection: close\r\n"
	"\r\n" PLAIN_HTTP_BODY;
static_assert(sizeof(PLAIN_HTTP_BODY) - 1 == 130, "the Content-Length of the plain-HTTP answer");

struct session_t {
	SSL  *ssl           = nullptr;
	int   fd            = -1;
	int   last_error    = 0;     /* socket error of the last failed transfer */
	bool  peer_closed   = false; /* the transport read the end of the stream */
	int   pending_write = 0;     /* bytes of a write the library must be handed again */
	bool  server        = false;
	bool  started       = false;
	bool  established   = false;
	bool  failed        = false;
	bool  verify_failed = false;
	bool  alert_sent    = false;
	char  reason[200]   = "";
};

session_t *session_of(vantorel_socket_t *socket)
{
	return static_cast<session_t *>(socket->tls);
}

using native_socket_t = decltype(::socket(AF_INET, SOCK_STREAM, 0));
native_socket_t native(int fd) { return (native_socket_t)fd; }

#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

/* ------------------------------------------------------------ transport */

int transport_write(BIO *bio, const char *data, int len)
{
	session_t *s = static_cast<session_t *>(BIO_get_data(bio));
	BIO_clear_retry_flags(bio);
	long n = (long)send(native(s->fd), data, len, send_flags);
	if (n >= 0)
		return (int)n;
	int err = last_socket_error();
	condition c = classify(err);
	if (c == condition::interrupted || c == condition::would_block)
		BIO_set_retry_write(bio);
	else
		s->last_error = err;
	return -1;
}

int transport_read(BIO *bio, char *data, int len)
{
	session_t *s = static_cast<session_t *>(BIO_get_data(bio));
	BIO_clear_retry_flags(bio);
	long n = (long)recv(native(s->fd), data, len, 0);
	if (n > 0)
		return (int)n;
	if (n == 0) {
		s->peer_closed = true;
		return 0;
	}
	int err = last_socket_error();
	condition c = classify(err);
	if (c == condition::interrupted || c == condition::would_block)
		BIO_set_retry_read(bio);
	else
		s->last_error = err;
	return -1;
}

long transport_ctrl(BIO *, int cmd, long, void *)
{
	return cmd == BIO_CTRL_FLUSH ? 1 : 0;
}

int transport_create(BIO *bio)
{
	BIO_set_init(bio, 1);
	return 1;
}

BIO_METHOD *transport_method()
{
	static BIO_METHOD    *method = nullptr;
	static std::once_flag once;
	std::call_once(once, [] {
		method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vantorel socket");
		if (method == nullptr)
			return;
		BIO_meth_set_write(method, transport_write);
		BIO_meth_set_read(method, transport_read);
		BIO_meth_set_ctrl(method, transport_ctrl);
		BIO_meth_set_create(method, transport_create);
	});
	return method;
}

/* ---------------------------------------------------------- diagnostics */

/* The library's first reason for the failure, for a message. */
void take_reason(char *out, size_t size)
{
	unsigned long code = ERR_peek_error();
	if (code == 0) {
		if (size > 0 && out[0] == '\0')
			snprintf(out, size, "unknown reason");
	} else {
		ERR_error_string_n(code, out, size);
	}
	ERR_clear_error();
}

void report_file_failure(const char *what, const char *path)
{
	char reason[200] = "";
	take_reason(reason, sizeof(reason));
	VANTOREL_PRINT_AT("ERROR: TLS: cannot use %s '%s': %s\n", what, path, reason);
}

/* ---------------------------------------------------------- ticket keys */

unsigned char ticket_secret[32];

struct ticket_key_t {
	unsigned char name[16];
	unsigned char cipher_key[32];
	unsigned char mac_key[32];
};

void derive(const char *label, uint64_t period, unsigned char *out, size_t len)
{
	unsigned char input[sizeof(ticket_secret) + 8 + 16];
	memcpy(input, ticket_secret, sizeof(ticket_secret));
	for (int i = 0; i < 8; i++)
		input[sizeof(ticket_secret) + i] = (unsigned char)(period >> (8 * i));
	memset(input + sizeof(ticket_secret) + 8, 0, 16);
	memcpy(input + sizeof(ticket_secret) + 8, label, strnlen(label, 16));
	unsigned char digest[EVP_MAX_MD_SIZE];
	unsigned int  digest_len = 0;
	EVP_Digest(input, sizeof(input), digest, &digest_len, EVP_sha256(), nullptr);
	memcpy(out, digest, len < digest_len ? len : digest_len);
	OPENSSL_cleanse(input, sizeof(input));
	OPENSSL_cleanse(digest, sizeof(digest));
}

ticket_key_t ticket_key(uint64_t period)
{
	ticket_key_t key;
	derive("name", period, key.name, sizeof(key.name));
	derive("cipher", period, key.cipher_key, sizeof(key.cipher_key));
	derive("mac", period, key.mac_key, sizeof(key.mac_key));
	return key;
}

int use_ticket_key(const ticket_key_t &key, unsigned char *iv, EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac, int enc)
{
	OSSL_PARAM params[] = {
		OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
		OSSL_PARAM_construct_end()
	};
	if (EVP_MAC_init(mac, key.mac_key, sizeof(key.mac_key), params) != 1)
		return -1;
	int ok = enc ? EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher_key, iv)
	             : EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.cipher_key, iv);
	return ok == 1 ? 1 : -1;
}

int on_ticket_key(SSL *, unsigned char key_name[16], unsigned char *iv, EVP_CIPHER_CTX *cipher, EVP_MAC_CTX *mac,
                  int enc)
{
	uint64_t period = (uint64_t)(time(nullptr) / ticket_key_period);
	if (enc) {
		ticket_key_t key = ticket_key(period);
		if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1)
			return -1;
		memcpy(key_name, key.name, sizeof(key.name));
		int ret = use_ticket_key(key, iv, cipher, mac, 1);
		OPENSSL_cleanse(&key, sizeof(key));
		return ret;
	}
	for (uint64_t age = 0; age < 2; age++) {
		ticket_key_t key = ticket_key(period - age);
		if (memcmp(key_name, key.name, sizeof(key.name)) != 0)
			continue;
		int ret = use_ticket_key(key, iv, cipher, mac, 0);
		OPENSSL_cleanse(&key, sizeof(key));
		/* Every resumption gets a new ticket, under the current key: a
		 * TLS 1.3 client uses a ticket once, so one that got none would
		 * make a full handshake on its next connection. */
		return ret < 0 ? ret : 2;
	}
	return 0;  /* unknown key: a full handshake */
}

/* ------------------------------------------------------------ callbacks */

int context_index = -1;

void forget_context(void *, void *ptr, CRYPTO_EX_DATA *, int, long, void *)
{
	delete static_cast<vantorel_tls_context_t *>(ptr);
}

int on_server_name(SSL *ssl, int *, void *arg)
{
	vantorel_tls_context_t *first = static_cast<vantorel_tls_context_t *>(arg);
	const char             *name  = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
	if (name == nullptr || first == nullptr || first->name_func == nullptr)
		return SSL_TLSEXT_ERR_OK;

	vantorel_tls_context_t *chosen = first->name_func(first->name_arg, name);
	if (chosen == nullptr || chosen->ctx == SSL_get_SSL_CTX(ssl))
		return SSL_TLSEXT_ERR_OK;

	/* The certificate and key come with the context; what the site asks
	 * of clients must be copied over. */
	if (SSL_set_SSL_CTX(ssl, chosen->ctx) == nullptr)
		return SSL_TLSEXT_ERR_ALERT_FATAL;
	SSL_set_verify(ssl, SSL_CTX_get_verify_mode(chosen->ctx), nullptr);
	STACK_OF(X509_NAME) *cas = SSL_CTX_get_client_CA_list(chosen->ctx);
	SSL_set_client_CA_list(ssl, cas != nullptr ? SSL_dup_CA_list(cas) : nullptr);
	return SSL_TLSEXT_ERR_OK;
}

int on_alpn(SSL *, const unsigned char **out, unsigned char *outlen, const unsigned char *in, unsigned int inlen,
            void *)
{
	static const unsigned char http11[] = {'h', 't', 't', 'p', '/', '1', '.', '1'};
	for (unsigned int i = 0; i < inlen;) {
		unsigned int len = in[i];
		if (i + 1 + len > inlen)
			break;
		if (len == sizeof(http11) && memcmp(in + i + 1, http11, len) == 0) {
			*out    = in + i + 1;
			*outlen = (unsigned char)len;
			return SSL_TLSEXT_ERR_OK;
		}
		i += 1 + len;
	}
	/* No protocol of ours offered: go on without one, as a client
	 * without ALPN would. */
	return SSL_TLSEXT_ERR_NOACK;
}

void common_settings(SSL_CTX *ctx)
{
	SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
	SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
	SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
	                      SSL_MODE_RELEASE_BUFFERS);
	SSL_CTX_set_cipher_list(ctx, tls12_ciphers);
	SSL_CTX_set1_groups_list(ctx, groups);
}

vantorel_tls_context_t *wrap(SSL_CTX *ctx, bool server)
{
	vantorel_tls_context_t *n = new (std::nothrow) vantorel_tls_context_t{ctx, server, nullptr, nullptr};
	if (n == nullptr || SSL_CTX_set_ex_data(ctx, context_index, n) != 1) {
		delete n;
		SSL_CTX_free(ctx);
		return nullptr;
	}
	return n;
}

/* ------------------------------------------------------------- sessions */

ret_t attach(vantorel_socket_t *socket, vantorel_tls_context_t *ctx, bool server)
{
	if (socket->tls != nullptr)
		vantorel_tls_private::release(socket);
	if (ctx == nullptr || transport_method() == nullptr)
		return ret_error;

	session_t *s = new (std::nothrow) session_t;
	if (s == nullptr)
		return ret_nomem;
	s->ssl = SSL_new(ctx->ctx);
	BIO *bio = BIO_new(transport_method());
	if (s->ssl == nullptr || bio == nullptr) {
		BIO_free(bio);
		SSL_free(s->ssl);
		delete s;
		return ret_nomem;
	}
	s->fd     = socket->socket;
	s->server = server;
	BIO_set_data(bio, s);
	SSL_set_bio(s->ssl, bio, bio);
	if (server)
		SSL_set_accept_state(s->ssl);
	else
		SSL_set_connect_state(s->ssl);

	socket->tls    = s;
	socket->is_tls = TLS;
	return ret_ok;
}

/* What a failed call of the library means for the socket. */
ret_t failed_call(vantorel_socket_t *socket, session_t *s, int result, bool handshake)
{
	int error = SSL_get_error(s->ssl, result);
	switch (error) {
	case SSL_ERROR_WANT_READ:
		if (handshake)
			socket->status = socket_reading;
		return ret_eagain;
	case SSL_ERROR_WANT_WRITE:
		if (handshake)
			socket->status = socket_writing;
		return ret_eagain;
	case SSL_ERROR_ZERO_RETURN:
		socket->status = socket_closed;
		return handshake ? ret_error : ret_eof;
	case SSL_ERROR_SYSCALL:
		ERR_clear_error();
		s->failed = true;
		if (s->peer_closed || s->last_error == 0) {
			socket->status = socket_closed;
			return handshake ? ret_error : ret_eof;
		}
		if (classify(s->last_error) == condition::peer_gone)
			socket->status = socket_closed;
		snprintf(s->reason, sizeof(s->reason), "%s", "connection lost");
		return ret_error;
	default:
		s->failed = true;
		if (!s->server && SSL_get_verify_result(s->ssl) != X509_V_OK) {
			s->verify_failed = true;
			snprintf(s->reason, sizeof(s->reason), "certificate verification failed: %s",
			         X509_verify_cert_error_string(SSL_get_verify_result(s->ssl)));
			ERR_clear_error();
		} else {
			take_reason(s->reason, sizeof(s->reason));
		}
		return ret_error;
	}
}

/* Before the first byte of a server handshake: a client that speaks
 * plain HTTP gets a page saying so instead of a silent close. */
ret_t look_at_first_byte(vantorel_socket_t *socket, session_t *s)
{
	unsigned char first = 0;
	long n = (long)recv(native(s->fd), (char *)&first, 1, MSG_PEEK);
	if (n == 0) {
		socket->status = socket_closed;
		return ret_error;
	}
	if (n < 0) {
		condition c = classify(last_socket_error());
		if (c == condition::interrupted || c == condition::would_block) {
			socket->status = socket_reading;
			return ret_eagain;
		}
		return ret_error;
	}
	/* A handshake record begins with 22; a request line with a method. */
	if (first >= 'A' && first <= 'Z') {
		(void)send(native(s->fd), plain_http_answer, (int)(sizeof(plain_http_answer) - 1), send_flags);
		s->failed = true;
		snprintf(s->reason, sizeof(s->reason), "%s", "plain HTTP request on the TLS port");
		return ret_error;
	}
	s->started = true;
	return ret_ok;
}

/* The name to verify and to send: without the brackets of an IPv6
 * literal. */
void set_peer_name(session_t *s, vantorel_buffer_t *host)
{
	if (host == nullptr || host->len == 0)
		return;
	char name[256];
	const char *text = host->buf;
	size_t      len  = host->len;
	if (len >= 2 && text[0] == '[' && text[len - 1] == ']') {
		text++;
		len -= 2;
	}
	if (len >= sizeof(name))
		return;
	memcpy(name, text, len);
	name[len] = '\0';

	unsigned char address[16];
	bool is_address = inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
	if (is_address) {
		X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), name);
	} else {
		SSL_set_tlsext_host_name(s->ssl, name);
		SSL_set1_host(s->ssl, name);
	}
}

std::mutex              default_client_lock;
vantorel_tls_context_t *default_client = nullptr;

} // namespace

/* ----------------------------------------------------------- interface */

ret_t vantorel_tls_init(void)
{
	static ret_t          result = ret_ok;
	static std::once_flag once;
	std::call_once(once, [] {
		if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr) != 1 ||
		    RAND_bytes(ticket_secret, sizeof(ticket_secret)) != 1) {
			VANTOREL_PRINT_AT("ERROR: TLS: the library could not be started\n");
			result = ret_error;
			return;
		}
		context_index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, forget_context);
	});
	return result;
}

int vantorel_tls_available(void)
{
	return 1;
}

const char *vantorel_tls_library(void)
{
	return OpenSSL_version(OPENSSL_VERSION);
}

ret_t vantorel_tls_context_new_server(vantorel_tls_context_t **ctx, const char *cert, const char *key,
                                      const char *ca_list)
{
	VANTOREL_RETURN_IF_FAIL(ctx != NULL && cert != NULL && key != NULL, ret_error);
	if (vantorel_tls_init() != ret_ok)
		return ret_error;

	SSL_CTX *c = SSL_CTX_new(TLS_server_method());
	if (c == nullptr)
		return ret_nomem;
	common_settings(c);
	SSL_CTX_set_dh_auto(c, 1);

	if (SSL_CTX_use_certificate_chain_file(c, cert) != 1) {
		report_file_failure("certificate", cert);
		SSL_CTX_free(c);
		return ret_error;
	}
	if (SSL_CTX_use_PrivateKey_file(c, key, SSL_FILETYPE_PEM) != 1) {
		report_file_failure("key", key);
		SSL_CTX_free(c);
		return ret_error;
	}
	if (SSL_CTX_check_private_key(c) != 1) {
		report_file_failure("key (it does not fit the certificate)", key);
		SSL_CTX_free(c);
		return ret_error;
	}
	if (ca_list != nullptr && ca_list[0] != '\0') {
		STACK_OF(X509_NAME) *names = SSL_load_client_CA_file(ca_list);
		if (names == nullptr || SSL_CTX_load_verify_locations(c, ca_list, nullptr) != 1) {
			sk_X509_NAME_pop_free(names, X509_NAME_free);
			report_file_failure("CA list", ca_list);
			SSL_CTX_free(c);
			return ret_error;
		}
		SSL_CTX_set_client_CA_list(c, names);
		SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
	}

	static const unsigned char id_context[] = "vantorel";
	SSL_CTX_set_session_id_context(c, id_context, sizeof(id_context) - 1);
	SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_SERVER);
	SSL_CTX_sess_set_cache_size(c, 20480);
	SSL_CTX_set_timeout(c, session_lifetime);
	SSL_CTX_set_tlsext_ticket_key_evp_cb(c, on_ticket_key);
	SSL_CTX_set_alpn_select_cb(c, on_alpn, nullptr);

	vantorel_tls_context_t *n = wrap(c, true);
	if (n == nullptr)
		return ret_nomem;
	SSL_CTX_set_tlsext_servername_callback(c, on_server_name);
	SSL_CTX_set_tlsext_servername_arg(c, n);
	*ctx = n;
	return ret_ok;
}

ret_t vantorel_tls_context_new_client(vantorel_tls_context_t **ctx, const char *ca_file, vantorel_boolean_t verify)
{
	VANTOREL_RETURN_IF_FAIL(ctx != NULL, ret_error);
	if (vantorel_tls_init() != ret_ok)
		return ret_error;

	SSL_CTX *c = SSL_CTX_new(TLS_client_method());
	if (c == nullptr)
		return ret_nomem;
	common_settings(c);
	static const unsigned char alpn[] = "\x08http/1.1";
	SSL_CTX_set_alpn_protos(c, alpn, sizeof(alpn) - 1);

	if (verify) {
		bool loaded = ca_file != nullptr && ca_file[0] != '\0' ? SSL_CTX_load_verify_locations(c, ca_file, nullptr) == 1
		                                                       : SSL_CTX_set_default_verify_paths(c) == 1;
		if (!loaded) {
			report_file_failure("CA file", ca_file != nullptr && ca_file[0] != '\0' ? ca_file : "(system)");
			SSL_CTX_free(c);
			return ret_error;
		}
		SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
	} else {
		SSL_CTX_set_verify(c, SSL_VERIFY_NONE, nullptr);
	}

	vantorel_tls_context_t *n = wrap(c, false);
	if (n == nullptr)
		return ret_nomem;
	*ctx = n;
	return ret_ok;
}

ret_t vantorel_tls_context_free(vantorel_tls_context_t *ctx)
{
	if (ctx != nullptr)
		SSL_CTX_free(ctx->ctx);  /* the record goes with the library's last reference */
	return ret_ok;
}

ret_t vantorel_tls_context_set_name_func(vantorel_tls_context_t *ctx, vantorel_tls_name_func_t func, void *arg)
{
	VANTOREL_RETURN_IF_FAIL(ctx != NULL, ret_error);
	ctx->name_func = func;
	ctx->name_arg  = arg;
	return ret_ok;
}

/* ------------------------------------------------ sessions of sockets */

namespace vantorel_tls_private {

ret_t attach_server(vantorel_socket_t *socket, vantorel_tls_context_t *ctx)
{
	return attach(socket, ctx, true);
}

ret_t attach_client(vantorel_socket_t *socket, vantorel_tls_context_t *ctx)
{
	if (ctx == nullptr) {
		std::lock_guard<std::mutex> guard(default_client_lock);
		if (default_client == nullptr && vantorel_tls_context_new_client(&default_client, nullptr, true) != ret_ok)
			return ret_error;
		ctx = default_client;
	}
	return attach(socket, ctx, false);
}

ret_t handshake(vantorel_socket_t *socket, vantorel_buffer_t *host)
{
	session_t *s = session_of(socket);
	if (s->established)
		return ret_ok;
	if (s->failed)
		return ret_error;
	s->fd = socket->socket;

	if (!s->started) {
		if (s->server) {
			ret_t ret = look_at_first_byte(socket, s);
			if (ret != ret_ok)
				return ret;
		} else {
			set_peer_name(s, host);
			s->started = true;
		}
	}

	ERR_clear_error();
	int result = SSL_do_handshake(s->ssl);
	if (result == 1) {
		s->established = true;
		socket->status = socket_reading;
		return ret_ok;
	}
	return failed_call(socket, s, result, true);
}

ret_t read(vantorel_socket_t *socket, char *buf, int size, size_t *done)
{
	session_t *s = session_of(socket);
	if (!s->established) {
		ret_t ret = handshake(socket, nullptr);
		if (ret != ret_ok)
			return ret;
	}
	ERR_clear_error();
	int n = SSL_read(s->ssl, buf, size);
	if (n > 0) {
		*done = (size_t)n;
		return ret_ok;
	}
	return failed_call(socket, s, n, false);
}

ret_t write(vantorel_socket_t *socket, const char *buf, int len, size_t *done)
{
	session_t *s = session_of(socket);
	if (!s->established) {
		ret_t ret = handshake(socket, nullptr);
		if (ret != ret_ok)
			return ret == ret_eof ? ret_error : ret;
	}
	/* A write the library could not finish must be handed to it again
	 * with the same bytes: the caller gives them again, maybe with more
	 * behind them. */
	if (s->pending_write > 0 && len > s->pending_write)
		len = s->pending_write;

	ERR_clear_error();
	int n = SSL_write(s->ssl, buf, len);
	if (n > 0) {
		s->pending_write = 0;
		*done = (size_t)n;
		return ret_ok;
	}
	ret_t ret = failed_call(socket, s, n, false);
	if (ret == ret_eagain)
		s->pending_write = len;
	if (ret == ret_eof) {
		socket->status = socket_closed;
		return ret_error;
	}
	return ret;
}

ret_t writev(vantorel_socket_t *socket, const struct iovec *pieces, int count, size_t *done)
{
	/* A large first piece goes as it is; small pieces are gathered into
	 * one record, as they would have left in one segment. */
	size_t first = pieces[0].iov_len;
	size_t want  = (size_t)session_of(socket)->pending_write;
	if ((want == 0 && first >= (size_t)coalesce_size) || (want > 0 && first >= want)) {
		size_t len = first > (size_t)INT_MAX ? (size_t)INT_MAX : first;
		return write(socket, (const char *)pieces[0].iov_base, (int)len, done);
	}

	thread_local char gathered[coalesce_size];
	size_t limit = want > 0 && want < (size_t)coalesce_size ? want : (size_t)coalesce_size;
	size_t len   = 0;
	for (int i = 0; i < count && len < limit; i++) {
		size_t take = pieces[i].iov_len;
		if (take > limit - len)
			take = limit - len;
		memcpy(gathered + len, pieces[i].iov_base, take);
		len += take;
	}
	return write(socket, gathered, (int)len, done);
}

int pending(vantorel_socket_t *socket)
{
	session_t *s = session_of(socket);
	return s->established ? SSL_pending(s->ssl) : 0;
}

void close_notify(vantorel_socket_t *socket)
{
	session_t *s = session_of(socket);
	if (s == nullptr || !s->established || s->failed || s->alert_sent)
		return;
	s->alert_sent = true;
	s->fd = socket->socket;
	ERR_clear_error();
	(void)SSL_shutdown(s->ssl);
	ERR_clear_error();
}

void release(vantorel_socket_t *socket)
{
	session_t *s = session_of(socket);
	if (s == nullptr)
		return;
	/* A session that ended without a fault stays in the cache, whether or
	 * not the closing alerts were exchanged. */
	if (s->established && !s->failed)
		SSL_set_shutdown(s->ssl, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
	SSL_free(s->ssl);
	delete s;
	socket->tls = nullptr;
}

ret_t failure(vantorel_socket_t *socket, vantorel_buffer_t *text)
{
	session_t *s = session_of(socket);
	if (s == nullptr || !s->failed)
		return ret_not_found;
	vantorel_buffer_add(text, s->reason, (cuint_t)strlen(s->reason));
	return s->verify_failed ? ret_deny : ret_error;
}

ret_t describe(vantorel_socket_t *socket, vantorel_buffer_t *text)
{
	session_t *s = session_of(socket);
	if (s == nullptr || !s->established)
		return ret_not_found;
	return vantorel_buffer_add_va(text, "%s %s", SSL_get_version(s->ssl), SSL_get_cipher_name(s->ssl));
}

} // namespace vantorel_tls_private

#else /* no TLS library */

struct vantorel_tls_context {
	int unused;
};

namespace {

ret_t no_tls()
{
	VANTOREL_PRINT_AT("ERROR: TLS is not available in this build\n");
	return ret_no_sys;
}

} // namespace

ret_t vantorel_tls_init(void)
{
	return ret_ok;
}

int vantorel_tls_available(void)
{
	return 0;
}

const char *vantorel_tls_library(void)
{
	return "none";
}

ret_t vantorel_tls_context_new_server(vantorel_tls_context_t **, const char *, const char *, const char *)
{
	return no_tls();
}

ret_t vantorel_tls_context_new_client(vantorel_tls_context_t **, const char *, vantorel_boolean_t)
{
	return no_tls();
}

ret_t vantorel_tls_context_free(vantorel_tls_context_t *)
{
	return ret_ok;
}

ret_t vantorel_tls_context_set_name_func(vantorel_tls_context_t *, vantorel_tls_name_func_t, void *)
{
	return no_tls();
}

namespace vantorel_tls_private {

ret_t attach_server(vantorel_socket_t *, vantorel_tls_context_t *) { return no_tls(); }
ret_t attach_client(vantorel_socket_t *, vantorel_tls_context_t *) { return no_tls(); }
ret_t handshake(vantorel_socket_t *, vantorel_buffer_t *) { return no_tls(); }
ret_t read(vantorel_socket_t *, char *, int, size_t *) { return ret_error; }
ret_t write(vantorel_socket_t *, const char *, int, size_t *) { return ret_error; }
ret_t writev(vantorel_socket_t *, const struct iovec *, int, size_t *) { return ret_error; }
int   pending(vantorel_socket_t *) { return 0; }
void  close_notify(vantorel_socket_t *) {}
void  release(vantorel_socket_t *socket) { socket->tls = nullptr; }
ret_t failure(vantorel_socket_t *, vantorel_buffer_t *) { return ret_not_found; }
ret_t describe(vantorel_socket_t *, vantorel_buffer_t *) { return ret_not_found; }

} // namespace vantorel_tls_private

#endif
