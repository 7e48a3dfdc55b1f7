/* Tests of the I/O cache over real files that change under it: status and
 * copy reuse on the cached clock, names compared as the file system
 * compares them, size limits, files rewritten, truncated, grown, removed
 * and replaced by a directory, holders keeping their bytes while others
 * get the new file, ghost hits on held entries, the status answers for
 * missing files, and the release of everything. */
#include "base/iocache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/bogotime.h"
#include "base/config_reader.h"
#include "base/dtm.h"
#include "base/platform.h"
#include "tests/support/support.h"

namespace fs = std::filesystem;
using vantorel_test::Buf;
using vantorel_test::TempDir;

namespace {

const vantorel_iocache_info_t stat_only = iocache_stat;
const vantorel_iocache_info_t stat_mmap = vantorel_iocache_info_t(iocache_stat | iocache_mmap);

/* False when the platform refuses (Windows does not truncate a file
 * while a view of it exists). */
bool write_file(const std::string &path, const std::string &content)
{
	{
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		out << content;
	}
	return vantorel_test::read_file(path) == content;
}

/* Writes a new file beside `path` and renames it over: the way sites are
 * deployed.  False when the platform refuses. */
bool replace_file(const TempDir &dir, const std::string &path, const std::string &content)
{
	std::string fresh = dir.write("replacement.tmp", content);
	std::error_code ec;
	fs::rename(fresh, path, ec);
	return !ec;
}

std::string view_of(const vantorel_iocache_entry_t *e)
{
	return e->mmaped ? std::string(static_cast<const char *>(e->mmaped), e->mmaped_len) : std::string();
}

/* The cached clock is the cache's only notion of time: the tests move it. */
class IOCache : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_clock_ = vantorel_bogonow_now;
		vantorel_bogonow_now = 1000000;
		ASSERT_EQ(vantorel_iocache_new(&io_), ret_ok);
	}
	void TearDown() override
	{
		vantorel_iocache_free(io_);
		vantorel_bogonow_now = saved_clock_;
	}

	ret_t get(const std::string &path, vantorel_iocache_info_t info, vantorel_iocache_entry_t **e)
	{
		Buf file(path);
		return vantorel_iocache_autoget(io_, &file, info, e);
	}

	void advance(time_t seconds) { vantorel_bogonow_now += seconds; }

	/* One look-up whose reference is given back at once; `content` gets
	 * the view it saw. */
	ret_t once(const std::string &path, vantorel_iocache_info_t info, std::string *content = nullptr)
	{
		vantorel_iocache_entry_t *e = NULL;
		ret_t ret = get(path, info, &e);
		if (content != nullptr)
			*content = e != NULL ? view_of(e) : std::string();
		vantorel_iocache_entry_unref(&e);
		return ret;
	}

	vantorel_iocache_t *io_ = nullptr;
	TempDir             dir_;
	time_t              saved_clock_ = 0;
	int                 bump_ = 0;
};

} // namespace

TEST_F(IOCache, MissingFileIsRememberedForLastingStat)
{
	/* A change is seen within a second unless the site asks for more. */
	EXPECT_EQ(io_->lasting_stat, 1u);
	EXPECT_EQ(io_->lasting_mmap, 1u);
	for (unsigned lasting : {1u, 300u}) {
		io_->lasting_stat = lasting;
		std::string path = dir_.path() + "/missing" + std::to_string(lasting) + ".html";
		EXPECT_EQ(once(path, stat_only), ret_not_found);
		write_file(path, "now here");
		advance(lasting - 1);
		/* Still within the period: no new query, the old answer stands. */
		EXPECT_EQ(once(path, stat_only), ret_not_found);
		advance(1);
		EXPECT_EQ(once(path, stat_only), ret_ok);
	}
}

TEST_F(IOCache, NamesAreComparedAsTheFileSystemComparesThem)
{
	std::string lower = dir_.write("case.txt", "small letters");
	std::string upper = dir_.path() + "/CASE.txt";
	std::string seen;
	ASSERT_EQ(once(lower, stat_mmap, &seen), ret_ok);
	ASSERT_EQ(seen, "small letters");
	if (vantorel_platform_windows_file_names()) {
		/* One file under two spellings: one entry serves both. */
		EXPECT_EQ(once(upper, stat_mmap, &seen), ret_ok);
		EXPECT_EQ(seen, "small letters");
		return;
	}
	/* Another name is another file: missing, then a file of its own. */
	EXPECT_EQ(once(upper, stat_mmap, &seen), ret_not_found);
	write_file(upper, "CAPITALS");
	advance(2);
	EXPECT_EQ(once(upper, stat_mmap, &seen), ret_ok);
	EXPECT_EQ(seen, "CAPITALS");
	EXPECT_EQ(once(lower, stat_mmap, &seen), ret_ok);
	EXPECT_EQ(seen, "small letters");
	/* A miss under one spelling does not make the other missing. */
	std::string index = dir_.write("index.html", "<p>index</p>");
	EXPECT_EQ(once(dir_.path() + "/Index.html", stat_only), ret_not_found);
	EXPECT_EQ(once(index, stat_mmap, &seen), ret_ok);
	EXPECT_EQ(seen, "<p>index</p>");
}

