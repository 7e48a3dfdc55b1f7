/* Percent-decoding and shortening of a request path, as the connection
 * does them, and the evaluation of a configured path. */
#include <cstdint>

#include "base/buffer.h"
#include "base/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vantorel_buffer_t path = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&path, "/", 1);
	vantorel_buffer_add(&path, reinterpret_cast<const char *>(data), size);
	vantorel_buffer_t copy = VANTOREL_BUF_INIT;
	vantorel_buffer_add_buffer(&copy, &path);

	vantorel_buffer_unescape_uri(&path);
	vantorel_buffer_swap_chars(&path, '\\', '/');
	if (vantorel_path_short(&path) == ret_ok)
		vantorel_buffer_remove_dups(&path, '/');
	vantorel_path_arg_eval(&copy);

	vantorel_buffer_mrproper(&path);
	vantorel_buffer_mrproper(&copy);
	return 0;
}
