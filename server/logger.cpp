/* The logger base: see server/logger.h. */
#include "server/logger.h"

#include <cstdarg>
#include <cstdlib>

#include "base/buffer.h"

// Gives every kind of logger one set of entry points: the dispatching operations check the logger,
// then call the function pointer its plug-in stored, answering ret_error where there is none. The
// backup flag in the private part decides whether a flush reaches the plug-in at all. A
// constructor must set its operations after the base initialiser, which clears them. The field
// functions need no logger and append escaped client text to the caller's buffer.
ret_t vantorel_logger_init_base(vantorel_logger_t *logger, vantorel_plugin_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	// Allocated before anything is stored, so running out of memory leaves the caller's record
	// untouched.
	struct vantorel_logger_private *priv =
		(struct vantorel_logger_private *)malloc(sizeof(struct vantorel_logger_private));
	VANTOREL_RETURN_IF_NOMEM(priv);

	vantorel_module_init_base(&logger->module, NULL, info);
	priv->backup_mode    = false;
	logger->priv         = priv;
	logger->flush        = NULL;
	logger->reopen       = NULL;
	logger->write_access = NULL;
	logger->write_error  = NULL;
	logger->write_string = NULL;
	return ret_ok;
}

ret_t vantorel_logger_free(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	// The plug-in's part goes first, while the private part still exists. It must not free the
	// record itself, as that happens below.
	if (logger->module.free != NULL)
		logger->module.free(logger);
	free(logger->priv);
	free(logger);
	return ret_ok;
}

ret_t vantorel_logger_init(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	if (logger->module.init == NULL)
		return ret_error;
	return logger->module.init(logger);
}

ret_t vantorel_logger_flush(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	// Tested before the operation, so in backup mode even a logger without a flush answers ret_ok.
	if (logger->priv != NULL && logger->priv->backup_mode)
		return ret_ok;
	if (logger->flush == NULL)
		return ret_error;
	return logger->flush(logger);
}

ret_t vantorel_logger_reopen(vantorel_logger_t *logger)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	if (logger->reopen == NULL)
		return ret_error;
	return logger->reopen(logger);
}

ret_t vantorel_logger_write_access(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	if (logger->write_access == NULL)
		return ret_error;
	return logger->write_access(logger, conn);
}

ret_t vantorel_logger_write_error(vantorel_logger_t *logger, vantorel_connection_t *conn)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);

	if (logger->write_error == NULL)
		return ret_error;
	return logger->write_error(logger, conn);
}

ret_t vantorel_logger_write_string(vantorel_logger_t *logger, const char *format, ...)
{
	if (logger == NULL)
		return ret_ok;
	if (logger->write_string == NULL)
		return ret_error;
	VANTOREL_RETURN_IF_FAIL(format != NULL, ret_error);

	vantorel_buffer_t text = VANTOREL_BUF_INIT;
	va_list           args;
	va_start(args, format);
	ret_t ret = vantorel_buffer_add_va_list(&text, format, args);
	va_end(args);

	// A buffer without memory is handed on as an empty string, so the plug-in does not get a null
	// pointer.
	if (ret == ret_ok)
		ret = logger->write_string(logger, text.buf != NULL ? text.buf : "");
	vantorel_buffer_mrproper(&text);
	return ret;
}

ret_t vantorel_logger_set_backup_mode(vantorel_logger_t *logger, vantorel_boolean_t active)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(logger->priv != NULL, ret_error);

	if (active) {
		logger->priv->backup_mode = true;
		return ret_ok;
	}

	// Cleared before the flush loop, because a flush in backup mode answers ret_ok without
	// writing. If the reopen fails, the mode is already off and the loop is not reached.
	logger->priv->backup_mode = false;
	ret_t ret = vantorel_logger_reopen(logger);
	if (ret != ret_ok)
		return ret;
	/* Everything held goes out now: a flush writes whole blocks and says
	 * so when more is left, which a long spell of backup mode leaves. */
	do {
		ret = vantorel_logger_flush(logger);
	} while (ret == ret_eagain);
	return ret;
}

ret_t vantorel_logger_get_backup_mode(vantorel_logger_t *logger, vantorel_boolean_t *active)
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(active != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(logger->priv != NULL, ret_error);

	*active = logger->priv->backup_mode;
	return ret_ok;
}

namespace {

ret_t add_escaped(vantorel_buffer_t *out, const char *text, size_t len, bool keep_blanks)
{
	if (text == NULL || len == 0)
		return vantorel_buffer_add_char(out, '-');

	/* Worst case: every byte takes three. */
	if (len > (size_t)-1 / 3)
		return ret_nomem;
	ret_t ret = vantorel_buffer_ensure_addlen(out, len * 3);
	if (ret != ret_ok)
		return ret;

	static const char hex[] = "0123456789ABCDEF";
	// Taken after the reservation, which may have moved the memory; the loop then writes without
	// checking for room.
	char             *to    = out->buf + out->len;
	for (size_t i = 0; i < len; i++) {
		// Unsigned, because a negative char would give a negative index into the digits. Byte 0x9B
		// splits into 9 and 11, hence "%9B".
		unsigned char c = (unsigned char)text[i];
		/* Bytes from 0x7F up are escaped too: 0x9B alone starts a terminal
		 * control sequence, and a log is read on terminals. */
		bool plain = (c > ' ' && c < 0x7F) || (c == ' ' && keep_blanks);
		// '%' is escaped though printable: a client's own "%41" is written "%2541", or decoding
		// would turn it into "A". The text a "b comes out as a %22b with blanks kept, and as
		// a%20%22b without.
		if (!plain || c == '"' || c == '%') {
			*to++ = '%';
			*to++ = hex[c >> 4];
			*to++ = hex[c & 0x0F];
		} else {
			*to++ = (char)c;
		}
	}
	out->len = (cuint_t)(to - out->buf);
	out->buf[out->len] = '\0';
	return ret_ok;
}

} // namespace

ret_t vantorel_logger_add_field(vantorel_buffer_t *out, const char *text, size_t len)
{
	VANTOREL_RETURN_IF_FAIL(out != NULL, ret_error);
	return add_escaped(out, text, len, false);
}

ret_t vantorel_logger_add_quoted_field(vantorel_buffer_t *out, const char *text, size_t len)
{
	VANTOREL_RETURN_IF_FAIL(out != NULL, ret_error);
	return add_escaped(out, text, len, true);
}
