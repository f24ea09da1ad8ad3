// Maple tree big-node paths: committing a big node, splitting with pushes to
// a neighbour, rebalancing a node that became too small, the spanning
// rebalance that merges and re-splits two subtrees, replacing a whole
// subtree, and repairing the last leaf of a bulk load.
//
// Every path takes all the nodes it may need before it changes the tree, and
// publishes the new nodes with one release store into a parent slot or the
// root word.
#include "maple_internal.h"

// ---- Copies between nodes and the big node ----------------------------------

// Copies slots mas_start..mas_end of the cursor's node (never past its last
// used slot) into the big node at mab_start; b_end becomes the position
// after the last slot copied.
void mas_mab_cp(const ma_cursor *mas, u8 mas_start, u8 mas_end, maple_bnode *b, u8 mab_start)
{
	maple_node *node = mas_mn(mas);
	maple_kind mt = mte_node_type(mas->node);
	u32 *pivots = ma_pivots(node, mt);
	u8 end = ma_data_end(node, mt, pivots, mas->max);
	int i, j = mab_start;

	if (mas_end > end)
		mas_end = end;
	for (i = mas_start; i <= mas_end; i++, j++)
		b->pivot[j] = i < end ? pivots[i] : mas->max;
	b->b_end = j;

	int count = j - mab_start;
	if (count <= 0)
		return;
	memcpy(b->slot + mab_start, ma_slots(node, mt) + mas_start, sizeof(void *) * count);
	if (!ma_is_leaf(mt) && mt_is_alloc(mas->tree))
		memcpy(b->gap + mab_start, ma_gaps(node, mt) + mas_start, sizeof(u32) * count);
}

// Leaf and range node metadata: only written when the last slot is free.
void mas_leaf_set_meta(const ma_cursor *mas, maple_node *node, const u32 *pivots, maple_kind t, u8 end)
{
	if (mt_pivots[t] <= end)
		return;
	if (pivots[end] && pivots[end] < mas->max)
		end++;
	if (end < mt_slots[t] - 1)
		ma_set_meta(node, t, 0, end);
}

// Copies big-node positions mab_start..mab_end (stopping at the first unset
// pivot) into the cursor's node. With new_max the cursor's max becomes the
// last pivot copied.
void mab_mas_cp(const maple_bnode *b, u8 mab_start, u8 mab_end, ma_cursor *mas, bool new_max)
{
	maple_kind mt = mte_node_type(mas->node);
	maple_node *node = mas_mn(mas);
	void **slots = ma_slots(node, mt);
	u32 *pivots = ma_pivots(node, mt);
	u8 npiv = mt_pivots[mt];
	int i = mab_start, j = 0;

	if (mab_end - mab_start > npiv)
		mab_end--;
	if (!pivots[npiv - 1])
		slots[npiv] = nullptr;

	do {
		if (j < npiv)
			pivots[j] = b->pivot[i];
		j++;
		i++;
	} while (i <= mab_end && b->pivot[i]);

	memcpy(slots, b->slot + mab_start, sizeof(void *) * (i - mab_start));
	if (new_max)
		mas->max = b->pivot[i - 1];

	u8 end = j - 1;
	if (!ma_is_leaf(mt) && mt_is_alloc(mas->tree)) {
		u32 *gaps = ma_gaps(node, mt);
		u32 max_gap = 0;
		u8 offset = 0;
		do {
			gaps[--j] = b->gap[--i];
			if (gaps[j] > max_gap) {
				offset = j;
				max_gap = gaps[j];
			}
		} while (j);
		ma_set_meta(node, mt, offset, end);
	} else {
		mas_leaf_set_meta(mas, node, pivots, mt, end);
	}
}

// Moves the first b_end positions up by shift, making room in front.
static void mab_shift_right(maple_bnode *b, u8 shift)
{
	size_t n = b->b_end;
	memmove(b->pivot + shift, b->pivot, sizeof(u32) * n);
	memmove(b->slot + shift, b->slot, sizeof(void *) * n);
	if (b->kind == maple_kind_gapped)
		memmove(b->gap + shift, b->gap, sizeof(u32) * n);
}

