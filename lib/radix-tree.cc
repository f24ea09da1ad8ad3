// The radix-tree interface over XArray nodes, the per-processor node
// reserve, and the IDR's free-slot search.
#include <omvek/radix-tree.h>
#include <omvek/idr.h>
#include <omvek/cpu.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>

// The CPU hot-plug core is part of the kernel proper; the library is also
// linked where it is absent, and then there is no processor to tear down.
#define CPUHP_RADIX_DEAD 32

radix_tree_reserve radix_tree_preloads[RADIX_PRELOAD_CPUS];

namespace {

// stand-in(mm): per-CPU areas; until processors have them every caller takes
// the boot processor's reserve, and the lock keeps the reserves sound should
// several processors reach one at the same time.
DEFINE_SPINLOCK(preload_lock);
unsigned int preload_cpu() { return 0; }
// stand-in(kernel/sched): the preemption count as library code sees it; until
// then interrupt context is not told apart and every caller may use the
// reserve.
bool in_interrupt_context() { return false; }

bool is_idr(const radix_tree_root *root) { return root->flags & RADIX_ROOT_IDR; }
gfp_t root_gfp_mask(const radix_tree_root *root) { return root->flags & RADIX_ROOT_GFP_MASK; }

bool root_tag_get(const radix_tree_root *root, unsigned int tag)
{
	return READ_ONCE(root->flags) & XA_MARK_ROOT(tag);
}
void root_tag_set(radix_tree_root *root, unsigned int tag) { root->flags |= XA_MARK_ROOT(tag); }
void root_tag_clear(radix_tree_root *root, unsigned int tag) { root->flags &= ~XA_MARK_ROOT(tag); }
void root_tag_clear_all(radix_tree_root *root)
{
	for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
		root_tag_clear(root, tag);
}

bool tag_get(const radix_tree_node *node, unsigned int tag, unsigned int offset)
{
	return xa_node_mark_test(node, tag, offset);
}

unsigned int slot_offset(const radix_tree_node *node, void **slot)
{
	return (unsigned int)(slot - (void **)node->slots);
}

// Reach of the head: its shift + 6 (0 without a node) and its largest
// index.
unsigned int load_root(const radix_tree_root *root, void **entryp, unsigned long *maxindex)
{
	void *entry = READ_ONCE(root->head);
	*entryp = entry;
	if (xa_is_node(entry)) {
		radix_tree_node *node = xa_to_node(entry);
		*maxindex = xa_shift_maxindex(node->shift);
		return node->shift + RADIX_TREE_MAP_SHIFT;
	}
	*maxindex = 0;
	return 0;
}

unsigned int descend(const radix_tree_node *parent, void **entryp, unsigned long index)
{
	unsigned int offset = (index >> parent->shift) & RADIX_TREE_MAP_MASK;
	*entryp = READ_ONCE(parent->slots[offset]);
	return offset;
}

// Index of slot `offset` of `node`, given any index below the node; 0 when
// that runs past the 32-bit index space.
unsigned long next_index_of(unsigned long index, const radix_tree_node *node, unsigned int offset)
{
	unsigned int bits = node->shift + RADIX_TREE_MAP_SHIFT;
	u64 next = (((u64)index >> bits) << bits) + ((u64)offset << node->shift);
	return next > ULONG_MAX ? 0 : (unsigned long)next;
}

radix_tree_node *node_alloc(gfp_t gfp, radix_tree_node *parent, radix_tree_root *root,
			    unsigned int shift, unsigned int offset, unsigned int count,
			    unsigned int values)
{
	radix_tree_node *node = nullptr;

	if (!gfpflags_allow_blocking(gfp) && !in_interrupt_context()) {
		// Try the cache quietly first, and only then dip into the
		// reserve the caller filled before taking its lock.
		node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp | __GFP_NOWARN);
		if (!node) {
			unsigned long flags;
			spin_lock_irqsave(&preload_lock, flags);
			radix_tree_reserve *rtp = &radix_tree_preloads[preload_cpu()];
			if (rtp->count) {
				node = rtp->nodes;
				rtp->nodes = node->parent;
				rtp->count--;
			}
			spin_unlock_irqrestore(&preload_lock, flags);
		}
	} else {
		node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
	}
	if (node) {
		node->shift = shift;
		node->offset = offset;
		node->count = count;
		node->value_count = values;
		node->parent = parent;
		node->array = root;
	}
	return node;
}

