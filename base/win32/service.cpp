/* The service framework (base/win32/service.h): the commands of the
 * service program and the service's life under the control manager.
 *
 * The service's own work, starting the server and waiting for the stop,
 * is the launcher's (base/win32/launcher.cpp).  Messages of the commands
 * go to the console; the service itself has none and reports through the
 * event log, or on standard output in debug mode. */
#include "base/win32/service.h"
#include "base/win32/service_private.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "base/platform.h"
#include "base/win32/wide_private.h"

namespace {

// Runs one program in two roles: a console tool that manages the service, and the service process
// itself. `main` runs the command it recognises and returns its result as the exit code; with no
// recognised command it hands the thread to the control manager, which calls `service_main`. There
// `ServiceStart` does the work and returns once `ServiceStop`, called from the control or console
// handler, has set the stop event. The file-level state carries the last reported status and any
// failure to the final stopped report. In debug mode the same start and stop path runs in the
// console, with status reports skipped and log messages printed.
constexpr char program_name[] = "vantorelserv";

/* A service that does not leave "stop pending" within this time is
 * given up on: removal goes on with the deletion. */
constexpr int stop_wait_seconds = 30;

// Kept between reports: `ReportStatusToSCMgr` refills most fields each time, while the service
// type and the specific exit code stay as `service_main` set them.
SERVICE_STATUS        status          = {};
SERVICE_STATUS_HANDLE status_handle   = NULL;
// Starts at 1 and grows with each pending report, because the control manager reads a rising check
// point as progress.
DWORD                 check_point     = 1;
// The code of the latest `AddToMessageLog` call, 0 when that call did not ask for the system code.
// It becomes the service's exit code in `service_main`.
DWORD                 recorded_error  = 0;
bool                  launcher_failed = false;
bool                  debug_mode      = false;
// One shared buffer: the text `last_error_text` returns holds only until the next call, so use it
// at most once per printf.
char                  error_text[256];

const char *last_error_text()
{
	return GetLastErrorText(error_text, sizeof(error_text));
}

/* -------------------------------------------------------- the settings */

struct default_setting {
	const wchar_t *name;
	// An empty string here, unlike null, means the program's folder itself.
	const wchar_t *relative;   /* below the program's folder; null: `value` as it stands */
	const wchar_t *value;
};

/* The installed tree keeps everything under the program's folder. */
constexpr default_setting default_settings[] = {
	{L"config_file", L"conf\\vantorel.conf", NULL},
	{L"exe_path", L"vantorel.exe", NULL},
	{L"log_append", NULL, L"1"},
	{L"log_path", L"logs\\vantorel.log", NULL},
	{L"priority", NULL, L"NORMAL_PRIORITY_CLASS"},
	{L"startup_directory", L"", NULL},
	{L"startup_options", NULL, L""},
};

/* Writes the settings that are missing; an administrator's own stay. */
bool write_default_settings(const std::wstring &program)
{
	// Keeps the last backslash, so relative names can be appended directly:
	// C:\Web\vantorelserv.exe gives C:\Web\.
	std::wstring folder = program.substr(0, program.find_last_of(L'\\') + 1);
	HKEY key   = NULL;
	// Opens the key when it already exists, so installing again reaches the settings already
	// there. The empty wide literal in front turns the narrow macro into a wide string.
	LONG error = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"" VANTOREL_SERVICE_REGISTRY_KEY, 0, NULL, 0,
	                             KEY_QUERY_VALUE | KEY_SET_VALUE, NULL, &key, NULL);
	for (const default_setting &setting : default_settings) {
		if (error != ERROR_SUCCESS)
			break;
		// Only the value's presence is asked for, so an existing value is kept whatever its type
		// or content.
		if (RegQueryValueExW(key, setting.name, NULL, NULL, NULL, NULL) == ERROR_SUCCESS)
			continue;
		// With the folder C:\Web\, log_path becomes C:\Web\logs\vantorel.log, while log_append
		// stays 1.
		std::wstring value = setting.relative == NULL ? setting.value : folder + setting.relative;
		if (setting.relative != NULL && setting.relative[0] == L'\0' && value.size() > 3)
			value.pop_back();   /* the folder without its last '\' */
		// The size is in bytes and counts the terminating null, as REG_SZ data requires.
		error = RegSetValueExW(key, setting.name, 0, REG_SZ, (const BYTE *)value.c_str(),
		                       DWORD((value.size() + 1) * sizeof(wchar_t)));
	}
	if (key != NULL)
		RegCloseKey(key);
	// Registry functions return their error instead of setting the last error; it is stored here,
	// after the key is closed, so that the caller's `last_error_text` can describe it.
	SetLastError(DWORD(error));
	return error == ERROR_SUCCESS;
}

