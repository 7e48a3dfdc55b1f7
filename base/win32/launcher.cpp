/* The server launcher: the service's work while it runs
 * (base/win32/service.h).
 *
 * It reads its settings from the registry, starts the server executable
 * as a hidden child process with its output in a log file, reports the
 * service running and waits for the stop.  Stopping is cooperative: the
 * launcher sets the server's named stop event, which the server looks at
 * once per second and then ends itself; the launcher neither waits for
 * the server nor ends it by force.
 *
 * The server finds the launcher's event by the instance name it inherits
 * in its environment (base/platform.h), so that the service's stop
 * reaches this server and no other one on the machine.  The log file is
 * made with default security (the service's account and the
 * administrators), and shared for reading, writing and deletion, so that
 * it can be read and rotated while the server writes it. */
#include "base/win32/service.h"
#include "base/win32/service_private.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

#include "base/platform.h"
#include "base/win32/wide_private.h"

namespace {

HANDLE exit_event = NULL;

/* An exit event left set by a server that has not seen it yet is given
 * this long to be seen, while the old server ends. */
constexpr int stale_event_wait_msecs = 5000;

/* The system's limit for a command line, its NUL included. */
constexpr size_t command_line_max = 32767;

struct setting {
	const wchar_t *name;
	size_t         size;   /* characters, the NUL included */
	std::string    value;
};

struct priority_name {
	const char *name;
	DWORD       priority_class;
};

constexpr priority_name priorities[] = {
	{"IDLE_PRIORITY_CLASS", IDLE_PRIORITY_CLASS},
	{"BELOW_NORMAL_PRIORITY_CLASS", BELOW_NORMAL_PRIORITY_CLASS},
	{"NORMAL_PRIORITY_CLASS", NORMAL_PRIORITY_CLASS},
	{"ABOVE_NORMAL_PRIORITY_CLASS", ABOVE_NORMAL_PRIORITY_CLASS},
	{"HIGH_PRIORITY_CLASS", HIGH_PRIORITY_CLASS},
};

void log_message(int flags, const char *format, ...) VANTOREL_PRINTF(2, 3);
void log_message(int flags, const char *format, ...)
{
	DWORD code = GetLastError();
	char  message[256];
	va_list args;
	va_start(args, format);
	vsnprintf(message, sizeof(message), format, args);
	va_end(args);
	SetLastError(code);
	AddToMessageLog(VANTOREL_SERVICE_LOG_ERROR | flags, message);
}

/* A failed step: logged, and the service ends with an error. */
#define FAIL(flags, ...)                           \
	do {                                           \
		log_message(flags, __VA_ARGS__);           \
		vantorel_service_mark_failed();            \
		return false;                              \
	} while (0)

constexpr int with_code = VANTOREL_SERVICE_LOG_SYSTEM_CODE;

/* One string value of the key.  The registry does not promise a
 * terminating NUL: the value is cut at the first one, or at its length. */
bool read_setting(HKEY key, setting *s)
{
	std::vector<wchar_t> text(s->size + 1, L'\0');
	DWORD type  = 0;
	DWORD bytes = DWORD(s->size * sizeof(wchar_t));
	LONG  error = RegQueryValueExW(key, s->name, NULL, &type, (BYTE *)text.data(), &bytes);
	if (error == ERROR_SUCCESS && type != REG_SZ)
		error = ERROR_DATATYPE_MISMATCH;
	if (error != ERROR_SUCCESS) {
		SetLastError(DWORD(error));
		return false;
	}
	size_t len = 0;
	while (len < bytes / sizeof(wchar_t) && text[len] != L'\0')
		len++;
	s->value = vantorel_win32_narrow(std::wstring_view(text.data(), len));
	return true;
}

DWORD priority_class_of(const std::string &name)
{
	for (const priority_name &p : priorities) {
		if (_stricmp(p.name, name.c_str()) == 0)
			return p.priority_class;
	}
	log_message(0, "Unknown priority name: %s", name.c_str());
	return NORMAL_PRIORITY_CLASS;
}

bool report_pending(const char *failure)
{
	if (!ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 3000))
		FAIL(0, "%s", failure);
	return true;
}

/* The exit event, made anew or found; an event left set by a server that
 * is still ending is given time to be seen. */
bool make_exit_event()
{
	vantorel_buffer_t name = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_win32_event_name(VANTOREL_WIN32_EXIT_EVENT, VANTOREL_SERVICE_INSTANCE, &name);
	/* Default security, manual reset as the server's own, and inherited
	 * by the server: the event then lives as long as the server, and a
	 * stop set before the server first looks is not lost with the
	 * launcher's handle. */
	SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
	exit_event = ret == ret_ok ? CreateEventA(&inheritable, TRUE, FALSE, name.buf) : NULL;
	vantorel_buffer_mrproper(&name);
	if (exit_event == NULL)
		FAIL(with_code, "CreateEvent failed");

	for (int waited = 0; WaitForSingleObject(exit_event, 0) == WAIT_OBJECT_0; waited += 100) {
		if (waited >= stale_event_wait_msecs)
			FAIL(0, "Exit event is already signaled -- we were not shut down properly");
		if (waited % 1000 == 0)
			ReportStatusToSCMgr(SERVICE_START_PENDING, NO_ERROR, 3000);
		Sleep(100);
	}
	return true;
}

