/* TLS of the virtual servers (server/virtual_server_tls.h).
 *
 * The contexts are made at start-up, before the server changes its root
 * and identity, while the key files can still be read.  The default site's
 * context starts every handshake on the TLS port and keeps the session
 * cache and the ticket keys for all sites. */
#include "server/virtual_server_tls.h"

#include <cstdio>
#include <cstring>

#include "base/buffer.h"
#include "base/tls.h"
#include "server/virtual_server.h"

namespace {

vantorel_tls_context_t *context_for_name(void *arg, const char *name)
{
	vantorel_server_t *srv = static_cast<vantorel_server_t *>(arg);

	/* The name is compared as a Host value would be: without a final dot. */
	size_t len = strlen(name);
	if (len > 0 && name[len - 1] == '.')
		len--;
	vantorel_buffer_t host = VANTOREL_BUF_INIT;
	vantorel_virtual_server_t *vserver = NULL;
	if (vantorel_buffer_add(&host, name, cuint_t(len)) == ret_ok)
		vantorel_server_get_vserver(srv, &host, &vserver);
	vantorel_buffer_mrproper(&host);
	return vserver != NULL ? vserver->tls_context : NULL;
}

vantorel_virtual_server_t *default_vserver(vantorel_server_t *srv)
{
	return VANTOREL_LIST_ENTRY(srv->vservers.prev, vantorel_virtual_server_t, list_node);
}

} // namespace

ret_t vantorel_virtual_server_has_tls(vantorel_virtual_server_t *vserver)
{
	VANTOREL_RETURN_IF_FAIL(vserver != NULL, ret_error);
	if (!vantorel_tls_available() || vserver->server_cert.len == 0 || vserver->server_key.len == 0)
		return ret_not_found;
	return ret_ok;
}

ret_t vantorel_virtual_server_init_tls(vantorel_virtual_server_t *vserver)
{
	VANTOREL_RETURN_IF_FAIL(vserver != NULL, ret_error);
	if (vserver->tls_context != NULL)
		return ret_ok;
	if (vantorel_virtual_server_has_tls(vserver) != ret_ok)
		return ret_ok;  /* a plain-only site: nothing to make */
	ret_t ret = vantorel_tls_context_new_server(&vserver->tls_context, vserver->server_cert.buf,
	                                            vserver->server_key.buf,
	                                            vserver->ca_cert.len > 0 ? vserver->ca_cert.buf : NULL);
	if (ret != ret_ok)
		VANTOREL_PRINT_AT("ERROR: Virtual host '%s': TLS cannot be set up\n",
		                  vserver->name.buf != NULL ? vserver->name.buf : "");
	return ret;
}

ret_t vantorel_virtual_server_start_tls(vantorel_virtual_server_t *vserver, vantorel_socket_t *socket)
{
	VANTOREL_RETURN_IF_FAIL(vserver != NULL && socket != NULL, ret_error);
	if (vserver->tls_context == NULL)
		return ret_error;
	return vantorel_socket_set_tls_server(socket, vserver->tls_context);
}

ret_t vantorel_virtual_server_tls_init_all(vantorel_server_t *srv)
{
	VANTOREL_RETURN_IF_FAIL(srv != NULL, ret_error);

	vantorel_list_t *i;
	vantorel_list_for_each(i, &srv->vservers) {
		ret_t ret = vantorel_virtual_server_init_tls(VANTOREL_LIST_ENTRY(i, vantorel_virtual_server_t, list_node));
		if (ret != ret_ok)
			return ret;
	}
	if (vantorel_list_empty(&srv->vservers))
		return ret_error;
	return vantorel_tls_context_set_name_func(default_vserver(srv)->tls_context, context_for_name, srv);
}