TEST_F(IOCache, TheBytesAreTheCachesOwnAndOutliveAnyChangeOfTheFile)
{
	std::string path = dir_.write("style.css", std::string(44 * 1024, 'c'));
	vantorel_iocache_entry_t *held = NULL;
	ASSERT_EQ(get(path, stat_mmap, &held), ret_ok);
	ASSERT_EQ(held->mmaped_len, 44u * 1024);
	/* The editor saves a shorter file in place, then an empty one: the
	 * holder reads all of its bytes (a view of the file would fault). */
	ASSERT_TRUE(write_file(path, "short"));
	EXPECT_EQ(view_of(held), std::string(44 * 1024, 'c'));
	ASSERT_TRUE(write_file(path, ""));
	EXPECT_EQ(view_of(held), std::string(44 * 1024, 'c'));
	EXPECT_EQ(held->state.st_size, 44 * 1024);

	/* Within a second the next holder gets the file as it is now. */
	ASSERT_TRUE(write_file(path, "body{margin:0}"));
	advance(2);
	vantorel_iocache_entry_t *next = NULL;
	ASSERT_EQ(get(path, stat_mmap, &next), ret_ok);
	EXPECT_NE(next, held);
	EXPECT_EQ(view_of(next), "body{margin:0}");
	EXPECT_EQ(next->state.st_size, 14);
	vantorel_iocache_entry_unref(&held);
	vantorel_iocache_entry_unref(&next);
}

TEST_F(IOCache, TheTextsOfTheStatusComeWithIt)
{
	std::string path = dir_.write("t.txt", "0123456789");
	vantorel_iocache_entry_t *e = NULL;
	ASSERT_EQ(get(path, stat_only, &e), ret_ok);
	vantorel_file_texts_t own;
	vantorel_file_texts_make(&e->state, &own);
	EXPECT_EQ(std::string(e->texts.etag, e->texts.etag_len), std::string(own.etag, own.etag_len));
	std::string date(e->texts.last_modified, e->texts.last_modified_len);
	EXPECT_EQ(vantorel_dtm_str2time(date.c_str()), e->state.st_mtime) << date;
	std::string tag(e->texts.etag, e->texts.etag_len);
	EXPECT_EQ(tag.front(), '"');
	EXPECT_EQ(tag.back(), '"');
	EXPECT_NE(tag.find("-a\""), std::string::npos) << tag;   /* the size, 10 */
	std::string before = tag;
	vantorel_iocache_entry_unref(&e);

	/* Another version of the file has another tag. */
	write_file(path, "0123456789abcdef");
	advance(2);
	ASSERT_EQ(get(path, stat_only, &e), ret_ok);
	EXPECT_NE(std::string(e->texts.etag, e->texts.etag_len), before);
	vantorel_iocache_entry_unref(&e);
}

TEST_F(IOCache, GhostsGiveTheirBytesBack)
{
	io_->cache.max_size = 4;
	for (int i = 0; i < 3; i++) {
		std::string p = dir_.write("t" + std::to_string(i), std::string(1000, 't'));
		once(p, stat_mmap);
		once(p, stat_mmap);
	}
	for (int i = 0; i < 6; i++)
		once(dir_.write("g" + std::to_string(i), std::string(1000, 'g')), stat_mmap);
	ASSERT_GT(io_->cache.len_b1 + io_->cache.len_b2, 0);
	vantorel_list_t *i;
	vantorel_list_for_each(i, &io_->cache._b1)
		EXPECT_EQ(VANTOREL_LIST_ENTRY(i, vantorel_iocache_entry_t, base.listed)->mmaped, nullptr);
	vantorel_list_for_each(i, &io_->cache._b2)
		EXPECT_EQ(VANTOREL_LIST_ENTRY(i, vantorel_iocache_entry_t, base.listed)->mmaped, nullptr);
}

