/* A password file held in memory and read again when it changes: the
 * part that the "htpasswd" and "htdigest" validators share.
 *
 * The file is read when the rule is configured (start-up).  While the
 * server runs, each check looks at the file's status at most once per
 * second of the cached clock; a different modification time, change
 * time, size or file identity (a file replaced by renaming, as the tools
 * that edit these files do) makes it read again.  A file that cannot be
 * read any more leaves an empty table, so that nobody is let in on stale
 * entries, and is reported once until it changes again.
 *
 * Lines are "key:secret" with a kind-specific key; blank lines and lines
 * beginning with "#" are skipped, and CR LF line ends are accepted.  The
 * kind's line reader decides what a line means and which lines it
 * refuses.
 *
 * Internal to the plug-ins: both include this header. */
#ifndef VANTOREL_PLUGINS_PASSWORD_FILE_H
#define VANTOREL_PLUGINS_PASSWORD_FILE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <unordered_map>

#include "base/bogotime.h"
#include "base/buffer.h"

namespace vantorel_password_file {

using table_t = std::unordered_map<std::string, std::string>;

/* Reads one line (without its end) into key and secret: true to keep it,
 * false to skip it; `refusal` receives the reason for a refused line. */
using line_reader_t = bool (*)(const std::string &line, std::string &key, std::string &secret, std::string &refusal);

struct file_t {
	std::string   path;
	std::string   kind;       /* the plug-in's name, for messages */
	line_reader_t reader   = nullptr;
	table_t       entries;
	time_t        checked  = 0;     /* cached-clock second of the last look */
	bool          have_status = false;
	struct stat   status {};
	bool          reported = false; /* an unreadable file was reported */
	unsigned      generation = 0;   /* counts the changes of `entries` */
};

inline bool same_status(const struct stat &a, const struct stat &b)
{
	return a.st_mtime == b.st_mtime && a.st_ctime == b.st_ctime && a.st_size == b.st_size && a.st_ino == b.st_ino &&
	       a.st_dev == b.st_dev;
}

/* Reads the whole file into `table`.  `strict`: a refused line fails the
 * read (start-up); otherwise it is reported and left out (a file edited
 * while the server runs). */
inline bool read_table(file_t &file, table_t &table, bool strict)
{
	FILE *f = fopen(file.path.c_str(), "rb");
	if (f == NULL) {
		fprintf(stderr, "ERROR: %s: could not read the password file '%s': %s\n", file.kind.c_str(),
		        file.path.c_str(), strerror(errno));
		return false;
	}
	bool        good = true;
	std::string line, key, secret, refusal;
	int         number = 0;
	int         c      = 0;
	do {
		line.clear();
		while ((c = fgetc(f)) != EOF && c != '\n')
			line.push_back((char)c);
		number++;
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		if (line.empty() || line[0] == '#')
			continue;
		refusal.clear();
		if (file.reader(line, key, secret, refusal)) {
			table[key] = secret;
		} else if (!refusal.empty()) {
			fprintf(stderr, "ERROR: %s: '%s' line %d: %s\n", file.kind.c_str(), file.path.c_str(), number,
			        refusal.c_str());
			if (strict)
				good = false;
		}
	} while (c != EOF);
	if (ferror(f)) {
		fprintf(stderr, "ERROR: %s: could not read the password file '%s'\n", file.kind.c_str(), file.path.c_str());
		good = false;
	}
	fclose(f);
	return good;
}

/* The first read, at start-up: every problem is an error. */
inline bool load(file_t &file)
{
	if (stat(file.path.c_str(), &file.status) != 0) {
		fprintf(stderr, "ERROR: %s: could not read the password file '%s': %s\n", file.kind.c_str(),
		        file.path.c_str(), strerror(errno));
		return false;
	}
	file.have_status = true;
	file.checked     = vantorel_bogonow_now;
	try {
		table_t table;
		if (!read_table(file, table, true))
			return false;
		file.entries.swap(table);
		file.generation++;
	} catch (const std::bad_alloc &) {
		fprintf(stderr, "ERROR: %s: out of memory reading '%s'\n", file.kind.c_str(), file.path.c_str());
		return false;
	}
	return true;
}

/* Called before each check: reads the file again when it changed. */
inline void refresh(file_t &file)
{
	if (file.have_status && file.checked == vantorel_bogonow_now)
		return;
	file.checked = vantorel_bogonow_now;

	struct stat now {};
	if (stat(file.path.c_str(), &now) != 0) {
		if (!file.reported)
			fprintf(stderr, "ERROR: %s: the password file '%s' is gone: %s; nobody is let in\n",
			        file.kind.c_str(), file.path.c_str(), strerror(errno));
		file.reported    = true;
		file.have_status = false;
		file.entries.clear();
		file.generation++;
		return;
	}
	if (file.have_status && same_status(now, file.status))
		return;

	try {
		table_t table;
		if (read_table(file, table, false)) {
			file.entries.swap(table);
			file.reported = false;
		} else {
			file.entries.clear();
			file.reported = true;
		}
	} catch (const std::bad_alloc &) {
		file.entries.clear();
	}
	file.generation++;
	file.status      = now;
	file.have_status = true;
}

/* The secret stored under `key`, or NULL. */
inline const std::string *find(file_t &file, const std::string &key)
{
	auto it = file.entries.find(key);
	return it == file.entries.end() ? NULL : &it->second;
}

/* Compares two secrets in time that depends on their lengths only. */
inline bool same_secret(const char *a, size_t a_len, const char *b, size_t b_len)
{
	if (a_len != b_len)
		return false;
	volatile unsigned char diff = 0;
	for (size_t i = 0; i < a_len; i++)
		diff = (unsigned char)(diff | (unsigned char)(a[i] ^ b[i]));
	return diff == 0;
}

} // namespace vantorel_password_file

#endif