// Appends a new node (as a child entry) at the end of the big node.
static void mab_set_b_end(maple_bnode *b, const ma_cursor *mas, maple_enode *entry)
{
	if (!entry)
		return;
	b->slot[b->b_end] = entry;
	if (mt_is_alloc(mas->tree))
		b->gap[b->b_end] = mas_max_gap(mas);
	b->pivot[b->b_end++] = mas->max;
}

// ---- Split points ---------------------------------------------------------------

static bool mab_middle_node(const maple_bnode *b, int split, u8 slot_count)
{
	u8 size = b->b_end;
	if (size >= 2 * slot_count)
		return true;
	if (!b->slot[split] && size >= 2 * slot_count - 1)
		return true;
	return false;
}

// A node may not end with an empty slot: move the split off it.
static int mab_no_null_split(const maple_bnode *b, int split, u8 slot_count)
{
	if (!b->slot[split]) {
		if (split < slot_count - 1 && b->b_end - split > mt_min_slots[b->kind])
			split++;
		else
			split--;
	}
	return split;
}

static u8 mab_calc_split(ma_cursor *mas, const maple_bnode *b, u8 *mid_split)
{
	u8 b_end = b->b_end;
	int split = b_end / 2;
	u8 slot_count = mt_slots[b->kind];

	*mid_split = 0;
	if (unlikely(mas->flags & MA_BULK)) {
		// In-order loads leave the left node full.
		split = b_end - mt_min_slots[b->kind];
		if (!ma_is_leaf(b->kind))
			return split;
		mas->flags |= MA_REBALANCE;
		if (!b->slot[split])
			split--;
		return split;
	}

	// A store over the end of one full node and the start of the next can
	// leave more than two nodes' worth of data.
	if (unlikely(mab_middle_node(b, split, slot_count))) {
		split = b_end / 3;
		*mid_split = split * 2;
	}
	split = mab_no_null_split(b, split, slot_count);
	if (unlikely(*mid_split))
		*mid_split = mab_no_null_split(b, *mid_split, slot_count);
	return split;
}

// Sets the parent words of the new children (from the level below) that a
// new internal node holds, so that the subtree replacement can tell them
// from the kept children.
static void mas_adopt_new(maple_enode *parent, maple_enode *const *kids, int nkids)
{
	if (!parent || mte_is_leaf(parent))
		return;
	maple_kind t = mte_node_type(parent);
	void **slots = ma_slots(mte_to_node(parent), t);
	for (u8 i = 0; i < mt_slots[t]; i++) {
		void *child = slots[i];
		if (!mte_is_ref(child))
			break;
		for (int k = 0; k < nkids; k++) {
			if (kids[k] == child) {
				mte_set_parent((maple_enode *)child, parent, i);
				break;
			}
		}
	}
}

// ---- Subtree replacement --------------------------------------------------------------

struct old_level_node {
	maple_enode *enode;
	u32 min, max;
};
#define SUBTREE_WIDTH 8

