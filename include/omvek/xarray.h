// The XArray: an array of pointer-sized entries indexed by a 32-bit
// unsigned index, kept as a radix tree of 64-slot nodes whose height follows
// the largest index in use.
//
// Readers walk the tree under RCU without taking any lock; writers hold the
// array's spin lock (`lock` below), in the flavour the owner chose with
// XA_LOCK_IRQ or XA_LOCK_BH. A node is written completely before its node
// entry is published with release order, and nodes that readers may still
// hold are freed only after a grace period: their leaf slots are turned into
// retry entries first so that a late reader starts its walk again.
//
// Entry words, told apart by their two low bits:
//   00  a pointer (0 is the empty entry)
//   x1  a value entry: an integer v stored as (v << 1) | 1
//   10  an internal entry (n << 2) | 2: a node (address | 2, above 4096),
//       a sibling (n = 0..62), XA_RETRY (256), XA_ZERO (257) or an error
//       (n = -errno, words 0xffffc006 and above).
#pragma once

#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/list.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>

struct kmem_cache;
struct list_lru;

// ---- Geometry -------------------------------------------------------------

#define XA_CHUNK_SHIFT 6
#define XA_CHUNK_SIZE (1UL << XA_CHUNK_SHIFT)
#define XA_CHUNK_MASK (XA_CHUNK_SIZE - 1)
#define XA_MAX_MARKS 3
#define XA_MARK_LONGS 2 // 64 bits per mark bitmap, in 32-bit words

typedef unsigned int xa_mark_t;
#define XA_MARK_0 0U
#define XA_MARK_1 1U
#define XA_MARK_2 2U
// Mark 0 of an array that tracks free indexes: set on every empty index.
#define XA_FREE XA_MARK_0
// Filter of the find operations that accepts every present entry; any
// filter value of XA_MAX_MARKS or more means the same.
#define XA_ANY 8U

// ---- The array ------------------------------------------------------------

// Bits of xarray.flags.
#define XA_LOCK_IRQ 1U // lock flavour used when __xas_nomem drops the lock
#define XA_LOCK_BH 2U
#define XA_LOCK_TYPE_MASK 3U
#define XA_TRACK_FREE 4U // mark 0 is the free mark
#define XA_ZERO_BUSY 8U // index 0 is reserved and never allocated
#define XA_ALLOC_WRAPPED 16U // the cyclic allocator has wrapped
#define XA_ACCOUNT 32U // node allocations are charged to the caller's cgroup
#define XA_MARK_ROOT(mark) (1U << (26 + (unsigned)(mark)))

// An allocating array that hands out ids from 0, and one that starts at 1.
#define XA_FLAGS_ALLOC (XA_TRACK_FREE | XA_MARK_ROOT(XA_FREE))
#define XA_FLAGS_ALLOC1 (XA_TRACK_FREE | XA_ZERO_BUSY)

struct xarray {
	spinlock_t lock; // serialises writers
	u32 flags; // guarded by lock
	void *head; // written under lock, read under RCU
};
static_assert(sizeof(xarray) == 12);
static_assert(offsetof(xarray, flags) == 4);
static_assert(offsetof(xarray, head) == 8);

#define XARRAY_INIT(name, fl) {.lock = __SPIN_LOCK_UNLOCKED(name.lock), .flags = (fl), .head = nullptr}
#define DEFINE_XARRAY_FLAGS(name, fl) xarray name = XARRAY_INIT(name, fl)
#define DEFINE_XARRAY(name) DEFINE_XARRAY_FLAGS(name, 0)
#define DEFINE_XARRAY_ALLOC(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC)
#define DEFINE_XARRAY_ALLOC1(name) DEFINE_XARRAY_FLAGS(name, XA_FLAGS_ALLOC1)

static inline void xa_init_flags(xarray *xa, u32 flags)
{
	spin_lock_init(&xa->lock);
	xa->flags = flags;
	xa->head = nullptr;
}
static inline void xa_init(xarray *xa) { xa_init_flags(xa, 0); }

// ---- Nodes ----------------------------------------------------------------

