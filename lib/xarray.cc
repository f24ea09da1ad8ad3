// The XArray: cursor layer (xas_*) and the normal layer (xa_*, __xa_*) built
// on it. See include/omvek/xarray.h for the entry encoding and the rules
// readers and writers follow.
#include <omvek/xarray.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>
#include <omvek/string.h>

kmem_cache *radix_tree_node_cachep;

void radix_tree_node_ctor(void *object)
{
	radix_tree_node *node = (radix_tree_node *)object;
	memset(node, 0, sizeof(*node));
	INIT_LIST_HEAD(&node->private_list);
}

void radix_tree_node_rcu_free(rcu_head *head)
{
	radix_tree_node *node = container_of(head, radix_tree_node, rcu);

	// The cache hands nodes out clean, so the next user finds no stale
	// slot or mark.
	memset(node->slots, 0, sizeof(node->slots));
	memset(node->marks, 0, sizeof(node->marks));
	INIT_LIST_HEAD(&node->private_list);
	kmem_cache_free(radix_tree_node_cachep, node);
}

namespace {

void *head_locked(const xarray *xa) { return xa->head; }
void *head_rcu(const xarray *xa) { return READ_ONCE(xa->head); }

void root_mark_set(xarray *xa, xa_mark_t mark) { xa->flags |= XA_MARK_ROOT(mark); }
void root_mark_clear(xarray *xa, xa_mark_t mark) { xa->flags &= ~XA_MARK_ROOT(mark); }

// Head, bounds or restart: the walk starts again from the head.
bool cursor_at_top(const radix_tree_node *node)
{
	return (unsigned long)node <= (unsigned long)XA_CURSOR_RESTART;
}

unsigned long head_maxindex(const void *head)
{
	return xa_is_node(head) ? xa_shift_maxindex(xa_to_node(head)->shift) : 0;
}

void *set_bounds(xa_cursor *xas)
{
	xas->node = XA_CURSOR_BOUNDS;
	return nullptr;
}

// Ends a search whose next candidate index is `next`: past max the cursor
// is left to restart (nothing found in range), otherwise it is at bounds
// with the index on the first position beyond the array's extent.
void *finish_search(xa_cursor *xas, u64 next, unsigned long max)
{
	if (next > max) {
		xas->index = next > ULONG_MAX ? ULONG_MAX : (unsigned long)next;
		xas->node = XA_CURSOR_RESTART;
		return nullptr;
	}
	xas->index = (unsigned long)next;
	return set_bounds(xas);
}

// First index of slot `offset` of `node`; `index` is any index the node
// covers. 64-bit so that running off the top is visible.
u64 slot_start(unsigned long index, const radix_tree_node *node, unsigned int offset)
{
	unsigned int bits = node->shift + XA_CHUNK_SHIFT;
	return (((u64)index >> bits) << bits) + ((u64)offset << node->shift);
}

u64 cursor_max(const xa_cursor *xas)
{
	u64 last = (u64)xas->index + ((u64)(xas->sibs + 1) << xas->shift) - 1;
	return last > ULONG_MAX ? ULONG_MAX : last;
}

void cursor_update(const xa_cursor *xas, radix_tree_node *node)
{
	if (xas->update)
		xas->update(node);
}

void node_free_rcu(radix_tree_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

// Retires a node that has left the tree: its owner hears of it through the
// update callback, and the memory is reused after a grace period.
void cursor_retire(const xa_cursor *xas, radix_tree_node *node)
{
	node->count = 0;
	node->value_count = 0;
	cursor_update(xas, node);
	node_free_rcu(node);
}

// Frees a whole subtree, depth first. Its leaf entries become retry
// entries first, so a reader still inside it starts over from the head.
void cursor_free_nodes(const xa_cursor *xas, radix_tree_node *top)
{
	radix_tree_node *node = top;
	unsigned int offset = 0;

	for (;;) {
		void *entry = node->slots[offset];
		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = 0;
			continue;
		}
		if (entry)
			WRITE_ONCE(node->slots[offset], XA_RETRY);
		offset++;
		while (offset == XA_CHUNK_SIZE) {
			radix_tree_node *parent = node->parent;
			offset = node->offset + 1;
			cursor_retire(xas, node);
			if (node == top)
				return;
			node = parent;
		}
	}
}

// A node for the cursor's current position: taken from the spare chain
// or, without sleeping, from the cache. Linked below the cursor's node
// (if any) at the cursor's offset, but not yet published.
radix_tree_node *cursor_alloc(xa_cursor *xas, unsigned int shift)
{
	radix_tree_node *parent = xas->node;
	radix_tree_node *node = xas->spare;

	if (node) {
		xas->spare = node->parent;
	} else {
		gfp_t gfp = GFP_NOWAIT | __GFP_NOWARN;
		if (xas->array->flags & XA_ACCOUNT)
			gfp |= __GFP_ACCOUNT;
		node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (!node) {
			xas_set_err(xas, -ENOMEM);
			return nullptr;
		}
	}
	node->shift = shift;
	node->count = 0;
	node->value_count = 0;
	node->array = xas->array;
	if (parent) {
		node->offset = xas->offset;
		parent->count++;
		cursor_update(xas, parent);
	} else {
		node->offset = 0;
	}
	node->parent = parent;
	return node;
}

void *cursor_descend(xa_cursor *xas, radix_tree_node *node)
{
	unsigned int offset = (xas->index >> node->shift) & XA_CHUNK_MASK;
	void *entry = READ_ONCE(node->slots[offset]);

	// A multi-index entry lives in its first slot; the others name it.
	if (xa_is_sibling(entry)) {
		offset = xa_to_sibling(entry);
		entry = READ_ONCE(node->slots[offset]);
	}
	xas->node = node;
	xas->offset = offset;
	return entry;
}

void *cursor_reload(const xa_cursor *xas)
{
	if (!xas->node)
		return head_rcu(xas->array);
	void *entry = READ_ONCE(xas->node->slots[xas->offset]);
	if (xa_is_sibling(entry))
		entry = READ_ONCE(xas->node->slots[xa_to_sibling(entry)]);
	return entry;
}

void *cursor_start(xa_cursor *xas)
{
	if (xas_valid(xas))
		return cursor_reload(xas);
	if (xas_error(xas))
		return nullptr;

	void *entry = head_rcu(xas->array);
	if (!xa_is_node(entry)) {
		if (xas->index)
			return set_bounds(xas);
	} else if ((xas->index >> xa_to_node(entry)->shift) > XA_CHUNK_MASK) {
		return set_bounds(xas);
	}
	xas->node = nullptr;
	return entry;
}

// Adds levels above the head until the cursor's range fits below the top.
// Returns the shift to descend from (top shift + 6), 0 when the entry can
// live in the head itself, or -ENOMEM.
int cursor_expand(xa_cursor *xas, void *head, bool allow_root)
{
	xarray *xa = xas->array;
	u64 max = cursor_max(xas);

	xas->node = nullptr;
	if (!head) {
		if (!max && allow_root && !xas->shift)
			return 0;
		unsigned int shift = xas->shift;
		while ((max >> shift) > XA_CHUNK_MASK)
			shift += XA_CHUNK_SHIFT;
		return shift + XA_CHUNK_SHIFT;
	}

	radix_tree_node *node = xa_is_node(head) ? xa_to_node(head) : nullptr;
	unsigned int shift = node ? node->shift + XA_CHUNK_SHIFT : 0;
	for (;;) {
		bool fits = node ? max <= xa_shift_maxindex(node->shift) && node->shift >= xas->shift
				 : !max && allow_root && !xas->shift;
		if (fits)
			break;
		radix_tree_node *top = cursor_alloc(xas, shift);
		if (!top)
			return -ENOMEM;
		top->count = 1;
		if (xa_is_value(head))
			top->value_count = 1;
		top->slots[0] = head;
		for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
			if (mark == XA_FREE && xa_track_free(xa)) {
				xa_node_mark_all(top, XA_FREE);
				if (!xa_marked(xa, XA_FREE)) {
					xa_node_mark_clear(top, XA_FREE, 0);
					root_mark_set(xa, XA_FREE);
				}
			} else if (xa_marked(xa, mark)) {
				xa_node_mark_set(top, mark, 0);
			}
		}
		if (node)
			smp_store_release(&node->parent, top);
		head = xa_mk_node(top);
		rcu_assign_pointer(xa->head, head);
		cursor_update(xas, top);
		node = top;
		shift += XA_CHUNK_SHIFT;
	}
	return node ? shift : 0;
}

