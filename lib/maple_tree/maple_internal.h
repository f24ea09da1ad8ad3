// Maple tree internals shared by the files of lib/maple_tree: node access,
// the encoded references, the big node and the write cursor.
#pragma once

#include <omvek/maple_tree.h>
#include <omvek/kernel.h>
#include <omvek/string.h>

// Per-kind constants: slots, pivots and the minimum last-used-slot index.
constexpr u8 mt_slots[4] = {63, 32, 32, 21};
constexpr u8 mt_pivots[4] = {0, 31, 31, 20};
constexpr u8 mt_min_slots[4] = {31, 14, 14, 9};

#define MAPLE_BNODE_SLOTS 66
#define MAPLE_BNODE_GAPS 43
#define MAPLE_RESERVED_RANGE 4096u

// ---- Entries ---------------------------------------------------------------

static inline unsigned long mt_word(const void *p) { return (unsigned long)p; }
static inline bool mt_is_internal(const void *e) { return (mt_word(e) & 3) == 2; }
static inline bool mt_is_node(const void *e) { return mt_is_internal(e) && mt_word(e) > 4096; }
static inline bool mt_is_zero(const void *e) { return mt_word(e) == 1030; }
static inline bool mt_is_advanced(const void *e) { return mt_is_internal(e) && mt_word(e) <= 1026; }
static inline bool mt_is_reserved(const void *e)
{
	return mt_is_internal(e) && mt_word(e) < MAPLE_RESERVED_RANGE;
}
static inline bool mt_is_err_entry(const void *e) { return mt_is_internal(e) && mt_word(e) >= 0xffffc006ul; }
static inline int mt_err(const void *e) { return (int)((long)e >> 2); }
static inline maple_enode *mt_mk_err(int err) { return (maple_enode *)(((unsigned long)(long)err << 2) | 2); }
static inline bool mt_is_alloc(const maple_tree *mt) { return mt->flags & MT_TRACK_GAPS; }

// ---- Encoded node references ------------------------------------------------

static inline maple_node *mte_to_node(const maple_enode *e)
{
	return (maple_node *)(mt_word(e) & ~(unsigned long)MAPLE_NODE_MASK);
}
static inline maple_kind mte_node_type(const maple_enode *e) { return (maple_kind)((mt_word(e) >> 3) & 0xf); }
static inline bool ma_is_leaf(maple_kind t) { return t < maple_kind_range; }
static inline bool mte_is_leaf(const maple_enode *e) { return ma_is_leaf(mte_node_type(e)); }
static inline maple_enode *mt_mk_node(const maple_node *n, maple_kind t)
{
	return (maple_enode *)(mt_word(n) | ((unsigned long)t << 3) | 4);
}
static inline void *mte_mk_root(const maple_enode *e) { return (void *)(mt_word(e) | 2); }
static inline maple_enode *mte_safe_root(const void *root) { return (maple_enode *)(mt_word(root) & ~2ul); }
// A slot word that refers to a node (and is not a metadata word or empty).
static inline bool mte_is_ref(const void *e)
{
	return (mt_word(e) & 7) == 4 && (mt_word(e) & ~(unsigned long)MAPLE_NODE_MASK);
}

// ---- Parent words -------------------------------------------------------------

static inline bool ma_is_root(const maple_node *n) { return mt_word(READ_ONCE(n->parent)) & 1; }
static inline bool mte_is_root(const maple_enode *e) { return ma_is_root(mte_to_node(e)); }
static inline maple_node *ma_parent(const maple_node *n)
{
	return (maple_node *)(mt_word(READ_ONCE(n->parent)) & ~(unsigned long)MAPLE_NODE_MASK);
}
static inline maple_node *mte_parent(const maple_enode *e) { return ma_parent(mte_to_node(e)); }
static inline u8 mte_parent_slot(const maple_enode *e)
{
	unsigned long w = mt_word(READ_ONCE(mte_to_node(e)->parent));
	if (w & 1)
		return 0;
	return (w >> 3) & 0x1f;
}
static inline maple_kind mas_parent_type(const maple_tree *mt)
{
	return mt_is_alloc(mt) ? maple_kind_gapped : maple_kind_range;
}
static inline maple_pnode *mas_tree_parent(const ma_cursor *mas) { return (maple_pnode *)(mt_word(mas->tree) | 1); }
static inline void mte_set_parent(maple_enode *child, const maple_enode *parent, u8 slot)
{
	mte_to_node(child)->parent =
		(maple_pnode *)((mt_word(parent) & ~(unsigned long)MAPLE_NODE_MASK) | ((unsigned long)slot << 3) | 6);
}
// A replaced node's parent word names the node itself.
static inline bool ma_dead_node(const maple_node *n)
{
	smp_rmb();
	return ma_parent(n) == n;
}
static inline void mte_set_node_dead(const maple_enode *e)
{
	maple_node *n = mte_to_node(e);
	WRITE_ONCE(n->parent, (maple_pnode *)n);
	smp_wmb();
}