TEST_F(IOCache, StatusAndMappingOfASmallFile)
{
	std::string path = dir_.write("index.html", "<h1>hello</h1>");
	vantorel_iocache_entry_t *e = NULL;
	ASSERT_EQ(get(path, stat_mmap, &e), ret_ok);
	EXPECT_EQ(e->info, stat_mmap);
	EXPECT_EQ(e->state.st_size, 14);
	EXPECT_EQ(view_of(e), "<h1>hello</h1>");
	EXPECT_EQ(e->base.ref_count, 2);

	/* The same request asking again reuses its slot. */
	EXPECT_EQ(get(path, stat_mmap, &e), ret_ok);
	EXPECT_EQ(e->base.ref_count, 2);
	vantorel_iocache_entry_unref(&e);
	EXPECT_EQ(e, nullptr);
}

TEST_F(IOCache, SizeLimitsAndFileKinds)
{
	struct Case {
		const char *name;
		size_t      size;       /* bytes; SIZE_MAX: a directory */
		ret_t       expected;
		bool        status;
	} cases[] = {
		{"large.bin", 200000, ret_no_sys, true},
		{"empty.txt", 0,      ret_no_sys, true},
		{"limit.bin", 131072, ret_ok,     true},
		{"over.bin",  131073, ret_no_sys, true},
		{"subdir",    SIZE_MAX, ret_deny, true},
	};
	for (const auto &c : cases) {
		std::string path = dir_.path() + "/" + c.name;
		if (c.size == SIZE_MAX)
			fs::create_directory(path);
		else
			write_file(path, std::string(c.size, 'x'));
		vantorel_iocache_entry_t *e = NULL;
		EXPECT_EQ(get(path, stat_mmap, &e), c.expected) << c.name;
		ASSERT_NE(e, nullptr);
		EXPECT_EQ((e->info & iocache_stat) != 0, c.status) << c.name;
		EXPECT_EQ(e->mmaped != NULL, c.expected == ret_ok) << c.name;
		vantorel_iocache_entry_unref(&e);
	}
}

TEST_F(IOCache, DescriptorSlot)
{
	std::string path = dir_.write("page.txt", "descriptor");
	int fd = -1;
	vantorel_iocache_entry_t *e = NULL;
	Buf file(path);
	ASSERT_EQ(vantorel_iocache_autoget_fd(io_, &file, stat_mmap, &fd, &e), ret_ok);
	ASSERT_GE(fd, 0);   /* opened here, left to the caller */
	char byte = 0;
	EXPECT_EQ(read(fd, &byte, 1), 1);
	EXPECT_EQ(byte, 'd');
	close(fd);
	EXPECT_EQ(view_of(e), "descriptor");
	vantorel_iocache_entry_unref(&e);

	/* A descriptor in the slot is used as it is and stays the caller's. */
	std::string other = dir_.write("given.txt", "given descriptor");
	int given = open(other.c_str(), O_RDONLY);
	ASSERT_GE(given, 0);
	fd = given;
	Buf other_file(other);
	ASSERT_EQ(vantorel_iocache_autoget_fd(io_, &other_file, stat_mmap, &fd, &e), ret_ok);
	EXPECT_EQ(fd, given);
	EXPECT_EQ(view_of(e), "given descriptor");
	vantorel_iocache_entry_unref(&e);
	EXPECT_EQ(close(given), 0);

	/* Without a slot the descriptor opened for the mapping is closed:
	 * the lowest free number is the same before and after. */
	int probe = dup(0);
	ASSERT_GE(probe, 0);
	close(probe);
	ASSERT_EQ(once(dir_.write("closed.txt", "closed again"), stat_mmap), ret_ok);
	int after = dup(0);
	EXPECT_EQ(after, probe);
	close(after);
}

TEST_F(IOCache, SharedEntryIsNotRefreshedInPlace)
{
	std::string path = dir_.write("shared.txt", "first");
	vantorel_iocache_entry_t *a = NULL, *b = NULL;
	ASSERT_EQ(get(path, stat_mmap, &a), ret_ok);
	ASSERT_EQ(get(path, stat_mmap, &b), ret_ok_and_sent);
	EXPECT_EQ(a, b);
	void *view = a->mmaped;

	replace_file(dir_, path, "second, longer");   /* where the platform allows */
	advance(1000);
	/* A third user refreshing a held entry changes nothing. */
	vantorel_iocache_entry_t *c = a;
	a->base.ref_count++;
	EXPECT_EQ(vantorel_iocache_entry_update(c, stat_mmap), ret_ok_and_sent);
	a->base.ref_count--;
	/* (The bytes of a file rewritten in place show through any view of
	 * it; what must not change is the view itself and its status.) */
	EXPECT_EQ(a->mmaped, view);
	EXPECT_EQ(a->mmaped_len, 5u);
	EXPECT_EQ(a->state.st_size, 5);
	vantorel_iocache_entry_unref(&b);
	vantorel_iocache_entry_unref(&a);
}

