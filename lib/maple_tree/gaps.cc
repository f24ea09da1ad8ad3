// Maple tree gap tracking and free-range search. Allocation trees keep, in
// every internal node, the largest empty range (counted in indexes) below
// each slot and the slot holding the largest of them, so that a free run of
// a given size is found in logarithmic time from either end.
#include "maple_internal.h"

// Largest empty range of the cursor's leaf. Two neighbouring slots are never
// both empty, and only the right-most leaf may end with an empty slot.
u32 mas_leaf_max_gap(const ma_cursor *mas)
{
	maple_kind mt = mte_node_type(mas->node);
	maple_node *mn = mas_mn(mas);
	void **slots = ma_slots(mn, mt);
	u32 max_gap = 0, gap;
	u8 i;

	if (unlikely(mt == maple_kind_dense)) {
		gap = 0;
		for (i = 0; i < mt_slots[mt]; i++) {
			if (slots[i]) {
				max_gap = max(max_gap, gap);
				gap = 0;
			} else {
				gap++;
			}
		}
		return max(max_gap, gap);
	}

	u32 *pivots = ma_pivots(mn, mt);
	u8 end = ma_data_end(mn, mt, pivots, mas->max);
	if (!slots[0]) {
		u32 p0 = end ? pivots[0] : mas->max;
		max_gap = p0 - mas->min + 1;
		i = 2;
	} else {
		i = 1;
	}
	if (!end)
		return max_gap;

	u8 p = end - 1;
	if (mas->max == U32_MAX && !slots[p + 1]) {
		gap = U32_MAX - pivots[p];
		max_gap = max(max_gap, gap);
	}
	for (; i <= p; i++) {
		if (slots[i])
			continue;
		gap = pivots[i] - pivots[i - 1];
		max_gap = max(max_gap, gap);
		i++;	// the next slot is not empty
	}
	return max_gap;
}

// Largest gap below the cursor's node.
u32 mas_max_gap(const ma_cursor *mas)
{
	if (mte_is_leaf(mas->node))
		return mas_leaf_max_gap(mas);
	maple_node *node = mas_mn(mas);
	maple_kind mt = mte_node_type(mas->node);
	return ma_gaps(node, mt)[ma_meta_gap(node, mt)];
}

// Largest of a gapped node's gaps; *off gets its slot (the highest among
// equal ones).
u32 ma_max_gap(maple_node *node, const u32 *gaps, maple_kind t, u8 *off)
{
	u8 i = ma_meta_end(node, t), offset = i;
	u32 max_gap = 0;
	do {
		if (gaps[i] > max_gap) {
			max_gap = gaps[i];
			offset = i;
		}
	} while (i--);
	*off = offset;
	return max_gap;
}

// Writes the new largest gap of the child at `offset` into the parent and
// carries the change upwards while the parents' largest gaps change.
static void mas_parent_gap(ma_cursor *mas, u8 offset, u32 new_gap)
{
	maple_kind pmt = mas_parent_type(mas->tree);
	maple_node *pnode = mte_parent(mas->node);
	maple_enode *penode = mt_mk_node(pnode, pmt);
	u32 *pgaps = ma_gaps(pnode, pmt);

	for (;;) {
		u8 meta_offset = ma_meta_gap(pnode, pmt);
		u32 meta_gap = pgaps[meta_offset];

		pgaps[offset] = new_gap;
		if (meta_gap == new_gap)
			return;
		if (offset != meta_offset) {
			if (meta_gap > new_gap)
				return;
			ma_set_meta_gap(pnode, pmt, offset);
		} else if (new_gap < meta_gap) {
			new_gap = ma_max_gap(pnode, pgaps, pmt, &meta_offset);
			ma_set_meta_gap(pnode, pmt, meta_offset);
		}
		if (ma_is_root(pnode))
			return;

		offset = mte_parent_slot(penode);
		pnode = mte_parent(penode);
		penode = mt_mk_node(pnode, pmt);
		pgaps = ma_gaps(pnode, pmt);
	}
}

// Brings the parents' gaps up to date after a write to the cursor's node
// (allocation trees only).
void mas_update_gap(ma_cursor *mas)
{
	if (!mt_is_alloc(mas->tree))
		return;
	if (mte_is_root(mas->node))
		return;

	u32 max_gap = mas_max_gap(mas);
	u8 pslot = mte_parent_slot(mas->node);
	u32 p_gap = ma_gaps(mte_parent(mas->node), mas_parent_type(mas->tree))[pslot];
	if (p_gap != max_gap)
		mas_parent_gap(mas, pslot, max_gap);
}

