// Maple tree node allocation: the per-cursor store of spare nodes, node
// counts asked for before a write, retry after memory shortage, release of
// unused nodes, and destruction of whole trees and subtrees with and without
// RCU.
#include <omvek/slab.h>

#include "maple_internal.h"

static kmem_cache *maple_node_cache;

// Creates the "maple_node" cache: one node per object, aligned to its size
// so that the low 8 bits of a node address are free for the encoding. The
// system cannot run without it (SLAB_PANIC).
void maple_tree_init(void)
{
	maple_node_cache = kmem_cache_create("maple_node", sizeof(maple_node), sizeof(maple_node),
					     SLAB_PANIC, nullptr);
	BUG_ON(!maple_node_cache);
}

static inline maple_node *mt_alloc_one(gfp_t gfp) { return (maple_node *)kmem_cache_alloc(maple_node_cache, gfp); }
static inline int mt_alloc_bulk(gfp_t gfp, size_t size, void **nodes)
{
	return kmem_cache_alloc_bulk(maple_node_cache, gfp, size, nodes);
}
static inline void mt_free_one(maple_node *node) { kmem_cache_free(maple_node_cache, node); }
static inline void mt_free_bulk(size_t size, void **nodes)
{
	if (size)
		kmem_cache_free_bulk(maple_node_cache, size, nodes);
}

static void mt_free_rcu(rcu_head *head)
{
	mt_free_one(container_of(head, maple_node, rcu));
}

static void ma_free_rcu(maple_node *node)
{
	call_rcu(&node->rcu, mt_free_rcu);
}

// ---- The cursor's store of nodes ----------------------------------------------

static inline bool mas_alloc_is_request(const ma_cursor *mas) { return mt_word(mas->alloc) & 1; }

// Nodes held by the cursor's store.
u32 mas_allocated(const ma_cursor *mas)
{
	if (!mas->alloc || mas_alloc_is_request(mas))
		return 0;
	return mas->alloc->total;
}

u32 mas_alloc_req(const ma_cursor *mas)
{
	if (mas_alloc_is_request(mas))
		return mt_word(mas->alloc) >> 1;
	if (mas->alloc)
		return mas->alloc->request_count;
	return 0;
}

void mas_set_alloc_req(ma_cursor *mas, u32 count)
{
	if (!mas->alloc || mas_alloc_is_request(mas)) {
		mas->alloc = count ? (maple_node_store *)(((unsigned long)count << 1) | 1) : nullptr;
		return;
	}
	mas->alloc->request_count = count;
}

// Allocates the requested nodes into the store: single nodes become new
// heads when there is none or the head is full, the rest come in bulk into
// the head's free slots. Failure leaves the remaining count as the request
// and -ENOMEM in the cursor.
static void mas_alloc_nodes(ma_cursor *mas, gfp_t gfp)
{
	u32 allocated = mas_allocated(mas);
	u32 requested = mas_alloc_req(mas);

	if (!requested)
		return;
	mas_set_alloc_req(mas, 0);
	if (mas->flags & MA_PREALLOCATED) {
		// The preallocation guaranteed the nodes of this write.
		BUG_ON(!allocated);
		return;
	}

	while (requested) {
		maple_node_store *head = allocated ? mas->alloc : nullptr;
		if (!head || head->node_count == MAPLE_STORE_SLOTS) {
			maple_node_store *node = (maple_node_store *)mt_alloc_one(gfp);
			if (!node)
				goto nomem;
			if (head) {
				node->slot[0] = head;
				node->node_count = 1;
			} else {
				node->node_count = 0;
			}
			node->request_count = 0;
			node->total = ++allocated;
			mas->alloc = node;
			requested--;
			continue;
		}

		u32 max_req = min(requested, (u32)(MAPLE_STORE_SLOTS - head->node_count));
		void **slots = (void **)&head->slot[head->node_count];
		int count = mt_alloc_bulk(gfp, max_req, slots);
		if (count <= 0) {
			memset(slots, 0, sizeof(void *) * max_req);
			goto nomem;
		}
		if (head->node_count == 0) {
			// slot[0] becomes the head once the others are taken.
			head->slot[0]->node_count = 0;
			head->slot[0]->request_count = 0;
		}
		head->node_count += count;
		allocated += count;
		head->total = allocated;
		requested -= count;
	}
	return;

nomem:
	mas_set_alloc_req(mas, requested);
	if (mas->alloc && !mas_alloc_is_request(mas))
		mas->alloc->total = allocated;
	mas_set_err(mas, -ENOMEM);
}