// Walks to the cursor's slot, creating every missing node on the way.
// Returns the entry there (null for a new slot) or null with an error in
// the cursor.
void *cursor_create(xa_cursor *xas, bool allow_root)
{
	xarray *xa = xas->array;
	radix_tree_node *node = xas->node;
	unsigned int order = xas->shift;
	void **slot;
	void *entry;
	int shift;

	if (xas_error(xas))
		return nullptr;
	if (cursor_at_top(node)) {
		void *head = head_locked(xa);
		// The reserved index 0 of a zero-busy array lives on as a zero
		// entry in slot 0 of the first node built over it.
		if (!head && xa_zero_busy(xa))
			head = XA_ZERO;
		shift = cursor_expand(xas, head, allow_root);
		if (shift < 0)
			return nullptr;
		xas->node = nullptr;
		xas->offset = 0;
		entry = head_locked(xa);
		slot = &xa->head;
	} else {
		shift = node->shift;
		entry = node->slots[xas->offset];
		slot = &node->slots[xas->offset];
	}

	while (shift > (int)order) {
		shift -= XA_CHUNK_SHIFT;
		radix_tree_node *child;
		if (!entry) {
			child = cursor_alloc(xas, shift);
			if (!child)
				return nullptr;
			if (xa_track_free(xa))
				xa_node_mark_all(child, XA_FREE);
			rcu_assign_pointer(*slot, xa_mk_node(child));
		} else if (xa_is_node(entry)) {
			child = xa_to_node(entry);
		} else {
			break;
		}
		entry = cursor_descend(xas, child);
		slot = &child->slots[xas->offset];
	}
	return entry;
}

