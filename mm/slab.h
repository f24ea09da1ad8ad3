// The slab allocator's private records: the cache record, the per-CPU and
// per-node records, the slab view of the page record, and the calls between
// the common layer (slab_common.cc) and SLUB (slub.cc).
#pragma once

#include <omvek/slab.h>
#include <omvek/kobject.h>
#include <omvek/mm.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/mutex.h>
#include <omvek/rcupdate.h>
#include <omvek/percpu.h>
#include <omvek/atomic.h>
#include <omvek/reciprocal_div.h>

// Internal cache flag: the (free list, counters) pair may be swapped with
// one 8-byte compare-exchange.
#define __CMPXCHG_DOUBLE 0x40000000u

// Flags a creator may pass; anything else fails the creation.
#define SLAB_CACHE_FLAGS_ACCEPTED \
	(SLAB_CONSISTENCY_CHECKS | SLAB_RED_ZONE | SLAB_POISON | SLAB_KMALLOC | SLAB_HWCACHE_ALIGN | \
	 SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_STORE_USER | SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | \
	 SLAB_TYPESAFE_BY_RCU | SLAB_MEM_SPREAD | SLAB_TRACE | SLAB_NOLEAKTRACE | SLAB_NO_MERGE | \
	 SLAB_ACCOUNT | SLAB_NO_USER_FLAGS)
// The accepted flags that mean something without slab debugging.
#define CACHE_CREATE_MASK 0x158EF000u
static_assert(CACHE_CREATE_MASK ==
	      (SLAB_KMALLOC | SLAB_HWCACHE_ALIGN | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 |
	       SLAB_RECLAIM_ACCOUNT | SLAB_PANIC | SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE |
	       SLAB_NO_MERGE | SLAB_ACCOUNT | SLAB_NO_USER_FLAGS));
// Flags that keep a cache from merging, and flags two caches must share to
// merge.
#define SLAB_NEVER_MERGE 0x01A90C00u
static_assert(SLAB_NEVER_MERGE == (SLAB_RED_ZONE | SLAB_POISON | SLAB_STORE_USER | SLAB_TRACE |
				   SLAB_TYPESAFE_BY_RCU | SLAB_NOLEAKTRACE | SLAB_NO_MERGE));
#define SLAB_MERGE_SAME 0x0402C000u
static_assert(SLAB_MERGE_SAME ==
	      (SLAB_RECLAIM_ACCOUNT | SLAB_CACHE_DMA | SLAB_CACHE_DMA32 | SLAB_ACCOUNT));

// Bits that a gfp for slab memory must not carry, and the bits a new slab's
// page allocation keeps (reclaim behaviour and placement).
#define GFP_SLAB_BUG_MASK (__GFP_DMA32 | __GFP_HIGHMEM | ~__GFP_BITS_MASK)
#define GFP_RECLAIM_CONSTRAINT_MASK 0x3BECE0u

#define ARCH_KMALLOC_MINALIGN 8
#define ARCH_SLAB_MINALIGN 8

#ifndef _RET_IP_
#define _RET_IP_ ((unsigned long)__builtin_return_address(0))
#endif


struct kmem_cache;

// A slab is the page record of its head page seen through these fields. The
// map-count word between the counters and the reference count belongs to the
// page and is left alone.
struct slab {
	unsigned long __page_flags;
	kmem_cache *slab_cache;
	union {
		list_head slab_list;		// on the node's partial list
		struct {			// on a CPU's partial chain
			struct slab *next;
			int slabs;		// slabs in the chain from here on
		};
		rcu_head rcu;			// freed after a grace period
	};
	// Swapped together with one 8-byte compare-exchange.
	void *freelist;
	union {
		unsigned long counters;
		struct {
			unsigned int inuse : 16;
			unsigned int objects : 15;
			unsigned int frozen : 1;	// owned by a CPU
		};
	};
	atomic_t __page_mapcount;
	atomic_t __page_refcount;
	unsigned long memcg_data;
	unsigned long __page_pad;
};
static_assert(sizeof(slab) == sizeof(page));
static_assert(offsetof(slab, __page_flags) == offsetof(page, flags));
static_assert(offsetof(slab, slab_cache) == offsetof(page, compound_head));
static_assert(offsetof(slab, slab_list) == 8);
static_assert(offsetof(slab, freelist) == 16 && offsetof(slab, counters) == 20);
static_assert(offsetof(slab, __page_mapcount) == offsetof(page, _mapcount));
static_assert(offsetof(slab, __page_refcount) == offsetof(page, _refcount));
static_assert(offsetof(slab, memcg_data) == offsetof(page, memcg_data));
// The pair lies at an 8-byte offset of a record whose size keeps every
// record of the memory map 8-byte aligned.
static_assert(offsetof(slab, freelist) % 8 == 0 && sizeof(page) % 8 == 0);
static_assert(sizeof(rcu_head) <= 2 * sizeof(void *));

