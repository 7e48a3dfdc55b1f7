/* The POSIX side of the system crypt (base/md5_crypt.h): the reentrant
 * crypt of the C library's crypt library, with an output area per thread,
 * which reports a setting it cannot use as NULL rather than as a "*0"
 * text. */
#include "base/md5_crypt.h"

#include <crypt.h>

const char *vantorel_system_crypt(const char *phrase, const char *setting)
{
	VANTOREL_RETURN_IF_FAIL(phrase != NULL && setting != NULL, NULL);
	static thread_local struct crypt_data area;
	return crypt_rn(phrase, setting, &area, (int)sizeof(area));
}
