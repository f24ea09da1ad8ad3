// Maple tree store: the write walk, the in-node fast paths, stores into an
// empty or single-entry tree, the spanning store, and the public store,
// insert and erase operations. Results that do not fit one node, or leave a
// node too empty, go through the big node (rebalance.cc).
#include "maple_internal.h"

// Replaces the cursor's old node by the one now in mas->node: the new node
// takes the old one's place in its parent (or the root word), then the old
// node is marked dead and freed (through RCU, or back to the cursor's store).
// Replacing one node never changes the height of the tree.
void mas_replace_node(ma_cursor *mas, maple_enode *old_enode)
{
	maple_node *old = mte_to_node(old_enode);
	maple_node *node = mas_mn(mas);

	if (ma_is_root(old)) {
		node->parent = mas_tree_parent(mas);
		rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
	} else {
		node->parent = old->parent;
		void **slots = ma_slots(mte_parent(old_enode), mas_parent_type(mas->tree));
		rcu_assign_pointer(slots[mte_parent_slot(old_enode)], (void *)mas->node);
	}
	mte_set_node_dead(old_enode);
	mas_free(mas, old_enode);
}

// ---- Write walk -------------------------------------------------------------

static void mas_wr_node_walk(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;
	wr->node = mas_mn(mas);
	wr->pivots = ma_pivots(wr->node, wr->kind);
	u8 count = wr->node_end = ma_data_end(wr->node, wr->kind, wr->pivots, mas->max);
	u8 offset = mas->offset;
	while (offset < count && mas->index > wr->pivots[offset])
		offset++;
	wr->r_max = offset < count ? wr->pivots[offset] : mas->max;
	wr->r_min = mas_safe_min(mas, wr->pivots, offset);
	wr->offset_end = mas->offset = offset;
}

// A write spans nodes when it runs past the slot (or, in a leaf, past the
// node), or when it writes null up to the end of a leaf that is not the last
// one: the empty range has to merge with the start of the next leaf.
static bool mas_is_span_wr(const ma_write_cursor *wr)
{
	u32 max = wr->r_max;
	u32 last = wr->mas->last;

	if (last < max)
		return false;
	if (ma_is_leaf(wr->kind)) {
		max = wr->mas->max;
		if (last < max)
			return false;
	}
	if (last == max) {
		if (wr->entry || last == U32_MAX)
			return false;
	}
	return true;
}

static void mas_wr_walk_descend(ma_write_cursor *wr)
{
	wr->kind = mte_node_type(wr->mas->node);
	mas_wr_node_walk(wr);
	wr->slots = ma_slots(wr->node, wr->kind);
}

static void mas_wr_walk_traverse(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;
	mas->max = wr->r_max;
	mas->min = wr->r_min;
	mas->node = (maple_enode *)wr->content;
	mas->offset = 0;
	mas->depth++;
}

// Walks to the leaf of the write; false when the write spans nodes (the
// cursor then rests on the highest node it spans in).
static bool mas_wr_walk(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;
	for (;;) {
		mas_wr_walk_descend(wr);
		if (unlikely(mas_is_span_wr(wr)))
			return false;
		wr->content = wr->slots[mas->offset];
		if (ma_is_leaf(wr->kind))
			return true;
		mas_wr_walk_traverse(wr);
	}
}

// Walks to the leaf holding index without looking for a span.
static void mas_wr_walk_index(ma_write_cursor *wr)
{
	for (;;) {
		mas_wr_walk_descend(wr);
		wr->content = wr->slots[wr->mas->offset];
		if (ma_is_leaf(wr->kind))
			return;
		mas_wr_walk_traverse(wr);
	}
}

// Finds the last slot the write overlaps; a null write takes in the empty
// ranges next to it so that empty ranges stay merged.
static void mas_wr_end_piv(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;

	while (wr->offset_end < wr->node_end && mas->last > wr->pivots[wr->offset_end])
		wr->offset_end++;
	wr->end_piv = wr->offset_end < wr->node_end ? wr->pivots[wr->offset_end] : mas->max;
	if (wr->entry)
		return;

	if (!wr->slots[wr->offset_end]) {
		mas->last = wr->end_piv;
	} else if (mas->last == wr->end_piv && wr->node_end != wr->offset_end &&
		   !wr->slots[wr->offset_end + 1]) {
		wr->offset_end++;
		mas->last = wr->offset_end == wr->node_end ? mas->max : wr->pivots[wr->offset_end];
		wr->end_piv = mas->last;
	}

	if (!wr->content) {
		mas->index = wr->r_min;
	} else if (mas->index == wr->r_min && mas->offset && !wr->slots[mas->offset - 1]) {
		mas->offset--;
		wr->r_min = mas->index = mas_safe_min(mas, wr->pivots, mas->offset);
		wr->r_max = wr->pivots[mas->offset];
	}
}