// Folds the marks of the sibling slots of a multi-index store into its
// first slot. On a tracking array the free bits of the siblings simply go:
// the slots are about to be filled.
void cursor_squash_marks(const xa_cursor *xas, unsigned int sibs)
{
	radix_tree_node *node = xas->node;
	unsigned int first = xas->offset;

	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
		bool any = false;
		for (unsigned int i = first + 1; i <= first + sibs; i++) {
			if (xa_node_mark_test(node, mark, i)) {
				any = true;
				xa_node_mark_clear(node, mark, i);
			}
		}
		if (any && !(mark == XA_FREE && xa_track_free(xas->array)))
			xa_node_mark_set(node, mark, first);
	}
}

// The top node: fold it into the head for as long as it only holds slot 0.
void cursor_shrink(xa_cursor *xas)
{
	xarray *xa = xas->array;
	radix_tree_node *node = xas->node;

	for (;;) {
		if (node->count != 1)
			break;
		void *entry = node->slots[0];
		if (!entry)
			break;
		if (!xa_is_node(entry) && node->shift)
			break;
		if (xa_is_zero(entry) && xa_zero_busy(xa))
			entry = nullptr;
		xas->node = XA_CURSOR_BOUNDS;
		rcu_assign_pointer(xa->head, entry);
		if (xa_track_free(xa) && !xa_node_mark_test(node, XA_FREE, 0))
			root_mark_clear(xa, XA_FREE);
		if (!xa_is_node(entry))
			WRITE_ONCE(node->slots[0], XA_RETRY);
		cursor_retire(xas, node);
		if (!xa_is_node(entry))
			break;
		node = xa_to_node(entry);
		WRITE_ONCE(node->parent, nullptr);
	}
}

// The cursor's node lost entries: remove it and every ancestor that is
// left empty, then shrink the tree if the survivor is the top.
void cursor_delete_node(xa_cursor *xas)
{
	radix_tree_node *node = xas->node;

	for (;;) {
		if (node->count)
			break;
		radix_tree_node *parent = node->parent;
		xas->offset = node->offset;
		xas->node = parent;
		if (!parent) {
			rcu_assign_pointer(xas->array->head, nullptr);
			cursor_retire(xas, node);
			xas->node = XA_CURSOR_BOUNDS;
			return;
		}
		rcu_assign_pointer(parent->slots[xas->offset], nullptr);
		cursor_retire(xas, node);
		parent->count--;
		cursor_update(xas, parent);
		node = parent;
	}
	if (!node->parent)
		cursor_shrink(xas);
}