// A key that is already absent counts as success, so removal also works where no settings were
// written.
bool remove_settings()
{
	LONG error = RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"" VANTOREL_SERVICE_REGISTRY_KEY);
	SetLastError(DWORD(error));
	return error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND;
}

/* ------------------------------------------------------------- service */

void WINAPI service_ctrl(DWORD code)
{
	// Stop pending is reported before the event is set, so the control manager sees the transition
	// before `service_main` reports the final stop.
	if (code == SERVICE_CONTROL_STOP) {
		ReportStatusToSCMgr(SERVICE_STOP_PENDING, NO_ERROR, 0);
		ServiceStop();
		return;
	}
	// Any other control, such as an interrogation, is answered by repeating the current state.
	ReportStatusToSCMgr(status.dwCurrentState, NO_ERROR, 0);
}

// Entered on a thread the dispatcher starts. `ServiceStart` blocks here for the service's whole
// life, so falling out of it means the service has ended.
void WINAPI service_main(DWORD argc, LPSTR *argv)
{
	// The handle must exist before the first report, since `SetServiceStatus` needs it; without it
	// nothing can be reported and the function just returns.
	status_handle = RegisterServiceCtrlHandlerA(VANTOREL_SERVICE_NAME, service_ctrl);
	if (status_handle == NULL)
		return;
	status.dwServiceType             = SERVICE_WIN32_OWN_PROCESS;
	status.dwServiceSpecificExitCode = 0;

	// The hint asks the control manager for 3000 ms until the next report. If this report is
	// refused, the server is not started and the stopped report below follows.
	if (ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 3000))
		ServiceStart(argc, argv);

	/* A failure without a system code of its own still stops the service
	 * with an error, never as a success. */
	DWORD exit_code = recorded_error;
	// A recorded system code takes precedence. ERROR_SERVICE_SPECIFIC_ERROR tells the control
	// manager to read the specific exit code, here 1, instead.
	if (exit_code == 0 && launcher_failed) {
		exit_code                        = ERROR_SERVICE_SPECIFIC_ERROR;
		status.dwServiceSpecificExitCode = 1;
	}
	ReportStatusToSCMgr(SERVICE_STOPPED, exit_code, 0);
}

// The console counterpart of `service_ctrl`, used in debug mode. Returning TRUE keeps the system's
// default handler from ending the process, so `ServiceStart` can finish its own shutdown.
BOOL WINAPI ControlHandler(DWORD type)
{
	switch (type) {
	case CTRL_BREAK_EVENT:
	case CTRL_C_EVENT:
		printf("Stopping %s.\n", VANTOREL_SERVICE_DISPLAY_NAME);
		fflush(stdout);
		ServiceStop();
		return TRUE;
	default:
		return FALSE;
	}
}

/* ------------------------------------------------------------ commands */

/* A service still starting takes no control yet: it is given the time
 * it asks for, within a bound, before the stop is asked again. */
bool stop_accepted(SC_HANDLE service, SERVICE_STATUS *now)
{
	// 300 rounds of 100 ms make up the 30 seconds.
	for (int waited = 0; waited < stop_wait_seconds * 10; waited++) {
		if (ControlService(service, SERVICE_CONTROL_STOP, now))
			return true;
		// The error is read first because the status query may replace it. A service that is not
		// running fails with another code and ends the wait at once.
		if (GetLastError() != ERROR_SERVICE_CANNOT_ACCEPT_CTRL || !QueryServiceStatus(service, now) ||
		    now->dwCurrentState != SERVICE_START_PENDING)
			return false;
		Sleep(100);
	}
	return false;
}