// A CPU's view of one cache. The free list and the transaction id are
// swapped together with one 8-byte compare-exchange.
struct kmem_cache_cpu {
	void **freelist;	// first free object of the current slab for this CPU
	unsigned long tid;	// grows by one with every operation on the record
	struct slab *slab;	// the current slab
	struct slab *partial;	// first slab of the per-CPU partial chain
} __aligned(8);
static_assert(offsetof(kmem_cache_cpu, freelist) == 0 && offsetof(kmem_cache_cpu, tid) == 4);

struct kmem_cache_node {
	spinlock_t list_lock;
	unsigned long nr_partial;
	list_head partial;
	// Every slab of the cache on this node, wherever it is: full slabs are
	// on no list, and destroying a cache must still see them.
	atomic_t nr_slabs;
};

// Order in the upper 16 bits, objects per slab in the lower 16.
struct kmem_cache_order_objects {
	unsigned int x;
};

struct kmem_cache {
	kmem_cache_cpu *cpu_slab;
	slab_flags_t flags;
	unsigned long min_partial;
	unsigned int size;		// slot size
	unsigned int object_size;	// what creators asked for
	struct reciprocal_value reciprocal_size;
	unsigned int offset;		// free pointer inside a free slot
	unsigned int cpu_partial;	// per-CPU partial limit in objects
	unsigned int cpu_partial_slabs;	// ... and in slabs
	kmem_cache_order_objects oo;	// preferred geometry
	kmem_cache_order_objects min;	// minimum geometry
	gfp_t allocflags;
	int refcount;			// users; -1 never merges
	void (*ctor)(void *);
	unsigned int inuse;		// offset of the metadata
	unsigned int align;
	unsigned int red_left_pad;
	const char *name;
	list_head list;
	kobject kobj;			// /sys/kernel/slab/<name>; its release frees the cache
	unsigned long random;		// free-pointer hardening
	unsigned int *random_seq;	// shuffled free-list order, or null
	unsigned int useroffset;
	unsigned int usersize;
	kmem_cache_node *node[1];
};

enum slab_state {
	DOWN,		// nothing works
	PARTIAL,	// the node cache works
	PARTIAL_NODE,	// the cache of caches works
	UP,		// kmalloc works
	FULL,		// sysfs directories exist
};

extern enum slab_state slab_state;
extern mutex slab_mutex;
extern list_head slab_caches;
// The cache of cache records ("kmem_cache") and of node records
// ("kmem_cache_node").
extern kmem_cache *kmem_cache_cachep;
extern kmem_cache *kmem_cache_node_cachep;
extern int slab_nomerge;
extern unsigned int slub_min_order, slub_max_order, slub_min_objects;

// One kmalloc size class.
struct kmalloc_info_struct {
	const char *name[NR_KMALLOC_TYPES];
	unsigned int size;
};
extern const kmalloc_info_struct kmalloc_info[];

// Type of the kmalloc class for a gfp.
static inline enum kmalloc_cache_type kmalloc_type(gfp_t flags)
{
	if (likely(!(flags & (__GFP_DMA | __GFP_RECLAIMABLE | __GFP_ACCOUNT))))
		return KMALLOC_NORMAL;
	if (flags & __GFP_DMA)
		return KMALLOC_DMA;
	if (flags & __GFP_RECLAIMABLE)
		return KMALLOC_RECLAIM;
	return KMALLOC_CGROUP;
}

// Index of the kmalloc class for a size of 1 to 8192.
extern const u8 kmalloc_size_index[24];
static inline unsigned int kmalloc_index(size_t size)
{
	if (size <= 192)
		return kmalloc_size_index[(size - 1) / 8];
	return fls((unsigned int)(size - 1));
}

// Slab views of pages and addresses.
static inline page *slab_page(const slab *s) { return (page *)s; }
static inline slab *page_slab(const page *p) { return (slab *)p; }
static inline bool slab_test_pfmemalloc(const slab *s) { return PageFlag(slab_page(s), PG_pfmemalloc); }
static inline void *slab_address(const slab *s) { return lowmem_page_address(slab_page(s)); }
static inline unsigned int slab_order(const slab *s) { return compound_order(slab_page(s)); }
static inline size_t slab_size(const slab *s) { return PAGE_SIZE << slab_order(s); }
static inline int slab_nid(const slab *s) { return 0; }
// The head page of the block holding addr, or null when addr lies outside
// the memory map: a wild pointer must not make the allocator read beyond
// the page records.
static inline page *virt_to_head_page_checked(const void *addr)
{
	unsigned long pfn = __pa(addr) >> PAGE_SHIFT;
	if (unlikely(!pfn_valid(pfn)))
		return nullptr;
	return compound_head(pfn_to_page(pfn));
}

