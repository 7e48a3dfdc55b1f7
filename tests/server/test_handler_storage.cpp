/* Handler records from the thread's slab: zeroed, reused after their
 * release through vantorel_handler_free, from the heap beyond a slot or
 * a full slab, and records a plug-in allocated itself still released
 * with the heap. */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "server/handler.h"
#include "server/handler_storage.h"

namespace {

// Takes and releases handler memory and uses the in-use count to tell slab slots from heap blocks,
// because heap blocks leave it unchanged. Raw records are made into minimal handlers before they
// go through vantorel_handler_free; those that stay raw go straight back to the storage. The count
// must return to where it began, since later tests on the same thread share the slab.
ret_t free_nothing(void *)
{
	return ret_ok;
}

vantorel_handler_t *handler_in(void *record)
{
	auto *hdl = static_cast<vantorel_handler_t *>(record);
	EXPECT_EQ(vantorel_handler_init_base(hdl, NULL, NULL, NULL), ret_ok);
	hdl->module.free = free_nothing;
	return hdl;
}

TEST(HandlerStorage, AReleasedRecordIsTheNextOneZeroed)
{
	cuint_t before = vantorel_handler_storage_in_use();
	void *first = vantorel_handler_storage_take(200);
	ASSERT_NE(first, nullptr);
	EXPECT_EQ(vantorel_handler_storage_in_use(), before + 1);
	// Dirties the record, so that the zeros found later must come from the storage.
	memset(first, 0xab, 200);
	EXPECT_EQ(vantorel_handler_free(handler_in(first)), ret_ok);
	EXPECT_EQ(vantorel_handler_storage_in_use(), before);

	// Asks for more than the first time: the same slot must serve both sizes, and bytes 200 to 299
	// must be zero too.
	auto *again = static_cast<unsigned char *>(vantorel_handler_storage_take(300));
	EXPECT_EQ(static_cast<void *>(again), first);
	for (size_t i = 0; i < 300; i++)
		ASSERT_EQ(again[i], 0) << i;
	vantorel_handler_storage_release(again);
}

TEST(HandlerStorage, LargeRecordsAndAFullSlabUseTheHeap)
{
	cuint_t before = vantorel_handler_storage_in_use();
	void *large = vantorel_handler_storage_take(VANTOREL_HANDLER_SLOT_SIZE + 1);
	ASSERT_NE(large, nullptr);
	EXPECT_EQ(vantorel_handler_storage_in_use(), before);

	std::vector<void *> taken;
	// Eight more than the slab holds: the slots run out, the rest come from the heap, and the
	// count stops at VANTOREL_HANDLER_SLOT_COUNT.
	for (size_t i = 0; i < VANTOREL_HANDLER_SLOT_COUNT + 8; i++) {
		taken.push_back(vantorel_handler_storage_take(sizeof(vantorel_handler_t)));
		ASSERT_NE(taken.back(), nullptr);
	}
	EXPECT_EQ(vantorel_handler_storage_in_use(), VANTOREL_HANDLER_SLOT_COUNT);
	/* Whichever place a record came from, the release finds it. */
	for (void *record : taken)
		vantorel_handler_free(handler_in(record));
	vantorel_handler_free(handler_in(large));
	// Zero, not an earlier reading: this also needs every test before it on this thread to have
	// given its slots back.
	EXPECT_EQ(vantorel_handler_storage_in_use(), 0u);
}

TEST(HandlerStorage, APlugInsOwnRecordGoesBackToTheHeap)
{
	void *own = calloc(1, 128);
	ASSERT_NE(own, nullptr);
	cuint_t before = vantorel_handler_storage_in_use();
	EXPECT_EQ(vantorel_handler_free(handler_in(own)), ret_ok);
	EXPECT_EQ(vantorel_handler_storage_in_use(), before);
}

TEST(HandlerStorage, EachThreadHasItsOwnSlab)
{
	void *mine = vantorel_handler_storage_take(64);
	void *theirs = NULL;
	std::thread t([&] {
		theirs = vantorel_handler_storage_take(64);
		vantorel_handler_storage_release(theirs);
	});
	// The join must come before the comparison, as the other thread writes `theirs` without a
	// lock. That record is already released, so only its address is used.
	t.join();
	EXPECT_NE(mine, theirs);
	vantorel_handler_storage_release(mine);
}

} // namespace
