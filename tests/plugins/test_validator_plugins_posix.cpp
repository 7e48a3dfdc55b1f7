/* The password-file validators with the standard password-file tools
 * and Python's hashlib as peers, on POSIX systems where they run. */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/bogotime.h"
#include "server/nonce.h"
#include "server/validator.h"
#include "tests/plugins/auth_site.h"
#include "tests/plugins/plugin_test.h"
#include "tests/support/process.h"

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

/* ------------------------------------- files written by the real tools */

void run_tool(const std::vector<std::string> &argv, const std::string &input = "")
{
	// Messages print argv[0] and argv[1], so a command needs at least one argument. A failed
	// ASSERT leaves only this helper: the calling test goes on and then fails on its own checks.
	vantorel_test::process_result run = vantorel_test::run_process(argv, input);
	ASSERT_EQ(run.exit_code, 0) << argv[0] << " " << argv[1] << " must be installed (scripts/install-deps --test)";
}

// Each line of the file comes from a separate run of the tool, so one configured site has to tell
// the kinds of hash apart line by line.
TEST(Htpasswd, EveryFormatTheToolWrites)
{
	TempDir     dir;
	std::string file = dir.path() + "/users";
	// Only the first run has -c, which creates the file and would empty an existing one. The later
	// runs add their user to it.
	run_tool({"htpasswd", "-c", "-b", "-m", file, "apr", "apr secret"});
	run_tool({"htpasswd", "-b", "-s", file, "sha", "sha:secret"});
	run_tool({"htpasswd", "-b", "-B", file, "bcrypt", "bcrypt secret"});
	// -C 4 sets a low bcrypt cost, so the hash names another cost than the default one above and
	// the check must take it from there.
	run_tool({"htpasswd", "-b", "-B", "-C", "4", file, "cheap", "x"});

	AuthSite site;
	ASSERT_EQ(site.configure("htpasswd", file, "basic"), ret_ok) << site.errors;
	// Each wrong password differs little from the right one: a letter's case, a cut at the colon,
	// a shorter word. A comparison that stops early or ignores case would show here.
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
	// A second site reads the same file. The four lines accepted before are still in it, so one
	// line that cannot be checked is enough to refuse the whole configuration.
	AuthSite plain;
	EXPECT_EQ(plain.configure("htpasswd", file, "basic"), ret_error);
	EXPECT_TRUE(contains(plain.errors, "user 'plain' has a plain-text password")) << plain.errors;
}

// The site is configured once and never again, so each changed result comes from the validator
// reading the file anew.
TEST(Htpasswd, ChangesMadeByTheToolWhileRunning)
{
	TempDir     dir;
	std::string file = dir.path() + "/users";
	run_tool({"htpasswd", "-c", "-b", "-m", file, "ann", "first"});
	AuthSite site;
	ASSERT_EQ(site.configure("htpasswd", file, "basic"), ret_ok) << site.errors;
	expect_logins(site, {{"ann", "first", ret_ok}});

	// Without -c the tool replaces ann's line in place. The kind of hash changes too, from MD5 to
	// bcrypt.
	run_tool({"htpasswd", "-b", "-B", file, "ann", "second"});
	/* Looked at once per second of the cached clock. */
	expect_logins(site, {{"ann", "first", ret_ok}});
	next_second();
	expect_logins(site, {{"ann", "first", ret_deny}, {"ann", "second", ret_ok}});

	// ann was the only user, so the file remains but holds no entry, and the password that worked
	// a moment ago must be refused.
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
	// Part of the hashed text, so it must be set before compute_responses().
	std::string nonce;
	std::string nc       = "00000001";
	std::string cnonce   = "0a4f113b";
	// Empty selects the short form: the hash leaves out nc and cnonce, and check() does not hand
	// them over.
	std::string qop      = "auth";
	std::string response;             /* filled by Python */
};

