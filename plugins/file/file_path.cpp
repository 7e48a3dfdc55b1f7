/* Request paths the file handler refuses (plugins/file/file_path.h). */
#include "plugins/file/file_path.h"

#include <array>
#include <string_view>

namespace {

// Judges a request path by its text alone, without touching the disk. The path is walked segment
// by segment, and the first refused one ends the check with ret_deny. NUL bytes, ".." and overlong
// segments are refused on every system; forbidden characters, endings and device names count only
// when windows_names is set.
constexpr std::array<std::string_view, 6> reserved_names = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};

char upper(char c)
{
	return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		if (upper(a[i]) != upper(b[i]))
			return false;
	}
	return true;
}

/* "nul", "Com7.txt", "LPT1.tar.gz": a device whatever follows the first dot. */
bool is_device_name(std::string_view segment)
{
	std::string_view stem = segment.substr(0, segment.find('.'));
	// Spaces before the dot are dropped too: "nul .txt" gives "nul " and then "nul", which
	// matches.
	while (!stem.empty() && stem.back() == ' ')
		stem.remove_suffix(1);
	for (std::string_view name : reserved_names) {
		if (equals_ignoring_case(stem, name))
			return true;
	}
	// The size test makes stem[3] valid and limits the match to one digit: "COM1" is a device,
	// "COM0" and "COM10" are not.
	if (stem.size() == 4 && (equals_ignoring_case(stem.substr(0, 3), "COM") ||
	                         equals_ignoring_case(stem.substr(0, 3), "LPT")))
		return stem[3] >= '1' && stem[3] <= '9';
	return false;
}

bool is_forbidden_on_windows(unsigned char c)
{
	return c < 0x20 || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' ||
	       c == '*';
}

/* No file system here keeps a longer name: a longer segment is a probe. */
constexpr size_t segment_max = 255;

bool segment_is_safe(std::string_view segment, bool windows_names)
{
	if (segment == ".." || segment.size() > segment_max)
		return false;
	if (!windows_names || segment.empty())
		return true;
	for (char c : segment) {
		// Without the cast, bytes from 0x80 up could be negative chars and count as control
		// characters.
		if (is_forbidden_on_windows(static_cast<unsigned char>(c)))
			return false;
	}
	/* "." alone was shortened away; any other name may not end so. */
	char last = segment.back();
	if (last == '.' || last == ' ')
		return false;
	return !is_device_name(segment);
}

} // namespace

ret_t vantorel_file_path_check(const char *path, size_t len, vantorel_boolean_t windows_names)
{
	if (path == NULL)
		return ret_deny;
	std::string_view rest(path, len);
	// A C string would end at an embedded NUL, so later code could open a shorter name than the
	// one checked here.
	if (rest.find('\0') != std::string_view::npos)
		return ret_deny;

	while (!rest.empty()) {
		size_t slash = rest.find('/');
		std::string_view segment = rest.substr(0, slash);
		if (!segment_is_safe(segment, windows_names != 0))
			return ret_deny;
		if (slash == std::string_view::npos)
			break;
		// "a//b" yields "a", "" and "b"; the empty segment passes.
		rest.remove_prefix(slash + 1);
	}
	return ret_ok;
}
