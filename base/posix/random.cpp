/* The POSIX side of the random source (base/random.h). */

#include "base/random.h"

#include <cerrno>
#include <cstdint>

#if defined(__linux__)
# include <sys/random.h>
#else
# include <unistd.h>
#endif

namespace {

#if defined(__linux__)
/* getrandom() may return fewer bytes than asked for (signals, requests
 * over 256 bytes before the pool is set up), so loop until done. */
bool fill(uint8_t *out, size_t len)
{
	while (len > 0) {
		ssize_t got = getrandom(out, len, 0);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			return false;
		}
		out += got;
		len -= static_cast<size_t>(got);
	}
	return true;
}
#else
/* getentropy() serves at most 256 bytes per call. */
bool fill(uint8_t *out, size_t len)
{
	while (len > 0) {
		size_t piece = len < 256 ? len : 256;
		if (getentropy(out, piece) != 0)
			return false;
		out += piece;
		len -= piece;
	}
	return true;
}
#endif

} // namespace

ret_t vantorel_random_bytes(void *out, size_t len)
{
	VANTOREL_RETURN_IF_FAIL(out != NULL || len == 0, ret_error);
	return fill(static_cast<uint8_t *>(out), len) ? ret_ok : ret_error;
}

