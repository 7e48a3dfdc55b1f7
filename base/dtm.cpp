/* HTTP date codec: the RFC 1123 printer and the parser of the date forms
 * clients send.
 *
 * The parser is a single forward pass over the text with a cursor; the
 * first characters choose the form, and each form is then read as the
 * exact sequence of pieces it is made of.  It allocates nothing and never
 * reads past the terminating zero.  Dates are read as UTC whatever zone
 * they would name: every accepted form ends in "GMT" or carries none. */
#include "base/dtm.h"

#include <array>
#include <cstring>
#include <string_view>

#include "base/ascii_private.h"

namespace {

constexpr DtmNameLen_t entry(const char *short_name, const char *long_name)
{
	return DtmNameLen_t{short_name, static_cast<cuint_t>(std::char_traits<char>::length(short_name)),
	                    long_name,  static_cast<cuint_t>(std::char_traits<char>::length(long_name))};
}

constexpr std::array<DtmNameLen_t, 7> wday_names = {{
	entry("Sun", "Sunday"),   entry("Mon", "Monday"), entry("Tue", "Tuesday"),
	entry("Wed", "Wednesday"), entry("Thu", "Thursday"), entry("Fri", "Friday"),
	entry("Sat", "Saturday"),
}};

constexpr std::array<DtmNameLen_t, 12> month_names = {{
	entry("Jan", "January"), entry("Feb", "February"), entry("Mar", "March"),
	entry("Apr", "April"),   entry("May", "May"),      entry("Jun", "June"),
	entry("Jul", "July"),    entry("Aug", "August"),   entry("Sep", "September"),
	entry("Oct", "October"), entry("Nov", "November"), entry("Dec", "December"),
}};

/* Days of the year before the first of each month, in a common year. */
constexpr std::array<int, 12> days_before_month = {
	0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334,
};

using vantorel_ascii::lower;

constexpr bool is_letter(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

using vantorel_ascii::is_digit;

bool equal_nocase(const char *a, const char *b, size_t len)
{
	return vantorel_ascii::compare_nocase(a, b, len) == 0;
}

/* A run of letters names a table entry when it has exactly the length of
 * its short or long name and equals that name ignoring case. */
bool names_entry(const DtmNameLen_t &e, const char *run, size_t len)
{
	if (len == e.len1)
		return equal_nocase(run, e.name1, len);
	if (len == e.len2)
		return equal_nocase(run, e.name2, len);
	return false;
}

/* Week day of a run of letters, or -1.  The first letter (and for S and T
 * the second) tells which day it can only be. */
int cvt_wday_name2idx(const char *run, size_t len)
{
	if (len < 3)
		return -1;

	int idx;
	switch (lower(run[0])) {
	case 's': idx = (lower(run[1]) == 'u') ? 0 : 6; break;
	case 'm': idx = 1; break;
	case 't': idx = (lower(run[1]) == 'u') ? 2 : 4; break;
	case 'w': idx = 3; break;
	case 'f': idx = 5; break;
	default:  return -1;
	}
	return names_entry(wday_names[idx], run, len) ? idx : -1;
}

/* Month (0 .. 11) of a run of letters, or -1. */
int cvt_mon_name2idx(const char *run, size_t len)
{
	if (len < 3)
		return -1;

	int idx;
	switch (lower(run[0])) {
	case 'a': idx = (lower(run[2]) == 'r') ? 3 : 7; break;
	case 'j':
		if (lower(run[1]) == 'a')
			idx = 0;
		else
			idx = (lower(run[2]) == 'n') ? 5 : 6;
		break;
	case 'm': idx = (lower(run[2]) == 'r') ? 2 : 4; break;
	case 'd': idx = 11; break;
	case 'f': idx = 1; break;
	case 'n': idx = 10; break;
	case 'o': idx = 9; break;
	case 's': idx = 8; break;
	default:  return -1;
	}
	return names_entry(month_names[idx], run, len) ? idx : -1;
}

/* The pieces a date is made of.  Each reader advances the cursor over what
 * it accepted and answers false, leaving the cursor anywhere, otherwise. */
struct Cursor {
	const char *p;

	void skip_spaces()
	{
		while (*p == ' ')
			p++;
	}

	/* "one space, spaces": at least one space. */
	bool spaces1()
	{
		if (*p != ' ')
			return false;
		skip_spaces();
		return true;
	}

	/* A space or "-", then any mixture of both. */
	bool separator()
	{
		if (*p != ' ' && *p != '-')
			return false;
		while (*p == ' ' || *p == '-')
			p++;
		return true;
	}

	bool literal(char c)
	{
		if (*p != c)
			return false;
		p++;
		return true;
	}

	bool gmt()
	{
		if (p[0] != 'G' || p[1] != 'M' || p[2] != 'T')
			return false;
		p += 3;
		return true;
	}

	/* Between `min` and `max` decimal digits. */
	bool number(int min, int max, int &value)
	{
		int n = 0;
		value = 0;
		while (n < max && is_digit(*p)) {
			value = value * 10 + (*p - '0');
			p++;
			n++;
		}
		return n >= min;
	}

	bool digit_pair(int &value) { return number(2, 2, value); }
	bool day(int &value)        { return number(1, 2, value); }
	bool year(int &value)       { return number(1, 4, value); }

	/* A year that ends the date: a fifth digit makes it something else. */
	bool final_year(int &value) { return year(value) && !is_digit(*p); }

	bool time(int &hour, int &min, int &sec)
	{
		return digit_pair(hour) && literal(':') &&
		       digit_pair(min)  && literal(':') &&
		       digit_pair(sec);
	}

	size_t letters()
	{
		const char *start = p;
		while (is_letter(*p))
			p++;
		return static_cast<size_t>(p - start);
	}

	bool month(int &value)
	{
		const char *start = p;
		size_t len = letters();
		value = cvt_mon_name2idx(start, len);
		return value >= 0;
	}
};

struct Fields {
	int day, month, year, hour, min, sec;
};

/* Form 1, after "Wday,": RFC 1123 and RFC 850. */
bool read_after_comma(Cursor &c, Fields &f)
{
	if (!c.literal(' '))
		return false;
	c.skip_spaces();
	if (!c.day(f.day) || !c.separator() || !c.month(f.month) || !c.separator() ||
	    !c.year(f.year) || !c.spaces1() || !c.time(f.hour, f.min, f.sec))
		return false;
	c.skip_spaces();
	return c.gmt();
}

/* Form 2, after "Wday ": asctime, optionally with "GMT" before the year. */
bool read_asctime(Cursor &c, Fields &f)
{
	c.skip_spaces();
	if (!c.month(f.month) || !c.spaces1() || !c.day(f.day) || !c.spaces1() ||
	    !c.time(f.hour, f.min, f.sec) || !c.spaces1())
		return false;
	if (c.gmt() && !c.spaces1())
		return false;
	return c.final_year(f.year);
}

/* Form 3: "DD-Mon-YY hh:mm:ss GMT", an RFC 850 date without its week day. */
bool read_day_first(Cursor &c, Fields &f)
{
	return c.digit_pair(f.day) && c.literal('-') && c.month(f.month) && c.literal('-') &&
	       c.year(f.year) && c.spaces1() && c.time(f.hour, f.min, f.sec) && c.spaces1() &&
	       c.gmt();
}

/* Form 4: "hh:mm:ss GMT DD-Mon-YY". */
bool read_time_first(Cursor &c, Fields &f)
{
	return c.time(f.hour, f.min, f.sec) && c.spaces1() && c.gmt() && c.spaces1() &&
	       c.day(f.day) && c.literal('-') && c.month(f.month) && c.literal('-') &&
	       c.final_year(f.year);
}

bool read_fields(const char *str, Fields &f)
{
	Cursor c{str};
	while (*c.p == ' ' || *c.p == '\t')
		c.p++;

	if (is_letter(*c.p)) {
		/* The week day is checked for being one, not for matching the date. */
		const char *start = c.p;
		size_t len = c.letters();
		if (cvt_wday_name2idx(start, len) < 0)
			return false;
		if (c.literal(','))
			return read_after_comma(c, f);
		if (c.literal(' '))
			return read_asctime(c, f);
		return false;
	}

	if (is_digit(c.p[0]) && is_digit(c.p[1])) {
		if (c.p[2] == '-')
			return read_day_first(c, f);
		if (c.p[2] == ':')
			return read_time_first(c, f);
	}
	return false;
}

constexpr bool is_leap(int year)
{
	return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

/* Two-digit years 0 .. 69 are 2000 .. 2069 and 70 .. 99 are the 1900s;
 * other years up to 1900 count from 1900, as struct tm does (agents with
 * that bug send 100 for 2000). */
constexpr int years_since_1900(int year)
{
	if (year > 1900)
		return year - 1900;
	if (year < 70)
		return year + 100;
	return year;
}

} // namespace

extern "C" {

const char *vantorel_dtm_wday_name(cint_t idx)
{
	if (idx < 0 || idx >= static_cast<cint_t>(wday_names.size()))
		return "???";
	return wday_names[idx].name1;
}

const char *vantorel_dtm_month_name(cint_t idx)
{
	if (idx < 0 || idx >= static_cast<cint_t>(month_names.size()))
		return "???";
	return month_names[idx].name1;
}

size_t vantorel_dtm_gmttm2str(char *buf, size_t bufsize, const struct tm *ptm)
{
	if (buf == NULL || bufsize == 0)
		return 0;
	if (bufsize < VANTOREL_DTM_SIZE_GMTTM_BUF || ptm == NULL) {
		buf[0] = '\0';
		return 0;
	}

	/* Fields out of their range are written modulo their digits, so the
	 * text always has its fixed shape. */
	auto digits = [&buf](size_t at, long long value, int count) {
		unsigned long long v = (value < 0) ? 0 : static_cast<unsigned long long>(value);
		for (int i = count - 1; i >= 0; i--) {
			buf[at + i] = static_cast<char>('0' + v % 10);
			v /= 10;
		}
	};

	std::memcpy(buf, vantorel_dtm_wday_name(ptm->tm_wday), 3);
	buf[3] = ',';
	buf[4] = ' ';
	digits(5, ptm->tm_mday, 2);
	buf[7] = ' ';
	std::memcpy(buf + 8, vantorel_dtm_month_name(ptm->tm_mon), 3);
	buf[11] = ' ';
	digits(12, 1900LL + ptm->tm_year, 4);
	buf[16] = ' ';
	digits(17, ptm->tm_hour, 2);
	buf[19] = ':';
	digits(20, ptm->tm_min, 2);
	buf[22] = ':';
	digits(23, ptm->tm_sec, 2);
	std::memcpy(buf + 25, " GMT", 5);

	return VANTOREL_DTM_SIZE_GMTTM_STR;
}

time_t vantorel_dtm_str2time(const char *str)
{
	if (str == NULL)
		return -1;

	Fields f{};
	if (!read_fields(str, f))
		return -1;

	int tm_year = years_since_1900(f.year);
	if (tm_year < 70 || tm_year > 136 ||
	    f.day < 1 || f.day > 31 || f.hour > 23 || f.min > 59 || f.sec > 59)
		return -1;

	int year = 1900 + tm_year;
	long long days = days_before_month[f.month]
	          + 365LL * (year - 1970)
	          + (year - 1969) / 4       /* the leap days of 1972, 1976, ... before it */
	          + ((f.month >= 2 && is_leap(year)) ? 1 : 0)
	          + f.day - 1;

	return static_cast<time_t>(((days * 24 + f.hour) * 60 + f.min) * 60 + f.sec);
}

} // extern "C"