// Publishes the complete new subtree in mas->node in place of old_enode
// (bounds old_min..old_max), hangs the kept children off their new parents,
// and frees the old nodes: those the new subtree replaced singly, whole
// subtrees that lay inside the stored range through the destroy walk.
static void mas_replace_subtree(ma_cursor *mas, maple_enode *old_enode, u32 old_min, u32 old_max)
{
	maple_tree *mt = mas->tree;
	maple_node *old = mte_to_node(old_enode);
	maple_node *top = mas_mn(mas);

	if (ma_is_root(old)) {
		top->parent = mas_tree_parent(mas);
		rcu_assign_pointer(mt->root, mte_mk_root(mas->node));
		mas_set_height(mas);
	} else {
		top->parent = old->parent;
		void **pslots = ma_slots(mte_parent(old_enode), mas_parent_type(mt));
		rcu_assign_pointer(pslots[mte_parent_slot(old_enode)], (void *)mas->node);
	}
	mte_set_node_dead(old_enode);

	// Walk down the new subtree: new children already name their parent,
	// kept ones are adopted here.
	maple_enode *cur[SUBTREE_WIDTH], *next[SUBTREE_WIDTH];
	int n = 1;
	cur[0] = mas->node;
	while (n && !mte_is_leaf(cur[0])) {
		int nn = 0;
		for (int k = 0; k < n; k++) {
			maple_enode *e = cur[k];
			maple_node *node = mte_to_node(e);
			maple_kind t = mte_node_type(e);
			void **slots = ma_slots(node, t);
			for (u8 i = 0; i < mt_slots[t]; i++) {
				maple_enode *child = (maple_enode *)slots[i];
				if (!mte_is_ref(child))
					break;
				if (mte_parent(child) == node) {
					BUG_ON(nn >= SUBTREE_WIDTH);
					next[nn++] = child;
				}
				mte_set_parent(child, e, i);
			}
		}
		memcpy(cur, next, sizeof(next[0]) * nn);
		n = nn;
	}

	if (mte_is_leaf(old_enode)) {
		mas_free(mas, old_enode);
		return;
	}

	// Walk down the old subtree through the children that nobody adopted.
	old_level_node ocur[SUBTREE_WIDTH], onext[SUBTREE_WIDTH];
	maple_enode *detached = nullptr;
	n = 1;
	ocur[0] = {old_enode, old_min, old_max};
	while (n) {
		int nn = 0;
		for (int k = 0; k < n; k++) {
			maple_enode *e = ocur[k].enode;
			maple_node *node = mte_to_node(e);
			maple_kind t = mte_node_type(e);
			if (!ma_is_leaf(t)) {
				u32 *pivots = ma_pivots(node, t);
				void **slots = ma_slots(node, t);
				u8 cnt = 0;
				while (cnt < mt_slots[t] && mte_is_ref(slots[cnt]))
					cnt++;
				for (u8 i = 0; i < cnt; i++) {
					maple_enode *child = (maple_enode *)slots[i];
					if (mte_parent(child) != node)
						continue;
					u32 cmin = i ? pivots[i - 1] + 1 : ocur[k].min;
					u32 cmax = i + 1 < cnt ? pivots[i] : ocur[k].max;
					if (cmin >= mas->index && cmax <= mas->last) {
						mte_set_node_dead(child);
						mte_to_node(child)->rcu.next = (rcu_head *)detached;
						detached = child;
					} else {
						BUG_ON(nn >= SUBTREE_WIDTH);
						onext[nn++] = {child, cmin, cmax};
					}
				}
			}
			mte_set_node_dead(e);
			mas_free(mas, e);
		}
		memcpy(ocur, onext, sizeof(onext[0]) * nn);
		n = nn;
	}

	while (detached) {
		maple_enode *e = detached;
		detached = (maple_enode *)mte_to_node(e)->rcu.next;
		mte_destroy_walk(e, mt);
	}
}

// Replaces the subtree, updates the gaps above it and walks the cursor to
// the stored range again.
static void mas_wmb_replace(ma_cursor *mas, maple_enode *old_enode, u32 old_min, u32 old_max)
{
	mas->min = old_min;
	mas->max = old_max;
	mas_replace_subtree(mas, old_enode, old_min, old_max);
	if (!mte_is_leaf(mas->node))
		mas_update_gap(mas);
	mtree_range_walk(mas);
}

// ---- Split --------------------------------------------------------------------

struct split_state {
	ma_cursor l, r;			// the two new nodes of this level
	maple_enode *kids[2];		// new nodes of the level below
	int nkids;
};

