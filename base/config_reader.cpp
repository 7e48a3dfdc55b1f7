/* The configuration reader: text, files and directories into the tree.
 *
 * One forward pass over the text: skip the white space before a line, cut
 * the line at its first CR or LF, split it at the first " = " and store
 * the pair with vantorel_config_node_add_within, which also turns include
 * keys back into calls of this reader.  conf/README.md is the user's
 * description of the format.
 *
 * Includes recurse.  Each file or directory being read is a frame on the
 * chain that travels down the recursion; a path that is already on the
 * chain (compared by canonical path, so "./a" and a symbolic link to "a"
 * are the same file) is refused as a loop, and the chain has a fixed
 * maximum depth, so no text can drive the reader into the stack's end.
 *
 * A directory is read file by file in byte order of the names, so the
 * outcome never depends on the order in which the system lists them. */
#include "base/config_reader.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "base/ascii_private.h"
#include "base/config_private.h"
#include "base/util_private.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view pair_separator = " = ";

/* Lines this short cannot hold a pair; they are skipped like blank ones. */
constexpr size_t shortest_line = 4;

/* How much of a line an error message shows. */
constexpr size_t shown_line_max = 512;

/* A line as a message can show it: control bytes as \xNN, long lines cut. */
std::string printable(std::string_view line)
{
	static constexpr char hex[] = "0123456789abcdef";
	std::string out;
	size_t shown = std::min(line.size(), shown_line_max);
	out.reserve(shown + 8);
	for (size_t i = 0; i < shown; i++) {
		unsigned char c = static_cast<unsigned char>(line[i]);
		if ((c < 0x20 && c != '\t') || c == 0x7f) {
			out += "\\x";
			out += hex[c >> 4];
			out += hex[c & 0xf];
		} else {
			out += static_cast<char>(c);
		}
	}
	if (shown < line.size())
		out += "...";
	return out;
}

ret_t error_parsing(std::string_view line)
{
	fprintf(stderr, "Error parsing: %s\n", printable(line).c_str());
	return ret_error;
}

bool is_line_space(char c)
{
	return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_spaces(std::string_view text, bool leading)
{
	if (leading) {
		size_t first = text.find_first_not_of(' ');
		text.remove_prefix(first == std::string_view::npos ? text.size() : first);
	}
	size_t last = text.find_last_not_of(' ');
	text.remove_suffix(last == std::string_view::npos ? text.size() : text.size() - last - 1);
	return text;
}

ret_t parse_line(vantorel_config_node_t *conf, std::string_view line,
                 const vantorel_config_include_frame *reading)
{
	/* Keys and values are NUL-terminated texts further on; a zero byte
	 * would silently cut them, so a line holding one is refused. */
	if (line.find('\0') != std::string_view::npos)
		return error_parsing(line);

	size_t separator = line.find(pair_separator);
	if (separator == std::string_view::npos)
		return error_parsing(line);

	std::string_view key = trim_spaces(line.substr(0, separator), false);
	std::string_view value = trim_spaces(line.substr(separator + pair_separator.size()), true);

	vantorel_buffer_t val;
	vantorel_buffer_fake(&val, value.data(), static_cast<cuint_t>(value.size()));
	if (vantorel_config_node_add_within(conf, key, &val, reading) != ret_ok)
		return error_parsing(line);
	return ret_ok;
}

/* Direct children whose keys differ only in letter case are refused: the
 * objects that read the tree compare these names ignoring case. */
ret_t check_children_case(vantorel_config_node_t *conf)
try {
	std::unordered_map<std::string, const vantorel_config_node_t *> seen;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &conf->child) {
		const vantorel_config_node_t *node = VANTOREL_LIST_ENTRY(i, vantorel_config_node_t, entry);
		std::string folded(node->key.buf ? node->key.buf : "", node->key.len);
		vantorel_ascii::to_lower(folded);
		auto [where, inserted] = seen.emplace(std::move(folded), node);
		if (!inserted) {
			VANTOREL_PRINT_AT("ERROR: '%s' and '%s' as child of the same node.\n", where->second->key.buf,
			                  node->key.buf);
			return ret_error;
		}
	}
	return ret_ok;
} catch (const std::bad_alloc &) {
	VANTOREL_PRINT_PRECONDITION("seen != NULL");
	return ret_nomem;
}

