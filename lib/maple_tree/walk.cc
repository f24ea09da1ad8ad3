// Maple tree read side: starting a cursor, walking to an index, moving
// between nodes and stepping through ranges. Everything here runs under RCU
// alone: each slot or pivot read is followed by the dead check of its node,
// and a walk that meets a replaced node starts again from the root.
#include "maple_internal.h"

// Positions a cursor in MA_START at the root. Returns the root entry of a
// single-entry tree when the cursor's index is 0, otherwise null.
void *mas_start(ma_cursor *mas)
{
	if (likely(mas_is_start(mas))) {
		mas->min = 0;
		mas->max = U32_MAX;
		for (;;) {
			mas->depth = 0;
			void *root = rcu_dereference(mas->tree->root);
			if (likely(mt_is_node(root))) {
				mas->depth = 1;
				mas->node = mte_safe_root(root);
				mas->offset = 0;
				if (ma_dead_node(mas_mn(mas)))
					continue;
				return nullptr;
			}
			mas->offset = MAPLE_NODE_SLOTS;
			if (!root) {
				mas->node = MA_NONE;
				return nullptr;
			}
			mas->node = MA_ROOT;
			if (mas->index > 0)
				return nullptr;
			return root;
		}
	}
	return nullptr;
}

// Walks from the cursor's node down to the leaf range that holds index.
// The cursor ends on that leaf with index/last set to the range and min/max
// to the leaf's bounds. A dead node resets the cursor to MA_START.
void *mtree_range_walk(ma_cursor *mas)
{
	maple_enode *next = mas->node, *last;
	u32 min = mas->min, max = mas->max;
	u32 prev_min = min, prev_max = max;
	maple_kind type;
	u8 offset;

	do {
		offset = 0;
		last = next;
		maple_node *node = mte_to_node(next);
		type = mte_node_type(next);
		u32 *pivots = ma_pivots(node, type);
		u8 end = ma_data_end(node, type, pivots, max);
		if (unlikely(ma_dead_node(node)))
			goto dead_node;

		prev_min = min;
		prev_max = max;
		if (READ_ONCE(pivots[0]) >= mas->index) {
			max = READ_ONCE(pivots[0]);
		} else {
			do {
				offset++;
			} while (offset < end && READ_ONCE(pivots[offset]) < mas->index);
			min = READ_ONCE(pivots[offset - 1]) + 1;
			if (likely(offset < end && READ_ONCE(pivots[offset])))
				max = READ_ONCE(pivots[offset]);
		}
		next = (maple_enode *)rcu_dereference(ma_slots(node, type)[offset]);
		if (unlikely(ma_dead_node(node)))
			goto dead_node;
	} while (!ma_is_leaf(type));

	mas->offset = offset;
	mas->index = min;
	mas->last = max;
	mas->min = prev_min;
	mas->max = prev_max;
	mas->node = last;
	return next;

dead_node:
	mas_reset(mas);
	return nullptr;
}

// Start (if needed) and walk to the range holding index.
void *mas_state_walk(ma_cursor *mas)
{
	void *entry = mas_start(mas);
	if (mas_is_none(mas))
		return nullptr;
	if (mas_is_ptr(mas))
		return entry;
	return mtree_range_walk(mas);
}

// Moves the cursor to the parent of its node and recomputes the bounds.
// Returns true when a dead node was met (the caller walks again).
bool mas_ascend(ma_cursor *mas)
{
	maple_node *a_node = mas_mn(mas);
	if (ma_is_root(a_node)) {
		mas->offset = 0;
		return false;
	}

	maple_node *p_node = mte_parent(mas->node);
	if (unlikely(a_node == p_node))
		return true;
	maple_kind a_type = mas_parent_type(mas->tree);
	mas->offset = mte_parent_slot(mas->node);
	maple_enode *a_enode = mt_mk_node(p_node, a_type);
	if (p_node != mte_parent(mas->node))
		return true;
	mas->node = a_enode;

	if (ma_is_root(p_node)) {
		mas->min = 0;
		mas->max = U32_MAX;
		return false;
	}

	bool set_min = !mas->min, set_max = mas->max == U32_MAX;
	u32 min = 0, max = U32_MAX;
	do {
		maple_enode *p_enode = a_enode;
		maple_node *anc = mte_parent(p_enode);
		u8 a_slot = mte_parent_slot(p_enode);
		u32 *pivots = ma_pivots(anc, a_type);
		a_enode = mt_mk_node(anc, a_type);
		if (unlikely(ma_dead_node(anc)))
			return true;
		if (!set_min && a_slot) {
			set_min = true;
			min = READ_ONCE(pivots[a_slot - 1]) + 1;
		}
		if (!set_max && a_slot < mt_pivots[a_type]) {
			set_max = true;
			max = READ_ONCE(pivots[a_slot]);
		}
		if (unlikely(ma_dead_node(anc)))
			return true;
		if (ma_is_root(anc))
			break;
	} while (!set_min || !set_max);

	mas->max = max;
	mas->min = min;
	return false;
}