TEST_F(IOCache, EvictedEntryHeldTwiceIsStillShared)
{
	io_->cache.max_size = 1;
	std::string path = dir_.write("evicted.txt", "evicted");
	vantorel_iocache_entry_t *a = NULL, *b = NULL;
	ASSERT_EQ(get(path, stat_mmap, &a), ret_ok);
	ASSERT_EQ(get(path, stat_mmap, &b), ret_ok_and_sent);
	/* Other files push it out: to B2, and off B2 once that list is full. */
	for (int i = 0; i < 4 && a->base.in_list != cache_no_list; i++) {
		std::string other = dir_.write("other" + std::to_string(i), "other");
		once(other, stat_mmap);
		once(other, stat_mmap);
	}
	ASSERT_EQ(a->base.in_list, cache_no_list);   /* out of the cache, two holders */
	ASSERT_EQ(a->base.ref_count, 2);

	void *view = a->mmaped;
	advance(1000);
	EXPECT_EQ(vantorel_iocache_entry_update(a, stat_mmap), ret_ok_and_sent);
	EXPECT_EQ(a->mmaped, view);
	vantorel_iocache_entry_unref(&b);
	/* Alone now: the holder may refresh its own entry. */
	EXPECT_EQ(vantorel_iocache_entry_update(a, stat_mmap), ret_ok);
	EXPECT_EQ(view_of(a), "evicted");
	vantorel_iocache_entry_unref(&a);
}

TEST_F(IOCache, HolderKeepsItsViewWhileOthersGetTheNewFile)
{
	std::string path = dir_.write("style.css", "body{color:red}");
	vantorel_iocache_entry_t *sending = NULL;
	ASSERT_EQ(get(path, stat_mmap, &sending), ret_ok);
	ASSERT_EQ(view_of(sending), "body{color:red}");

	if (!replace_file(dir_, path, "body{color:blue;margin:0}"))
		GTEST_SKIP() << "this platform does not replace a mapped file";
	advance(301);

	vantorel_iocache_entry_t *next = NULL;
	ASSERT_EQ(get(path, stat_mmap, &next), ret_ok);
	EXPECT_NE(next, sending);
	EXPECT_EQ(view_of(next), "body{color:blue;margin:0}");
	EXPECT_EQ(next->state.st_size, 25);
	/* The first holder's view and status are untouched. */
	EXPECT_EQ(view_of(sending), "body{color:red}");
	EXPECT_EQ(sending->state.st_size, 15);

	/* Later users find the new entry. */
	vantorel_iocache_entry_t *third = NULL;
	EXPECT_EQ(get(path, stat_mmap, &third), ret_ok_and_sent);
	EXPECT_EQ(third, next);
	vantorel_iocache_entry_unref(&third);
	vantorel_iocache_entry_unref(&sending);   /* the old mapping goes here */
	vantorel_iocache_entry_unref(&next);
}

TEST_F(IOCache, ChangedFileExpiresTheMappingAtOnce)
{
	io_->lasting_stat = 1;
	io_->lasting_mmap = 300;
	struct Step {
		const char *what;
		std::string content;
	} steps[] = {
		{"rewritten, same size", "ABCDEFGHIJ"},
		{"grown",                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
		{"truncated",            "abc"},
		{"rewritten",            "0123456789abcdef"},
	};
	std::string path = dir_.write("data.txt", "original!!");
	std::string seen;
	ASSERT_EQ(once(path, stat_mmap, &seen), ret_ok);
	ASSERT_EQ(seen, "original!!");

	for (const auto &s : steps) {
		if (!write_file(path, s.content))
			GTEST_SKIP() << "this platform does not rewrite a mapped file";
		/* Make the change visible even within one second of the last one. */
		fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(++bump_));
		advance(2);   /* the status is due, the mapping is not */

		/* A status-only request already drops the old view... */
		vantorel_iocache_entry_t *e = NULL;
		ASSERT_EQ(get(path, stat_only, &e), ret_ok) << s.what;
		EXPECT_EQ(e->state.st_size, off_t(s.content.size())) << s.what;
		EXPECT_EQ(e->mmaped, nullptr) << s.what;
		EXPECT_EQ(e->info & iocache_mmap, 0) << s.what;
		/* ...and the next mapping request maps the file as it is now. */
		EXPECT_EQ(get(path, stat_mmap, &e), ret_ok) << s.what;
		EXPECT_EQ(view_of(e), s.content) << s.what;
		EXPECT_EQ(e->mmaped_len, s.content.size()) << s.what;
		vantorel_iocache_entry_unref(&e);
	}
}