// Index of the last used slot after the write.
static u8 mas_wr_new_end(const ma_write_cursor *wr)
{
	const ma_cursor *mas = wr->mas;
	int new_end = wr->node_end + 2;
	new_end -= wr->offset_end - mas->offset;
	if (wr->r_min == mas->index)
		new_end--;
	if (wr->end_piv == mas->last)
		new_end--;
	return (u8)new_end;
}

// Decides whether an active cursor may continue its walk where it stands.
static void mas_wr_store_setup(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;

	if (mas_is_start(mas))
		return;
	if (!mas_is_active(mas))
		goto reset;
	if (mas->last > mas->max || mas->index < mas->min)
		goto reset;
	{
		// A cursor moved by its user without a reset must not resume
		// from a slot past the range it now names.
		maple_node *node = mas_mn(mas);
		maple_kind t = mte_node_type(mas->node);
		u32 *pivots = ma_pivots(node, t);
		if (mas->offset > ma_data_end(node, t, pivots, mas->max))
			goto reset;
		if (mas->offset && mas->index <= pivots[mas->offset - 1])
			goto reset;
	}
	if (wr->entry)
		return;
	if (mte_is_leaf(mas->node) && mas->last == mas->max)
		goto reset;
	return;
reset:
	mas_reset(mas);
}

// ---- Stores into an empty or single-entry tree -----------------------------------

static void mas_root_expand(ma_cursor *mas, void *entry)
{
	void *contents = rcu_dereference_protected(mas->tree->root, 1);
	u8 slot = 0;

	mas_node_count(mas, 1);
	if (unlikely(mas_is_err(mas)))
		return;

	maple_node *node = mas_pop_node(mas);
	BUG_ON(!node);
	u32 *pivots = ma_pivots(node, maple_kind_leaf);
	void **slots = ma_slots(node, maple_kind_leaf);
	node->parent = mas_tree_parent(mas);
	mas->node = mt_mk_node(node, maple_kind_leaf);

	if (mas->index) {
		if (contents) {
			slots[slot] = contents;
			if (likely(mas->index > 1))
				slot++;
		}
		pivots[slot++] = mas->index - 1;
	}
	slots[slot] = entry;
	mas->offset = slot;
	pivots[slot] = mas->last;
	if (mas->last != U32_MAX)
		pivots[++slot] = U32_MAX;

	mas->depth = 1;
	mas_set_height(mas);
	ma_set_meta(node, maple_kind_leaf, 0, slot);
	rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
}

static void mas_store_root(ma_cursor *mas, void *entry)
{
	if (entry && (mas->index || mas->last || mt_is_internal(entry))) {
		mas_root_expand(mas, entry);
	} else if (entry || !mas->index) {
		// A plain entry for 0..0 lives in the root word; a null store
		// that covers index 0 clears it.
		rcu_assign_pointer(mas->tree->root, entry);
		mas->node = MA_START;
	}
}

// The store covers 0..0xffffffff: one leaf (or nothing, for null) becomes
// the whole tree and the old nodes are destroyed.
void mas_new_root(ma_cursor *mas, void *entry)
{
	void *root = rcu_dereference_protected(mas->tree->root, 1);

	if (!entry) {
		mas->depth = 0;
		mas_set_height(mas);
		rcu_assign_pointer(mas->tree->root, nullptr);
		mas->node = MA_START;
	} else {
		mas_node_count(mas, 1);
		if (mas_is_err(mas))
			return;
		maple_node *node = mas_pop_node(mas);
		BUG_ON(!node);
		node->parent = mas_tree_parent(mas);
		ma_slots(node, maple_kind_leaf)[0] = entry;
		ma_pivots(node, maple_kind_leaf)[0] = mas->last;
		mas->node = mt_mk_node(node, maple_kind_leaf);
		mas->offset = 0;
		mas->min = 0;
		mas->max = U32_MAX;
		mas->depth = 1;
		mas_set_height(mas);
		rcu_assign_pointer(mas->tree->root, mte_mk_root(mas->node));
	}
	if (mt_is_node(root))
		mte_destroy_walk(mte_safe_root(root), mas->tree);
}