// Moves the cursor into the child at its offset (write side).
void mas_descend(ma_cursor *mas)
{
	maple_node *node = mas_mn(mas);
	maple_kind type = mte_node_type(mas->node);
	u32 *pivots = ma_pivots(node, type);
	if (mas->offset)
		mas->min = pivots[mas->offset - 1] + 1;
	mas->max = mas_safe_pivot(mas, pivots, mas->offset, type);
	mas->node = (maple_enode *)rcu_dereference(ma_slots(node, type)[mas->offset]);
}

// Moves the cursor to the previous child of the same parent (write side).
bool mas_prev_sibling(ma_cursor *mas)
{
	if (mte_is_root(mas->node))
		return false;
	u8 p_slot = mte_parent_slot(mas->node);
	if (!p_slot)
		return false;
	mas_ascend(mas);
	mas->offset = p_slot - 1;
	mas_descend(mas);
	return true;
}

// Moves the cursor to the next child of the same parent (write side).
bool mas_next_sibling(ma_cursor *mas)
{
	if (mte_is_root(mas->node))
		return false;
	ma_cursor parent = *mas;
	mas_ascend(&parent);
	parent.offset = mte_parent_slot(mas->node) + 1;
	if (parent.offset > mas_data_end(&parent))
		return false;
	*mas = parent;
	mas_descend(mas);
	return true;
}

// Walks to index again after a dead node was met, until the walk succeeds.
static void mas_rewalk(ma_cursor *mas, u32 index)
{
	do {
		mas->index = mas->last = index;
		mas->node = MA_START;
		mas_state_walk(mas);
	} while (mas_is_start(mas));
}

static bool mas_rewalk_if_dead(ma_cursor *mas, maple_node *node, u32 index)
{
	if (unlikely(ma_dead_node(node))) {
		mas_rewalk(mas, index);
		return true;
	}
	return false;
}

enum step_result { step_moved, step_dead, step_none };

// Moves the cursor to the first leaf after its node, if that leaf starts at
// or before max. On failure the cursor is left in MA_NONE.
static step_result mas_next_node(ma_cursor *mas, maple_node *node, u32 max)
{
	maple_kind mt = mte_node_type(mas->node);
	u32 *pivots;
	int level = 0;

	if (mas->max >= max)
		goto none;
	{
		u32 min = mas->max + 1;
		u8 node_end;
		do {
			if (ma_is_root(node))
				goto none;
			if (unlikely(mas_ascend(mas)))
				return step_dead;
			level++;
			node = mas_mn(mas);
			mt = mte_node_type(mas->node);
			pivots = ma_pivots(node, mt);
			node_end = ma_data_end(node, mt, pivots, mas->max);
			if (unlikely(ma_dead_node(node)))
				return step_dead;
		} while (mas->offset == node_end);

		mas->offset++;
		maple_enode *enode = (maple_enode *)rcu_dereference(ma_slots(node, mt)[mas->offset]);
		u32 new_max = mas_safe_pivot(mas, pivots, mas->offset, mt);
		if (unlikely(ma_dead_node(node)))
			return step_dead;

		while (level > 1) {
			level--;
			node = mte_to_node(enode);
			mt = mte_node_type(enode);
			pivots = ma_pivots(node, mt);
			u8 end = ma_data_end(node, mt, pivots, new_max);
			if (end)
				new_max = READ_ONCE(pivots[0]);
			enode = (maple_enode *)rcu_dereference(ma_slots(node, mt)[0]);
			if (unlikely(ma_dead_node(node)))
				return step_dead;
		}
		if (unlikely(ma_dead_node(mte_to_node(enode))))
			return step_dead;
		mas->node = enode;
		mas->min = min;
		mas->max = new_max;
		return step_moved;
	}
none:
	if (unlikely(ma_dead_node(node)))
		return step_dead;
	mas->node = MA_NONE;
	return step_none;
}

