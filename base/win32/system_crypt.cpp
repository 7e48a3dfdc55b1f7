/* The Windows side of the system crypt (base/md5_crypt.h): the platform
 * has none, so no setting can be hashed. */
#include "base/md5_crypt.h"

const char *vantorel_system_crypt(const char *phrase, const char *setting)
{
	VANTOREL_RETURN_IF_FAIL(phrase != NULL && setting != NULL, NULL);
	return NULL;
}