// ---- In-node fast paths ------------------------------------------------------

// Outside RCU mode a write into the last range of a node grows the node in
// place by one or two slots.
static bool mas_wr_append(ma_write_cursor *wr, u8 new_end)
{
	ma_cursor *mas = wr->mas;
	u8 end = wr->node_end;

	if (mt_in_rcu(mas->tree) || mas->offset != end)
		return false;

	if (new_end < mt_pivots[wr->kind]) {
		wr->pivots[new_end] = wr->pivots[end];
		ma_set_meta(wr->node, wr->kind, 0, new_end);
	}

	void **slots = wr->slots;
	if (new_end == end + 1) {
		if (mas->last == wr->r_max) {
			slots[new_end] = wr->entry;
			wr->pivots[end] = mas->index - 1;
			mas->offset = new_end;
		} else {
			slots[new_end] = wr->content;
			wr->pivots[end] = mas->last;
			slots[end] = wr->entry;
		}
	} else {
		slots[new_end] = wr->content;
		wr->pivots[end + 1] = mas->last;
		slots[end + 1] = wr->entry;
		wr->pivots[end] = mas->index - 1;
		mas->offset = end + 1;
	}

	if (!wr->content || !wr->entry)
		mas_update_gap(mas);
	return true;
}

// A write that moves one boundary (or, outside RCU mode, two) without
// changing the number of slots is done in place. The slot is written before
// the pivot, so a reader sees the new entry at worst with the old boundary.
static bool mas_wr_slot_store(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;
	u8 offset = mas->offset;
	bool gap = false;

	if (wr->offset_end - offset == 1) {
		gap |= !wr->slots[offset];
		gap |= !wr->slots[offset + 1];
		if (mas->index == wr->r_min) {
			rcu_assign_pointer(wr->slots[offset], wr->entry);
			WRITE_ONCE(wr->pivots[offset], mas->last);
		} else {
			rcu_assign_pointer(wr->slots[offset + 1], wr->entry);
			WRITE_ONCE(wr->pivots[offset], mas->index - 1);
			mas->offset++;
		}
	} else if (wr->offset_end - offset == 2 && !mt_in_rcu(mas->tree)) {
		gap |= !wr->slots[offset];
		gap |= !wr->slots[offset + 1];
		gap |= !wr->slots[offset + 2];
		wr->slots[offset + 1] = wr->entry;
		wr->pivots[offset] = mas->index - 1;
		wr->pivots[offset + 1] = mas->last;
		mas->offset++;
	} else {
		return false;
	}

	if (!wr->entry || gap)
		mas_update_gap(mas);
	return true;
}