// Forward scan from the cursor's slot, in index order, up to max. With
// `advance` the current slot is passed over first. A mark below
// XA_MAX_MARKS visits only slots with that mark; on a tracking array the
// free mark also yields empty slots (returned as null with the cursor on
// them). Sibling slots are never returned: their entry was met first.
void *cursor_scan(xa_cursor *xas, unsigned long max, xa_mark_t mark, bool advance)
{
	bool marked = mark < XA_MAX_MARKS;
	bool want_empty = marked && mark == XA_FREE && xa_track_free(xas->array);
	radix_tree_node *node = xas->node;
	unsigned int offset = xas->offset;

	for (;;) {
		// A scan that starts inside a multi-index entry starts on its
		// first slot, which carries the entry's marks.
		if (!advance) {
			void *entry = READ_ONCE(node->slots[offset]);
			if (xa_is_sibling(entry))
				offset = xa_to_sibling(entry);
		}
		unsigned int next = advance ? offset + 1 : offset;
		if (marked && next < XA_CHUNK_SIZE)
			next = xa_node_mark_next(node, mark, next);
		if (next != offset || advance) {
			if (next >= XA_CHUNK_SIZE) {
				radix_tree_node *parent = READ_ONCE(node->parent);
				if (!parent) {
					xas->node = node;
					return finish_search(xas, (u64)xa_shift_maxindex(node->shift) + 1, max);
				}
				offset = node->offset;
				node = parent;
				advance = true;
				continue;
			}
			u64 start = slot_start(xas->index, node, next);
			if (start > max)
				return finish_search(xas, start, max);
			xas->index = (unsigned long)start;
		}
		offset = next;
		advance = true;
		xas->node = node;
		xas->offset = offset;

		void *entry = READ_ONCE(node->slots[offset]);
		if (node->shift && xa_is_node(entry)) {
			node = xa_to_node(entry);
			offset = (xas->index >> node->shift) & XA_CHUNK_MASK;
			advance = false;
			continue;
		}
		if (xa_is_sibling(entry))
			continue;
		if (!entry) {
			if (want_empty)
				return nullptr;
			continue;
		}
		return entry;
	}
}

// Moves a valid cursor to the neighbouring index (which the caller has
// already put in the cursor), climbing only as far as needed.
void *cursor_step(xa_cursor *xas, unsigned long old)
{
	radix_tree_node *node = xas->node;
	unsigned long index = xas->index;

	while (node && ((u64)old >> (node->shift + XA_CHUNK_SHIFT)) !=
			       ((u64)index >> (node->shift + XA_CHUNK_SHIFT)))
		node = READ_ONCE(node->parent);
	if (!node) {
		xas->node = XA_CURSOR_RESTART;
		return xas_load(xas);
	}
	for (;;) {
		void *entry = cursor_descend(xas, node);
		if (!xa_is_node(entry) || !node->shift)
			return entry;
		radix_tree_node *child = xa_to_node(entry);
		if (xas->shift > child->shift)
			return entry;
		node = child;
	}
}

void *cursor_move(xa_cursor *xas, bool forward)
{
	if (xas_error(xas))
		return nullptr;
	if (xas->node == XA_CURSOR_RESTART)
		return xas_load(xas);

	unsigned long old = xas->index;
	xas->index = forward ? old + 1 : old - 1;
	if (!xas->node || xas->node == XA_CURSOR_BOUNDS) {
		xas->node = XA_CURSOR_RESTART;
		return xas_load(xas);
	}
	if (forward ? xas->index == 0 : old == 0)
		return set_bounds(xas);
	return cursor_step(xas, old);
}

void *cursor_result(const xa_cursor *xas, void *curr)
{
	if (xas_error(xas))
		return xas->node;
	return curr;
}

void *zero_to_null(void *entry) { return xa_is_zero(entry) ? nullptr : entry; }

// Entries a caller of the normal layer may not store: the advanced
// internal entries, and words that would read as node or error entries.
bool refused_entry(const void *entry)
{
	return xa_is_advanced(entry) || xa_is_node(entry) || xa_is_err(entry);
}

} // namespace

// ---- Cursor layer -------------------------------------------------------------

void *xas_load(xa_cursor *xas)
{
	void *entry = cursor_start(xas);

	while (xa_is_node(entry)) {
		radix_tree_node *node = xa_to_node(entry);
		if (xas->shift > node->shift)
			break;
		entry = cursor_descend(xas, node);
		if (!node->shift)
			break;
	}
	return entry;
}