// ---- Node fields ----------------------------------------------------------------

static inline u32 *ma_pivots(maple_node *n, maple_kind t)
{
	switch (t) {
	case maple_kind_gapped:
		return n->ma.pivot;
	case maple_kind_leaf:
	case maple_kind_range:
		return n->mr.pivot;
	default:
		return nullptr;
	}
}
static inline void **ma_slots(maple_node *n, maple_kind t)
{
	switch (t) {
	case maple_kind_gapped:
		return n->ma.slot;
	case maple_kind_leaf:
	case maple_kind_range:
		return n->mr.slot;
	default:
		return n->slot;
	}
}
static inline u32 *ma_gaps(maple_node *n, maple_kind t) { return t == maple_kind_gapped ? n->ma.gap : nullptr; }
static inline maple_metadata *ma_meta(maple_node *n, maple_kind t)
{
	return t == maple_kind_gapped ? &n->ma.meta : &n->mr.meta;
}
static inline u8 ma_meta_end(maple_node *n, maple_kind t) { return ma_meta(n, t)->end; }
static inline u8 ma_meta_gap(maple_node *n, maple_kind t) { return ma_meta(n, t)->gap; }
static inline void ma_set_meta(maple_node *n, maple_kind t, u8 gap_offset, u8 end)
{
	maple_metadata *m = ma_meta(n, t);
	m->end = end;
	m->gap = gap_offset;
	m->spare[0] = m->spare[1] = 0;
}
static inline void ma_set_meta_gap(maple_node *n, maple_kind t, u8 gap_offset) { ma_meta(n, t)->gap = gap_offset; }

// Index of the last used slot of a node with maximum `max`.
static inline u8 ma_data_end(maple_node *n, maple_kind t, const u32 *pivots, u32 max)
{
	if (t == maple_kind_gapped)
		return ma_meta_end(n, t);
	if (t == maple_kind_dense)
		return MAPLE_NODE_SLOTS - 1;
	u32 p = READ_ONCE(pivots[MAPLE_RANGE_PIVOTS - 1]);
	if (!p)
		return ma_meta_end(n, t);
	if (p == max)
		return MAPLE_RANGE_PIVOTS - 1;
	return MAPLE_RANGE_PIVOTS;
}

// ---- Cursor helpers ----------------------------------------------------------

static inline bool mas_is_start(const ma_cursor *mas) { return mas->node == MA_START; }
static inline bool mas_is_ptr(const ma_cursor *mas) { return mas->node == MA_ROOT; }
static inline bool mas_is_none(const ma_cursor *mas) { return mas->node == MA_NONE; }
static inline bool mas_is_paused(const ma_cursor *mas) { return mas->node == MA_PAUSE; }
static inline bool mas_is_overflow(const ma_cursor *mas) { return mas->node == MA_OVERFLOW; }
static inline bool mas_is_underflow(const ma_cursor *mas) { return mas->node == MA_UNDERFLOW; }
static inline bool mas_is_active(const ma_cursor *mas)
{
	return mt_word(mas->node) >= 4096 && !mas_is_err(mas);
}
static inline void mas_set_err(ma_cursor *mas, int err) { mas->node = mt_mk_err(err); }
static inline maple_node *mas_mn(const ma_cursor *mas) { return mte_to_node(mas->node); }
static inline bool mas_is_root_limits(const ma_cursor *mas) { return !mas->min && mas->max == U32_MAX; }
static inline void mas_set_height(ma_cursor *mas)
{
	u32 f = mas->tree->flags & ~MT_HEIGHT_MASK;
	BUG_ON(mas->depth > MAPLE_HEIGHT_LIMIT);
	mas->tree->flags = f | ((u32)mas->depth << MT_HEIGHT_SHIFT);
}
// Last index of slot `offset` (the node maximum for the implied last pivot).
static inline u32 mas_safe_pivot(const ma_cursor *mas, const u32 *pivots, u8 offset, maple_kind t)
{
	if (offset >= mt_pivots[t])
		return mas->max;
	return pivots[offset];
}
// First index of slot `offset`.
static inline u32 mas_safe_min(const ma_cursor *mas, const u32 *pivots, u8 offset)
{
	return offset ? pivots[offset - 1] + 1 : mas->min;
}
static inline u8 mas_data_end(const ma_cursor *mas)
{
	maple_node *n = mas_mn(mas);
	maple_kind t = mte_node_type(mas->node);
	return ma_data_end(n, t, ma_pivots(n, t), mas->max);
}