TEST_F(IOCache, RemovedAndReplacedByADirectory)
{
	std::string path = dir_.write("gone.txt", "soon gone");
	ASSERT_EQ(once(path, stat_mmap), ret_ok);
	std::error_code ec;
	fs::remove(path, ec);
	if (ec || fs::exists(path))
		GTEST_SKIP() << "this platform keeps a mapped file until its view goes";
	advance(301);
	vantorel_iocache_entry_t *e = NULL;
	EXPECT_EQ(get(path, stat_mmap, &e), ret_not_found);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->mmaped, nullptr);
	EXPECT_EQ(e->info, iocache_nothing);
	vantorel_iocache_entry_unref(&e);

	fs::create_directory(path);
	advance(301);
	EXPECT_EQ(once(path, stat_mmap), ret_deny);
	EXPECT_EQ(once(path, stat_only), ret_ok);
}

TEST_F(IOCache, FileReplacedByADirectory)
{
	/* Known by its status only, so no view keeps the file in place. */
	std::string path = dir_.write("page", "a page");
	vantorel_iocache_entry_t *e = NULL;
	ASSERT_EQ(get(path, stat_only, &e), ret_ok);
	EXPECT_TRUE(S_ISREG(e->state.st_mode));
	vantorel_iocache_entry_unref(&e);

	fs::remove(path);
	fs::create_directory(path);
	advance(301);
	ASSERT_EQ(get(path, stat_mmap, &e), ret_deny);
	EXPECT_TRUE(S_ISDIR(e->state.st_mode));
	EXPECT_EQ(e->info, iocache_stat);
	EXPECT_EQ(e->mmaped, nullptr);
	vantorel_iocache_entry_unref(&e);
}

TEST_F(IOCache, GhostHitOnAHeldEntryKeepsItsMapping)
{
	io_->cache.max_size = 4;
	std::string held_path = dir_.write("held.txt", "held content");
	std::vector<std::string> others;
	for (int i = 0; i < 6; i++)
		others.push_back(dir_.write("f" + std::to_string(i), "other " + std::to_string(i)));

	vantorel_iocache_entry_t *held = NULL;
	ASSERT_EQ(get(held_path, stat_mmap, &held), ret_ok);
	for (int round = 0; round < 2; round++)   /* twice: into T2 */
		for (int i = 0; i < 3; i++)
			once(others[i], stat_mmap);
	for (int i = 3; i < 6 && held->base.in_list != cache_b1; i++)
		once(others[i], stat_mmap);
	ASSERT_EQ(held->base.in_list, cache_b1);
	void *view = held->mmaped;
	ASSERT_NE(view, nullptr);

	/* Where the platform lets a mapped file be replaced, replace it. */
	bool replaced = replace_file(dir_, held_path, "changed and longer content");
	advance(1000);   /* everything is due */
	vantorel_iocache_entry_t *again = NULL;
	ret_t ret = get(held_path, stat_mmap, &again);
	EXPECT_EQ(ret, ret_ok);
	/* The holder's block was neither unmapped nor replaced... */
	EXPECT_EQ(held->mmaped, view);
	EXPECT_EQ(held->mmaped_len, 12u);
	EXPECT_EQ(view_of(held), "held content");
	/* ...and the new user got the file as it is now. */
	ASSERT_NE(again, nullptr);
	EXPECT_EQ(view_of(again), replaced ? "changed and longer content" : "held content");
	vantorel_iocache_entry_unref(&again);
	vantorel_iocache_entry_unref(&held);
}

TEST_F(IOCache, SharedMissingFileAnswersItsOwnStatus)
{
	std::string path = dir_.path() + "/nothing-here";
	vantorel_iocache_entry_t *first = NULL;
	ASSERT_EQ(get(path, stat_only, &first), ret_not_found);

	vantorel_iocache_entry_t *second = NULL;
	EXPECT_EQ(get(path, stat_only, &second), ret_not_found);
	vantorel_iocache_entry_unref(&second);

	struct stat own, *info = NULL;
	vantorel_iocache_entry_t *third = NULL;
	Buf file(path);
	EXPECT_EQ(vantorel_io_stat(io_, &file, true, &own, &third, &info), ret_not_found);
	EXPECT_EQ(info, nullptr);
	vantorel_iocache_entry_unref(&third);
	vantorel_iocache_entry_unref(&first);
}

TEST_F(IOCache, IoStatWithAndWithoutTheCache)
{
	std::string path = dir_.write("a.txt", "12345");
	Buf file(path);
	struct stat own, *info = NULL;
	vantorel_iocache_entry_t *e = NULL;
	EXPECT_EQ(vantorel_io_stat(io_, &file, true, &own, &e, &info), ret_ok);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(info, &e->state);
	EXPECT_EQ(info->st_size, 5);
	vantorel_iocache_entry_unref(&e);

	info = NULL;
	EXPECT_EQ(vantorel_io_stat(io_, &file, false, &own, &e, &info), ret_ok);
	EXPECT_EQ(info, &own);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(own.st_size, 5);

	Buf missing(dir_.path() + "/no/such");
	EXPECT_EQ(vantorel_io_stat(NULL, &missing, true, &own, &e, &info), ret_not_found);
}