void node_free(radix_tree_node *node)
{
	node->array = XA_RCU_FREE;
	call_rcu(&node->rcu, radix_tree_node_rcu_free);
}

// Frees a detached subtree through RCU; its leaf entries become retry
// entries so that late readers start over.
void free_subtree(radix_tree_node *top)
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
		while (offset == RADIX_TREE_MAP_SIZE) {
			radix_tree_node *parent = node->parent;
			offset = node->offset + 1;
			node->count = 0;
			node->value_count = 0;
			node_free(node);
			if (node == top)
				return;
			node = parent;
		}
	}
}

int preload_fill(gfp_t gfp, unsigned int nr)
{
	// Reserve nodes may end up in any cgroup's tree.
	gfp &= ~__GFP_ACCOUNT;
	for (;;) {
		unsigned long flags;
		spin_lock_irqsave(&preload_lock, flags);
		bool full = radix_tree_preloads[preload_cpu()].count >= nr;
		spin_unlock_irqrestore(&preload_lock, flags);
		if (full)
			return 0;

		radix_tree_node *node = (radix_tree_node *)kmem_cache_alloc(radix_tree_node_cachep, gfp);
		if (!node)
			return -ENOMEM;
		spin_lock_irqsave(&preload_lock, flags);
		radix_tree_reserve *rtp = &radix_tree_preloads[preload_cpu()];
		if (rtp->count < nr) {
			node->parent = rtp->nodes;
			rtp->nodes = node;
			rtp->count++;
			node = nullptr;
		}
		spin_unlock_irqrestore(&preload_lock, flags);
		if (node)
			kmem_cache_free(radix_tree_node_cachep, node);
	}
}