// One 64-way node. The same record serves the radix-tree interface and the
// IDR, where the marks are called tags.
struct radix_tree_node {
	u8 shift; // index bits below this level: 0 for a leaf
	u8 offset; // slot number in the parent
	u8 count; // non-empty slots
	u8 value_count; // value entries among the slots
	radix_tree_node *parent; // null for the top node
	xarray *array; // the owner; XA_RCU_FREE once handed to RCU
	union {
		list_head private_list; // the page cache's shadow-node list
		::rcu_head rcu; // deferred freeing
	};
	void *slots[XA_CHUNK_SIZE];
	unsigned long marks[XA_MAX_MARKS][XA_MARK_LONGS];
};
static_assert(sizeof(radix_tree_node) == 300);
static_assert(offsetof(radix_tree_node, parent) == 4);
static_assert(offsetof(radix_tree_node, array) == 8);
static_assert(offsetof(radix_tree_node, private_list) == 12);
static_assert(offsetof(radix_tree_node, slots) == 20);
static_assert(offsetof(radix_tree_node, marks) == 276);

#define XA_RCU_FREE ((xarray *)1UL)

// The object cache "radix_tree_node", created by radix_tree_init.
extern kmem_cache *radix_tree_node_cachep;

// Cache constructor: a zeroed node with an empty private list.
void radix_tree_node_ctor(void *object);
// RCU callback that clears a retired node and returns it to the cache.
void radix_tree_node_rcu_free(rcu_head *head);

// ---- Entries --------------------------------------------------------------

static inline void *xa_mk_value(unsigned long v) { return (void *)((v << 1) | 1); }
static inline unsigned long xa_to_value(const void *entry) { return (unsigned long)entry >> 1; }
static inline bool xa_is_value(const void *entry) { return (unsigned long)entry & 1; }

static inline void *xa_mk_internal(long v) { return (void *)((unsigned long)v << 2 | 2); }
static inline long xa_to_internal(const void *entry) { return (long)entry >> 2; }
static inline bool xa_is_internal(const void *entry) { return ((unsigned long)entry & 3) == 2; }

#define XA_RETRY ((void *)1026UL)
#define XA_ZERO ((void *)1030UL)
// The error entry for -errno, as returned by the store operations.
#define XA_ERROR(errno) ((void *)(((unsigned long)(long)(errno) << 2) | 2UL))

static inline bool xa_is_err(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry >= (unsigned long)XA_ERROR(-MAX_ERRNO);
}
// The negative error number of an error entry, 0 for every other entry.
static inline int xa_err(const void *entry)
{
	return xa_is_err(entry) ? (int)xa_to_internal(entry) : 0;
}

static inline bool xa_is_node(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry > 4096 && !xa_is_err(entry);
}
static inline radix_tree_node *xa_to_node(const void *entry)
{
	return (radix_tree_node *)((unsigned long)entry - 2);
}
static inline void *xa_mk_node(const radix_tree_node *node) { return (void *)((unsigned long)node | 2); }

static inline void *xa_mk_sibling(unsigned int offset) { return xa_mk_internal(offset); }
static inline unsigned int xa_to_sibling(const void *entry) { return xa_to_internal(entry); }
static inline bool xa_is_sibling(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry < (unsigned long)xa_mk_sibling(XA_CHUNK_SIZE - 1);
}

static inline bool xa_is_retry(const void *entry) { return entry == XA_RETRY; }
static inline bool xa_is_zero(const void *entry) { return entry == XA_ZERO; }
// Entries that only the cursor layer may store: retry, siblings and below.
static inline bool xa_is_advanced(const void *entry)
{
	return xa_is_internal(entry) && (unsigned long)entry <= (unsigned long)XA_RETRY;
}

// ---- Root flags -------------------------------------------------------------

static inline bool xa_marked(const xarray *xa, xa_mark_t mark)
{
	return mark < XA_MAX_MARKS && (READ_ONCE(xa->flags) & XA_MARK_ROOT(mark));
}
static inline bool xa_track_free(const xarray *xa) { return xa->flags & XA_TRACK_FREE; }
static inline bool xa_zero_busy(const xarray *xa) { return xa->flags & XA_ZERO_BUSY; }
static inline bool xa_empty(const xarray *xa) { return READ_ONCE(xa->head) == nullptr; }

