/* The formatter dialect of the Windows build (base/buffer_private.h).
 *
 * The libraries format with MinGW's C99 formatter: it has no numbered
 * arguments (it prints such a conversion as it stands and takes nothing
 * for it) and no "%m", and reads 'I' as the run time's size prefix. */
#include "base/buffer_private.h"

const vantorel_format_dialect_t vantorel_format_dialect = {
	/* numbered_arguments */ false,
	/* locale_digits_flag */ false,
	/* size_prefix_i      */ true,
	/* errno_conversion   */ false,
};