// Sets a tag on the path from a slot up to the root, stopping where it is
// already set.
void node_tag_set(radix_tree_root *root, radix_tree_node *node, unsigned int tag,
		  unsigned int offset)
{
	while (node) {
		if (tag_get(node, tag, offset))
			return;
		xa_node_mark_set(node, tag, offset);
		offset = node->offset;
		node = node->parent;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
}

// Clears a tag on a slot and on every ancestor whose tag bitmap empties.
void node_tag_clear(radix_tree_root *root, radix_tree_node *node, unsigned int tag,
		    unsigned int offset)
{
	while (node) {
		if (!tag_get(node, tag, offset))
			return;
		xa_node_mark_clear(node, tag, offset);
		if (xa_node_mark_any(node, tag))
			return;
		offset = node->offset;
		node = node->parent;
	}
	if (root_tag_get(root, tag))
		root_tag_clear(root, tag);
}

bool node_tag_test(const radix_tree_root *root, const radix_tree_node *node, unsigned int tag,
		   unsigned int offset)
{
	if (node)
		return tag_get(node, tag, offset);
	return root_tag_get(root, tag);
}

// Adds levels above the head until index fits. `shift` is the current
// reach from load_root; returns the new one (top shift + 6) or -ENOMEM.
int extend(radix_tree_root *root, gfp_t gfp, unsigned long index, unsigned int shift)
{
	unsigned int maxshift = shift;
	while (index > xa_shift_maxindex(maxshift))
		maxshift += RADIX_TREE_MAP_SHIFT;

	void *entry = root->head;
	if (!entry && (!is_idr(root) || root_tag_get(root, IDR_FREE_TAG)))
		return maxshift + RADIX_TREE_MAP_SHIFT;

	do {
		BUG_ON(shift > 32);
		radix_tree_node *node = node_alloc(gfp, nullptr, root, shift, 0, 1, 0);
		if (!node)
			return -ENOMEM;
		if (is_idr(root)) {
			xa_node_mark_all(node, IDR_FREE_TAG);
			if (!root_tag_get(root, IDR_FREE_TAG)) {
				xa_node_mark_clear(node, IDR_FREE_TAG, 0);
				root_tag_set(root, IDR_FREE_TAG);
			}
		} else {
			for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
				if (root_tag_get(root, tag))
					xa_node_mark_set(node, tag, 0);
		}
		if (xa_is_node(entry)) {
			radix_tree_node *old = xa_to_node(entry);
			old->offset = 0;
			smp_store_release(&old->parent, node);
		} else if (xa_is_value(entry)) {
			node->value_count = 1;
		}
		node->slots[0] = entry;
		entry = xa_mk_node(node);
		rcu_assign_pointer(root->head, entry);
		shift += RADIX_TREE_MAP_SHIFT;
	} while (shift <= maxshift);
	return maxshift + RADIX_TREE_MAP_SHIFT;
}

// Finds or builds the slot for index; 0 or -ENOMEM.
int create_slot(radix_tree_root *root, unsigned long index, radix_tree_node **nodep, void ***slotp)
{
	gfp_t gfp = root_gfp_mask(root);
	radix_tree_node *node = nullptr;
	void **slot = &root->head;
	unsigned long maxindex;
	unsigned int offset = 0;
	void *child;
	int shift = load_root(root, &child, &maxindex);

	if (index > maxindex) {
		shift = extend(root, gfp, index, shift);
		if (shift < 0)
			return shift;
		child = root->head;
	}
	while (shift > 0) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!child) {
			radix_tree_node *fresh = node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!fresh)
				return -ENOMEM;
			child = xa_mk_node(fresh);
			rcu_assign_pointer(*slot, child);
			if (node)
				node->count++;
		} else if (!xa_is_node(child)) {
			break;
		}
		node = xa_to_node(child);
		offset = descend(node, &child, index);
		slot = &node->slots[offset];
	}
	*nodep = node;
	*slotp = slot;
	return 0;
}

// Folds the top node into the head while it holds only slot 0. An IDR
// keeps its last leaf: its free tags cannot live in the head.
bool shrink(radix_tree_root *root)
{
	bool shrunk = false;

	for (;;) {
		void *entry = root->head;
		if (!xa_is_node(entry))
			break;
		radix_tree_node *node = xa_to_node(entry);
		if (node->count != 1)
			break;
		void *child = node->slots[0];
		if (!child)
			break;
		if (!xa_is_node(child) && node->shift)
			break;
		if (is_idr(root) && !node->shift)
			break;
		if (xa_is_node(child))
			WRITE_ONCE(xa_to_node(child)->parent, nullptr);
		rcu_assign_pointer(root->head, child);
		if (is_idr(root) && !tag_get(node, IDR_FREE_TAG, 0))
			root_tag_clear(root, IDR_FREE_TAG);
		node->count = 0;
		if (!xa_is_node(child))
			WRITE_ONCE(node->slots[0], XA_RETRY);
		WARN_ON_ONCE(!list_empty(&node->private_list));
		node_free(node);
		shrunk = true;
	}
	return shrunk;
}

// Removes empty nodes from `node` upwards, then shrinks the top; true when
// something was freed.
bool delete_node(radix_tree_root *root, radix_tree_node *node)
{
	bool deleted = false;

	do {
		if (node->count) {
			if (xa_mk_node(node) == root->head)
				deleted |= shrink(root);
			return deleted;
		}
		radix_tree_node *parent = node->parent;
		if (parent) {
			rcu_assign_pointer(parent->slots[node->offset], nullptr);
			parent->count--;
		} else {
			// A plain tree that is now empty has no tagged entry left.
			if (!is_idr(root))
				root_tag_clear_all(root);
			rcu_assign_pointer(root->head, nullptr);
		}
		WARN_ON_ONCE(!list_empty(&node->private_list));
		node_free(node);
		deleted = true;
		node = parent;
	} while (node);
	return deleted;
}