void *xas_store(xa_cursor *xas, void *entry)
{
	xarray *xa = xas->array;
	void *first;

	if (entry)
		first = cursor_create(xas, !xa_is_node(entry) && !xa_is_zero(entry));
	else
		first = xas_load(xas);
	if (xas_invalid(xas))
		return first;

	radix_tree_node *node = xas->node;
	unsigned int sibs = xas->sibs;
	// Stopped above its own level: there is nothing to spread over.
	if (node && xas->shift < node->shift)
		sibs = 0;
	if (first == entry && !sibs)
		return first;
	if (node && sibs)
		cursor_squash_marks(xas, sibs);
	// Readers that find the slot empty must not find it marked.
	if (!entry)
		xas_init_marks(xas);

	if (!node) {
		rcu_assign_pointer(xa->head, entry);
		if (xa_is_node(first))
			cursor_free_nodes(xas, xa_to_node(first));
		return first;
	}

	int count = 0, values = 0;
	unsigned int offset = xas->offset;
	unsigned int last = min(offset + sibs, (unsigned int)XA_CHUNK_MASK);
	void *put = entry;
	for (;;) {
		void *prev = node->slots[offset];
		rcu_assign_pointer(node->slots[offset], put);
		if (xa_is_node(prev) && node->shift)
			cursor_free_nodes(xas, xa_to_node(prev));
		count += !prev - !put;
		values += xa_is_value(put) - xa_is_value(prev);
		if (entry) {
			if (offset >= last)
				break;
			put = xa_mk_sibling(xas->offset);
		} else {
			// An erase clears its whole range, and the siblings of
			// the last multi-index entry it meets go with it.
			if (offset == XA_CHUNK_MASK ||
			    (offset >= last && !xa_is_sibling(node->slots[offset + 1])))
				break;
			if (xa_track_free(xa))
				xa_node_mark_set(node, XA_FREE, offset + 1);
		}
		offset++;
	}

	if (count || values) {
		node->count += count;
		node->value_count += values;
		cursor_update(xas, node);
		if (count < 0)
			cursor_delete_node(xas);
	}
	return first;
}

void *xas_find(xa_cursor *xas, unsigned long max)
{
	if (xas_error(xas) || xas->node == XA_CURSOR_BOUNDS)
		return nullptr;
	if (xas->index > max)
		return set_bounds(xas);
	if (!xas->node) {
		// The head holds index 0 only, and it has been seen.
		xas->index = 1;
		return set_bounds(xas);
	}
	if (xas->node == XA_CURSOR_RESTART) {
		void *entry = xas_load(xas);
		if (entry || !xas_is_node(xas))
			return entry;
	}
	return cursor_scan(xas, max, XA_ANY, true);
}

void *xas_find_marked(xa_cursor *xas, unsigned long max, xa_mark_t mark)
{
	if (mark >= XA_MAX_MARKS)
		return xas_find(xas, max);
	if (xas_error(xas))
		return nullptr;
	if (xas->index > max)
		return finish_search(xas, xas->index, max);
	if (!xas->node)
		return finish_search(xas, 1, max);

	bool advance = true;
	if (cursor_at_top(xas->node)) {
		void *head = head_rcu(xas->array);
		xas->node = nullptr;
		if (xas->index > head_maxindex(head))
			return finish_search(xas, xas->index, max);
		if (!xa_is_node(head)) {
			if (xa_marked(xas->array, mark))
				return head;
			return finish_search(xas, 1, max);
		}
		radix_tree_node *top = xa_to_node(head);
		xas->node = top;
		xas->offset = (xas->index >> top->shift) & XA_CHUNK_MASK;
		advance = false;
	}
	return cursor_scan(xas, max, mark, advance);
}

void *xas_find_conflict(xa_cursor *xas)
{
	if (xas_error(xas))
		return nullptr;

	// The range is aligned to its size, which the walk below never leaves.
	u64 size = (u64)(xas->sibs + 1) << xas->shift;
	u64 lo = xas->index & ~(size - 1);
	unsigned long hi = (unsigned long)min(lo + size - 1, (u64)ULONG_MAX);
	u8 shift = xas->shift, sibs = xas->sibs;
	void *entry = nullptr;

	// Look at single slots, whatever the store's own order is.
	xas->shift = 0;
	xas->sibs = 0;
	if (xas->node == XA_CURSOR_RESTART || xas_is_node(xas))
		entry = xas_find(xas, hi);
	xas->shift = shift;
	xas->sibs = sibs;
	if (!entry) {
		// Leave the cursor ready for the store it was set up for.
		xas->index = (unsigned long)lo;
		if (!xas_error(xas))
			xas->node = XA_CURSOR_RESTART;
	}
	return entry;
}

