/* UTF-8 texts to the system's wide-character calls and back.
 *
 * Names in requests and configurations are UTF-8; the Windows calls that
 * take every name are the wide-character ones.  Inside the base library
 * only (C++). */
#ifndef VANTOREL_WIN32_WIDE_PRIVATE_H
#define VANTOREL_WIN32_WIDE_PRIVATE_H

#include <string>
#include <string_view>

/* The UTF-16 form of `text`; false (and `wide` empty) when `text` is not
 * valid UTF-8. */
bool vantorel_win32_widen (std::string_view text, std::wstring *wide);

/* The UTF-8 form of `wide` (an unpaired surrogate becomes U+FFFD). */
std::string vantorel_win32_narrow (std::wstring_view wide);

/* The form of the path `text` for the file calls: UTF-16, with '/' as
 * '\', and with the long-path prefix "\\?\" (or "\\?\UNC\") when the
 * full path is longer than the classic limit.  False when `text` is not
 * valid UTF-8 or has no full form. */
bool vantorel_win32_file_path (const char *text, std::wstring *path);

#endif /* VANTOREL_WIN32_WIDE_PRIVATE_H */