// Moves the cursor to the last leaf before its node, if that leaf ends at or
// after min. On failure the cursor is left in MA_NONE.
static step_result mas_prev_node(ma_cursor *mas, u32 min)
{
	maple_node *node = mas_mn(mas);
	int level = 0;

	if (!mas->min || mas->min - 1 < min)
		goto none;
	{
		u32 max = mas->min - 1;
		do {
			if (ma_is_root(node))
				goto none;
			if (unlikely(mas_ascend(mas)))
				return step_dead;
			level++;
			node = mas_mn(mas);
		} while (!mas->offset);

		u8 offset = mas->offset - 1;
		maple_kind mt = mte_node_type(mas->node);
		u32 *pivots = ma_pivots(node, mt);
		u32 cmin = offset ? READ_ONCE(pivots[offset - 1]) + 1 : mas->min;
		maple_enode *enode = (maple_enode *)rcu_dereference(ma_slots(node, mt)[offset]);
		if (unlikely(ma_dead_node(node)))
			return step_dead;

		while (level > 1) {
			level--;
			node = mte_to_node(enode);
			mt = mte_node_type(enode);
			pivots = ma_pivots(node, mt);
			u8 end = ma_data_end(node, mt, pivots, max);
			if (end)
				cmin = READ_ONCE(pivots[end - 1]) + 1;
			enode = (maple_enode *)rcu_dereference(ma_slots(node, mt)[end]);
			if (unlikely(ma_dead_node(node)))
				return step_dead;
		}
		mas->node = enode;
		mas->min = cmin;
		mas->max = max;
		mas->offset = mas_data_end(mas);
		if (unlikely(ma_dead_node(mte_to_node(enode))))
			return step_dead;
		return step_moved;
	}
none:
	if (unlikely(ma_dead_node(node)))
		return step_dead;
	mas->node = MA_NONE;
	return step_none;
}

// One forward step from an active cursor: the next range (non-empty unless
// `empty`) that starts at or before max.
static void *mas_next_slot(ma_cursor *mas, u32 max, bool empty, bool set_overflow)
{
	const u32 save_point = mas->last;
	maple_node *node;
	maple_kind type;
	u32 *pivots;
	u8 data_end;
	void *entry;

retry:
	if (unlikely(!mas_is_active(mas)))
		return nullptr;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	data_end = ma_data_end(node, type, pivots, mas->max);
	if (mas_rewalk_if_dead(mas, node, save_point))
		goto retry;

	if (mas->max >= max) {
		if (mas->offset >= data_end)
			goto overflow;
		u32 pivot = READ_ONCE(pivots[mas->offset]);
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (pivot >= max)
			goto overflow;
	}

	for (;;) {
		if (likely(mas->offset < data_end)) {
			mas->index = READ_ONCE(pivots[mas->offset]) + 1;
			mas->offset++;
			mas->last = mas->offset < data_end ? READ_ONCE(pivots[mas->offset]) : mas->max;
		} else {
			switch (mas_next_node(mas, node, max)) {
			case step_dead:
				mas_rewalk(mas, save_point);
				goto retry;
			case step_none:
				goto overflow;
			case step_moved:
				break;
			}
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			data_end = ma_data_end(node, type, pivots, mas->max);
			mas->offset = 0;
			mas->index = mas->min;
			mas->last = data_end ? READ_ONCE(pivots[0]) : mas->max;
		}

		entry = rcu_dereference(ma_slots(node, type)[mas->offset]);
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (entry || empty)
			return entry;
		if (mas->last >= max)
			goto overflow;
	}

overflow:
	if (set_overflow)
		mas->node = MA_OVERFLOW;
	return nullptr;
}

