/* Threaded AVL tree keyed by buffers.
 *
 * Insertion and deletion remember the nodes they pass on a fixed array
 * instead of parent pointers; 45 entries are enough for any tree whose
 * size fits in 32 bits.  Threads (the `left`/`right` pointers of a node
 * without that child) lead to the in-order neighbours, which is what lets
 * the walk and the release run without recursion or a stack. */
#include "base/avl.h"

#include <stdlib.h>
#include <string.h>

namespace {

using node_t = vantorel_avl_node_t;

constexpr int max_path = 45;

/* The flag means the reverse of its name: false (the default) ignores
 * ASCII case, true compares exactly. */
int compare(const vantorel_avl_t *avl, vantorel_buffer_t *a, vantorel_buffer_t *b)
{
	return avl->case_insensitive ? vantorel_buffer_cmp_buf(a, b)
	                             : vantorel_buffer_case_cmp_buf(a, b);
}

node_t *first_node(node_t *node)
{
	while (node->left_child)
		node = node->left;
	return node;
}

node_t *last_node(node_t *node)
{
	while (node->right_child)
		node = node->right;
	return node;
}

node_t *next_node(node_t *node)
{
	return node->right_child ? first_node(node->right) : node->right;
}

/* A rotated subtree takes the old one's place under `parent`, or at the
 * root when there is no parent. */
void replace_child(vantorel_avl_t *avl, node_t *parent, bool on_left, node_t *subtree)
{
	if (parent == NULL)
		avl->root = subtree;
	else if (on_left)
		parent->left = subtree;
	else
		parent->right = subtree;
}

/* Rotate `a` left around its right child `b`; `b` takes `a`'s place. */
node_t *rotate_left(node_t *a)
{
	node_t *b = a->right;

	if (b->left_child) {
		a->right = b->left;
	} else {
		a->right_child = false;  /* a->right stays as the thread to b */
		b->left_child = true;
	}
	b->left = a;

	int a_bal = a->balance;
	int b_bal = b->balance;
	if (b_bal <= 0) {
		b->balance = int16_t(a_bal >= 1 ? b_bal - 1 : a_bal + b_bal - 2);
		a->balance = int16_t(a_bal - 1);
	} else {
		b->balance = int16_t(a_bal <= b_bal ? a_bal - 2 : b_bal - 1);
		a->balance = int16_t(a_bal - b_bal - 1);
	}
	return b;
}

/* Rotate `a` right around its left child `b`; `b` takes `a`'s place. */
node_t *rotate_right(node_t *a)
{
	node_t *b = a->left;

	if (b->right_child) {
		a->left = b->right;
	} else {
		a->left_child = false;  /* a->left stays as the thread to b */
		b->right_child = true;
	}
	b->right = a;

	int a_bal = a->balance;
	int b_bal = b->balance;
	if (b_bal <= 0) {
		b->balance = int16_t(a_bal < b_bal ? b_bal + 1 : a_bal + 2);
		a->balance = int16_t(a_bal - b_bal + 1);
	} else {
		b->balance = int16_t(a_bal < 0 ? b_bal + 1 : a_bal + b_bal + 2);
		a->balance = int16_t(a_bal + 1);
	}
	return b;
}

node_t *rebalance(node_t *node)
{
	if (node->balance < -1) {
		if (node->left->balance > 0)
			node->left = rotate_left(node->left);
		return rotate_right(node);
	}
	if (node->balance > 1) {
		if (node->right->balance < 0)
			node->right = rotate_right(node->right);
		return rotate_left(node);
	}
	return node;
}

bool is_left_child(const node_t *parent, const node_t *node)
{
	return parent != NULL && parent->left_child && parent->left == node;
}

ret_t vantorel_avl_node_new(node_t **node, vantorel_buffer_t *key, void *value)
{
	node_t *n = static_cast<node_t *>(calloc(1, sizeof(node_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_buffer_init(&n->id);
	ret_t ret = vantorel_buffer_add_buffer(&n->id, key);
	if (ret != ret_ok) {
		vantorel_buffer_mrproper(&n->id);
		free(n);
		return ret;
	}
	n->value = value;
	*node = n;
	return ret_ok;
}

void node_free(node_t *node)
{
	vantorel_buffer_mrproper(&node->id);
	free(node);
}

node_t *find(vantorel_avl_t *avl, vantorel_buffer_t *key)
{
	node_t *node = avl->root;
	while (node != NULL) {
		int c = compare(avl, key, &node->id);
		if (c == 0)
			return node;
		if (c < 0)
			node = node->left_child ? node->left : NULL;
		else
			node = node->right_child ? node->right : NULL;
	}
	return NULL;
}

} // namespace

/* ------------------------------------------------------------ life cycle */

ret_t vantorel_avl_new(vantorel_avl_t **avl)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);

	vantorel_avl_t *n = static_cast<vantorel_avl_t *>(malloc(sizeof(vantorel_avl_t)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_avl_init(n);
	*avl = n;
	return ret_ok;
}

ret_t vantorel_avl_init(vantorel_avl_t *avl)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);

	avl->root = NULL;
	avl->case_insensitive = false;
	return ret_ok;
}

ret_t vantorel_avl_set_case(vantorel_avl_t *avl, vantorel_boolean_t case_insensitive)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);

	avl->case_insensitive = case_insensitive;
	return ret_ok;
}

