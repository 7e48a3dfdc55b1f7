/* The Windows side of the test processes (tests/support/process.h).
 *
 * Programs are started with CreateProcess, their output read by one thread
 * per pipe, and they are ended by their handle once the time bound has
 * passed.  The Python peers are programs of the host that a Windows
 * process under Wine cannot start or end reliably: the launcher that CTest
 * runs these tests under starts them on request (peer_launcher.py), and a
 * peer lives as long as its control connection. */
#ifdef _WIN32

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

namespace vantorel_test {

namespace {

/* One argument quoted so that the C runtime of the child reads it back
 * unchanged: backslashes count only before a quote. */
std::string quoted(const std::string &arg)
{
	if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos)
		return arg;
	std::string q = "\"";
	size_t backslashes = 0;
	for (char c : arg) {
		if (c == '\\') {
			backslashes++;
			continue;
		}
		if (c == '"')
			q.append(backslashes * 2 + 1, '\\');
		else
			q.append(backslashes, '\\');
		backslashes = 0;
		q += c;
	}
	q.append(backslashes * 2, '\\');
	q += '"';
	return q;
}

void drain(HANDLE pipe, std::string *into)
{
	char  chunk[65536];
	DWORD n = 0;
	while (ReadFile(pipe, chunk, sizeof(chunk), &n, nullptr) && n > 0)
		into->append(chunk, n);
}

/* The host's name for an absolute Windows path ("C:/x", "C:\\x"), when
 * Wine can tell it; other arguments pass unchanged. */
std::string host_path(const std::string &path)
{
	using unix_name_fn = char *(CDECL *)(const wchar_t *);
	static unix_name_fn unix_name = reinterpret_cast<unix_name_fn>(
		reinterpret_cast<void *>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "wine_get_unix_file_name")));
	bool absolute = path.size() >= 3 && isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
	                (path[2] == '/' || path[2] == '\\');
	if (unix_name == nullptr || !absolute)
		return path;

	int wide_len = MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, nullptr, 0);
	std::wstring wide(size_t(wide_len), L'\0');
	MultiByteToWideChar(CP_ACP, 0, path.c_str(), -1, wide.data(), wide_len);
	char *name = unix_name(wide.c_str());
	if (name == nullptr)
		return path;
	std::string result = name;
	HeapFree(GetProcessHeap(), 0, name);
	return result;
}

bool send_all(SOCKET s, const std::string &text)
{
	size_t done = 0;
	while (done < text.size()) {
		int n = send(s, text.data() + done, int(text.size() - done), 0);
		if (n <= 0)
			return false;
		done += size_t(n);
	}
	return true;
}

} // namespace

tool_result run_tool(const std::vector<std::string> &argv, int limit, int err_fd)
{
	(void)err_fd;
	tool_result r;

	std::string command;
	for (const std::string &a : argv)
		command += (command.empty() ? "" : " ") + quoted(a);

	SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
	HANDLE out_read, out_write, err_read, err_write;
	if (!CreatePipe(&out_read, &out_write, &inherit, 0))
		return r;
	if (!CreatePipe(&err_read, &err_write, &inherit, 0)) {
		CloseHandle(out_read);
		CloseHandle(out_write);
		return r;
	}
	SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
	SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
	HANDLE null_in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
	                             OPEN_EXISTING, 0, nullptr);

	STARTUPINFOA si{};
	si.cb         = sizeof(si);
	si.dwFlags    = STARTF_USESTDHANDLES;
	si.hStdInput  = null_in;
	si.hStdOutput = out_write;
	si.hStdError  = err_write;
	PROCESS_INFORMATION pi{};
	BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
	CloseHandle(out_write);
	CloseHandle(err_write);
	if (null_in != INVALID_HANDLE_VALUE)
		CloseHandle(null_in);
	if (!started) {
		CloseHandle(out_read);
		CloseHandle(err_read);
		ADD_FAILURE() << "cannot start " << command << ": error " << GetLastError();
		return r;
	}

	std::thread out_reader(drain, out_read, &r.out);
	std::thread err_reader(drain, err_read, &r.err);
	if (WaitForSingleObject(pi.hProcess, DWORD(limit) * 1000) != WAIT_OBJECT_0) {
		r.timed_out = true;
		TerminateProcess(pi.hProcess, 1);
		WaitForSingleObject(pi.hProcess, INFINITE);
	}
	out_reader.join();
	err_reader.join();

	DWORD code = 0;
	if (!r.timed_out && GetExitCodeProcess(pi.hProcess, &code))
		r.exit_code = int(code);
	CloseHandle(pi.hThread);
	CloseHandle(pi.hProcess);
	CloseHandle(out_read);
	CloseHandle(err_read);
	return r;
}

std::string fetch_program()
{
	return VANTOREL_TEST_BINARY_DIR "/bin/vantorel-fetch.exe";
}

std::string null_device()
{
	return "NUL";
}

bool bulk_transfers_are_slow()
{
	return true;
}

bool heavy_cases_wanted()
{
	const char *wanted = getenv("VANTOREL_HEAVY_TESTS");
	return wanted != nullptr && strcmp(wanted, "1") == 0;
}

PythonPeer::PythonPeer(const std::vector<std::string> &args)
	: PythonPeer("tests/client/peers/http_peer.py", args)
{
}

PythonPeer::PythonPeer(const std::string &script, const std::vector<std::string> &args)
{
	const char *launcher = getenv("VANTOREL_TEST_PEER_LAUNCHER");
	if (launcher == nullptr) {
		ADD_FAILURE() << "no peer launcher: run this program under tests/client/peers/peer_launcher.py";
		return;
	}

	WSADATA wsa;
	WSAStartup(MAKEWORD(2, 2), &wsa);
	SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
	sockaddr_in sa{};
	sa.sin_family      = AF_INET;
	sa.sin_port        = htons(u_short(atoi(launcher)));
	sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	DWORD limit_ms = 15000;
	setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&limit_ms), sizeof(limit_ms));
	if (s == INVALID_SOCKET || connect(s, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)) != 0) {
		ADD_FAILURE() << "cannot reach the peer launcher on port " << launcher;
		if (s != INVALID_SOCKET)
			closesocket(s);
		WSACleanup();
		return;
	}
	control_ = uintptr_t(s);

	std::string request = script;
	for (const std::string &a : args)
		request += "\t" + host_path(a);
	request += "\n";

	std::string line;
	if (send_all(s, request)) {
		char c;
		while (line.find('\n') == std::string::npos && recv(s, &c, 1, 0) == 1)
			line += c;
	}
	port_ = unsigned(atoi(line.c_str()));
	EXPECT_GT(port_, 0u) << "peer did not start: " << line;
}

PythonPeer::~PythonPeer()
{
	if (control_ != ~uintptr_t(0)) {
		SOCKET s = SOCKET(control_);
		/* The launcher ends the peer when its connection ends; wait for
		 * that, so that its port is really closed when we return. */
		shutdown(s, SD_SEND);
		char c;
		while (recv(s, &c, 1, 0) > 0) {
		}
		closesocket(s);
		WSACleanup();
	}
}

} // namespace vantorel_test

#endif /* _WIN32 */