TEST_F(IOCache, FailedGhostFetchGivesTheReferenceBack)
{
	/* A status query that fails with neither "missing" nor "denied":
	 * a loop of symbolic links. */
	std::string loop = dir_.path() + "/loop";
	std::error_code ec;
	fs::create_symlink(loop, loop, ec);
	if (ec)
		GTEST_SKIP() << "no symbolic links here: " << ec.message();

	io_->cache.max_size = 4;
	EXPECT_EQ(once(loop, stat_mmap), ret_error);
	for (int i = 0; i < 2; i++)
		once(dir_.write("x" + std::to_string(i), "x"), stat_mmap);
	once(dir_.path() + "/x0", stat_mmap);
	once(dir_.path() + "/x1", stat_mmap);
	for (int i = 2; i < 5; i++)
		once(dir_.write("x" + std::to_string(i), "x"), stat_mmap);

	Buf key(loop);
	void *found = NULL;
	ASSERT_EQ(vantorel_avl_get(&io_->cache.map, &key, &found), ret_ok);
	auto *ghost = VANTOREL_IOCACHE_ENTRY(found);
	ASSERT_EQ(ghost->base.in_list, cache_b1);

	advance(1000);
	vantorel_iocache_entry_t *e = NULL;
	EXPECT_EQ(get(loop, stat_mmap, &e), ret_error);
	EXPECT_EQ(e, nullptr);
	EXPECT_EQ(ghost->base.ref_count, 1);
	EXPECT_EQ(ghost->base.in_list, cache_b1);
}

TEST_F(IOCache, ReleasingTheCacheReleasesEveryMapping)
{
	io_->cache.max_size = 4;
	std::string kept = dir_.write("kept.txt", "still readable");
	vantorel_iocache_entry_t *held = NULL;
	ASSERT_EQ(get(kept, stat_mmap, &held), ret_ok);
	for (int i = 0; i < 10; i++) {
		std::string p = dir_.write("m" + std::to_string(i), std::string(100 + i, 'm'));
		once(p, stat_mmap);
		once(p, stat_mmap);
	}
	ASSERT_GT(io_->cache.len_b1 + io_->cache.len_b2, 0);

	vantorel_iocache_free(io_);
	io_ = nullptr;
	/* The sanitizer build reports any mapping or record left behind. */
	EXPECT_EQ(view_of(held), "still readable");
	EXPECT_EQ(vantorel_iocache_entry_update(held, stat_mmap), ret_ok);
	vantorel_iocache_entry_unref(&held);
	ASSERT_EQ(vantorel_iocache_new(&io_), ret_ok);
}

TEST_F(IOCache, MappedSizeCountsLiveEntriesOnly)
{
	io_->cache.max_size = 4;
	size_t expected = 0;
	for (int i = 0; i < 3; i++) {
		std::string p = dir_.write("s" + std::to_string(i), std::string(1000 * (i + 1), 's'));
		once(p, stat_mmap);
		expected += 1000 * (i + 1);
	}
	size_t total = 0;
	ASSERT_EQ(vantorel_iocache_get_mmaped_size(io_, &total), ret_ok);
	EXPECT_EQ(total, expected);

	Buf info;
	ASSERT_EQ(vantorel_cache_get_stats(&io_->cache, &info), ret_ok);
	std::string text = info.s();
	std::string last = text.substr(text.rfind('\n', text.size() - 2) + 1);
	EXPECT_EQ(last.rfind("IOcache mappped: ", 0), 0u) << text;
	EXPECT_EQ(last, "IOcache mappped: 5.9K\n");

	/* Entries pushed to the ghost lists are not counted. */
	for (int i = 3; i < 8; i++)
		once(dir_.write("s" + std::to_string(i), "s"), stat_mmap);
	ASSERT_EQ(vantorel_iocache_get_mmaped_size(io_, &total), ret_ok);
	size_t live = 0;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &io_->cache._t1)
		live += VANTOREL_LIST_ENTRY(i, vantorel_iocache_entry_t, base.listed)->mmaped_len;
	vantorel_list_for_each(i, &io_->cache._t2)
		live += VANTOREL_LIST_ENTRY(i, vantorel_iocache_entry_t, base.listed)->mmaped_len;
	EXPECT_EQ(total, live);
}