// One backward step from an active cursor: the previous range (non-empty
// unless `empty`) that ends at or after min.
static void *mas_prev_slot(ma_cursor *mas, u32 min, bool empty, bool set_underflow)
{
	const u32 save_point = mas->index;
	maple_node *node;
	maple_kind type;
	u32 *pivots;
	void *entry;

retry:
	if (unlikely(!mas_is_active(mas)))
		return nullptr;
	node = mas_mn(mas);
	type = mte_node_type(mas->node);
	pivots = ma_pivots(node, type);
	if (mas_rewalk_if_dead(mas, node, save_point))
		goto retry;

	if (mas->min <= min) {
		u32 start = mas->offset ? READ_ONCE(pivots[mas->offset - 1]) + 1 : mas->min;
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (start <= min)
			goto underflow;
	}

	for (;;) {
		if (likely(mas->offset)) {
			mas->offset--;
			mas->last = mas->index - 1;
			mas->index = mas->offset ? READ_ONCE(pivots[mas->offset - 1]) + 1 : mas->min;
		} else {
			if (mas->index <= min)
				goto underflow;
			switch (mas_prev_node(mas, min)) {
			case step_dead:
				mas_rewalk(mas, save_point);
				goto retry;
			case step_none:
				goto underflow;
			case step_moved:
				break;
			}
			node = mas_mn(mas);
			type = mte_node_type(mas->node);
			pivots = ma_pivots(node, type);
			mas->last = mas->max;
			mas->index = mas->offset ? READ_ONCE(pivots[mas->offset - 1]) + 1 : mas->min;
		}

		entry = rcu_dereference(ma_slots(node, type)[mas->offset]);
		if (mas_rewalk_if_dead(mas, node, save_point))
			goto retry;
		if (entry || empty)
			return entry;
		if (mas->index <= min)
			goto underflow;
	}

underflow:
	if (set_underflow)
		mas->node = MA_UNDERFLOW;
	return nullptr;
}

static void *mas_root_entry(const ma_cursor *mas) { return rcu_dereference(mas->tree->root); }

// Look up the entry of the range holding index; the zero entry reads as
// empty. Takes the RCU read lock.
void *mtree_load(maple_tree *mt, u32 index)
{
	MA_STATE(mas, mt, index, index);
	void *entry;

	rcu_read_lock();
	for (;;) {
		mas.node = MA_START;
		entry = mas_start(&mas);
		if (unlikely(mas_is_none(&mas)))
			break;
		if (unlikely(mas_is_ptr(&mas))) {
			if (index)
				entry = nullptr;
			break;
		}

		maple_enode *next = mas.node;
		u32 max = U32_MAX;
		bool dead = false;
		maple_kind type;
		do {
			maple_node *node = mte_to_node(next);
			type = mte_node_type(next);
			u32 *pivots = ma_pivots(node, type);
			u8 end = ma_data_end(node, type, pivots, max);
			if (unlikely(ma_dead_node(node))) {
				dead = true;
				break;
			}
			u8 offset = 0;
			do {
				u32 p = READ_ONCE(pivots[offset]);
				if (p >= index) {
					max = p;
					break;
				}
			} while (++offset < end);
			next = (maple_enode *)rcu_dereference(ma_slots(node, type)[offset]);
			if (unlikely(ma_dead_node(node))) {
				dead = true;
				break;
			}
		} while (!ma_is_leaf(type));
		if (dead)
			continue;
		entry = next;
		break;
	}
	rcu_read_unlock();
	if (mt_is_zero(entry))
		return nullptr;
	return entry;
}

// Walks a cursor to the range holding cursor.index and returns its entry.
// An empty tree gives 0..0xffffffff and MA_NONE; a single-entry tree gives
// the entry for index 0 (MA_ROOT) and 1..0xffffffff with MA_NONE otherwise.
void *mas_walk(ma_cursor *mas)
{
	void *entry;

	mas->node = MA_START;
	do {
		entry = mas_state_walk(mas);
	} while (mas_is_start(mas));

	if (mas_is_none(mas)) {
		mas->index = 0;
		mas->last = U32_MAX;
	} else if (mas_is_ptr(mas)) {
		if (!mas->index) {
			mas->last = 0;
			return entry;
		}
		mas->index = 1;
		mas->last = U32_MAX;
		mas->node = MA_NONE;
		return nullptr;
	}
	return entry;
}

