/* The administration's view of kept-alive connections that rest without
 * their record: they are listed with their number and address, and can
 * be told to end like any other, over a real engine and real clients. */
#include <string>

#include <gtest/gtest.h>

#include "admin/connection_info.h"
#include "server/connection_idle_private.h"
#include "server/server_start.h"
#include "tests/server/engine_test.h"
#include "tests/server/server_test.h"

using namespace vantorel_test;

namespace {

// Runs a real engine with two clients, one resting after a full reply and one halfway through its
// request, and checks how both are listed. Listing owns the records and frees them even when a
// failed ASSERT leaves the test early. The engine is halted while its state is read, then resumed
// so that the ending can take effect.
struct Listing {
	vantorel_list_t head;
	Listing() { vantorel_list_init(&head); }
	~Listing()
	{
		vantorel_list_t *i, *tmp;
		vantorel_list_for_each_safe(i, tmp, &head) {
			vantorel_list_del(i);
			vantorel_connection_info_free(VANTOREL_CONNECTION_INFO(i));
		}
	}
};

TEST_F(Engine, RestingConnectionsAreListedAndCanBeToldToEnd)
{
	ASSERT_NO_FATAL_FAILURE(start());
	Client resting(port), busy(port);
	resting.send_all(get("/"));
	ASSERT_EQ(resting.read_response().body, "hello\n");
	// The request stops inside "HTTP", so this connection cannot be answered until the rest is
	// sent at the end.
	busy.send_all("GET /fixed/3 HT");

	halt();
	cuint_t count = 0, records = 0;
	ASSERT_EQ(vantorel_thread_get_record_counts(thd, &count, &records), ret_ok);
	// An ASSERT, because the next statement dereferences the earliest resting connection.
	ASSERT_EQ(count, 1u);
	const std::string resting_id = std::to_string(vantorel_idle::resting_of(thd)->earliest()->id);
	Listing list;
	ASSERT_EQ(vantorel_connection_info_list_thread(&list.head, thd, NULL), ret_ok);
	std::string records_text;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &list.head) {
		Buf record;
		vantorel_connection_info_build_record(VANTOREL_CONNECTION_INFO(i), &record.b);
		records_text += record.s();
	}
	EXPECT_NE(records_text.find("[id=" + resting_id + ",phase=Reading header,rx=0,tx=0,ip=127.0.0.1]"),
	          std::string::npos) << records_text;
	// One match at 0 and another from 1 onwards prove at least two records.
	EXPECT_EQ(records_text.find("[id="), 0u);
	EXPECT_NE(records_text.find("[id=", 1), std::string::npos) << "both are listed: " << records_text;

	EXPECT_EQ(vantorel_server_del_connection(srv, resting_id.c_str()), ret_ok);
	resume();
	EXPECT_TRUE(resting.sees_end()) << "the resting connection was ended";
	busy.send_all("TP/1.1\r\nHost: a\r\n\r\n");
	EXPECT_EQ(busy.read_response().body, pattern(0, 3)) << "the other goes on";
}

} // namespace