void replace_slot(void **slot, void *item, radix_tree_node *node, int count, int values)
{
	if (node && (count || values)) {
		node->count += count;
		node->value_count += values;
	}
	rcu_assign_pointer(*slot, item);
}

int replace_count(const radix_tree_root *root, const radix_tree_node *node, void **slot, void *item,
		  void *old)
{
	if (is_idr(root)) {
		// An IDR counts allocated ids, empty or not.
		unsigned int offset = node ? slot_offset(node, slot) : 0;
		bool free = node_tag_test(root, node, IDR_FREE_TAG, offset);
		if (!free)
			return 0;
		if (!old)
			return 1;
	}
	return !!item - !!old;
}

void set_iter_tags(radix_chunk_iter *iter, const radix_tree_node *node, unsigned int offset,
		   unsigned int tag)
{
	if (!node) {
		iter->tags = 1;
		return;
	}
	unsigned int tag_long = offset / 32, tag_bit = offset % 32;
	iter->tags = node->marks[tag][tag_long] >> tag_bit;
	if (tag_long == 0) {
		// Join the second word and cut the chunk to one word of tags
		// (never lengthen it: a search may have ended it earlier).
		if (tag_bit)
			iter->tags |= node->marks[tag][1] << (32 - tag_bit);
		if (iter->next_index - iter->index > 32)
			iter->next_index = iter->index + 32;
	}
}

} // namespace

int radix_tree_preload(gfp_t gfp)
{
	WARN_ON_ONCE(!gfpflags_allow_blocking(gfp));
	return preload_fill(gfp, RADIX_PRELOAD_NODES);
}

int radix_tree_maybe_preload(gfp_t gfp)
{
	if (gfpflags_allow_blocking(gfp))
		return preload_fill(gfp, RADIX_PRELOAD_NODES);
	return 0;
}

void idr_preload(gfp_t gfp)
{
	// A shortfall shows later as -ENOMEM from the allocation itself.
	(void)preload_fill(gfp, RADIX_PRELOAD_NODES);
}

int radix_tree_cpu_dead(unsigned int cpu)
{
	if (cpu >= RADIX_PRELOAD_CPUS)
		return 0;
	unsigned long flags;
	spin_lock_irqsave(&preload_lock, flags);
	radix_tree_reserve *rtp = &radix_tree_preloads[cpu];
	radix_tree_node *node = rtp->nodes;
	rtp->nodes = nullptr;
	rtp->count = 0;
	spin_unlock_irqrestore(&preload_lock, flags);
	while (node) {
		radix_tree_node *next = node->parent;
		node->parent = nullptr;
		kmem_cache_free(radix_tree_node_cachep, node);
		node = next;
	}
	return 0;
}

__init void radix_tree_init(void)
{
	static_assert(RADIX_ROOT_TAG_SHIFT + RADIX_TREE_MAX_TAGS <= 32);
	radix_tree_node_cachep = kmem_cache_create("radix_tree_node", sizeof(radix_tree_node), 0,
						   SLAB_PANIC | SLAB_RECLAIM_ACCOUNT,
						   radix_tree_node_ctor);
	int ret = __cpuhp_setup_state(CPUHP_RADIX_DEAD, "lib/radix:dead", false, nullptr, radix_tree_cpu_dead,
				      false);
	WARN_ON(ret < 0);
}

int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item)
{
	radix_tree_node *node;
	void **slot;

	BUG_ON(radix_tree_is_internal_node(item));
	int error = create_slot(root, index, &node, &slot);
	if (error)
		return error;
	if (*slot)
		return -EEXIST;
	rcu_assign_pointer(*slot, item);
	if (node) {
		unsigned int offset = slot_offset(node, slot);
		node->count++;
		if (xa_is_value(item))
			node->value_count++;
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			BUG_ON(tag_get(node, tag, offset));
	} else {
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			BUG_ON(root_tag_get(root, tag));
	}
	return 0;
}

