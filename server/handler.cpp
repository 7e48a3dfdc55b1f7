/* Handlers (server/handler.h): the base record and the dispatch of its
 * operations. */
#include "server/handler.h"

#include "server/handler_storage.h"

#include <cstdio>
#include <cstdlib>

// Prepares the record every handler embeds and forwards calls through its function pointers. A
// constructor runs the base set-up first, then fills in the operations it cleared. Results of
// init, step and add_headers go back unchanged, so the caller can tell a retry or the end of the
// body from an error.
ret_t vantorel_handler_init_base(vantorel_handler_t *hdl, vantorel_connection_t *conn, vantorel_handler_props_t *props,
                                 vantorel_plugin_info_handler_t *info)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);

	// Properties and plug-in info are both optional: a NULL is handed on as NULL, with no member
	// address formed from it.
	ret_t ret = vantorel_module_init_base(&hdl->module, props != NULL ? &props->base : NULL,
	                                      info != NULL ? &info->plugin : NULL);
	if (ret != ret_ok)
		return ret;

	hdl->step        = NULL;
	hdl->add_headers = NULL;
	hdl->connection  = conn;
	// The constructor replaces this with its own bits; the error handler stores hsupport_length |
	// hsupport_error, 1 | 8 = 9.
	hdl->support     = hsupport_nothing;
	return ret_ok;
}

ret_t vantorel_handler_props_init_base(vantorel_handler_props_t *props, vantorel_module_func_props_free_t free_func)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);

	props->valid_methods = http_unknown;
	return vantorel_module_props_init_base(&props->base, free_func);
}

ret_t vantorel_handler_props_free_base(vantorel_handler_props_t *props)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);
	return vantorel_module_props_free_base(&props->base);
}

ret_t vantorel_handler_init(vantorel_handler_t *hdl)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);

	if (hdl->module.init == NULL)
		return ret_error;
	return hdl->module.init(hdl);
}

ret_t vantorel_handler_free(vantorel_handler_t *hdl)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);

	/* Without its own release the handler's parts cannot be freed; its
	 * record is kept rather than freed half-way. */
	if (hdl->module.free == NULL)
		return ret_error;

	// The handler's own free still reads the record, so it must run before the release. Its result
	// is dropped: the record goes back to storage even if it reports a failure.
	hdl->module.free(hdl);
	vantorel_handler_storage_release(hdl);
	return ret_ok;
}

ret_t vantorel_handler_step(vantorel_handler_t *hdl, vantorel_buffer_t *buffer)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);

	if (hdl->step == NULL)
		return ret_error;
	return hdl->step(hdl, buffer);
}

ret_t vantorel_handler_add_headers(vantorel_handler_t *hdl, vantorel_buffer_t *buffer)
{
	VANTOREL_RETURN_IF_FAIL(hdl != NULL, ret_error);

	if (hdl->add_headers == NULL)
		return ret_error;
	return hdl->add_headers(hdl, buffer);
}
