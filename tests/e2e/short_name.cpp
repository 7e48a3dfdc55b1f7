/* Prints the short (8.3) form the file system gives each path named on
 * the command line, one per line, as UTF-8; exit status 1 when a path has
 * none. */
#include <cstdio>
#include <string>

#include <windows.h>

int main(int argc, char **argv)
{
	for (int i = 1; i < argc; i++) {
		wchar_t wide[MAX_PATH * 2];
		wchar_t shortened[MAX_PATH * 2];
		if (MultiByteToWideChar(CP_UTF8, 0, argv[i], -1, wide, MAX_PATH * 2) == 0)
			return 1;
		DWORD len = GetShortPathNameW(wide, shortened, MAX_PATH * 2);
		if (len == 0 || len >= MAX_PATH * 2)
			return 1;
		char text[MAX_PATH * 6];
		if (WideCharToMultiByte(CP_UTF8, 0, shortened, -1, text, sizeof(text), NULL, NULL) == 0)
			return 1;
		printf("%s\n", text);
	}
	return 0;
}
