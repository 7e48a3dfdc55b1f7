/* vantorelserv: the Windows service program.
 *
 * Its entry is the base library's exported `main` (base/win32/service.h):
 * the program itself holds nothing of its own, so that the service and
 * the server executable always come from the same library. */