void usage()
{
	printf("%s -install          to install the service\n", program_name);
	printf("%s -start            to start the service\n", program_name);
	printf("%s -stop             to stop the service\n", program_name);
	printf("%s -remove           to remove the service\n", program_name);
	printf("%s -debug <params>   to run as a console app for debugging\n", program_name);
	printf("%s -reopen [port]    to have the server reopen its logs\n", program_name);
	printf("\nStartServiceCtrlDispatcher being called.\n");
	printf("This may take several seconds.  Please wait.\n");
	fflush(stdout);
}

} // namespace

void vantorel_service_mark_failed(void)
{
	// Needed because a launcher failure may leave `recorded_error` at 0, which alone would read as
	// a clean exit.
	launcher_failed = true;
}

void ResetError(void)
{
	recorded_error  = 0;
	launcher_failed = false;
}

char *GetLastErrorText(char *buf, unsigned long size)
{
	// Saved before anything else runs, since the calls below can change the last error; it is put
	// back at the end, so callers can still read it.
	DWORD code = GetLastError();
	if (buf == NULL || size == 0)
		return buf;
	buf[0] = '\0';

	char *message = NULL;
	DWORD len = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
	                               FORMAT_MESSAGE_IGNORE_INSERTS,
	                           NULL, code, LANG_NEUTRAL, (LPSTR)&message, 0, NULL);
	// The 14 covers the suffix: 4 characters for " (0x", up to 8 hex digits, the closing
	// parenthesis and the terminating null. With a 256-byte buffer, a message of up to 242
	// characters fits; a longer one leaves the text empty.
	if (len > 0 && message != NULL && len + 14 <= size) {
		/* Only a line end goes: a message without one keeps every
		 * character. */
		while (len > 0 && (message[len - 1] == '\n' || message[len - 1] == '\r'))
			len--;
		snprintf(buf, size, "%.*s (0x%lx)", int(len), message, (unsigned long)code);
	}
	if (message != NULL)
		LocalFree(message);
	SetLastError(code);
	return buf;
}

void AddToMessageLog(int flags, const char *message)
{
	// Must come first, before formatting or printing can change the last error. Each call replaces
	// the earlier code, so a message without the system-code flag resets it to 0.
	recorded_error = (flags & VANTOREL_SERVICE_LOG_SYSTEM_CODE) ? GetLastError() : 0;
	if (message == NULL)
		message = "";

	char first[64];
	snprintf(first, sizeof(first), "%s error: %lu", VANTOREL_SERVICE_NAME, (unsigned long)recorded_error);
	if (debug_mode) {
		printf("%s\n%s\n", first, message);
		fflush(stdout);
		return;
	}
	HANDLE source = RegisterEventSourceA(NULL, VANTOREL_SERVICE_NAME);
	if (source == NULL)
		return;
	// The event carries two strings, the code line and then the message, matching the count of 2
	// passed below.
	const char *strings[2] = {first, message};
	ReportEventA(source, (flags & VANTOREL_SERVICE_LOG_ERROR) ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE,
	             0, 0, NULL, 2, 0, strings, NULL);
	DeregisterEventSource(source);
}

int ReportStatusToSCMgr(unsigned long state, unsigned long exit_code, unsigned long wait_hint)
{
	if (debug_mode)
		return TRUE;
	// While starting, no control is accepted; this is the refusal that `stop_accepted` waits out
	// during removal.
	status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
	status.dwCurrentState     = state;
	status.dwWin32ExitCode    = exit_code;
	status.dwWaitHint         = wait_hint;
	// Running and stopped are settled states and carry check point 0; the pending ones take the
	// next number.
	status.dwCheckPoint       = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : check_point++;

	BOOL taken = SetServiceStatus(status_handle, &status);
	if (!taken)
		AddToMessageLog(VANTOREL_SERVICE_LOG_ERROR, "SetServiceStatus");
	return taken;
}

