/* The shared password file (plugins/htpasswd/password_file.h): a tree of
 * key to secret buffers, read from the file at start-up and again when the
 * file's status changes. */
#include "plugins/htpasswd/password_file.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base/avl.h"
#include "base/bogotime.h"

// Answers key lookups from an in-memory copy of one password file. A plug-in creates the object
// with its own line reader, loads it once with strict parsing, then calls refresh before find.
// Load and refresh both fill a separate tree and swap it in only after the whole read succeeds, so
// a half-read file does not become the live table. When a refresh cannot read the file, the live
// table is emptied instead and lookups find nobody until a later read works.
struct vantorel_password_file {
	vantorel_buffer_t                  path;
	const char                        *kind;
	vantorel_password_file_line_func_t reader;
	vantorel_avl_t                     entries;     /* key -> vantorel_buffer_t * (owned) */
	time_t                             checked;     /* cached-clock second of the last look */
	// False until the first successful stat and again while the file is missing; refresh then
	// skips both its shortcuts and looks at the disk.
	bool                               have_status;
	struct stat                        status;
	bool                               reported;    /* an unreadable file was reported */
	// Grows whenever the entries are replaced or emptied, so a caller can tell that something it
	// derived from them, such as the htpasswd decoy, is out of date.
	cuint_t                            generation;
};

namespace {

void free_secret(void *secret)
{
	vantorel_buffer_free(static_cast<vantorel_buffer_t *>(secret));
}

// Inode and device are compared too, so a new file renamed over the old one counts as a change
// even with equal size and times.
bool same_status(const struct stat &a, const struct stat &b)
{
	return a.st_mtime == b.st_mtime && a.st_ctime == b.st_ctime && a.st_size == b.st_size && a.st_ino == b.st_ino &&
	       a.st_dev == b.st_dev;
}

/* User names compare exactly (the tree's flag says "true" for that). */
void init_table(vantorel_avl_t *table)
{
	vantorel_avl_init(table);
	vantorel_avl_set_case(table, true);
}

/* Keeps `secret` under `key`, a later line for the same key winning. */
ret_t keep(vantorel_avl_t *table, vantorel_buffer_t *key, vantorel_buffer_t *secret)
{
	vantorel_buffer_t *copy = NULL;
	ret_t ret = vantorel_buffer_new(&copy);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(copy, secret);
	if (ret != ret_ok) {
		if (copy != NULL)
			vantorel_buffer_free(copy);
		return ret;
	}
	void *old = NULL;
	// The old secret is taken out and freed before the add, because the tree owns its values and
	// nothing else would release it.
	if (vantorel_avl_del(table, key, &old) == ret_ok)
		free_secret(old);
	ret = vantorel_avl_add(table, key, copy);
	if (ret != ret_ok)
		vantorel_buffer_free(copy);
	return ret;
}

/* Reads the whole file into `table`.  `strict`: a refused line fails the
 * read (start-up); otherwise it is reported and left out (a file edited
 * while the server runs). */
ret_t read_table(vantorel_password_file_t *file, vantorel_avl_t *table, bool strict)
{
	FILE *f = fopen(file->path.buf, "rb");
	if (f == NULL) {
		fprintf(stderr, "ERROR: %s: could not read the password file '%s': %s\n", file->kind, file->path.buf,
		        strerror(errno));
		return ret_error;
	}
	ret_t             result = ret_ok;
	vantorel_buffer_t line = VANTOREL_BUF_INIT, key = VANTOREL_BUF_INIT, secret = VANTOREL_BUF_INIT;
	vantorel_buffer_t refusal = VANTOREL_BUF_INIT;
	int               number = 0;
	int               c      = 0;
	// The test comes last so that a final line without a newline is still handled; a file that
	// ends in a newline just yields one more empty line, which is skipped.
	do {
		vantorel_buffer_clean(&line);
		while ((c = fgetc(f)) != EOF && c != '\n')
			if (vantorel_buffer_add_char(&line, char(c)) != ret_ok)
				result = ret_nomem;
		// Blank and comment lines count as well, so the number reported matches the one an editor
		// shows.
		number++;
		if (line.len > 0 && line.buf[line.len - 1] == '\r')
			vantorel_buffer_drop_ending(&line, 1);
		if (line.len == 0 || line.buf[0] == '#' || result != ret_ok)
			continue;

		// The readers append to these buffers, so leftovers of the previous line would run into
		// this one.
		vantorel_buffer_clean(&key);
		vantorel_buffer_clean(&secret);
		vantorel_buffer_clean(&refusal);
		ret_t verdict = file->reader(line.buf, line.len, &key, &secret, &refusal);
		if (verdict == ret_ok) {
			result = keep(table, &key, &secret);
		} else if (verdict == ret_deny) {
			fprintf(stderr, "ERROR: %s: '%s' line %d: %s\n", file->kind, file->path.buf, number,
			        refusal.buf != NULL ? refusal.buf : "refused");
			if (strict)
				result = ret_error;
		}
	} while (c != EOF && (result == ret_ok || result == ret_error));
	// fgetc returns EOF for a read error as well as for the end of the file; without this test a
	// truncated read would pass as a complete table.
	if (ferror(f)) {
		fprintf(stderr, "ERROR: %s: could not read the password file '%s'\n", file->kind, file->path.buf);
		result = ret_error;
	}
	fclose(f);
	for (vantorel_buffer_t *b : {&line, &key, &secret, &refusal})
		vantorel_buffer_mrproper(b);
	return result;
}

/* The table becomes `fresh`'s entries; the old ones are released. */
void replace_entries(vantorel_password_file_t *file, vantorel_avl_t *fresh)
{
	vantorel_avl_mrproper(&file->entries, free_secret);
	file->entries = *fresh;
	// The entries now belong to the file, so `fresh` is reset to an empty tree; otherwise the
	// caller's cleanup would free the live ones.
	init_table(fresh);
	file->generation++;
}

void empty_entries(vantorel_password_file_t *file)
{
	vantorel_avl_mrproper(&file->entries, free_secret);
	init_table(&file->entries);
	file->generation++;
}

struct foreach_call {
	vantorel_password_file_foreach_func_t func;
	void                                 *data;
};

// Adapts the tree's untyped callback to the typed one: `param` carries the caller's function
// together with its data.
ret_t visit(vantorel_buffer_t *key, void *value, void *param)
{
	auto *call = static_cast<foreach_call *>(param);
	return call->func(key, static_cast<vantorel_buffer_t *>(value), call->data);
}

} // namespace

