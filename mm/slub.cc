// SLUB: the object store behind every slab cache.
//
// A slab is a block of pages cut into equal slots; its free slots form a
// singly linked list threaded through the free objects, with every link
// encoded against the cache's random value and the link's own address so
// that an overwritten link does not lead where the writer wanted. Each CPU
// owns a current slab per cache and allocates from it and frees to it
// without locks, swapping the (free list, transaction id) pair of its own
// record with one 8-byte compare-exchange; slabs that receive frees while
// another slab is current collect on the CPU's partial chain and then on the
// node's partial list, whose changes take the node's list lock. A slab's own
// (free list, counters) pair is likewise swapped with one locked 8-byte
// compare-exchange, which is what lets a CPU free into a slab it does not
// own without a lock.
#include <omvek/cpu.h>
#include <omvek/fault-inject.h>
#include <omvek/might_sleep.h>
#include <omvek/test_hooks.h>
#include <asm/current.h>
#include "slab.h"
#include <omvek/err.h>
#include <omvek/sysfs.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/printk.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/random.h>
#include <omvek/bitops.h>
#include <omvek/vmstat.h>
#include <omvek/cmdline.h>
#include <omvek/kstrtox.h>
#include <omvek/sprintf.h>
#include <omvek/usercopy.h>
#include <omvek/workqueue.h>
#include <omvek/mutex.h>
#include <omvek/percpu.h>
#include <asm/atomic64_32.h>

unsigned int slub_min_order;
unsigned int slub_max_order = PAGE_ALLOC_COSTLY_ORDER;
unsigned int slub_min_objects;

kmem_cache *kmem_cache_node_cachep;

// Slabs never hold more objects than the 15-bit object count can say.
constexpr unsigned int MAX_OBJS_PER_PAGE = 32767;
// Shrinking sorts slabs with up to this many free objects by that count.
constexpr int SHRINK_PROMOTE_MAX = 32;

enum add_mode { DEACTIVATE_TO_HEAD, DEACTIVATE_TO_TAIL };

// The counters word of a slab, taken apart.
union slab_counters {
	unsigned long counters;
	struct {
		unsigned int inuse : 16;
		unsigned int objects : 15;
		unsigned int frozen : 1;
	};
};
static_assert(sizeof(slab_counters) == sizeof(unsigned long));

// ---------------------------------------------------------------------------
// Boot options.

// An order beyond the largest block could never be met and would fail the
// boot caches: it is taken as the largest order, as for slub_max_order.
static int __init setup_slub_min_order(char *str)
{
	int v;
	if (!str || !get_option(&str, &v))
		return -EINVAL;
	slub_min_order = min((unsigned int)v, (unsigned int)MAX_ORDER);
	return 0;
}
__setup("slub_min_order=", setup_slub_min_order);

static int __init setup_slub_max_order(char *str)
{
	int v;
	if (!str || !get_option(&str, &v))
		return -EINVAL;
	slub_max_order = min((unsigned int)v, (unsigned int)MAX_ORDER);
	return 0;
}
__setup("slub_max_order=", setup_slub_max_order);

static int __init setup_slub_min_objects(char *str)
{
	int v;
	if (!str || !get_option(&str, &v))
		return -EINVAL;
	slub_min_objects = (unsigned int)v;
	return 0;
}
__setup("slub_min_objects=", setup_slub_min_objects);

// ---------------------------------------------------------------------------
// Double-word exchanges.

static __always_inline u64 pack_pair(const void *first, unsigned long second)
{
	return (u64)(unsigned long)first | ((u64)second << 32);
}

// On the CPU's own record only interrupts can interleave, and a single
// instruction is atomic against them: no bus lock is needed.
static __always_inline bool cmpxchg_double_local(void *ptr, u64 old, u64 val)
{
	return cmpxchg64_local_ok((u64 *)ptr, old, val);
}

static __always_inline bool cmpxchg_double_locked(void *ptr, u64 old, u64 val)
{
	return cmpxchg64_ok((u64 *)ptr, old, val);
}

// ---------------------------------------------------------------------------
// Free pointers.

static __always_inline unsigned long freelist_ptr_encode(const kmem_cache *s, void *ptr,
							 unsigned long ptr_addr)
{
	return (unsigned long)ptr ^ s->random ^ __builtin_bswap32((u32)ptr_addr);
}

static __always_inline void *freelist_ptr_decode(const kmem_cache *s, unsigned long val,
						 unsigned long ptr_addr)
{
	return (void *)(val ^ s->random ^ __builtin_bswap32((u32)ptr_addr));
}

static __always_inline void *get_freepointer(const kmem_cache *s, void *object)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	return freelist_ptr_decode(s, READ_ONCE(*(unsigned long *)ptr_addr), ptr_addr);
}

// An object that would point to itself is a freed-twice object: stop before
// the list becomes a loop that hands the object out twice.
static __always_inline void set_freepointer(const kmem_cache *s, void *object, void *fp)
{
	unsigned long ptr_addr = (unsigned long)object + s->offset;
	BUG_ON(object == fp);
	*(unsigned long *)ptr_addr = freelist_ptr_encode(s, fp, ptr_addr);
}

// ---------------------------------------------------------------------------
// Geometry.

static inline kmem_cache_order_objects oo_make(unsigned int order, unsigned int size)
{
	return {(order << 16) + (unsigned int)((PAGE_SIZE << order) / size)};
}

static inline unsigned int order_objects(unsigned int order, unsigned int size)
{
	return (unsigned int)((PAGE_SIZE << order) / size);
}

static unsigned int calc_slab_order(unsigned int size, unsigned int min_objects,
				    unsigned int max_order, unsigned int fract_leftover)
{
	unsigned int min_order = max(slub_min_order, (unsigned int)get_order((unsigned long)min_objects * size));
	if (order_objects(min_order, size) > MAX_OBJS_PER_PAGE)
		return get_order((unsigned long)size * MAX_OBJS_PER_PAGE) - 1;

	unsigned int order;
	for (order = min_order; order <= max_order; order++) {
		unsigned long slab_size = PAGE_SIZE << order;
		if (slab_size % size <= slab_size / fract_leftover)
			break;
	}
	return order;
}

// The slab order for a slot size: enough objects per slab to keep the
// partial lists short, little space left over at the end, and the smallest
// order that does both. -1 when even the largest block cannot hold a slot.
static int calculate_order(unsigned int size)
{
	unsigned int min_objects = slub_min_objects;
	if (!min_objects) {
		// stand-in(kernel): CPU hot-plug; every possible processor is
		// present until it exists.
		unsigned int nr_cpus = num_possible_cpus();
		min_objects = 4 * (fls(nr_cpus) + 1);
	}
	unsigned int max_objects = order_objects(slub_max_order, size);
	min_objects = min(min_objects, max_objects);

	while (min_objects > 1) {
		for (unsigned int fraction = 16; fraction >= 4; fraction /= 2) {
			unsigned int order = calc_slab_order(size, min_objects, slub_max_order, fraction);
			if (order <= slub_max_order)
				return (int)order;
		}
		min_objects--;
	}

	unsigned int order = calc_slab_order(size, 1, slub_max_order, 1);
	if (order <= slub_max_order)
		return (int)order;
	order = calc_slab_order(size, 1, MAX_ORDER, 1);
	if (order <= MAX_ORDER)
		return (int)order;
	return -1;
}

// Slot layout: the object, then the free pointer when it cannot live
// inside the free object (a constructor's state or an RCU reader must
// survive the free), rounded up to the alignment.
static bool calculate_sizes(kmem_cache *s)
{
	slab_flags_t flags = s->flags;
	unsigned int size = ALIGN(s->object_size, (unsigned int)sizeof(void *));

	s->inuse = size;
	if ((flags & SLAB_TYPESAFE_BY_RCU) || s->ctor) {
		s->offset = size;
		size += sizeof(void *);
	} else {
		s->offset = round_down(s->object_size / 2, (unsigned int)sizeof(void *));
	}
	size = ALIGN(size, s->align);
	s->size = size;
	s->reciprocal_size = reciprocal_value(size);

	int order = calculate_order(size);
	if (order < 0)
		return false;

	s->allocflags = 0;
	if (order)
		s->allocflags |= __GFP_COMP;
	if (flags & SLAB_CACHE_DMA)
		s->allocflags |= __GFP_DMA;
	if (flags & SLAB_CACHE_DMA32)
		s->allocflags |= __GFP_DMA32;
	if (flags & SLAB_RECLAIM_ACCOUNT)
		s->allocflags |= __GFP_RECLAIMABLE;

	s->oo = oo_make((unsigned int)order, size);
	s->min = oo_make((unsigned int)get_order(size), size);
	return oo_objects(s->oo) != 0;
}

