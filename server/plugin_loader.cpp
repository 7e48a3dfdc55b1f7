/* The plug-in loader: see server/plugin_loader.h.
 *
 * Loading NAME: its dependencies first (each through this same path),
 * then its library, its information record, its registration and its
 * init function.  Names come from configuration texts and dependency
 * files, so they are checked before they reach a path or a symbol name:
 * a name could otherwise climb out of the plug-in directory.
 *
 * Names whose loading is under way are kept in `loading`, one frame on
 * the stack of each nested load, so a dependency cycle is seen when it
 * closes instead of recursing without end. */
#include "server/plugin_loader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/dynlib.h"

#ifndef VANTOREL_PLUGIN_DIR_FROM_LIBRARY
// A path from the library's directory to the plug-ins. join_relative splits it at '/', so a build
// that defines its own, such as "../lib/vantorel", must use that separator.
# define VANTOREL_PLUGIN_DIR_FROM_LIBRARY "vantorel"
#endif
#ifndef VANTOREL_PLUGIN_DIR_INSTALLED
// The fallback for when the library's own directory cannot be found or the relative path cannot be
// joined to it.
# define VANTOREL_PLUGIN_DIR_INSTALLED "."
#endif

namespace {

/* Longest line a dependency file gives in one read. */
constexpr int deps_line_size = 128;

// One name on the `loading` list. `name` is borrowed: for a dependency it points into the line
// buffer of check_deps_file, which is not overwritten until the nested load returns.
struct loading_frame {
	vantorel_list_t  link;
	const char      *name;
};

// Keeps a name on the `loading` list for as long as its load runs; the destructor takes it off on
// whichever path load_common returns. Copying is deleted because the list links point into this
// very object.
struct loading_guard {
	loading_frame frame;
	loading_guard(vantorel_plugin_loader_t *loader, const char *name)
	{
		frame.name = name;
		// Adding at the tail keeps the list in order from outermost to innermost load, which
		// report_cycle relies on to print the path.
		vantorel_list_add_tail(&frame.link, &loader->loading);
	}
	~loading_guard() { vantorel_list_del(&frame.link); }
	loading_guard(const loading_guard &)            = delete;
	loading_guard &operator=(const loading_guard &) = delete;
};

// Plain ASCII ranges, so the locale plays no part. '.', '/' and '\\' are refused, which rules out
// ".." and a directory within a name.
bool name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool valid_name(const char *name)
{
	if (name == NULL || name[0] == '\0')
		return false;
	for (const char *p = name; *p != '\0'; p++)
		if (!name_char(*p))
			return false;
	return true;
}

char lower(char c)
{
	return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c;
}

/* The table ignores letter case; so does the cycle check. */
bool same_name(const char *a, const char *b)
{
	// The loop stops at the end of the shorter name, and the final comparison then tells a prefix
	// from a match: for "ab" and "abc" it compares '\0' with 'c' and answers false.
	for (; *a != '\0' && *b != '\0'; a++, b++)
		if (lower(*a) != lower(*b))
			return false;
	return *a == *b;
}

/* The name as it can be shown on a terminal: bytes outside printable
 * ASCII as \xHH. */
std::string printable(const char *name)
{
	std::string out;
	for (const char *p = name; *p != '\0'; p++) {
		// Unsigned, so that a byte such as 0xe9 prints as \xe9; a negative char would be widened
		// to an int and give more digits than `hex` can hold.
		unsigned char c = (unsigned char)*p;
		// The backslash is escaped too, so that an escape in the output cannot be confused with
		// the same characters typed in the name.
		if (c >= 0x20 && c < 0x7f && c != '\\') {
			out += (char)c;
		} else {
			char hex[5];
			snprintf(hex, sizeof(hex), "\\x%02x", c);
			out += hex;
		}
	}
	return out;
}

// The gate in front of the paths and symbol names built from a name. A null or empty name is
// refused as well, and shown as "".
bool check_name(const char *modname)
{
	if (valid_name(modname))
		return true;
	VANTOREL_PRINT_AT("ERROR: Invalid plug-in name \"%s\": only letters, digits, '_' and '-' are allowed\n",
	                  printable(modname != NULL ? modname : "").c_str());
	return false;
}

// Answers the frame of a load of this name that has not finished yet, or NULL. The frame belongs
// to a guard further up the stack, so it must not be kept after the call.
loading_frame *find_loading(vantorel_plugin_loader_t *loader, const char *modname)
{
	vantorel_list_t *i;
	vantorel_list_for_each (i, &loader->loading) {
		loading_frame *frame = VANTOREL_LIST_ENTRY(i, loading_frame, link);
		if (same_name(frame->name, modname))
			return frame;
	}
	return NULL;
}

// Walks from the frame where the cycle starts to the innermost load, then adds the name that
// closed it. If x needs a, a needs b and b needs a, the text is "a -> b -> a": x is outside the
// cycle and comes before `start`, so it is left out.
void report_cycle(vantorel_plugin_loader_t *loader, loading_frame *start, const char *modname)
{
	std::string path;
	for (vantorel_list_t *i = &start->link; i != &loader->loading; i = i->next) {
		path += VANTOREL_LIST_ENTRY(i, loading_frame, link)->name;
		path += " -> ";
	}
	path += modname;
	VANTOREL_PRINT_AT("WARNING: Dependency cycle: %s; \"%s\" is loaded once\n", path.c_str(), start->name);
}

/* A symbol of `handle`, with a failed look-up's text printed once. */
void *find_symbol(void *handle, const char *name)
{
	// Discards the text of an earlier failure; otherwise the check after the look-up could blame
	// this symbol for it.
	vantorel_dynlib_error();
	void       *sym   = vantorel_dynlib_symbol(handle, name);
	const char *error = vantorel_dynlib_error();
	// The error text decides whether the look-up failed, not the pointer. A symbol found at a null
	// address comes back as NULL without a message, and the callers here treat that as not found
	// too.
	if (error != NULL) {
		fprintf(stderr, "ERROR: %s\n", error);
		return NULL;
	}
	return sym;
}

// Releases a table entry along with its library. `info` is not freed: for a loaded plug-in it is
// an object inside the library and goes away with it.
void free_entry(void *value)
{
	vantorel_plugin_loader_entry_t *entry = (vantorel_plugin_loader_entry_t *)value;
	if (entry == NULL)
		return;
	if (entry->dlopen_ref != NULL)
		vantorel_dynlib_close(entry->dlopen_ref);
	free(entry);
}

// Swaps the content of a directory setting. A null `dir` is refused before the old content is
// cleared, so that such a call leaves the setting as it was.
ret_t replace(vantorel_buffer_t *target, vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(dir != NULL, ret_error);
	vantorel_buffer_clean(target);
	return vantorel_buffer_add_buffer(target, dir);
}

/* The dependency step: every name listed in DEPS_DIR/NAME.deps is loaded
 * first; their results are theirs to report. */
ret_t check_deps_file(vantorel_plugin_loader_t *loader, const char *modname)
{
	std::string path(loader->deps_dir.buf != NULL ? loader->deps_dir.buf : ".");
	path += "/";
	path += modname;
	path += ".deps";

	FILE *file = fopen(path.c_str(), "r");
	// Having no dependency file is the normal case for a plug-in without dependencies, so a failed
	// open is not an error.
	if (file == NULL)
		return ret_ok;

	char line[deps_line_size];
	while (fgets(line, deps_line_size - 1, file) != NULL) {
		size_t len = strlen(line);
		if (len <= 1 || line[0] == '#')
			continue;
		// Strips both line-end bytes, so files with "\r\n" endings work: "foo\r\n" shrinks from 5
		// bytes to 3. A line of just "\r\n" passes the length test above and becomes empty here,
		// hence the second test. Blanks are not trimmed, so "foo " is refused as an invalid name.
		while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r'))
			line[--len] = '\0';
		if (len == 0)
			continue;
		// Recursion through the public entry point gives the dependency the same name check, cycle
		// check and dependency step. Its result is dropped, so a dependency that fails does not
		// stop NAME itself from being tried.
		vantorel_plugin_loader_load(loader, line);
	}
	fclose(file);
	return ret_ok;
}

// Hands the open library over to a new table entry, which from then on is what closes it, in
// free_entry or in vantorel_plugin_loader_unload.
ret_t register_entry(vantorel_plugin_loader_t *loader, const char *modname, vantorel_plugin_info_t *info, void *handle)
{
	vantorel_plugin_loader_entry_t *entry = (vantorel_plugin_loader_entry_t *)calloc(1, sizeof(*entry));
	VANTOREL_RETURN_IF_NOMEM(entry);

	entry->info       = info;
	entry->dlopen_ref = handle;
	entry->built_in   = false;

	ret_t ret = vantorel_avl_add_ptr(&loader->table, modname, entry);
	if (ret != ret_ok) {
		// This closes the library as well, so the caller must not close the handle again after
		// this failure.
		free_entry(entry);
		return ret;
	}
	return ret_ok;
}

// Opens the library, finds its record, registers it and runs its init function, in that order. For
// "foo" it looks for libaddon_foo plus the platform's suffix, then vantorel_foo_info and
// vantorel_plugin_foo_init. The name goes in as the caller wrote it, so letter case matters here
// although the table ignores it.
ret_t open_and_register(vantorel_plugin_loader_t *loader, const char *modname)
{
	std::string info_name = std::string("vantorel_") + modname + "_info";
	std::string path(loader->module_dir.buf != NULL ? loader->module_dir.buf : ".");
	path += "/libaddon_";
	path += modname;
	path += vantorel_dynlib_suffix();

	void *handle = vantorel_dynlib_open(path.c_str());
	if (handle == NULL) {
		const char *error = vantorel_dynlib_error();
		VANTOREL_PRINT_AT("ERROR: dlopen(%s): %s\n", path.c_str(), error != NULL ? error : "unknown error");
		VANTOREL_PRINT_AT("ERROR: Can't open \"%s\" module\n", modname);
		return ret_error;
	}

	vantorel_plugin_info_t *info = (vantorel_plugin_info_t *)find_symbol(handle, info_name.c_str());
	if (info == NULL) {
		VANTOREL_PRINT_AT("ERROR: Can't read \"info\" structure from %s\n", modname);
		/* Nothing refers to the library: keep no handle of it. */
		vantorel_dynlib_close(handle);
		return ret_not_found;
	}

	// Registration comes before init: if the init function asks the loader for its own plug-in,
	// the table answers and the library is not opened a second time.
	ret_t ret = register_entry(loader, modname, info, handle);
	if (ret != ret_ok)
		return ret;

	std::string init_name = std::string("vantorel_plugin_") + modname + "_init";
	vantorel_plugin_init_func_t init =
		(vantorel_plugin_init_func_t)(vantorel_plugin_func_t)find_symbol(handle, init_name.c_str());
	if (init == NULL) {
		VANTOREL_PRINT_AT("WARNING: %s was not found\n", init_name.c_str());
		return ret_not_found;
	}
	init(loader);
	return ret_ok;
}

// The path behind both public load functions. The name is checked first because all later steps
// build on it; then come the table, the names under way, the dependencies and at last the library.
ret_t load_common(vantorel_plugin_loader_t *loader, const char *modname)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);
	if (!check_name(modname))
		return ret_error;

	void *found = NULL;
	// An entry in the table ends the load here, so neither its dependency file is read nor its
	// init function run again. `found` itself is not used.
	if (vantorel_avl_get_ptr(&loader->table, modname, &found) == ret_ok)
		return ret_ok;

	// With a.deps listing b and b.deps listing a, loading a reaches this point a second time from
	// within b. Answering ret_ok lets b open and register first, after which the outer load of a
	// carries on. The init function of b therefore runs before a is registered.
	loading_frame *loading = find_loading(loader, modname);
	if (loading != NULL) {
		/* The outer load of this name goes on and registers it. */
		report_cycle(loader, loading, modname);
		return ret_ok;
	}

	// Must stand before the dependency step: the nested loads find this name through the guard,
	// and without it a cycle would recurse until the stack ran out.
	loading_guard guard(loader, modname);
	check_deps_file(loader, modname);
	return open_and_register(loader, modname);
}

