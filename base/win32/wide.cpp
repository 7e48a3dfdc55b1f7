/* UTF-8 and the system's wide-character names (base/win32/wide_private.h). */
#include "base/win32/wide_private.h"

#include <windows.h>

bool vantorel_win32_widen(std::string_view text, std::wstring *wide)
{
	wide->clear();
	if (text.empty())
		return true;
	int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), NULL, 0);
	if (n <= 0)
		return false;
	wide->resize(size_t(n));
	if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int(text.size()), wide->data(), n) != n) {
		wide->clear();
		return false;
	}
	return true;
}

std::string vantorel_win32_narrow(std::wstring_view wide)
{
	std::string text;
	if (wide.empty())
		return text;
	int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), NULL, 0, NULL, NULL);
	if (n <= 0)
		return text;
	text.resize(size_t(n));
	WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), n, NULL, NULL);
	return text;
}

bool vantorel_win32_file_path(const char *text, std::wstring *path)
{
	path->clear();
	std::wstring given;
	if (text == NULL || text[0] == '\0' || !vantorel_win32_widen(text, &given))
		return false;
	for (wchar_t &c : given) {
		if (c == L'/')
			c = L'\\';
	}
	/* Already in the long form: the system takes it as it stands. */
	if (given.rfind(L"\\\\?\\", 0) == 0) {
		*path = std::move(given);
		return true;
	}
	/* Short enough for every call: left as given, so that the system's
	 * own rules (relative names, the working directory) apply. */
	if (given.size() < MAX_PATH - 12) {
		*path = std::move(given);
		return true;
	}
	DWORD need = GetFullPathNameW(given.c_str(), 0, NULL, NULL);
	if (need == 0)
		return false;
	std::wstring full(need, L'\0');
	DWORD got = GetFullPathNameW(given.c_str(), need, full.data(), NULL);
	if (got == 0 || got >= need)
		return false;
	full.resize(got);
	if (full.rfind(L"\\\\", 0) == 0)
		*path = L"\\\\?\\UNC\\" + full.substr(2);
	else
		*path = L"\\\\?\\" + full;
	return true;
}
