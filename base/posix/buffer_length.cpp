/* The formatter dialect of the POSIX C libraries (base/buffer_private.h). */
#include "base/buffer_private.h"

const vantorel_format_dialect_t vantorel_format_dialect = {
	/* numbered_arguments */ true,
	/* locale_digits_flag */ true,
	/* size_prefix_i      */ false,
	/* errno_conversion   */ true,
};