/* Joins `relative` to `dir`, where ".." takes off the last directory. */
ret_t join_relative(vantorel_buffer_t *dir, std::string_view relative)
{
	while (!relative.empty()) {
		size_t           slash = relative.find('/');
		std::string_view part  = relative.substr(0, slash);
		relative               = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);

		if (part.empty() || part == ".")
			continue;
		// Searches backwards for the last '/' and cuts from there to the end.
		if (part == "..") {
			char *last = dir->buf != NULL ? dir->buf + dir->len : NULL;
			while (last != NULL && last > dir->buf && *last != '/')
				last--;
			// A slash at the very start or right after a drive's ':' is not cut, as that would
			// leave an empty path or a bare "C:". Such a ".." is appended as it stands: "/lib"
			// becomes "/lib/..".
			if (last != NULL && *last == '/' && last != dir->buf && last[-1] != ':') {
				vantorel_buffer_drop_ending(dir, (cuint_t)(dir->buf + dir->len - last));
				continue;
			}
		}
		ret_t ret = vantorel_buffer_add_char(dir, '/');
		if (ret == ret_ok)
			ret = vantorel_buffer_add(dir, part.data(), part.size());
		if (ret != ret_ok)
			return ret;
	}
	return ret_ok;
}

} // namespace

// Appends to `dir` and does not clear it first. The path is put together in `found`, so that a
// failure on the way leaves no half-joined path in `dir` before the fallback is added.
ret_t vantorel_plugin_loader_default_directory(vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(dir != NULL, ret_error);

	vantorel_buffer_t found = VANTOREL_BUF_INIT;
	// The address of this very function tells which loaded library file contains this code.
	ret_t ret = vantorel_dynlib_directory_of((const void *)&vantorel_plugin_loader_default_directory, &found);
	if (ret == ret_ok)
		ret = join_relative(&found, VANTOREL_PLUGIN_DIR_FROM_LIBRARY);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(dir, &found);
	else
		ret = vantorel_buffer_add(dir, VANTOREL_PLUGIN_DIR_INSTALLED, strlen(VANTOREL_PLUGIN_DIR_INSTALLED));
	vantorel_buffer_mrproper(&found);
	return ret;
}