// ---- Node mark bitmaps --------------------------------------------------------

static inline bool xa_node_mark_test(const radix_tree_node *node, xa_mark_t mark, unsigned int offset)
{
	return (node->marks[mark][offset / 32] >> (offset % 32)) & 1;
}
static inline void xa_node_mark_set(radix_tree_node *node, xa_mark_t mark, unsigned int offset)
{
	node->marks[mark][offset / 32] |= 1UL << (offset % 32);
}
static inline void xa_node_mark_clear(radix_tree_node *node, xa_mark_t mark, unsigned int offset)
{
	node->marks[mark][offset / 32] &= ~(1UL << (offset % 32));
}
static inline bool xa_node_mark_any(const radix_tree_node *node, xa_mark_t mark)
{
	return node->marks[mark][0] | node->marks[mark][1];
}
static inline void xa_node_mark_all(radix_tree_node *node, xa_mark_t mark)
{
	node->marks[mark][0] = ~0UL;
	node->marks[mark][1] = ~0UL;
}
// First slot at or after `offset` whose mark bit is set; 64 when none is.
static inline unsigned int xa_node_mark_next(const radix_tree_node *node, xa_mark_t mark,
					     unsigned int offset)
{
	for (; offset < XA_CHUNK_SIZE; offset = (offset | 31) + 1) {
		unsigned long word = node->marks[mark][offset / 32] >> (offset % 32);
		if (word)
			return offset + __builtin_ctzl(word);
	}
	return XA_CHUNK_SIZE;
}

// Largest index below a node of this shift; shifts of 26 and more reach the
// whole 32-bit index space.
static inline unsigned long xa_shift_maxindex(unsigned int shift)
{
	return shift >= 32 - XA_CHUNK_SHIFT ? ~0UL : (XA_CHUNK_SIZE << shift) - 1;
}

// ---- The cursor ---------------------------------------------------------------

typedef void (*xa_update_node_t)(radix_tree_node *node);

// Cursor states held in `node` besides a real node: 0 is the head.
#define XA_CURSOR_BOUNDS ((radix_tree_node *)1UL)
#define XA_CURSOR_RESTART ((radix_tree_node *)3UL)

// The state of one operation, kept on the caller's stack.
struct xa_cursor {
	xarray *array;
	unsigned long index;
	u8 shift; // order of the entry split into a multiple of 6 ...
	u8 sibs; // ... and the number of sibling slots that follow it
	u8 offset; // slot in node
	u8 pad;
	radix_tree_node *node; // current node, 0 (the head), or a state
	radix_tree_node *spare; // preallocated nodes, chained through parent
	xa_update_node_t update;
	list_lru *lru;
};
static_assert(sizeof(xa_cursor) == 28);
static_assert(offsetof(xa_cursor, node) == 12);

#define XA_CURSOR_INIT(xa, idx) \
	{.array = (xa), .index = (idx), .shift = 0, .sibs = 0, .offset = 0, .pad = 0, \
	 .node = XA_CURSOR_RESTART, .spare = nullptr, .update = nullptr, .lru = nullptr}
#define XA_STATE(name, xa, index) xa_cursor name = XA_CURSOR_INIT(xa, index)

// A cursor for an entry covering 2^order indexes starting at index (which
// is rounded down to a multiple of the size).
#define XA_STATE_ORDER(name, xa, idx, order) \
	XA_STATE(name, xa, idx); \
	xas_set_order(&name, idx, order)

static inline int xas_error(const xa_cursor *xas) { return xa_err(xas->node); }
static inline void xas_set_err(xa_cursor *xas, long err) { xas->node = (radix_tree_node *)XA_ERROR(err); }
static inline bool xas_invalid(const xa_cursor *xas) { return (unsigned long)xas->node & 3; }
static inline bool xas_valid(const xa_cursor *xas) { return !xas_invalid(xas); }
static inline bool xas_is_node(const xa_cursor *xas) { return xas_valid(xas) && xas->node; }

