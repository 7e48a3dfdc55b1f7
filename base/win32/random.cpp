/* The Windows side of the random source (base/random.h): the system's
 * preferred cryptographic generator. */
#include "base/random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdint>

ret_t vantorel_random_bytes(void *out, size_t len)
{
	VANTOREL_RETURN_IF_FAIL(out != NULL || len == 0, ret_error);

	/* The generator takes a 32-bit length; larger requests go in pieces. */
	uint8_t *next = static_cast<uint8_t *>(out);
	while (len > 0) {
		ULONG piece = len > 0x10000000u ? 0x10000000u : static_cast<ULONG>(len);
		NTSTATUS status = BCryptGenRandom(NULL, next, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
		if (!BCRYPT_SUCCESS(status))
			return ret_error;
		next += piece;
		len  -= piece;
	}
	return ret_ok;
}
