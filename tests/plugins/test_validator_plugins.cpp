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
#include "tests/plugins/plugin_test.h"
#ifndef _WIN32
# include "tests/support/process.h"
#endif

using vantorel_test::Conn;
using vantorel_test::contains;
using vantorel_test::Site;
using vantorel_test::TempDir;

namespace {

/* Written by the tools for these passwords. */
const std::string apr1_line = "alice:$apr1$DU/ClmBN$Lsv/UxKHHlYB.WM3U3Erw1";  /* "open sesame" */
const std::string sha_line  = "bob:{SHA}1eoPQKJdfjptqy32RksqCHLriAo=";        /* "b0b:colon" */
const std::string md5_line  = "carl:$1$Xy7Zq1Ab$yAxmDmFBUNWF9.vG.Aa/6.";       /* "md5 pass" */
const std::string ha1_line  = "dana:Secret:b6f04587fbf7b2628383a35d5eeaaf5a";   /* "pw" */

std::string auth_rule(const std::string &validator, const std::string &file, const std::string &methods)
{
	return "rule!10!match = default\n"
	       "rule!10!auth = " + validator + "\n"
	       "rule!10!auth!methods = " + methods + "\n"
	       "rule!10!auth!realm = Secret\n"
	       "rule!10!auth!passwdfile = " + file + "\n";
}

/* A site whose rule 10 authenticates with `validator` against `file`. */
class AuthSite : public Site {
public:
	ret_t configure(const std::string &validator, const std::string &file, const std::string &methods)
	{
		return read(auth_rule(validator, file, methods));
	}

	vantorel_config_entry_t *entry() { return &rule(10)->config; }

	/* A validator as the engine makes one for a request. */
	vantorel_validator_t *make()
	{
		vantorel_validator_t *v = NULL;
		EXPECT_NE(entry()->validator_new_func, nullptr);
		if (entry()->validator_new_func == NULL)
			return NULL;
		EXPECT_EQ(entry()->validator_new_func(&v, entry()->validator_properties), ret_ok);
		return v;
	}