void *__xas_next(xa_cursor *xas) { return cursor_move(xas, true); }
void *__xas_prev(xa_cursor *xas) { return cursor_move(xas, false); }

void xas_pause(xa_cursor *xas)
{
	radix_tree_node *node = xas->node;

	if (xas_invalid(xas))
		return;
	xas->node = XA_CURSOR_RESTART;
	if (!node) {
		xas->index++;
		if (!xas->index)
			xas->node = XA_CURSOR_BOUNDS;
		return;
	}
	unsigned int offset = xas->offset;
	while (offset < XA_CHUNK_MASK && xa_is_sibling(READ_ONCE(node->slots[offset + 1])))
		offset++;
	u64 next = slot_start(xas->index, node, offset) + (1ULL << node->shift);
	if (next > ULONG_MAX) {
		xas->index = 0;
		xas->node = XA_CURSOR_BOUNDS;
		return;
	}
	xas->index = (unsigned long)next;
}

bool xas_get_mark(const xa_cursor *xas, xa_mark_t mark)
{
	if (xas_invalid(xas) || mark >= XA_MAX_MARKS)
		return false;
	if (!xas->node)
		return xa_marked(xas->array, mark);
	return xa_node_mark_test(xas->node, mark, xas->offset);
}

void xas_set_mark(const xa_cursor *xas, xa_mark_t mark)
{
	radix_tree_node *node = xas->node;
	unsigned int offset = xas->offset;

	if (xas_invalid(xas) || WARN_ON(mark >= XA_MAX_MARKS))
		return;
	while (node) {
		if (xa_node_mark_test(node, mark, offset))
			return;
		xa_node_mark_set(node, mark, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!xa_marked(xas->array, mark))
		root_mark_set(xas->array, mark);
}

void xas_clear_mark(const xa_cursor *xas, xa_mark_t mark)
{
	radix_tree_node *node = xas->node;
	unsigned int offset = xas->offset;

	if (xas_invalid(xas) || WARN_ON(mark >= XA_MAX_MARKS))
		return;
	while (node) {
		xa_node_mark_clear(node, mark, offset);
		if (xa_node_mark_any(node, mark))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (xa_marked(xas->array, mark))
		root_mark_clear(xas->array, mark);
}

void xas_init_marks(const xa_cursor *xas)
{
	for (xa_mark_t mark = 0; mark < XA_MAX_MARKS; mark++) {
		if (mark == XA_FREE && xa_track_free(xas->array))
			xas_set_mark(xas, mark);
		else
			xas_clear_mark(xas, mark);
	}
}

void xas_create_range(xa_cursor *xas)
{
	unsigned long index = xas->index;
	u8 shift = xas->shift, sibs = xas->sibs;
	u64 last = cursor_max(xas);
	u64 i = index;

	xas->shift = 0;
	xas->sibs = 0;
	for (;;) {
		xas->index = (unsigned long)i;
		xas->node = XA_CURSOR_RESTART;
		cursor_create(xas, false);
		if (xas_error(xas))
			break;
		u64 leaf_last = i | XA_CHUNK_MASK;
		if (leaf_last >= last)
			break;
		i = leaf_last + 1;
	}
	xas->index = index;
	xas->shift = shift;
	xas->sibs = sibs;
	if (!xas_error(xas))
		xas->node = XA_CURSOR_RESTART;
}

void xas_destroy(xa_cursor *xas)
{
	radix_tree_node *node = xas->spare;

	while (node) {
		radix_tree_node *next = node->parent;
		node->parent = nullptr;
		kmem_cache_free(radix_tree_node_cachep, node);
		node = next;
	}
	xas->spare = nullptr;
}

namespace {
bool cursor_nomem(xa_cursor *xas, gfp_t gfp, bool drop_lock)
{
	xarray *xa = xas->array;

	if (xas_error(xas) != -ENOMEM) {
		xas_destroy(xas);
		return false;
	}
	if (xa->flags & XA_ACCOUNT)
		gfp |= __GFP_ACCOUNT;

	radix_tree_node *node;
	if (drop_lock && gfpflags_allow_blocking(gfp)) {
		switch (xa->flags & XA_LOCK_TYPE_MASK) {
		case XA_LOCK_IRQ:
			xa_unlock_irq(xa);
			node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
			xa_lock_irq(xa);
			break;
		case XA_LOCK_BH:
			xa_unlock_bh(xa);
			node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
			xa_lock_bh(xa);
			break;
		default:
			xa_unlock(xa);
			node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
			xa_lock(xa);
			break;
		}
	} else {
		node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	}
	if (!node) {
		xas_destroy(xas);
		return false;
	}
	node->parent = xas->spare;
	xas->spare = node;
	xas->node = XA_CURSOR_RESTART;
	return true;
}
} // namespace

bool xas_nomem(xa_cursor *xas, gfp_t gfp) { return cursor_nomem(xas, gfp, false); }
bool __xas_nomem(xa_cursor *xas, gfp_t gfp) { return cursor_nomem(xas, gfp, true); }

// ---- Normal layer ---------------------------------------------------------------

void *xa_load(xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	void *entry;

	rcu_read_lock();
	do {
		entry = zero_to_null(xas_load(&xas));
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	return entry;
}

void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON(refused_entry(entry)))
		return XA_ERROR(-EINVAL);
	if (xa_track_free(xa) && !entry)
		entry = XA_ZERO;
	do {
		curr = xas_store(&xas, entry);
		if (xa_track_free(xa))
			xas_clear_mark(&xas, XA_FREE);
	} while (__xas_nomem(&xas, gfp));
	return cursor_result(&xas, zero_to_null(curr));
}

void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	void *curr = __xa_store(xa, index, entry, gfp);
	xa_unlock(xa);
	return curr;
}