// Must run before the other calls on a loader, since they use the table, the buffers and the list
// set up here. The dependency directory gets its own copy of the default, so changing one
// directory later does not move the other.
ret_t vantorel_plugin_loader_init(vantorel_plugin_loader_t *loader)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);

	ret_t ret = vantorel_avl_init(&loader->table);
	if (ret != ret_ok)
		return ret;
	vantorel_buffer_init(&loader->module_dir);
	vantorel_buffer_init(&loader->deps_dir);
	vantorel_list_init(&loader->loading);

	ret = vantorel_plugin_loader_default_directory(&loader->module_dir);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_buffer(&loader->deps_dir, &loader->module_dir);
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&loader->module_dir);
		vantorel_buffer_mrproper(&loader->deps_dir);
	}
	return ret;
}

// Passes free_entry to the table, which closes the libraries, so information records and symbols
// obtained earlier are invalid afterwards. The `loading` list owns nothing: its frames live on the
// stacks of running loads.
ret_t vantorel_plugin_loader_mrproper(vantorel_plugin_loader_t *loader)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);

	vantorel_buffer_mrproper(&loader->module_dir);
	vantorel_buffer_mrproper(&loader->deps_dir);
	vantorel_avl_mrproper(&loader->table, free_entry);
	return ret_ok;
}