void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index,
				     radix_tree_node **nodep, void ***slotp)
{
	radix_tree_node *parent;
	void **slot;
	void *node;
	unsigned long maxindex;

restart:
	parent = nullptr;
	slot = (void **)&root->head;
	load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;
	for (;;) {
		if (xa_is_retry(node))
			goto restart;
		if (!xa_is_node(node))
			break;
		parent = xa_to_node(node);
		unsigned int offset = descend(parent, &node, index);
		slot = &parent->slots[offset];
		if (!parent->shift)
			break;
	}
	if (nodep)
		*nodep = parent;
	if (slotp)
		*slotp = slot;
	return node;
}

void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index)
{
	void **slot;
	if (!__radix_tree_lookup(root, index, nullptr, &slot))
		return nullptr;
	return slot;
}

void *radix_tree_lookup(const radix_tree_root *root, unsigned long index)
{
	return __radix_tree_lookup(root, index, nullptr, nullptr);
}

void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot,
				     void *item)
{
	void *old = *slot;
	int values = !!xa_is_value(item) - !!xa_is_value(old);
	int count = replace_count(root, node, slot, item, old);

	// Without a node only the head keeps no count.
	WARN_ON_ONCE(!node && slot != &root->head && (count || values));
	replace_slot(slot, item, node, count, values);
	if (node)
		delete_node(root, node);
}

void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item)
{
	__radix_tree_replace(root, nullptr, slot, item);
}

void radix_tree_iter_replace(radix_tree_root *root, const radix_chunk_iter *iter,
					void **slot, void *item)
{
	__radix_tree_replace(root, iter->node, slot, item);
}

bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot)
{
	void *old = *slot;
	int values = xa_is_value(old) ? -1 : 0;
	unsigned int offset = node ? slot_offset(node, slot) : 0;

	if (is_idr(root))
		node_tag_set(root, node, IDR_FREE_TAG, offset);
	else
		for (unsigned int tag = 0; tag < RADIX_TREE_MAX_TAGS; tag++)
			node_tag_clear(root, node, tag, offset);
	replace_slot(slot, nullptr, node, -1, values);
	return node && delete_node(root, node);
}

void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item)
{
	radix_tree_node *node = nullptr;
	void **slot = nullptr;
	void *entry = __radix_tree_lookup(root, index, &node, &slot);

	if (!slot)
		return nullptr;
	if (!entry && (!is_idr(root) ||
		       node_tag_test(root, node, IDR_FREE_TAG, node ? slot_offset(node, slot) : 0)))
		return nullptr;
	if (item && entry != item)
		return nullptr;
	__radix_tree_delete(root, node, slot);
	return entry;
}

void *radix_tree_delete(radix_tree_root *root, unsigned long index)
{
	return radix_tree_delete_item(root, index, nullptr);
}

void radix_tree_iter_delete(radix_tree_root *root, radix_chunk_iter *iter, void **slot)
{
	if (__radix_tree_delete(root, iter->node, slot))
		iter->index = iter->next_index;
}

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned long maxindex;
	void *node;

	BUG_ON(tag >= RADIX_TREE_MAX_TAGS);
	load_root(root, &node, &maxindex);
	BUG_ON(index > maxindex);
	while (xa_is_node(node)) {
		radix_tree_node *parent = xa_to_node(node);
		unsigned int offset = descend(parent, &node, index);
		BUG_ON(!node);
		if (!tag_get(parent, tag, offset))
			xa_node_mark_set(parent, tag, offset);
		if (!parent->shift)
			break;
	}
	if (!root_tag_get(root, tag))
		root_tag_set(root, tag);
	return node;
}