// Aim the cursor at a new index; the next walk starts from the head.
static inline void xas_set(xa_cursor *xas, unsigned long index)
{
	xas->index = index;
	xas->node = XA_CURSOR_RESTART;
}
static inline void xas_reset(xa_cursor *xas)
{
	if (xas_valid(xas))
		xas->node = XA_CURSOR_RESTART;
}
static inline void xas_set_order(xa_cursor *xas, unsigned long index, unsigned int order)
{
	if (order > 32)
		order = 32;
	xas->index = order < 32 ? index & ~((1UL << order) - 1) : 0;
	xas->shift = order - order % XA_CHUNK_SHIFT;
	xas->sibs = (1U << (order % XA_CHUNK_SHIFT)) - 1;
	xas->node = XA_CURSOR_RESTART;
}
static inline void xas_set_update(xa_cursor *xas, xa_update_node_t update) { xas->update = update; }
static inline void xas_set_lru(xa_cursor *xas, list_lru *lru) { xas->lru = lru; }

// True for entries a reader must not hand out: a zero entry (skip it) or a
// retry entry (the cursor is reset and the walk starts again).
static inline bool xas_retry(xa_cursor *xas, const void *entry)
{
	if (xa_is_zero(entry))
		return true;
	if (!xa_is_retry(entry))
		return false;
	xas_reset(xas);
	return true;
}

// ---- Locks ----------------------------------------------------------------------

#define xa_lock(xa) spin_lock(&(xa)->lock)
#define xa_unlock(xa) spin_unlock(&(xa)->lock)
#define xa_lock_bh(xa) spin_lock_bh(&(xa)->lock)
#define xa_unlock_bh(xa) spin_unlock_bh(&(xa)->lock)
#define xa_lock_irq(xa) spin_lock_irq(&(xa)->lock)
#define xa_unlock_irq(xa) spin_unlock_irq(&(xa)->lock)
#define xa_lock_irqsave(xa, flags) spin_lock_irqsave(&(xa)->lock, flags)
#define xa_unlock_irqrestore(xa, flags) spin_unlock_irqrestore(&(xa)->lock, flags)
#define xas_lock(xas) xa_lock((xas)->array)
#define xas_unlock(xas) xa_unlock((xas)->array)
#define xas_lock_bh(xas) xa_lock_bh((xas)->array)
#define xas_unlock_bh(xas) xa_unlock_bh((xas)->array)
#define xas_lock_irq(xas) xa_lock_irq((xas)->array)
#define xas_unlock_irq(xas) xa_unlock_irq((xas)->array)
#define xas_lock_irqsave(xas, flags) xa_lock_irqsave((xas)->array, flags)
#define xas_unlock_irqrestore(xas, flags) xa_unlock_irqrestore((xas)->array, flags)

// ---- Allocation limits ----------------------------------------------------------

struct xa_id_limit {
	u32 max;
	u32 min;
};
static_assert(sizeof(xa_id_limit) == 8);
#define XA_LIMIT(lo, hi) (xa_id_limit{.max = (u32)(hi), .min = (u32)(lo)})
#define xa_limit_32b XA_LIMIT(0, 0xffffffffU)
#define xa_limit_31b XA_LIMIT(0, 0x7fffffffU)
#define xa_limit_16b XA_LIMIT(0, 0xffffU)

// ---- Cursor layer (the caller holds the lock to write, RCU to read) -------------