// ---- Write state -------------------------------------------------------------------

// Write state of one store, built on the writer's stack.
struct ma_write_cursor {
	ma_cursor *mas;
	maple_node *node;
	u32 r_min, r_max;	// bounds of the slot at offset
	maple_kind kind;
	u8 offset_end;		// last slot the write overlaps
	u8 node_end;		// data end of the node
	u32 *pivots;
	void **slots;
	u32 end_piv;		// pivot of offset_end
	void *entry;		// entry being written
	void *content;		// entry previously at offset
};

#define MA_WR_STATE(name, ma, e) \
	ma_write_cursor name = {(ma), nullptr, 0, 0, maple_kind_dense, 0, 0, nullptr, nullptr, 0, (e), nullptr}

// The data of up to three nodes gathered before it is split again. The gaps
// share the slot array from its 44th word on: gaps belong to gapped-node
// contents only, which never fill more than 43 slots.
struct maple_bnode {
	maple_pnode *parent;
	u32 pivot[MAPLE_BNODE_SLOTS];
	union {
		void *slot[MAPLE_BNODE_SLOTS];
		struct {
			u32 padding[MAPLE_BNODE_GAPS];
			u32 gap[MAPLE_BNODE_GAPS];
		};
	};
	u8 b_end;		// last used position (a count while data is appended)
	maple_kind kind;
};

// ---- Functions shared between the files --------------------------------------------

// walk.cc
void *mas_start(ma_cursor *mas);
void *mtree_range_walk(ma_cursor *mas);
void *mas_state_walk(ma_cursor *mas);
bool mas_ascend(ma_cursor *mas);
void mas_descend(ma_cursor *mas);
bool mas_prev_sibling(ma_cursor *mas);
bool mas_next_sibling(ma_cursor *mas);

// alloc.cc
void mas_node_count(ma_cursor *mas, int count);
maple_node *mas_pop_node(ma_cursor *mas);
void mas_push_node(ma_cursor *mas, maple_node *used);
void mas_free(ma_cursor *mas, maple_enode *used);
void mte_destroy_walk(maple_enode *enode, maple_tree *mt);
void mas_set_alloc_req(ma_cursor *mas, u32 count);
u32 mas_alloc_req(const ma_cursor *mas);
void mas_free_store(ma_cursor *mas);
static inline maple_enode *mas_new_ma_node(ma_cursor *mas, maple_kind t)
{
	maple_node *n = mas_pop_node(mas);
	BUG_ON(!n);
	return mt_mk_node(n, t);
}

// store.cc
void mas_replace_node(ma_cursor *mas, maple_enode *old_enode);
void mas_store_b_node(ma_write_cursor *wr, maple_bnode *b, u8 offset_end);
void mas_new_root(ma_cursor *mas, void *entry);

// rebalance.cc
void mas_mab_cp(const ma_cursor *mas, u8 mas_start, u8 mas_end, maple_bnode *b, u8 mab_start);
void mab_mas_cp(const maple_bnode *b, u8 mab_start, u8 mab_end, ma_cursor *mas, bool new_max);
void mas_commit_b_node(ma_write_cursor *wr, maple_bnode *b, u8 end);
void mas_spanning_rebalance(ma_cursor *mas, ma_cursor *orig_l, ma_cursor *orig_r, maple_bnode *bn, u8 count);
void mas_destroy_rebalance(ma_cursor *mas, u8 end);
void mas_leaf_set_meta(const ma_cursor *mas, maple_node *node, const u32 *pivots, maple_kind t, u8 end);

// gaps.cc
u32 mas_leaf_max_gap(const ma_cursor *mas);
u32 mas_max_gap(const ma_cursor *mas);
void mas_update_gap(ma_cursor *mas);
u32 ma_max_gap(maple_node *node, const u32 *gaps, maple_kind t, u8 *off);
