/* Out-of-line list operations: length, the stable merge sort and the
 * lists of wrapped pointers.  The link operations themselves are inline
 * in list.h. */
#include "base/list.h"

#include <stdlib.h>

ret_t vantorel_list_get_len(vantorel_list_t *head, size_t *len)
{
	VANTOREL_RETURN_IF_FAIL(head != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(len != NULL, ret_error);

	size_t count = 0;
	for (vantorel_list_t *i = head->next; i != head; i = i->next)
		count++;
	*len = count;
	return ret_ok;
}

/* Bottom-up merge sort on the ring of elements, the head taken out.
 *
 * Each pass walks the ring and merges adjacent runs of `run` elements;
 * `run` doubles after each pass, and a pass that needed at most one merge
 * leaves the ring sorted.  Within a merge the left run wins ties, which
 * keeps the sort stable.  No memory is allocated and no recursion used. */
void vantorel_list_sort(vantorel_list_t *head, vantorel_list_cmp_func_t cmp)
{
	if (head == NULL || cmp == NULL) {
		VANTOREL_PRINT_PRECONDITION("head != NULL && cmp != NULL");
		return;
	}
	if (head->next == head || head->next == head->prev)
		return;

	/* Detach the head: the elements close into a ring of their own. */
	vantorel_list_t *ring = head->next;
	head->prev->next = head->next;
	head->next->prev = head->prev;

	for (size_t run = 1;; run *= 2) {
		vantorel_list_t *start = ring;  /* first element of this pass */
		vantorel_list_t *left  = ring;
		vantorel_list_t *tail  = NULL;  /* last element merged so far */
		size_t merges = 0;

		ring = NULL;
		while (left != NULL) {
			merges++;

			/* The right run starts `run` elements further on, or
			 * does not exist when the ring wraps around first. */
			vantorel_list_t *right = left;
			size_t left_size = 0;
			for (size_t i = 0; i < run; i++) {
				left_size++;
				right = (right->next == start) ? NULL : right->next;
				if (right == NULL)
					break;
			}
			size_t right_size = run;

			while (left_size > 0 || (right_size > 0 && right != NULL)) {
				vantorel_list_t *taken;
				if (left_size > 0 &&
				    !(right_size > 0 && right != NULL && cmp(left, right) > 0)) {
					taken = left;
					left = left->next;
					left_size--;
					if (left == start)
						left = NULL;
				} else {
					taken = right;
					right = right->next;
					right_size--;
					if (right == start)
						right = NULL;
				}

				if (tail != NULL)
					tail->next = taken;
				else
					ring = taken;
				taken->prev = tail;
				tail = taken;
			}

			left = right;
		}

		/* Close the ring again for the next pass. */
		tail->next = ring;
		ring->prev = tail;

		if (merges <= 1)
			break;
	}

	/* Put the head back in front of the first element. */
	head->next = ring;
	head->prev = ring->prev;
	ring->prev->next = head;
	ring->prev = head;
}

static ret_t add_item(vantorel_list_t *head, void *object, bool at_tail)
{
	VANTOREL_RETURN_IF_FAIL(head != NULL, ret_error);

	vantorel_list_item_t *n = static_cast<vantorel_list_item_t *>(malloc(sizeof(vantorel_list_item_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	n->info = object;
	if (at_tail)
		vantorel_list_add_tail(&n->list, head);
	else
		vantorel_list_add(&n->list, head);
	return ret_ok;
}

ret_t vantorel_list_add_content(vantorel_list_t *head, void *object)
{
	return add_item(head, object, false);
}

ret_t vantorel_list_add_tail_content(vantorel_list_t *head, void *object)
{
	return add_item(head, object, true);
}

ret_t vantorel_list_content_free_item(vantorel_list_t *item, vantorel_list_free_func free_func)
{
	VANTOREL_RETURN_IF_FAIL(item != NULL, ret_error);

	vantorel_list_del(item);
	if (free_func != NULL && VANTOREL_LIST_ITEM_INFO(item) != NULL)
		free_func(VANTOREL_LIST_ITEM_INFO(item));
	free(item);
	return ret_ok;
}

ret_t vantorel_list_content_free_item_simple(vantorel_list_t *item)
{
	VANTOREL_RETURN_IF_FAIL(item != NULL, ret_error);

	vantorel_list_del(item);
	free(VANTOREL_LIST_ITEM_INFO(item));
	free(item);
	return ret_ok;
}

ret_t vantorel_list_content_free(vantorel_list_t *head, vantorel_list_free_func free_func)
{
	VANTOREL_RETURN_IF_FAIL(head != NULL, ret_error);

	vantorel_list_t *i, *tmp;
	vantorel_list_for_each_safe(i, tmp, head) {
		vantorel_list_content_free_item(i, free_func);
	}
	vantorel_list_init(head);
	return ret_ok;
}
