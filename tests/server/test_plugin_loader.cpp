/* The plug-in loader, over the test plug-ins built into the test module
 * directory: naming, registration, init functions, dependency files and
 * their cycles, the kind check of configuration readers, and the default
 * plug-in directory of the build tree. */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/tls.h"

#include "server/info.h"
#include "server/server.h"
#include "server/module.h"
#include "server/plugin_loader.h"
#include "tests/server/server_test.h"

using namespace vantorel_test;
namespace fs = std::filesystem;

// All three loads resolve to one entry. The last one goes through the no-global call and uses
// other letter case, so it also shows that both load functions share the same registry and that a
// registered name is found whatever its case. Had any of them loaded the library afresh, the init
// counter would be above 1.
TEST(PluginLoader, LoadsOnceRunsInitOnce)
{
	Loader loader;
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule"));
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule"));
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_load_no_global(&loader, "TestRule"));
	EXPECT_EQ(1, loader.counter("testrule", "vantorel_testrule_init_count"));

	vantorel_plugin_info_t *info = NULL;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get_info(&loader, "testrule", &info));
	EXPECT_EQ(vantorel_rule, info->type);
	EXPECT_STREQ("testrule", info->name);
	EXPECT_NE(nullptr, (void *)info->instance);
}

TEST(PluginLoader, GetLoadsAndAnswersTheRecord)
{
	Loader                  loader;
	vantorel_plugin_info_t *info = NULL;
	// vantorel_plugin_loader_get_info only looks among the plug-ins already registered and loads
	// nothing, so it fails here. vantorel_plugin_loader_get does the load and hands out the record
	// in one call.
	EXPECT_EQ(ret_not_found, vantorel_plugin_loader_get_info(&loader, "testlog", &info));
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_get(&loader, "testlog", &info));
	EXPECT_EQ(vantorel_logger, info->type);
	EXPECT_STREQ("testlog", info->name);
}

TEST(PluginLoader, MissingLibraryIsReportedEachTime)
{
	Loader loader;
	// The second round must give the same two messages as the first: a library that cannot be
	// opened leaves no entry behind that would make a later load succeed or stay quiet.
	for (int i = 0; i < 2; i++) {
		// The loader's own address is a marker that no plug-in record can have. Unlike a NULL
		// start value, it also reveals a failing call that overwrites the output with NULL.
		vantorel_plugin_info_t *info = (vantorel_plugin_info_t *)&loader;
		std::string err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_plugin_loader_get(&loader, "absent", &info)); });
		EXPECT_TRUE(contains(err, "ERROR: dlopen(" + test_module_dir() + "/libaddon_absent")) << err;
		EXPECT_TRUE(contains(err, "ERROR: Can't open \"absent\" module")) << err;
		EXPECT_EQ((vantorel_plugin_info_t *)&loader, info) << "not written on failure";
	}
}

TEST(PluginLoader, LibraryWithoutInformationRecordIsNotRegistered)
{
	Loader      loader;
	std::string err = stderr_of([&] { EXPECT_EQ(ret_not_found, vantorel_plugin_loader_load(&loader, "noinfo")); });
	EXPECT_TRUE(contains(err, "ERROR: Can't read \"info\" structure from noinfo")) << err;

	vantorel_plugin_info_t *info = NULL;
	EXPECT_EQ(ret_not_found, vantorel_plugin_loader_get_info(&loader, "noinfo", &info));
	// Nothing was registered, so the second load goes through the whole attempt again and reports
	// again. A library without an init function behaves differently: it is registered at its first
	// load.
	err = stderr_of([&] { EXPECT_EQ(ret_not_found, vantorel_plugin_loader_load(&loader, "noinfo")); });
	EXPECT_TRUE(contains(err, "Can't read \"info\"")) << "tried again: " << err;
}