void *__xa_erase(xarray *xa, unsigned long index)
{
	XA_STATE(xas, xa, index);
	return zero_to_null(xas_store(&xas, nullptr));
}

void *xa_erase(xarray *xa, unsigned long index)
{
	xa_lock(xa);
	void *entry = __xa_erase(xa, index);
	xa_unlock(xa);
	return entry;
}

void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);
	void *curr;

	if (WARN_ON(refused_entry(entry)))
		return XA_ERROR(-EINVAL);
	do {
		curr = xas_load(&xas);
		if (curr == old) {
			xas_store(&xas, entry);
			if (xa_track_free(xa) && entry && !curr)
				xas_clear_mark(&xas, XA_FREE);
		}
	} while (__xas_nomem(&xas, gfp));
	return cursor_result(&xas, zero_to_null(curr));
}

int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	XA_STATE(xas, xa, index);

	if (WARN_ON(refused_entry(entry)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO;
	do {
		void *curr = xas_load(&xas);
		if (!curr) {
			xas_store(&xas, entry);
			if (xa_track_free(xa))
				xas_clear_mark(&xas, XA_FREE);
		} else {
			xas_set_err(&xas, -EBUSY);
		}
	} while (__xas_nomem(&xas, gfp));
	return xas_error(&xas);
}

int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_limit limit, gfp_t gfp)
{
	XA_STATE(xas, xa, 0);

	if (WARN_ON(refused_entry(entry)))
		return -EINVAL;
	if (WARN_ON(!xa_track_free(xa)))
		return -EINVAL;
	if (!entry)
		entry = XA_ZERO;
	do {
		xas.index = limit.min;
		xas_find_marked(&xas, limit.max, XA_FREE);
		if (xas.node == XA_CURSOR_RESTART)
			xas_set_err(&xas, -EBUSY);
		else
			*id = xas.index;
		xas_store(&xas, entry);
		xas_clear_mark(&xas, XA_FREE);
	} while (__xas_nomem(&xas, gfp));
	return xas_error(&xas);
}

