/* The "file" handler and what only POSIX systems put under a document
 * root: pipes and symbolic links. */
#include <gtest/gtest.h>

#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/plugins/file_handler_test.h"
#include "tests/support/support.h"

using namespace vantorel_test;

/* Pipes and symbolic links are POSIX things. */
TEST(FileHandler, OnlyRegularFilesAreServed)
{
	FileSite site;
	ASSERT_EQ(site.read_result, ret_ok) << site.errors;
	std::string fifo = site.root() + "/pipe";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);

	Exchange x(site, get("/pipe"));
	Answer a = x.run();
	EXPECT_EQ(a.init, ret_error);
	EXPECT_EQ(a.status, 403);

	Exchange missing(site, get("/nothing-here.txt"));
	Answer m = missing.run();
	EXPECT_EQ(m.init, ret_error);
	EXPECT_EQ(m.status, 404);
}

TEST(FileHandler, LinksOutOfTheRootAreRefusedWhenTheRuleSaysSo)
{
	for (bool refuse : {false, true}) {
		FileSite site(refuse ? "handler!refuse_outside_links = 1\n" : "");
		ASSERT_EQ(site.read_result, ret_ok) << site.errors;
		site.write("inside.txt", "inside");
		ASSERT_EQ(symlink((site.outside() + "/secret").c_str(), (site.root() + "/out").c_str()), 0);
		ASSERT_EQ(symlink("inside.txt", (site.root() + "/in").c_str()), 0);
		ASSERT_EQ(symlink(site.outside().c_str(), (site.root() + "/updir").c_str()), 0);

		Exchange out(site, get("/out"));
		Answer o = out.run();
		Exchange updir(site, get("/updir/secret"));
		Answer u = updir.run();
		Exchange in(site, get("/in"));
		Answer i = in.run();

		EXPECT_EQ(i.body, "inside");
		if (refuse) {
			EXPECT_EQ(o.status, 403);
			EXPECT_EQ(u.status, 403);
			EXPECT_EQ(o.body, "");
		} else {
			/* Off by default, as in common servers: the site's own links. */
			EXPECT_EQ(o.status, 200);
			EXPECT_EQ(o.body, "the secret outside the root\n");
		}
	}
}
