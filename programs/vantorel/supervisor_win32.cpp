/* Windows runs one server process: the supervising parent of worker
 * processes is a POSIX one (fork and signals), and is never offered here. */
#include "programs/vantorel/supervisor.h"

bool vantorel_supervisor_available()
{
	return false;
}

int vantorel_supervise(const char *, vantorel_server_t *, vantorel_worker_body_t)
{
	return 1;
}


void vantorel_supervisor_worker_stepped(vantorel_server_t *)
{
}
