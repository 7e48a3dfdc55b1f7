/* The Windows side of the library start-up (base/init_private.h): the
 * platform layer. */
#include "base/init_private.h"

#include "base/win32/posix.h"

namespace vantorel_init_private {

void start_platform()
{
	/* The load hook of the library has normally started it already; this
	 * call then does nothing. */
	init_win32();
}

cint_t processor_count()
{
	/* A failure has been reported by the layer; 0 is corrected by the
	 * caller. */
	int n = 0;
	return dcc_ncpus(&n) == 0 ? static_cast<cint_t>(n) : 0;
}

} // namespace vantorel_init_private
