/* Tracing.  One process-wide record holds the selected module list as it
 * was given and three options read from it.  A trace point costs one test
 * of the list's length while tracing is off; when it is on, the entry's
 * module names are looked up in the list and the line is built in a
 * buffer and written in one piece. */
#include "base/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

#include "base/ascii_private.h"
#include "base/trace_private.h"
#include "base/util.h"

namespace {

vantorel_trace_t trace = {VANTOREL_BUF_INIT, false, false, false};

/* Syslog priority of the trace lines (warning). */
constexpr int trace_syslog_priority = 4;

std::string_view view(const vantorel_buffer_t *b)
{
	return (b->buf != nullptr) ? std::string_view(b->buf, b->len) : std::string_view();
}

bool is_none(std::string_view text)
{
	static constexpr std::string_view none = "none";
	return text.size() == none.size() && vantorel_ascii::starts_with_lower(text, none);
}

/* A module is selected when its name occurs in the list and its first
 * occurrence ends the list or is followed by a space or a comma. */
bool module_selected(std::string_view list, std::string_view name)
{
	if (name.empty())
		return false;
	size_t pos = list.find(name);
	if (pos == std::string_view::npos)
		return false;
	size_t end = pos + name.size();
	return end == list.size() || list[end] == ' ' || list[end] == ',';
}

bool entry_selected(std::string_view list, std::string_view entry)
{
	if (list.find("all") != std::string_view::npos)
		return true;
	while (!entry.empty()) {
		size_t comma = entry.find(',');
		if (module_selected(list, entry.substr(0, comma)))
			return true;
		if (comma == std::string_view::npos)
			break;
		entry.remove_prefix(comma + 1);
	}
	return false;
}

ret_t add_prefixes(vantorel_buffer_t *line, const char *file, int lineno, const char *func)
{
	ret_t ret;

	if (trace.print_thread) {
		ret = vantorel_buffer_add_va(line, "{%p} ", vantorel_trace_calling_thread());
		if (ret != ret_ok)
			return ret;
	}
	if (trace.print_time) {
		time_t now = time(NULL);
		struct tm local = {};
		if (vantorel_localtime(&now, &local) != NULL) {
			ret = vantorel_buffer_add_va(line, "[%02d/%02d/%d:%02d:%02d:%02d] ",
			                             local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
			                             local.tm_hour, local.tm_min, local.tm_sec);
			if (ret != ret_ok)
				return ret;
		}
	}
	return vantorel_buffer_add_va(line, "%18s:%04d (%30s): ",
	                              file ? file : "", lineno, func ? func : "");
}

} // namespace

extern "C" {

ret_t vantorel_trace_init(void)
{
	const char *env = getenv("VANTOREL_TRACE");
	if (env == NULL)
		return ret_ok;

	vantorel_buffer_t value;
	vantorel_buffer_fake(&value, env, static_cast<cuint_t>(strlen(env)));
	return vantorel_trace_set_modules(&value);
}

ret_t vantorel_trace_set_modules(vantorel_buffer_t *modules)
{
	VANTOREL_RETURN_IF_FAIL(modules != NULL, ret_error);

	std::string_view text = view(modules);

	/* The options follow the new text, so that replacing the list also
	 * switches off what the new one does not ask for. */
	trace.use_syslog   = text.find("syslog") != std::string_view::npos;
	trace.print_time   = text.find("time")   != std::string_view::npos;
	trace.print_thread = text.find("thread") != std::string_view::npos;

	if (modules == &trace.modules) {
		if (is_none(text))
			vantorel_buffer_clean(&trace.modules);
		return ret_ok;
	}

	vantorel_buffer_clean(&trace.modules);
	if (is_none(text))
		return ret_ok;
	return vantorel_buffer_add(&trace.modules, text.data(), text.size());
}

ret_t vantorel_trace_get_trace(vantorel_buffer_t **modules)
{
	if (modules == NULL)
		return ret_not_found;
	*modules = &trace.modules;
	return ret_ok;
}

ret_t vantorel_trace_do_trace(const char *entry, const char *file, int lineno,
                              const char *func, const char *format, ...)
{
	if (trace.modules.len == 0 || entry == NULL || format == NULL)
		return ret_ok;
	if (!entry_selected(view(&trace.modules), entry))
		return ret_ok;

	vantorel_buffer_t line = VANTOREL_BUF_INIT;
	ret_t ret = add_prefixes(&line, file, lineno, func);
	if (ret == ret_ok) {
		va_list args;
		va_start(args, format);
		ret = vantorel_buffer_add_va_list(&line, format, args);
		va_end(args);
	}

	if (ret == ret_ok) {
		if (trace.use_syslog) {
			vantorel_syslog(trace_syslog_priority, &line);
		} else {
			fwrite(line.buf, 1, line.len, stdout);
			fflush(stdout);
		}
	}

	vantorel_buffer_mrproper(&line);
	return ret_ok;
}

} // extern "C"
