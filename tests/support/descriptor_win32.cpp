/*
 * Probes a descriptor by asking the C runtime for its handle.
 */
#include <io.h>

#include "tests/support/support.h"

namespace vantorel_test {

bool descriptor_is_open(int fd)
{
	return fd >= 0 && _get_osfhandle(fd) != -1;
}

} // namespace vantorel_test
