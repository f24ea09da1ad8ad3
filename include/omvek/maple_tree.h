// Maple tree: a B-tree of non-overlapping ranges over the 32-bit index space.
// Every index from 0 to 0xffffffff belongs to exactly one range and each range
// holds one entry (possibly empty). Readers walk the tree under RCU without
// locks; one writer at a time holds the tree lock, or the owner's lock when
// the tree was set up with MT_LOCK_EXTERNAL.
//
// Locking: the tree lock nests inside every lock of the tree's owner. Writes
// that run out of nodes may drop and retake the tree lock to allocate with a
// blocking gfp (never an external lock). In RCU mode (MT_RCU) nodes are
// replaced, never changed in place, and freed after a grace period; only a
// tree that nobody reads without the lock may leave RCU mode.
//
// Entries share the XArray entry encoding: pointers, value entries and the
// zero entry may be stored; internal entries of 1026 and below are refused.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/gfp.h>
#include <omvek/spinlock.h>
#include <omvek/rcupdate.h>

// Node kinds, kept in bits 3-6 of every reference to a node.
enum maple_kind : u8 {
	maple_kind_dense = 0,
	maple_kind_leaf = 1,
	maple_kind_range = 2,
	maple_kind_gapped = 3,
};

#define MAPLE_NODE_SLOTS 63	// dense nodes; also "no slot" in the cursor offset
#define MAPLE_RANGE_SLOTS 32
#define MAPLE_RANGE_PIVOTS 31
#define MAPLE_GAPPED_SLOTS 21
#define MAPLE_GAPPED_PIVOTS 20
#define MAPLE_STORE_SLOTS 61
#define MAPLE_HEIGHT_LIMIT 31
#define MAPLE_NODE_MASK 255u

// maple_tree flags.
#define MT_TRACK_GAPS 0x01u	// internal nodes track gaps: an allocation tree
#define MT_RCU 0x02u		// nodes are replaced and freed through RCU
#define MT_HEIGHT_SHIFT 2
#define MT_HEIGHT_MASK (0x1fu << MT_HEIGHT_SHIFT)
#define MT_LOCK_IRQ 0x100u
#define MT_LOCK_BH 0x200u
#define MT_LOCK_EXTERNAL 0x300u
#define MT_LOCK_MASK 0x300u

struct maple_enode;	// encoded reference: node | kind << 3 | 4
struct maple_pnode;	// encoded parent word

struct maple_tree {
	spinlock_t lock;	// writers; unused with MT_LOCK_EXTERNAL
	u32 flags;		// MT_* above, height in bits 2-6
	void *root;		// 0, a single entry for 0..0, or node reference | 2
};

#define MTREE_INIT(name, fl) {.lock = __SPIN_LOCK_UNLOCKED(name.lock), .flags = (fl), .root = nullptr}
#define DEFINE_MTREE(name) maple_tree name = MTREE_INIT(name, 0)

struct maple_metadata {
	u8 end;		// index of the last used slot
	u8 gap;		// slot with the largest gap (gapped nodes)
	u8 spare[2];
};
static_assert(sizeof(maple_metadata) == 4);

// Leaf and range node. When slot 31 is unused its word holds the metadata.
struct maple_range_node {
	maple_pnode *parent;
	u32 pivot[MAPLE_RANGE_PIVOTS];
	union {
		void *slot[MAPLE_RANGE_SLOTS];
		struct {
			void *pad[MAPLE_RANGE_SLOTS - 1];
			maple_metadata meta;
		};
	};
};

// Internal node of an allocation tree.
struct maple_gapped_node {
	maple_pnode *parent;
	u32 pivot[MAPLE_GAPPED_PIVOTS];
	void *slot[MAPLE_GAPPED_SLOTS];
	u32 gap[MAPLE_GAPPED_SLOTS];
	maple_metadata meta;
};

// A node that is not in any tree, seen as a cursor's store of spare nodes.
struct maple_node_store {
	u32 total;		// nodes held here and in every chained store
	u8 node_count;		// nodes in slot[]
	u32 request_count;	// nodes still wanted
	maple_node_store *slot[MAPLE_STORE_SLOTS];
};

struct maple_node {
	union {
		struct {
			maple_pnode *parent;
			void *slot[MAPLE_NODE_SLOTS];
		};
		// While the node is being destroyed.
		struct {
			void *pad;
			rcu_head rcu;
			maple_enode *piv_parent;
			u8 parent_slot;
			u8 type;
			u8 slot_len;
			u32 ma_flags;
		};
		maple_range_node mr;
		maple_gapped_node ma;
		maple_node_store alloc;
	};
};