static void *mas_ptr_out_of_range(ma_cursor *mas)
{
	mas->index = 1;
	mas->last = U32_MAX;
	mas->node = MA_NONE;
	return nullptr;
}

static void *mas_next_common(ma_cursor *mas, u32 max, bool empty)
{
	bool was_none = mas_is_none(mas);

	if (unlikely(mas->last >= max)) {
		mas->node = MA_OVERFLOW;
		return nullptr;
	}
	if (mas_is_active(mas))
		return mas_next_slot(mas, max, empty, true);
	if (mas_is_ptr(mas))
		return mas_ptr_out_of_range(mas);

	bool from_underflow = mas_is_underflow(mas);
	void *entry = mas_walk(mas);
	if (from_underflow && entry)
		return entry;
	if (mas_is_ptr(mas)) {
		if (was_none && mas->index == 0) {
			mas->last = 0;
			return nullptr;
		}
		return mas_ptr_out_of_range(mas);
	}
	if (mas_is_none(mas))
		return nullptr;
	return mas_next_slot(mas, max, empty, true);
}

// Next non-empty range after the cursor's, starting at or before max;
// MA_OVERFLOW when there is none.
void *mas_next(ma_cursor *mas, u32 max) { return mas_next_common(mas, max, false); }

// Next range, empty or not, after the cursor's; MA_OVERFLOW when none.
void *mas_next_range(ma_cursor *mas, u32 max) { return mas_next_common(mas, max, true); }

static void *mas_prev_common(ma_cursor *mas, u32 min, bool empty)
{
	if (unlikely(mas->index <= min)) {
		mas->node = MA_UNDERFLOW;
		return nullptr;
	}
	if (mas_is_active(mas))
		return mas_prev_slot(mas, min, empty, true);

	// The single entry lives at index 0: only a search down to 0 reaches it.
	if (mas_is_ptr(mas)) {
		if (min) {
			mas->node = MA_UNDERFLOW;
			return nullptr;
		}
		mas->index = mas->last = 0;
		return mas_root_entry(mas);
	}

	bool from_overflow = mas_is_overflow(mas);
	void *entry = mas_walk(mas);
	if (from_overflow && entry)
		return entry;
	if (mas_is_ptr(mas)) {
		mas->node = MA_NONE;
		return nullptr;
	}
	if (mas_is_none(mas)) {
		if (!mas->index)
			return nullptr;
		if (min) {
			mas->node = MA_UNDERFLOW;
			return nullptr;
		}
		mas->index = mas->last = 0;
		mas->node = MA_ROOT;
		return mas_root_entry(mas);
	}
	return mas_prev_slot(mas, min, empty, true);
}

// Previous non-empty range before the cursor's, ending at or after min;
// MA_UNDERFLOW when there is none.
void *mas_prev(ma_cursor *mas, u32 min) { return mas_prev_common(mas, min, false); }

// Previous range, empty or not; MA_UNDERFLOW when none.
void *mas_prev_range(ma_cursor *mas, u32 min) { return mas_prev_common(mas, min, true); }

static void *mas_find_common(ma_cursor *mas, u32 max, bool empty)
{
	if (mas_is_active(mas)) {
		if (mas->last < max)
			return mas_next_slot(mas, max, empty, false);
		return nullptr;
	}

	if (mas_is_paused(mas)) {
		if (unlikely(mas->last >= max))
			return nullptr;
		mas->index = ++mas->last;
	} else if (mas_is_none(mas)) {
		if (unlikely(mas->last >= max))
			return nullptr;
		mas->index = mas->last;
	} else if (mas_is_overflow(mas) || mas_is_underflow(mas)) {
		if (mas->index > max) {
			mas->node = MA_OVERFLOW;
			return nullptr;
		}
	} else if (mas_is_ptr(mas)) {
		return mas_ptr_out_of_range(mas);
	}

	if (mas->index > max)
		return nullptr;
	void *entry = mas_walk(mas);
	if (entry)
		return entry;
	if (mas_is_none(mas))
		return nullptr;
	if (mas_is_ptr(mas))
		return mas_ptr_out_of_range(mas);
	if (mas->index == max)
		return nullptr;
	return mas_next_slot(mas, max, empty, false);
}

