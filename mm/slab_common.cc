// The allocator-independent slab layer: creating, merging and destroying
// caches, the kmalloc size classes, large allocations straight from the
// page allocator, and the helpers on kmalloc'd memory.
#include "slab.h"
#include <omvek/cpu.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/printk.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/fault-inject.h>
#include <omvek/test_hooks.h>
#include <omvek/init.h>
#include <omvek/bitops.h>
#include <omvek/random.h>
#include <omvek/vmstat.h>
#include <omvek/workqueue.h>
#include <asm/processor.h>

#include <omvek/irqflags.h>


enum slab_state slab_state;
LIST_HEAD(slab_caches);
DEFINE_MUTEX(slab_mutex);
kmem_cache *kmem_cache_cachep;
int slab_nomerge;

kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

static int __init setup_slab_nomerge(char *str)
{
	slab_nomerge = 1;
	return 0;
}
__setup_param("slab_nomerge", slab_nomerge_opt, setup_slab_nomerge, 0);
__setup_param("slub_nomerge", slub_nomerge_opt, setup_slab_nomerge, 0);

static int __init setup_slab_merge(char *str)
{
	slab_nomerge = 0;
	return 0;
}
__setup_param("slab_merge", slab_merge_opt, setup_slab_merge, 0);
__setup_param("slub_merge", slub_merge_opt, setup_slab_merge, 0);

// The processor's cache-line size, as identification found it.
unsigned int cache_line_size(void)
{
	int size = boot_cpu_data.cache_alignment;
	return size > 0 ? (unsigned int)size : SMP_CACHE_BYTES;
}

// True once kmalloc works.
bool slab_is_available(void)
{
	return slab_state >= UP;
}

// The object size of the cache.
unsigned int kmem_cache_size(kmem_cache *s)
{
	return s->object_size;
}

// The test build's allocation fault injection (omvek/fault-inject.h);
// nothing fails in the shipped kernel.
int should_failslab(kmem_cache *s, gfp_t gfpflags)
{
	if constexpr (test_hooks)
		return should_fail_alloc(gfpflags) ? -ENOMEM : 0;
	return 0;
}

unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size)
{
	// Small objects share a cache line rather than each taking one.
	if (flags & SLAB_HWCACHE_ALIGN) {
		unsigned int ralign = cache_line_size();
		while (size <= ralign / 2)
			ralign /= 2;
		align = max(align, ralign);
	}
	align = max(align, (unsigned int)ARCH_SLAB_MINALIGN);
	return ALIGN(align, (unsigned int)sizeof(void *));
}

// Whether the cache may take other creators' objects.
int slab_unmergeable(kmem_cache *s)
{
	if (slab_nomerge || (s->flags & SLAB_NEVER_MERGE))
		return 1;
	if (s->ctor)
		return 1;
	if (s->usersize)
		return 1;
	// Boot caches are never merge targets.
	if (s->refcount < 0)
		return 1;
	return 0;
}

// The oldest cache that can take objects of this size, alignment and flags
// in its existing slots, wasting less than a word per object.
kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
				      const char *name, void (*ctor)(void *))
{
	if (slab_nomerge || ctor)
		return nullptr;

	size = ALIGN(size, (unsigned int)sizeof(void *));
	align = calculate_alignment(flags, align, size);
	size = ALIGN(size, align);
	flags = kmem_cache_flags(size, flags, name);
	if (flags & SLAB_NEVER_MERGE)
		return nullptr;

	kmem_cache *s;
	list_for_each_entry_reverse(s, &slab_caches, list) {
		if (slab_unmergeable(s))
			continue;
		if (size > s->size)
			continue;
		if ((flags & SLAB_MERGE_SAME) != (s->flags & SLAB_MERGE_SAME))
			continue;
		if ((s->size & ~(align - 1)) != s->size)
			continue;
		if (s->size - size >= sizeof(void *))
			continue;
		return s;
	}
	return nullptr;
}