// The first load answers ret_not_found although the plug-in does get registered, so a caller
// cannot read that result as "not loaded". The second load finds the entry and answers ret_ok, and
// the record can be fetched as usual.
TEST(PluginLoader, LibraryWithoutInitIsRegisteredAndWarnedOnce)
{
	Loader      loader;
	std::string err = stderr_of([&] { EXPECT_EQ(ret_not_found, vantorel_plugin_loader_load(&loader, "noinit")); });
	EXPECT_TRUE(contains(err, "WARNING: vantorel_plugin_noinit_init was not found")) << err;

	err = stderr_of([&] { EXPECT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "noinit")); });
	EXPECT_EQ("", err);
	vantorel_plugin_info_t *info = NULL;
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_get(&loader, "noinit", &info));
	EXPECT_EQ(vantorel_generic, info->type);
}

TEST(PluginLoader, SymbolsAndUnloading)
{
	Loader loader;
	void  *sym = NULL;
	// Asking for a symbol does not load the plug-in: before the load the answer is ret_not_found,
	// whatever the symbol.
	EXPECT_EQ(ret_not_found, vantorel_plugin_loader_get_sym(&loader, "testrule", "vantorel_testrule_info", &sym));

	ASSERT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule"));
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_sym(&loader, "testrule", "vantorel_rule_testrule_new", &sym));
	EXPECT_NE(nullptr, sym);
	std::string err = stderr_of(
		[&] { EXPECT_EQ(ret_not_found, vantorel_plugin_loader_get_sym(&loader, "testrule", "no_such_symbol", &sym)); });
	EXPECT_TRUE(contains(err, "ERROR: ")) << err;

	// Unloading takes the entry out of the registry, which is why both the look-up and a second
	// unload answer ret_not_found.
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_unload(&loader, "testrule"));
	vantorel_plugin_info_t *info = NULL;
	EXPECT_EQ(ret_not_found, vantorel_plugin_loader_get_info(&loader, "testrule", &info));
	EXPECT_EQ(ret_not_found, vantorel_plugin_loader_unload(&loader, "testrule"));

	/* Loaded again after unloading: a fresh library, a fresh init. */
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule"));
	// The counter is kept by the library, so 1 shows that its data started anew. A 2 would mean
	// that the old library had stayed in memory and that init ran on top of its former state.
	EXPECT_EQ(1, loader.counter("testrule", "vantorel_testrule_init_count"));
}

TEST(PluginLoader, NamesOutsideTheAlphabetAreRefused)
{
	// These cover path separators of both kinds, parent directories, dots, blanks, a colon, a
	// letter outside ASCII (two bytes in UTF-8) and a control character. The name becomes part of
	// a file name, so it has to be refused before any path is built from it.
	const char *names[] = {"", "../testrule", "a/b", "a\\b", "test.rule", "test rule", "..", "x:y", "caf\xc3\xa9",
	                       "line\nfeed"};
	Loader      loader;
	for (const char *name : names) {
		vantorel_plugin_info_t *info = NULL;
		std::string err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_plugin_loader_get(&loader, name, &info)); });
		EXPECT_TRUE(contains(err, "Invalid plug-in name")) << name << ": " << err;
		EXPECT_FALSE(contains(err, "dlopen")) << "never reaches a path: " << err;
	}
	// The doubled backslash in the expected text stands for one literal backslash: the message
	// shows the line feed as the four characters \x0a, so a name cannot break the message into two
	// lines.
	std::string err = stderr_of([&] { vantorel_plugin_loader_load(&loader, "line\nfeed"); });
	EXPECT_TRUE(contains(err, "\"line\\x0afeed\"")) << err;

	/* Letters, digits, '_' and '-' reach the library look-up. */
	err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_plugin_loader_load(&loader, "Test-rule_2")); });
	// The library file is looked up with the name as the caller wrote it, capital T included, even
	// though registered names are matched without regard to case.
	EXPECT_TRUE(contains(err, "libaddon_Test-rule_2")) << err;
	EXPECT_FALSE(contains(err, "Invalid plug-in name")) << err;
}