// `kind` is kept as a pointer, not copied, so it must outlive the object; the plug-ins pass string
// literals.
ret_t vantorel_password_file_new(vantorel_password_file_t **file, const char *kind,
                                 vantorel_password_file_line_func_t reader)
{
	VANTOREL_RETURN_IF_FAIL(file != NULL && kind != NULL && reader != NULL, ret_error);

	auto *n = static_cast<vantorel_password_file_t *>(calloc(1, sizeof(vantorel_password_file_t)));
	VANTOREL_RETURN_IF_NOMEM(n);
	vantorel_buffer_init(&n->path);
	n->kind   = kind;
	n->reader = reader;
	init_table(&n->entries);
	*file = n;
	return ret_ok;
}

ret_t vantorel_password_file_free(vantorel_password_file_t *file)
{
	if (file == NULL)
		return ret_ok;
	vantorel_avl_mrproper(&file->entries, free_secret);
	vantorel_buffer_mrproper(&file->path);
	free(file);
	return ret_ok;
}

ret_t vantorel_password_file_load(vantorel_password_file_t *file, vantorel_buffer_t *path)
{
	VANTOREL_RETURN_IF_FAIL(file != NULL && path != NULL, ret_error);

	vantorel_buffer_clean(&file->path);
	ret_t ret = vantorel_buffer_add_buffer(&file->path, path);
	if (ret != ret_ok)
		return ret;
	if (stat(file->path.buf, &file->status) != 0) {
		fprintf(stderr, "ERROR: %s: could not read the password file '%s': %s\n", file->kind, file->path.buf,
		        strerror(errno));
		return ret_error;
	}
	file->have_status = true;
	file->checked     = vantorel_bogonow_now;

	vantorel_avl_t fresh;
	init_table(&fresh);
	ret = read_table(file, &fresh, true);
	if (ret == ret_ok)
		replace_entries(file, &fresh);
	// After a success this tree is already empty; after a failure it still holds the lines read
	// before the error.
	vantorel_avl_mrproper(&fresh, free_secret);
	return ret;
}