int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_limit limit, u32 *next,
				 gfp_t gfp)
{
	u32 min = limit.min;
	int ret;

	if (*next > limit.min)
		limit.min = *next;
	ret = __xa_alloc(xa, id, entry, limit, gfp);
	if ((xa->flags & XA_ALLOC_WRAPPED) && ret == 0) {
		xa->flags &= ~XA_ALLOC_WRAPPED;
		ret = 1;
	}
	if (ret < 0 && limit.min > min) {
		limit.min = min;
		ret = __xa_alloc(xa, id, entry, limit, gfp);
		if (ret == 0)
			ret = 1;
	}
	if (ret >= 0) {
		*next = *id + 1;
		if (*next == 0)
			xa->flags |= XA_ALLOC_WRAPPED;
	}
	return ret;
}

void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	if (xas_load(&xas))
		xas_set_mark(&xas, mark);
}

void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	if (xas_load(&xas))
		xas_clear_mark(&xas, mark);
}

void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_set_mark(xa, index, mark);
	xa_unlock(xa);
}

void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	xa_lock(xa);
	__xa_clear_mark(xa, index, mark);
	xa_unlock(xa);
}

bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark)
{
	XA_STATE(xas, xa, index);
	bool marked = false;

	if (mark >= XA_MAX_MARKS)
		return false;
	rcu_read_lock();
	void *entry = cursor_start(&xas);
	if (xas_get_mark(&xas, mark)) {
		marked = true;
		while (xa_is_node(entry)) {
			entry = cursor_descend(&xas, xa_to_node(entry));
			if (!xas_get_mark(&xas, mark)) {
				marked = false;
				break;
			}
		}
	}
	rcu_read_unlock();
	return marked;
}

namespace {
void *find_one(xa_cursor *xas, unsigned long max, xa_mark_t filter)
{
	if (filter < XA_MAX_MARKS)
		return xas_find_marked(xas, max, filter);
	return xas_find(xas, max);
}
} // namespace

void *xa_find(xarray *xa, unsigned long *indexp, unsigned long max, xa_mark_t filter)
{
	XA_STATE(xas, xa, *indexp);
	void *entry;

	rcu_read_lock();
	do {
		entry = find_one(&xas, max, filter);
	} while (xas_retry(&xas, entry));
	rcu_read_unlock();
	if (entry)
		*indexp = xas.index;
	return entry;
}

void *xa_find_after(xarray *xa, unsigned long *indexp, unsigned long max,
			       xa_mark_t filter)
{
	unsigned long from = *indexp + 1;
	void *entry;

	if (!from)
		return nullptr;
	XA_STATE(xas, xa, from);
	rcu_read_lock();
	for (;;) {
		entry = find_one(&xas, max, filter);
		if (xas_retry(&xas, entry))
			continue;
		// A multi-index entry that also covers *indexp was handed out
		// already.
		if (entry && xas_is_node(&xas) &&
		    slot_start(xas.index, xas.node, xas.offset) <= *indexp)
			continue;
		break;
	}
	rcu_read_unlock();
	if (entry)
		*indexp = xas.index;
	return entry;
}

unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max,
				   unsigned int n, xa_mark_t filter)
{
	XA_STATE(xas, xa, start);
	unsigned int i = 0;

	if (!n)
		return 0;
	rcu_read_lock();
	for (;;) {
		void *entry = find_one(&xas, max, filter);
		if (!entry)
			break;
		if (xas_retry(&xas, entry))
			continue;
		dst[i++] = entry;
		if (i == n)
			break;
	}
	rcu_read_unlock();
	return i;
}

void xa_destroy(xarray *xa)
{
	XA_STATE(xas, xa, 0);
	unsigned long flags;

	xas.node = nullptr;
	xa_lock_irqsave(xa, flags);
	void *entry = head_locked(xa);
	rcu_assign_pointer(xa->head, nullptr);
	xas_init_marks(&xas);
	if (xa_zero_busy(xa))
		root_mark_clear(xa, XA_FREE);
	if (xa_is_node(entry))
		cursor_free_nodes(&xas, xa_to_node(entry));
	xa_unlock_irqrestore(xa, flags);
}

void xa_delete_node(radix_tree_node *node, xa_update_node_t update)
{
	XA_STATE(xas, node->array, 0);
	unsigned long index = 0;

	for (radix_tree_node *n = node; n->parent; n = n->parent)
		index |= (unsigned long)n->offset << n->parent->shift;
	xas.index = index;
	xas.shift = node->shift + XA_CHUNK_SHIFT;
	xas.offset = node->offset;
	xas.node = node->parent;
	xas.update = update;
	xas_store(&xas, nullptr);
}