// Entry at the cursor's index; leaves the cursor on the slot. Null with the
// bounds state when the index lies beyond the array.
void *xas_load(xa_cursor *xas);
// Stores entry (null erases) and returns the old one; nodes are created as
// needed and a failure is left in the cursor (-ENOMEM).
void *xas_store(xa_cursor *xas, void *entry);
// Next present entry at or after the index (after it once the cursor is on
// an entry), up to max; null when there is none.
void *xas_find(xa_cursor *xas, unsigned long max);
// Next entry with the mark up to max. On a free-tracking array with XA_FREE
// the empty indexes count as marked: null is returned with the cursor on one.
void *xas_find_marked(xa_cursor *xas, unsigned long max, xa_mark_t mark);
// The entries a store through this cursor would overwrite, one per call;
// start with a fresh cursor.
void *xas_find_conflict(xa_cursor *xas);
// Step the index by one and return the entry there, moving between nodes
// without starting again from the head.
void *__xas_next(xa_cursor *xas);
void *__xas_prev(xa_cursor *xas);
// Prepare to drop the lock in a walk: the next find resumes after the
// current entry.
void xas_pause(xa_cursor *xas);
bool xas_get_mark(const xa_cursor *xas, xa_mark_t mark);
void xas_set_mark(const xa_cursor *xas, xa_mark_t mark);
void xas_clear_mark(const xa_cursor *xas, xa_mark_t mark);
// The marks of a freshly emptied index: free on tracking arrays, else none.
void xas_init_marks(const xa_cursor *xas);
// Builds every node the cursor's range needs, so that later stores into it
// cannot fail for memory.
void xas_create_range(xa_cursor *xas);
// After -ENOMEM: allocate a spare node with gfp and ask for a retry (true).
// Otherwise free any spare node and return false.
bool xas_nomem(xa_cursor *xas, gfp_t gfp);
// The same, dropping the array lock around an allocation that may sleep.
bool __xas_nomem(xa_cursor *xas, gfp_t gfp);
// Frees the cursor's spare nodes at once.
void xas_destroy(xa_cursor *xas);

// ---- Normal layer ----------------------------------------------------------------
//
// Functions with two leading underscores expect the caller to hold the
// lock; the others take the plain lock themselves (xa_load, xa_get_mark and
// the finds only need RCU). Zero entries read as null. The stores retry
// after a failed node allocation with the caller's gfp, dropping the lock
// in the array's flavour when that gfp may sleep.

// The entry at index, or null.
void *xa_load(xarray *xa, unsigned long index);
// Stores entry at index; the old entry, or an error entry (-EINVAL for an
// entry that only the cursor layer may store, -ENOMEM). On a tracking
// array a null entry reserves the index.
void *__xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
void *xa_store(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
// Removes and returns the entry at index; a tracking array frees the index.
void *__xa_erase(xarray *xa, unsigned long index);
void *xa_erase(xarray *xa, unsigned long index);
// Stores entry only if the index holds old; returns what it held.
void *__xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp);
// Stores entry (null reserves) only into an empty index: 0, -EBUSY,
// -ENOMEM or -EINVAL.
[[nodiscard]] int __xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp);
// Stores entry at the lowest free index of the limit and writes it to *id:
// 0, -EBUSY (none free), -ENOMEM, or -EINVAL (not a tracking array).
[[nodiscard]] int __xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_limit limit, gfp_t gfp);
// As __xa_alloc, searching from *next and wrapping to limit.min; *next
// moves past the id. 1 when the search wrapped, else as __xa_alloc.
[[nodiscard]] int __xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_limit limit, u32 *next,
				    gfp_t gfp);
