/* The Windows side of the commands fed through their standard input
 * (base/spawn.h): the log writer of type "exec" is not offered on this
 * platform, so nothing is started. */
#include "base/spawn.h"

#include <cerrno>

ret_t vantorel_spawn_split(const char *command, vantorel_buffer_t *words, int *count)
{
	(void)command;
	(void)words;
	(void)count;
	return ret_no_sys;
}

ret_t vantorel_spawn_writer(const char *command, int *fd, int *pid)
{
	(void)command;
	(void)fd;
	(void)pid;
	return ret_no_sys;
}

long vantorel_spawn_write(int fd, const void *data, size_t len)
{
	(void)fd;
	(void)data;
	(void)len;
	errno = ENOSYS;
	return -1;
}

ret_t vantorel_spawn_reap(int pid, int grace_ms)
{
	(void)pid;
	(void)grace_ms;
	return ret_no_sys;
}

ret_t vantorel_spawn_terminate(int pid)
{
	(void)pid;
	return ret_no_sys;
}

ret_t vantorel_spawn_process(const char *command, char *const *env, int uid, int *pid)
{
	(void)command;
	(void)env;
	(void)uid;
	(void)pid;
	return ret_no_sys;
}

ret_t vantorel_spawn_has_ended(int pid)
{
	(void)pid;
	return ret_no_sys;
}
