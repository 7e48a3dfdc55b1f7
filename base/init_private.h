/* The rule that turns the processor's identification into a cache line
 * size, kept apart from the instruction itself so that it can be checked
 * for processors other than the one at hand; and the platform's part of
 * the start-up, in base/posix/init.cpp and base/win32/init.cpp. */
#ifndef VANTOREL_INIT_PRIVATE_H
#define VANTOREL_INIT_PRIVATE_H

#include <string_view>
#include "base/common.h"

namespace vantorel_init_private {

/* `max_leaf` and `vendor` come from identification leaf 0, `signature`
 * (EAX) from leaf 1. */
constexpr cuint_t cacheline_size_from_cpuid(cuint_t max_leaf, std::string_view vendor, cuint_t signature)
{
	if (max_leaf == 0)
		return 32;

	cuint_t family = (signature >> 8) & 0xf;
	cuint_t model  = (signature >> 4) & 0xf;

	if (vendor == "GenuineIntel") {
		/* For these two families the model number goes on in the
		 * extended model bits: model 0x55 is a model 85, not a 5. */
		if (family == 6 || family == 15)
			model |= ((signature >> 16) & 0xf) << 4;
		if (family == 6)
			return (model >= 13) ? 64 : 32;
		if (family == 15)
			return 128;
		return 32;
	}
	if (vendor == "AuthenticAMD")
		return 64;
	return 32;
}

/* Starts what the platform needs before anything else (on Windows the
 * platform layer); nothing when it is running already. */
void start_platform();

/* The number of processors online; 0 or less when the system cannot say. */
cint_t processor_count();

} // namespace vantorel_init_private

#endif /* VANTOREL_INIT_PRIVATE_H */
