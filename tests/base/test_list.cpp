/* Intrusive list: link operations, the stable merge sort, wrapped pointers. */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/list.h"

namespace {

struct Entry {
	vantorel_list_t link;
	int key;
	int order;             /* position before sorting, to see stability */
};

int cmp_key(vantorel_list_t *a, vantorel_list_t *b)
{
	return VANTOREL_LIST_ENTRY(a, Entry, link)->key - VANTOREL_LIST_ENTRY(b, Entry, link)->key;
}

/* Walks the list both ways, checking that every prev mirrors its next,
 * and answers the (key, order) pairs front to back. */
std::vector<std::pair<int, int>> contents(vantorel_list_t *head)
{
	std::vector<std::pair<int, int>> out;
	vantorel_list_t *i;
	vantorel_list_for_each(i, head) {
		EXPECT_EQ(i->next->prev, i);
		EXPECT_EQ(i->prev->next, i);
		Entry *e = VANTOREL_LIST_ENTRY(i, Entry, link);
		out.emplace_back(e->key, e->order);
	}
	size_t backwards = 0;
	vantorel_list_for_each_reverse(i, head)
		backwards++;
	EXPECT_EQ(backwards, out.size());
	return out;
}

} // namespace

TEST(List, LinkOperationsKeepOrderAndCount)
{
	vantorel_list_t head = VANTOREL_LIST_HEAD_INIT(head);
	EXPECT_TRUE(vantorel_list_empty(&head));

	Entry e[4] = {};
	for (int i = 0; i < 4; i++)
		e[i].key = i;
	vantorel_list_add(&e[1].link, &head);      /* 1 */
	vantorel_list_add(&e[0].link, &head);      /* 0 1 */
	vantorel_list_add_tail(&e[2].link, &head); /* 0 1 2 */
	vantorel_list_add_tail(&e[3].link, &head); /* 0 1 2 3 */
	EXPECT_FALSE(vantorel_list_empty(&head));

	size_t len = 99;
	EXPECT_EQ(vantorel_list_get_len(&head, &len), ret_ok);
	EXPECT_EQ(len, 4u);
	EXPECT_EQ(contents(&head), (std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {2, 0}, {3, 0}}));

	vantorel_list_del(&e[1].link);
	vantorel_list_del(&e[3].link);
	EXPECT_EQ(contents(&head), (std::vector<std::pair<int, int>>{{0, 0}, {2, 0}}));
	/* An unlinked link is a list of its own: unlinking it again is harmless. */
	EXPECT_TRUE(vantorel_list_empty(&e[1].link));
	vantorel_list_del(&e[1].link);
	EXPECT_EQ(contents(&head).size(), 2u);

	vantorel_list_del(&e[0].link);
	vantorel_list_del(&e[2].link);
	EXPECT_TRUE(vantorel_list_empty(&head));
	EXPECT_EQ(vantorel_list_get_len(&head, &len), ret_ok);
	EXPECT_EQ(len, 0u);
}

/* Sizes around the powers of two that the run doubling crosses, with few
 * distinct keys so that most elements tie: the result must equal a stable
 * sort of the same sequence. */
TEST(List, SortIsStableAgainstReference)
{
	std::mt19937 rng(12345);
	const int sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 257, 1000};
	for (int size : sizes) {
		for (int key_range : {1, 3, 1000}) {
			SCOPED_TRACE(testing::Message() << "size " << size << ", keys " << key_range);
			std::vector<Entry> entries(size);
			vantorel_list_t head;
			vantorel_list_init(&head);
			std::vector<std::pair<int, int>> expected;
			for (int i = 0; i < size; i++) {
				entries[i].key = int(rng() % key_range);
				entries[i].order = i;
				vantorel_list_add_tail(&entries[i].link, &head);
				expected.emplace_back(entries[i].key, i);
			}
			std::stable_sort(expected.begin(), expected.end(),
			                 [](auto &a, auto &b) { return a.first < b.first; });

			vantorel_list_sort(&head, cmp_key);
			EXPECT_EQ(contents(&head), expected);
		}
	}
}

TEST(List, SortOfEmptyAndSingleListChangesNothing)
{
	vantorel_list_t head;
	vantorel_list_init(&head);
	vantorel_list_sort(&head, cmp_key);
	EXPECT_EQ(head.next, &head);
	EXPECT_EQ(head.prev, &head);

	Entry one = {};
	vantorel_list_add(&one.link, &head);
	vantorel_list_sort(&head, cmp_key);
	EXPECT_EQ(head.next, &one.link);
	EXPECT_EQ(head.prev, &one.link);
	EXPECT_EQ(one.link.next, &head);
	EXPECT_EQ(one.link.prev, &head);
}

namespace {
int freed_count;
void count_free(void *object)
{
	freed_count++;
	free(object);
}
} // namespace

TEST(List, ContentItemsOrderAndRelease)
{
	vantorel_list_t head;
	vantorel_list_init(&head);

	int *a = static_cast<int *>(malloc(sizeof(int)));
	int *b = static_cast<int *>(malloc(sizeof(int)));
	int *c = static_cast<int *>(malloc(sizeof(int)));
	ASSERT_EQ(vantorel_list_add_content(&head, b), ret_ok);
	ASSERT_EQ(vantorel_list_add_content(&head, a), ret_ok);
	ASSERT_EQ(vantorel_list_add_tail_content(&head, NULL), ret_ok);
	ASSERT_EQ(vantorel_list_add_tail_content(&head, c), ret_ok);

	std::vector<void *> seen;
	vantorel_list_t *i;
	vantorel_list_for_each(i, &head)
		seen.push_back(VANTOREL_LIST_ITEM_INFO(i));
	EXPECT_EQ(seen, (std::vector<void *>{a, b, NULL, c}));

	/* The simple variant releases the object with free(). */
	EXPECT_EQ(vantorel_list_content_free_item_simple(head.next), ret_ok);
	size_t len = 0;
	vantorel_list_get_len(&head, &len);
	EXPECT_EQ(len, 3u);

	/* One call per non-null object, and the head ends empty. */
	freed_count = 0;
	EXPECT_EQ(vantorel_list_content_free(&head, count_free), ret_ok);
	EXPECT_EQ(freed_count, 2);
	EXPECT_TRUE(vantorel_list_empty(&head));
	EXPECT_EQ(head.prev, &head);
}

TEST(List, ContentFreeItemWithoutFunctionKeepsObject)
{
	vantorel_list_t head;
	vantorel_list_init(&head);
	int object = 7;
	ASSERT_EQ(vantorel_list_add_content(&head, &object), ret_ok);
	EXPECT_EQ(vantorel_list_content_free_item(head.next, NULL), ret_ok);
	EXPECT_TRUE(vantorel_list_empty(&head));
	EXPECT_EQ(object, 7);
}