/* The name under which a path is compared against the chain. */
std::string identity_of(const fs::path &path)
{
	std::error_code ec;
	fs::path canonical = fs::canonical(path, ec);
	if (ec)
		canonical = fs::absolute(path, ec).lexically_normal();
	std::string identity = canonical.generic_string();
	/* Windows file names do not tell letter case apart. */
	if (vantorel_util_file_names_ignore_case)
		vantorel_ascii::to_lower(identity);
	return identity;
}

/* Put `name` on the chain as `frame`, unless that makes a loop or nests
 * too deep. */
ret_t enter(const std::string &name, const fs::path &path,
            const vantorel_config_include_frame *reading, vantorel_config_include_frame &frame)
{
	frame.name = name;
	frame.identity = identity_of(path);
	frame.outer = reading;
	frame.depth = reading ? reading->depth + 1 : 1;

	for (const vantorel_config_include_frame *f = reading; f != NULL; f = f->outer) {
		if (f->identity == frame.identity) {
			fprintf(stderr, "Include loop: '%s' includes '%s', which is already being read\n",
			        reading->name.c_str(), name.c_str());
			return ret_error;
		}
	}
	if (frame.depth > vantorel_config_include_depth_max) {
		fprintf(stderr, "Could not include '%s': includes are nested more than %d deep\n",
		        name.c_str(), vantorel_config_include_depth_max);
		return ret_error;
	}
	return ret_ok;
}

/* A file's text, released however the reading ends. */
struct text_holder {
	vantorel_buffer_t buf = VANTOREL_BUF_INIT;
	text_holder() = default;
	text_holder(const text_holder &) = delete;
	text_holder &operator=(const text_holder &) = delete;
	~text_holder() { vantorel_buffer_mrproper(&buf); }
};

ret_t read_file(vantorel_config_node_t *conf, const std::string &name, const fs::path &path,
                const vantorel_config_include_frame *reading)
{
	vantorel_config_include_frame frame;
	ret_t ret = enter(name, path, reading, frame);
	if (ret != ret_ok)
		return ret;

	text_holder text;
	ret = vantorel_buffer_read_file(&text.buf, name.c_str());
	if (ret != ret_ok) {
		fprintf(stderr, "Could not read '%s'\n", name.c_str());
		return ret_error;
	}
	return vantorel_config_reader_parse_text(conf, &text.buf, &frame) == ret_ok ? ret_ok : ret_error;
}

bool is_skipped_entry(const std::string &entry)
{
	return entry.empty() || entry.front() == '.' || entry.front() == '#' || entry.back() == '~';
}

ret_t read_directory(vantorel_config_node_t *conf, const std::string &name, const fs::path &path,
                     const vantorel_config_include_frame *reading)
{
	vantorel_config_include_frame frame;
	ret_t ret = enter(name, path, reading, frame);
	if (ret != ret_ok)
		return ret;

	std::vector<std::string> entries;
	std::error_code ec;
	for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
		std::string entry = it->path().filename().string();
		if (!is_skipped_entry(entry))
			entries.push_back(std::move(entry));
	}
	if (ec) {
		fprintf(stderr, "Could not access '%s'\n", name.c_str());
		return ret_error;
	}
	std::sort(entries.begin(), entries.end());

	/* Every entry is read as a file: one that is not (a subdirectory, a
	 * socket) fails the directory. */
	for (const std::string &entry : entries) {
		std::string entry_name = name + "/" + entry;
		fs::path entry_path(entry_name);
		if (!fs::is_regular_file(entry_path, ec)) {
			fprintf(stderr, "Could not read '%s'\n", entry_name.c_str());
			return ret_error;
		}
		if (read_file(conf, entry_name, entry_path, &frame) != ret_ok)
			return ret_error;
	}
	return ret_ok;
}

