/*
 * Probes a descriptor by reading its flags, which changes nothing.
 */
#include <fcntl.h>

#include "tests/support/support.h"

namespace vantorel_test {

bool descriptor_is_open(int fd)
{
	return fd >= 0 && fcntl(fd, F_GETFD) != -1;
}

} // namespace vantorel_test
