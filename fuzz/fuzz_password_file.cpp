/* The password-file reader with the htpasswd plug-in's line reader: the
 * input is written as a password file, read as the plug-in reads it at
 * start-up, and a check of the first user line's name runs against the
 * table.  (The htdigest plug-in shares the same reader.) */
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/config_node.h"
#include "server/module.h"
#include "server/validator.h"

extern "C" ret_t vantorel_validator_htpasswd_new(vantorel_validator_t **validator, vantorel_module_props_t *props);
extern "C" ret_t vantorel_validator_htpasswd_configure(vantorel_config_node_t *conf, vantorel_server_t *srv,
                                                       vantorel_module_props_t **props,
                                                       vantorel_plugin_info_validator_t *info);

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	/* A bcrypt line names its own cost: 2^31 rounds is the file's
	 * author's choice, not outside input. */
	if (std::string(reinterpret_cast<const char *>(data), size).find("$2") != std::string::npos)
		return 0;
	/* A file of its own for each input, gone when the input is done (the
	 * fuzzer ends a run without calling exit handlers). */
	char path_text[] = "/tmp/vantorel-fuzz-passwd-XXXXXX";
	int  fd          = mkstemp(path_text);
	if (fd < 0)
		return 0;
	FILE *f = fdopen(fd, "wb");
	if (f == NULL) {
		close(fd);
		unlink(path_text);
		return 0;
	}
	if (size > 0)
		fwrite(data, 1, size, f);
	fclose(f);
	const std::string path = path_text;

	vantorel_config_node_t conf;
	vantorel_config_node_init(&conf);
	vantorel_buffer_t value = VANTOREL_BUF_INIT;
	vantorel_buffer_add(&value, path.data(), path.size());
	vantorel_config_node_add(&conf, "passwdfile", &value);

	vantorel_module_props_t *props = NULL;
	if (vantorel_validator_htpasswd_configure(&conf, NULL, &props, NULL) == ret_ok) {
		vantorel_validator_t *v = NULL;
		if (vantorel_validator_htpasswd_new(&v, props) == ret_ok) {
			std::string text(reinterpret_cast<const char *>(data), size);
			std::string user = text.substr(0, text.find(':'));
			vantorel_buffer_add(&v->user, user.data(), user.size());
			vantorel_buffer_add(&v->passwd, "x", 1);
			vantorel_validator_check(v, NULL);
			vantorel_validator_free(v);
		}
	}
	if (props != NULL)
		vantorel_module_props_free(props);
	vantorel_config_node_mrproper(&conf);
	vantorel_buffer_mrproper(&value);
	unlink(path_text);
	return 0;
}
