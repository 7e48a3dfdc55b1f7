/* The configuration reader on text. */
#include <cctype>
#include <cstdint>
#include <string>

#include "base/config_node.h"
#include "base/config_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* An include would read the machine's files (or a device that never
	 * ends): the reader of files has its own tests. */
	std::string lower(reinterpret_cast<const char *>(data), size);
	for (char &c : lower)
		c = char(tolower(static_cast<unsigned char>(c)));
	if (lower.find("include") != std::string::npos)
		return 0;

	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&text, reinterpret_cast<const char *>(data), size);

	vantorel_config_node_t conf;
	vantorel_config_node_init(&conf);
	vantorel_config_reader_parse_string(&conf, &text);
	vantorel_config_node_mrproper(&conf);

	vantorel_buffer_mrproper(&text);
	return 0;
}