// Makes sure the cursor's store holds at least count nodes, allocating what
// is missing with gfp; failure leaves -ENOMEM in the cursor.
void mas_node_count_gfp(ma_cursor *mas, int count, gfp_t gfp)
{
	u32 allocated = mas_allocated(mas);
	if (allocated < (u32)count) {
		mas_set_alloc_req(mas, count - allocated);
		mas_alloc_nodes(mas, gfp);
	}
}

// The form used inside write paths, which hold a spin lock.
void mas_node_count(ma_cursor *mas, int count)
{
	mas_node_count_gfp(mas, count, GFP_NOWAIT | __GFP_NOWARN);
}

// Takes one node from the store, zeroed. An empty store is a bug in the
// caller (fatal when the nodes were preallocated).
maple_node *mas_pop_node(ma_cursor *mas)
{
	maple_node_store *node = mas->alloc;
	u32 total = mas_allocated(mas);
	u32 req = mas_alloc_req(mas);
	maple_node_store *ret;

	if (WARN_ON(!total)) {
		BUG_ON(mas->flags & MA_PREALLOCATED);
		return nullptr;
	}

	if (total == 1) {
		mas->alloc = nullptr;
		ret = node;
	} else if (node->node_count == 1) {
		mas->alloc = node->slot[0];
		mas->alloc->total = node->total - 1;
		ret = node;
	} else {
		node->total--;
		ret = node->slot[--node->node_count];
		node->slot[node->node_count] = nullptr;
	}
	if (req)
		mas_set_alloc_req(mas, req + 1);

	memset(ret, 0, sizeof(maple_node));
	return (maple_node *)ret;
}

// Gives a node that left the tree back to the store, for reuse by the same
// write (outside RCU mode only).
void mas_push_node(ma_cursor *mas, maple_node *used)
{
	maple_node_store *reuse = (maple_node_store *)used;
	maple_node_store *head = mas->alloc;
	u32 count = mas_allocated(mas);
	u32 requested = mas_alloc_req(mas);

	reuse->request_count = 0;
	reuse->node_count = 0;
	if (count && head->node_count < MAPLE_STORE_SLOTS) {
		head->slot[head->node_count++] = reuse;
		head->total++;
	} else {
		reuse->total = 1;
		if (count) {
			reuse->slot[0] = head;
			reuse->node_count = 1;
			reuse->total += head->total;
		}
		mas->alloc = reuse;
	}
	if (requested > 1)
		mas_set_alloc_req(mas, requested - 1);
	else if (requested)
		mas_set_alloc_req(mas, 0);
}

// Frees a node that was replaced: through RCU in RCU mode (readers may still
// see it), else back into the cursor's store.
void mas_free(ma_cursor *mas, maple_enode *used)
{
	maple_node *node = mte_to_node(used);
	if (mt_in_rcu(mas->tree)) {
		mte_set_node_dead(used);
		ma_free_rcu(node);
	} else {
		mas_push_node(mas, node);
	}
}

// Frees every node held by the cursor's store and drops the request.
void mas_free_store(ma_cursor *mas)
{
	u32 total = mas_allocated(mas);

	while (total) {
		maple_node_store *node = mas->alloc;
		mas->alloc = node->node_count ? node->slot[0] : nullptr;
		if (node->node_count > 1) {
			u32 count = node->node_count - 1;
			mt_free_bulk(count, (void **)&node->slot[1]);
			total -= count;
		}
		mt_free_one((maple_node *)node);
		total--;
	}
	mas->alloc = nullptr;
}

// Finishes a cursor: repairs a short last leaf left by a bulk load, clears
// the bulk and preallocation marks and frees every unused node.
void mas_destroy(ma_cursor *mas)
{
	// The repair below may allocate and splits as usual.
	mas->flags &= ~(MA_PREALLOCATED | MA_BULK);
	if (mas->flags & MA_REBALANCE) {
		mas_reset(mas);
		mas_state_walk(mas);
		if (mas_is_active(mas) && !mte_is_root(mas->node)) {
			u8 end = mas_data_end(mas) + 1;
			if (end < mt_min_slots[mte_node_type(mas->node)] - 1)
				mas_destroy_rebalance(mas, end);
		}
		mas->flags &= ~MA_REBALANCE;
	}
	mas_free_store(mas);
}