static void slub_set_cpu_partial(kmem_cache *s, unsigned int nr_objects)
{
	s->cpu_partial = nr_objects;
	// Slabs on a chain are assumed half full.
	s->cpu_partial_slabs = DIV_ROUND_UP(nr_objects * 2, oo_objects(s->oo));
}

static void set_cpu_partial(kmem_cache *s)
{
	unsigned int nr_objects;
	if (s->size >= PAGE_SIZE)
		nr_objects = 6;
	else if (s->size >= 1024)
		nr_objects = 24;
	else if (s->size >= 256)
		nr_objects = 52;
	else
		nr_objects = 120;
	slub_set_cpu_partial(s, nr_objects);
}

// ---------------------------------------------------------------------------
// Random free-list order.

static inline u32 random_below(u32 ceil)
{
	return (u32)(((u64)get_random_u32() * ceil) >> 32);
}

static int init_cache_random_seq(kmem_cache *s)
{
	unsigned int count = oo_objects(s->oo);
	if (s->random_seq)
		return 0;
	int err = cache_random_seq_create(s, count, GFP_KERNEL);
	if (err) {
		pr_err("SLUB: Unable to initialize free list for %s\n", s->name);
		return err;
	}
	// The sequence holds byte offsets from the slab's start.
	if (s->random_seq) {
		for (unsigned int i = 0; i < count; i++)
			s->random_seq[i] *= s->size;
	}
	return 0;
}

static void __init init_freelist_randomization(void)
{
	kmem_cache *s;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		init_cache_random_seq(s);
	mutex_unlock(&slab_mutex);
}

static void *setup_object(kmem_cache *s, void *object)
{
	if (unlikely(s->ctor))
		s->ctor(object);
	return object;
}

// The next slot in shuffled order; entries past a minimum-order slab's last
// object are skipped.
static void *next_freelist_entry(kmem_cache *s, unsigned long *pos, void *start,
				 unsigned long page_limit, unsigned long freelist_count)
{
	unsigned int idx;
	do {
		idx = s->random_seq[*pos];
		*pos += 1;
		if (*pos >= freelist_count)
			*pos = 0;
	} while (unlikely(idx >= page_limit));
	return (char *)start + idx;
}

static bool shuffle_freelist(kmem_cache *s, slab *sl)
{
	if (sl->objects < 2 || !s->random_seq)
		return false;

	unsigned long freelist_count = oo_objects(s->oo);
	unsigned long pos = random_below((u32)freelist_count);
	unsigned long page_limit = (unsigned long)sl->objects * s->size;
	void *start = slab_address(sl);

	void *cur = setup_object(s, next_freelist_entry(s, &pos, start, page_limit, freelist_count));
	sl->freelist = cur;
	for (unsigned int idx = 1; idx < sl->objects; idx++) {
		void *next = setup_object(s, next_freelist_entry(s, &pos, start, page_limit, freelist_count));
		set_freepointer(s, cur, next);
		cur = next;
	}
	set_freepointer(s, cur, nullptr);
	return true;
}

// ---------------------------------------------------------------------------
// Slab pages.

// stand-in(mm): memory cgroups. Kernel-memory accounting is never active until
// they exist, so no object is charged and slabs carry no object-cgroup vectors;
// only the node's slab counters are kept.
static inline enum node_stat_item cache_vmstat_idx(const kmem_cache *s)
{
	return (s->flags & SLAB_RECLAIM_ACCOUNT) ? NR_SLAB_RECLAIMABLE_B : NR_SLAB_UNRECLAIMABLE_B;
}

static inline void account_slab(slab *sl, unsigned int order, kmem_cache *s)
{
	mod_node_page_state(page_pgdat(slab_page(sl)), cache_vmstat_idx(s), (long)(PAGE_SIZE << order));
}

static inline void unaccount_slab(slab *sl, unsigned int order, kmem_cache *s)
{
	mod_node_page_state(page_pgdat(slab_page(sl)), cache_vmstat_idx(s), -(long)(PAGE_SIZE << order));
}

static slab *alloc_slab_page(gfp_t flags, kmem_cache_order_objects oo)
{
	unsigned int order = oo_order(oo);
	page *p = __alloc_pages(flags, order, 0, nullptr);
	if (!p)
		return nullptr;
	// A fresh block carries 2 in its first list word when it came from
	// the emergency reserves; that word becomes the owning cache.
	bool pfmemalloc = READ_ONCE(p->compound_head) == 2;
	slab *sl = page_slab(p);
	__SetPageFlag(p, PG_slab);
	if (pfmemalloc)
		__SetPageFlag(p, PG_pfmemalloc);
	return sl;
}

static slab *allocate_slab(kmem_cache *s, gfp_t flags, int node)
{
	kmem_cache_order_objects oo = s->oo;

	flags &= gfp_allowed_mask;
	flags |= s->allocflags;

	// The preferred order only takes memory that is readily free; the
	// minimum order may reclaim.
	gfp_t alloc_gfp = (flags | __GFP_NOWARN | __GFP_NORETRY) & ~__GFP_NOFAIL;
	if ((alloc_gfp & __GFP_DIRECT_RECLAIM) && oo_order(oo) > oo_order(s->min))
		alloc_gfp = (alloc_gfp | __GFP_NOMEMALLOC) & ~__GFP_RECLAIM;

	slab *sl = alloc_slab_page(alloc_gfp, oo);
	if (unlikely(!sl)) {
		oo = s->min;
		sl = alloc_slab_page(flags, oo);
		if (unlikely(!sl))
			return nullptr;
	}

	sl->objects = oo_objects(oo);
	sl->inuse = 0;
	sl->frozen = 0;
	account_slab(sl, oo_order(oo), s);
	sl->slab_cache = s;

	if (!shuffle_freelist(s, sl)) {
		void *start = setup_object(s, slab_address(sl));
		sl->freelist = start;
		void *p = start;
		for (unsigned int idx = 0; idx + 1 < sl->objects; idx++) {
			void *next = setup_object(s, (char *)p + s->size);
			set_freepointer(s, p, next);
			p = next;
		}
		set_freepointer(s, p, nullptr);
	}
	return sl;
}

static slab *new_slab(kmem_cache *s, gfp_t flags, int node)
{
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	WARN_ON_ONCE(s->ctor && (flags & __GFP_ZERO));
	if constexpr (test_hooks) {
		// The object was counted once already; whether it needs a new
		// slab depends on the cache, not on the caller.
		bool armed = alloc_faults.task == current;
		if (armed)
			alloc_faults.nested++;
		slab *sl = allocate_slab(s, flags & GFP_RECLAIM_CONSTRAINT_MASK, node);
		if (armed)
			alloc_faults.nested--;
		return sl;
	}
	return allocate_slab(s, flags & GFP_RECLAIM_CONSTRAINT_MASK, node);
}

static void __free_slab(kmem_cache *s, slab *sl)
{
	page *p = slab_page(sl);
	unsigned int order = compound_order(p);

	__ClearPageFlag(p, PG_pfmemalloc);
	p->mapping = nullptr;
	__ClearPageFlag(p, PG_slab);
	// stand-in(mm): crediting the pages to a reclaiming task's progress,
	// which comes with reclaim.
	unaccount_slab(sl, order, s);
	__free_pages(p, order);
}

static void rcu_free_slab(rcu_head *h)
{
	slab *sl = container_of(h, slab, rcu);
	__free_slab(sl->slab_cache, sl);
}

// Slabs of a type-safe-by-RCU cache stay slabs of that cache until every
// reader that may still look at their objects is done.
static void free_slab(kmem_cache *s, slab *sl)
{
	if (unlikely(s->flags & SLAB_TYPESAFE_BY_RCU)) {
		call_rcu(&sl->rcu, rcu_free_slab);
		return;
	}
	__free_slab(s, sl);
}

static inline void inc_slabs_node(kmem_cache *s)
{
	atomic_inc(&get_node(s, 0)->nr_slabs);
}

static void discard_slab(kmem_cache *s, slab *sl)
{
	atomic_dec(&get_node(s, 0)->nr_slabs);
	free_slab(s, sl);
}

// ---------------------------------------------------------------------------
// Node partial lists (list lock held).

static inline void __add_partial(kmem_cache_node *n, slab *sl, add_mode tail)
{
	n->nr_partial++;
	if (tail == DEACTIVATE_TO_TAIL)
		list_add_tail(&sl->slab_list, &n->partial);
	else
		list_add(&sl->slab_list, &n->partial);
}

static inline void add_partial(kmem_cache_node *n, slab *sl, add_mode tail)
{
	__add_partial(n, sl, tail);
}

static inline void remove_partial(kmem_cache_node *n, slab *sl)
{
	list_del(&sl->slab_list);
	n->nr_partial--;
}

static void init_kmem_cache_node(kmem_cache_node *n)
{
	n->nr_partial = 0;
	spin_lock_init(&n->list_lock);
	INIT_LIST_HEAD(&n->partial);
	atomic_set(&n->nr_slabs, 0);
}

