/* Encoders (server/encoder.h): the base record and the dispatch of its
 * operations. */
#include "server/encoder.h"

#include <cstdio>

// Sets up the record every encoder embeds and forwards each operation to the function pointer
// stored in it. The base set-up clears those pointers, so an encoder's constructor has to assign
// its own afterwards. The connection arrives only with vantorel_encoder_init, which comes before
// any encoding.
ret_t vantorel_encoder_init_base(vantorel_encoder_t *enc, vantorel_plugin_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(enc != NULL, ret_error);

	ret_t ret = vantorel_module_init_base(&enc->module, NULL, info);
	if (ret != ret_ok)
		return ret;

	enc->add_headers = NULL;
	enc->encode      = NULL;
	enc->flush       = NULL;
	enc->conn        = NULL;
	return ret_ok;
}

ret_t vantorel_encoder_init(vantorel_encoder_t *enc, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(enc != NULL, ret_error);

	// Stored ahead of the call, so that the encoder's init can already read it; it stays set when
	// init fails.
	enc->conn = conn;
	if (enc->module.init == NULL)
		return ret_error;
	return enc->module.init(enc);
}

ret_t vantorel_encoder_add_headers(vantorel_encoder_t *enc, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(enc != NULL, ret_error);

	if (enc->add_headers == NULL)
		return ret_error;
	return enc->add_headers(enc, buf);
}

ret_t vantorel_encoder_encode(vantorel_encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	VANTOREL_RETURN_IF_FAIL(enc != NULL, ret_error);

	if (enc->encode == NULL)
		return ret_error;
	return enc->encode(enc, in, out);
}

ret_t vantorel_encoder_flush(vantorel_encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	VANTOREL_RETURN_IF_FAIL(enc != NULL, ret_error);

	if (enc->flush == NULL)
		return ret_error;
	return enc->flush(enc, in, out);
}

/* The encoder's own free releases the record too. */
ret_t vantorel_encoder_free(vantorel_encoder_t *enc)
{
	VANTOREL_RETURN_IF_FAIL(enc != NULL, ret_error);

	if (enc->module.free == NULL)
		return ret_error;
	// The record may be gone after this call, so only the result is passed on.
	return enc->module.free(enc);
}