static kmem_cache *create_cache(const char *name, unsigned int object_size, unsigned int align,
				slab_flags_t flags, unsigned int useroffset, unsigned int usersize,
				void (*ctor)(void *))
{
	kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_KERNEL);
	if (!s)
		return (kmem_cache *)ERR_PTR(-ENOMEM);

	s->name = name;
	s->size = s->object_size = object_size;
	s->align = align;
	s->ctor = ctor;
	s->useroffset = useroffset;
	s->usersize = usersize;

	int err = __kmem_cache_create(s, flags);
	if (err) {
		kmem_cache_free(kmem_cache_cachep, s);
		return (kmem_cache *)ERR_PTR(err);
	}
	s->refcount = 1;
	list_add(&s->list, &slab_caches);
	return s;
}

// Requests no cache could serve: no name, no size, a size beyond the
// largest block, or an alignment that is not a power of two.
static int kmem_cache_sanity_check(const char *name, unsigned int size, unsigned int align)
{
	if (!name || !size || size > KMALLOC_MAX_SIZE)
		return -EINVAL;
	if (align & (align - 1))
		return -EINVAL;
	return 0;
}

// Creates a cache of objects of one size, or finds a compatible one to
// merge with; [useroffset, useroffset + usersize) is the part of each object
// that may be copied to and from user space. Null on failure.
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size,
						  unsigned int align, slab_flags_t flags,
						  unsigned int useroffset, unsigned int usersize,
						  void (*ctor)(void *))
{
	kmem_cache *s = nullptr;
	int err;

	mutex_lock(&slab_mutex);

	err = kmem_cache_sanity_check(name, size, align);
	if (err)
		goto out_unlock;
	if (flags & ~SLAB_CACHE_FLAGS_ACCEPTED) {
		err = -EINVAL;
		goto out_unlock;
	}
	flags &= CACHE_CREATE_MASK;

	if (WARN_ON(!usersize && useroffset) || WARN_ON(size < usersize || size - usersize < useroffset))
		usersize = useroffset = 0;

	if (!usersize)
		s = __kmem_cache_alias(name, size, align, flags, ctor);
	if (s)
		goto out_unlock;

	{
		const char *cache_name = kstrdup_const(name, GFP_KERNEL);
		if (!cache_name) {
			err = -ENOMEM;
			goto out_unlock;
		}
		s = create_cache(cache_name, size, calculate_alignment(flags, align, size), flags,
				 useroffset, usersize, ctor);
		if (IS_ERR(s)) {
			err = (int)PTR_ERR(s);
			s = nullptr;
			kfree_const(cache_name);
		}
	}

out_unlock:
	mutex_unlock(&slab_mutex);
	if (err) {
		if (flags & SLAB_PANIC)
			panic("%s: Failed to create slab '%s'. Error %d\n", __func__, name, err);
		pr_warn("%s(%s) failed with error %d\n", __func__, name, err);
		dump_stack();
		return nullptr;
	}
	return s;
}

// A cache without a user-copy window.
kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
					 slab_flags_t flags, void (*ctor)(void *))
{
	return kmem_cache_create_usercopy(name, size, align, flags, 0, 0, ctor);
}

// Frees what SLUB holds for the cache, its name and its record.
void slab_kmem_cache_release(kmem_cache *s)
{
	__kmem_cache_release(s);
	kfree_const(s->name);
	kmem_cache_free(kmem_cache_cachep, s);
}

static void kmem_cache_release(kmem_cache *s)
{
	sysfs_slab_unlink(s);
	sysfs_slab_release(s);
}

// Type-safe-by-RCU caches wait here until their slabs' grace periods end.
static LIST_HEAD(slab_caches_to_rcu_destroy);

static void slab_caches_to_rcu_destroy_workfn(work_struct *work)
{
	LIST_HEAD(to_destroy);
	mutex_lock(&slab_mutex);
	list_splice_init(&slab_caches_to_rcu_destroy, &to_destroy);
	mutex_unlock(&slab_mutex);
	if (list_empty(&to_destroy))
		return;

	// The slabs of these caches are freed by RCU callbacks, which must
	// have run before the caches go.
	rcu_barrier();

	kmem_cache *s, *s2;
	list_for_each_entry_safe(s, s2, &to_destroy, list)
		kmem_cache_release(s);
}

