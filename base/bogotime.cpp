/* The cached clock: process-wide copies of the current second, refreshed
 * by vantorel_bogotime_update() from the server's loop.
 *
 * The variables change only when the second changes, and only forwards: a
 * system clock set back leaves the cached time where it was until the
 * system time passes it again, so that durations computed from it never
 * go negative.  Nothing is locked: the server runs its request work in one
 * thread, and the lock operations are the seam for a threaded build. */
#include "base/bogotime.h"

#include <cstdlib>

#include "base/dtm.h"
#include "base/util.h"

time_t            vantorel_bogonow_now          = 0;
struct tm         vantorel_bogonow_tmgmt        = {};
struct tm         vantorel_bogonow_tmloc        = {};
vantorel_buffer_t vantorel_bogonow_strgmt       = VANTOREL_BUF_INIT;
cint_t            vantorel_bogonow_tzloc_sign   = '+';
cint_t            vantorel_bogonow_tzloc_offset = 0;

namespace {
bool initialized = false;
}

extern "C" {

ret_t vantorel_bogotime_init(void)
{
	if (initialized)
		return ret_ok;

	vantorel_bogonow_now          = 0;
	vantorel_bogonow_tzloc_sign   = '+';
	vantorel_bogonow_tzloc_offset = 0;
	vantorel_buffer_clean(&vantorel_bogonow_strgmt);

	initialized = true;
	return ret_ok;
}

ret_t vantorel_bogotime_update(void)
{
	time_t now = time(NULL);
	if (now <= vantorel_bogonow_now)
		return ret_ok;

	/* Room for the text first: a failure leaves the whole clock as it was. */
	ret_t ret = vantorel_buffer_ensure_size(&vantorel_bogonow_strgmt, VANTOREL_DTM_SIZE_GMTTM_BUF);
	if (ret != ret_ok)
		return ret;

	vantorel_bogonow_now = now;
	vantorel_gmtime(&vantorel_bogonow_now, &vantorel_bogonow_tmgmt);
	vantorel_localtime(&vantorel_bogonow_now, &vantorel_bogonow_tmloc);

	long zone = *vantorel_get_timezone_ref();
	vantorel_bogonow_tzloc_sign   = (zone >= 0) ? '+' : '-';
	vantorel_bogonow_tzloc_offset = static_cast<cint_t>(std::labs(zone) / 3600);

	vantorel_bogonow_strgmt.len = static_cast<cuint_t>(
		vantorel_dtm_gmttm2str(vantorel_bogonow_strgmt.buf, vantorel_bogonow_strgmt.size,
		                       &vantorel_bogonow_tmgmt));
	return ret_ok;
}

ret_t vantorel_bogotime_try_update(void)
{
	return vantorel_bogotime_update();
}

ret_t vantorel_bogotime_lock_read(void)
{
	return ret_ok;
}

ret_t vantorel_bogotime_release(void)
{
	return ret_ok;
}

ret_t vantorel_bogotime_free(void)
{
	vantorel_buffer_mrproper(&vantorel_bogonow_strgmt);
	initialized = false;
	return ret_ok;
}

} // extern "C"
