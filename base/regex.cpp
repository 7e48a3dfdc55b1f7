/* Regular expressions over the 8-bit PCRE2 library (see regex.h).
 *
 * The match vector keeps the classic layout that rules and plug-ins were
 * written for: int offsets, pairs in the first two thirds.  PCRE2 fills
 * its own match data instead, so each thread keeps one match-data block,
 * grown to the largest vector it was asked for, and the offsets are
 * copied out; a match allocates nothing once the block is big enough.
 *
 * Machine code is requested for every pattern unless the caller asks for
 * the interpreter.  It may be unavailable (no support for the processor,
 * or executable memory refused): the pattern then simply runs in the
 * interpreter.  A match that runs out of machine-code stack is run again
 * in the interpreter, which has no such limit. */
#include "base/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <climits>
#include <cstdlib>
#include <cstring>

struct vantorel_regex {
	pcre2_code *code;
	bool        jit;
};

namespace {

/* The thread's match data, released when the thread ends. */
struct match_block {
	pcre2_match_data *data  = nullptr;
	uint32_t          pairs = 0;

	~match_block() { pcre2_match_data_free(data); }

	pcre2_match_data *get(uint32_t wanted)
	{
		if (data != nullptr && pairs >= wanted)
			return data;
		pcre2_match_data *grown = pcre2_match_data_create(wanted, nullptr);
		if (grown == nullptr)
			return nullptr;
		pcre2_match_data_free(data);
		data  = grown;
		pairs = wanted;
		return data;
	}
};

thread_local match_block thread_match;

void append_error_text(vantorel_buffer_t *error, int code)
{
	if (error == NULL)
		return;
	PCRE2_UCHAR text[256];
	int len = pcre2_get_error_message(code, text, sizeof(text));
	if (len < 0)
		len = int(strlen(reinterpret_cast<char *>(text)));
	vantorel_buffer_add(error, reinterpret_cast<char *>(text), size_t(len));
}

} // namespace

ret_t vantorel_regex_compile(const char *pattern, int options, vantorel_regex_t **regex,
                             vantorel_buffer_t *error, int *error_offset)
{
	VANTOREL_RETURN_IF_FAIL(pattern != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(regex != NULL, ret_error);

	auto *n = static_cast<vantorel_regex_t *>(calloc(1, sizeof(vantorel_regex_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	int        code   = 0;
	PCRE2_SIZE offset = 0;
	n->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED, 0,
	                        &code, &offset, nullptr);
	if (n->code == nullptr) {
		free(n);
		if (code == PCRE2_ERROR_HEAPLIMIT || code == PCRE2_ERROR_NOMEMORY) {
			VANTOREL_PRINT_PRECONDITION("n->code != NULL");
			return ret_nomem;
		}
		append_error_text(error, code);
		if (error_offset != NULL)
			*error_offset = offset > size_t(INT_MAX) ? INT_MAX : int(offset);
		return ret_error;
	}

	if ((options & VANTOREL_REGEX_NO_JIT) == 0)
		n->jit = pcre2_jit_compile(n->code, PCRE2_JIT_COMPLETE) == 0;

	*regex = n;
	return ret_ok;
}

void vantorel_regex_free(vantorel_regex_t *regex)
{
	if (regex == NULL)
		return;
	pcre2_code_free(regex->code);
	free(regex);
}

vantorel_boolean_t vantorel_regex_is_jit(const vantorel_regex_t *regex)
{
	return regex != NULL && regex->jit;
}

int vantorel_regex_capture_count(const vantorel_regex_t *regex)
{
	VANTOREL_RETURN_IF_FAIL(regex != NULL, -1);
	uint32_t count = 0;
	pcre2_pattern_info(regex->code, PCRE2_INFO_CAPTURECOUNT, &count);
	return int(count);
}

int vantorel_regex_match(const vantorel_regex_t *regex, const char *subject, int length,
                         int start, int *ovector, int ovecsize)
{
	if (regex == NULL || subject == NULL || length < 0 || start < 0 || start > length || ovecsize < 0 ||
	    (ovecsize > 0 && ovector == NULL))
		return VANTOREL_REGEX_ERROR;

	/* Even a vector too small for one pair asks whether there is a match. */
	uint32_t pairs = uint32_t(ovecsize / 3);
	pcre2_match_data *data = thread_match.get(pairs > 0 ? pairs : 1);
	if (data == nullptr)
		return VANTOREL_REGEX_ERROR;

	auto text = reinterpret_cast<PCRE2_SPTR>(subject);
	int  rc   = pcre2_match(regex->code, text, PCRE2_SIZE(length), PCRE2_SIZE(start), 0, data, nullptr);
	if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
		rc = pcre2_match(regex->code, text, PCRE2_SIZE(length), PCRE2_SIZE(start), PCRE2_NO_JIT, data, nullptr);

	if (rc == PCRE2_ERROR_NOMATCH || rc == PCRE2_ERROR_PARTIAL)
		return VANTOREL_REGEX_NOMATCH;
	if (rc < 0)
		return VANTOREL_REGEX_ERROR;

	/* The block may be larger than the caller's vector: pairs beyond it
	 * do not count, and a vector too small answers 0 as it always did. */
	uint32_t set = rc == 0 ? pcre2_get_ovector_count(data) : uint32_t(rc);
	if (set > pairs) {
		set = pairs;
		rc  = 0;
	}
	const PCRE2_SIZE *offsets = pcre2_get_ovector_pointer(data);
	for (uint32_t i = 0; i < 2 * set; i++)
		ovector[i] = offsets[i] == PCRE2_UNSET ? -1 : int(offsets[i]);
	return rc;
}