/* ------------------------------------------- kept descriptors of large files */

std::string read_whole_at(int fd)
{
	std::string out;
	char        piece[4096];
	long        n;
	while ((n = vantorel_file_read_at(fd, piece, sizeof(piece), cllong_t(out.size()))) > 0)
		out.append(piece, size_t(n));
	return out;
}

/* A status look-up and the kept descriptor, as the file handler asks:
 * the descriptor, or -1; the entry stays held in `*e`. */
int kept_descriptor(vantorel_iocache_t *io, const std::string &path, vantorel_iocache_entry_t **e)
{
	Buf file(path);
	if (vantorel_iocache_autoget(io, &file, stat_mmap, e) != ret_no_sys || *e == NULL)
		return -1;
	int fd = -1;
	return vantorel_iocache_entry_descriptor(*e, &fd) == ret_ok ? fd : -1;
}

TEST_F(IOCache, LargeFileIsSentFromOneDescriptorWhileItsStatusHolds)
{
	io_->max_file_size   = 16;   /* everything below is "large" */
	io_->max_descriptors = 4;
	std::string path = dir_.write("large.bin", "the first version of a large file");
	vantorel_iocache_entry_t *e = NULL;
	int first = kept_descriptor(io_, path, &e);
	ASSERT_GE(first, 0);
	EXPECT_EQ(read_whole_at(first), "the first version of a large file");
	EXPECT_EQ(e->state.st_size, 33);
	vantorel_iocache_entry_unref(&e);
	EXPECT_TRUE(vantorel_test::descriptor_is_open(first));

	/* The next requests of the same second open nothing. */
	EXPECT_EQ(kept_descriptor(io_, path, &e), first);
	vantorel_iocache_entry_unref(&e);
	EXPECT_EQ(io_->descriptors_num, 1u);

	/* A version renamed over it is seen when the status is due, and the
	 * old descriptor goes before anybody reads the new status. */
	if (!replace_file(dir_, path, "the second version, renamed over the first"))
		GTEST_SKIP() << "this platform does not replace an open file";
	EXPECT_EQ(kept_descriptor(io_, path, &e), first);
	EXPECT_EQ(read_whole_at(first), "the first version of a large file");
	vantorel_iocache_entry_unref(&e);
	advance(1);
	Buf file(path);
	ASSERT_EQ(vantorel_iocache_autoget(io_, &file, stat_mmap, &e), ret_no_sys);
	EXPECT_FALSE(vantorel_test::descriptor_is_open(first));
	EXPECT_EQ(e->state.st_size, 42);
	int second = -1;
	ASSERT_EQ(vantorel_iocache_entry_descriptor(e, &second), ret_ok);
	EXPECT_EQ(read_whole_at(second), "the second version, renamed over the first");
	vantorel_iocache_entry_unref(&e);

	/* Cut in place: the status and the descriptor follow. */
	ASSERT_TRUE(write_file(path, "cut down to this text"));
	advance(1);
	int third = kept_descriptor(io_, path, &e);
	ASSERT_GE(third, 0);
	EXPECT_EQ(e->state.st_size, 21);
	EXPECT_EQ(read_whole_at(third), "cut down to this text");
	vantorel_iocache_entry_unref(&e);

	/* Deleted: the status says so, and nothing stays open. */
	ASSERT_TRUE(fs::remove(path));
	advance(1);
	ASSERT_EQ(vantorel_iocache_autoget(io_, &file, stat_mmap, &e), ret_not_found);
	EXPECT_FALSE(vantorel_test::descriptor_is_open(third));
	EXPECT_EQ(io_->descriptors_num, 0u);
	int none = -1;
	EXPECT_EQ(vantorel_iocache_entry_descriptor(e, &none), ret_no_sys);
	vantorel_iocache_entry_unref(&e);
}

TEST_F(IOCache, AHolderKeepsItsDescriptorWhileOthersGetTheNewFile)
{
	io_->max_file_size   = 16;
	io_->max_descriptors = 4;
	std::string path = dir_.write("held.bin", "the version a slow client reads");
	vantorel_iocache_entry_t *slow = NULL, *next = NULL;
	int old_fd = kept_descriptor(io_, path, &slow);
	ASSERT_GE(old_fd, 0);
	if (!replace_file(dir_, path, "the version the next client gets"))
		GTEST_SKIP() << "this platform does not replace an open file";
	advance(1);
	int new_fd = kept_descriptor(io_, path, &next);
	ASSERT_GE(new_fd, 0);
	EXPECT_NE(next, slow);
	EXPECT_EQ(read_whole_at(new_fd), "the version the next client gets");
	EXPECT_EQ(read_whole_at(old_fd), "the version a slow client reads");
	EXPECT_EQ(io_->descriptors_num, 2u);
	/* The sweep leaves what is held alone, even when asked for all. */
	vantorel_iocache_close_idle(io_, true);
	EXPECT_TRUE(vantorel_test::descriptor_is_open(old_fd));
	EXPECT_TRUE(vantorel_test::descriptor_is_open(new_fd));
	vantorel_iocache_entry_unref(&slow);
	EXPECT_FALSE(vantorel_test::descriptor_is_open(old_fd));
	vantorel_iocache_entry_unref(&next);
	EXPECT_TRUE(vantorel_test::descriptor_is_open(new_fd));
	EXPECT_EQ(io_->descriptors_num, 1u);
}

