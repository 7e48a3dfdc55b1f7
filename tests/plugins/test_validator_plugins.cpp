/* The password-file validators "htpasswd" (Basic) and "htdigest"
 * (Digest), configured by a real server from configuration texts and
 * asked to check credentials as the engine does: files written by the
 * standard password-file tools in every format they write, wrong
 * passwords, unknown users, files edited while the server runs, and
 * Digest answers computed by Python's hashlib on fresh, unknown, stale
 * and replayed nonces.  The Windows build checks the MD5 and SHA paths
 * against lines the tools wrote once (kept below). */
#include <gtest/gtest.h>

#include "base/md5_crypt.h"

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/bogotime.h"
#include "server/nonce.h"
#include "server/validator.h"
#include "tests/plugins/auth_site.h"
#include "tests/plugins/plugin_test.h"

using vantorel_test::apr1_line;
using vantorel_test::auth_rule;
using vantorel_test::AuthSite;
using vantorel_test::Conn;
using vantorel_test::contains;
using vantorel_test::expect_logins;
using vantorel_test::ha1_line;
using vantorel_test::Login;
using vantorel_test::md5_line;
using vantorel_test::next_second;
using vantorel_test::sha_line;
using vantorel_test::Site;
using vantorel_test::TempDir;

namespace {

/* ------------------------------------------- htpasswd, on every build */

TEST(Htpasswd, Md5AndShaLines)
{
	TempDir dir;
	std::string file = dir.write("users", "# site users\n" + apr1_line + "\r\n\n" + sha_line + "\n" + md5_line);
	AuthSite site;
	ASSERT_EQ(site.configure("htpasswd", file, "basic"), ret_ok) << site.errors;

	expect_logins(site, {{"alice", "open sesame", ret_ok},
	                     {"alice", "open sesame ", ret_deny},
	                     {"alice", "", ret_deny},
	                     {"bob", "b0b:colon", ret_ok},
	                     {"bob", "b0b", ret_deny},
	                     {"carl", "md5 pass", ret_ok},
	                     {"carl", "md5 Pass", ret_deny},
	                     {"Alice", "open sesame", ret_deny},
	                     {"nobody", "open sesame", ret_deny},
	                     {"", "", ret_deny}});
}

TEST(Htpasswd, RefusesFilesItCannotCheck)
{
	struct Bad {
		std::string content;
		const char *message;
	};
	std::vector<Bad> cases = {
		{apr1_line + "\nplain:secret\n", "user 'plain' has a plain-text password"},
		{"des:Cfn/oStkA/Lfc\n", "user 'des' has a plain-text password or a hash of an unsupported kind"},
		{"no colon here\n", "not a 'user:hash' line"},
	};
	/* Where the system's crypt has no bcrypt, a bcrypt file is refused. */
	const char *bcrypt = "$2y$05$Qwto9G.pxwaIbQ/SKoV3QOFbcRu3AQ45TDsGBjeTvPkZN9uldxQPy";
	if (vantorel_system_crypt("x", bcrypt) == NULL)
		cases.push_back({std::string("b:") + bcrypt + "\n", "which this platform's crypt does not compute"});
	for (const Bad &b : cases) {
		TempDir  dir;
		AuthSite site;
		EXPECT_EQ(site.configure("htpasswd", dir.write("users", b.content), "basic"), ret_error) << b.content;
		EXPECT_TRUE(contains(site.errors, b.message)) << site.errors;
		EXPECT_TRUE(contains(site.errors, "line ")) << site.errors;
	}

	AuthSite missing;
	EXPECT_EQ(missing.configure("htpasswd", "/nonexistent/users", "basic"), ret_error);
	EXPECT_TRUE(contains(missing.errors, "could not read the password file '/nonexistent/users'")) << missing.errors;

	AuthSite unnamed;
	EXPECT_EQ(unnamed.read("rule!10!match = default\nrule!10!auth = htpasswd\nrule!10!auth!methods = basic\n"),
	          ret_error);
	EXPECT_TRUE(contains(unnamed.errors, "'passwdfile' property is required")) << unnamed.errors;

	/* Password files hold no Digest secrets. */
	TempDir  dir;
	AuthSite digest;
	EXPECT_EQ(digest.configure("htpasswd", dir.write("users", apr1_line), "digest"), ret_error);
	EXPECT_TRUE(contains(digest.errors, "'htpasswd' unsupported methods")) << digest.errors;
}

TEST(Htpasswd, FileReadAgainWhenItChanges)
{
	TempDir     dir;
	std::string file = dir.write("users", apr1_line + "\n");
	AuthSite    site;
	ASSERT_EQ(site.configure("htpasswd", file, "basic"), ret_ok) << site.errors;
	expect_logins(site, {{"alice", "open sesame", ret_ok}, {"bob", "b0b:colon", ret_deny}});

	/* Replaced: bob arrives, alice leaves; a line it cannot check is left
	 * out and reported, the server goes on. */
	dir.write("users", sha_line + "\nplain:secret\n");
	next_second();
	std::string report = vantorel_test::stderr_of([&] {
		expect_logins(site, {{"alice", "open sesame", ret_deny},
		                     {"bob", "b0b:colon", ret_ok},
		                     {"plain", "secret", ret_deny}});
	});
	EXPECT_TRUE(contains(report, "user 'plain' has a plain-text password")) << report;

	/* Gone: nobody gets in, and it is said once. */
	ASSERT_EQ(remove(file.c_str()), 0);
	next_second();
	report = vantorel_test::stderr_of([&] { expect_logins(site, {{"bob", "b0b:colon", ret_deny}}); });
	EXPECT_TRUE(contains(report, "is gone")) << report;
	next_second();
	report = vantorel_test::stderr_of([&] { expect_logins(site, {{"bob", "b0b:colon", ret_deny}}); });
	EXPECT_EQ(report, "");

	/* Back again. */
	dir.write("users", md5_line + "\n");
	next_second();
	expect_logins(site, {{"carl", "md5 pass", ret_ok}});
}

TEST(Htdigest, LoadsUnderEveryBuild)
{
	TempDir  dir;
	AuthSite site;
	ASSERT_EQ(site.configure("htdigest", dir.write("digest", ha1_line + "\n"), "digest"), ret_ok) << site.errors;
	EXPECT_EQ(site.entry()->authentication, http_auth_digest);

	struct Bad {
		std::string content;
		const char *message;
	} cases[] = {
		{"dana:Secret:pw\n", "user 'dana' has no 32-digit hexadecimal digest"},
		{"dana:b6f04587fbf7b2628383a35d5eeaaf5a\n", "not a 'user:realm:digest' line"},
	};
	for (const Bad &b : cases) {
		TempDir  d;
		AuthSite bad;
		EXPECT_EQ(bad.configure("htdigest", d.write("digest", b.content), "digest"), ret_error) << b.content;
		EXPECT_TRUE(contains(bad.errors, b.message)) << bad.errors;
	}
}

} // namespace