ret_t vantorel_avl_mrproper(vantorel_avl_t *avl, vantorel_func_free_t free_value)
{
	if (avl == NULL || avl->root == NULL)
		return ret_ok;

	/* In order, through the threads: the successor of a node is found
	 * before the node goes, and lies after it. */
	node_t *node = first_node(avl->root);
	while (node != NULL) {
		node_t *following = next_node(node);
		if (free_value != NULL && node->value != NULL)
			free_value(node->value);
		node_free(node);
		node = following;
	}
	avl->root = NULL;
	return ret_ok;
}

ret_t vantorel_avl_free(vantorel_avl_t *avl, vantorel_func_free_t free_value)
{
	if (avl == NULL)
		return ret_ok;

	vantorel_avl_mrproper(avl, free_value);
	free(avl);
	return ret_ok;
}

/* ------------------------------------------------------ add, get, delete */

ret_t vantorel_avl_add(vantorel_avl_t *avl, vantorel_buffer_t *key, void *value)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	if (key->len == 0)
		return ret_error;

	if (avl->root == NULL)
		return vantorel_avl_node_new(&avl->root, key, value);

	/* Descend to the missing child where the key belongs. */
	node_t *path[max_path];
	int depth = 0;
	node_t *parent = avl->root;
	int c;
	for (;;) {
		c = compare(avl, key, &parent->id);
		if (c == 0)
			return ret_error;
		if (depth == max_path) {
			VANTOREL_SHOULDNT_HAPPEN();
			return ret_error;
		}
		path[depth++] = parent;

		if (c < 0) {
			if (!parent->left_child)
				break;
			parent = parent->left;
		} else {
			if (!parent->right_child)
				break;
			parent = parent->right;
		}
	}

	node_t *n = NULL;
	ret_t ret = vantorel_avl_node_new(&n, key, value);
	if (ret != ret_ok)
		return ret;

	/* The new leaf takes over the parent's thread on its side and
	 * threads back to the parent on the other. */
	if (c < 0) {
		n->left = parent->left;
		n->right = parent;
		parent->left = n;
		parent->left_child = true;
		parent->balance--;
	} else {
		n->right = parent->right;
		n->left = parent;
		parent->right = n;
		parent->right_child = true;
		parent->balance++;
	}

	/* Walk back up while the subtree below grew. */
	node_t *node = path[--depth];
	for (;;) {
		node_t *up = depth > 0 ? path[depth - 1] : NULL;
		bool on_left = is_left_child(up, node);

		if (node->balance < -1 || node->balance > 1) {
			node = rebalance(node);
			replace_child(avl, up, on_left, node);
		}
		if (node->balance == 0 || up == NULL)
			break;

		up->balance += on_left ? -1 : 1;
		node = up;
		depth--;
	}
	return ret_ok;
}

