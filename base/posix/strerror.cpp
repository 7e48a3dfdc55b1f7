/* Error texts on POSIX: the C library's strerror_r.
 *
 * strerror_r comes in two flavours: the XSI one answers a status and fills
 * the buffer, the GNU one answers the text (which may be a constant).  An
 * overload per flavour takes either result. */
#include "base/strerror.h"

#include <algorithm>
#include <cstring>

namespace {

[[maybe_unused]] const char *strerror_text(int status, char *buf)
{
	return status == 0 ? buf : NULL;
}

[[maybe_unused]] const char *strerror_text(char *text, char *)
{
	return text;
}

} // namespace

char *vantorel_strerror_r(int err, char *buf, size_t bufsize)
{
	if (buf == NULL || bufsize == 0)
		return NULL;
	buf[0] = '\0';

	const char *text = strerror_text(strerror_r(err, buf, bufsize), buf);
	if (text == NULL)
		return NULL;
	if (text != buf) {
		size_t n = std::min(strlen(text), bufsize - 1);
		memcpy(buf, text, n);
		buf[n] = '\0';
	}
	return buf;
}