// Rebuilds the leaf with the write in it: into a new node in RCU mode, else
// into a buffer copied over the node. Refused when the result would be too
// small for a non-root node (the big-node path rebalances it).
static bool mas_wr_node_store(ma_write_cursor *wr, u8 new_end)
{
	ma_cursor *mas = wr->mas;
	u8 offset_end = wr->offset_end;
	u8 node_pivots = mt_pivots[wr->kind];
	bool in_rcu = mt_in_rcu(mas->tree);
	maple_node reuse, *newnode;

	if (!mte_is_root(mas->node) && new_end <= mt_min_slots[wr->kind] && !(mas->flags & MA_BULK))
		return false;

	if (mas->last == wr->end_piv) {
		offset_end++;	// the overwritten slot is not copied again
	} else if (unlikely(wr->r_max == U32_MAX) && (mas->flags & MA_BULK) && !mte_is_root(mas->node) &&
		   wr->node_end > mt_min_slots[wr->kind]) {
		mas->flags &= ~MA_REBALANCE;
	}

	if (in_rcu) {
		mas_node_count(mas, 1);
		if (mas_is_err(mas))
			return false;
		newnode = mas_pop_node(mas);
		BUG_ON(!newnode);
	} else {
		memset(&reuse, 0, sizeof(reuse));
		newnode = &reuse;
	}

	newnode->parent = wr->node->parent;
	u32 *dst_pivots = ma_pivots(newnode, wr->kind);
	void **dst_slots = ma_slots(newnode, wr->kind);
	memcpy(dst_pivots, wr->pivots, sizeof(u32) * mas->offset);
	memcpy(dst_slots, wr->slots, sizeof(void *) * mas->offset);

	if (wr->r_min < mas->index) {
		dst_slots[mas->offset] = wr->content;
		dst_pivots[mas->offset++] = mas->index - 1;
	}
	if (mas->offset < node_pivots)
		dst_pivots[mas->offset] = mas->last;
	dst_slots[mas->offset] = wr->entry;

	if (offset_end <= wr->node_end) {
		u8 dst_offset = mas->offset + 1;
		u8 copy_size = wr->node_end - offset_end + 1;
		memcpy(dst_slots + dst_offset, wr->slots + offset_end, sizeof(void *) * copy_size);
		memcpy(dst_pivots + dst_offset, wr->pivots + offset_end, sizeof(u32) * (copy_size - 1));
		if (new_end < node_pivots)
			dst_pivots[new_end] = mas->max;
	}

	mas_leaf_set_meta(mas, newnode, dst_pivots, maple_kind_leaf, new_end);
	if (in_rcu) {
		maple_enode *old_enode = mas->node;
		mas->node = mt_mk_node(newnode, wr->kind);
		mas_replace_node(mas, old_enode);
	} else {
		memcpy(wr->node, newnode, sizeof(maple_node));
	}
	mas_update_gap(mas);
	return true;
}

static void mas_wr_bnode(ma_write_cursor *wr)
{
	maple_bnode b_node;
	memset(&b_node, 0, sizeof(b_node));
	mas_store_b_node(wr, &b_node, wr->offset_end);
	mas_commit_b_node(wr, &b_node, wr->node_end);
}

static void mas_wr_modify(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;

	// Exact replacement of one range.
	if (wr->r_min == mas->index && wr->r_max == mas->last) {
		rcu_assign_pointer(wr->slots[mas->offset], wr->entry);
		if (!!wr->entry ^ !!wr->content)
			mas_update_gap(mas);
		return;
	}

	u8 new_end = mas_wr_new_end(wr);
	if (new_end >= mt_slots[wr->kind])
		goto slow_path;
	if (mas_wr_append(wr, new_end))
		return;
	if (new_end == wr->node_end && mas_wr_slot_store(wr))
		return;
	if (mas_wr_node_store(wr, new_end))
		return;
	if (mas_is_err(mas))
		return;
slow_path:
	mas_wr_bnode(wr);
}

// Gathers the leaf with the write in it into the big node: the slots before
// the write, the old content before index, the entry, the rest of the
// overwritten range after last and the slots after it.
void mas_store_b_node(ma_write_cursor *wr, maple_bnode *b, u8 offset_end)
{
	ma_cursor *mas = wr->mas;
	u8 slot = mas->offset;
	u8 b_end = 0;
	u32 piv;

	b->kind = wr->kind;
	if (slot) {
		mas_mab_cp(mas, 0, slot - 1, b, 0);
		b_end = b->b_end;
		piv = b->pivot[b_end - 1];
	} else {
		piv = mas->min - 1;
	}

	if (piv + 1 < mas->index) {
		b->slot[b_end] = wr->content;
		b->pivot[b_end++] = mas->index - 1;
	}

	mas->offset = b_end;
	b->slot[b_end] = wr->entry;
	b->pivot[b_end] = mas->last;

	if (mas->last >= mas->max)
		goto done;

	piv = mas_safe_pivot(mas, wr->pivots, offset_end, wr->kind);
	if (piv > mas->last) {
		if (piv == U32_MAX && (mas->flags & MA_BULK) && !mte_is_root(mas->node) &&
		    wr->node_end > mt_min_slots[wr->kind])
			mas->flags &= ~MA_REBALANCE;
		if (offset_end != slot)
			wr->content = wr->slots[offset_end];
		b->slot[++b_end] = wr->content;
		b->pivot[b_end] = piv;
	}

	slot = offset_end + 1;
	if (slot > wr->node_end)
		goto done;
	mas_mab_cp(mas, slot, wr->node_end + 1, b, ++b_end);
	b->b_end--;
	return;
done:
	b->b_end = b_end;
}