// Copies positions 0..split into the left node and the rest into the right.
static void mast_split_data(ma_cursor *mas, maple_bnode *b, split_state *s, u8 split)
{
	mab_mas_cp(b, 0, split, &s->l, true);
	s->r.min = s->l.max + 1;
	mab_mas_cp(b, split + 1, b->b_end, &s->r, false);
	s->l.offset = mte_parent_slot(mas->node);
	if (!mte_is_leaf(mas->node)) {
		mas_adopt_new(s->l.node, s->kids, s->nkids);
		mas_adopt_new(s->r.node, s->kids, s->nkids);
	}
}

// Builds the big node of the next level up: the parent's slots before the
// old node, the two new nodes, and the parent's slots after the `skip`
// replaced ones.
static void mast_fill_bnode(ma_cursor *mas, maple_bnode *b, split_state *s, u8 skip)
{
	bool cp = true;

	memset(b->gap, 0, sizeof(b->gap));
	memset(b->slot, 0, sizeof(b->slot));
	memset(b->pivot, 0, sizeof(b->pivot));
	b->b_end = 0;

	if (mte_is_root(mas->node))
		cp = false;
	else
		mas_ascend(mas);

	if (cp && s->l.offset)
		mas_mab_cp(mas, 0, s->l.offset - 1, b, 0);
	u8 split = b->b_end;
	mab_set_b_end(b, &s->l, s->l.node);
	s->r.offset = b->b_end;
	mab_set_b_end(b, &s->r, s->r.node);
	if (b->pivot[b->b_end - 1] == mas->max)
		cp = false;
	if (cp)
		mas_mab_cp(mas, split + skip, mt_slots[mte_node_type(mas->node)] - 1, b, b->b_end);
	b->b_end--;
	b->kind = mte_node_type(mas->node);
}

// The big node fits one node: it replaces the cursor's node, or becomes the
// new root one level higher. The result is the new top, in *top.
static void mas_split_final_node(ma_cursor *mas, maple_bnode *b, maple_enode *const *kids, int nkids,
				 u8 height, ma_cursor *top)
{
	if (mte_is_root(mas->node)) {
		b->kind = mt_is_alloc(mas->tree) ? maple_kind_gapped : maple_kind_range;
		mas->depth = height;
	}
	*top = *mas;
	top->node = mas_new_ma_node(mas, b->kind);
	mte_to_node(top->node)->parent = mas_mn(mas)->parent;
	mab_mas_cp(b, 0, mt_slots[b->kind] - 1, top, false);
	mas_adopt_new(top->node, kids, nkids);
}

// Instead of splitting, moves data into the previous (left) or next sibling
// when both fit into two nodes; the parent is then rewritten and the split
// stops climbing.
static bool mas_push_data(ma_cursor *mas, u8 height, maple_bnode *b, split_state *s, bool left,
			  ma_cursor *top)
{
	ma_cursor tmp = *mas;
	u8 slot_total = b->b_end;

	if (left ? !mas_prev_sibling(&tmp) : !mas_next_sibling(&tmp))
		return false;

	u8 end = mas_data_end(&tmp);
	slot_total += end;
	int space = 2 * mt_slots[mte_node_type(mas->node)] - 2;
	if (ma_is_leaf(b->kind))
		space--;
	if (mas->max == U32_MAX)
		space--;
	if (slot_total >= space)
		return false;

	b->b_end++;
	if (left) {
		mab_shift_right(b, end + 1);
		mas_mab_cp(&tmp, 0, end, b, 0);
		b->b_end = slot_total + 1;
	} else {
		mas_mab_cp(&tmp, 0, end, b, b->b_end);
		b->b_end--;
	}

	int split = mt_slots[b->kind] - 2;
	if (left) {
		*mas = tmp;
		tmp.node = s->l.node;
		s->l = tmp;
	} else {
		tmp.node = s->r.node;
		s->r = tmp;
		split = slot_total - split;
	}
	split = mab_no_null_split(b, split, mt_slots[b->kind]);
	mast_split_data(mas, b, s, split);
	mast_fill_bnode(mas, b, s, 2);
	maple_enode *kids[2] = {s->l.node, s->r.node};
	mas_split_final_node(mas, b, kids, 2, height + 1, top);
	return true;
}