TEST(PluginLoader, DependencyFileLinesAndComments)
{
	TempDir deps;
	// The file holds a comment, an empty line, one real dependency and a last line of a single
	// character without a line end. Only testlog may come out of it as a loaded plug-in; z must
	// neither be registered nor disturb the load.
	deps.write("testrule.deps", "# loads the logger first\n\ntestlog\nz");
	Loader loader(test_module_dir(), deps.path());

	std::string err = stderr_of([&] { EXPECT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule")); });
	EXPECT_EQ("", err);
	EXPECT_EQ(1, loader.counter("testlog", "vantorel_testlog_init_count"));
	EXPECT_EQ(1, loader.counter("testrule", "vantorel_testrule_init_count"));
	vantorel_plugin_info_t *info = NULL;
	EXPECT_EQ(ret_not_found, vantorel_plugin_loader_get_info(&loader, "z", &info));
}

TEST(PluginLoader, DependencyThatFailsDoesNotStopTheDependent)
{
	TempDir deps;
	// One dependency has no library and the other has a refused name, so names from a dependency
	// file pass the same check as names from a caller. Both failures are reported, and the
	// dependent plug-in is still initialised and answers ret_ok.
	deps.write("testrule.deps", "absent\n../escape\n");
	Loader loader(test_module_dir(), deps.path());

	std::string err = stderr_of([&] { EXPECT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule")); });
	EXPECT_TRUE(contains(err, "Can't open \"absent\" module")) << err;
	EXPECT_TRUE(contains(err, "Invalid plug-in name \"../escape\"")) << err;
	EXPECT_EQ(1, loader.counter("testrule", "vantorel_testrule_init_count"));
}

TEST(PluginLoader, DependencyCycleIsLoadedOnceAndReported)
{
	TempDir deps;
	deps.write("testrule.deps", "testlog\n");
	deps.write("testlog.deps", "testhandler\n");
	// The last link is written in capitals, so the cycle is found only if names are compared
	// without regard to case. Loading testrule leads to testlog, then testhandler, then TESTRULE,
	// which is already under way: the chain is reported with the spelling of the file, that link
	// is dropped, and all three plug-ins end up loaded.
	deps.write("testhandler.deps", "TESTRULE\n");
	Loader loader(test_module_dir(), deps.path());

	std::string err = stderr_of([&] { EXPECT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule")); });
	EXPECT_TRUE(contains(err, "Dependency cycle: testrule -> testlog -> testhandler -> TESTRULE")) << err;
	EXPECT_EQ(1, loader.counter("testrule", "vantorel_testrule_init_count"));
	EXPECT_EQ(1, loader.counter("testlog", "vantorel_testlog_init_count"));
	vantorel_plugin_info_t *info = NULL;
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_info(&loader, "testhandler", &info));
}

TEST(PluginLoader, PluginListedInItsOwnDependencies)
{
	TempDir deps;
	// The shortest possible cycle. The plug-in has to count as being loaded before its own
	// dependency file is read, otherwise this line would start the same load over and over.
	deps.write("testlog.deps", "testlog\n");
	Loader loader(test_module_dir(), deps.path());

	std::string err = stderr_of([&] { EXPECT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testlog")); });
	EXPECT_TRUE(contains(err, "Dependency cycle: testlog -> testlog")) << err;
	EXPECT_EQ(1, loader.counter("testlog", "vantorel_testlog_init_count"));
}

TEST(PluginLoader, KindCheckForConfigurationReaders)
{
	struct {
		const char            *name;
		vantorel_plugin_type_t kind;
		// Bit flags, joined with |, for the parts of the record the caller is going to use. Each
		// one asked for must be present: testrule passes when its constructor is needed and fails
		// when a configuration function is.
		int                    uses;
		ret_t                  expected;
		const char            *message;
	} cases[] = {
		{"testrule", vantorel_rule, vantorel_plugin_uses_instance, ret_ok, ""},
		{"testhandler", vantorel_handler, vantorel_plugin_uses_instance | vantorel_plugin_uses_configure, ret_ok, ""},
		{"testlog", vantorel_rule, vantorel_plugin_uses_instance, ret_error,
		 "ERROR: key!name: 'testlog' is a logger plug-in, not a rule plug-in"},
		{"testhandler", vantorel_validator, vantorel_plugin_uses_instance, ret_error,
		 "'testhandler' is a handler plug-in, not a validator plug-in"},
		{"noinit", vantorel_generic, vantorel_plugin_uses_instance, ret_error,
		 "ERROR: key!name: generic plug-in 'noinit' has no constructor"},
		{"testrule", vantorel_rule, vantorel_plugin_uses_configure, ret_error,
		 "rule plug-in 'testrule' has no configuration function"},
		{"absent", vantorel_rule, vantorel_plugin_uses_instance, ret_error, "Can't open \"absent\" module"},
	};
	// One loader serves all rows, so later rows for testrule and testhandler check records that
	// are already registered.
	Loader loader;
	// That first load also answers ret_not_found, so it is done beforehand to let the noinit row
	// test the missing constructor and not the outcome of a first load.
	stderr_of([&] { vantorel_plugin_loader_load(&loader, "noinit"); }); /* its first load warns */
	for (const auto &c : cases) {
		vantorel_plugin_info_t *info = NULL;
		std::string             err  = stderr_of([&] {
                        // The second argument is the configuration key being read. Messages about
                        // a mismatch begin with it, so the user can find the setting that names
                        // the wrong plug-in.
                        EXPECT_EQ(c.expected, vantorel_plugin_loader_get_kind(&loader, "key!name", c.name, c.kind, c.uses, &info))
                                << c.name;
                });
		EXPECT_TRUE(contains(err, c.message)) << c.name << ": " << err;
		if (c.expected == ret_ok)
			EXPECT_NE(nullptr, info);
		else
			EXPECT_EQ(nullptr, info) << "not written on a mismatch";
	}
}

TEST(PluginLoader, BuiltInNamesAppendToTheBuffer)
{
	Loader loader;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_load(&loader, "testrule"));
	// The list covers built-in plug-ins only, so testrule, which comes from a library, adds
	// nothing to it. The text already in the buffer shows that the call does not clear what it is
	// given.
	Buf text("kept ");
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_get_mods_info(&loader, &text));
	EXPECT_EQ("kept ", text.s());
}

TEST(PluginLoader, DefaultDirectoryIsTheBuildsPluginDirectory)
{
	// A bare loader is used in place of the Loader helper, so that the directories are those
	// chosen by vantorel_plugin_loader_init itself.
	vantorel_plugin_loader_t loader;
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_init(&loader));
	// Both paths are copied out first, because the loader's buffers are released before the checks
	// run.
	std::string module_dir = str(loader.module_dir);
	std::string deps_dir   = str(loader.deps_dir);
	vantorel_plugin_loader_mrproper(&loader);

	std::error_code ec;
	// Equivalence compares the directories themselves and not their spelling, so links or another
	// notation do no harm. With the error code passed in, a missing directory gives false and a
	// reason instead of an exception.
	EXPECT_TRUE(fs::equivalent(fs::path(module_dir), fs::path(VANTOREL_TEST_PLUGIN_BUILD_DIR), ec))
		<< module_dir << " vs " << VANTOREL_TEST_PLUGIN_BUILD_DIR << ": " << ec.message();
	EXPECT_EQ(module_dir, deps_dir);
	EXPECT_EQ(std::string::npos, module_dir.find("..")) << module_dir;

	Buf dir;
	EXPECT_EQ(ret_ok, vantorel_plugin_loader_default_directory(&dir));
	EXPECT_EQ(module_dir, dir.s());
}

TEST(PluginLoader, BuildReportNamesTheDirectoriesAndMethods)
{
	Loader      loader;
	std::string out = stdout_of([&] { EXPECT_EQ(ret_ok, vantorel_info_build_print_loader(&loader)); });
	// Only fragments are compared, because the compile time, the configure arguments and the
	// directories between them change from build to build. Fragments that run across line ends
	// still pin down which lines follow each other.
	const char *lines[] = {"Compilation\n Version: 0.11.0b2352\n Compiled on: ",
	                       "\n Arguments to configure:  '-DCMAKE_BUILD_TYPE=",
	                       "\n\nInstallation\n Deps dir: ",
	                       " Plug-in dir: ",
	                       "\n\nPlug-ins\n Built-in: \n\nSupport\n IPv6: yes\n",
	                       vantorel_tls_available() ? " OpenSSL: yes\n" : " OpenSSL: no\n",
	                       " Polling methods: ",
	                       "win32-select \n"};
	for (const char *line : lines)
		EXPECT_TRUE(contains(out, line)) << line << " in:\n" << out;
	EXPECT_TRUE(contains(out, " Plug-in dir: " + test_module_dir() + "\n")) << out;
}

/* The server's own report is that of its loader. */
TEST(PluginLoader, ServerBuildReportUsesItsLoader)
{
	vantorel_server_t *srv = NULL;
	ASSERT_EQ(ret_ok, vantorel_server_new(&srv));
	// The path needs no directory behind it: nothing is loaded here, and the report prints the
	// setting as it stands.
	Buf dir("/plug-ins/of/this/server");
	ASSERT_EQ(ret_ok, vantorel_plugin_loader_set_directory(&srv->loader, &dir));
	std::string out = stdout_of([&] { EXPECT_EQ(ret_ok, vantorel_info_build_print(srv)); });
	EXPECT_TRUE(contains(out, "\nInstallation\n")) << out;
	EXPECT_TRUE(contains(out, " Plug-in dir: /plug-ins/of/this/server\n")) << out;
	vantorel_server_free(srv);
	std::string err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_info_build_print(NULL)); });
	EXPECT_TRUE(contains(err, "srv != NULL")) << err;
}

TEST(ModuleBase, PropertiesAndNames)
{
	struct counted {
		// As the first member, the base has the same address as the whole record, so the release
		// function can work from the base pointer alone.
		vantorel_module_props_t base;
	};
	// Static, so that the lambda can change it without a capture; only a lambda without captures
	// converts to the plain function pointer that the base stores.
	static int released = 0;
	auto       release  = [](vantorel_module_props_t *props) -> ret_t {
                released++;
                return vantorel_module_props_free_base(props);
	};

	counted *props = (counted *)malloc(sizeof(counted));
	vantorel_module_props_init_base(&props->base, release);
	EXPECT_EQ(ret_ok, vantorel_module_props_free(&props->base));
	EXPECT_EQ(1, released);

	EXPECT_EQ(ret_error, vantorel_module_props_free(NULL));
	// Properties without a release function are refused with a message. This record lives on the
	// stack, so freeing it would be an error.
	vantorel_module_props_t orphan = {NULL};
	std::string err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_module_props_free(&orphan)); });
	EXPECT_TRUE(contains(err, "this should not happen")) << err;

	vantorel_plugin_info_t named = {vantorel_rule, NULL, NULL, "named"};
	vantorel_plugin_info_t nameless = {vantorel_rule, NULL, NULL, NULL};
	vantorel_module_t      module;
	const char            *name = NULL;
	// The three cases differ: a module without an information record is simply ret_not_found, one
	// with a named record gives the name, and a record without a name counts as an internal error
	// and is reported.
	vantorel_module_init_base(&module, NULL, NULL);
	EXPECT_EQ(ret_not_found, vantorel_module_get_name(&module, &name));
	vantorel_module_init_base(&module, NULL, &named);
	EXPECT_EQ(ret_ok, vantorel_module_get_name(&module, &name));
	EXPECT_STREQ("named", name);
	vantorel_module_init_base(&module, NULL, &nameless);
	err = stderr_of([&] { EXPECT_EQ(ret_error, vantorel_module_get_name(&module, &name)); });
	EXPECT_TRUE(contains(err, "this should not happen")) << err;
}