// ---- Spanning store -----------------------------------------------------------------

static void mas_wr_spanning_store(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;
	maple_bnode b_node;

	if (unlikely(!mas->index && mas->last == U32_MAX)) {
		mas_new_root(mas, wr->entry);
		return;
	}

	// Up to three new nodes per level and a new root.
	u8 height = mt_height(mas->tree);
	mas_node_count(mas, 1 + height * 3);
	if (mas_is_err(mas))
		return;

	// The right side: the node holding the range just after the write, so
	// that it is combined with the left side and never ends up alone.
	ma_cursor r_mas = *mas, l_mas = *mas;
	MA_WR_STATE(r_wr, &r_mas, wr->entry);
	MA_WR_STATE(l_wr, &l_mas, wr->entry);
	if (r_mas.last + 1)
		r_mas.last++;
	r_mas.index = r_mas.last;
	mas_wr_walk_index(&r_wr);
	r_mas.last = r_mas.index = mas->last;

	mas_wr_walk_index(&l_wr);

	if (!wr->entry) {
		// Take in the empty ranges on both sides.
		if (!l_wr.content)
			l_mas.index = l_wr.r_min;
		u8 l_slot = l_mas.offset;
		if (l_mas.index == l_wr.r_min && l_slot && !l_wr.slots[l_slot - 1]) {
			l_mas.index = l_slot > 1 ? l_wr.pivots[l_slot - 2] + 1 : l_mas.min;
			l_mas.offset = l_slot - 1;
		}
		if (!r_wr.content) {
			if (r_mas.last < r_wr.r_max)
				r_mas.last = r_wr.r_max;
			r_mas.offset++;
		} else if (r_mas.last == r_wr.r_max && r_mas.last < r_mas.max &&
			   !r_wr.slots[r_mas.offset + 1]) {
			r_mas.last = mas_safe_pivot(&r_mas, r_wr.pivots, r_mas.offset + 1, r_wr.kind);
			r_mas.offset++;
		}
		mas->offset = l_mas.offset;
		mas->index = l_mas.index;
		mas->last = l_mas.last = r_mas.last;
	}

	if (!l_mas.index && r_mas.last == U32_MAX) {
		mas->index = 0;
		mas->last = U32_MAX;
		mas_new_root(mas, wr->entry);
		return;
	}

	memset(&b_node, 0, sizeof(b_node));
	mas_store_b_node(&l_wr, &b_node, l_wr.node_end);
	mas->flags = l_mas.flags;
	if (r_mas.max > r_mas.last)
		mas_mab_cp(&r_mas, r_mas.offset, r_wr.node_end, &b_node, b_node.b_end + 1);
	else
		b_node.b_end++;

	// From here the left side is only searched by its first index.
	l_mas.index = l_mas.last = mas->index;
	mas_spanning_rebalance(mas, &l_mas, &r_mas, &b_node, height + 1);
}

// ---- Store entry -----------------------------------------------------------------------

static void mas_wr_store_entry(ma_write_cursor *wr)
{
	ma_cursor *mas = wr->mas;

	wr->content = mas_start(mas);
	if (mas_is_none(mas) || mas_is_ptr(mas)) {
		mas_store_root(mas, wr->entry);
		return;
	}
	if (unlikely(!mas_wr_walk(wr))) {
		mas_wr_spanning_store(wr);
		return;
	}
	mas_wr_end_piv(wr);
	if (unlikely(!mas->index && mas->last == U32_MAX)) {
		mas_new_root(mas, wr->entry);
		return;
	}
	mas_wr_modify(wr);
}

// Stores entry over cursor.index..cursor.last and returns the previous entry
// of the first overlapped range. Caller holds the tree lock; the cursor may
// end in -ENOMEM (no retry) or -EINVAL for a reversed range.
void *mas_store(ma_cursor *mas, void *entry)
{
	MA_WR_STATE(wr, mas, entry);

	if (unlikely(mas->index > mas->last)) {
		mas_set_err(mas, -EINVAL);
		return nullptr;
	}
	mas_wr_store_setup(&wr);
	mas_wr_store_entry(&wr);
	return wr.content;
}