	ret_t basic(const std::string &user, const std::string &passwd)
	{
		vantorel_validator_t *v = make();
		if (v == NULL)
			return ret_error;
		vantorel_buffer_add(&v->user, user.data(), user.size());
		vantorel_buffer_add(&v->passwd, passwd.data(), passwd.size());
		Conn  conn("/private/");
		ret_t ret = vantorel_validator_check(v, conn.c);
		EXPECT_EQ(vantorel_validator_free(v), ret_ok);
		return ret;
	}
};

/* Moves the cached clock on, as the server's step does once a second. */
void next_second(int seconds = 1)
{
	vantorel_bogonow_now += seconds;
}

struct Login {
	const char *user;
	const char *passwd;
	ret_t       expected;
};

void expect_logins(AuthSite &site, const std::vector<Login> &logins)
{
	for (const Login &l : logins)
		EXPECT_EQ(site.basic(l.user, l.passwd), l.expected) << l.user << " / '" << l.passwd << "'";
}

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

#ifndef _WIN32

/* ------------------------------------- files written by the real tools */

void run_tool(const std::vector<std::string> &argv, const std::string &input = "")
{
	vantorel_test::process_result run = vantorel_test::run_process(argv, input);
	ASSERT_EQ(run.exit_code, 0) << argv[0] << " " << argv[1] << " must be installed (scripts/install-deps --test)";
}

TEST(Htpasswd, EveryFormatTheToolWrites)
{
	TempDir     dir;
	std::string file = dir.path() + "/users";
	run_tool({"htpasswd", "-c", "-b", "-m", file, "apr", "apr secret"});
	run_tool({"htpasswd", "-b", "-s", file, "sha", "sha:secret"});
	run_tool({"htpasswd", "-b", "-B", file, "bcrypt", "bcrypt secret"});
	run_tool({"htpasswd", "-b", "-B", "-C", "4", file, "cheap", "x"});

	AuthSite site;
	ASSERT_EQ(site.configure("htpasswd", file, "basic"), ret_ok) << site.errors;
	expect_logins(site, {{"apr", "apr secret", ret_ok},
	                     {"apr", "apr secreT", ret_deny},
	                     {"sha", "sha:secret", ret_ok},
	                     {"sha", "sha:", ret_deny},
	                     {"bcrypt", "bcrypt secret", ret_ok},
	                     {"bcrypt", "bcrypt", ret_deny},
	                     {"cheap", "x", ret_ok},
	                     {"cheap", "y", ret_deny},
	                     {"unknown", "x", ret_deny}});

	/* Plain text from the tool: refused at start-up. */
	run_tool({"htpasswd", "-b", "-p", file, "plain", "plain secret"});
	AuthSite plain;
	EXPECT_EQ(plain.configure("htpasswd", file, "basic"), ret_error);
	EXPECT_TRUE(contains(plain.errors, "user 'plain' has a plain-text password")) << plain.errors;
}

TEST(Htpasswd, ChangesMadeByTheToolWhileRunning)
{
	TempDir     dir;
	std::string file = dir.path() + "/users";
	run_tool({"htpasswd", "-c", "-b", "-m", file, "ann", "first"});
	AuthSite site;
	ASSERT_EQ(site.configure("htpasswd", file, "basic"), ret_ok) << site.errors;
	expect_logins(site, {{"ann", "first", ret_ok}});

	run_tool({"htpasswd", "-b", "-B", file, "ann", "second"});
	/* Looked at once per second of the cached clock. */
	expect_logins(site, {{"ann", "first", ret_ok}});
	next_second();
	expect_logins(site, {{"ann", "first", ret_deny}, {"ann", "second", ret_ok}});

	run_tool({"htpasswd", "-D", file, "ann"});
	next_second();
	expect_logins(site, {{"ann", "second", ret_deny}});
}

/* ------------------------------------------------------------- Digest */

struct Answer {
	std::string user     = "dana";
	std::string realm    = "Secret";
	std::string password = "pw";      /* what the client believes */
	std::string uri      = "/private/index.html";
	std::string nonce;
	std::string nc       = "00000001";
	std::string cnonce   = "0a4f113b";
	std::string qop      = "auth";
	std::string response;             /* filled by Python */
};

/* The responses of RFC 2617, computed by Python's hashlib. */
void compute_responses(std::vector<Answer *> answers)
{
	std::string input;
	for (Answer *a : answers)
		input += a->user + "\t" + a->realm + "\t" + a->password + "\tGET\t" + a->uri + "\t" + a->nonce + "\t" +
		         a->nc + "\t" + a->cnonce + "\t" + a->qop + "\n";
	const char *script =
		"import hashlib, sys\n"
		"md5 = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
		"for line in sys.stdin:\n"
		"    u, r, p, m, uri, n, nc, cn, q = line.rstrip('\\n').split('\\t')\n"
		"    ha1, ha2 = md5(f'{u}:{r}:{p}'), md5(f'{m}:{uri}')\n"
		"    print(md5(f'{ha1}:{n}:{nc}:{cn}:{q}:{ha2}') if q else md5(f'{ha1}:{n}:{ha2}'))\n";
	vantorel_test::process_result run = vantorel_test::run_process({vantorel_test::python_program(), "-c", script}, input);
	ASSERT_EQ(run.exit_code, 0);
	std::istringstream lines(run.out);
	for (Answer *a : answers)
		ASSERT_TRUE(std::getline(lines, a->response));
}

class DigestSite : public AuthSite {
public:
	TempDir     dir;
	std::string file = dir.path() + "/digest";

	void prepare()
	{
		run_tool({"htdigest", "-c", file, "Secret", "dana"}, "pw\npw\n");
		run_tool({"htdigest", file, "Other", "olaf"}, "olafpw\nolafpw\n");
		ASSERT_EQ(configure("htdigest", file, "digest"), ret_ok) << errors;
	}

	std::string fresh_nonce()
	{
		Conn              conn;
		vantorel_buffer_t nonce;
		vantorel_buffer_init(&nonce);
		EXPECT_EQ(vantorel_nonce_table_generate(srv->nonces, conn.c, &nonce), ret_ok);
		std::string text = vantorel_test::str(nonce);
		vantorel_buffer_mrproper(&nonce);
		return text;
	}