// ---------------------------------------------------------------------------
// Slab free-list exchanges.

static inline bool slab_update_freelist(kmem_cache *s, slab *sl, void *freelist_old,
					unsigned long counters_old, void *freelist_new,
					unsigned long counters_new)
{
	return cmpxchg_double_locked(&sl->freelist, pack_pair(freelist_old, counters_old),
				     pack_pair(freelist_new, counters_new));
}

static inline unsigned long next_tid(unsigned long tid) { return tid + 1; }

static inline kmem_cache_cpu *this_cpu_slab(kmem_cache *s)
{
	return s->cpu_slab + smp_processor_id();
}

static inline bool pfmemalloc_match(slab *sl, gfp_t gfpflags)
{
	if (unlikely(slab_test_pfmemalloc(sl)))
		return gfp_pfmemalloc_allowed(gfpflags);
	return true;
}

// Takes the slab's whole free list (remote frees collected there) for the
// CPU; the slab stays frozen only if there was something to take.
// Interrupts are off.
static void *get_freelist(kmem_cache *s, slab *sl)
{
	void *freelist;
	slab_counters nw;
	unsigned long counters;
	do {
		freelist = READ_ONCE(sl->freelist);
		counters = READ_ONCE(sl->counters);
		nw.counters = counters;
		nw.inuse = nw.objects;
		nw.frozen = freelist != nullptr;
	} while (!slab_update_freelist(s, sl, freelist, counters, nullptr, nw.counters));
	return freelist;
}

// Freezes a slab of the node's partial list for this CPU. The first slab
// gives up its whole free list; later ones keep theirs for the partial
// chain. Null when the slab changed meanwhile. List lock held.
static void *acquire_slab(kmem_cache *s, kmem_cache_node *n, slab *sl, bool take_all)
{
	void *freelist = READ_ONCE(sl->freelist);
	unsigned long counters = READ_ONCE(sl->counters);
	slab_counters nw;
	nw.counters = counters;
	void *new_freelist = freelist;
	if (take_all) {
		nw.inuse = nw.objects;
		new_freelist = nullptr;
	}
	nw.frozen = 1;
	if (!slab_update_freelist(s, sl, freelist, counters, new_freelist, nw.counters))
		return nullptr;
	remove_partial(n, sl);
	return freelist;
}

static void put_cpu_partial(kmem_cache *s, slab *sl, bool drain);
static void __unfreeze_partials(kmem_cache *s, slab *partial_slab);

// Objects from the node's partial list: the first slab becomes the result,
// the following ones go on this CPU's partial chain until half its limit
// was moved.
static void *get_partial(kmem_cache *s, int node, gfp_t gfpflags, slab **ret_slab)
{
	kmem_cache_node *n = get_node(s, node);
	if (!n || !READ_ONCE(n->nr_partial))
		return nullptr;

	void *object = nullptr;
	unsigned int partial_slabs = 0;
	unsigned long flags;
	slab *sl, *sl2;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(sl, sl2, &n->partial, slab_list) {
		if (!pfmemalloc_match(sl, gfpflags))
			continue;
		void *t = acquire_slab(s, n, sl, object == nullptr);
		if (!t)
			break;
		if (!object) {
			*ret_slab = sl;
			object = t;
		} else {
			put_cpu_partial(s, sl, false);
			partial_slabs++;
		}
		if (partial_slabs > s->cpu_partial_slabs / 2)
			break;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
	return object;
}

// Gives a CPU's slab back: the CPU's free list is spliced onto the slab's,
// the slab is unfrozen and goes to the node's partial list (a slab that
// received remote frees to the tail), stays on no list when full, or is
// freed when empty and the node keeps enough partial slabs.
static void deactivate_slab(kmem_cache *s, slab *sl, void *freelist)
{
	enum { M_PARTIAL, M_FULL_NOLIST, M_FREE } mode;
	kmem_cache_node *n = get_node(s, slab_nid(sl));
	add_mode tail = READ_ONCE(sl->freelist) ? DEACTIVATE_TO_TAIL : DEACTIVATE_TO_HEAD;
	unsigned long flags = 0;

	// A list longer than the slab is a corrupted one (a loop): stop rather
	// than walk it for ever.
	unsigned int free_delta = 0;
	void *freelist_tail = nullptr;
	for (void *p = freelist; p; p = get_freepointer(s, p)) {
		BUG_ON(++free_delta > sl->objects);
		freelist_tail = p;
	}

	for (;;) {
		void *old_freelist = READ_ONCE(sl->freelist);
		unsigned long old_counters = READ_ONCE(sl->counters);
		slab_counters nw;
		nw.counters = old_counters;
		void *new_freelist = old_freelist;
		if (freelist_tail) {
			nw.inuse -= free_delta;
			set_freepointer(s, freelist_tail, old_freelist);
			new_freelist = freelist;
		}
		nw.frozen = 0;

		if (!nw.inuse && READ_ONCE(n->nr_partial) >= s->min_partial) {
			mode = M_FREE;
		} else if (new_freelist) {
			mode = M_PARTIAL;
			spin_lock_irqsave(&n->list_lock, flags);
		} else {
			mode = M_FULL_NOLIST;
		}

		if (slab_update_freelist(s, sl, old_freelist, old_counters, new_freelist, nw.counters))
			break;
		if (mode == M_PARTIAL)
			spin_unlock_irqrestore(&n->list_lock, flags);
	}

	if (mode == M_PARTIAL) {
		add_partial(n, sl, tail);
		spin_unlock_irqrestore(&n->list_lock, flags);
	} else if (mode == M_FREE) {
		discard_slab(s, sl);
	}
}

// Unfreezes a detached partial chain: its slabs go to their node's partial
// list, or are freed when empty and the node keeps enough partial slabs.
static void __unfreeze_partials(kmem_cache *s, slab *partial_slab)
{
	kmem_cache_node *n = nullptr;
	slab *slab_to_discard = nullptr;
	unsigned long flags = 0;

	while (partial_slab) {
		slab *sl = partial_slab;
		partial_slab = sl->next;

		kmem_cache_node *n2 = get_node(s, slab_nid(sl));
		if (n != n2) {
			if (n)
				spin_unlock_irqrestore(&n->list_lock, flags);
			n = n2;
			spin_lock_irqsave(&n->list_lock, flags);
		}

		void *freelist;
		unsigned long counters;
		slab_counters nw;
		do {
			freelist = READ_ONCE(sl->freelist);
			counters = READ_ONCE(sl->counters);
			nw.counters = counters;
			nw.frozen = 0;
		} while (!slab_update_freelist(s, sl, freelist, counters, freelist, nw.counters));

		if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
			sl->next = slab_to_discard;
			slab_to_discard = sl;
		} else {
			add_partial(n, sl, DEACTIVATE_TO_TAIL);
		}
	}
	if (n)
		spin_unlock_irqrestore(&n->list_lock, flags);

	while (slab_to_discard) {
		slab *sl = slab_to_discard;
		slab_to_discard = slab_to_discard->next;
		discard_slab(s, sl);
	}
}

static void unfreeze_partials_cpu(kmem_cache *s, kmem_cache_cpu *c)
{
	slab *partial_slab = c->partial;
	if (partial_slab) {
		c->partial = nullptr;
		__unfreeze_partials(s, partial_slab);
	}
}

static void unfreeze_partials(kmem_cache *s)
{
	unsigned long flags;
	local_irq_save(flags);
	kmem_cache_cpu *c = this_cpu_slab(s);
	slab *partial_slab = c->partial;
	c->partial = nullptr;
	local_irq_restore(flags);
	if (partial_slab)
		__unfreeze_partials(s, partial_slab);
}

// Puts a frozen slab in front of this CPU's partial chain. With drain, a
// chain that already holds the limit is unfrozen first and the slab starts
// a new one.
static void put_cpu_partial(kmem_cache *s, slab *sl, bool drain)
{
	slab *slab_to_unfreeze = nullptr;
	unsigned long flags;
	int slabs = 0;

	local_irq_save(flags);
	kmem_cache_cpu *c = this_cpu_slab(s);
	slab *oldslab = c->partial;
	if (oldslab) {
		if (drain && (unsigned int)oldslab->slabs >= s->cpu_partial_slabs) {
			slab_to_unfreeze = oldslab;
			oldslab = nullptr;
		} else {
			slabs = oldslab->slabs;
		}
	}
	slabs++;
	sl->slabs = slabs;
	sl->next = oldslab;
	c->partial = sl;
	local_irq_restore(flags);

	if (slab_to_unfreeze)
		__unfreeze_partials(s, slab_to_unfreeze);
}

// Detaches this CPU's current slab and gives it back.
static void flush_slab(kmem_cache *s, kmem_cache_cpu *c)
{
	unsigned long flags;
	local_irq_save(flags);
	slab *sl = c->slab;
	void *freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	local_irq_restore(flags);
	if (sl)
		deactivate_slab(s, sl, freelist);
}