// ---- Free-range search -----------------------------------------------------------

// An empty or single-entry tree (index 0 taken).
static int mas_sparse_area(ma_cursor *mas, u32 min, u32 max, u32 size, bool fwd)
{
	u32 start = mas_is_none(mas) ? 0 : 1;

	if (start < min)
		start = min;
	if (start > max || max - start < size - 1)
		return -EBUSY;
	if (fwd) {
		mas->index = start;
		mas->last = start + size - 1;
	} else {
		mas->last = max;
		mas->index = max - size + 1;
	}
	return 0;
}

// Climbs to the next slot of an ancestor after the current node.
static bool mas_skip_node(ma_cursor *mas)
{
	if (mas_is_err(mas))
		return false;
	do {
		if (mte_is_root(mas->node)) {
			if (mas->offset >= mas_data_end(mas)) {
				mas_set_err(mas, -EBUSY);
				return false;
			}
		} else {
			mas_ascend(mas);
		}
	} while (mas->offset >= mas_data_end(mas));
	mas->offset++;
	return true;
}

// Climbs to the previous slot of an ancestor before the current node.
static bool mas_rewind_node(ma_cursor *mas)
{
	u8 slot;
	do {
		if (mte_is_root(mas->node)) {
			slot = mas->offset;
			if (!slot)
				return false;
		} else {
			mas_ascend(mas);
			slot = mas->offset;
		}
	} while (!slot);
	mas->offset = slot - 1;
	return true;
}

enum awalk_result { awalk_found, awalk_descended, awalk_exhausted, awalk_failed };

// One node of the forward search for size free indexes in index..last.
static awalk_result mas_anode_descend(ma_cursor *mas, u32 size)
{
	maple_kind type = mte_node_type(mas->node);
	maple_node *node = mas_mn(mas);
	u32 *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	u32 *gaps = ma_gaps(node, type);
	u8 offset = mas->offset;
	u8 data_end = ma_data_end(node, type, pivots, mas->max);
	u32 min = mas_safe_min(mas, pivots, offset);

	for (; offset <= data_end; offset++) {
		u32 pivot = offset < data_end ? pivots[offset] : mas->max;
		u32 gap;

		if (mas->index > pivot)
			goto next_slot;
		if (min > mas->last)
			break;
		if (gaps)
			gap = gaps[offset];
		else if (!slots[offset])
			gap = min(pivot, mas->last) - max(mas->index, min) + 1;
		else
			goto next_slot;

		if (gap >= size) {
			if (ma_is_leaf(type)) {
				mas->offset = offset;
				return awalk_found;
			}
			mas->node = (maple_enode *)slots[offset];
			mas->min = min;
			mas->max = pivot;
			mas->offset = 0;
			return awalk_descended;
		}
next_slot:
		if (mas->last <= pivot)
			break;
		min = pivot + 1;
	}
	if (offset <= data_end) {
		mas_set_err(mas, -EBUSY);
		return awalk_failed;
	}
	mas->offset = data_end;
	return awalk_exhausted;
}

// Finds the lowest run of size free indexes that starts at or after min and
// ends at or before max: cursor.index..cursor.last on success. -EINVAL for
// bad arguments, -EBUSY when no run exists. A cursor left by a previous
// search continues from where it stood.
int mas_empty_area(ma_cursor *mas, u32 min, u32 max, u32 size)
{
	if (min > max)
		return -EINVAL;
	if (size == 0 || max - min < size - 1)
		return -EINVAL;

	// A cursor left by a previous search looks again from two slots
	// before its result: the caller may have filled that range. Near the
	// start of the node it looks from the start, so that nothing in the
	// node is skipped.
	if (mas_is_start(mas))
		mas_start(mas);
	else if (mas->offset >= 2)
		mas->offset -= 2;
	else if (mas_is_active(mas))
		mas->offset = 0;

	if (mas_is_none(mas) || mas_is_ptr(mas))
		return mas_sparse_area(mas, min, max, size, true);
	if (mas_is_err(mas))
		return mas_err(mas);

	mas->index = min;
	mas->last = max;
	for (;;) {
		awalk_result r = mas_anode_descend(mas, size);
		if (r == awalk_found)
			break;
		if (r == awalk_failed)
			return mas_err(mas);
		if (r == awalk_exhausted && !mas_skip_node(mas))
			return mas_err(mas);
	}

	if (unlikely(mas->offset == MAPLE_NODE_SLOTS))
		return -EBUSY;
	maple_kind mt = mte_node_type(mas->node);
	u32 start = mas_safe_min(mas, ma_pivots(mas_mn(mas), mt), mas->offset);
	if (mas->index < start)
		mas->index = start;
	mas->last = mas->index + size - 1;
	return 0;
}