ret_t vantorel_password_file_refresh(vantorel_password_file_t *file)
{
	VANTOREL_RETURN_IF_FAIL(file != NULL, ret_error);

	// At most one stat per second of the cached clock while the file is present, however many
	// requests arrive.
	if (file->have_status && file->checked == vantorel_bogonow_now)
		return ret_ok;
	file->checked = vantorel_bogonow_now;

	struct stat now {};
	if (stat(file->path.buf, &now) != 0) {
		if (!file->reported)
			fprintf(stderr, "ERROR: %s: the password file '%s' is gone: %s; nobody is let in\n", file->kind,
			        file->path.buf, strerror(errno));
		file->reported    = true;
		file->have_status = false;
		// The result is still ret_ok: callers notice the missing file because find no longer
		// returns anyone.
		empty_entries(file);
		return ret_ok;
	}
	if (file->have_status && same_status(now, file->status))
		return ret_ok;

	vantorel_avl_t fresh;
	init_table(&fresh);
	if (read_table(file, &fresh, false) == ret_ok) {
		replace_entries(file, &fresh);
		file->reported = false;
	} else {
		empty_entries(file);
		file->reported = true;
	}
	vantorel_avl_mrproper(&fresh, free_secret);
	// The status taken before the read is stored, so a change made during the read shows up as a
	// difference at a later look. It is stored after a failed read too, so a file that cannot be
	// read is not tried again until its status changes.
	file->status      = now;
	file->have_status = true;
	return ret_ok;
}

// The secret handed back still belongs to the table and is freed when a refresh replaces or
// empties the entries, so use it before refreshing again. An empty key is not found, and `secret`
// is then left untouched.
ret_t vantorel_password_file_find(vantorel_password_file_t *file, vantorel_buffer_t *key, vantorel_buffer_t **secret)
{
	VANTOREL_RETURN_IF_FAIL(file != NULL && key != NULL && secret != NULL, ret_error);

	void *value = NULL;
	if (key->len == 0 || vantorel_avl_get(&file->entries, key, &value) != ret_ok)
		return ret_not_found;
	*secret = static_cast<vantorel_buffer_t *>(value);
	return ret_ok;
}

ret_t vantorel_password_file_foreach(vantorel_password_file_t *file, vantorel_password_file_foreach_func_t func,
                                     void *data)
{
	VANTOREL_RETURN_IF_FAIL(file != NULL && func != NULL, ret_error);
	foreach_call call = {func, data};
	return vantorel_avl_while(&file->entries, visit, &call, NULL, NULL);
}

cuint_t vantorel_password_file_generation(vantorel_password_file_t *file)
{
	return file != NULL ? file->generation : 0;
}

int vantorel_password_file_same_secret(const char *a, size_t a_len, const char *b, size_t b_len)
{
	if (a_len != b_len)
		return 0;
	// Differences are gathered over the full length instead of stopping at the first, so the time
	// does not show where the secrets diverge. One differing byte, 'a' against 'b', leaves the
	// bits 0x03 set, and later equal bytes cannot clear them.
	volatile unsigned char diff = 0;
	for (size_t i = 0; i < a_len; i++)
		diff = (unsigned char)(diff | (unsigned char)(a[i] ^ b[i]));
	return diff == 0;
}