ret_t do_include(vantorel_config_node_t *conf, const std::string &name,
                 const vantorel_config_include_frame *reading)
{
	std::error_code ec;
	fs::path path(name);
	fs::file_status status = name.empty() || name.find('\0') != std::string::npos
	                         ? fs::file_status(fs::file_type::not_found)
	                         : fs::status(path, ec);
	if (ec || !fs::exists(status)) {
		fprintf(stderr, "Could not access '%s'\n", printable(name).c_str());
		return ret_error;
	}

	if (fs::is_regular_file(status))
		return read_file(conf, name, path, reading);
	if (fs::is_directory(status))
		return read_directory(conf, name, path, reading);

	VANTOREL_SHOULDNT_HAPPEN();
	return ret_error;
}

} // namespace

/* The file system library reports what it cannot do (a name that has no
 * form on this system, no memory) by exceptions, which stop here. */
ret_t vantorel_config_reader_include(vantorel_config_node_t *conf, std::string_view path,
                                     const vantorel_config_include_frame *reading)
{
	try {
		return do_include(conf, std::string(path), reading);
	} catch (const std::exception &) {
		fprintf(stderr, "Could not read '%s'\n", printable(path).c_str());
		return ret_error;
	}
}

ret_t vantorel_config_reader_parse_text(vantorel_config_node_t *conf, vantorel_buffer_t *text,
                                        const vantorel_config_include_frame *reading)
{
	char *buf = text->buf;
	cuint_t len = buf ? text->len : 0;
	cuint_t position = 0;

	/* Windows editors begin UTF-8 text with a byte-order mark, which is
	 * no part of the first line; UTF-16 text cannot be read as lines. */
	std::string_view start(buf ? buf : "", std::min<cuint_t>(len, 3));
	if (start == "\xEF\xBB\xBF")
		position = 3;
	else if (start.substr(0, 2) == "\xFF\xFE" || start.substr(0, 2) == "\xFE\xFF") {
		fprintf(stderr, "'%s' is UTF-16 text: save it as UTF-8\n", reading ? reading->name.c_str() : "the configuration");
		return ret_error;
	}

	for (;;) {
		while (position < len && is_line_space(buf[position]))
			position++;
		if (position >= len)
			break;

		cuint_t end = position;
		while (end < len && buf[end] != '\r' && buf[end] != '\n')
			end++;
		std::string_view line(buf + position, end - position);

		/* A last line without a line break is read all the same: editors
		 * that leave the break out would otherwise lose a setting. */
		if (end < len)
			buf[end] = '\0';
		position = end + 1;

		if (line.size() <= shortest_line || line.front() == '#')
			continue;
		if (parse_line(conf, line, reading) != ret_ok)
			return ret_error;
	}

	return check_children_case(conf);
}

ret_t vantorel_config_reader_parse_string(vantorel_config_node_t *conf, vantorel_buffer_t *buf)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(buf != NULL, ret_error);
	try {
		return vantorel_config_reader_parse_text(conf, buf, NULL);
	} catch (const std::bad_alloc &) {
		VANTOREL_PRINT_PRECONDITION("text != NULL");
		return ret_nomem;
	}
}

ret_t vantorel_config_reader_parse(vantorel_config_node_t *conf, vantorel_buffer_t *path)
{
	VANTOREL_RETURN_IF_FAIL(conf != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(path != NULL, ret_error);
	std::string_view name = path->buf ? std::string_view(path->buf, path->len) : std::string_view();
	return vantorel_config_reader_include(conf, name, NULL);
}
