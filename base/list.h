/* Intrusive circular doubly linked list.
 *
 * A record that lives in a list embeds a vantorel_list_t, and
 * VANTOREL_LIST_ENTRY finds the record from a link pointer wherever the
 * link stands in it (the records of this tree put it first).  A separate
 * link serves as the head of each list; an empty list is a head whose
 * `next` and `prev` point to the head itself.
 *
 * Objects that do not embed a link are listed through heap-allocated
 * items (vantorel_list_item_t) that the *_content operations own.
 *
 * Nothing here locks: a list belongs to one thread or to its owner's lock.
 *
 * This header is part of the C interface: it must stay valid C11 and C++. */
#ifndef VANTOREL_LIST_H
#define VANTOREL_LIST_H

#include <stddef.h>
#include "base/common.h"

VANTOREL_BEGIN_C_DECLS

typedef struct vantorel_list {
	struct vantorel_list *next;
	struct vantorel_list *prev;
} vantorel_list_t;

typedef struct {
	vantorel_list_t  list;
	void            *info;
} vantorel_list_item_t;

typedef void (*vantorel_list_free_func) (void *info);

/* Comparison for vantorel_list_sort: negative, zero or positive. */
typedef int (*vantorel_list_cmp_func_t) (vantorel_list_t *a, vantorel_list_t *b);

/* The record of type `type` whose member `member` is the link `link`:
 * VANTOREL_LIST_ENTRY(i, vantorel_connection_t, list_node). */
#define VANTOREL_LIST_ENTRY(link, type, member) \
	((type *) (void *) ((char *) (link) - offsetof (type, member)))

#define VANTOREL_LIST(l)           ((vantorel_list_t *)(l))
#define VANTOREL_LIST_ITEM(l)      VANTOREL_LIST_ENTRY (l, vantorel_list_item_t, list)
#define VANTOREL_LIST_ITEM_INFO(l) (VANTOREL_LIST_ITEM(l)->info)

/* Static initialiser of a head: VANTOREL_LIST_HEAD_INIT(my_head). */
#define VANTOREL_LIST_HEAD_INIT(name) { &(name), &(name) }

/* Walk the links after `head`; `i` must not be unlinked inside the loop. */
#define vantorel_list_for_each(i, head) \
	for ((i) = (head)->next; (i) != (head); (i) = (i)->next)

/* Walk the links after `head`, allowing `i` to be unlinked (and released)
 * inside the loop; `tmp` holds the next link. */
#define vantorel_list_for_each_safe(i, tmp, head) \
	for ((i) = (head)->next, (tmp) = (i)->next; (i) != (head); (i) = (tmp), (tmp) = (i)->next)

/* Walk the links from last to first. */
#define vantorel_list_for_each_reverse(i, head) \
	for ((i) = (head)->prev; (i) != (head); (i) = (i)->prev)

static inline void
vantorel_list_init (vantorel_list_t *head)
{
	head->next = head;
	head->prev = head;
}

static inline void
vantorel_list_link_between (vantorel_list_t *link, vantorel_list_t *prev, vantorel_list_t *next)
{
	next->prev = link;
	link->next = next;
	link->prev = prev;
	prev->next = link;
}

/* Insert `link` right after `head` (at the front). */
static inline void
vantorel_list_add (vantorel_list_t *link, vantorel_list_t *head)
{
	vantorel_list_link_between (link, head, head->next);
}

/* Insert `link` right before `head` (at the end). */
static inline void
vantorel_list_add_tail (vantorel_list_t *link, vantorel_list_t *head)
{
	vantorel_list_link_between (link, head->prev, head);
}

/* Unlink `link` from its list.  The link is left pointing at itself, so a
 * second unlink or an emptiness test on it is harmless. */
static inline void
vantorel_list_del (vantorel_list_t *link)
{
	link->next->prev = link->prev;
	link->prev->next = link->next;
	link->next = link;
	link->prev = link;
}

/* Non-zero when the list anchored at `head` is empty. */
static inline int
vantorel_list_empty (const vantorel_list_t *head)
{
	return head->next == head;
}

VANTOREL_EXPORT ret_t vantorel_list_get_len  (vantorel_list_t *head, size_t *len);

/* Stable in-place merge sort; allocates nothing. */
VANTOREL_EXPORT void  vantorel_list_sort     (vantorel_list_t *head, vantorel_list_cmp_func_t cmp);

/* Lists of wrapped pointers. */
VANTOREL_EXPORT ret_t vantorel_list_add_content              (vantorel_list_t *head, void *object);
VANTOREL_EXPORT ret_t vantorel_list_add_tail_content         (vantorel_list_t *head, void *object);
VANTOREL_EXPORT ret_t vantorel_list_content_free_item        (vantorel_list_t *item, vantorel_list_free_func free_func);
VANTOREL_EXPORT ret_t vantorel_list_content_free_item_simple (vantorel_list_t *item);
VANTOREL_EXPORT ret_t vantorel_list_content_free             (vantorel_list_t *head, vantorel_list_free_func free_func);

VANTOREL_END_C_DECLS

#endif /* VANTOREL_LIST_H */
