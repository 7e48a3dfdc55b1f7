/* The Windows service: the framework that installs, removes, starts and
 * stops it through the service control manager and runs as the service
 * (base/win32/service.cpp), and the launcher that does the service's work
 * (base/win32/launcher.cpp): it starts the server executable with the
 * settings of the registry key "SOFTWARE\Vantorel Project" and stops it
 * through the server's named stop event.
 *
 * The service program vantorelserv.exe is nothing but this library's
 * exported `main` (not declared here: a program that includes this header
 * has a main of its own), the command dispatcher:
 *
 *   vantorelserv -install    install the service (and its default settings)
 *   vantorelserv -remove     stop and remove it (and its settings)
 *   vantorelserv -start      start it
 *   vantorelserv -stop       stop it
 *   vantorelserv -reopen     ask the running server to reopen its logs
 *   vantorelserv -debug      run the service in the console
 *   vantorelserv             run as the service (the control manager's way)
 *
 * Windows only; valid C11 and C++. */
#ifndef VANTOREL_WIN32_SERVICE_H
#define VANTOREL_WIN32_SERVICE_H

#include <stddef.h>

#include "base/common.h"
#include "base/buffer.h"

VANTOREL_BEGIN_C_DECLS

#define VANTOREL_SERVICE_NAME          "Vantorel"
#define VANTOREL_SERVICE_DISPLAY_NAME  "Vantorel Web Server"
#define VANTOREL_SERVICE_REGISTRY_KEY  "SOFTWARE\\Vantorel Project"

/* Flags of AddToMessageLog. */
#define VANTOREL_SERVICE_LOG_ERROR       1   /* an error, else information */
#define VANTOREL_SERVICE_LOG_SYSTEM_CODE 2   /* record the last system error code */

VANTOREL_EXPORT int   CmdInstallService (void);
VANTOREL_EXPORT int   CmdRemoveService  (void);
VANTOREL_EXPORT int   CmdStartService   (void);
VANTOREL_EXPORT int   CmdStopService    (void);
VANTOREL_EXPORT int   CmdReopenLogs     (const char *instance);
VANTOREL_EXPORT void  CmdDebugService   (int argc, char **argv);

/* Reports the service's state to the control manager (nothing in debug
 * mode); non-zero when it was taken. */
VANTOREL_EXPORT int   ReportStatusToSCMgr (unsigned long state, unsigned long exit_code, unsigned long wait_hint);

/* Reports `message` in the event log (on standard output in debug mode),
 * after a first line "Vantorel error: CODE". */
VANTOREL_EXPORT void  AddToMessageLog (int flags, const char *message);

/* The system's text of the last system error, " (0x%x)" with its code;
 * empty when there is none or it does not fit.  Answers `buf`. */
VANTOREL_EXPORT char *GetLastErrorText (char *buf, unsigned long size);

/* Forgets the error code AddToMessageLog recorded. */
VANTOREL_EXPORT void  ResetError (void);

/* The launcher: runs until the stop event is set or a step fails. */
VANTOREL_EXPORT void  ServiceStart (unsigned long argc, char **argv);

/* Sets the stop event, when the launcher made it. */
VANTOREL_EXPORT void  ServiceStop (void);

/* Appends the server's command line, "\"EXE\" -C \"CONFIG\" OPTIONS":
 * both paths quoted so that the system's splitting gives them back whole
 * (backslashes before a quote doubled).  ret_error when the line would
 * exceed the system's limit of 32767 characters (counted in bytes of the
 * UTF-8 text, which are never fewer). */
VANTOREL_EXPORT ret_t vantorel_service_command_line (const char *exe, const char *config, const char *options,
                                                     vantorel_buffer_t *line);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_WIN32_SERVICE_H */
