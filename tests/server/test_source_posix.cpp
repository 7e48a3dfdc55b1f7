/* An interpreter's "change_user" names a user of the system: on POSIX
 * systems the superuser is always there. */
#include <gtest/gtest.h>

#include "server/source.h"
#include "tests/base/config_tree.h"

using vantorel_test::Tree;

TEST(Source, ChangeUserTakesTheUsersId)
{
	Tree tree;
	ASSERT_EQ(tree.parse("source!1!host = 127.0.0.1:8001\nsource!1!interpreter = /usr/bin/app\n"
	                     "source!1!change_user = root\n"), ret_ok);
	vantorel_config_node_t *node = NULL;
	ASSERT_EQ(vantorel_config_node_get(&tree.root, "source!1", &node), ret_ok);

	vantorel_source_interpreter_t *src = NULL;
	ASSERT_EQ(vantorel_source_interpreter_new(&src), ret_ok);
	ASSERT_EQ(vantorel_source_interpreter_configure(src, node), ret_ok);
	EXPECT_EQ(src->change_user, 0);
	EXPECT_EQ(vantorel_source_free(VANTOREL_SOURCE(src)), ret_ok);
}
