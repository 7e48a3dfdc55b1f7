/* Library start-up and the machine facts it records.
 *
 * On Windows start-up begins with the platform layer (the socket library
 * and the descriptor-table size derived from it).  The processor count
 * comes from the platform (base/posix/init.cpp, base/win32/init.cpp); the
 * cache line size from the processor's identification instruction (on
 * architectures that have none, the common 64 bytes); the descriptor
 * limit from the utilities. */
#include "base/init.h"

#include <climits>
#include <cstdio>

#if defined(__i386__) || defined(__x86_64__)
# include <cpuid.h>
# define VANTOREL_HAVE_CPUID 1
#endif

#include "base/bogotime.h"
#include "base/init_private.h"
#include "base/trace.h"
#include "base/util.h"

cint_t  vantorel_cpu_number     = 1;
cuint_t vantorel_cacheline_size = 64;
cuint_t vantorel_fdlimit        = 0;

namespace {

bool initialized = false;

} // namespace

extern "C" {

ret_t vantorel_cacheline_size_get(cuint_t *size)
{
	VANTOREL_RETURN_IF_FAIL(size != NULL, ret_error);

#ifdef VANTOREL_HAVE_CPUID
	unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;

	/* A processor without the instruction reports no leaf at all. */
	if (__get_cpuid(0, &eax, &ebx, &ecx, &edx) == 0) {
		*size = vantorel_init_private::cacheline_size_from_cpuid(0, "", 0);
		return ret_ok;
	}

	cuint_t max_leaf = eax;
	char vendor[12];
	for (int i = 0; i < 4; i++) {
		vendor[i]     = static_cast<char>(ebx >> (8 * i));
		vendor[4 + i] = static_cast<char>(edx >> (8 * i));
		vendor[8 + i] = static_cast<char>(ecx >> (8 * i));
	}

	cuint_t signature = 0;
	if (max_leaf >= 1) {
		__cpuid(1, eax, ebx, ecx, edx);
		signature = eax;
	}
	*size = vantorel_init_private::cacheline_size_from_cpuid(max_leaf, std::string_view(vendor, sizeof vendor),
	                                                         signature);
#else
	*size = 64;
#endif
	return ret_ok;
}

ret_t vantorel_init(void)
{
	ret_t ret;

	if (initialized)
		return ret_ok;

	vantorel_init_private::start_platform();

	ret = vantorel_trace_init();
	if (ret != ret_ok)
		return ret;

	ret = vantorel_bogotime_init();
	if (ret != ret_ok)
		return ret;

	cint_t cpus = vantorel_init_private::processor_count();
	if (cpus <= 0) {
		VANTOREL_PRINT_AT("Bad CPU number: %d, using 1\n", cpus);
		cpus = 1;
	}
	vantorel_cpu_number = cpus;

	vantorel_cacheline_size_get(&vantorel_cacheline_size);

	ret = vantorel_sys_fdlimit_get(&vantorel_fdlimit);
	if (ret != ret_ok) {
		VANTOREL_PRINT_AT("ERROR: Unable to get file descriptor limit\n");
		return ret;
	}

	initialized = true;
	return ret_ok;
}

ret_t vantorel_mrproper(void)
{
	return vantorel_bogotime_free();
}

} // extern "C"
