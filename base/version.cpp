/* Version texts.  One table holds, per level, the short token and the long
 * text; the three operations only choose a column and append. */
#include "base/version.h"

#include <array>
#include <string_view>

// Builds the identification strings at compile time and appends the one for a requested level to
// the caller's buffer. Each version macro extends the previous one by literal concatenation,
// "0.11" to "0.11.0" to "0.11.0b2352", so a change to the first reaches every row that shows a
// version. The exported functions check the buffer, then find their row through texts_of.
#define VANTOREL_VERSION_MINOR   "0.11"
#define VANTOREL_VERSION_MINIMAL VANTOREL_VERSION_MINOR ".0"
#define VANTOREL_VERSION_FULL    VANTOREL_VERSION_MINIMAL "b2352"
/* The build names its platform; the one the texts were made for is the
 * default. */
#ifndef VANTOREL_PLATFORM_NAME
# define VANTOREL_PLATFORM_NAME  "Win32"
#endif
#define VANTOREL_VERSION_OS      "(" VANTOREL_PLATFORM_NAME ")"

const char *vantorel_version = VANTOREL_VERSION_FULL;

namespace {

struct VersionTexts {
	std::string_view simple;
	std::string_view full;
};

// A row's position is the numeric value of its vantorel_server_token_t level, so both must keep
// the same order.
constexpr std::array<VersionTexts, 5> texts = {{
	{"Vantorel",
	 "Vantorel web server"},
	{"Vantorel/" VANTOREL_VERSION_MINOR,
	 "Vantorel web server " VANTOREL_VERSION_MINOR},
	{"Vantorel/" VANTOREL_VERSION_MINIMAL,
	 "Vantorel web server " VANTOREL_VERSION_MINIMAL},
	{"Vantorel/" VANTOREL_VERSION_MINIMAL " " VANTOREL_VERSION_OS,
	 "Vantorel web server " VANTOREL_VERSION_MINIMAL " " VANTOREL_VERSION_OS},
	{"Vantorel/" VANTOREL_VERSION_FULL " " VANTOREL_VERSION_OS,
	 "Vantorel web server " VANTOREL_VERSION_FULL " " VANTOREL_VERSION_OS},
}};

// A negative level converts to a huge size_t, so the one comparison rejects it as well as 5 and
// above; null means unknown level.
const VersionTexts *texts_of(vantorel_server_token_t level)
{
	auto idx = static_cast<size_t>(level);
	return (idx < texts.size()) ? &texts[idx] : nullptr;
}

} // namespace

extern "C" {

ret_t vantorel_version_add_simple(vantorel_buffer_t *buf, vantorel_server_token_t level)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	const VersionTexts *t = texts_of(level);
	if (t == nullptr) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_ok;
	}
	vantorel_buffer_add(buf, t->simple.data(), t->simple.size());
	return ret_ok;
}

ret_t vantorel_version_add(vantorel_buffer_t *buf, vantorel_server_token_t level)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	const VersionTexts *t = texts_of(level);
	if (t == nullptr) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	return vantorel_buffer_add(buf, t->full.data(), t->full.size());
}

ret_t vantorel_version_add_w_port(vantorel_buffer_t *buf, vantorel_server_token_t level, cint_t port)
{
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);

	const VersionTexts *t = texts_of(level);
	if (t == nullptr) {
		VANTOREL_SHOULDNT_HAPPEN();
		return ret_error;
	}
	// "%s" needs a terminated text, which data() gives here only because each view spans a whole
	// string literal.
	return vantorel_buffer_add_va(buf, "%s, Port %d", t->full.data(), static_cast<int>(port));
}

} // extern "C"