static_assert(sizeof(maple_node) == 256);
static_assert(sizeof(maple_range_node) == 256);
static_assert(sizeof(maple_gapped_node) == 256);
static_assert(sizeof(maple_node_store) == 256);
static_assert(offsetof(maple_range_node, pivot) == 4);
static_assert(offsetof(maple_range_node, slot) == 128);
static_assert(offsetof(maple_range_node, meta) == 252);
static_assert(offsetof(maple_gapped_node, pivot) == 4);
static_assert(offsetof(maple_gapped_node, slot) == 84);
static_assert(offsetof(maple_gapped_node, gap) == 168);
static_assert(offsetof(maple_gapped_node, meta) == 252);
static_assert(offsetof(maple_node, rcu) == 4);
static_assert(offsetof(maple_node_store, slot) == 12);

// Cursor status values, held in ma_cursor.node instead of a node reference.
#define MA_START ((maple_enode *)1UL)
#define MA_ROOT ((maple_enode *)5UL)
#define MA_NONE ((maple_enode *)9UL)
#define MA_PAUSE ((maple_enode *)17UL)
#define MA_OVERFLOW ((maple_enode *)33UL)
#define MA_UNDERFLOW ((maple_enode *)65UL)

// ma_cursor.flags
#define MA_BULK 0x01u		// in-order bulk load: splits leave left nodes full
#define MA_REBALANCE 0x02u	// the last leaf of a bulk load may be short
#define MA_PREALLOCATED 0x04u	// nodes were preallocated; the write must not allocate

// The state of one operation on a tree.
struct ma_cursor {
	maple_tree *tree;
	u32 index;		// first index of interest, then of the range found
	u32 last;		// last index of interest, then of the range found
	maple_enode *node;	// node reference, MA_* status or error entry
	u32 min, max;		// bounds of the current node
	maple_node_store *alloc;	// spare nodes: 0, (request << 1) | 1, or a store
	u8 depth;		// levels descended by a write walk (root = 1)
	u8 offset;		// slot in node
	u8 flags;		// MA_BULK, MA_REBALANCE, MA_PREALLOCATED
};

#define MA_STATE(name, mt, first, end) \
	ma_cursor name = {(mt), (first), (end), MA_START, 0, 0xffffffffu, nullptr, 0, 0, 0}

static inline void mt_init_flags(maple_tree *mt, u32 flags)
{
	spin_lock_init(&mt->lock);
	mt->flags = flags;
	mt->root = nullptr;
}
static inline void mt_init(maple_tree *mt) { mt_init_flags(mt, 0); }
static inline bool mtree_empty(const maple_tree *mt) { return READ_ONCE(mt->root) == nullptr; }
static inline u32 mt_height(const maple_tree *mt) { return (mt->flags & MT_HEIGHT_MASK) >> MT_HEIGHT_SHIFT; }
static inline bool mt_in_rcu(const maple_tree *mt) { return mt->flags & MT_RCU; }
static inline bool mt_external_lock(const maple_tree *mt) { return (mt->flags & MT_LOCK_MASK) == MT_LOCK_EXTERNAL; }

static inline void mtree_lock(maple_tree *mt)
{
	if (!mt_external_lock(mt))
		spin_lock(&mt->lock);
}
static inline void mtree_unlock(maple_tree *mt)
{
	if (!mt_external_lock(mt))
		spin_unlock(&mt->lock);
}

// Switch RCU mode on or off; the caller must not hold the tree lock (it
// holds the external lock instead when the tree has one).
static inline void mt_set_in_rcu(maple_tree *mt)
{
	mtree_lock(mt);
	mt->flags |= MT_RCU;
	mtree_unlock(mt);
}
static inline void mt_clear_in_rcu(maple_tree *mt)
{
	mtree_lock(mt);
	mt->flags &= ~MT_RCU;
	mtree_unlock(mt);
}