// After a write failed with -ENOMEM, allocates the nodes it asked for with
// gfp (dropping the tree lock when gfp may block and the lock is the tree's
// own) and returns true: the caller repeats its write from the root. Returns
// false, with the store released, when the cursor holds another status or
// error, or when the allocation did not provide every node (the -ENOMEM
// stands).
bool mas_nomem(ma_cursor *mas, gfp_t gfp)
{
	if (likely(mas->node != mt_mk_err(-ENOMEM))) {
		mas_destroy(mas);
		return false;
	}

	if (gfpflags_allow_blocking(gfp) && !mt_external_lock(mas->tree)) {
		mtree_unlock(mas->tree);
		mas_alloc_nodes(mas, gfp);
		mtree_lock(mas->tree);
	} else {
		mas_alloc_nodes(mas, gfp);
	}

	if (!mas_allocated(mas) || mas_alloc_req(mas)) {
		mas_free_store(mas);
		mas->flags &= ~(MA_BULK | MA_REBALANCE | MA_PREALLOCATED);
		mas_set_err(mas, -ENOMEM);
		return false;
	}
	mas_reset(mas);
	return true;
}

// Prepares an in-order bulk load of nr_entries entries into an empty tree
// that nobody reads yet. Returns 0, -EINVAL for a tree in RCU mode (its
// readers need every replaced node kept until a grace period, which the
// estimate does not cover: load first, then switch RCU mode on) or -ENOMEM
// (the store is released).
int mas_expected_entries(ma_cursor *mas, u32 nr_entries)
{
	if (mt_in_rcu(mas->tree))
		return -EINVAL;

	u32 nonleaf_cap = mt_is_alloc(mas->tree) ? MAPLE_GAPPED_SLOTS - 2 : MAPLE_RANGE_SLOTS - 2;
	maple_enode *enode = mas->node;

	mas->flags |= MA_BULK;
	// Room for a gap between entries and a trailing empty range.
	u32 nr_nodes = nr_entries * 2 + 1;
	if (nr_nodes < nr_entries)
		nr_nodes = nr_entries;
	nr_nodes = DIV_ROUND_UP(nr_nodes, MAPLE_RANGE_SLOTS - 2);
	nr_nodes += DIV_ROUND_UP(nr_nodes, nonleaf_cap);
	mas_node_count_gfp(mas, nr_nodes + 3, GFP_KERNEL);
	mas->flags |= MA_PREALLOCATED;
	if (!mas_is_err(mas))
		return 0;

	int ret = mas_err(mas);
	mas->node = enode;
	mas_set_alloc_req(mas, 0);
	mas_destroy(mas);
	return ret;
}

// ---- Destroying subtrees ----------------------------------------------------------

// Marks the run of child references of a node dead, records each child's
// kind in it and replaces the slot by the bare address. Returns the count.
static u8 mte_dead_leaves(maple_enode *enode, void **slots)
{
	u8 count = mt_slots[mte_node_type(enode)];
	u8 offset;

	for (offset = 0; offset < count; offset++) {
		maple_enode *entry = (maple_enode *)slots[offset];
		maple_node *node = mte_to_node(entry);
		maple_kind type = mte_node_type(entry);
		if (!node || !type)
			break;
		mte_set_node_dead(entry);
		node->type = type;
		rcu_assign_pointer(slots[offset], (void *)node);
	}
	return offset;
}

// Descends along first slots from *enode to the lowest internal node,
// marking each node dead and recording its parent reference, slot and kind.
static void **mte_destroy_descend(maple_enode **enode, maple_enode *prev, u8 offset)
{
	maple_enode *next = *enode;
	void **slots;
	u8 next_offset = 0;

	do {
		*enode = next;
		maple_node *node = mte_to_node(*enode);
		maple_kind type = mte_node_type(*enode);
		slots = ma_slots(node, type);
		next = (maple_enode *)slots[next_offset];
		if (ma_dead_node(mte_to_node(next)))
			next = (maple_enode *)slots[++next_offset];
		mte_set_node_dead(*enode);
		node->type = type;
		node->piv_parent = prev;
		node->parent_slot = offset;
		offset = next_offset;
		next_offset = 0;
		prev = *enode;
	} while (!mte_is_leaf(next));
	return slots;
}