struct launch_settings {
	setting config_file       = {L"config_file", 260, {}};
	setting exe_path          = {L"exe_path", 260, {}};
	setting log_append        = {L"log_append", 2, {}};
	setting log_path          = {L"log_path", 260, {}};
	setting priority          = {L"priority", 64, {}};
	setting startup_directory = {L"startup_directory", 260, {}};
	setting startup_options   = {L"startup_options", 260, {}};
	DWORD   priority_class    = NORMAL_PRIORITY_CLASS;
	bool    append            = false;
};

bool read_settings(launch_settings *s)
{
	HKEY key   = NULL;
	LONG error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"" VANTOREL_SERVICE_REGISTRY_KEY, 0, KEY_READ, &key);
	if (error != ERROR_SUCCESS) {
		SetLastError(DWORD(error));
		FAIL(with_code, "Registry key HKLM\\%s not found", VANTOREL_SERVICE_REGISTRY_KEY);
	}
	setting *in_order[] = {&s->config_file, &s->exe_path, &s->log_append, &s->log_path,
	                       &s->priority, &s->startup_directory, &s->startup_options};
	for (setting *one : in_order) {
		if (!read_setting(key, one)) {
			DWORD code = GetLastError();
			RegCloseKey(key);
			SetLastError(code);
			FAIL(with_code, "Error querying registry key of type REG_SZ: HKLM\\%s\\%s",
			     VANTOREL_SERVICE_REGISTRY_KEY, vantorel_win32_narrow(one->name).c_str());
		}
	}
	RegCloseKey(key);

	s->priority_class = priority_class_of(s->priority.value);
	char flag = s->log_append.value.empty() ? '\0' : s->log_append.value[0];
	if (flag != '0' && flag != '1')
		log_message(0, "Log file append flag (given as '%s') must be '0' or '1'", s->log_append.value.c_str());
	s->append = flag == '1';
	return true;
}

/* The log file, inheritable by the server; null for no log path, and
 * INVALID_HANDLE_VALUE after a failure (logged). */
HANDLE open_log(const launch_settings &s, SECURITY_ATTRIBUTES *inheritable)
{
	if (s.log_path.value.empty())
		return NULL;
	std::wstring path;
	if (!vantorel_win32_file_path(s.log_path.value.c_str(), &path)) {
		SetLastError(ERROR_INVALID_NAME);
		log_message(with_code, "Cannot open logfile: %s", s.log_path.value.c_str());
		return INVALID_HANDLE_VALUE;
	}
	HANDLE log = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
	                         inheritable, s.append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
	if (log == INVALID_HANDLE_VALUE) {
		log_message(with_code, "Cannot open logfile: %s", s.log_path.value.c_str());
		return INVALID_HANDLE_VALUE;
	}
	LARGE_INTEGER zero = {};
	if (s.append && !SetFilePointerEx(log, zero, NULL, FILE_END)) {
		log_message(with_code, "Cannot seek to end of logfile: %s", s.log_path.value.c_str());
		CloseHandle(log);
		return INVALID_HANDLE_VALUE;
	}
	return log;
}