static inline bool mas_is_err(const ma_cursor *mas)
{
	unsigned long w = (unsigned long)mas->node;
	return (w & 3) == 2 && w >= 0xffffc006ul;
}
// The error number held by a cursor in error status.
static inline int mas_err(const ma_cursor *mas) { return (int)((long)mas->node >> 2); }
static inline void mas_reset(ma_cursor *mas) { mas->node = MA_START; }
static inline void mas_pause(ma_cursor *mas) { mas->node = MA_PAUSE; }
static inline void mas_set_range(ma_cursor *mas, u32 start, u32 last)
{
	mas->index = start;
	mas->last = last;
	mas->node = MA_START;
}
static inline void mas_set(ma_cursor *mas, u32 index) { mas_set_range(mas, index, index); }

// Creates the node cache; called once from start_kernel.
void maple_tree_init(void);

// Lookups; they take the RCU read lock themselves.
void *mtree_load(maple_tree *mt, u32 index);
void *mt_find(maple_tree *mt, u32 *index, u32 max);
void *mt_find_after(maple_tree *mt, u32 *index, u32 max);
void *mt_next(maple_tree *mt, u32 index, u32 max);
void *mt_prev(maple_tree *mt, u32 index, u32 min);

// Locked writes: 0, -EINVAL (bad range or reserved entry, with a warning for
// the entry), -EEXIST (insert over an occupied index) or -ENOMEM.
[[nodiscard]] int mtree_store_range(maple_tree *mt, u32 index, u32 last, void *entry, gfp_t gfp);
[[nodiscard]] int mtree_store(maple_tree *mt, u32 index, void *entry, gfp_t gfp);
[[nodiscard]] int mtree_insert_range(maple_tree *mt, u32 first, u32 last, void *entry, gfp_t gfp);
[[nodiscard]] int mtree_insert(maple_tree *mt, u32 index, void *entry, gfp_t gfp);
void *mtree_erase(maple_tree *mt, u32 index);
[[nodiscard]] int mtree_alloc_range(maple_tree *mt, u32 *startp, void *entry, u32 size, u32 min,
				    u32 max, gfp_t gfp);
[[nodiscard]] int mtree_alloc_rrange(maple_tree *mt, u32 *startp, void *entry, u32 size, u32 min,
				     u32 max, gfp_t gfp);
void mtree_destroy(maple_tree *mt);
void __mt_destroy(maple_tree *mt);

// Cursor reads (caller holds RCU or the tree lock).
void *mas_walk(ma_cursor *mas);
void *mas_find(ma_cursor *mas, u32 max);
void *mas_find_range(ma_cursor *mas, u32 max);
void *mas_find_rev(ma_cursor *mas, u32 min);
void *mas_find_range_rev(ma_cursor *mas, u32 min);
void *mas_next(ma_cursor *mas, u32 max);
void *mas_next_range(ma_cursor *mas, u32 max);
void *mas_prev(ma_cursor *mas, u32 min);
void *mas_prev_range(ma_cursor *mas, u32 min);

// Cursor writes (caller holds the tree lock). A cursor that wrote with
// mas_store, or was prepared with mas_preallocate or mas_expected_entries, is
// finished with mas_destroy: outside RCU mode replaced nodes come back to the
// cursor for reuse, and it frees what is left. A reversed range gives -EINVAL.
// A bulk load (mas_expected_entries) is refused with -EINVAL in RCU mode.
void *mas_store(ma_cursor *mas, void *entry);
[[nodiscard]] int mas_store_gfp(ma_cursor *mas, void *entry, gfp_t gfp);
void mas_store_prealloc(ma_cursor *mas, void *entry);
void *mas_erase(ma_cursor *mas);
[[nodiscard]] int mas_preallocate(ma_cursor *mas, void *entry, gfp_t gfp);
[[nodiscard]] int mas_expected_entries(ma_cursor *mas, u32 nr_entries);
void mas_node_count_gfp(ma_cursor *mas, int count, gfp_t gfp);
u32 mas_allocated(const ma_cursor *mas);
bool mas_nomem(ma_cursor *mas, gfp_t gfp);
void mas_destroy(ma_cursor *mas);

// Free-range search in allocation trees (caller holds the tree lock).
[[nodiscard]] int mas_empty_area(ma_cursor *mas, u32 min, u32 max, u32 size);
[[nodiscard]] int mas_empty_area_rev(ma_cursor *mas, u32 min, u32 max, u32 size);

#define mas_for_each(mas, entry, max) while (((entry) = mas_find((mas), (max))) != nullptr)
#define mt_for_each(mt, entry, index, max) \
	for ((entry) = mt_find((mt), &(index), (max)); (entry); (entry) = mt_find_after((mt), &(index), (max)))