int CmdInstallService(void)
{
	// Sized for the longest extended path, 32767 characters plus the null. A returned length equal
	// to the size means the path was cut off, which is treated as failure.
	std::wstring program(32768, L'\0');
	DWORD len = GetModuleFileNameW(NULL, program.data(), DWORD(program.size()));
	if (len == 0 || len >= program.size()) {
		printf("Unable to install %s - %s\n", VANTOREL_SERVICE_DISPLAY_NAME, last_error_text());
		return 1;
	}
	program.resize(len);

	SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
	if (manager == NULL) {
		printf("OpenSCManager failed - %s\n", last_error_text());
		return 1;
	}
	// Quoted so that a folder with spaces, as in C:\Program Files, is not split into a program and
	// arguments. No command follows the path, so `main` goes on to the dispatcher when the control
	// manager starts it.
	std::wstring command = L"\"" + program + L"\"";
	// Registered for start on demand. The handle only gets query rights, as nothing but closing it
	// follows.
	SC_HANDLE service = CreateServiceW(manager, L"" VANTOREL_SERVICE_NAME, L"" VANTOREL_SERVICE_DISPLAY_NAME,
	                                   SERVICE_QUERY_STATUS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
	                                   SERVICE_ERROR_NORMAL, command.c_str(), NULL, NULL, NULL, NULL, NULL);
	int result = 1;
	if (service == NULL) {
		printf("CreateService failed - %s\n", last_error_text());
	} else if (!write_default_settings(program)) {
		// The service stays registered in this case, although the command returns 1.
		printf("%s installed, but its settings could not be written to HKLM\\%s - %s\n",
		       VANTOREL_SERVICE_DISPLAY_NAME, VANTOREL_SERVICE_REGISTRY_KEY, last_error_text());
	} else {
		printf("%s installed.\n", VANTOREL_SERVICE_DISPLAY_NAME);
		result = 0;
	}
	if (service != NULL)
		CloseServiceHandle(service);
	CloseServiceHandle(manager);
	return result;
}

int CmdRemoveService(void)
{
	SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_CONNECT);
	if (manager == NULL) {
		printf("OpenSCManager failed - %s\n", last_error_text());
		return 1;
	}
	int       result  = 0;
	SC_HANDLE service = OpenServiceW(manager, L"" VANTOREL_SERVICE_NAME, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE);
	if (service == NULL) {
		printf("OpenService failed - %s\n", last_error_text());
		CloseServiceHandle(manager);
		return 1;
	}

	SERVICE_STATUS now = {};
	// False also when the service was not running, in which case removal goes straight to the
	// deletion.
	if (stop_accepted(service, &now)) {
		printf("Stopping %s.", VANTOREL_SERVICE_DISPLAY_NAME);
		fflush(stdout);
		// Each round queries the state afresh and then waits a second, for at most 30 rounds;
		// leaving stop pending ends the loop early.
		for (int waited = 0; waited < stop_wait_seconds && QueryServiceStatus(service, &now) &&
		                     now.dwCurrentState == SERVICE_STOP_PENDING;
		     waited++) {
			Sleep(1000);
			printf(".");
			fflush(stdout);
		}
		if (now.dwCurrentState == SERVICE_STOPPED) {
			printf("\n%s stopped.\n", VANTOREL_SERVICE_DISPLAY_NAME);
		} else {
			printf("\n%s failed to stop.\n", VANTOREL_SERVICE_DISPLAY_NAME);
			result = 1;
		}
	}

	if (DeleteService(service)) {
		printf("%s removed.\n", VANTOREL_SERVICE_DISPLAY_NAME);
	} else {
		printf("DeleteService failed - %s\n", last_error_text());
		result = 1;
	}
	// Attempted even when the deletion failed; either failure makes the result 1.
	if (!remove_settings()) {
		printf("The settings HKLM\\%s could not be removed - %s\n", VANTOREL_SERVICE_REGISTRY_KEY,
		       last_error_text());
		result = 1;
	}
	CloseServiceHandle(service);
	CloseServiceHandle(manager);
	return result;
}

/* Starting and stopping go on after a failed step: the later steps
 * report their own failures. */
int CmdStartService(void)
{
	SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
	if (manager == NULL)
		printf("OpenSCManager failed - %s\n", last_error_text());
	SC_HANDLE service = OpenServiceW(manager, L"" VANTOREL_SERVICE_NAME, SERVICE_ALL_ACCESS);
	if (service == NULL)
		printf("OpenService failed - %s\n", last_error_text());
	int result = 1;
	if (StartServiceW(service, 0, NULL)) {
		printf("Service Started\n");
		result = 0;
	} else {
		printf("StartService failed - %s\n", last_error_text());
	}
	if (service != NULL)
		CloseServiceHandle(service);
	if (manager != NULL)
		CloseServiceHandle(manager);
	return result;
}

