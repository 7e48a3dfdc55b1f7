/* A connection's reading of a request: the head parse, the body framing
 * (Content-Length or the chunked decoder over the bytes after the head),
 * the path's decoding and shortening, the Host and the user directory,
 * then the Range and Accept-Encoding readers.  The bytes are put where the
 * socket would have put them; no socket is used. */
#include <cstdint>
#include <cstring>

#include "base/avl.h"
#include "server/connection.h"
#include "server/connection_setup.h"
#include "server/handler.h"
#include "server/server.h"
#include "server/virtual_server.h"

namespace {

const char config[] =
	"server!port = 8080\n"
	"vserver!10!nick = example\n"
	"vserver!10!document_root = /nonexistent\n"
	"vserver!10!domain!1 = *.example.com\n"
	"vserver!10!user_dir = public_html\n"
	"vserver!10!rule!1!match = default\n"
	"vserver!1!nick = default\n"
	"vserver!1!document_root = /nonexistent\n"
	"vserver!1!rule!1!match = default\n";

vantorel_server_t *server_once()
{
	static vantorel_server_t *srv = [] {
		vantorel_server_t *s = NULL;
		vantorel_server_new(&s);
		vantorel_buffer_t text = VANTOREL_BUF_INIT;
		vantorel_buffer_add(&text, config, sizeof(config) - 1);
		vantorel_server_read_config_string(s, &text);
		vantorel_buffer_mrproper(&text);
		return s;
	}();
	return srv;
}

/* A handler record that takes ranges, for the Range reader. */
vantorel_handler_t *ranged_handler()
{
	static vantorel_handler_t handler;
	handler.support = hsupport_range;
	return &handler;
}

ret_t no_encoder(vantorel_encoder_t **encoder)
{
	*encoder = NULL;
	return ret_error;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vantorel_server_t *srv = server_once();

	vantorel_connection_t *conn = NULL;
	if (vantorel_connection_new(&conn) != ret_ok)
		return 0;
	conn->server  = srv;
	conn->vserver = VANTOREL_LIST_ENTRY(srv->vservers.prev, vantorel_virtual_server_t, list_node);
	vantorel_buffer_add(&conn->incoming_header, reinterpret_cast<const char *>(data), size);

	if (vantorel_header_has_header(&conn->header, &conn->incoming_header, conn->incoming_header.len) == ret_ok &&
	    vantorel_connection_get_request(conn) == ret_ok) {
		conn->handler = ranged_handler();
		vantorel_connection_parse_range(conn);

		/* "gzip" names an encoder whose constructor refuses: the reader
		 * walks the whole list. */
		vantorel_avl_t accepted;
		vantorel_avl_init(&accepted);
		vantorel_avl_add_ptr(&accepted, "gzip", reinterpret_cast<void *>(no_encoder));
		vantorel_connection_create_encoder(conn, NULL, &accepted);
		vantorel_avl_mrproper(&accepted, NULL);
		conn->handler = NULL;
	}
	vantorel_connection_free(conn);
	return 0;
}