static work_struct slab_caches_to_rcu_destroy_work = {
	{0}, LIST_HEAD_INIT(slab_caches_to_rcu_destroy_work.entry), slab_caches_to_rcu_destroy_workfn,
};

static int shutdown_cache(kmem_cache *s)
{
	if (__kmem_cache_shutdown(s) != 0)
		return -EBUSY;
	list_del(&s->list);
	if (s->flags & SLAB_TYPESAFE_BY_RCU) {
		list_add_tail(&s->list, &slab_caches_to_rcu_destroy);
		if (system_wq)
			schedule_work(&slab_caches_to_rcu_destroy_work);
	}
	return 0;
}

// Drops a user of the cache; the last one frees it. A cache that still
// holds objects is reported and kept whole, users included, so that its
// owner may free them and destroy it again.
void kmem_cache_destroy(kmem_cache *s)
{
	if (unlikely(!s))
		return;

	int err = 0;
	bool rcu_set;

	cpus_read_lock();
	mutex_lock(&slab_mutex);
	rcu_set = s->flags & SLAB_TYPESAFE_BY_RCU;
	s->refcount--;
	if (s->refcount) {
		mutex_unlock(&slab_mutex);
		cpus_read_unlock();
		return;
	}
	err = shutdown_cache(s);
	if (WARN(err, "%s %s: Slab cache still has objects when called from %pS", __func__, s->name,
		 (void *)_RET_IP_))
		s->refcount++;
	mutex_unlock(&slab_mutex);
	cpus_read_unlock();

	if (err)
		return;
	if (rcu_set) {
		// The name is free at once, so that a cache of the same name can be
		// made again before the deferred release runs.
		sysfs_slab_unlink(s);
		// Without a workqueue to defer to, wait for the grace period here.
		if (!system_wq)
			slab_caches_to_rcu_destroy_workfn(&slab_caches_to_rcu_destroy_work);
		return;
	}
	kmem_cache_release(s);
}

// Frees the empty slabs of a cache and orders its partial slabs so the
// fullest are used first.
int kmem_cache_shrink(kmem_cache *cachep)
{
	return __kmem_cache_shrink(cachep);
}

// ---------------------------------------------------------------------------
// Boot caches and the kmalloc caches.

// Sets up a cache in a record of its own (static or from the cache of
// caches) while caches cannot be created the normal way; never merged.
void __init create_boot_cache(kmem_cache *s, const char *name, unsigned int size,
					 slab_flags_t flags, unsigned int useroffset,
					 unsigned int usersize)
{
	unsigned int align = ARCH_KMALLOC_MINALIGN;

	s->name = name;
	s->size = s->object_size = size;
	// Power-of-two objects are naturally aligned, so that a kmalloc'd
	// buffer never straddles more pages or cache lines than it must.
	if (is_power_of_2(size))
		align = max(align, size);
	s->align = calculate_alignment(flags, align, size);
	s->useroffset = useroffset;
	s->usersize = usersize;

	int err = __kmem_cache_create(s, flags);
	if (err)
		panic("Creation of kmalloc slab %s size=%u failed. Reason %d\n", name, size, err);
	s->refcount = -1;
}

static kmem_cache *__init create_kmalloc_cache(const char *name, unsigned int size, slab_flags_t flags)
{
	kmem_cache *s = (kmem_cache *)kmem_cache_zalloc(kmem_cache_cachep, GFP_NOWAIT);
	if (!s)
		panic("Out of memory when creating slab %s\n", name);
	create_boot_cache(s, name, size, flags | SLAB_KMALLOC, 0, size);
	list_add(&s->list, &slab_caches);
	s->refcount = 1;
	return s;
}

#define KMALLOC_NAMES(sz, label) \
	{{"kmalloc-" label, "kmalloc-rcl-" label, "dma-kmalloc-" label, "kmalloc-cg-" label}, sz}