static void mas_split(ma_cursor *mas, maple_bnode *b)
{
	split_state s;
	ma_cursor top;
	u8 height = 0;

	top.node = nullptr;

	mas->depth = mt_height(mas->tree);
	mas_node_count(mas, 1 + mas->depth * 2);
	if (mas_is_err(mas))
		return;

	s.nkids = 0;
	while (height++ <= mas->depth) {
		if (mt_slots[b->kind] > b->b_end) {
			mas_split_final_node(mas, b, s.kids, s.nkids, height, &top);
			break;
		}

		s.l = s.r = *mas;
		s.l.node = mas_new_ma_node(mas, b->kind);
		s.r.node = mas_new_ma_node(mas, b->kind);
		if (mas_push_data(mas, height, b, &s, true, &top))
			break;
		if (mas_push_data(mas, height, b, &s, false, &top))
			break;

		u8 mid_split;
		u8 split = mab_calc_split(mas, b, &mid_split);
		mast_split_data(mas, b, &s, split);
		s.r.max = mas->max;
		mast_fill_bnode(mas, b, &s, 1);
		s.kids[0] = s.l.node;
		s.kids[1] = s.r.node;
		s.nkids = 2;
	}

	BUG_ON(!top.node);
	maple_enode *old = mas->node;
	mas->node = top.node;
	mas_wmb_replace(mas, old, mas->min, mas->max);
}

// ---- Commit --------------------------------------------------------------------

static void mas_rebalance(ma_cursor *mas, maple_bnode *b);

// Writes the big node built by a one-node store back into the tree.
void mas_commit_b_node(ma_write_cursor *wr, maple_bnode *b, u8 end)
{
	ma_cursor *mas = wr->mas;
	u8 b_end = b->b_end;
	maple_kind b_type = b->kind;
	maple_enode *old_enode = mas->node;

	if (b_end < mt_min_slots[b_type] && !mte_is_root(old_enode) && mt_height(mas->tree) > 1) {
		mas_rebalance(mas, b);
		return;
	}
	if (b_end >= mt_slots[b_type]) {
		mas_split(mas, b);
		return;
	}

	if (!mt_in_rcu(mas->tree)) {
		// Reuse the node in place.
		if (end > b_end) {
			int clear = mt_slots[wr->kind] - b_end;
			memset(wr->slots + b_end, 0, sizeof(void *) * clear--);
			memset(wr->pivots + b_end, 0, sizeof(u32) * clear);
		}
		mab_mas_cp(b, 0, b_end, mas, false);
	} else {
		mas_node_count(mas, 1);
		if (mas_is_err(mas))
			return;
		maple_node *node = mas_pop_node(mas);
		BUG_ON(!node);
		node->parent = mas_mn(mas)->parent;
		mas->node = mt_mk_node(node, b_type);
		mab_mas_cp(b, 0, b_end, mas, false);
		mas_replace_node(mas, old_enode);
	}
	mas_update_gap(mas);
}

// ---- Rebalance -------------------------------------------------------------------

// Pulls the next (or, failing that, previous) node of the same level into
// the big node, climbing to the nearest ancestor that has one.
static bool mast_pull_neighbour(ma_cursor *orig_l, ma_cursor *orig_r, ma_cursor *l, maple_bnode *b)
{
	ma_cursor r_tmp = *orig_r, l_tmp = *orig_l;
	u8 depth = 0;

	do {
		mas_ascend(orig_r);
		mas_ascend(orig_l);
		depth++;
		if (orig_r->offset < mas_data_end(orig_r)) {
			orig_r->offset++;
			do {
				mas_descend(orig_r);
				orig_r->offset = 0;
			} while (--depth);
			mas_mab_cp(orig_r, 0, mt_slots[mte_node_type(orig_r->node)], b, b->b_end);
			orig_r->last = orig_r->max;
			*orig_l = l_tmp;
			return true;
		} else if (orig_l->offset != 0) {
			orig_l->offset--;
			do {
				mas_descend(orig_l);
				orig_l->offset = mas_data_end(orig_l);
			} while (--depth);
			u8 end = mas_data_end(orig_l) + 1;
			u8 b_end = b->b_end;
			mab_shift_right(b, end);
			mas_mab_cp(orig_l, 0, end - 1, b, 0);
			l->min = orig_l->min;
			orig_l->index = orig_l->min;
			b->b_end = end + b_end;
			*orig_r = r_tmp;
			return true;
		}
	} while (!mte_is_root(orig_r->node));

	*orig_r = r_tmp;
	*orig_l = l_tmp;
	return false;
}