// Takes effect for later loads, since the library path is built anew at each load; plug-ins
// already registered stay as they are.
ret_t vantorel_plugin_loader_set_directory(vantorel_plugin_loader_t *loader, vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);
	return replace(&loader->module_dir, dir);
}

// Independent of the module directory: a caller that moves both must set both.
ret_t vantorel_plugin_loader_set_deps_dir(vantorel_plugin_loader_t *loader, vantorel_buffer_t *dir)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);
	return replace(&loader->deps_dir, dir);
}

ret_t vantorel_plugin_loader_load(vantorel_plugin_loader_t *loader, const char *modname)
{
	return load_common(loader, modname);
}

/* Plug-ins keep their symbols to themselves on every platform here, so
 * there is nothing different to do. */
ret_t vantorel_plugin_loader_load_no_global(vantorel_plugin_loader_t *loader, const char *modname)
{
	return load_common(loader, modname);
}

// Uses the name as a table key and nothing else, so it needs no name check. The record answered
// stays owned by the plug-in and must not be used after an unload.
ret_t vantorel_plugin_loader_get_info(vantorel_plugin_loader_t *loader, const char *modname, vantorel_plugin_info_t **info)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(modname != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);

	void *value = NULL;
	ret_t ret   = vantorel_avl_get_ptr(&loader->table, modname, &value);
	if (ret != ret_ok)
		return ret;
	*info = ((vantorel_plugin_loader_entry_t *)value)->info;
	return ret_ok;
}

// Null arguments are caught on the way: `loader` and `modname` by the load, `info` by the look-up,
// which comes after the plug-in has been loaded.
ret_t vantorel_plugin_loader_get(vantorel_plugin_loader_t *loader, const char *modname, vantorel_plugin_info_t **info)
{
	ret_t ret = vantorel_plugin_loader_load(loader, modname);
	if (ret != ret_ok)
		return ret;
	return vantorel_plugin_loader_get_info(loader, modname, info);
}