// Names and sizes of the kmalloc classes by index.
const kmalloc_info_struct kmalloc_info[KMALLOC_SHIFT_HIGH + 1] = {
	KMALLOC_NAMES(0, "0"),
	KMALLOC_NAMES(96, "96"),
	KMALLOC_NAMES(192, "192"),
	KMALLOC_NAMES(8, "8"),
	KMALLOC_NAMES(16, "16"),
	KMALLOC_NAMES(32, "32"),
	KMALLOC_NAMES(64, "64"),
	KMALLOC_NAMES(128, "128"),
	KMALLOC_NAMES(256, "256"),
	KMALLOC_NAMES(512, "512"),
	KMALLOC_NAMES(1024, "1k"),
	KMALLOC_NAMES(2048, "2k"),
	KMALLOC_NAMES(4096, "4k"),
	KMALLOC_NAMES(8192, "8k"),
};

// Index of the size class for sizes 1 to 192, by (size - 1) / 8.
const u8 kmalloc_size_index[24] = {
	3, 4, 5, 5, 6, 6, 6, 6, 1, 1, 1, 1, 7, 7, 7, 7, 2, 2, 2, 2, 2, 2, 2, 2,
};


// stand-in(mm): memory cgroups. Kernel-memory accounting is off, so the
// cgroup-charged classes are the normal ones.
static inline bool mem_cgroup_kmem_disabled(void) { return true; }

static void __init new_kmalloc_cache(int idx, enum kmalloc_cache_type type, slab_flags_t flags)
{
	if (type == KMALLOC_RECLAIM) {
		flags |= SLAB_RECLAIM_ACCOUNT;
	} else if (type == KMALLOC_CGROUP) {
		if (mem_cgroup_kmem_disabled()) {
			kmalloc_caches[type][idx] = kmalloc_caches[KMALLOC_NORMAL][idx];
			return;
		}
		flags |= SLAB_ACCOUNT;
	} else if (type == KMALLOC_DMA) {
		flags |= SLAB_CACHE_DMA;
	}
	if (type == KMALLOC_NORMAL)
		flags |= SLAB_NO_MERGE;
	kmalloc_caches[type][idx] = create_kmalloc_cache(kmalloc_info[idx].name[type], kmalloc_info[idx].size, flags);
}

// Creates every kmalloc class of every type; kmalloc works afterwards.
void __init create_kmalloc_caches(slab_flags_t flags)
{
	for (int type = KMALLOC_NORMAL; type < NR_KMALLOC_TYPES; type++) {
		for (int i = KMALLOC_SHIFT_LOW; i <= KMALLOC_SHIFT_HIGH; i++) {
			if (!kmalloc_caches[type][i])
				new_kmalloc_cache(i, (kmalloc_cache_type)type, flags);
			// 96 and 192 sit between the powers of two.
			if (i == 6 && !kmalloc_caches[type][1])
				new_kmalloc_cache(1, (kmalloc_cache_type)type, flags);
			if (i == 7 && !kmalloc_caches[type][2])
				new_kmalloc_cache(2, (kmalloc_cache_type)type, flags);
		}
	}
	slab_state = UP;
}

// ---------------------------------------------------------------------------
// kmalloc.

// The kmalloc cache for a size of 1 to 8192 and a gfp; ZERO_SIZE_PTR for 0.
kmem_cache *kmalloc_slab(size_t size, gfp_t flags, unsigned long caller)
{
	if (!size)
		return (kmem_cache *)ZERO_SIZE_PTR;
	if (WARN_ON_ONCE(size > KMALLOC_MAX_CACHE_SIZE))
		return nullptr;
	return kmalloc_caches[kmalloc_type(flags)][kmalloc_index(size)];
}

// Bits that slab memory must not carry are reported and removed.
gfp_t kmalloc_fix_flags(gfp_t flags)
{
	gfp_t invalid_mask = flags & GFP_SLAB_BUG_MASK;
	flags &= ~GFP_SLAB_BUG_MASK;
	pr_warn("Unexpected gfp: %#x (%pGg). Fixing up to gfp: %#x (%pGg). Fix your code!\n", invalid_mask,
		&invalid_mask, flags, &flags);
	dump_stack();
	return flags;
}

