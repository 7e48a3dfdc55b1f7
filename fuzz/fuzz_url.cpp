/* The client library's URL parser and the string it builds back. */
#include <cstdint>

#include "client/url.h"

// Parses the input bytes as a URL and, only if that succeeds, rebuilds a string from the parsed
// record; both outcomes return 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	vantorel_buffer_t text = VANTOREL_BUF_INIT, user = VANTOREL_BUF_INIT, password = VANTOREL_BUF_INIT;
	vantorel_buffer_t built = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&text, reinterpret_cast<const char *>(data), size);

	vantorel_url_t url;
	vantorel_url_init(&url);
	if (vantorel_url_parse(&url, &text, &user, &password) == ret_ok)
		vantorel_url_build_string(&url, &built);
	// Reached after a failed parse too, so this cleanup must cope with a partly filled record.
	vantorel_url_mrproper(&url);

	vantorel_buffer_mrproper(&text);
	vantorel_buffer_mrproper(&user);
	vantorel_buffer_mrproper(&password);
	vantorel_buffer_mrproper(&built);
	return 0;
}