ret_t vantorel_avl_get(vantorel_avl_t *avl, vantorel_buffer_t *key, void **value)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	if (key->len == 0)
		return ret_error;

	node_t *node = find(avl, key);
	if (node == NULL)
		return ret_not_found;
	if (value != NULL)
		*value = node->value;
	return ret_ok;
}

ret_t vantorel_avl_del(vantorel_avl_t *avl, vantorel_buffer_t *key, void **value)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);
	if (key->len == 0)
		return ret_error;
	if (avl->root == NULL)
		return ret_not_found;

	node_t *path[max_path];
	int depth = 0;
	node_t *node = avl->root;
	for (;;) {
		int c = compare(avl, key, &node->id);
		if (c == 0)
			break;
		if (depth == max_path) {
			VANTOREL_SHOULDNT_HAPPEN();
			return ret_error;
		}
		path[depth++] = node;

		if (c < 0) {
			if (!node->left_child)
				return ret_not_found;
			node = node->left;
		} else {
			if (!node->right_child)
				return ret_not_found;
			node = node->right;
		}
	}

	node_t *parent = depth > 0 ? path[depth - 1] : NULL;
	bool on_left = is_left_child(parent, node);

	if (!node->left_child && !node->right_child) {
		/* A leaf: the parent's pointer on that side becomes the
		 * leaf's thread. */
		if (parent == NULL) {
			avl->root = NULL;
		} else if (on_left) {
			parent->left_child = false;
			parent->left = node->left;
			parent->balance++;
		} else {
			parent->right_child = false;
			parent->right = node->right;
			parent->balance--;
		}
	} else if (!node->left_child || !node->right_child) {
		/* One child: its subtree moves up, and its outermost node on
		 * the deleted side inherits the deleted node's thread. */
		node_t *child;
		if (node->right_child) {
			child = node->right;
			first_node(child)->left = node->left;
		} else {
			child = node->left;
			last_node(child)->right = node->right;
		}
		replace_child(avl, parent, on_left, child);
		if (parent != NULL)
			parent->balance += on_left ? 1 : -1;
	} else {
		/* Two children: the successor (leftmost of the right subtree)
		 * takes the node's place.  Record the way down to it first,
		 * the successor standing in the node's slot of the path. */
		int slot = depth;
		node_t *successor_parent = node;
		node_t *successor = node->right;
		if (depth == max_path) {
			VANTOREL_SHOULDNT_HAPPEN();
			return ret_error;
		}
		depth++;
		while (successor->left_child) {
			if (depth == max_path) {
				VANTOREL_SHOULDNT_HAPPEN();
				return ret_error;
			}
			path[depth++] = successor;
			successor_parent = successor;
			successor = successor->left;
		}
		path[slot] = successor;

		if (successor_parent == node) {
			/* The successor is the right child itself and keeps its
			 * own right subtree: the node's right side shrank. */
			node->balance--;
		} else {
			/* Its parent adopts its right subtree; without one, the
			 * parent's left stays as a thread to the successor. */
			if (successor->right_child)
				successor_parent->left = successor->right;
			else
				successor_parent->left_child = false;
			successor_parent->balance++;

			successor->right_child = true;
			successor->right = node->right;
		}

		last_node(node->left)->right = successor;
		successor->left_child = true;
		successor->left = node->left;
		successor->balance = node->balance;
		replace_child(avl, parent, on_left, successor);
	}

	/* Walk back up while the subtree below shrank. */
	while (depth > 0) {
		node_t *current = path[depth - 1];
		node_t *up = depth > 1 ? path[depth - 2] : NULL;
		bool current_on_left = is_left_child(up, current);

		if (current->balance < -1 || current->balance > 1) {
			current = rebalance(current);
			replace_child(avl, up, current_on_left, current);
		}
		if (current->balance != 0 || up == NULL)
			break;

		up->balance += current_on_left ? 1 : -1;
		depth--;
	}

	if (value != NULL)
		*value = node->value;
	node_free(node);
	return ret_ok;
}

/* Keys given as text are viewed through a buffer that owns nothing. */

ret_t vantorel_avl_add_ptr(vantorel_avl_t *avl, const char *key, void *value)
{
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);

	vantorel_buffer_t fake;
	vantorel_buffer_fake(&fake, key, cuint_t(strlen(key)));
	return vantorel_avl_add(avl, &fake, value);
}