static void *__kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	unsigned int order = get_order(size);
	if (unlikely(flags & GFP_SLAB_BUG_MASK))
		flags = kmalloc_fix_flags(flags);
	flags |= __GFP_COMP;

	if (node != NUMA_NO_NODE && node != 0 && (flags & __GFP_THISNODE) && (flags & __GFP_NOWARN)) {
		pr_warn("%pGg allocation from offline node %d\n", &flags, node);
		dump_stack();
	}

	page *p = __alloc_pages(flags, order, 0, nullptr);
	if (!p)
		return nullptr;
	mod_node_page_state(page_pgdat(p), NR_SLAB_UNRECLAIMABLE_B, (long)(PAGE_SIZE << order));
	return page_address(p);
}

// Whole pages for a kmalloc beyond the largest class.
void *kmalloc_large(size_t size, gfp_t flags)
{
	return __kmalloc_large_node(size, flags, NUMA_NO_NODE);
}

void *kmalloc_large_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_large_node(size, flags, node);
}

static __always_inline void *__do_kmalloc_node(size_t size, gfp_t flags, int node, unsigned long caller)
{
	if (unlikely(size > KMALLOC_MAX_CACHE_SIZE))
		return __kmalloc_large_node(size, flags, node);
	kmem_cache *s = kmalloc_slab(size, flags, caller);
	if (unlikely(ZERO_OR_NULL_PTR(s)))
		return s;
	return __kmem_cache_alloc_node(s, flags, node, size, caller);
}

// kmalloc and its variants: the size class, or whole pages beyond 8192 bytes.
void *__kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __do_kmalloc_node(size, flags, node, _RET_IP_);
}

void *__kmalloc(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, flags, NUMA_NO_NODE, _RET_IP_);
}

void *kmalloc(size_t size, gfp_t flags)
{
	return __do_kmalloc_node(size, flags, NUMA_NO_NODE, _RET_IP_);
}

void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller)
{
	return __do_kmalloc_node(size, flags, node, caller);
}

void *kmalloc_trace(kmem_cache *s, gfp_t gfpflags, size_t size)
{
	return __kmem_cache_alloc_node(s, gfpflags, NUMA_NO_NODE, size, _RET_IP_);
}

void *kmalloc_node_trace(kmem_cache *s, gfp_t gfpflags, int node, size_t size)
{
	return __kmem_cache_alloc_node(s, gfpflags, node, size, _RET_IP_);
}

// A block from kmalloc_large. An order-0 page never came from there (those
// sizes have slab caches): it is reported and left alone rather than handed
// to the page allocator while its owner still uses it.
void free_large_kmalloc(page *head, void *object)
{
	unsigned int order = compound_order(head);
	if (WARN_ON_ONCE(order == 0)) {
		pr_warn_once("object pointer: 0x%p\n", object);
		return;
	}
	mod_node_page_state(page_pgdat(head), NR_SLAB_UNRECLAIMABLE_B, -(long)(PAGE_SIZE << order));
	__free_pages(head, order);
}

// Frees what kmalloc gave; null and ZERO_SIZE_PTR are nothing.
void kfree(const void *object)
{
	if (unlikely(ZERO_OR_NULL_PTR(object)))
		return;
	page *head = virt_to_head_page_checked(object);
	if (WARN_ON_ONCE(!head))
		return;
	if (unlikely(!PageSlab(head))) {
		free_large_kmalloc(head, (void *)object);
		return;
	}
	slab *sl = page_slab(head);
	__kmem_cache_free(sl->slab_cache, (void *)object, _RET_IP_);
}

static inline size_t slab_ksize(const kmem_cache *s)
{
	// The free pointer lives behind these objects and stays out of reach.
	if (s->flags & (SLAB_TYPESAFE_BY_RCU | SLAB_STORE_USER))
		return s->inuse;
	return s->size;
}

// The usable size of a kmalloc'd block.
size_t __ksize(const void *object)
{
	if (unlikely(object == ZERO_SIZE_PTR))
		return 0;
	page *head = virt_to_head_page_checked(object);
	if (WARN_ON_ONCE(!head))
		return 0;
	if (unlikely(!PageSlab(head))) {
		size_t size = PAGE_SIZE << compound_order(head);
		if (WARN_ON(size <= KMALLOC_MAX_CACHE_SIZE))
			return 0;
		if (WARN_ON(object != page_address(head)))
			return 0;
		return size;
	}
	return slab_ksize(page_slab(head)->slab_cache);
}

