/* Accept-Encoding (base/accept_encoding.h).
 *
 * The grammar, from RFC 9110: a comma-separated list of codings, each
 * optionally followed by parameters, of which "q" is the only one that
 * counts: "gzip;q=0.8, identity;q=0, *;q=0.1".  Whitespace may surround
 * every separator. */
#include "base/accept_encoding.h"

#include <string_view>

namespace {

constexpr int quality_none = -1;

std::string_view trim(std::string_view text)
{
	while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
		text.remove_prefix(1);
	while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
		text.remove_suffix(1);
	return text;
}

bool same_name(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++) {
		char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] + 32) : a[i];
		char y = b[i] >= 'A' && b[i] <= 'Z' ? char(b[i] + 32) : b[i];
		if (x != y)
			return false;
	}
	return true;
}

/* "1", "1.0", "0.5", "0.125": thousandths; 0 for anything else, so that
 * a value nobody can read refuses rather than prefers. */
int read_q(std::string_view text)
{
	if (text.empty() || text.size() > 5)
		return 0;
	if (text[0] == '1') {
		for (size_t i = 2; i < text.size(); i++)
			if (text[i] != '0')
				return 0;
		return text.size() == 1 || text[1] == '.' ? 1000 : 0;
	}
	if (text[0] != '0')
		return 0;
	if (text.size() == 1)
		return 0;
	if (text[1] != '.')
		return 0;
	int value = 0, digits = 0;
	for (size_t i = 2; i < text.size(); i++) {
		if (text[i] < '0' || text[i] > '9')
			return 0;
		value = value * 10 + (text[i] - '0');
		digits++;
	}
	for (; digits < 3; digits++)
		value *= 10;
	return value;
}

/* The q of one entry's parameters ("; q=0.5"); 1000 without one. */
int quality_of(std::string_view parameters)
{
	int quality = 1000;
	while (!parameters.empty()) {
		size_t semi = parameters.find(';');
		std::string_view parameter = trim(parameters.substr(0, semi));
		size_t equals = parameter.find('=');
		if (equals != std::string_view::npos && same_name(trim(parameter.substr(0, equals)), "q"))
			quality = read_q(trim(parameter.substr(equals + 1)));
		if (semi == std::string_view::npos)
			break;
		parameters.remove_prefix(semi + 1);
	}
	return quality;
}

} // namespace

int vantorel_accept_encoding_quality(const char *value, size_t len, const char *name)
{
	std::string_view wanted = name != nullptr ? std::string_view(name) : std::string_view();
	std::string_view list   = value != nullptr ? std::string_view(value, len) : std::string_view();
	int own = quality_none, any = quality_none;

	while (!list.empty()) {
		size_t comma = list.find(',');
		std::string_view entry = list.substr(0, comma);
		size_t semi = entry.find(';');
		std::string_view coding = trim(entry.substr(0, semi));
		int quality = semi == std::string_view::npos ? 1000 : quality_of(entry.substr(semi + 1));
		/* Of repeated entries the best one counts. */
		if (same_name(coding, wanted) && quality > own)
			own = quality;
		else if (coding == "*" && quality > any)
			any = quality;
		if (comma == std::string_view::npos)
			break;
		list.remove_prefix(comma + 1);
	}
	if (own != quality_none)
		return own;
	if (any != quality_none)
		return any;
	return same_name(wanted, "identity") ? 1000 : 0;
}