// Flushes another CPU's records; only valid while that CPU cannot touch
// them (it is gone, or is the caller).
static void __flush_cpu_slab(kmem_cache *s, unsigned int cpu)
{
	kmem_cache_cpu *c = s->cpu_slab + cpu;
	slab *sl = c->slab;
	void *freelist = c->freelist;
	c->slab = nullptr;
	c->freelist = nullptr;
	c->tid = next_tid(c->tid);
	if (sl)
		deactivate_slab(s, sl, freelist);
	unfreeze_partials_cpu(s, c);
}

// ---------------------------------------------------------------------------
// Allocation.

// The slow path: reload from the current slab's remote frees, the per-CPU
// partial chain, the node's partial list or a new slab.
static void *___slab_alloc(kmem_cache *s, gfp_t gfpflags, int node, unsigned long addr,
			   kmem_cache_cpu *c, unsigned int orig_size)
{
	void *freelist;
	slab *sl;
	unsigned long flags;

reread_slab:
	sl = READ_ONCE(c->slab);
	if (!sl)
		goto new_slab;

	if (unlikely(!pfmemalloc_match(sl, gfpflags))) {
		local_irq_save(flags);
		if (unlikely(sl != c->slab)) {
			local_irq_restore(flags);
			goto reread_slab;
		}
		freelist = c->freelist;
		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		local_irq_restore(flags);
		deactivate_slab(s, sl, freelist);
		goto new_slab;
	}

	local_irq_save(flags);
	if (unlikely(sl != c->slab)) {
		local_irq_restore(flags);
		goto reread_slab;
	}
	freelist = c->freelist;
	if (freelist)
		goto load_freelist;
	freelist = get_freelist(s, sl);
	if (!freelist) {
		c->slab = nullptr;
		c->tid = next_tid(c->tid);
		local_irq_restore(flags);
		goto new_slab;
	}

load_freelist:
	// The slab is frozen and current, interrupts are off.
	c->freelist = (void **)get_freepointer(s, freelist);
	c->tid = next_tid(c->tid);
	local_irq_restore(flags);
	return freelist;

new_slab:
	while (READ_ONCE(c->partial)) {
		local_irq_save(flags);
		if (unlikely(c->slab)) {
			local_irq_restore(flags);
			goto reread_slab;
		}
		sl = c->partial;
		if (unlikely(!sl)) {
			local_irq_restore(flags);
			break;
		}
		c->partial = sl->next;
		if (unlikely(!pfmemalloc_match(sl, gfpflags))) {
			local_irq_restore(flags);
			sl->next = nullptr;
			__unfreeze_partials(s, sl);
			continue;
		}
		freelist = get_freelist(s, sl);
		if (unlikely(!freelist)) {
			// Nothing free after all: the slab is unfrozen and full.
			local_irq_restore(flags);
			continue;
		}
		c->slab = sl;
		goto load_freelist;
	}

	freelist = get_partial(s, node, gfpflags, &sl);
	if (!freelist) {
		sl = new_slab(s, gfpflags, node);
		if (unlikely(!sl))
			return nullptr;
		inc_slabs_node(s);
		// The whole list goes to this CPU.
		freelist = sl->freelist;
		sl->freelist = nullptr;
		sl->inuse = sl->objects;
		sl->frozen = 1;
	}

	if (unlikely(!pfmemalloc_match(sl, gfpflags))) {
		// Emergency memory serves this request only; further normal
		// requests must not draw on it.
		deactivate_slab(s, sl, get_freepointer(s, freelist));
		return freelist;
	}

retry_load_slab:
	local_irq_save(flags);
	if (unlikely(c->slab)) {
		void *flush_freelist = c->freelist;
		slab *flush_slab_ = c->slab;
		c->slab = nullptr;
		c->freelist = nullptr;
		c->tid = next_tid(c->tid);
		local_irq_restore(flags);
		deactivate_slab(s, flush_slab_, flush_freelist);
		goto retry_load_slab;
	}
	c->slab = sl;
	goto load_freelist;
}

static inline bool init_on_free_wanted(const kmem_cache *s)
{
	return init_on_free && !(s->ctor || (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON)));
}

static inline bool init_on_alloc_wanted(gfp_t flags, const kmem_cache *s)
{
	if (init_on_alloc) {
		if (s->ctor)
			return false;
		if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_POISON))
			return flags & __GFP_ZERO;
		return true;
	}
	return flags & __GFP_ZERO;
}

// A free pointer inside the object would otherwise leak the encoded link
// to a caller that relies on cleared memory.
static inline void maybe_wipe_obj_freeptr(kmem_cache *s, void *obj)
{
	if (unlikely(init_on_free_wanted(s)) && obj)
		memset((char *)obj + s->offset, 0, sizeof(void *));
}

static __always_inline void *slab_alloc_node(kmem_cache *s, gfp_t gfpflags, int node,
					     unsigned long addr, size_t orig_size)
{
	// The caller's own flags say whether it may sleep; start-up's mask
	// only keeps the allocator itself from doing so.
	if (gfpflags_allow_blocking(gfpflags))
		might_sleep();
	gfpflags &= gfp_allowed_mask;
	if (should_failslab(s, gfpflags))
		return nullptr;

	void *object;
	for (;;) {
		kmem_cache_cpu *c = this_cpu_slab(s);
		unsigned long tid = READ_ONCE(c->tid);
		barrier();
		object = READ_ONCE(c->freelist);
		slab *sl = READ_ONCE(c->slab);
		if (unlikely(!object || !sl)) {
			object = ___slab_alloc(s, gfpflags, node, addr, c, (unsigned int)orig_size);
			break;
		}
		// An interrupt that takes the object first changes the id, so a
		// stale next pointer read here is never installed.
		void *next_object = get_freepointer(s, object);
		if (likely(cmpxchg_double_local(&c->freelist, pack_pair(object, tid),
						pack_pair(next_object, next_tid(tid)))))
			break;
	}

	maybe_wipe_obj_freeptr(s, object);
	if (object && init_on_alloc_wanted(gfpflags, s))
		memset(object, 0, s->object_size);
	return object;
}

// An object of the cache, or null.
void *kmem_cache_alloc(kmem_cache *s, gfp_t gfpflags)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_, s->object_size);
}

// As kmem_cache_alloc, for objects that go on the list_lru (its per-cgroup
// lists matter only with memory cgroups).
void *kmem_cache_alloc_lru(kmem_cache *s, list_lru *lru, gfp_t gfpflags)
{
	return slab_alloc_node(s, gfpflags, NUMA_NO_NODE, _RET_IP_, s->object_size);
}

// As kmem_cache_alloc; there is one node.
void *kmem_cache_alloc_node(kmem_cache *s, gfp_t gfpflags, int node)
{
	return slab_alloc_node(s, gfpflags, node, _RET_IP_, s->object_size);
}

// kmalloc's entry: orig_size is what the caller asked for.
void *__kmem_cache_alloc_node(kmem_cache *s, gfp_t gfpflags, int node,
					 size_t orig_size, unsigned long caller)
{
	return slab_alloc_node(s, gfpflags, node, caller, orig_size);
}

// ---------------------------------------------------------------------------
// Freeing.

// The slow path: the object goes to its slab's own free list. A full slab
// that gets its first free object is frozen onto this CPU's partial chain;
// an unfrozen slab that becomes empty is freed when the node keeps enough
// partial slabs.
static void __slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int cnt,
			unsigned long addr)
{
	void *prior;
	bool was_frozen;
	slab_counters nw;
	unsigned long counters;
	kmem_cache_node *n = nullptr;
	unsigned long flags = 0;

	do {
		if (unlikely(n)) {
			spin_unlock_irqrestore(&n->list_lock, flags);
			n = nullptr;
		}
		prior = READ_ONCE(sl->freelist);
		counters = READ_ONCE(sl->counters);
		set_freepointer(s, tail, prior);
		nw.counters = counters;
		was_frozen = nw.frozen;
		nw.inuse -= cnt;
		if ((!nw.inuse || !prior) && !was_frozen) {
			if (!prior) {
				nw.frozen = 1;
			} else {
				n = get_node(s, slab_nid(sl));
				spin_lock_irqsave(&n->list_lock, flags);
			}
		}
	} while (!slab_update_freelist(s, sl, prior, counters, head, nw.counters));

	if (likely(!n)) {
		if (!was_frozen && nw.frozen)
			put_cpu_partial(s, sl, true);
		return;
	}

	if (unlikely(!nw.inuse && n->nr_partial >= s->min_partial)) {
		// prior was not empty, so the slab was on the partial list.
		remove_partial(n, sl);
		spin_unlock_irqrestore(&n->list_lock, flags);
		discard_slab(s, sl);
		return;
	}
	spin_unlock_irqrestore(&n->list_lock, flags);
}