size_t ksize(const void *objp)
{
	if (unlikely(ZERO_OR_NULL_PTR(objp)))
		return 0;
	return __ksize(objp);
}

// The size a kmalloc of size bytes really provides.
size_t kmalloc_size_roundup(size_t size)
{
	if (size && size <= KMALLOC_MAX_CACHE_SIZE) {
		unsigned int idx = kmalloc_index(size);
		kmem_cache *c = kmalloc_caches[KMALLOC_NORMAL][idx];
		return c ? c->object_size : kmalloc_info[idx].size;
	}
	if (size && size <= KMALLOC_MAX_SIZE)
		return PAGE_SIZE << get_order(size);
	return size;
}

static inline bool want_init_on_alloc(gfp_t flags)
{
	return init_on_alloc || (flags & __GFP_ZERO);
}

// Grows or shrinks a kmalloc'd block, in place when it fits; on failure the
// old block stays untouched and null is returned.
void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (unlikely(!new_size)) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}

	size_t ks = ZERO_OR_NULL_PTR(p) ? 0 : ksize(p);
	if (ks >= new_size) {
		if (want_init_on_alloc(flags))
			memset((char *)p + new_size, 0, ks - new_size);
		return (void *)p;
	}

	void *ret = __kmalloc_node_track_caller(new_size, flags, NUMA_NO_NODE, _RET_IP_);
	if (ret && ks)
		memcpy(ret, p, ks);
	if (ret && ret != p)
		kfree(p);
	return ret;
}

// Clears the whole block before freeing it.
void kfree_sensitive(const void *p)
{
	size_t ks = ksize(p);
	if (ks) {
		memset((void *)p, 0, ks);
		// The clearing must happen even though nothing reads it.
		__asm__ __volatile__("" : : "r"(p) : "memory");
	}
	kfree(p);
}

// Prints what is known of a slab object as continuation lines; false when
// the pointer is not on a slab page.
bool kmem_dump_obj(void *object)
{
	if ((unsigned long)object < PAGE_SIZE || !virt_addr_valid(object))
		return false;
	slab *sl = virt_to_slab(object);
	if (!sl)
		return false;

	kmem_obj_info kp = {};
	__kmem_obj_info(&kp, object, sl);
	if (kp.kp_slab_cache)
		pr_cont(" slab%s %s", "", kp.kp_slab_cache->name);
	else
		pr_cont(" slab%s", "");
	if (kp.kp_objp)
		pr_cont(" start %px", kp.kp_objp);
	if (kp.kp_data_offset)
		pr_cont(" data offset %lu", kp.kp_data_offset);
	if (kp.kp_objp) {
		unsigned long ptroffset =
			(unsigned long)((char *)object - (char *)kp.kp_objp) - kp.kp_data_offset;
		pr_cont(" pointer offset %lu", ptroffset);
	}
	if (kp.kp_slab_cache && kp.kp_slab_cache->object_size)
		pr_cont(" size %u", kp.kp_slab_cache->object_size);
	pr_cont("\n");
	return true;
}

// ---------------------------------------------------------------------------
// Random free-list sequences.

// A random permutation of 0 .. count-1 for shuffling new slabs' free lists.
int cache_random_seq_create(kmem_cache *cachep, unsigned int count, gfp_t gfp)
{
	if (count < 2 || cachep->random_seq)
		return 0;
	if (count >= (1u << 30))
		return -ENOMEM;
	unsigned int *seq = (unsigned int *)kcalloc(count, sizeof(unsigned int), gfp | __GFP_NOWARN);
	if (!seq)
		return -ENOMEM;
	for (unsigned int i = 0; i < count; i++)
		seq[i] = i;
	// Fisher-Yates: each permutation equally likely.
	for (unsigned int i = count - 1; i > 0; i--) {
		unsigned int r = (unsigned int)(((u64)get_random_u32() * (i + 1)) >> 32);
		swap(seq[i], seq[r]);
	}
	cachep->random_seq = seq;
	return 0;
}

void cache_random_seq_destroy(kmem_cache *cachep)
{
	kfree(cachep->random_seq);
	cachep->random_seq = nullptr;
}