// mas_store that retries after memory shortage with gfp (the tree lock may
// be dropped meanwhile). Returns 0 or the error number.
int mas_store_gfp(ma_cursor *mas, void *entry, gfp_t gfp)
{
	MA_WR_STATE(wr, mas, entry);

	if (unlikely(mas->index > mas->last))
		return -EINVAL;
	mas_wr_store_setup(&wr);
	do {
		mas_wr_store_entry(&wr);
	} while (unlikely(mas_nomem(mas, gfp)));
	if (unlikely(mas_is_err(mas)))
		return mas_err(mas);
	return 0;
}

// Stores with the nodes of mas_preallocate, which guarantees success, then
// releases the nodes not used.
void mas_store_prealloc(ma_cursor *mas, void *entry)
{
	MA_WR_STATE(wr, mas, entry);

	mas_wr_store_setup(&wr);
	mas_wr_store_entry(&wr);
	BUG_ON(mas_is_err(mas));
	mas_destroy(mas);
}

// Works out the nodes the store of entry over the cursor's range may need,
// fills the cursor's store with gfp and marks it preallocated. Returns 0 or
// the error (the store is then emptied and the cursor reset).
int mas_preallocate(ma_cursor *mas, void *entry, gfp_t gfp)
{
	MA_WR_STATE(wr, mas, entry);
	int request = 1;
	u8 new_end;

	if (unlikely(mas->index > mas->last))
		return -EINVAL;
	if (unlikely(!mas->index && mas->last == U32_MAX))
		goto ask_now;

	mas_wr_store_setup(&wr);
	wr.content = mas_start(mas);
	if (unlikely(mas_is_none(mas) || mas_is_ptr(mas)))
		goto ask_now;

	if (unlikely(!mas_wr_walk(&wr))) {
		request = 1 + mt_height(mas->tree) * 3;
		goto ask_now;
	}

	// The empty ranges a null store takes in decide the shape of the write,
	// so they are merged before anything is counted.
	mas_wr_end_piv(&wr);
	if (wr.r_min == mas->index && wr.r_max == mas->last)
		goto none_needed;

	new_end = mas_wr_new_end(&wr);
	if (new_end == wr.node_end &&
	    (!mt_in_rcu(mas->tree) || wr.offset_end - mas->offset == 1))
		goto none_needed;
	if (new_end >= mt_slots[wr.kind]) {
		request = 1 + mt_height(mas->tree) * 2;
		goto ask_now;
	}
	if (unlikely(mte_is_root(mas->node)))
		goto ask_now;
	if ((int)new_end - 1 <= mt_min_slots[wr.kind])
		request = mt_height(mas->tree) * 2 - 1;

ask_now:
	mas_node_count_gfp(mas, request, gfp);
	mas->flags |= MA_PREALLOCATED;
	if (likely(!mas_is_err(mas)))
		return 0;

	{
		mas_set_alloc_req(mas, 0);
		int ret = mas_err(mas);
		mas_reset(mas);
		mas_destroy(mas);
		mas_reset(mas);
		return ret;
	}

none_needed:
	mas->flags |= MA_PREALLOCATED;
	return 0;
}

// Inserts entry over the cursor's range if all of it is empty; the cursor
// ends in -EEXIST otherwise. Returns the content found.
static void *mas_insert(ma_cursor *mas, void *entry)
{
	// A null insert changes nothing, but is still refused over occupied
	// indexes; a placeholder keeps the span test from treating it as a
	// null store that merges with the next leaf.
	MA_WR_STATE(wr, mas, entry ? entry : (void *)4);

	wr.content = mas_start(mas);
	if (wr.content)
		goto exists;
	if (mas_is_none(mas) || mas_is_ptr(mas)) {
		mas_store_root(mas, entry);
		return nullptr;
	}
	if (!mas_wr_walk(&wr))
		goto exists;
	wr.offset_end = mas->offset;
	wr.end_piv = wr.r_max;
	if (wr.content || mas->last > wr.r_max)
		goto exists;
	if (!entry)
		return nullptr;
	wr.entry = entry;
	mas_wr_modify(&wr);
	return wr.content;

exists:
	mas_set_err(mas, -EEXIST);
	return wr.content;
}