// Prepares a detached list of objects for freeing: clears them when
// initialisation on free is on and relinks them, each object's free pointer
// written afresh. Returns false when nothing is left to free.
static bool slab_free_freelist_hook(kmem_cache *s, void **head, void **tail, int *cnt)
{
	void *next = *head;
	void *old_tail = *tail;
	bool init = init_on_free_wanted(s);
#ifdef OMVEK_TEST_HOOKS
	// The test build fills what is freed with a pattern, so a use after
	// free reads nonsense at once instead of stale but plausible data.
	// Objects a constructor set up, or that RCU readers may still see,
	// must stay as they are.
	bool poison = !init && !s->ctor && !(s->flags & SLAB_TYPESAFE_BY_RCU);
#endif

	*head = nullptr;
	*tail = nullptr;
	void *object;
	do {
		object = next;
		next = object == old_tail ? nullptr : get_freepointer(s, object);
		if (init) {
			memset(object, 0, s->object_size);
			memset((char *)object + s->inuse, 0, s->size - s->inuse);
		}
#ifdef OMVEK_TEST_HOOKS
		if (poison)
			memset(object, POISON_FREE, s->object_size);
#endif
		set_freepointer(s, object, *head);
		*head = object;
		if (!*tail)
			*tail = object;
	} while (object != old_tail);
	return *head != nullptr;
}

static __always_inline void do_slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int cnt,
					 unsigned long addr)
{
	for (;;) {
		kmem_cache_cpu *c = this_cpu_slab(s);
		unsigned long tid = READ_ONCE(c->tid);
		barrier();
		if (unlikely(sl != READ_ONCE(c->slab))) {
			__slab_free(s, sl, head, tail, cnt, addr);
			return;
		}
		void **freelist = READ_ONCE(c->freelist);
		set_freepointer(s, tail, freelist);
		if (likely(cmpxchg_double_local(&c->freelist, pack_pair(freelist, tid),
						pack_pair(head, next_tid(tid)))))
			return;
	}
}

static __always_inline void slab_free(kmem_cache *s, slab *sl, void *head, void *tail, int cnt,
				      unsigned long addr)
{
	if (slab_free_freelist_hook(s, &head, &tail, &cnt))
		do_slab_free(s, sl, head, tail, cnt, addr);
}

// The cache an object belongs to, or null (with a warning) when it is not
// a slab object.
static kmem_cache *virt_to_cache(const void *obj)
{
	slab *sl = virt_to_slab(obj);
	if (WARN_ONCE(!sl, "%s: Object is not a Slab page!\n", __func__))
		return nullptr;
	return sl->slab_cache;
}

// The cache an object really belongs to; a caller naming another cache is
// warned about and the object goes where it belongs.
static kmem_cache *cache_from_obj(kmem_cache *s, void *x)
{
	kmem_cache *cachep = virt_to_cache(x);
	WARN(cachep && cachep != s, "%s: Wrong slab cache. %s but object is from %s\n", __func__,
	     s->name, cachep->name);
	return cachep;
}

// Returns an object to its cache.
void kmem_cache_free(kmem_cache *s, void *x)
{
	s = cache_from_obj(s, x);
	if (!s)
		return;
	slab_free(s, virt_to_slab(x), x, x, 1, _RET_IP_);
}

// kfree's entry: the cache came from the object's slab.
void __kmem_cache_free(kmem_cache *s, void *x, unsigned long caller)
{
	slab_free(s, virt_to_slab(x), x, x, 1, caller);
}

// ---------------------------------------------------------------------------
// Bulk operations.

struct detached_freelist {
	slab *sl;
	void *tail;
	void *freelist;
	int cnt;
	kmem_cache *s;
};

// Links the last object of p[0..size) with the other objects of its slab
// found scanning backwards (which are moved to the end of the unprocessed
// part); the scan gives up after three objects of other slabs. Returns how
// many objects remain unprocessed. Null entries are passed over, and
// pointers outside the memory map are reported and passed over.
static size_t build_detached_freelist(kmem_cache *s, size_t size, void **p, detached_freelist *df)
{
	int lookahead = 3;
	void *object = p[--size];
	df->sl = nullptr;
	if (!object)
		return size;

	if (!s) {
		page *head = virt_to_head_page_checked(object);
		if (WARN_ON_ONCE(!head))
			return size;
		if (unlikely(!PageSlab(head))) {
			free_large_kmalloc(head, object);
			return size;
		}
		df->sl = page_slab(head);
		df->s = df->sl->slab_cache;
	} else {
		df->s = cache_from_obj(s, object);
		if (!df->s)
			return size;
		df->sl = virt_to_slab(object);
	}

	df->tail = object;
	df->freelist = object;
	df->cnt = 1;
	set_freepointer(df->s, object, nullptr);

	size_t same = size;
	while (size) {
		object = p[--size];
		if (object && df->sl == virt_to_slab(object)) {
			set_freepointer(df->s, object, df->freelist);
			df->freelist = object;
			df->cnt++;
			same--;
			if (size != same)
				swap(p[size], p[same]);
			continue;
		}
		if (!--lookahead)
			break;
	}
	return same;
}

// Frees p[0..size), a slab at a time; the array is reordered.
void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p)
{
	while (size) {
		detached_freelist df;
		size = build_detached_freelist(s, size, p, &df);
		if (!df.sl)
			continue;
		slab_free(df.s, df.sl, df.freelist, df.tail, df.cnt, _RET_IP_);
	}
}

// Fills p[0..size) from the CPU's free list, refilling it as needed; size,
// or 0 with nothing allocated.
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p)
{
	if (!size)
		return 0;
	flags &= gfp_allowed_mask;
	if (should_failslab(s, flags))
		return 0;

	unsigned long irqflags;
	local_irq_save(irqflags);
	kmem_cache_cpu *c = this_cpu_slab(s);
	size_t i;
	for (i = 0; i < size; i++) {
		void *object = c->freelist;
		if (unlikely(!object)) {
			// Whatever an interrupt does next must see the change.
			c->tid = next_tid(c->tid);
			local_irq_restore(irqflags);
			p[i] = ___slab_alloc(s, flags, NUMA_NO_NODE, _RET_IP_, c, s->object_size);
			if (unlikely(!p[i])) {
				kmem_cache_free_bulk(s, i, p);
				return 0;
			}
			c = this_cpu_slab(s);
			maybe_wipe_obj_freeptr(s, p[i]);
			local_irq_save(irqflags);
			continue;
		}
		c->freelist = (void **)get_freepointer(s, object);
		p[i] = object;
		maybe_wipe_obj_freeptr(s, p[i]);
	}
	c->tid = next_tid(c->tid);
	local_irq_restore(irqflags);

	if (init_on_alloc_wanted(flags, s)) {
		for (size_t j = 0; j < size; j++)
			memset(p[j], 0, s->object_size);
	}
	return (int)size;
}

// ---------------------------------------------------------------------------
// Flushing, shrinking and shutdown.

static bool has_cpu_slab(unsigned int cpu, kmem_cache *s)
{
	kmem_cache_cpu *c = s->cpu_slab + cpu;
	return READ_ONCE(c->slab) || READ_ONCE(c->partial);
}

static void flush_this_cpu_slab(kmem_cache *s)
{
	kmem_cache_cpu *c = this_cpu_slab(s);
	if (c->slab)
		flush_slab(s, c);
	unfreeze_partials(s);
}

static DEFINE_MUTEX(flush_lock);

// Each CPU gives its own slabs back from a work item: only the owner may
// touch its records while it runs.
struct slub_flush_work {
	work_struct work;
	kmem_cache *s;
	bool skip;
};
static DEFINE_PER_CPU(slub_flush_work, slub_flush);
static workqueue_struct *flushwq;

static void flush_cpu_slab(work_struct *w)
{
	slub_flush_work *sfw = container_of(w, slub_flush_work, work);
	flush_this_cpu_slab(sfw->s);
}

// Gives every online CPU's current slab and partial chain back to the node.
// Before the flush queue exists only the boot CPU runs, and it flushes its
// own slabs in place.
void flush_all_cpus_locked(kmem_cache *s)
{
	unsigned int cpu;
	mutex_guard g(&flush_lock);
	if (!flushwq) {
		if (has_cpu_slab(smp_processor_id(), s))
			flush_this_cpu_slab(s);
		return;
	}
	for_each_online_cpu(cpu) {
		slub_flush_work *sfw = &per_cpu(slub_flush, cpu);
		if (!has_cpu_slab(cpu, s)) {
			sfw->skip = true;
			continue;
		}
		INIT_WORK(&sfw->work, flush_cpu_slab);
		sfw->skip = false;
		sfw->s = s;
		queue_work_on((int)cpu, flushwq, &sfw->work);
	}
	for_each_online_cpu(cpu) {
		slub_flush_work *sfw = &per_cpu(slub_flush, cpu);
		if (!sfw->skip)
			flush_work(&sfw->work);
	}
}