// Combines the data under orig_l..orig_r (already in the big node, counted
// in b_end) into new nodes level by level up to the root, pulling in
// neighbours where a level would be too small, then replaces the old
// subtree.
void mas_spanning_rebalance(ma_cursor *mas, ma_cursor *orig_l, ma_cursor *orig_r, maple_bnode *b, u8 count)
{
	MA_STATE(l_mas, mas->tree, mas->index, mas->index);
	MA_STATE(m_mas, mas->tree, mas->index, mas->index);
	MA_STATE(r_mas, mas->tree, mas->index, mas->last);
	maple_enode *kids[3];
	int nkids = 0;
	u8 levels = 0;
	maple_enode *old_enode;
	u32 old_min, old_max;

	if ((orig_l->min != 0 || orig_r->max != U32_MAX) && unlikely(b->b_end <= mt_min_slots[b->kind]))
		mast_pull_neighbour(orig_l, orig_r, &l_mas, b);

	while (count--) {
		b->b_end--;
		b->kind = mte_node_type(orig_l->node);

		u8 mid_split = 0, split;
		maple_enode *left = mas_new_ma_node(mas, b->kind), *middle = nullptr, *right = nullptr;
		if (b->b_end < mt_slots[b->kind]) {
			split = b->b_end;
		} else {
			split = mab_calc_split(mas, b, &mid_split);
			right = mas_new_ma_node(mas, b->kind);
		}
		if (mid_split)
			middle = mas_new_ma_node(mas, b->kind);

		l_mas.node = left;
		m_mas.node = middle;
		r_mas.node = right;
		l_mas.min = orig_l->min;
		bool new_lmax = true;
		if (split == b->b_end) {
			l_mas.max = orig_r->max;
			new_lmax = false;
		}
		mab_mas_cp(b, 0, split, &l_mas, new_lmax);
		if (middle) {
			m_mas.min = b->pivot[split] + 1;
			mab_mas_cp(b, split + 1, mid_split, &m_mas, true);
			split = mid_split;
		}
		r_mas.max = orig_r->max;
		if (right) {
			r_mas.min = b->pivot[split] + 1;
			mab_mas_cp(b, split + 1, b->b_end, &r_mas, false);
		}
		if (!ma_is_leaf(b->kind)) {
			mas_adopt_new(left, kids, nkids);
			mas_adopt_new(middle, kids, nkids);
			mas_adopt_new(right, kids, nkids);
		}
		nkids = 0;
		kids[nkids++] = left;
		if (middle)
			kids[nkids++] = middle;
		if (right)
			kids[nkids++] = right;

		memset(b, 0, sizeof(*b));
		levels++;

		if (mas_is_root_limits(&l_mas)) {
			// The left node covers everything: it is the new root.
			while (!mte_is_root(orig_l->node))
				mas_ascend(orig_l);
			old_enode = orig_l->node;
			old_min = 0;
			old_max = U32_MAX;
			mas->depth = levels;
			mas->node = left;
			goto replace;
		}

		mas_ascend(orig_l);
		mas_ascend(orig_r);
		b->kind = mte_node_type(orig_l->node);
		if (orig_l->offset)
			mas_mab_cp(orig_l, 0, orig_l->offset - 1, b, 0);
		mab_set_b_end(b, &l_mas, left);
		mab_set_b_end(b, &m_mas, middle);
		mab_set_b_end(b, &r_mas, right);
		if (b->pivot[b->b_end - 1] < orig_r->max) {
			mas_mab_cp(orig_r, orig_r->offset + 1, mt_slots[mte_node_type(orig_r->node)], b, b->b_end);
			orig_r->last = orig_r->max;
		}
		orig_l->last = orig_l->max;

		maple_kind pt = mte_node_type(orig_l->node);
		if (b->b_end > mt_min_slots[pt])
			continue;
		if (b->b_end >= mt_slots[pt])
			continue;
		if (mas_is_root_limits(orig_l))
			break;
		mast_pull_neighbour(orig_l, orig_r, &l_mas, b);
		if (!count)
			count++;
	}

	{
		// One node holds the rest: it replaces orig_l's node.
		maple_enode *final = mas_new_ma_node(mas, mte_node_type(orig_l->node));
		levels++;
		ma_cursor fin = *orig_l;
		fin.node = final;
		fin.min = orig_l->min;
		fin.max = orig_r->max;
		mab_mas_cp(b, 0, mt_slots[b->kind] - 1, &fin, false);
		mas_adopt_new(final, kids, nkids);
		old_enode = orig_l->node;
		old_min = orig_l->min;
		old_max = orig_r->max;
		if (mas_is_root_limits(&fin)) {
			while (!mte_is_root(orig_l->node))
				mas_ascend(orig_l);
			old_enode = orig_l->node;
		} else {
			// The climb always ends where both sides meet.
			BUG_ON(orig_l->node != orig_r->node);
		}
		mas->depth = levels;
		mas->node = final;
	}

replace:
	mas_wmb_replace(mas, old_enode, old_min, old_max);
}