// Erases the range holding cursor.index and returns its entry (null when it
// was empty). Retries after memory shortage with GFP_KERNEL.
void *mas_erase(ma_cursor *mas)
{
	MA_WR_STATE(wr, mas, nullptr);
	void *entry;

	if (!mas_is_active(mas) || mas->index < mas->min || mas->index > mas->max)
		mas_reset(mas);
	entry = mas_state_walk(mas);
	if (!entry)
		return nullptr;

	do {
		mas_reset(mas);
		mas_wr_store_entry(&wr);
	} while (mas_nomem(mas, GFP_KERNEL));
	return entry;
}

// Stores entry over index..last under the tree lock, retrying after memory
// shortage with gfp.
int mtree_store_range(maple_tree *mt, u32 index, u32 last, void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, index, last);
	MA_WR_STATE(wr, &mas, entry);

	if (index > last)
		return -EINVAL;
	if (WARN_ON(mt_is_advanced(entry)))
		return -EINVAL;

	mtree_lock(mt);
	do {
		mas_wr_store_entry(&wr);
	} while (mas_nomem(&mas, gfp));
	mtree_unlock(mt);
	if (mas_is_err(&mas))
		return mas_err(&mas);
	return 0;
}

// mtree_store_range over a single index.
int mtree_store(maple_tree *mt, u32 index, void *entry, gfp_t gfp)
{
	return mtree_store_range(mt, index, index, entry, gfp);
}

// Stores entry over first..last only if all of it is empty: -EEXIST
// otherwise, the tree unchanged.
int mtree_insert_range(maple_tree *mt, u32 first, u32 last, void *entry, gfp_t gfp)
{
	MA_STATE(mas, mt, first, last);

	if (WARN_ON(mt_is_advanced(entry)))
		return -EINVAL;
	if (first > last)
		return -EINVAL;

	mtree_lock(mt);
	do {
		mas_insert(&mas, entry);
	} while (mas_nomem(&mas, gfp));
	mtree_unlock(mt);
	if (mas_is_err(&mas))
		return mas_err(&mas);
	return 0;
}

// mtree_insert_range over a single index.
int mtree_insert(maple_tree *mt, u32 index, void *entry, gfp_t gfp)
{
	return mtree_insert_range(mt, index, index, entry, gfp);
}

// Erases the range holding index under the tree lock; returns its entry.
void *mtree_erase(maple_tree *mt, u32 index)
{
	MA_STATE(mas, mt, index, index);

	mtree_lock(mt);
	void *entry = mas_erase(&mas);
	mtree_unlock(mt);
	return entry;
}

// ---- Allocation ranges ----------------------------------------------------------------

static int mtree_alloc_common(maple_tree *mt, u32 *startp, void *entry, u32 size, u32 min, u32 max,
			      gfp_t gfp, bool rev)
{
	MA_STATE(mas, mt, 0, 0);
	int ret;

	if (!mt_is_alloc(mt))
		return -EINVAL;
	if (WARN_ON(mt_is_reserved(entry)))
		return -EINVAL;

	mtree_lock(mt);
	for (;;) {
		ret = rev ? mas_empty_area_rev(&mas, min, max, size) : mas_empty_area(&mas, min, max, size);
		if (ret)
			break;
		mas_insert(&mas, entry);
		// mas_nomem may drop the lock: search again afterwards.
		if (mas_nomem(&mas, gfp))
			continue;
		if (mas_is_err(&mas))
			ret = mas_err(&mas);
		else
			*startp = mas.index;
		break;
	}
	mtree_unlock(mt);
	return ret;
}

// Finds the lowest free run of size indexes in min..max, stores entry there
// and returns its start in *startp. -EINVAL for a tree without gap tracking,
// bad arguments or a reserved entry; -EBUSY when no run exists; -ENOMEM.
int mtree_alloc_range(maple_tree *mt, u32 *startp, void *entry, u32 size, u32 min, u32 max, gfp_t gfp)
{
	return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, false);
}

// As mtree_alloc_range, taking the highest free run.
int mtree_alloc_rrange(maple_tree *mt, u32 *startp, void *entry, u32 size, u32 min, u32 max, gfp_t gfp)
{
	return mtree_alloc_common(mt, startp, entry, size, min, max, gfp, true);
}
