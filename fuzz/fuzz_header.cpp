/* The head parser, on request, reply and header-only heads: the first
 * input byte chooses the kind and the size of the tail the completeness
 * check is given, the rest is the head. */
#include <cstdint>
#include <cstring>

#include "base/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	if (size < 1)
		return 0;
	auto type = static_cast<vantorel_header_type_t>(data[0] % 3);
	cuint_t tail = data[0] >> 2;

	vantorel_buffer_t input = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&input, reinterpret_cast<const char *>(data + 1), size - 1);

	vantorel_header_t hdr;
	vantorel_header_init(&hdr, type);
	vantorel_header_has_header(&hdr, &input, tail);
	vantorel_header_clean(&hdr);

	vantorel_http_t error = http_unset;
	if (vantorel_header_parse(&hdr, &input, &error) == ret_ok) {
		vantorel_buffer_t out = VANTOREL_BUF_INIT;
		vantorel_header_copy_request(&hdr, &out);
		vantorel_header_copy_request_w_args(&hdr, &out);
		vantorel_header_copy_query_string(&hdr, &out);
		vantorel_header_copy_method(&hdr, &out);
		vantorel_header_copy_version(&hdr, &out);
		for (int h = 0; h < HEADER_LENGTH; h++)
			vantorel_header_copy_known(&hdr, static_cast<vantorel_common_header_t>(h), &out);
		vantorel_header_copy_unknown(&hdr, "X", 1, &out);
		vantorel_header_foreach_unknown(
			&hdr, [](vantorel_buffer_t *, vantorel_buffer_t *, void *) -> ret_t { return ret_ok; }, nullptr);
		vantorel_buffer_mrproper(&out);
	}
	vantorel_header_mrproper(&hdr);
	vantorel_buffer_mrproper(&input);
	return 0;
}