// A node below the minimum is combined with its next sibling (or, for the
// last child, its previous one) and the levels above are rebuilt.
static void mas_rebalance(ma_cursor *mas, maple_bnode *b)
{
	u8 height = mt_height(mas->tree);

	mas_node_count(mas, height * 2 - 1);
	if (mas_is_err(mas))
		return;

	u8 b_end = ++b->b_end;
	b->kind = mte_node_type(mas->node);
	ma_cursor l_mas = *mas, r_mas = *mas;

	if (mas_next_sibling(&r_mas)) {
		mas_mab_cp(&r_mas, 0, mt_slots[mte_node_type(r_mas.node)], b, b_end);
		r_mas.last = r_mas.index = r_mas.max;
	} else {
		mas_prev_sibling(&l_mas);
		u8 shift = mas_data_end(&l_mas) + 1;
		mab_shift_right(b, shift);
		mas->offset += shift;
		mas_mab_cp(&l_mas, 0, shift - 1, b, 0);
		b->b_end = shift + b_end;
		l_mas.index = l_mas.last = l_mas.min;
	}
	mas_spanning_rebalance(mas, &l_mas, &r_mas, b, height);
}

// ---- Last leaf of a bulk load -------------------------------------------------------

// Moves the upper part of the previous sibling into the short last leaf of
// a bulk load (`end` = its number of used slots).
void mas_destroy_rebalance(ma_cursor *mas, u8 end)
{
	maple_kind mt = mte_node_type(mas->node);
	ma_cursor l_mas = *mas;
	bool in_rcu = mt_in_rcu(mas->tree);
	maple_node reuse;

	if (!mas_prev_sibling(&l_mas))
		return;
	maple_node *left = mas_mn(&l_mas);
	void **l_slots = ma_slots(left, mt);
	u32 *l_pivs = ma_pivots(left, mt);
	u8 l_end = mas_data_end(&l_mas);
	u8 split = mt_slots[mt] / 2;
	if (!l_slots[split])
		split++;
	if (l_end <= split || l_end - split + end <= mt_min_slots[mt]) {
		// The sibling cannot spare enough: merge the two the general
		// way instead.
		maple_bnode b;
		memset(&b, 0, sizeof(b));
		mas_mab_cp(mas, 0, end - 1, &b, 0);
		b.b_end--;
		b.kind = mt;
		mas_rebalance(mas, &b);
		return;
	}

	u8 moved = l_end - split;
	u8 new_end = moved + end - 1;
	u32 new_lmax = l_pivs[split];

	maple_node *newnode = &reuse;
	maple_node *new_left = nullptr, *new_parent = nullptr;
	if (in_rcu) {
		mas_node_count(mas, 3);
		if (mas_is_err(mas))
			return;
		newnode = mas_pop_node(mas);
		new_left = mas_pop_node(mas);
		new_parent = mas_pop_node(mas);
		BUG_ON(!newnode || !new_left || !new_parent);
	} else {
		memset(&reuse, 0, sizeof(reuse));
	}

	maple_node *node = mas_mn(mas);
	void **slots = ma_slots(newnode, mt);
	u32 *pivs = ma_pivots(newnode, mt);
	newnode->parent = node->parent;
	memcpy(slots, l_slots + split + 1, sizeof(void *) * moved);
	memcpy(pivs, l_pivs + split + 1, sizeof(u32) * moved);
	pivs[moved - 1] = l_mas.max;
	memcpy(slots + moved, ma_slots(node, mt), sizeof(void *) * end);
	memcpy(pivs + moved, ma_pivots(node, mt), sizeof(u32) * end);
	pivs[new_end] = mas->max;
	ma_set_meta(newnode, mt, 0, new_end);

	maple_kind pt = mas_parent_type(mas->tree);
	maple_node *parent = mte_parent(mas->node);
	u8 poff = mte_parent_slot(mas->node);
	ma_cursor p_mas = *mas;
	mas_ascend(&p_mas);

	l_mas.max = new_lmax;
	mas->min = new_lmax + 1;
	if (!in_rcu) {
		memcpy(node, newnode, sizeof(maple_node));
		ma_pivots(parent, pt)[poff - 1] = new_lmax;
		memset(l_pivs + split + 1, 0, sizeof(u32) * (mt_pivots[mt] - split - 1));
		memset(l_slots + split + 1, 0, sizeof(void *) * (mt_slots[mt] - split - 1));
		ma_set_meta(left, mt, 0, split);
	} else {
		new_left->parent = left->parent;
		memcpy(ma_slots(new_left, mt), l_slots, sizeof(void *) * (split + 1));
		memcpy(ma_pivots(new_left, mt), l_pivs, sizeof(u32) * (split + 1));
		ma_set_meta(new_left, mt, 0, split);
		memcpy(new_parent, parent, sizeof(maple_node));
		void **p_slots = ma_slots(new_parent, pt);
		maple_enode *e_parent = mt_mk_node(new_parent, pt);
		mas->node = mt_mk_node(newnode, mt);
		l_mas.node = mt_mk_node(new_left, mt);
		p_slots[poff] = mas->node;
		p_slots[poff - 1] = l_mas.node;
		ma_pivots(new_parent, pt)[poff - 1] = new_lmax;
		mte_set_parent(mas->node, e_parent, poff);
		mte_set_parent(l_mas.node, e_parent, poff - 1);
		parent = new_parent;
	}

	if (mt_is_alloc(mas->tree)) {
		u32 *pgaps = ma_gaps(parent, pt);
		pgaps[poff] = mas_leaf_max_gap(mas);
		pgaps[poff - 1] = mas_leaf_max_gap(&l_mas);
		u8 goff;
		ma_max_gap(parent, pgaps, pt, &goff);
		ma_set_meta_gap(parent, pt, goff);
	}

	if (in_rcu) {
		maple_enode *old_parent = p_mas.node;
		p_mas.node = mt_mk_node(new_parent, pt);
		p_mas.depth = mt_height(mas->tree);
		mas_replace_subtree(&p_mas, old_parent, p_mas.min, p_mas.max);
		mas->alloc = p_mas.alloc;
	}
	mas_update_gap(&p_mas);
}