bool start_server(const launch_settings &s)
{
	vantorel_buffer_t line = VANTOREL_BUF_INIT;
	ret_t ret = vantorel_service_command_line(s.exe_path.value.c_str(), s.config_file.value.c_str(),
	                                          s.startup_options.value.c_str(), &line);
	std::string command(line.buf != NULL ? line.buf : "", line.len);
	vantorel_buffer_mrproper(&line);
	if (ret != ret_ok)
		FAIL(0, "The server's command line is too long (limit %u characters)", unsigned(command_line_max - 1));

	std::wstring wide_command, exe, directory;
	if (!vantorel_win32_widen(command, &wide_command) || !vantorel_win32_widen(s.exe_path.value, &exe) ||
	    !vantorel_win32_widen(s.startup_directory.value, &directory))
		FAIL(0, "The server's settings are not valid UTF-8");
	std::vector<wchar_t> writable(wide_command.begin(), wide_command.end());
	writable.push_back(L'\0');

	/* Default security: inheritable, but only for the service's account. */
	SECURITY_ATTRIBUTES inheritable = {sizeof(inheritable), NULL, TRUE};
	HANDLE log = open_log(s, &inheritable);
	if (log == INVALID_HANDLE_VALUE) {
		vantorel_service_mark_failed();
		return false;
	}

	/* The server names its events after the service. */
	SetEnvironmentVariableA(VANTOREL_WIN32_INSTANCE_VARIABLE, VANTOREL_SERVICE_INSTANCE);

	STARTUPINFOW startup = {};
	startup.cb          = sizeof(startup);
	startup.dwFlags     = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
	startup.wShowWindow = SW_HIDE;
	startup.hStdInput   = GetStdHandle(STD_INPUT_HANDLE);
	startup.hStdOutput  = log;
	startup.hStdError   = log;
	PROCESS_INFORMATION child = {};
	BOOL started = CreateProcessW(exe.c_str(), writable.data(), NULL, NULL, TRUE,
	                              s.priority_class | CREATE_NEW_CONSOLE, NULL,
	                              directory.empty() ? NULL : directory.c_str(), &startup, &child);
	if (!started) {
		DWORD code = GetLastError();
		close_if_open(log);
		SetLastError(code);
		FAIL(with_code, "CreateProcess failed, exe='%s' cmdline='%s'", s.exe_path.value.c_str(), command.c_str());
	}

	/* A server that ends within its first second did not start: the
	 * service says so instead of running without it. */
	bool ended = WaitForSingleObject(child.hProcess, 1000) == WAIT_OBJECT_0;
	DWORD status = 0;
	if (ended)
		GetExitCodeProcess(child.hProcess, &status);
	bool closed = close_if_open(child.hProcess);
	closed      = close_if_open(child.hThread) && closed;
	closed      = close_if_open(log) && closed;
	if (ended)
		FAIL(0, "The server ended at start-up with status %lu; its output is in '%s'", (unsigned long)status,
		     s.log_path.value.c_str());
	if (!closed)
		FAIL(with_code, "CloseHandle failed");
	return true;
}

bool run()
{
	if (!report_pending("ReportStatusToSCMgr #1 failed") || !make_exit_event() ||
	    !report_pending("ReportStatusToSCMgr #2 failed"))
		return false;
	launch_settings settings;
	if (!read_settings(&settings) || !report_pending("ReportStatusToSCMgr #3 failed") || !start_server(settings))
		return false;
	if (!ReportStatusToSCMgr(SERVICE_RUNNING, NO_ERROR, 0))
		FAIL(0, "ReportStatusToSCMgr SERVICE_RUNNING failed");
	if (WaitForSingleObject(exit_event, INFINITE) != WAIT_OBJECT_0)
		FAIL(with_code, "wait for shutdown signal failed");
	return true;
}

/* Quotes `arg` so that the system's splitting gives it back whole:
 * backslashes are doubled where a quote follows them. */
void add_quoted(std::string *line, const char *arg)
{
	line->push_back('"');
	size_t backslashes = 0;
	for (const char *p = arg; *p != '\0'; p++) {
		if (*p == '\\') {
			backslashes++;
			continue;
		}
		if (*p == '"')
			backslashes = backslashes * 2 + 1;
		line->append(backslashes, '\\');
		backslashes = 0;
		line->push_back(*p);
	}
	line->append(backslashes * 2, '\\');
	line->push_back('"');
}

} // namespace

vantorel_boolean_t close_if_open(HANDLE h)
{
	return h == NULL || CloseHandle(h);
}

vantorel_boolean_t init_security_attributes_allow_all(SECURITY_ATTRIBUTES_AND_DESCRIPTOR *obj)
{
	if (obj == NULL)
		return false;
	obj->attributes.nLength              = sizeof(obj->attributes);
	obj->attributes.lpSecurityDescriptor = &obj->descriptor;
	obj->attributes.bInheritHandle       = TRUE;
	return InitializeSecurityDescriptor(&obj->descriptor, SECURITY_DESCRIPTOR_REVISION) &&
	       SetSecurityDescriptorDacl(&obj->descriptor, TRUE, NULL, FALSE);
}

HANDLE create_event(const char *name, vantorel_boolean_t allow_all, vantorel_boolean_t initial_state,
                    vantorel_boolean_t manual_reset)
{
	SECURITY_ATTRIBUTES_AND_DESCRIPTOR everybody;
	if (allow_all && !init_security_attributes_allow_all(&everybody))
		return NULL;
	return CreateEventA(allow_all ? &everybody.attributes : NULL, manual_reset, initial_state, name);
}

ret_t vantorel_service_command_line(const char *exe, const char *config, const char *options, vantorel_buffer_t *line)
{
	VANTOREL_RETURN_IF_FAIL(exe != NULL && config != NULL && line != NULL, ret_error);
	std::string text;
	add_quoted(&text, exe);
	text += " -C ";
	add_quoted(&text, config);
	text += ' ';
	text += options != NULL ? options : "";
	if (text.size() >= command_line_max)
		return ret_error;
	return vantorel_buffer_add(line, text.data(), text.size());
}

void ServiceStart(unsigned long argc, char **argv)
{
	(void)argc;
	(void)argv;
	ResetError();
	run();
	ServiceStop();
	close_if_open(exit_event);
	exit_event = NULL;
}

void ServiceStop(void)
{
	if (exit_event != NULL)
		SetEvent(exit_event);
}