// Mark changes act only on present entries.
void __xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void __xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_set_mark(xarray *xa, unsigned long index, xa_mark_t mark);
void xa_clear_mark(xarray *xa, unsigned long index, xa_mark_t mark);
bool xa_get_mark(xarray *xa, unsigned long index, xa_mark_t mark);
// The first entry at or after *index (after it, for xa_find_after) up to
// max that passes the filter (a mark, or XA_ANY); *index is moved to it.
void *xa_find(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
void *xa_find_after(xarray *xa, unsigned long *index, unsigned long max, xa_mark_t filter);
// Copies up to n entries in [start, max] that pass the filter into dst;
// returns how many.
unsigned int xa_extract(xarray *xa, void **dst, unsigned long start, unsigned long max,
			unsigned int n, xa_mark_t filter);
// Frees every node (not the entries) and empties the array; takes the
// lock with interrupts disabled.
void xa_destroy(xarray *xa);
// Erases the whole range below node; the caller holds the lock.
void xa_delete_node(radix_tree_node *node, xa_update_node_t update);

// Locked wrappers for callers that do not hold the lock already.
static inline void *xa_cmpxchg(xarray *xa, unsigned long index, void *old, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	void *curr = __xa_cmpxchg(xa, index, old, entry, gfp);
	xa_unlock(xa);
	return curr;
}
[[nodiscard]] static inline int xa_insert(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_insert(xa, index, entry, gfp);
	xa_unlock(xa);
	return err;
}
[[nodiscard]] static inline int xa_alloc(xarray *xa, u32 *id, void *entry, xa_id_limit limit, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock(xa);
	return err;
}
[[nodiscard]] static inline int xa_alloc_cyclic(xarray *xa, u32 *id, void *entry, xa_id_limit limit,
						u32 *next, gfp_t gfp)
{
	xa_lock(xa);
	int err = __xa_alloc_cyclic(xa, id, entry, limit, next, gfp);
	xa_unlock(xa);
	return err;
}
// The same for arrays whose lock is taken with bottom halves or interrupts
// disabled (XA_LOCK_BH, XA_LOCK_IRQ).
static inline void *xa_store_bh(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock_bh(xa);
	void *curr = __xa_store(xa, index, entry, gfp);
	xa_unlock_bh(xa);
	return curr;
}
static inline void *xa_store_irq(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock_irq(xa);
	void *curr = __xa_store(xa, index, entry, gfp);
	xa_unlock_irq(xa);
	return curr;
}
static inline void *xa_erase_bh(xarray *xa, unsigned long index)
{
	xa_lock_bh(xa);
	void *entry = __xa_erase(xa, index);
	xa_unlock_bh(xa);
	return entry;
}
static inline void *xa_erase_irq(xarray *xa, unsigned long index)
{
	xa_lock_irq(xa);
	void *entry = __xa_erase(xa, index);
	xa_unlock_irq(xa);
	return entry;
}
[[nodiscard]] static inline int xa_insert_irq(xarray *xa, unsigned long index, void *entry, gfp_t gfp)
{
	xa_lock_irq(xa);
	int err = __xa_insert(xa, index, entry, gfp);
	xa_unlock_irq(xa);
	return err;
}
[[nodiscard]] static inline int xa_alloc_irq(xarray *xa, u32 *id, void *entry, xa_id_limit limit,
					     gfp_t gfp)
{
	xa_lock_irq(xa);
	int err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock_irq(xa);
	return err;
}
[[nodiscard]] static inline int xa_alloc_bh(xarray *xa, u32 *id, void *entry, xa_id_limit limit,
					    gfp_t gfp)
{
	xa_lock_bh(xa);
	int err = __xa_alloc(xa, id, entry, limit, gfp);
	xa_unlock_bh(xa);
	return err;
}

// Reserve an index (readers see it as empty) and give it back.
[[nodiscard]] static inline int xa_reserve(xarray *xa, unsigned long index, gfp_t gfp)
{
	return xa_err(xa_cmpxchg(xa, index, nullptr, XA_ZERO, gfp));
}
static inline void xa_release(xarray *xa, unsigned long index)
{
	xa_cmpxchg(xa, index, XA_ZERO, nullptr, 0);
}

// Iterate over the present entries from index start up to max; the body
// runs under whatever protection the caller holds (RCU or the lock).
#define xa_for_each_range(xa, index, entry, start, last) \
	for (index = (start), entry = xa_find(xa, &index, last, XA_ANY); entry; \
	     entry = xa_find_after(xa, &index, last, XA_ANY))
#define xa_for_each_start(xa, index, entry, start) xa_for_each_range(xa, index, entry, start, ~0UL)
#define xa_for_each(xa, index, entry) xa_for_each_start(xa, index, entry, 0)
#define xa_for_each_marked(xa, index, entry, mark) \
	for (index = 0, entry = xa_find(xa, &index, ~0UL, mark); entry; \
	     entry = xa_find_after(xa, &index, ~0UL, mark))

// Cursor iteration for callers holding the lock or RCU.
#define xas_for_each(xas, entry, max) \
	for (entry = xas_find(xas, max); entry; entry = xas_find(xas, max))
#define xas_for_each_marked(xas, entry, max, mark) \
	for (entry = xas_find_marked(xas, max, mark); entry; entry = xas_find_marked(xas, max, mark))
#define xas_for_each_conflict(xas, entry) \
	while ((entry = xas_find_conflict(xas)))