int CmdStopService(void)
{
	SC_HANDLE manager = OpenSCManagerW(NULL, NULL, SC_MANAGER_ALL_ACCESS);
	if (manager == NULL)
		printf("OpenSCManager failed - %s\n", last_error_text());
	SC_HANDLE service = OpenServiceW(manager, L"" VANTOREL_SERVICE_NAME, SERVICE_ALL_ACCESS);
	if (service == NULL)
		printf("OpenService failed - %s\n", last_error_text());
	SERVICE_STATUS now    = {};
	int            result = 1;
	if (ControlService(service, SERVICE_CONTROL_STOP, &now)) {
		printf("Service Stopped\n");
		result = 0;
	} else {
		printf("ControlServicefailed - %s\n", last_error_text());
	}
	if (service != NULL)
		CloseServiceHandle(service);
	if (manager != NULL)
		CloseServiceHandle(manager);
	return result;
}

int CmdReopenLogs(const char *instance)
{
	// Without an instance the service's own server is addressed; a port selects a server started
	// by hand.
	if (instance == NULL || instance[0] == '\0')
		instance = VANTOREL_SERVICE_INSTANCE;
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	int result = 1;
	if (vantorel_win32_event_name(VANTOREL_WIN32_REOPEN_EVENT, instance, &name) == ret_ok) {
		// Opens the event but never creates it, so a missing event shows that no such server is
		// running. The access asked for is just enough to set it.
		HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name.buf);
		if (event == NULL) {
			printf("No server of %s is running - %s\n", instance, last_error_text());
		} else if (!SetEvent(event)) {
			printf("SetEvent failed - %s\n", last_error_text());
		} else {
			printf("The server of %s reopens its logs.\n", instance);
			result = 0;
		}
		if (event != NULL)
			CloseHandle(event);
	}
	vantorel_buffer_mrproper(&name);
	return result;
}

void CmdDebugService(int argc, char **argv)
{
	printf("Debugging %s.\n", VANTOREL_SERVICE_DISPLAY_NAME);
	fflush(stdout);
	// Installed before the launcher starts, so that Ctrl-C during start-up already reaches
	// `ControlHandler`.
	SetConsoleCtrlHandler(ControlHandler, TRUE);
	// The arguments are passed on whole, with the program name and the debug command still in
	// front.
	ServiceStart(DWORD(argc), argv);
}

extern "C" VANTOREL_EXPORT int main(int argc, char **argv)
{
	// Commands may begin with a dash or a slash and ignore case. An unrecognised one falls through
	// to the usage text and the dispatcher.
	if (argc > 1 && (argv[1][0] == '-' || argv[1][0] == '/')) {
		const char *command = argv[1] + 1;
		if (_stricmp(command, "install") == 0)
			return CmdInstallService();
		if (_stricmp(command, "remove") == 0)
			return CmdRemoveService();
		if (_stricmp(command, "start") == 0)
			return CmdStartService();
		if (_stricmp(command, "stop") == 0)
			return CmdStopService();
		if (_stricmp(command, "debug") == 0) {
			// Set before the launcher runs, because both status reports and log messages check it.
			debug_mode = true;
			CmdDebugService(argc, argv);
			return 0;
		}
		if (_stricmp(command, "reopen") == 0)
			return CmdReopenLogs(argc > 2 ? argv[2] : NULL);
	}

	usage();
	static const SERVICE_TABLE_ENTRYA services[] = {
		{(LPSTR)VANTOREL_SERVICE_NAME, service_main},
		{NULL, NULL},
	};
	// Blocks until the service has stopped. Started by hand from a console, it fails, as there is
	// no control manager to connect to.
	if (!StartServiceCtrlDispatcherA(services))
		AddToMessageLog(VANTOREL_SERVICE_LOG_ERROR, "StartServiceCtrlDispatcher failed.");
	return 0;
}