	ret_t check(const Answer &a)
	{
		vantorel_validator_t *v = make();
		if (v == NULL)
			return ret_error;
		auto set = [](vantorel_buffer_t *b, const std::string &s) { vantorel_buffer_add(b, s.data(), s.size()); };
		set(&v->user, a.user);
		set(&v->realm, a.realm);
		set(&v->uri, a.uri);
		set(&v->nonce, a.nonce);
		set(&v->response, a.response);
		if (!a.qop.empty()) {
			set(&v->qop, a.qop);
			set(&v->nc, a.nc);
			set(&v->cnonce, a.cnonce);
		}
		Conn conn(a.uri);
		conn->realm_ref = entry()->auth_realm;  /* what the rule announces */
		ret_t ret       = vantorel_validator_check(v, conn.c);
		EXPECT_EQ(vantorel_validator_free(v), ret_ok);
		return ret;
	}
};

TEST(Htdigest, AnswersComputedByPython)
{
	DigestSite site;
	site.prepare();

	Answer good, wrong, unknown_user, other_realm, short_form, upper;
	good.nonce         = site.fresh_nonce();
	wrong.nonce        = good.nonce;
	wrong.password     = "Pw";
	unknown_user.nonce = good.nonce;
	unknown_user.user  = "nobody";
	/* olaf is in the file, but for another realm than the rule's. */
	other_realm.nonce    = good.nonce;
	other_realm.user     = "olaf";
	other_realm.realm    = "Other";
	other_realm.password = "olafpw";
	short_form.nonce     = site.fresh_nonce();
	short_form.qop       = "";
	upper.nonce          = site.fresh_nonce();
	compute_responses({&good, &wrong, &unknown_user, &other_realm, &short_form, &upper});
	for (char &c : upper.response)
		c = (char)toupper((unsigned char)c);

	EXPECT_EQ(site.check(wrong), ret_deny);
	EXPECT_EQ(site.check(unknown_user), ret_deny);
	EXPECT_EQ(site.check(other_realm), ret_deny);
	EXPECT_EQ(site.check(good), ret_ok);
	EXPECT_EQ(site.check(short_form), ret_ok);
	EXPECT_EQ(site.check(upper), ret_ok);

	Answer no_response = good;
	no_response.response.clear();
	EXPECT_EQ(site.check(no_response), ret_deny);
}

TEST(Htdigest, UnknownStaleAndReplayedNonces)
{
	DigestSite site;
	site.prepare();

	Answer made_up, first, replay, second, older, once, stale;
	made_up.nonce = "0123456789abcdef0123456789abcdef";
	first.nonce   = site.fresh_nonce();
	replay        = first;
	second        = first;
	second.nc     = "00000002";
	older         = first;
	older.nc      = "00000001";
	older.cnonce  = "another";
	once.nonce    = site.fresh_nonce();
	once.qop      = "";
	stale.nonce   = site.fresh_nonce();
	compute_responses({&made_up, &first, &replay, &second, &older, &once, &stale});

	EXPECT_EQ(site.check(made_up), ret_deny);
	EXPECT_EQ(site.check(first), ret_ok);
	EXPECT_EQ(site.check(replay), ret_deny);   /* same count */
	EXPECT_EQ(site.check(second), ret_ok);
	EXPECT_EQ(site.check(older), ret_deny);    /* count went back */
	EXPECT_EQ(site.check(once), ret_ok);
	EXPECT_EQ(site.check(once), ret_deny);     /* no count: the nonce served once */

	/* Unused for more than a minute: dropped by the server's clean-up. */
	next_second(VANTOREL_NONCE_LIFETIME + 1);
	ASSERT_EQ(vantorel_nonce_table_cleanup(site.srv->nonces), ret_ok);
	EXPECT_EQ(site.check(stale), ret_deny);
	EXPECT_EQ(site.check(second), ret_deny);
}

TEST(Htdigest, UserAddedByTheToolWhileRunning)
{
	DigestSite site;
	site.prepare();
	run_tool({"htdigest", site.file, "Secret", "erin"}, "erinpw\nerinpw\n");
	next_second();

	Answer erin;
	erin.user     = "erin";
	erin.password = "erinpw";
	erin.nonce    = site.fresh_nonce();
	compute_responses({&erin});
	EXPECT_EQ(site.check(erin), ret_ok);
}

#endif /* !_WIN32 */

} // namespace