static void flush_all(kmem_cache *s)
{
	cpus_read_lock();
	flush_all_cpus_locked(s);
	cpus_read_unlock();
}

// A processor went away: its slabs go back to the nodes.
int slub_cpu_dead(unsigned int cpu)
{
	kmem_cache *s;
	mutex_lock(&slab_mutex);
	list_for_each_entry(s, &slab_caches, list)
		__flush_cpu_slab(s, cpu);
	mutex_unlock(&slab_mutex);
	return 0;
}

// Frees the empty partial slabs and sorts the others so that the fullest
// are used first and the emptiest may drain.
static int __kmem_cache_do_shrink(kmem_cache *s)
{
	list_head discard;
	list_head promote[SHRINK_PROMOTE_MAX];
	kmem_cache_node *n = get_node(s, 0);
	unsigned long flags;
	slab *sl, *t;

	INIT_LIST_HEAD(&discard);
	for (int i = 0; i < SHRINK_PROMOTE_MAX; i++)
		INIT_LIST_HEAD(promote + i);

	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(sl, t, &n->partial, slab_list) {
		int free = (int)sl->objects - (int)sl->inuse;
		// A slab without free objects has no business on this list.
		BUG_ON(free <= 0);
		if (free == (int)sl->objects) {
			list_move(&sl->slab_list, &discard);
			n->nr_partial--;
		} else if (free <= SHRINK_PROMOTE_MAX) {
			list_move(&sl->slab_list, promote + free - 1);
		}
	}
	for (int i = SHRINK_PROMOTE_MAX - 1; i >= 0; i--)
		list_splice_init(promote + i, &n->partial);
	spin_unlock_irqrestore(&n->list_lock, flags);

	list_for_each_entry_safe(sl, t, &discard, slab_list)
		discard_slab(s, sl);
	return 0;
}

// Flushes every CPU, then shrinks the node list.
int __kmem_cache_shrink(kmem_cache *s)
{
	flush_all(s);
	return __kmem_cache_do_shrink(s);
}

// Start-up runs with interrupts off until the interrupt controllers are set
// up, so the list lock is taken with the interrupt flag saved rather than
// forced on.
static void free_partial(kmem_cache *s, kmem_cache_node *n)
{
	LIST_HEAD(discard);
	unsigned long flags;
	slab *sl, *h;

	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry_safe(sl, h, &n->partial, slab_list) {
		if (!sl->inuse) {
			remove_partial(n, sl);
			list_add(&sl->slab_list, &discard);
		}
	}
	spin_unlock_irqrestore(&n->list_lock, flags);

	list_for_each_entry_safe(sl, h, &discard, slab_list)
		discard_slab(s, sl);
}

// 0 when the cache is empty and may go, 1 when objects remain. Slabs whose
// objects are all in use are on no list, so the node's slab count finds
// them.
int __kmem_cache_shutdown(kmem_cache *s)
{
	flush_all_cpus_locked(s);
	kmem_cache_node *n = get_node(s, 0);
	free_partial(s, n);
	if (n->nr_partial || atomic_read(&n->nr_slabs))
		return 1;
	return 0;
}

// True when the node has no partial slabs.
bool __kmem_cache_empty(kmem_cache *s)
{
	return !get_node(s, 0)->nr_partial;
}

// ---------------------------------------------------------------------------
// Per-CPU and per-node records.

// stand-in(mm): the per-CPU allocator. A cache's per-CPU records are one array
// of NR_CPUS records indexed by processor number, from a static pool while
// kmalloc does not work yet (the boot caches) and from kmalloc after.
constexpr unsigned int boot_cpu_slab_sets = 64;
static kmem_cache_cpu boot_cpu_slabs[boot_cpu_slab_sets][NR_CPUS];
static unsigned int boot_cpu_slabs_used;

static bool alloc_kmem_cache_cpus(kmem_cache *s)
{
	kmem_cache_cpu *c;
	if (slab_state < UP && boot_cpu_slabs_used < boot_cpu_slab_sets)
		c = boot_cpu_slabs[boot_cpu_slabs_used++];
	else
		c = (kmem_cache_cpu *)kmalloc(sizeof(kmem_cache_cpu) * NR_CPUS, GFP_KERNEL);
	if (!c)
		return false;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		c[cpu].freelist = nullptr;
		c[cpu].tid = cpu;
		c[cpu].slab = nullptr;
		c[cpu].partial = nullptr;
	}
	s->cpu_slab = c;
	return true;
}

static void free_kmem_cache_cpus(kmem_cache *s)
{
	kmem_cache_cpu *c = s->cpu_slab;
	s->cpu_slab = nullptr;
	if (!c)
		return;
	if ((char *)c >= (char *)boot_cpu_slabs && (char *)c < (char *)boot_cpu_slabs + sizeof(boot_cpu_slabs))
		return;
	kfree(c);
}

// The node cache's own node record, carved from its first slab while no
// allocation is possible yet.
static void __init early_kmem_cache_node_alloc(int node)
{
	slab *sl = new_slab(kmem_cache_node_cachep, GFP_NOWAIT, node);
	BUG_ON(!sl);
	kmem_cache_node *n = (kmem_cache_node *)sl->freelist;
	BUG_ON(!n);
	sl->freelist = get_freepointer(kmem_cache_node_cachep, n);
	sl->inuse = 1;
	kmem_cache_node_cachep->node[0] = n;
	init_kmem_cache_node(n);
	inc_slabs_node(kmem_cache_node_cachep);
	__add_partial(n, sl, DEACTIVATE_TO_HEAD);
}

static void free_kmem_cache_nodes(kmem_cache *s)
{
	kmem_cache_node *n = s->node[0];
	s->node[0] = nullptr;
	if (n)
		kmem_cache_free(kmem_cache_node_cachep, n);
}

static bool init_kmem_cache_nodes(kmem_cache *s)
{
	if (slab_state == DOWN) {
		early_kmem_cache_node_alloc(0);
		return true;
	}
	kmem_cache_node *n = (kmem_cache_node *)kmem_cache_alloc_node(kmem_cache_node_cachep, GFP_KERNEL, 0);
	if (!n) {
		free_kmem_cache_nodes(s);
		return false;
	}
	init_kmem_cache_node(n);
	s->node[0] = n;
	return true;
}

// Frees SLUB's per-cache state: the random sequence and the per-CPU and
// node records.
void __kmem_cache_release(kmem_cache *s)
{
	cache_random_seq_destroy(s);
	free_kmem_cache_cpus(s);
	free_kmem_cache_nodes(s);
}

// No debugging flags come from the command line.
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name)
{
	return flags;
}

// Sets a new cache up: slot layout, order, limits, the shuffled order of
// new slabs, the node and per-CPU records, and (once sysfs exists) its
// directory.
int __kmem_cache_create(kmem_cache *s, slab_flags_t flags)
{
	s->flags = kmem_cache_flags(s->size, flags, s->name);
	s->random = get_random_u32();

	if (!calculate_sizes(s))
		goto error;

	s->flags |= __CMPXCHG_DOUBLE;
	s->min_partial = clamp((unsigned long)ilog2(s->size) / 2, 5ul, 10ul);
	set_cpu_partial(s);

	if (slab_state >= UP && init_cache_random_seq(s))
		goto error;
	if (!init_kmem_cache_nodes(s))
		goto error;
	if (!alloc_kmem_cache_cpus(s))
		goto error;

	if (slab_state >= FULL) {
		int err = sysfs_slab_add(s);
		if (err) {
			__kmem_cache_release(s);
			return err;
		}
	}
	return 0;

error:
	__kmem_cache_release(s);
	return -EINVAL;
}

// Merges a new cache into a compatible existing one: the caller's name
// becomes an alias, and the object size and metadata offset grow as needed.
kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
					  slab_flags_t flags, void (*ctor)(void *))
{
	kmem_cache *s = find_mergeable(size, align, flags, name, ctor);
	if (s) {
		if (sysfs_slab_alias(s, name))
			return nullptr;
		s->refcount++;
		s->object_size = max(s->object_size, size);
		s->inuse = max(s->inuse, ALIGN(size, (unsigned int)sizeof(void *)));
	}
	return s;
}

// ---------------------------------------------------------------------------
// Object information and the user-copy check.

// What is known of the object at (or inside) object on its slab.
void __kmem_obj_info(kmem_obj_info *kpp, void *object, slab *sl)
{
	kmem_cache *s = sl->slab_cache;
	char *base = (char *)slab_address(sl);

	kpp->kp_ptr = object;
	kpp->kp_slab = sl;
	kpp->kp_slab_cache = s;
	kpp->kp_data_offset = 0;
	char *objp = base + s->size * obj_to_index(s, sl, object);
	kpp->kp_objp = objp;
	WARN_ON_ONCE(objp < base || objp >= base + (size_t)sl->objects * s->size ||
		     (size_t)(objp - base) % s->size);
}