void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag)
{
	radix_tree_node *parent = nullptr;
	unsigned long maxindex;
	unsigned int offset = 0;
	void *node;

	if (tag >= RADIX_TREE_MAX_TAGS)
		return nullptr;
	load_root(root, &node, &maxindex);
	if (index > maxindex)
		return nullptr;
	while (xa_is_node(node)) {
		parent = xa_to_node(node);
		offset = descend(parent, &node, index);
		if (!parent->shift)
			break;
	}
	if (node)
		node_tag_clear(root, parent, tag, offset);
	return node;
}

int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag)
{
	unsigned long maxindex;
	void *node;

	if (tag >= RADIX_TREE_MAX_TAGS || !root_tag_get(root, tag))
		return 0;
	load_root(root, &node, &maxindex);
	if (index > maxindex)
		return 0;
	while (xa_is_node(node)) {
		radix_tree_node *parent = xa_to_node(node);
		unsigned int offset = descend(parent, &node, index);
		if (!tag_get(parent, tag, offset))
			return 0;
		if (xa_is_retry(node) || !parent->shift)
			break;
	}
	return 1;
}

void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_chunk_iter *iter,
					  unsigned int tag)
{
	unsigned int offset = iter->node ? (iter->index >> iter->node->shift) & RADIX_TREE_MAP_MASK : 0;
	node_tag_clear(root, iter->node, tag, offset);
}

int radix_tree_tagged(const radix_tree_root *root, unsigned int tag)
{
	return tag < RADIX_TREE_MAX_TAGS && root_tag_get(root, tag);
}

void **radix_tree_iter_resume(void **slot, radix_chunk_iter *iter)
{
	iter->index++;
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

void **radix_tree_next_chunk(const radix_tree_root *root, radix_chunk_iter *iter,
					unsigned int flags)
{
	unsigned int tag = flags & RADIX_TREE_ITER_TAG_MASK;
	bool tagged = flags & RADIX_TREE_ITER_TAGGED;

	if (tagged && (tag >= RADIX_TREE_MAX_TAGS || !root_tag_get(root, tag)))
		return nullptr;

	unsigned long index = iter->next_index;
	if (!index && iter->index)
		return nullptr;

restart:
	void *child;
	unsigned long maxindex;
	load_root(root, &child, &maxindex);
	if (index > maxindex || !child)
		return nullptr;
	if (!xa_is_node(child)) {
		iter->index = index;
		iter->next_index = maxindex + 1;
		iter->tags = 1;
		iter->node = nullptr;
		return (void **)&root->head;
	}

	radix_tree_node *node;
	unsigned int offset;
	do {
		node = xa_to_node(child);
		offset = descend(node, &child, index);
		if (tagged ? !tag_get(node, tag, offset) : !child) {
			if (flags & RADIX_TREE_ITER_CONTIG)
				return nullptr;
			if (tagged) {
				offset = xa_node_mark_next(node, tag, offset + 1);
			} else {
				while (++offset < RADIX_TREE_MAP_SIZE)
					if (READ_ONCE(node->slots[offset]))
						break;
			}
			index = next_index_of(index, node, offset);
			if (!index)
				return nullptr;
			if (offset == RADIX_TREE_MAP_SIZE)
				goto restart;
			child = READ_ONCE(node->slots[offset]);
		}
		if (!child)
			goto restart;
		if (xa_is_retry(child))
			break;
	} while (node->shift && xa_is_node(child));

	iter->index = index;
	iter->next_index = (index | xa_shift_maxindex(node->shift)) + 1;
	iter->node = node;
	if (tagged)
		set_iter_tags(iter, node, offset, tag);
	return &node->slots[offset];
}

namespace {
template <typename Out>
unsigned int gang_lookup(const radix_tree_root *root, unsigned long first_index,
			 unsigned int max_items, unsigned int flags, Out out)
{
	radix_chunk_iter iter;
	unsigned int ret = 0;

	if (!max_items)
		return 0;
	for (void **slot = radix_tree_iter_init(&iter, first_index);
	     slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags)) {
		void *entry = READ_ONCE(*slot);
		if (!entry)
			continue;
		if (radix_tree_is_internal_node(entry)) {
			// A node on its way out: look at this index again.
			slot = radix_tree_iter_retry(&iter);
			continue;
		}
		out(ret, slot, entry);
		if (++ret == max_items)
			break;
	}
	return ret;
}
} // namespace

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
					       unsigned long first_index, unsigned int max_items)
{
	return gang_lookup(root, first_index, max_items, 0,
			   [results](unsigned int i, void **, void *entry) { results[i] = entry; });
}

unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
						   unsigned long first_index, unsigned int max_items,
						   unsigned int tag)
{
	return gang_lookup(root, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag,
			   [results](unsigned int i, void **, void *entry) { results[i] = entry; });
}

unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
							unsigned long first_index,
							unsigned int max_items, unsigned int tag)
{
	return gang_lookup(root, first_index, max_items, RADIX_TREE_ITER_TAGGED | tag,
			   [results](unsigned int i, void **slot, void *) { results[i] = slot; });
}

void **idr_get_free(radix_tree_root *root, radix_chunk_iter *iter, gfp_t gfp,
			       unsigned long last)
{
	radix_tree_node *node = nullptr, *child;
	void **slot = &root->head;
	unsigned long maxindex, start = iter->next_index;
	unsigned int offset = 0;
	void *entry;
	int shift;

grow:
	shift = load_root(root, &entry, &maxindex);
	if (!root_tag_get(root, IDR_FREE_TAG)) {
		// Nothing free below the reach: look beyond it.
		if (maxindex == ULONG_MAX)
			return (void **)ERR_PTR(-ENOSPC);
		start = max(start, maxindex + 1);
	}
	if (start > last)
		return (void **)ERR_PTR(-ENOSPC);
	if (start > maxindex) {
		shift = extend(root, gfp, start, shift);
		if (shift < 0)
			return (void **)ERR_PTR(shift);
		entry = root->head;
	}
	// Even id 0 of an empty tree gets a leaf, to hold its free tags.
	if (!start && !shift)
		shift = RADIX_TREE_MAP_SHIFT;
	node = nullptr;
	offset = 0;
	slot = &root->head;

	while (shift) {
		shift -= RADIX_TREE_MAP_SHIFT;
		if (!entry) {
			child = node_alloc(gfp, node, root, shift, offset, 0, 0);
			if (!child)
				return (void **)ERR_PTR(-ENOMEM);
			xa_node_mark_all(child, IDR_FREE_TAG);
			rcu_assign_pointer(*slot, xa_mk_node(child));
			if (node)
				node->count++;
		} else if (!xa_is_node(entry)) {
			break;
		} else {
			child = xa_to_node(entry);
		}
		node = child;
		offset = descend(node, &entry, start);
		if (!tag_get(node, IDR_FREE_TAG, offset)) {
			offset = xa_node_mark_next(node, IDR_FREE_TAG, offset + 1);
			start = next_index_of(start, node, offset);
			if (start > last || !start)
				return (void **)ERR_PTR(-ENOSPC);
			while (offset == RADIX_TREE_MAP_SIZE) {
				offset = node->offset + 1;
				node = node->parent;
				if (!node)
					goto grow;
				shift = node->shift;
			}
			entry = node->slots[offset];
		}
		slot = &node->slots[offset];
	}

	iter->index = start;
	if (node)
		iter->next_index = 1 + min(last, start | xa_shift_maxindex(node->shift));
	else
		iter->next_index = 1;
	iter->node = node;
	set_iter_tags(iter, node, offset, IDR_FREE_TAG);
	return slot;
}

void idr_destroy(idr *idr)
{
	radix_tree_root *root = &idr->root;
	void *entry = root->head;

	rcu_assign_pointer(root->head, nullptr);
	root_tag_set(root, IDR_FREE_TAG);
	if (xa_is_node(entry))
		free_subtree(xa_to_node(entry));
}