// Collects the record in a local variable and hands it out after the last check, so `*info` is
// untouched on failure. With `uses` 3, both the constructor and the configuration function must be
// there; with 0 only the kind is checked.
ret_t vantorel_plugin_loader_get_kind(vantorel_plugin_loader_t *loader, const char *key, const char *modname,
                                      vantorel_plugin_type_t kind, int uses, vantorel_plugin_info_t **info)
{
	VANTOREL_RETURN_IF_FAIL(info != NULL, ret_error);
	if (key == NULL)
		key = "";

	vantorel_plugin_info_t *found = NULL;
	ret_t                   ret   = vantorel_plugin_loader_get(loader, modname, &found);
	if (ret != ret_ok)
		return ret;

	// The kind is compared before the operations, because a pointer that is present in a record of
	// another kind would prove nothing about how it may be called.
	if (found == NULL || found->type != kind) {
		fprintf(stderr, "ERROR: %s: '%s' is a %s plug-in, not a %s plug-in\n", key, modname,
		        found != NULL ? vantorel_plugin_type_name(found->type) : "unknown",
		        vantorel_plugin_type_name(kind));
		return ret_error;
	}
	if ((uses & vantorel_plugin_uses_instance) && found->instance == NULL) {
		fprintf(stderr, "ERROR: %s: %s plug-in '%s' has no constructor\n", key, vantorel_plugin_type_name(kind),
		        modname);
		return ret_error;
	}
	if ((uses & vantorel_plugin_uses_configure) && found->configure == NULL) {
		fprintf(stderr, "ERROR: %s: %s plug-in '%s' has no configuration function\n", key,
		        vantorel_plugin_type_name(kind), modname);
		return ret_error;
	}
	*info = found;
	return ret_ok;
}

// Does not load the plug-in. An entry without a library answers ret_not_found silently, while a
// missing symbol also prints the loader's message. `*sym` is written on success alone.
ret_t vantorel_plugin_loader_get_sym(vantorel_plugin_loader_t *loader, const char *modname, const char *name, void **sym)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(modname != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(sym != NULL, ret_error);

	void *value = NULL;
	ret_t ret   = vantorel_avl_get_ptr(&loader->table, modname, &value);
	if (ret != ret_ok)
		return ret;

	vantorel_plugin_loader_entry_t *entry = (vantorel_plugin_loader_entry_t *)value;
	if (entry->dlopen_ref == NULL)
		return ret_not_found;

	void *found = find_symbol(entry->dlopen_ref, name);
	if (found == NULL)
		return ret_not_found;
	*sym = found;
	return ret_ok;
}

// The entry leaves the table first, so no later look-up can reach a library that is being closed.
// The plug-in is forgotten even when the close fails, and ret_error then reports just that.
// Plug-ins that were loaded as its dependencies stay.
ret_t vantorel_plugin_loader_unload(vantorel_plugin_loader_t *loader, const char *modname)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(modname != NULL, ret_error);

	void *value = NULL;
	ret_t ret   = vantorel_avl_del_ptr(&loader->table, modname, &value);
	if (ret != ret_ok)
		return ret;

	vantorel_plugin_loader_entry_t *entry = (vantorel_plugin_loader_entry_t *)value;
	// Closed here and not through free_entry, which would drop the result of the close. An entry
	// without a library counts as closed.
	int closed = entry->dlopen_ref != NULL ? vantorel_dynlib_close(entry->dlopen_ref) : 0;
	free(entry);
	return closed == 0 ? ret_ok : ret_error;
}

namespace {

// Called for the entries during the table walk. Those that came from a library have `built_in`
// false and are passed over with ret_ok, as skipping them is no failure.
ret_t add_builtin_name(vantorel_buffer_t *key, void *value, void *param)
{
	vantorel_plugin_loader_entry_t *entry = (vantorel_plugin_loader_entry_t *)value;
	vantorel_buffer_t              *out   = (vantorel_buffer_t *)param;
	if (entry == NULL || !entry->built_in)
		return ret_ok;

	ret_t ret = vantorel_buffer_add_buffer(out, key);
	if (ret == ret_ok)
		ret = vantorel_buffer_add_char(out, ' ');
	return ret;
}

} // namespace

ret_t vantorel_plugin_loader_get_mods_info(vantorel_plugin_loader_t *loader, vantorel_buffer_t *builtin)
{
	VANTOREL_RETURN_IF_FAIL(loader != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(builtin != NULL, ret_error);

	// Remembers where our text begins. If `builtin` arrives as "x " and there are no built-in
	// entries, the length is unchanged and the caller's own blank stays; with entries a and b, "a
	// b " is cut to "a b".
	cuint_t before = builtin->len;
	ret_t   ret    = vantorel_avl_while(&loader->table, add_builtin_name, builtin, NULL, NULL);
	if (ret != ret_ok)
		return ret;
	/* Only the blank after our own last name goes. */
	if (builtin->len > before && builtin->len > 1 && builtin->buf[builtin->len - 1] == ' ')
		vantorel_buffer_drop_ending(builtin, 1);
	return ret_ok;
}