// A user copy of n bytes at ptr must stay inside one object's user-copy
// window; anything else stops the copy.
void __check_heap_object(const void *ptr, unsigned long n, const slab *sl, bool to_user)
{
	kmem_cache *s = sl->slab_cache;
	const char *start = (const char *)slab_address(sl);

	if ((const char *)ptr < start) {
		usercopy_abort("SLUB object not in SLUB page?!", nullptr, to_user, 0, n);
	}
	unsigned int offset = (unsigned int)(((const char *)ptr - start) % s->size);
	if (offset >= s->useroffset && offset - s->useroffset <= s->usersize &&
	    n <= s->useroffset - offset + s->usersize)
		return;
	usercopy_abort("SLUB object", s->name, to_user, offset, n);
}

// ---------------------------------------------------------------------------
// Start-up.

// Moves a boot cache from its static record into an object of the cache of
// caches; its slabs learn their new owner.
static kmem_cache *__init bootstrap(kmem_cache *static_cache)
{
	kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT);
	BUG_ON(!s);
	memcpy(s, static_cache, kmem_cache_cachep->object_size);

	// Everything but the copy's own slot is on the node list afterwards.
	__flush_cpu_slab(s, smp_processor_id());
	kmem_cache_node *n = get_node(s, 0);
	slab *p;
	list_for_each_entry(p, &n->partial, slab_list)
		p->slab_cache = s;
	list_add(&s->list, &slab_caches);
	return s;
}

// Builds the cache of caches, the node cache and the kmalloc caches once the
// page allocator works.
void __init kmem_cache_init(void)
{
	static kmem_cache boot_kmem_cache, boot_kmem_cache_node;

	// A slab's (free list, counters) pair must not straddle a cache line:
	// the page records must sit on 8-byte boundaries.
	WARN_ON((unsigned long)mem_map & 7);

	kmem_cache_node_cachep = &boot_kmem_cache_node;
	kmem_cache_cachep = &boot_kmem_cache;

	create_boot_cache(kmem_cache_node_cachep, "kmem_cache_node", sizeof(kmem_cache_node),
			  SLAB_HWCACHE_ALIGN, 0, 0);
	slab_state = PARTIAL;

	create_boot_cache(kmem_cache_cachep, "kmem_cache",
			  offsetof(kmem_cache, node) + sizeof(kmem_cache_node *), SLAB_HWCACHE_ALIGN, 0, 0);

	kmem_cache_cachep = bootstrap(&boot_kmem_cache);
	kmem_cache_node_cachep = bootstrap(&boot_kmem_cache_node);

	create_kmalloc_caches(0);
	init_freelist_randomization();

	// stand-in(kernel): registering slub_cpu_dead as the hot-plug state
	// "slub:dead"; no processor goes away before hot-plug exists.
	pr_info("SLUB: HWalign=%d, Order=%u-%u, MinObjects=%u, CPUs=%u, Nodes=%u\n",
		(int)cache_line_size(), slub_min_order, slub_max_order, slub_min_objects,
		num_possible_cpus(), 1u);
}

// Runs once workers exist: from here every CPU flushes its own slabs.
void __init kmem_cache_init_late(void)
{
	flushwq = alloc_workqueue("slub_flushwq", WQ_MEM_RECLAIM, 0);
	WARN_ON(!flushwq);
}

// ---------------------------------------------------------------------------
// The sysfs attributes.

#define SO_PARTIAL 0x2
#define SO_CPU 0x4
#define SO_OBJECTS 0x8

static unsigned long count_partial_inuse(kmem_cache_node *n)
{
	unsigned long flags, x = 0;
	slab *sl;
	spin_lock_irqsave(&n->list_lock, flags);
	list_for_each_entry(sl, &n->partial, slab_list)
		x += sl->inuse;
	spin_unlock_irqrestore(&n->list_lock, flags);
	return x;
}

static ssize_t show_slab_objects(kmem_cache *s, char *buf, unsigned long flags)
{
	unsigned long total = 0;
	// One node: its share is the total, but the buffer is still taken as
	// the per-node breakdown needs it.
	unsigned long *nodes = (unsigned long *)kcalloc(1, sizeof(unsigned long), GFP_KERNEL);
	if (!nodes)
		return -ENOMEM;

	if (flags & SO_CPU) {
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			kmem_cache_cpu *c = s->cpu_slab + cpu;
			slab *sl = READ_ONCE(c->slab);
			if (!sl)
				continue;
			unsigned long x = 1;
			total += x;
			nodes[0] += x;
			sl = READ_ONCE(c->partial);
			if (sl) {
				x = (unsigned long)READ_ONCE(sl->slabs);
				total += x;
				nodes[0] += x;
			}
		}
	}
	if (flags & SO_PARTIAL) {
		kmem_cache_node *n = get_node(s, 0);
		unsigned long x = (flags & SO_OBJECTS) ? count_partial_inuse(n) : READ_ONCE(n->nr_partial);
		total += x;
		nodes[0] += x;
	}
	ssize_t len = scnprintf(buf, PAGE_SIZE, "%lu\n", total);
	kfree(nodes);
	return len;
}

static ssize_t slab_size_show(kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%u\n", s->size); }
static ssize_t align_show(kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%u\n", s->align); }
static ssize_t object_size_show(kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", s->object_size);
}
static ssize_t objs_per_slab_show(kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", oo_objects(s->oo));
}
static ssize_t order_show(kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%u\n", oo_order(s->oo)); }

static ssize_t min_partial_show(kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%lu\n", s->min_partial);
}

static ssize_t min_partial_store(kmem_cache *s, const char *buf, size_t length)
{
	unsigned long min;
	int err = kstrtoul(buf, 10, &min);
	if (err)
		return err;
	s->min_partial = min;
	return (ssize_t)length;
}

static ssize_t cpu_partial_show(kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%u\n", s->cpu_partial);
}

static ssize_t cpu_partial_store(kmem_cache *s, const char *buf, size_t length)
{
	unsigned int objects;
	int err = kstrtouint(buf, 10, &objects);
	if (err)
		return err;
	slub_set_cpu_partial(s, objects);
	flush_all(s);
	return (ssize_t)length;
}

static ssize_t ctor_show(kmem_cache *s, char *buf)
{
	if (!s->ctor)
		return 0;
	return scnprintf(buf, PAGE_SIZE, "%pS\n", (void *)s->ctor);
}

static ssize_t aliases_show(kmem_cache *s, char *buf)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", s->refcount < 0 ? 0 : s->refcount - 1);
}

static ssize_t partial_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_PARTIAL); }
static ssize_t cpu_slabs_show(kmem_cache *s, char *buf) { return show_slab_objects(s, buf, SO_CPU); }
static ssize_t objects_partial_show(kmem_cache *s, char *buf)
{
	return show_slab_objects(s, buf, SO_PARTIAL | SO_OBJECTS);
}

static ssize_t slabs_cpu_partial_show(kmem_cache *s, char *buf)
{
	int slabs = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		slab *sl = READ_ONCE(s->cpu_slab[cpu].partial);
		if (sl)
			slabs += READ_ONCE(sl->slabs);
	}
	int objects = (slabs * (int)oo_objects(s->oo)) / 2;
	ssize_t len = scnprintf(buf, PAGE_SIZE, "%d(%d)", objects, slabs);
	for_each_online_cpu(cpu) {
		slab *sl = READ_ONCE(s->cpu_slab[cpu].partial);
		if (sl) {
			slabs = READ_ONCE(sl->slabs);
			objects = (slabs * (int)oo_objects(s->oo)) / 2;
			len += scnprintf(buf + len, PAGE_SIZE - len, " C%d=%d(%d)", cpu, objects, slabs);
		}
	}
	len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
	return len;
}

static ssize_t flag_show(kmem_cache *s, char *buf, slab_flags_t flag)
{
	return scnprintf(buf, PAGE_SIZE, "%d\n", !!(s->flags & flag));
}
static ssize_t hwcache_align_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_HWCACHE_ALIGN); }
static ssize_t reclaim_account_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_RECLAIM_ACCOUNT); }
static ssize_t destroy_by_rcu_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_TYPESAFE_BY_RCU); }
static ssize_t cache_dma_show(kmem_cache *s, char *buf) { return flag_show(s, buf, SLAB_CACHE_DMA); }

static ssize_t shrink_show(kmem_cache *s, char *buf) { return 0; }

static ssize_t shrink_store(kmem_cache *s, const char *buf, size_t length)
{
	if (buf[0] != '1')
		return -EINVAL;
	kmem_cache_shrink(s);
	return (ssize_t)length;
}

static ssize_t usersize_show(kmem_cache *s, char *buf) { return scnprintf(buf, PAGE_SIZE, "%u\n", s->usersize); }

