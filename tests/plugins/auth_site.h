/* Helpers of the password-file validator tests: a site whose rule asks
 * one validator, logins tried against it, and lines the standard tools
 * wrote. */
#ifndef VANTOREL_TESTS_PLUGINS_AUTH_SITE_H
#define VANTOREL_TESTS_PLUGINS_AUTH_SITE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bogotime.h"
#include "server/validator.h"
#include "tests/plugins/plugin_test.h"

namespace vantorel_test {

/* Written by the tools for these passwords. */
inline const std::string apr1_line = "alice:$apr1$DU/ClmBN$Lsv/UxKHHlYB.WM3U3Erw1";  /* "open sesame" */
inline const std::string sha_line  = "bob:{SHA}1eoPQKJdfjptqy32RksqCHLriAo=";        /* "b0b:colon" */
inline const std::string md5_line  = "carl:$1$Xy7Zq1Ab$yAxmDmFBUNWF9.vG.Aa/6.";       /* "md5 pass" */
inline const std::string ha1_line  = "dana:Secret:b6f04587fbf7b2628383a35d5eeaaf5a";   /* "pw" */

inline std::string auth_rule(const std::string &validator, const std::string &file, const std::string &methods)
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
inline void next_second(int seconds = 1)
{
	vantorel_bogonow_now += seconds;
}

struct Login {
	const char *user;
	const char *passwd;
	ret_t       expected;
};

inline void expect_logins(AuthSite &site, const std::vector<Login> &logins)
{
	for (const Login &l : logins)
		EXPECT_EQ(site.basic(l.user, l.passwd), l.expected) << l.user << " / '" << l.passwd << "'";
}

} // namespace vantorel_test

#endif