// One node of the reverse search: the highest slot whose gap holds size
// indexes below last. Leaf results go to *gap_min..*gap_max.
static awalk_result mas_rev_awalk(ma_cursor *mas, u32 size, u32 *gap_min, u32 *gap_max)
{
	maple_kind type = mte_node_type(mas->node);
	maple_node *node = mas_mn(mas);
	u32 *pivots = ma_pivots(node, type);
	void **slots = ma_slots(node, type);
	u32 *gaps = ma_gaps(node, type);
	u8 data_end = ma_data_end(node, type, pivots, mas->max);
	u8 offset = mas->offset;
	u32 gap = 0, max, min;

	if (offset > data_end)
		offset = data_end;
	min = mas_safe_min(mas, pivots, offset);
	while (mas->last < min) {
		if (!offset)
			goto ascend;
		min = mas_safe_min(mas, pivots, --offset);
	}

	max = offset < data_end ? pivots[offset] : mas->max;
	while (mas->index <= max) {
		gap = 0;
		if (gaps)
			gap = gaps[offset];
		else if (!slots[offset])
			gap = max - min + 1;

		if (gap) {
			if (size <= gap && size - 1 <= mas->last - min)
				break;
			if (!gaps) {
				// The slot below an empty one is not empty.
				if (offset < 2)
					goto ascend;
				offset -= 2;
				max = pivots[offset];
				min = mas_safe_min(mas, pivots, offset);
				continue;
			}
		}
		if (!offset)
			goto ascend;
		offset--;
		max = min - 1;
		min = mas_safe_min(mas, pivots, offset);
	}

	if (unlikely(mas->index > max || size - 1 > max - mas->index))
		goto no_space;

	if (ma_is_leaf(type)) {
		mas->offset = offset;
		*gap_min = min;
		*gap_max = min + gap - 1;
		return awalk_found;
	}
	mas->node = (maple_enode *)slots[offset];
	mas->min = min;
	mas->max = max;
	mas->offset = mas_data_end(mas);
	return awalk_descended;

ascend:
	if (!mte_is_root(mas->node))
		return awalk_exhausted;
no_space:
	mas_set_err(mas, -EBUSY);
	return awalk_failed;
}

// Finds the highest run of size free indexes that starts at or after min and
// ends at or before max: cursor.index..cursor.last on success. Errors as for
// mas_empty_area.
int mas_empty_area_rev(ma_cursor *mas, u32 min, u32 max, u32 size)
{
	u32 gap_min = 0, gap_max = 0;

	if (min > max)
		return -EINVAL;
	if (size == 0 || max - min < size - 1)
		return -EINVAL;

	// A cursor left by a previous search goes on below its result.
	if (mas_is_start(mas)) {
		mas_start(mas);
		if (mas_is_active(mas))
			mas->offset = mas_data_end(mas);
	} else if (mas->offset >= 1) {
		mas->offset -= 1;
	} else if (!mas_rewind_node(mas)) {
		return -EBUSY;
	}

	if (mas_is_none(mas) || mas_is_ptr(mas))
		return mas_sparse_area(mas, min, max, size, false);
	if (mas_is_err(mas))
		return mas_err(mas);

	mas->index = min;
	mas->last = max;
	for (;;) {
		awalk_result r = mas_rev_awalk(mas, size, &gap_min, &gap_max);
		if (r == awalk_found)
			break;
		if (r == awalk_failed)
			return mas_err(mas);
		if (r == awalk_exhausted && !mas_rewind_node(mas))
			return -EBUSY;
	}

	if (unlikely(mas->offset == MAPLE_NODE_SLOTS))
		return -EBUSY;
	if (gap_max < mas->last)
		mas->last = gap_max;
	mas->index = mas->last - size + 1;
	return 0;
}
