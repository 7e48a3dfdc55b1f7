/* Test encoder plug-in "upper": capitals every letter and ends the stream
 * with "!END", so that a test sees both that a body went through it and
 * that the end was flushed. */
#include <cctype>
#include <cstdlib>

#include "server/encoder.h"
#include "server/plugin_loader.h"

namespace {

// Capitalises a body piece by piece and marks its end with "!END". The constructor installs the
// functions; encode appends the converted input to the output, and flush converts the last input
// through encode before adding the mark. No state is kept between calls, so the body may be split
// anywhere: encoding "ab" and then flushing "c" yields "AB" and "C!END".
ret_t upper_headers(vantorel_encoder_t *, vantorel_buffer_t *buf)
{
	// 25 is the length of the header line with its CR and LF.
	return vantorel_buffer_add(buf, "Content-Encoding: upper\r\n", 25);
}

ret_t upper_encode(vantorel_encoder_t *, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	for (size_t i = 0; i < in->len; i++) {
		// toupper is undefined for negative values other than EOF, hence the cast for bytes above
		// 127.
		char c = char(toupper((unsigned char)in->buf[i]));
		ret_t ret = vantorel_buffer_add(out, &c, 1);
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

ret_t upper_flush(vantorel_encoder_t *enc, vantorel_buffer_t *in, vantorel_buffer_t *out)
{
	ret_t ret = upper_encode(enc, in, out);
	// The mark is left out when converting the last input failed.
	return ret == ret_ok ? vantorel_buffer_add(out, "!END", 4) : ret;
}

ret_t upper_init(void *)
{
	return ret_ok;
}

ret_t upper_free(void *enc)
{
	free(enc);
	return ret_ok;
}

} // namespace

extern "C" {

VANTOREL_PLUGIN_EXPORT ret_t vantorel_encoder_upper_new(vantorel_encoder_t **encoder);

VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_upper_info = {
	vantorel_encoder, VANTOREL_PLUGIN_FUNC(vantorel_encoder_upper_new), NULL, "upper"};

VANTOREL_PLUGIN_EXPORT void vantorel_plugin_upper_init(vantorel_plugin_loader_t *) {}

ret_t vantorel_encoder_upper_new(vantorel_encoder_t **encoder)
{
	// Zeroed memory leaves every field not set below at null.
	vantorel_encoder_t *n = static_cast<vantorel_encoder_t *>(calloc(1, sizeof(vantorel_encoder_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_encoder_init_base(n, &vantorel_upper_info);
	n->module.init = upper_init;
	n->module.free = upper_free;
	n->add_headers = upper_headers;
	n->encode      = upper_encode;
	n->flush       = upper_flush;
	*encoder = n;
	return ret_ok;
}

}