TEST_F(IOCache, KeptDescriptorsAreBoundedInNumberAndTime)
{
	io_->max_file_size   = 16;
	io_->max_descriptors = 1;
	std::string a = dir_.write("a.bin", "the large file called a");
	std::string b = dir_.write("b.bin", "the large file called b");
	vantorel_iocache_entry_t *ea = NULL, *eb = NULL;
	int fa = kept_descriptor(io_, a, &ea);
	ASSERT_GE(fa, 0);
	/* The one place is taken by a held entry: b is opened by its user. */
	EXPECT_EQ(kept_descriptor(io_, b, &eb), -1);
	vantorel_iocache_entry_unref(&eb);
	vantorel_iocache_entry_unref(&ea);
	/* Once a is let go, b takes its place. */
	int fb = kept_descriptor(io_, b, &eb);
	ASSERT_GE(fb, 0);
	EXPECT_EQ(read_whole_at(fb), "the large file called b");
	EXPECT_FALSE(vantorel_test::descriptor_is_open(fa) && fa != fb);
	vantorel_iocache_entry_unref(&eb);
	EXPECT_EQ(io_->descriptors_num, 1u);

	/* Used in this second: kept.  A second later, unused: closed. */
	vantorel_iocache_close_idle(io_, false);
	EXPECT_TRUE(vantorel_test::descriptor_is_open(fb));
	advance(1);
	vantorel_iocache_close_idle(io_, false);
	EXPECT_FALSE(vantorel_test::descriptor_is_open(fb));
	EXPECT_EQ(io_->descriptors_num, 0u);

	/* None at all with a limit of 0. */
	io_->max_descriptors = 0;
	EXPECT_EQ(kept_descriptor(io_, a, &ea), -1);
	vantorel_iocache_entry_unref(&ea);

	/* Released with the cache. */
	io_->max_descriptors = 4;
	int fc = kept_descriptor(io_, a, &ea);
	ASSERT_GE(fc, 0);
	vantorel_iocache_entry_unref(&ea);
	vantorel_iocache_free(io_);
	io_ = nullptr;
	EXPECT_FALSE(vantorel_test::descriptor_is_open(fc));
	ASSERT_EQ(vantorel_iocache_new(&io_), ret_ok);
}

TEST_F(IOCache, Configure)
{
	vantorel_config_node_t conf;
	vantorel_config_node_init(&conf);
	Buf text("io!max_size = 10\nio!Max_File_Size = 5000\nio!min_file_size = 10\n"
	         "io!lasting_stat = 7\nio!lasting_mmap = 9\nio!max_descriptors = 3\nio!unknown = 1\n");
	ASSERT_EQ(vantorel_config_reader_parse_string(&conf, &text), ret_ok);
	vantorel_config_node_t *node = NULL;
	ASSERT_EQ(vantorel_config_node_get(&conf, "io", &node), ret_ok);
	EXPECT_EQ(vantorel_iocache_configure(io_, node), ret_ok);
	EXPECT_EQ(io_->cache.max_size, 12);
	EXPECT_EQ(io_->max_file_size, 5000u);
	EXPECT_EQ(io_->min_file_size, 10u);
	EXPECT_EQ(io_->lasting_stat, 7u);
	EXPECT_EQ(io_->lasting_mmap, 9u);
	EXPECT_EQ(io_->max_descriptors, 3u);
	vantorel_config_node_mrproper(&conf);

	/* None kept by default where an open file cannot be renamed over. */
	vantorel_iocache_t *fresh = NULL;
	ASSERT_EQ(vantorel_iocache_new(&fresh), ret_ok);
	EXPECT_EQ(fresh->max_descriptors, vantorel_platform_open_files_hold_names() ? 0u : 64u);
	vantorel_iocache_free(fresh);

	/* The new limits apply: a file of 9 bytes is below the minimum. */
	EXPECT_EQ(once(dir_.write("nine.txt", "123456789"), stat_mmap), ret_no_sys);
}