// First non-empty range at or after the cursor's position, up to max: on a
// fresh cursor the range holding index counts, afterwards the search
// continues after last. Null when there is none.
void *mas_find(ma_cursor *mas, u32 max) { return mas_find_common(mas, max, false); }

// As mas_find, but after the first step every range counts, empty or not.
void *mas_find_range(ma_cursor *mas, u32 max) { return mas_find_common(mas, max, true); }

static void *mas_find_rev_common(ma_cursor *mas, u32 min, bool empty)
{
	if (mas_is_active(mas)) {
		if (mas->index > min)
			return mas_prev_slot(mas, min, empty, false);
		return nullptr;
	}

	if (mas_is_paused(mas)) {
		if (unlikely(mas->index <= min)) {
			mas->node = MA_NONE;
			return nullptr;
		}
		mas->last = --mas->index;
	} else if (mas_is_none(mas)) {
		if (mas->index <= min) {
			mas->node = MA_NONE;
			return nullptr;
		}
		mas->last = mas->index;
	} else if (mas_is_overflow(mas) || mas_is_underflow(mas)) {
		if (mas->last <= min) {
			mas->node = MA_UNDERFLOW;
			return nullptr;
		}
	} else if (mas_is_ptr(mas)) {
		mas->node = MA_NONE;
		return nullptr;
	}

	if (mas->index < min)
		return nullptr;
	void *entry = mas_walk(mas);
	if (entry)
		return entry;
	if (mas_is_ptr(mas)) {
		mas->node = MA_NONE;
		return nullptr;
	}
	if (mas_is_none(mas)) {
		// The range before the walked one is the single entry at 0.
		if (min) {
			mas->node = MA_NONE;
			return nullptr;
		}
		mas->index = mas->last = 0;
		mas->node = MA_ROOT;
		return mas_root_entry(mas);
	}
	if (mas->index < min)
		return nullptr;
	return mas_prev_slot(mas, min, empty, false);
}

// Last non-empty range at or before the cursor's position, down to min.
void *mas_find_rev(ma_cursor *mas, u32 min) { return mas_find_rev_common(mas, min, false); }

// As mas_find_rev, but after the first step every range counts.
void *mas_find_range_rev(ma_cursor *mas, u32 min) { return mas_find_rev_common(mas, min, true); }

// First non-empty entry whose range ends at or after *index and starts at or
// before max; the zero entry counts as empty. On success *index is set past
// the range found (0 after a range that ends at 0xffffffff).
void *mt_find(maple_tree *mt, u32 *index, u32 max)
{
	MA_STATE(mas, mt, *index, *index);
	void *entry;

	if (*index > max)
		return nullptr;
	rcu_read_lock();
	do {
		entry = mas_state_walk(&mas);
	} while (mas_is_start(&mas));
	if (mt_is_zero(entry))
		entry = nullptr;
	if (!entry) {
		while (mas_is_active(&mas) && mas.last < max) {
			entry = mas_next_slot(&mas, max, false, true);
			if (likely(entry && !mt_is_zero(entry)))
				break;
		}
		if (mt_is_zero(entry))
			entry = nullptr;
	}
	rcu_read_unlock();
	if (likely(entry))
		*index = mas.last + 1;
	return entry;
}

// mt_find for iterations: null when the previous search ended at the top.
void *mt_find_after(maple_tree *mt, u32 *index, u32 max)
{
	if (!*index)
		return nullptr;
	return mt_find(mt, index, max);
}

// The next non-empty entry after the range holding index, up to max.
void *mt_next(maple_tree *mt, u32 index, u32 max)
{
	MA_STATE(mas, mt, index, index);
	rcu_read_lock();
	void *entry = mas_next(&mas, max);
	rcu_read_unlock();
	return entry;
}

// The previous non-empty entry before the range holding index, down to min.
void *mt_prev(maple_tree *mt, u32 index, u32 min)
{
	MA_STATE(mas, mt, index, index);
	rcu_read_lock();
	void *entry = mas_prev(&mas, min);
	rcu_read_unlock();
	return entry;
}
