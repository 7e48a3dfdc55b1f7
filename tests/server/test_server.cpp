/* The server object: its defaults, every "server!" key, the walk over
 * the sections it hands on (icons, MIME types, sources, I/O cache,
 * virtual servers), every error message of the walk, hostile texts, the
 * choice of a virtual server by host name and the change of identity. */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/iocache.h"
#include "base/mime.h"
#include "server/icons.h"
#include "server/server.h"
#include "server/source.h"
#include "server/virtual_server.h"
#include "tests/server/server_config_test.h"
#include "tests/support/support.h"

using vantorel_test::Buf;
using vantorel_test::default_vserver;
using vantorel_test::plugin_dir;
using vantorel_test::Server;
using vantorel_test::str;

namespace {

/* ------------------------------------------------------------ defaults */

TEST_F(Server, NewServerHasTheDocumentedDefaults)
{
	// The clock is read again after the server was built, so the two values may differ by a second
	// or more on a slow machine. The margin of five seconds absorbs that, where an exact
	// comparison would fail now and then.
	EXPECT_NEAR(double(srv->start_time), double(time(NULL)), 5.0);
	EXPECT_EQ(str(srv->panic_action), "vantorel-panic");
	EXPECT_FALSE(srv->wanna_exit);
	EXPECT_FALSE(srv->wanna_reinit);
	EXPECT_TRUE(vantorel_list_empty(&srv->vservers));
	EXPECT_EQ(srv->main_thread, nullptr);
	// A count of -1 means "not settled yet" and differs from a real 0. The start-up tests find
	// positive numbers in thread_num, fdlimit_available and conns_reuse_max once the server has
	// been started.
	EXPECT_EQ(srv->thread_num, -1);
	EXPECT_EQ(srv->thread_policy, -1);
	// These two tables exist from construction on, while iocache, mime and icons are still null
	// here and can only appear through the walk over the configuration.
	EXPECT_NE(srv->regexs, nullptr);
	EXPECT_NE(srv->nonces, nullptr);
	EXPECT_EQ(srv->log_flush_lapse, 10);
	EXPECT_EQ(srv->nonces_cleanup_lapse, 60);
	EXPECT_EQ(srv->socket.socket, -1);
	EXPECT_EQ(srv->fdlimit_custom, -1);
	EXPECT_EQ(srv->fdlimit_available, -1);
	EXPECT_EQ(srv->fdpoll_method, vantorel_poll_UNSET);
	EXPECT_EQ(srv->conns_max, 0u);
	EXPECT_EQ(srv->conns_reuse_max, -1);
	EXPECT_TRUE(srv->keepalive);
	EXPECT_EQ(srv->keepalive_max, 500u);
	EXPECT_EQ(srv->workers, 1);
	EXPECT_FALSE(srv->keepalive_on_error);
	EXPECT_TRUE(srv->chunked_encoding);
	EXPECT_TRUE(srv->ipv6);
	EXPECT_EQ(srv->listen_to.len, 0u);
	EXPECT_EQ(srv->fdwatch_msecs, 1000);
	EXPECT_EQ(srv->listen_queue, 1024);
	EXPECT_EQ(srv->port, 80);
	EXPECT_EQ(srv->port_tls, 443);
	EXPECT_FALSE(srv->tls_enabled);
	EXPECT_EQ(srv->server_token, vantorel_version_full);
	// Zero is also the number of root, so the value alone cannot tell whether a change was asked
	// for. The flags user_set and group_set carry that, and they stay false unless the matching
	// key is read.
	EXPECT_EQ(srv->user, 0);
	EXPECT_EQ(srv->group, 0);
	EXPECT_FALSE(srv->chrooted);
	EXPECT_EQ(srv->iocache, nullptr);
	EXPECT_TRUE(srv->iocache_enabled);
	EXPECT_EQ(srv->mime, nullptr);
	EXPECT_EQ(srv->icons, nullptr);
	EXPECT_EQ(srv->timeout, 5);
	EXPECT_EQ(srv->sendfile.min, 131072);
	// The default is INT32_MAX, yet the field is eight bytes wide, as the size checks below
	// demand. A larger limit can therefore be stored without changing the type.
	EXPECT_EQ(srv->sendfile.max, 2147483647);
	EXPECT_EQ(srv->post_max_len, 0u);
	// The widths are pinned because a four-byte type, which long is on some platforms, would cut a
	// byte count above 4 GiB without a word.
	EXPECT_EQ(sizeof(srv->sendfile.max), 8u);
	EXPECT_EQ(sizeof(srv->post_max_len), 8u);
}

/* --------------------------------------------------------- server keys */

TEST_F(Server, EveryServerKeyReachesItsField)
{
	// Where the test above pins a default, the value here is a different one (port 8080 against
	// 80, timeout 15 against 5). A key that is accepted but never stored would thus leave its
	// default behind and fail.
	ASSERT_EQ(read_keys({"port = 8080", "port_tls = 8443", "fdlimit = 4096", "listen_queue = 64",
	                     "thread_number = 4", "sendfile_min = 1", "sendfile_max = 2000000000",
	                     "max_connection_reuse = 20", "ipv6 = 0", "timeout = 15", "log_flush_lapse = 3",
	                     "nonces_cleanup_lapse = 7", "keepalive = 0", "keepalive_max_requests = 9",
	                     "chunked_encoding = 0", "panic_action = /usr/bin/true", "chroot = /srv/jail",
	                     "pid_file = /run/v.pid", "listen = 127.0.0.1", "server_tokens = Product",
	                     "post_max_len = 10485760"}),
	          ret_ok) << errors;
	EXPECT_EQ(errors, "");
	EXPECT_EQ(srv->port, 8080);
	EXPECT_EQ(srv->port_tls, 8443);
	// The key lands in fdlimit_custom, the wish of the configuration. The number the server may
	// really use is kept apart in fdlimit_available and is worked out at start-up.
	EXPECT_EQ(srv->fdlimit_custom, 4096);
	EXPECT_EQ(srv->listen_queue, 64);
	EXPECT_EQ(srv->thread_num, 4);
	EXPECT_EQ(srv->sendfile.min, 1);
	EXPECT_EQ(srv->sendfile.max, 2000000000);
	// Key and field have different names here: max_connection_reuse fills conns_reuse_max, just as
	// keepalive_max_requests fills keepalive_max further down.
	EXPECT_EQ(srv->conns_reuse_max, 20);
	EXPECT_FALSE(srv->ipv6);
	EXPECT_EQ(srv->timeout, 15);
	EXPECT_EQ(srv->log_flush_lapse, 3);
	EXPECT_EQ(srv->nonces_cleanup_lapse, 7);
	EXPECT_FALSE(srv->keepalive);
	EXPECT_EQ(srv->keepalive_max, 9u);
	EXPECT_FALSE(srv->chunked_encoding);
	EXPECT_EQ(str(srv->panic_action), "/usr/bin/true");
	EXPECT_EQ(str(srv->chroot), "/srv/jail");
	EXPECT_EQ(str(srv->pidfile), "/run/v.pid");
	EXPECT_EQ(str(srv->listen_to), "127.0.0.1");
	EXPECT_EQ(srv->server_token, vantorel_version_product);
	EXPECT_EQ(srv->post_max_len, 10485760u);
	/* Only stored: no change of identity is asked for. */
	EXPECT_FALSE(srv->user_set);
	EXPECT_FALSE(srv->group_set);
	/* The tree is released after a successful configuration. */
	EXPECT_TRUE(vantorel_list_empty(&srv->config.child));
}

// Plain number keys are read leniently: what can be read is stored, a doubtful text only adds a
// warning, and the configuration still succeeds. The strict keys, workers and post_max_len, have
// their refusals tested below.
TEST_F(Server, NumbersAndFlagsReadTheWayTheTextSays)
{
	struct Case {
		std::string line;
		// Each field is widened to long long, so that ports, flags, enums and 64-bit limits of
		// different width and sign can share one table and one comparison.
		std::function<long long(vantorel_server_t *)> field;
		long long expected;
		std::string warning;   /* part of the expected warning, "" for none */
	};
	// The port keeps only 16 bits: 70000 - 65536 gives 4464 and -1 wraps to 65535. The fourteen
	// nines are first cut to INT32_MAX, with a warning, and its low 16 bits are 65535 again. "8k"
	// stops at the 8, "yes" has no digits and reads as 0, and any non-zero flag such as 2 becomes
	// 1. INT64_MAX is the largest body limit the long long column can show without turning
	// negative.
	const std::vector<Case> cases = {
		{"port = 70000", [](auto s) { return s->port; }, 4464, ""},
		{"PORT = 8000", [](auto s) { return s->port; }, 8000, ""},
		{"port = -1", [](auto s) { return s->port; }, 65535, ""},
		{"port = 99999999999999", [](auto s) { return s->port; }, INT32_MAX % 65536, "out of range"},
		{"timeout = 8k", [](auto s) { return s->timeout; }, 8, "text after the number"},
		{"timeout =  ", [](auto s) { return s->timeout; }, 0, "not a number"},
		{"keepalive = yes", [](auto s) { return s->keepalive; }, 0, "flag reads as 0"},
		{"keepalive = 2", [](auto s) { return s->keepalive; }, 1, ""},
		{"server_tokens = full", [](auto s) { return s->server_token; }, vantorel_version_full, ""},
		{"server_tokens = MINOR", [](auto s) { return s->server_token; }, vantorel_version_minor, ""},
		{"server_tokens = Minimal", [](auto s) { return s->server_token; }, vantorel_version_minimal, ""},
		{"server_tokens = os", [](auto s) { return s->server_token; }, vantorel_version_os, ""},
		{"post_max_len = 0", [](auto s) { return (long long)s->post_max_len; }, 0, ""},
		{"post_max_len = 9223372036854775807", [](auto s) { return (long long)s->post_max_len; },
		 INT64_MAX, ""},
		{"workers = 0", [](auto s) { return s->workers; }, 0, ""},
		{"workers = 8", [](auto s) { return s->workers; }, 8, ""},
		{"keepalive_on_error = 1", [](auto s) { return s->keepalive_on_error; }, 1, ""},
		{"thread_policy = fifo", [](auto s) { return s->thread_policy; }, -1,
		 "WARNING: Ignoring thread_policy entry 'fifo'\n"},
	};
	for (const Case &c : cases) {
		// A server takes a configuration only once, so each case needs its own. The swap puts the
		// new one where read_keys and the checks look, and keeps the fixture's server in the local
		// variable meanwhile.
		vantorel_server_t *fresh = NULL;
		ASSERT_EQ(vantorel_server_new(&fresh), ret_ok);
		std::swap(fresh, srv);
		EXPECT_EQ(read_keys({c.line}), ret_ok) << c.line << ": " << errors;
		EXPECT_EQ(c.field(srv), c.expected) << c.line;
		// A case without a warning demands that nothing at all was printed. The others look for a
		// fragment only, as the full message holds more than the table states.
		if (c.warning.empty())
			EXPECT_EQ(errors, "") << c.line;
		else
			EXPECT_NE(errors.find(c.warning), std::string::npos) << c.line << ": " << errors;
		// The second swap gives the fixture its own server back, and the one freed is the server
		// of this case. Between the two swaps stand only EXPECTs, since a failing ASSERT would
		// return from the test with the servers still exchanged.
		std::swap(fresh, srv);
		vantorel_server_free(fresh);
	}
}

// Unlike the lenient numbers above, these texts end the reading with an error code. A method that
// is known but missing on this system answers ret_no_sys, an unknown word ret_error.
TEST_F(Server, KeyErrorsStopTheConfiguration)
{
	struct Case {
		std::string line;
		ret_t       ret;
		std::string message;
	};
	// "por" and "Fullest" guard the comparison of names: neither the beginning of a known word nor
	// a longer word that starts with one may match. The kqueue row counts on a system that lacks
	// it.
	const std::vector<Case> cases = {
		{"portx = 1", ret_error, "ERROR: Server parser: Unknown key \"portx\"\n"},
		{"por = 1", ret_error, "ERROR: Server parser: Unknown key \"por\"\n"},
		{"poll_method = bogus", ret_error, "ERROR: Unknown polling method 'bogus'\n"},
		{"poll_method = ", ret_error, "ERROR: Unknown polling method ''\n"},
		{"poll_method = kqueue", ret_no_sys, "ERROR: polling method 'kqueue' is NOT supported by this OS\n"},
		{"server_tokens = Fullest", ret_error, "ERROR: Unknown server token 'Fullest'\n"},
		{"server_tokens = ", ret_error, "ERROR: Unknown server token ''\n"},
		{"user = no-such-user-here", ret_error, "ERROR: User 'no-such-user-here' not found in the system\n"},
		{"group = no-such-group-here", ret_error, "ERROR: Group 'no-such-group-here' not found in the system\n"},
		{"workers = -1", ret_error, "ERROR: Server parser: Invalid value '-1' for \"workers\": "
		                            "a number of processes is needed (0 = one per core)\n"},
		{"workers = four", ret_error, "ERROR: Server parser: Invalid value 'four' for \"workers\": "
		                              "a number of processes is needed (0 = one per core)\n"},
	};
	for (const Case &c : cases) {
		vantorel_server_t *fresh = NULL;
		ASSERT_EQ(vantorel_server_new(&fresh), ret_ok);
		std::swap(fresh, srv);
		EXPECT_EQ(read_keys({c.line}), c.ret) << c.line;
		// The whole output is compared, so a second message or a stray warning after the first
		// error would fail the case too.
		EXPECT_EQ(errors, c.message) << c.line;
		std::swap(fresh, srv);
		vantorel_server_free(fresh);
	}
}

TEST_F(Server, BodyLimitTakesOnlyAPlainNumberOfBytes)
{
	// Each value breaks the rule in its own way: a unit, a sign, an exponent, a number one past
	// the largest 64-bit value (2^64), a second number after a blank, and a hexadecimal prefix. A
	// lenient reader would have taken 12 from "12k", as timeout takes 8 from "8k".
	for (const char *value : {"12k", "-1", "1e6", "18446744073709551616", "5 5", "0x10"}) {
		vantorel_server_t *fresh = NULL;
		ASSERT_EQ(vantorel_server_new(&fresh), ret_ok);
		std::swap(fresh, srv);
		EXPECT_EQ(read_keys({std::string("post_max_len = ") + value}), ret_error) << value;
		EXPECT_NE(errors.find("Invalid value"), std::string::npos) << value << ": " << errors;
		// The refused text must leave no trace: the field still holds its default of 0 and not the
		// digits read before the offending character.
		EXPECT_EQ(srv->post_max_len, 0u) << value;
		std::swap(fresh, srv);
		vantorel_server_free(fresh);
	}
	// The largest value that fits, 2^64 - 1, is accepted. The fixture's own server can be used
	// here because the loop configured only its own servers.
	ASSERT_EQ(read_keys({"post_max_len = 18446744073709551615"}), ret_ok) << errors;
	EXPECT_EQ(srv->post_max_len, UINT64_MAX);
}

TEST_F(Server, EveryPollingMethodOfThisBuildPasses)
{
	/* The methods this build can create, as the poller module reports them. */
	std::vector<std::pair<std::string, vantorel_poll_type_t>> offered;
	// The names are fixed but their presence depends on the platform, epoll being a matter of
	// Linux for example. Asking for the descriptor limits serves as the probe: only ret_ok counts,
	// and the two numbers are thrown away.
	for (const auto &[name, type] : std::vector<std::pair<std::string, vantorel_poll_type_t>>{
	         {"epoll", vantorel_poll_epoll}, {"poll", vantorel_poll_poll},
	         {"select", vantorel_poll_select}, {"win32", vantorel_poll_win32}}) {
		int sys_limit = 0, limit = 0;
		if (vantorel_fdpoll_get_fdlimits(type, &sys_limit, &limit) == ret_ok)
			offered.emplace_back(name, type);
	}
	// With an empty list the loop below would check nothing and the test would pass all the same.
	ASSERT_FALSE(offered.empty());
	for (const auto &[name, type] : offered) {
		vantorel_server_t *fresh = NULL;
		ASSERT_EQ(vantorel_server_new(&fresh), ret_ok);
		std::swap(fresh, srv);
		EXPECT_EQ(read_keys({"poll_method = " + name}), ret_ok) << name << ": " << errors;
		EXPECT_EQ(srv->fdpoll_method, type) << name;
		std::swap(fresh, srv);
		vantorel_server_free(fresh);
	}
	/* Without the key the platform's best method is chosen later. */
	ASSERT_EQ(read_keys({}), ret_ok) << errors;
	EXPECT_EQ(srv->fdpoll_method, vantorel_poll_UNSET);
}

/* ------------------------------------------------- module directories */

TEST_F(Server, ModuleDirectoryPlacedLastStillComesFirst)
{
	// The rule needs the plug-in vs_handler, but the directory that holds it is named only in the
	// last line. Taken in the order of the text, the handler would be looked for in the wrong
	// place, so the directories have to be applied before the virtual servers are read.
	ASSERT_EQ(read("server!port = 81\n"
	               "vserver!1!nick = default\n"
	               "vserver!1!document_root = /var/www\n"
	               "vserver!1!rule!1!match = default\n"
	               "vserver!1!rule!1!handler = vs_handler\n"
	               "vserver!1!rule!1!handler!greeting = hi\n"
	               "server!module_deps = " + plugin_dir + "\n"
	               "server!module_dir = " + plugin_dir + "\n"),
	          ret_ok) << errors;
	EXPECT_EQ(str(srv->loader.module_dir), plugin_dir);
}

TEST_F(Server, ModuleDirectoryInCapitalsIsAcceptedButIgnored)
{
	// Keys such as PORT are found in any letter case, but the directory is picked up by its exact
	// lower-case name. In capitals it causes no complaint and has no effect, so vs_handler is not
	// found and the reading fails.
	ASSERT_EQ(read("server!MODULE_DIR = " + plugin_dir + "\n"
	               "vserver!1!nick = default\n"
	               "vserver!1!document_root = /var/www\n"
	               "vserver!1!rule!1!match = default\n"
	               "vserver!1!rule!1!handler = vs_handler\n"),
	          ret_error);
	EXPECT_NE(str(srv->loader.module_dir), plugin_dir);
	// The failure has to come from the handler that could not be loaded, and not from a refusal of
	// the key itself.
	EXPECT_EQ(errors.find("Unknown key"), std::string::npos) << errors;
}

/* ----------------------------------------------------- virtual servers */

TEST_F(Server, VirtualServersAreSortedByPriorityStably)
{
	/* 20 is read before 20's twin 020: equal priorities keep their order. */
	ASSERT_EQ(read("vserver!1!nick = DEFAULT\nvserver!1!document_root = /a\n"
	               "vserver!20!nick = first20\nvserver!20!document_root = /b\n"
	               "vserver!300!nick = top\nvserver!300!document_root = /c\n"
	               "vserver!020!nick = second20\nvserver!020!document_root = /d\n"
	               "vserver!4000000000!nick = highest\nvserver!4000000000!document_root = /e\n"),
	          ret_ok) << errors;
	// The higher number comes first and the default ends the list. 4000000000 is above INT32_MAX,
	// so a signed 32-bit priority would turn negative and sort it last. "DEFAULT" also shows that
	// the required nick is accepted in capitals.
	EXPECT_EQ(nicks(), (std::vector<std::string>{"highest", "top", "first20", "second20", "DEFAULT"}));
}

TEST_F(Server, WalkErrorsNameTheirCause)
{
	struct Case {
		std::string text;
		std::string message;   /* after the "server.cpp:LINE: " prefix, if any */
	};
	// Entries after default_vserver already satisfy the rule about the lowest priority, so the
	// message can only come from the added lines. 99999999999 does not fit in 32 bits and is
	// refused, whereas 4000000000 in the test above still fits unsigned. "defaults" must not pass
	// as "default".
	const std::vector<Case> cases = {
		{"", "No virtual hosts have been added.\n"},
		{"server!port = 80\n", "No virtual hosts have been added.\n"},
		{"vserver!1!nick = example\nvserver!1!document_root = /a\n",
		 "Lowest priority virtual server must be 'default'.\n"},
		{"vserver!1!nick = defaults\nvserver!1!document_root = /a\n",
		 "Lowest priority virtual server must be 'default'.\n"},
		{default_vserver + "vserver!0!nick = x\nvserver!0!document_root = /a\n",
		 "Invalid Virtual Server entry '0'\n"},
		{default_vserver + "vserver!abc!nick = x\nvserver!abc!document_root = /a\n",
		 "Invalid Virtual Server entry 'abc'\n"},
		{default_vserver + "vserver!-5!nick = x\nvserver!-5!document_root = /a\n",
		 "Invalid Virtual Server entry '-5'\n"},
		{default_vserver + "vserver!99999999999!nick = x\nvserver!99999999999!document_root = /a\n",
		 "Invalid Virtual Server entry '99999999999'\n"},
		{"vserver!2!document_root = /a\n", "ERROR: Virtual host prio=2 needs a nick\n"},
		{default_vserver + "vserver!2!nick = x\nvserver!2!bogus = 1\n",
		 "ERROR: Virtual Server: Unknown key 'bogus'\n"},
	};
	for (const Case &c : cases) {
		vantorel_server_t *fresh = NULL;
		ASSERT_EQ(vantorel_server_new(&fresh), ret_ok);
		std::swap(fresh, srv);
		EXPECT_EQ(read(c.text), ret_error) << c.text;
		// A search is used instead of a comparison, because some messages begin with the file and
		// line that raised them, and those move with each edit of the server.
		EXPECT_NE(errors.find(c.message), std::string::npos) << c.text << "\ngot: " << errors;
		std::swap(fresh, srv);
		vantorel_server_free(fresh);
	}
}

TEST_F(Server, DefaultAtAHigherPriorityDoesNotCount)
{
	// A virtual server named default does exist, but at priority 10, above "other" at 5. What
	// counts is the nick of the last one in the sorted list, the one that has to catch hosts
	// nobody else claims.
	EXPECT_EQ(read("vserver!10!nick = default\nvserver!10!document_root = /a\n"
	               "vserver!5!nick = other\nvserver!5!document_root = /b\n"),
	          ret_error);
	// The name of the source file is checked without its line number, so that edits there do not
	// break this test.
	EXPECT_NE(errors.find("server.cpp:"), std::string::npos) << errors;
	EXPECT_NE(errors.find(": Lowest priority virtual server must be 'default'.\n"), std::string::npos);
}

TEST_F(Server, ASecondConfigurationIsRefused)
{
	// The second text differs in both a key and a virtual server. Port 81 and the single nick
	// afterwards prove that it was refused before anything of it was applied, rather than halfway
	// through.
	ASSERT_EQ(read("server!port = 81\n" + default_vserver), ret_ok) << errors;
	EXPECT_EQ(read("server!port = 82\nvserver!5!nick = extra\nvserver!5!document_root = /b\n" + default_vserver),
	          ret_error);
	EXPECT_NE(errors.find("already read its configuration"), std::string::npos) << errors;
	EXPECT_EQ(srv->port, 81);
	EXPECT_EQ(nicks(), (std::vector<std::string>{"default"}));
}

TEST_F(Server, ConfigurationFileIsReadAndATextErrorIsReturned)
{
	vantorel_test::TempDir dir;
	std::string path = dir.write("server.conf", "server!timeout = 30\n" + default_vserver);
	// The file reader is called directly here, so the test captures the error output itself and
	// puts it in errors for the messages of the checks.
	testing::internal::CaptureStderr();
	EXPECT_EQ(vantorel_server_read_config_file(srv, path.c_str()), ret_ok);
	errors = testing::internal::GetCapturedStderr();
	EXPECT_EQ(srv->timeout, 30) << errors;

	// The fixture's server has read its configuration by now and would refuse another for that
	// reason alone. A new one makes sure that the missing file is what fails.
	vantorel_server_t *other = NULL;
	ASSERT_EQ(vantorel_server_new(&other), ret_ok);
	testing::internal::CaptureStderr();
	EXPECT_NE(vantorel_server_read_config_file(other, (dir.path() + "/missing.conf").c_str()), ret_ok);
	errors = testing::internal::GetCapturedStderr();
	EXPECT_NE(errors.find("Could not access"), std::string::npos) << errors;
	vantorel_server_free(other);

	/* A line without " = " is the reader's error, returned as it is. */
	EXPECT_EQ(read("server!port=80\n"), ret_error);
}

TEST_F(Server, HostNamesChooseTheirVirtualServer)
{
	// The walk through the names depends on priority: the servers are tried from 30 down to 1, and
	// the wildcard at 10 would also fit shop.example.com, which the server at 20 claims first by
	// its exact name.
	ASSERT_EQ(read("vserver!1!nick = default\nvserver!1!document_root = /d\n"
	               "vserver!10!nick = wild\nvserver!10!document_root = /w\n"
	               "vserver!10!domain!1 = *.example.com\n"
	               "vserver!20!nick = shop\nvserver!20!document_root = /s\n"
	               "vserver!20!domain!1 = shop.example.com\nvserver!20!domain!2 = store.example.org\n"
	               "vserver!30!nick = api\nvserver!30!document_root = /a\n"
	               "vserver!30!domain!1 = api?.example.net\n"),
	          ret_ok) << errors;
	// A "?" stands for exactly one character: api1 fits "api?" and api12 does not. "sho" is only
	// the beginning of a nick and so falls through to the default, as the empty name does.
	struct Case {
		const char *host;
		const char *nick;
	} cases[] = {
		{"shop.example.com", "shop"},     /* exact name of the higher priority wins over the wildcard */
		{"www.example.com", "wild"},
		{"store.example.org", "shop"},
		{"api1.example.net", "api"},
		{"api12.example.net", "default"},
		{"example.com", "default"},       /* "*." needs something before the dot */
		{"wild", "wild"},                 /* a nick selects its virtual server */
		{"WILD", "wild"},                 /* host names know no letter case */
		{"sho", "default"},
		{"", "default"},
		{"unknown.invalid", "default"},
	};
	for (const Case &c : cases)
		EXPECT_EQ(vserver_for(c.host), c.nick) << c.host;
}

/* ------------------------------------------------ the other sections */

TEST_F(Server, IconsMimeAndIocacheSectionsAreHandedOn)
{
	// The lists are written both with a blank after the comma ("png, jpg") and without one
	// ("html,htm"). The lookups below ask for the second item of each, which would be missed if
	// the blank stayed part of the suffix.
	ASSERT_EQ(read(default_vserver +
	               "icons!default = blank.png\n"
	               "icons!directory = dir.png\n"
	               "icons!parent_directory = up.png\n"
	               "icons!file!readme.png = README, *.txt\n"
	               "icons!suffix!image.png = png, jpg\n"
	               "mime!text/html!extensions = html,htm\n"
	               "mime!text/html!max-age = 60\n"
	               "server!iocache!max_file_size = 12345\n"),
	          ret_ok) << errors;
	// Pointers are checked with ASSERT where the next lines follow them, since going on with a
	// null table would crash the whole test program instead of failing one test.
	ASSERT_NE(srv->icons, nullptr);
	vantorel_buffer_t *icon = NULL;
	Buf name("photo.jpg");
	ASSERT_EQ(vantorel_icons_get_icon(srv->icons, &name, &icon), ret_ok);
	EXPECT_EQ(str(*icon), "image.png");
	EXPECT_EQ(str(srv->icons->directory_icon), "dir.png");
	EXPECT_EQ(str(srv->icons->parentdir_icon), "up.png");

	ASSERT_NE(srv->mime, nullptr);
	vantorel_mime_entry_t *entry = NULL;
	ASSERT_EQ(vantorel_mime_get_by_suffix(srv->mime, "htm", &entry), ret_ok);
	EXPECT_EQ(str(entry->mime_name), "text/html");

	ASSERT_NE(srv->iocache, nullptr);
	EXPECT_EQ(srv->iocache->max_file_size, 12345u);
}

TEST_F(Server, TablesNotConfiguredStayAbsentButTheIocacheIsMade)
{
	// An icon or MIME table is made only when its section exists. The I/O cache is switched on by
	// default and therefore needs no section of its own.
	ASSERT_EQ(read(default_vserver), ret_ok) << errors;
	EXPECT_EQ(srv->icons, nullptr);
	EXPECT_EQ(srv->mime, nullptr);
	EXPECT_NE(srv->iocache, nullptr);
}

TEST_F(Server, IconErrorStopsTheWalk)
{
	// The first file keeps the suffix, and the second claim to it is the error. The message names
	// the file that came too late, b.png.
	EXPECT_EQ(read(default_vserver + "icons!suffix!a.png = gif\nicons!suffix!b.png = gif\n"), ret_error);
	EXPECT_NE(errors.find(": Couldn't assign suffix 'gif' to file 'b.png'\n"), std::string::npos) << errors;
}

/* -------------------------------------------------------------- sources */

vantorel_source_t *source_of(vantorel_server_t *srv, const char *number)
{
	// Looks the source up by the text of its entry and answers NULL when there is none, so callers
	// assert the result before using it. The pointer is only borrowed and is not freed by the
	// tests.
	void *value = NULL;
	if (vantorel_avl_get_ptr(&srv->sources, number, &value) != ret_ok)
		return NULL;
	return static_cast<vantorel_source_t *>(value);
}

TEST_F(Server, SourcesAreStoredUnderTheirEntryText)
{
	// The entry number is checked as a number but kept as text: "1" and "01" are two sources, and
	// neither overwrites the other. The type word is read in any letter case, as HOST and
	// Interpreter show.
	ASSERT_EQ(read(default_vserver +
	               "source!1!type = host\nsource!1!host = 127.0.0.1:8080\n"
	               "source!01!type = HOST\nsource!01!host = backend.local:80\n"
	               "source!2!type = host\nsource!2!host = /run/app.sock\n"
	               "source!3!type = Interpreter\nsource!3!host = localhost:9000\n"
	               "source!3!interpreter = /usr/bin/php-cgi -b 9000\n"
	               "source!3!timeout = 10\nsource!3!debug = 1\n"
	               "source!3!env!PHP_FCGI_CHILDREN = 4\nsource!3!env!LANG = C\n"),
	          ret_ok) << errors;

	vantorel_source_t *one = source_of(srv, "1");
	ASSERT_NE(one, nullptr);
	EXPECT_EQ(one->type, source_host);
	EXPECT_EQ(str(one->host), "127.0.0.1");
	EXPECT_EQ(one->port, 8080);
	// The address is kept twice: split into host and port for connecting, and unsplit just as the
	// configuration wrote it.
	EXPECT_EQ(str(one->original), "127.0.0.1:8080");

	vantorel_source_t *zero_one = source_of(srv, "01");
	ASSERT_NE(zero_one, nullptr);
	EXPECT_NE(zero_one, one);
	EXPECT_EQ(str(zero_one->host), "backend.local");
	EXPECT_EQ(zero_one->port, 80);

	vantorel_source_t *local = source_of(srv, "2");
	ASSERT_NE(local, nullptr);
	// A host that begins with a slash is a path to a local socket. It goes to unix_socket, needs
	// no port, and leaves the host empty, so the two forms can be told apart later.
	EXPECT_EQ(str(local->unix_socket), "/run/app.sock");
	EXPECT_EQ(local->host.len, 0u);

	vantorel_source_t *three = source_of(srv, "3");
	ASSERT_NE(three, nullptr);
	// The macro in the next line treats the source as the larger interpreter type. That is valid
	// only for this type, hence an ASSERT that stops the test before the cast.
	ASSERT_EQ(three->type, source_interpreter);
	vantorel_source_interpreter_t *interpreter = VANTOREL_SOURCE_INT(three);
	EXPECT_EQ(str(interpreter->interpreter), "/usr/bin/php-cgi -b 9000");
	EXPECT_EQ(interpreter->timeout, 10u);
	EXPECT_TRUE(interpreter->debug);
	EXPECT_EQ(str(three->host), "localhost");
	EXPECT_EQ(three->port, 9000);
	// The length has to be right before the entries are indexed. It counts the two variables but
	// not the null pointer that closes the array.
	ASSERT_EQ(interpreter->custom_env_len, 2u);
	// Name and value are joined with "=" in the order of the text, and a null pointer follows the
	// last one. This is the form in which a process environment is handed to a new program.
	EXPECT_STREQ(interpreter->custom_env[0], "PHP_FCGI_CHILDREN=4");
	EXPECT_STREQ(interpreter->custom_env[1], "LANG=C");
	EXPECT_EQ(interpreter->custom_env[2], nullptr);
}

TEST_F(Server, SourceErrorsStopTheConfiguration)
{
	struct Case {
		std::string text;
		ret_t       ret;
		std::string message;
	};
	// A missing type answers ret_not_found, every other mistake here ret_error. The key must be
	// written in lower case, so "TYPE" counts as missing, although its value may be in any case.
	// ":9000" has a port but no name, "backend" a name but no port, and both are refused.
	const std::vector<Case> cases = {
		{"source!0!type = host\n", ret_error, "Invalid Source entry '0'\n"},
		{"source!x!type = host\n", ret_error, "Invalid Source entry 'x'\n"},
		{"source!1!host = a:1\n", ret_not_found, ": ERROR: Source: An entry 'type' is needed\n"},
		{"source!1!TYPE = host\n", ret_not_found, ": ERROR: Source: An entry 'type' is needed\n"},
		{"source!1!type = hosts\n", ret_error, ": ERROR: Source: Unknown type 'hosts'\n"},
		{"source!1!type = \n", ret_error, ": ERROR: Source: Unknown type ''\n"},
		{"source!1!type = interpreter\nsource!1!change_user = no-such-user-here\n", ret_error,
		 "ERROR: User 'no-such-user-here' not found in the system\n"},
		/* A source nobody can reach is refused at once, naming the entry. */
		{"source!7!type = host\n", ret_error, ": ERROR: Source 7: An entry 'host' is needed\n"},
		{"source!7!type = host\nsource!7!host = backend\n", ret_error,
		 ": ERROR: Source 7: 'host' needs a name and a port (name:port), not 'backend'\n"},
		{"source!7!type = interpreter\nsource!7!host = :9000\nsource!7!interpreter = app\n", ret_error,
		 ": ERROR: Source 7: 'host' needs a name and a port (name:port), not ':9000'\n"},
	};
	for (const Case &c : cases) {
		vantorel_server_t *fresh = NULL;
		ASSERT_EQ(vantorel_server_new(&fresh), ret_ok);
		std::swap(fresh, srv);
		EXPECT_EQ(read(default_vserver + c.text), c.ret) << c.text;
		EXPECT_NE(errors.find(c.message), std::string::npos) << c.text << "\ngot: " << errors;
		std::swap(fresh, srv);
		vantorel_server_free(fresh);
	}
}

/* ------------------------------------------------------------ identity */

TEST_F(Server, NothingConfiguredChangesNoIdentity)
{
	// Without user, group or chroot there is nothing to change, so the call succeeds for an
	// ordinary user as well and the test needs no root.
	ASSERT_EQ(read(default_vserver), ret_ok) << errors;
	EXPECT_EQ(vantorel_server_change_identity(srv), ret_ok);
	EXPECT_FALSE(srv->chrooted);
}

} // namespace