#define SLAB_ATTR_RO(_name) static const slab_attribute _name##_attr = {#_name, 0400, _name##_show, nullptr}
#define SLAB_ATTR(_name) static const slab_attribute _name##_attr = {#_name, 0600, _name##_show, _name##_store}

SLAB_ATTR_RO(slab_size);
SLAB_ATTR_RO(object_size);
SLAB_ATTR_RO(objs_per_slab);
SLAB_ATTR_RO(order);
SLAB_ATTR(min_partial);
SLAB_ATTR(cpu_partial);
SLAB_ATTR_RO(objects_partial);
SLAB_ATTR_RO(partial);
SLAB_ATTR_RO(cpu_slabs);
SLAB_ATTR_RO(ctor);
SLAB_ATTR_RO(aliases);
SLAB_ATTR_RO(align);
SLAB_ATTR_RO(hwcache_align);
SLAB_ATTR_RO(reclaim_account);
SLAB_ATTR_RO(destroy_by_rcu);
SLAB_ATTR(shrink);
SLAB_ATTR_RO(slabs_cpu_partial);
SLAB_ATTR_RO(cache_dma);
SLAB_ATTR_RO(usersize);

// The files of a cache's directory, in their table order.
const slab_attribute *const slub_sysfs_attrs[] = {
	&slab_size_attr, &object_size_attr, &objs_per_slab_attr, &order_attr,
	&min_partial_attr, &cpu_partial_attr, &objects_partial_attr, &partial_attr,
	&cpu_slabs_attr, &ctor_attr, &aliases_attr, &align_attr,
	&hwcache_align_attr, &reclaim_account_attr, &destroy_by_rcu_attr, &shrink_attr,
	&slabs_cpu_partial_attr, &cache_dma_attr, &usersize_attr, nullptr,
};
static_assert(ARRAY_SIZE(slub_sysfs_attrs) == 20);

ssize_t slab_attr_show(kmem_cache *s, const slab_attribute *attr, char *buf)
{
	if (!attr->show)
		return -EIO;
	return attr->show(s, buf);
}

ssize_t slab_attr_store(kmem_cache *s, const slab_attribute *attr, const char *buf, size_t len)
{
	if (!attr->store)
		return -EIO;
	return attr->store(s, buf, len);
}

#define ID_STR_LENGTH 32

char *create_unique_id(kmem_cache *s)
{
	char *name = (char *)kmalloc(ID_STR_LENGTH, GFP_KERNEL);
	if (!name)
		return (char *)ERR_PTR(-ENOMEM);
	char *p = name;
	*p++ = ':';
	// Merging needs these flags equal, so caches that differ in them must
	// not share a directory name.
	if (s->flags & SLAB_CACHE_DMA)
		*p++ = 'd';
	if (s->flags & SLAB_CACHE_DMA32)
		*p++ = 'D';
	if (s->flags & SLAB_RECLAIM_ACCOUNT)
		*p++ = 'a';
	if (s->flags & SLAB_CONSISTENCY_CHECKS)
		*p++ = 'F';
	if (s->flags & SLAB_ACCOUNT)
		*p++ = 'A';
	if (p != name + 1)
		*p++ = '-';
	p += snprintf(p, ID_STR_LENGTH - (p - name), "%07u", s->size);
	if (WARN_ON(p > name + ID_STR_LENGTH - 1)) {
		kfree(name);
		return (char *)ERR_PTR(-EINVAL);
	}
	return name;
}

// Aliases made before sysfs exists wait here, newest first.
struct saved_alias {
	kmem_cache *s;
	const char *name;
	saved_alias *next;
};
static saved_alias *alias_list;

// /sys/kernel/slab: one directory per cache, named by the cache for a cache
// that never merges, else by its unique id with the name as a link.
static kset *slab_kset;
static attribute slab_kobj_attrs[ARRAY_SIZE(slub_sysfs_attrs) - 1];
static attribute *slab_kobj_attr_list[ARRAY_SIZE(slub_sysfs_attrs)];
static const attribute_group slab_attr_group = {.attrs = slab_kobj_attr_list};

static const slab_attribute *slab_attr_of(const attribute *attr)
{
	return slub_sysfs_attrs[attr - slab_kobj_attrs];
}

static ssize_t slab_kobj_show(kobject *kobj, attribute *attr, char *buf)
{
	return slab_attr_show(container_of(kobj, kmem_cache, kobj), slab_attr_of(attr), buf);
}

static ssize_t slab_kobj_store(kobject *kobj, attribute *attr, const char *buf, size_t len)
{
	return slab_attr_store(container_of(kobj, kmem_cache, kobj), slab_attr_of(attr), buf, len);
}

static void kmem_cache_kobj_release(kobject *kobj)
{
	slab_kmem_cache_release(container_of(kobj, kmem_cache, kobj));
}

static const sysfs_ops slab_sysfs_ops = {.show = slab_kobj_show, .store = slab_kobj_store};

static const kobj_type slab_ktype = {
	.release = kmem_cache_kobj_release,
	.sysfs_ops = &slab_sysfs_ops,
};

static int slab_uevent_filter(const kobject *kobj) { return kobj->ktype == &slab_ktype; }

static const kset_uevent_ops slab_uevent_ops = {.filter = slab_uevent_filter};

int sysfs_slab_add(kmem_cache *s)
{
	bool unmergeable = slab_unmergeable(s);
	const char *name = s->name;
	if (!unmergeable) {
		// The name becomes a link to the unique id's directory.
		sysfs_remove_link(&slab_kset->kobj, s->name);
		name = create_unique_id(s);
		if (IS_ERR(name))
			return (int)PTR_ERR(name);
	}
	s->kobj.kset = slab_kset;
	int err = kobject_init_and_add(&s->kobj, &slab_ktype, nullptr, "%s", name);
	if (!err) {
		err = sysfs_create_group(&s->kobj, &slab_attr_group);
		if (err)
			kobject_del(&s->kobj);
	}
	if (!err && !unmergeable)
		(void)sysfs_slab_alias(s, s->name);
	if (!unmergeable)
		kfree(name);
	return err;
}

// Names a merged cache: a link once sysfs exists, a saved alias before.
int sysfs_slab_alias(kmem_cache *s, const char *name)
{
	if (slab_state == FULL) {
		sysfs_remove_link(&slab_kset->kobj, name);
		return sysfs_create_link(&slab_kset->kobj, &s->kobj, name);
	}
	saved_alias *al = (saved_alias *)kmalloc(sizeof(saved_alias), GFP_KERNEL);
	if (!al)
		return -ENOMEM;
	// The creator's string need not outlive its call.
	al->name = kstrdup_const(name, GFP_KERNEL);
	if (!al->name) {
		kfree(al);
		return -ENOMEM;
	}
	al->s = s;
	al->next = alias_list;
	alias_list = al;
	return 0;
}

// Removes a cache's directory.
void sysfs_slab_unlink(kmem_cache *s)
{
	if (s->kobj.state_in_sysfs)
		kobject_del(&s->kobj);
}

// A released cache takes its waiting aliases with it, so that no saved
// alias names a freed cache when sysfs comes up.
void sysfs_slab_release(kmem_cache *s)
{
	{
		mutex_guard guard(&slab_mutex);
		for (saved_alias **pp = &alias_list; *pp;) {
			saved_alias *al = *pp;
			if (al->s == s) {
				*pp = al->next;
				kfree_const(al->name);
				kfree(al);
			} else {
				pp = &al->next;
			}
		}
	}
	// A cache with a directory goes with its kobject's last reference.
	if (s->kobj.state_initialized)
		kobject_put(&s->kobj);
	else
		slab_kmem_cache_release(s);
}

static int __init slab_sysfs_init(void)
{
	for (size_t i = 0; i < ARRAY_SIZE(slab_kobj_attrs); i++) {
		slab_kobj_attrs[i] = {slub_sysfs_attrs[i]->name, slub_sysfs_attrs[i]->mode};
		slab_kobj_attr_list[i] = &slab_kobj_attrs[i];
	}
	mutex_guard guard(&slab_mutex);
	slab_kset = kset_create_and_add("slab", &slab_uevent_ops, kernel_kobj);
	if (!slab_kset) {
		pr_err("Cannot register slab subsystem.\n");
		return -ENOMEM;
	}
	slab_state = FULL;
	kmem_cache *s;
	list_for_each_entry(s, &slab_caches, list) {
		if (sysfs_slab_add(s))
			pr_err("SLUB: Unable to add boot slab %s to sysfs\n", s->name);
	}
	while (alias_list) {
		saved_alias *al = alias_list;
		alias_list = alias_list->next;
		if (sysfs_slab_alias(al->s, al->name))
			pr_err("SLUB: Unable to add boot slab alias %s to sysfs\n", al->name);
		kfree_const(al->name);
		kfree(al);
	}
	return 0;
}
late_initcall(slab_sysfs_init);
