/* Tests of the configuration checks: settings that read well but cannot
 * work are refused with the key and the source named; rules that can
 * only answer 405 are warned about. */
#include "server/config_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/process.h"
#include "server/server.h"
#include "tests/base/config_tree.h"
#include "tests/support/capture.h"

using vantorel_test::Buf;
using vantorel_test::contains;
using vantorel_test::stderr_of;
using vantorel_test::TempDir;
using vantorel_test::Tree;

namespace {

// Tables of configuration texts are put together from shared fragments, and run parses each into a
// tree of its own, checks it and compares the result and the captured standard error. Each table
// names the set of checks it is for, keys or paths, so a failure points at one of them. The last
// test goes through a server's own reading of a configuration instead of calling the check
// directly.
const std::string site = "vserver!1!nick = default\n"
                         "vserver!1!document_root = /srv/site\n";
// Rule 1 matches whatever the others leave and has a handler. Cases that expect silence add it to
// the site, since without a handler at the end of the walk the 405 warning would be written.
const std::string answering = "vserver!1!rule!1!match = default\n"
                              "vserver!1!rule!1!handler = file\n";

struct Case {
	const char *name;
	std::string text;
	// A warning is the pair of ret_ok and a message: the configuration is reported on and still
	// accepted.
	ret_t       result;
	std::string message;   /* part of the standard error, or "" for none at all */
};

// A text that does not parse ends the whole table, because ASSERT_EQ returns from this function. A
// wrong result or message only marks its case, and the next ones still run.
void run(const std::vector<Case> &cases, int checks)
{
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Tree t;
		ASSERT_EQ(t.parse(c.text), ret_ok);
		ret_t ret = ret_error;
		std::string err = stderr_of([&] { ret = vantorel_config_check(&t.root, "site.conf", checks); });
		EXPECT_EQ(ret, c.result);
		// Silence needs a comparison of its own: a search for an empty text succeeds in any
		// output, so a stray warning would pass.
		if (c.message.empty())
			EXPECT_EQ(err, "");
		else
			EXPECT_TRUE(contains(err, c.message)) << err;
	}
}

// Gives rule 10 authentication but no handler; methods and realm are left to the caller. The keys
// come last so that a case can overrule a line above them: the 405 test appends "match!final = 1"
// after the 0 here and expects the rule to count as final.
std::string auth(const std::string &keys)
{
	return "vserver!1!rule!10!match = directory\n"
	       "vserver!1!rule!10!match!directory = /private\n"
	       "vserver!1!rule!10!match!final = 0\n"
	       "vserver!1!rule!10!auth = htpasswd\n" + keys;
}

TEST(ConfigCheck, SettingsThatCannotWorkAreRefusedWithKeyAndFile)
{
	// Asked at run time, so one table serves both kinds of platform: the two relative roots expect
	// either an error with its message or ret_ok with no output.
	const bool relative_refused = !vantorel_process_relative_paths_allowed();
	run({
		{"a sound configuration", site + answering + auth("vserver!1!rule!10!auth!methods = basic\n"
		                                                  "vserver!1!rule!10!auth!realm = R\n"),
		 ret_ok, ""},
		{"authentication without methods", site + answering + auth("vserver!1!rule!10!auth!realm = R\n"),
		 ret_error, "ERROR: site.conf: vserver!1!rule!10!auth!methods: authentication needs its methods"},
		{"authentication without a realm", site + answering + auth("vserver!1!rule!10!auth!methods = basic\n"),
		 ret_error, "ERROR: site.conf: vserver!1!rule!10!auth!realm: authentication needs a realm"},
		/* Relative roots are the Windows tree's documented form (paths in
		 * the program's folder); elsewhere they are refused. */
		{"a relative site root", "vserver!1!nick = default\nvserver!1!document_root = www\n" + answering,
		 relative_refused ? ret_error : ret_ok,
		 relative_refused ? "ERROR: site.conf: vserver!1!document_root: the document root 'www' is relative" : ""},
		{"a relative rule root", site + answering + "vserver!1!rule!1!document_root = ./x\n",
		 relative_refused ? ret_error : ret_ok,
		 relative_refused ? "vserver!1!rule!1!document_root: the document root './x' is relative" : ""},
		{"a root with a drive letter is absolute",
		 "vserver!1!nick = default\nvserver!1!document_root = C:\\www\n" + answering, ret_ok, ""},
		{"a user directory's rules are checked too",
		 site + answering + "vserver!1!user_dir = public_html\n"
		                    "vserver!1!user_dir!rule!1!match = default\n"
		                    "vserver!1!user_dir!rule!1!handler = file\n"
		                    "vserver!1!user_dir!rule!1!auth = htpasswd\n",
		 ret_error, "vserver!1!user_dir!rule!1!auth!methods"},
		{"a domain written as a value", site + answering + "vserver!1!domain = example.test\n", ret_error,
		 "ERROR: site.conf: vserver!1!domain: host names are written one per key, as "
		 "vserver!1!domain!1 = example.test"},
		{"domains written one per key", site + answering + "vserver!1!domain!1 = example.test\n", ret_ok, ""},
	}, vantorel_config_check_keys);
}