static void mt_clear_meta(maple_node *node, maple_kind type)
{
	if (type == maple_kind_gapped || node->slot_len < mt_slots[type])
		ma_set_meta(node, type, 0, 0);
}

// Walks the subtree below enode, children before parents. With `free` every
// node goes back to the cache now; otherwise the walk only prepares the
// nodes (dead marks, kinds, parent references, child counts) for
// mt_free_walk after a grace period.
static void mt_destroy_walk(maple_enode *enode, bool free)
{
	maple_node *node = mte_to_node(enode);

	if (mte_is_leaf(enode)) {
		mte_set_node_dead(enode);
		node->type = mte_node_type(enode);
		if (free)
			mt_free_one(node);
		return;
	}

	maple_enode *start = enode;
	void **slots = mte_destroy_descend(&enode, start, 0);
	node = mte_to_node(enode);
	for (;;) {
		node->slot_len = mte_dead_leaves(enode, slots);
		if (free)
			mt_free_bulk(node->slot_len, slots);
		else
			mt_clear_meta(node, (maple_kind)node->type);
		if (enode == start)
			break;

		u8 offset = node->parent_slot + 1;
		maple_enode *parent = node->piv_parent;
		maple_kind ptype = mte_node_type(parent);
		void **pslots = ma_slots(mte_to_node(parent), ptype);
		maple_enode *tmp = offset < mt_slots[ptype] ? (maple_enode *)pslots[offset] : nullptr;
		if (tmp && mte_node_type(tmp) && mte_to_node(tmp)) {
			enode = tmp;
			slots = mte_destroy_descend(&enode, parent, offset);
		} else {
			enode = parent;
			slots = pslots;
		}
		node = mte_to_node(enode);
	}
	if (free)
		mt_free_one(node);
}

// The lowest internal node reached through first children.
static maple_node *mt_lowest_internal(maple_node *node)
{
	while (node->slot_len) {
		maple_node *child = (maple_node *)ma_slots(node, (maple_kind)node->type)[0];
		if (ma_is_leaf((maple_kind)child->type))
			break;
		node = child;
	}
	return node;
}

// RCU callback: frees a subtree prepared by mt_destroy_walk.
static void mt_free_walk(rcu_head *head)
{
	maple_node *start = container_of(head, maple_node, rcu);

	if (ma_is_leaf((maple_kind)start->type)) {
		mt_free_one(start);
		return;
	}
	maple_node *node = mt_lowest_internal(start);
	for (;;) {
		mt_free_bulk(node->slot_len, ma_slots(node, (maple_kind)node->type));
		if (node == start)
			break;
		maple_node *parent = mte_to_node(node->piv_parent);
		u8 offset = node->parent_slot + 1;
		if (offset < parent->slot_len)
			node = mt_lowest_internal((maple_node *)ma_slots(parent, (maple_kind)parent->type)[offset]);
		else
			node = parent;
	}
	mt_free_one(start);
}

// Destroys the subtree below enode: at once outside RCU mode, after a grace
// period in RCU mode.
void mte_destroy_walk(maple_enode *enode, maple_tree *mt)
{
	maple_node *node = mte_to_node(enode);
	if (mt_in_rcu(mt)) {
		mt_destroy_walk(enode, false);
		call_rcu(&node->rcu, mt_free_walk);
	} else {
		mt_destroy_walk(enode, true);
	}
}

// Empties the tree and destroys its nodes; the caller holds the tree lock.
void __mt_destroy(maple_tree *mt)
{
	void *root = rcu_dereference_protected(mt->root, 1);

	rcu_assign_pointer(mt->root, nullptr);
	if (mt_is_node(root))
		mte_destroy_walk(mte_safe_root(root), mt);
	mt->flags = 0;
}

// __mt_destroy under the tree lock.
void mtree_destroy(maple_tree *mt)
{
	bool external = mt_external_lock(mt);
	if (!external)
		spin_lock(&mt->lock);
	__mt_destroy(mt);
	if (!external)
		spin_unlock(&mt->lock);
}