ret_t vantorel_avl_get_ptr(vantorel_avl_t *avl, const char *key, void **value)
{
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);

	vantorel_buffer_t fake;
	vantorel_buffer_fake(&fake, key, cuint_t(strlen(key)));
	return vantorel_avl_get(avl, &fake, value);
}

ret_t vantorel_avl_del_ptr(vantorel_avl_t *avl, const char *key, void **value)
{
	VANTOREL_RETURN_IF_FAIL(key != NULL, ret_error);

	vantorel_buffer_t fake;
	vantorel_buffer_fake(&fake, key, cuint_t(strlen(key)));
	return vantorel_avl_del(avl, &fake, value);
}

/* -------------------------------------------------------------- walking */

ret_t vantorel_avl_while(vantorel_avl_t *avl, vantorel_avl_while_func_t func, void *param,
                         vantorel_buffer_t **key, void ***value)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(func != NULL, ret_error);
	if (avl->root == NULL)
		return ret_ok;

	/* The successor is taken before the call, so the callback may delete
	 * the node it is given. */
	node_t *node = first_node(avl->root);
	while (node != NULL) {
		node_t *following = next_node(node);
		if (key != NULL)
			*key = &node->id;
		if (value != NULL)
			*value = &node->value;

		ret_t ret = func(&node->id, node->value, param);
		if (ret != ret_ok)
			return ret;
		node = following;
	}
	return ret_ok;
}

static ret_t count_node(vantorel_buffer_t *, void *, void *param)
{
	(*static_cast<size_t *>(param))++;
	return ret_ok;
}

ret_t vantorel_avl_len(vantorel_avl_t *avl, size_t *len)
{
	VANTOREL_RETURN_IF_FAIL(len != NULL, ret_error);

	size_t count = 0;
	ret_t ret = vantorel_avl_while(avl, count_node, &count, NULL, NULL);
	*len = count;
	return ret;
}

/* ------------------------------------------------------------ debugging */

namespace {

enum class fault { none, previous, next, balance };

struct subtree_report {
	int   height;
	fault first;  /* first fault in pre-order: the node's own, then left, then right */
};

subtree_report check_subtree(node_t *node)
{
	subtree_report left = {0, fault::none};
	subtree_report right = {0, fault::none};
	if (node->left_child)
		left = check_subtree(node->left);
	if (node->right_child)
		right = check_subtree(node->right);

	fault own = fault::none;
	if (node->left_child && last_node(node->left)->right != node)
		own = fault::previous;
	else if (node->right_child && first_node(node->right)->left != node)
		own = fault::next;
	else if (right.height - left.height != node->balance)
		own = fault::balance;

	subtree_report report;
	report.height = 1 + (left.height > right.height ? left.height : right.height);
	report.first = own != fault::none ? own : left.first != fault::none ? left.first : right.first;
	return report;
}

void print_subtree(node_t *node)
{
	printf("<node key=\"%s\" value=\"%p\">\n", node->id.buf != NULL ? node->id.buf : "", node->value);
	if (node->left_child)
		print_subtree(node->left);
	if (node->right_child)
		print_subtree(node->right);
	printf("</node>\n");
}

} // namespace

ret_t vantorel_avl_check(vantorel_avl_t *avl)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);
	if (avl->root == NULL)
		return ret_ok;

	switch (check_subtree(avl->root).first) {
	case fault::none:
		return ret_ok;
	case fault::previous:
		VANTOREL_PRINT_AT("%s\n", "previous");
		break;
	case fault::next:
		VANTOREL_PRINT_AT("%s\n", "next");
		break;
	case fault::balance:
		VANTOREL_PRINT_AT("%s\n", "Balance");
		break;
	}
	return ret_error;
}

ret_t vantorel_avl_print(vantorel_avl_t *avl)
{
	VANTOREL_RETURN_IF_FAIL(avl != NULL, ret_error);

	if (avl->root == NULL)
		printf("<null />\n");
	else
		print_subtree(avl->root);
	fflush(stdout);
	return ret_ok;
}