TEST(ConfigCheck, EveryListeningAddressIsChecked)
{
	// The rest of the text is sound, so the outcome depends on the list alone.
	auto listen = [](const std::string &value) { return "server!listen = " + value + "\n" + site + answering; };
	run({
		{"an IPv4 address", listen("127.0.0.1"), ret_ok, ""},
		{"an IPv6 address, bare and in brackets", listen("::1, [fe80::1]"), ret_ok, ""},
		{"a host name", listen("localhost"), ret_ok, ""},
		{"one of each family", listen("127.0.0.1 ,  ::1"), ret_ok, ""},
		{"a bad address after a good one", listen("127.0.0.1, 300.1.2.3"), ret_error,
		 "ERROR: site.conf: server!listen: '300.1.2.3' is not an address this server can listen on"},
		{"an IPv6 address that is none", listen("::1, ::g"), ret_error, "server!listen: '::g' is not an address"},
		{"text that is no name", listen("local host"), ret_error, "'local host' is not an address"},
		{"an empty item", listen("127.0.0.1,,::1"), ret_error, "server!listen: an empty address in '127.0.0.1,,::1'"},
		{"a trailing comma", listen("127.0.0.1,"), ret_error, "an empty address"},
		{"an address twice", listen("::1, 127.0.0.1, ::1"), ret_error, "server!listen: '::1' is listed twice"},
	}, vantorel_config_check_keys);
}

// Rules are tried from the highest number down, and one without a "final" key ends the walk when
// it matches. With a handler on directory rule 20 and none on default rule 1, a request outside /x
// passes 20 and ends at 1 unanswered, so rule 1 is warned about. When rule 20 is a non-final
// default rule with a handler, each request reaches rule 1 with that handler already set, and
// nothing is written.
TEST(ConfigCheck, RulesThatCanOnlyAnswer405AreWarnedAbout)
{
	// Cases put the expected rule's key in front of this text, so a warning about the wrong rule
	// fails them.
	const std::string warning = "this rule names no handler and ends the walk through the rules";
	run({
		{"a final rule without a handler", site + answering + auth("vserver!1!rule!10!auth!methods = basic\n"
		                                                           "vserver!1!rule!10!auth!realm = R\n"
		                                                           "vserver!1!rule!10!match!final = 1\n"),
		 ret_ok, "Warning: site.conf: vserver!1!rule!10: " + warning},
		{"no rule answers at all", site + "vserver!1!rule!1!match = default\n", ret_ok,
		 "vserver!1!rule!1: " + warning},
		{"a non-final rule leaves the handler to the default rule",
		 site + answering + auth("vserver!1!rule!10!auth!methods = basic\nvserver!1!rule!10!auth!realm = R\n"),
		 ret_ok, ""},
		{"requests a final rule with a handler does not match go on",
		 site + "vserver!1!rule!1!match = default\n"
		        "vserver!1!rule!20!match = directory\n"
		        "vserver!1!rule!20!match!directory = /x\n"
		        "vserver!1!rule!20!handler = file\n",
		 ret_ok, "vserver!1!rule!1: " + warning},
		{"rules after a final default rule are never reached",
		 site + "vserver!1!rule!1!match = directory\n"
		        "vserver!1!rule!1!match!directory = /x\n"
		        "vserver!1!rule!20!match = default\n"
		        "vserver!1!rule!20!handler = file\n",
		 ret_ok, ""},
		{"a handler left by a rule tried before",
		 site + "vserver!1!rule!1!match = default\n"
		        "vserver!1!rule!20!match = default\n"
		        "vserver!1!rule!20!match!final = 0\n"
		        "vserver!1!rule!20!handler = file\n",
		 ret_ok, ""},
	}, vantorel_config_check_keys);
}