// The slab holding addr, or null when addr is not on a slab page.
static inline slab *virt_to_slab(const void *addr)
{
	page *head = virt_to_head_page_checked(addr);
	return head && PageSlab(head) ? page_slab(head) : nullptr;
}

static inline unsigned int oo_order(kmem_cache_order_objects x) { return x.x >> 16; }
static inline unsigned int oo_objects(kmem_cache_order_objects x) { return x.x & 0xffff; }

static inline kmem_cache_node *get_node(const kmem_cache *s, int node) { return s->node[0]; }

// Objects have no left red zone without slab debugging.
static inline void *fixup_red_left(const kmem_cache *s, void *p) { return p; }

// Index of an object within its slab.
static inline unsigned int obj_to_index(const kmem_cache *s, const slab *sl, const void *obj)
{
	return reciprocal_divide((u32)((const char *)obj - (const char *)slab_address(sl)),
				 s->reciprocal_size);
}

// Alignment of a cache's objects from its flags, requested alignment and
// object size.
unsigned int calculate_alignment(slab_flags_t flags, unsigned int align, unsigned int size);
unsigned int cache_line_size(void);

// Calls between the common layer and SLUB.
int __kmem_cache_create(kmem_cache *s, slab_flags_t flags);
kmem_cache *__kmem_cache_alias(const char *name, unsigned int size, unsigned int align,
			       slab_flags_t flags, void (*ctor)(void *));
void __kmem_cache_release(kmem_cache *s);
bool __kmem_cache_empty(kmem_cache *s);
int __kmem_cache_shutdown(kmem_cache *s);
int __kmem_cache_shrink(kmem_cache *s);
slab_flags_t kmem_cache_flags(unsigned int object_size, slab_flags_t flags, const char *name);
void *__kmem_cache_alloc_node(kmem_cache *s, gfp_t gfpflags, int node, size_t orig_size,
			      unsigned long caller);
void __kmem_cache_free(kmem_cache *s, void *x, unsigned long caller);
void create_boot_cache(kmem_cache *s, const char *name, unsigned int size, slab_flags_t flags,
		       unsigned int useroffset, unsigned int usersize);
void create_kmalloc_caches(slab_flags_t flags);
kmem_cache *kmalloc_slab(size_t size, gfp_t flags, unsigned long caller);
kmem_cache *find_mergeable(unsigned int size, unsigned int align, slab_flags_t flags,
			   const char *name, void (*ctor)(void *));
int slab_unmergeable(kmem_cache *s);
void slab_kmem_cache_release(kmem_cache *s);
gfp_t kmalloc_fix_flags(gfp_t flags);
void free_large_kmalloc(page *head, void *object);
int should_failslab(kmem_cache *s, gfp_t gfpflags);
int cache_random_seq_create(kmem_cache *cachep, unsigned int count, gfp_t gfp);
void cache_random_seq_destroy(kmem_cache *cachep);

struct kmem_obj_info {
	void *kp_ptr;
	slab *kp_slab;
	void *kp_objp;
	unsigned long kp_data_offset;
	kmem_cache *kp_slab_cache;
};
void __kmem_obj_info(kmem_obj_info *kpp, void *object, slab *sl);
// Checks a copy of n bytes at ptr against the object's user-copy window;
// reports the violation (and stops the copy) otherwise.
void __check_heap_object(const void *ptr, unsigned long n, const slab *sl, bool to_user);

// Flushing of per-CPU slabs.
void flush_all_cpus_locked(kmem_cache *s);
int slub_cpu_dead(unsigned int cpu);

// The sysfs directory of a cache.
int sysfs_slab_add(kmem_cache *s);
int sysfs_slab_alias(kmem_cache *s, const char *name);
void sysfs_slab_unlink(kmem_cache *s);
void sysfs_slab_release(kmem_cache *s);

// One file of a cache's sysfs directory.
struct slab_attribute {
	const char *name;
	unsigned short mode;
	ssize_t (*show)(kmem_cache *s, char *buf);
	ssize_t (*store)(kmem_cache *s, const char *buf, size_t count);
};
extern const slab_attribute *const slub_sysfs_attrs[];
ssize_t slab_attr_show(kmem_cache *s, const slab_attribute *attr, char *buf);
ssize_t slab_attr_store(kmem_cache *s, const slab_attribute *attr, const char *buf, size_t len);
// The directory name of a mergeable cache (":" flags "-" slot size), for
// the caller to free; ERR_PTR(-ENOMEM) or ERR_PTR(-EINVAL) on failure.
char *create_unique_id(kmem_cache *s);