/* The responses of RFC 2617, computed by Python's hashlib. */
void compute_responses(std::vector<Answer *> answers)
{
	// One line per answer with its fields separated by tabs, so no field may hold a tab or a line
	// break. The method is GET for all of them.
	std::string input;
	for (Answer *a : answers)
		input += a->user + "\t" + a->realm + "\t" + a->password + "\tGET\t" + a->uri + "\t" + a->nonce + "\t" +
		         a->nc + "\t" + a->cnonce + "\t" + a->qop + "\n";
	// With a qop the hash covers ha1:nonce:nc:cnonce:qop:ha2, without one only ha1:nonce:ha2. An
	// empty qop is still sent as the last field, so the split yields nine fields either way.
	const char *script =
		"import hashlib, sys\n"
		"md5 = lambda s: hashlib.md5(s.encode()).hexdigest()\n"
		"for line in sys.stdin:\n"
		"    u, r, p, m, uri, n, nc, cn, q = line.rstrip('\\n').split('\\t')\n"
		"    ha1, ha2 = md5(f'{u}:{r}:{p}'), md5(f'{m}:{uri}')\n"
		"    print(md5(f'{ha1}:{n}:{nc}:{cn}:{q}:{ha2}') if q else md5(f'{ha1}:{n}:{ha2}'))\n";
	vantorel_test::process_result run = vantorel_test::run_process({vantorel_test::python_program(), "-c", script}, input);
	ASSERT_EQ(run.exit_code, 0);
	// Python prints one line for each line read, so the responses are matched to the answers by
	// their order alone.
	std::istringstream lines(run.out);
	for (Answer *a : answers)
		ASSERT_TRUE(std::getline(lines, a->response));
}

// Fills a validator field by field, as if an Authorization header had been parsed, and checks it
// against a file the tool wrote. prepare() must come first: the other methods need the configured
// server.
class DigestSite : public AuthSite {
public:
	TempDir     dir;
	// Declared after `dir`, because members are initialised in that order and this one uses its
	// path.
	std::string file = dir.path() + "/digest";

	void prepare()
	{
		// The tool asks for the password and then for its repetition, hence the same line twice on
		// its input.
		run_tool({"htdigest", "-c", file, "Secret", "dana"}, "pw\npw\n");
		run_tool({"htdigest", file, "Other", "olaf"}, "olafpw\nolafpw\n");
		ASSERT_EQ(configure("htdigest", file, "digest"), ret_ok) << errors;
	}

	// The nonce is entered in the server's own table, so a later check() can find it there. The
	// text is copied out before the buffer is released.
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
		// ret_error is neither of the results the tests expect, so a validator that cannot be made
		// never passes for a refusal.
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
		// Set from the rule and not from the answer, so an answer may name another realm than the
		// one announced.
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
	// The three bad answers share the nonce and count of `good` and are checked before it. `good`
	// passes only if a refused answer does not use up the count.
	wrong.nonce        = good.nonce;
	wrong.password     = "Pw";
	unknown_user.nonce = good.nonce;
	unknown_user.user  = "nobody";
	/* olaf is in the file, but for another realm than the rule's. */
	other_realm.nonce    = good.nonce;
	other_realm.user     = "olaf";
	other_realm.realm    = "Other";
	other_realm.password = "olafpw";
	// Accepted answers need nonces of their own: `upper` also carries count 00000001, which would
	// be a replay on the nonce of `good`.
	short_form.nonce     = site.fresh_nonce();
	short_form.qop       = "";
	upper.nonce          = site.fresh_nonce();
	compute_responses({&good, &wrong, &unknown_user, &other_realm, &short_form, &upper});
	// Changed after the computation, so only the spelling of the hexadecimal digits differs:
	// "0a4f" becomes "0A4F" and must still match.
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
	// Has a correct response like the others, but the server never issued this nonce.
	made_up.nonce = "0123456789abcdef0123456789abcdef";
	first.nonce   = site.fresh_nonce();
	replay        = first;
	second        = first;
	second.nc     = "00000002";
	older         = first;
	older.nc      = "00000001";
	// Another cnonce gives another response than that of `first`, so the refusal has to come from
	// the count and not from a repeated text.
	older.cnonce  = "another";
	once.nonce    = site.fresh_nonce();
	once.qop      = "";
	// Issued now but not used until after the clean-up, so age is the reason for its refusal.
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
	// Added after the site was configured; without -c the earlier users stay in the file.
	run_tool({"htdigest", site.file, "Secret", "erin"}, "erinpw\nerinpw\n");
	next_second();

	Answer erin;
	erin.user     = "erin";
	erin.password = "erinpw";
	erin.nonce    = site.fresh_nonce();
	compute_responses({&erin});
	EXPECT_EQ(site.check(erin), ret_ok);
}

} // namespace