TEST(ConfigCheck, PathsTheSettingsNameMustExist)
{
	TempDir dir;
	// An ordinary file, named as a root below to tell "is not a directory" from "does not exist".
	std::string file = dir.write("plain", "x\n");
	// Each entry is user, realm and hash. The comment line and the mixed line endings must not
	// hide a realm. "Tea" has to be refused although ann's realm "Team" begins with it, so the
	// whole field counts and not a part of it.
	std::string digest = dir.write("team.digest", "# team\nann:Team:0123456789abcdef0123456789abcdef\r\n"
	                                              "bob:Other:0123456789abcdef0123456789abcdef\n");
	// The path checks look at the disk, so the root must be a directory that exists here; the
	// made-up /srv/site of the other tables would not do.
	std::string root = "vserver!1!nick = default\nvserver!1!document_root = " + dir.path() + "\n" + answering;
	// Authentication goes on rule 1, which already has its handler. Only the realm varies between
	// the cases.
	auto digest_rule = [&](const std::string &realm) {
		return root + "vserver!1!rule!1!auth = htdigest\nvserver!1!rule!1!auth!methods = digest\n"
		              "vserver!1!rule!1!auth!realm = " + realm + "\n"
		              "vserver!1!rule!1!auth!passwdfile = " + digest + "\n";
	};
	// The log file itself is never created: access.log passes because its directory exists, and
	// logs/access.log fails because "logs" does not.
	auto log_in = [&](const std::string &path) {
		return root + "vserver!1!logger = w3c\nvserver!1!logger!all!type = FILE\n"
		              "vserver!1!logger!all!filename = " + path + "\n";
	};
	run({
		{"an existing root", root, ret_ok, ""},
		{"a root that does not exist",
		 "vserver!1!nick = default\nvserver!1!document_root = " + dir.path() + "/none\n" + answering,
		 ret_error, "vserver!1!document_root: the document root '" + dir.path() + "/none' does not exist"},
		{"a root that is a file", "vserver!1!nick = default\nvserver!1!document_root = " + file + "\n" + answering,
		 ret_error, "is not a directory"},
		{"a log file in an existing directory", log_in(dir.path() + "/access.log"), ret_ok, ""},
		{"a log file in a missing directory", log_in(dir.path() + "/logs/access.log"), ret_error,
		 "ERROR: site.conf: vserver!1!logger!all!filename: the directory '" + dir.path() +
		     "/logs' of the log file does not exist"},
		{"a realm the digest file holds", digest_rule("Team"), ret_ok, ""},
		{"a realm the digest file does not hold", digest_rule("Tea"), ret_error,
		 "vserver!1!rule!1!auth!realm: the realm 'Tea' is not in the digest file"},
		/* Names are looked up on the machine only: the key checks take any
		 * well-formed one.  The failing name has an empty label, which the
		 * resolver refuses before any query leaves the machine. */
		{"a listening host name that resolves", "server!listen = 127.0.0.1, localhost\n" + root, ret_ok, ""},
		{"a listening host name that does not", "server!listen = ::1, no..such.host\n" + root, ret_error,
		 "ERROR: site.conf: server!listen: the host name 'no..such.host' has no address on this machine"},
	}, vantorel_config_check_paths);
}

/* Reading a configuration runs the key checks: a server is not made from
 * one that fails them. */
TEST(ConfigCheck, ReadingAConfigurationRunsTheKeyChecks)
{
	// Needs no module or file: the text is handed to the server from memory.
	vantorel_server_t *srv = NULL;
	ASSERT_EQ(vantorel_server_new(&srv), ret_ok);
	Buf text(site + "vserver!1!domain = example.test\n");
	// Starts as the opposite of what is expected, so a result that was never stored cannot pass.
	ret_t ret = ret_ok;
	std::string err = stderr_of([&] { ret = vantorel_server_read_config_string(srv, &text); });
	EXPECT_EQ(ret, ret_error);
	// A text read from memory has no file name, so the message names "the configuration text"
	// where the tables above have site.conf.
	EXPECT_TRUE(contains(err, "ERROR: the configuration text: vserver!1!domain:")) << err;
	// The failed read leaves the server with the caller, who still has to release it.
	vantorel_server_free(srv);
}

} // namespace
