/* Library start-up: the machine facts against the system's own answers,
 * and the cache line rule on processors other than the one at hand. */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#if defined(__i386__) || defined(__x86_64__)
# include <cpuid.h>
#endif

#ifdef _WIN32
# include <windows.h>
#else
# include <sys/resource.h>
# include <unistd.h>
#endif

#include "base/init.h"
#include "base/init_private.h"

using vantorel_init_private::cacheline_size_from_cpuid;

namespace {

// Packs a processor signature as CPUID leaf 1 reports it: model in bits 4 to 7, family in bits 8
// to 11, extended model from bit 16. signature(6, 5, 5) gives 0x50650, which is model 5 * 16 + 5 =
// 85.
constexpr cuint_t signature(cuint_t family, cuint_t model, cuint_t extended_model = 0)
{
	return (extended_model << 16) | (family << 8) | (model << 4);
}

} // namespace

TEST(Init, ProcessorCountIsTheSystems)
{
	// Each test calls this itself, so they can run alone or in any order; repeated calls also
	// return ret_ok.
	ASSERT_EQ(vantorel_init(), ret_ok);
	EXPECT_GE(vantorel_cpu_number, 1);
#ifdef _WIN32
	SYSTEM_INFO info;
	GetSystemInfo(&info);
	EXPECT_EQ(vantorel_cpu_number, static_cast<cint_t>(info.dwNumberOfProcessors));
#else
	EXPECT_EQ(vantorel_cpu_number, sysconf(_SC_NPROCESSORS_ONLN));
	EXPECT_EQ(static_cast<unsigned>(vantorel_cpu_number), std::thread::hardware_concurrency());
#endif
}

TEST(Init, DescriptorLimitIsTheSystems)
{
	ASSERT_EQ(vantorel_init(), ret_ok);
#ifdef _WIN32
	EXPECT_EQ(vantorel_fdlimit, 1024u);
#else
	struct rlimit rl;
	ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
	// The soft limit is the one compared, not the hard one.
	EXPECT_EQ(vantorel_fdlimit, static_cast<cuint_t>(rl.rlim_cur));
#endif
}

/* Processors whose cache line the rule knows (AMD, and Intel's family 6
 * from model 13 on) must get the line size the processor itself reports:
 * its CLFLUSH line size and, on Linux, the C library's level-1 line size. */
TEST(Init, CacheLineIsTheProcessors)
{
	ASSERT_EQ(vantorel_init(), ret_ok);
	cuint_t size = 0;
	ASSERT_EQ(vantorel_cacheline_size_get(&size), ret_ok);
	EXPECT_EQ(size, vantorel_cacheline_size);
	EXPECT_TRUE(size == 32 || size == 64 || size == 128) << size;

#if defined(__i386__) || defined(__x86_64__)
	unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
	ASSERT_NE(__get_cpuid(0, &eax, &ebx, &ecx, &edx), 0);
	// CPUID leaf 0 spreads the vendor name over EBX, EDX and ECX in that order: "Genu", "ineI",
	// "ntel". It must be assembled before the next query overwrites the registers.
	std::string vendor = std::string(reinterpret_cast<char *>(&ebx), 4) +
	                     std::string(reinterpret_cast<char *>(&edx), 4) +
	                     std::string(reinterpret_cast<char *>(&ecx), 4);
	ASSERT_NE(__get_cpuid(1, &eax, &ebx, &ecx, &edx), 0);
	unsigned family = (eax >> 8) & 0xf;
	// Shifting by 12 moves the extended model from bits 16-19 to bits 4-7, above the base model:
	// 0x50650 gives 0x50 | 5 = 85.
	unsigned model = ((eax >> 4) & 0xf) | (((eax >> 12) & 0xf0));
	bool known = vendor == "AuthenticAMD" || (vendor == "GenuineIntel" && family == 6 && model >= 13);
	if (!known)
		GTEST_SKIP() << vendor << " family " << family << ": no line size to compare with";

	// Bits 8 to 15 of EBX count the line in units of 8 bytes, so a value of 8 means 64 bytes.
	cuint_t clflush = ((ebx >> 8) & 0xff) * 8;
	EXPECT_EQ(size, clflush) << vendor;
# ifdef _SC_LEVEL1_DCACHE_LINESIZE
	long l1 = sysconf(_SC_LEVEL1_DCACHE_LINESIZE);
	// The C library may answer 0 or -1 when it does not know the size; there is nothing to compare
	// then.
	if (l1 > 0) {
		EXPECT_EQ(static_cast<long>(size), l1);
	}
# endif
#endif
}

TEST(Init, CacheLineRule)
{
	struct Case { cuint_t max_leaf; const char *vendor; cuint_t signature; cuint_t expected; };
	// The vendor decides first: signature(6, 15) gives 64 for Intel but 32 for CentaurHauls. For
	// Intel's family 6 the rows change from 32 at model 8 to 64 at model 13. With a highest leaf
	// of 0 the signature does not count, and the answer is 32.
	const Case cases[] = {
		{13, "GenuineIntel", signature(6, 15),    64},
		{13, "GenuineIntel", signature(6, 13),    64},
		{13, "GenuineIntel", signature(6, 8),     32},
		{22, "GenuineIntel", signature(6, 5, 5),  64},    /* model 85: the extended bits count */
		{22, "GenuineIntel", signature(6, 12, 8), 64},    /* model 140 */
		{2,  "GenuineIntel", signature(15, 2),    128},
		{1,  "GenuineIntel", signature(5, 2),     32},
		{1,  "GenuineIntel", signature(4, 8),     32},
		{0,  "GenuineIntel", signature(6, 15),    32},    /* no leaf 1 */
		{16, "AuthenticAMD", signature(15, 1, 1), 64},
		{1,  "AuthenticAMD", signature(5, 8),     64},
		{1,  "CentaurHauls", signature(6, 15),    32},
		{1,  "",             0,                   32},
	};
	for (const Case &c : cases)
		EXPECT_EQ(cacheline_size_from_cpuid(c.max_leaf, c.vendor, c.signature), c.expected)
			<< c.vendor << " " << std::hex << c.signature;
}

TEST(Init, OnlyTheFirstCallWorks)
{
	ASSERT_EQ(vantorel_init(), ret_ok);
	cint_t cpus = vantorel_cpu_number;
	cuint_t fds = vantorel_fdlimit;

	// Values no real start-up would store: had the second call done the work again, it would
	// overwrite them.
	vantorel_cpu_number = -7;
	vantorel_fdlimit = 3;
	EXPECT_EQ(vantorel_init(), ret_ok);
	EXPECT_EQ(vantorel_cpu_number, -7);
	EXPECT_EQ(vantorel_fdlimit, 3u);

	// These globals are shared by the whole process, and other tests compare them with the
	// system's answers, so put them back.
	vantorel_cpu_number = cpus;
	vantorel_fdlimit = fds;

	// A null output pointer is reported on stderr and returned as an error, and the process goes
	// on.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_cacheline_size_get(NULL), ret_error);
	EXPECT_NE(testing::internal::GetCapturedStderr().find("assertion `size != NULL' failed"), std::string::npos);
}
