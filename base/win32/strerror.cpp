/* Error texts: run-time error numbers, socket codes, system codes.
 *
 * The C run time only knows its own small list, and the system's message
 * table words the socket errors for end users; the socket codes get short
 * fixed texts that fit in a log line. */
#include "base/win32/strerror.h"
#include "base/strerror.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <windows.h>

namespace {

struct socket_error_text {
	int         code;
	const char *text;
};

constexpr std::array<socket_error_text, 50> socket_error_texts = {{
	{10004, "Call interrupted."},
	{10009, "Bad file"},
	{10013, "Bad access"},
	{10014, "Bad argument"},
	{10022, "Invalid arguments"},
	{10024, "Out of file descriptors"},
	{10035, "Call would block"},
	{10037, "Blocking call in progress"},
	{10038, "Descriptor is not a socket."},
	{10039, "Need destination address"},
	{10040, "Bad message size"},
	{10041, "Bad protocol"},
	{10042, "Protocol option is unsupported"},
	{10043, "Protocol is unsupported"},
	{10044, "Socket is unsupported"},
	{10045, "Operation not supported"},
	{10046, "Protocol family not supported"},
	{10047, "Address family not supported"},
	{10048, "Address already in use"},
	{10049, "Address not available"},
	{10050, "Network down"},
	{10051, "Network unreachable"},
	{10052, "Network has been reset"},
	{10053, "Connection was aborted"},
	{10054, "Connection was reset"},
	{10055, "No buffer space"},
	{10056, "Socket is already connected"},
	{10057, "Socket is not connected"},
	{10058, "Socket has been shut down"},
	{10059, "Too many references"},
	{10060, "Timed out"},
	{10061, "Connection refused"},
	{10062, "Loop??"},
	{10063, "Name too long"},
	{10064, "Host down"},
	{10065, "Host unreachable"},
	{10066, "Not empty"},
	{10067, "Process limit reached"},
	{10068, "Too many users"},
	{10069, "Bad quota"},
	{10070, "Something is stale"},
	{10071, "Remote error"},
	{10091, "Winsock library is not ready"},
	{10092, "Winsock version not supported."},
	{10093, "Winsock library not initalised"},
	{10101, "Disconnected"},
	{11001, "Host not found"},
	{11002, "Host not found, try again"},
	{11003, "Unrecoverable error in call to nameserver"},
	{11004, "No data record of requested type"},
}};

const char *socket_error_text_of(int err)
{
	for (const auto &entry : socket_error_texts)
		if (entry.code == err)
			return entry.text;
	return nullptr;
}

/* Message-table texts end in a line break; a text of one or two
 * characters is kept whole. */
void cut_line_end(char *buf)
{
	size_t len = strlen(buf);
	if (len > 2 && buf[len - 1] == '\n')
		buf[--len] = '\0';
	if (len > 1 && buf[len - 1] == '\r')
		buf[--len] = '\0';
}

/* The system's text for `code`, or "Unknown error %d (%#x)". */
void message_table_text(DWORD code, char *buf, size_t bufsize)
{
	DWORD size = bufsize > 0xffff ? 0xffff : (DWORD)bufsize;
	DWORD n    = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
	                            FORMAT_MESSAGE_MAX_WIDTH_MASK,
	                            NULL, code, 0, buf, size, NULL);
	if (n == 0 || n >= size)
		snprintf(buf, bufsize, "Unknown error %d (%#x)", (int)code, (unsigned)code);
}

} // namespace

char *win_strerror(int err, char *buf, size_t bufsize)
{
	if (buf == NULL || bufsize < VANTOREL_WIN32_STRERROR_MIN)
		return NULL;
	buf[0] = '\0';

	const char *fixed = nullptr;
	if (err >= 0 && err < _sys_nerr) {
		if (strerror_s(buf, bufsize, err) != 0)
			snprintf(buf, bufsize, "Unknown error %d (%#x)", err, (unsigned)err);
	} else if ((fixed = socket_error_text_of(err)) != nullptr) {
		snprintf(buf, bufsize - 1, "%s", fixed);
	} else {
		message_table_text((DWORD)err, buf, bufsize);
	}

	buf[bufsize - 1] = '\0';
	cut_line_end(buf);
	return buf;
}

char *vantorel_win32_system_error_text(unsigned long code, char *buf, size_t bufsize)
{
	if (buf == NULL || bufsize == 0)
		return NULL;
	buf[0] = '\0';
	message_table_text((DWORD)code, buf, bufsize);
	buf[bufsize - 1] = '\0';

	/* Without line breaks the message table still leaves the text's own
	 * line end as trailing blanks. */
	size_t len = strlen(buf);
	while (len > 0 && (buf[len - 1] == ' ' || buf[len - 1] == '\r' || buf[len - 1] == '\n'))
		buf[--len] = '\0';
	return buf;
}

char *vantorel_strerror_r(int err, char *buf, size_t bufsize)
{
	if (buf == NULL || bufsize == 0)
		return NULL;
	buf[0] = '\0';

	/* win_strerror knows the run time's numbers, the socket codes and the
	 * system's codes.  It wants room for a whole text: a smaller buffer
	 * gets the text cut to fit, as strerror_r does. */
	if (bufsize >= VANTOREL_WIN32_STRERROR_MIN)
		return win_strerror(err, buf, bufsize);
	char text[512];
	if (win_strerror(err, text, sizeof(text)) == NULL)
		return NULL;
	size_t n = std::min(strlen(text), bufsize - 1);
	memcpy(buf, text, n);
	buf[n] = '\0';
	return buf;
}
