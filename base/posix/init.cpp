/* The POSIX side of the library start-up (base/init_private.h). */
#include "base/init_private.h"

#include <cstdint>

#include <unistd.h>

namespace vantorel_init_private {

void start_platform()
{
}

cint_t processor_count()
{
	long n = sysconf(_SC_NPROCESSORS_ONLN);
	return (n > INT32_MAX) ? INT32_MAX : static_cast<cint_t>(n);
}

} // namespace vantorel_init_private
