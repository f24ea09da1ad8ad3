// Object allocation: kmalloc and slab caches.
//
// Allocators report failure by a null result; kmalloc(0) returns
// ZERO_SIZE_PTR, which kfree accepts as nothing. Objects up to 8192 bytes
// come from the kmalloc size classes, larger ones straight from the page
// allocator.
#pragma once

#include <omvek/gfp.h>
#include <omvek/compiler.h>

#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

typedef unsigned int slab_flags_t;

// Cache flags a creator may pass. Without slab debugging the checking,
// red-zone, poison, owner-tracking and trace flags are accepted and dropped.
#define SLAB_CONSISTENCY_CHECKS 0x00000100u
#define SLAB_RED_ZONE 0x00000400u
#define SLAB_POISON 0x00000800u
// The byte freed objects are filled with where poisoning is on.
#define POISON_FREE 0x6b
#define SLAB_KMALLOC 0x00001000u
#define SLAB_HWCACHE_ALIGN 0x00002000u
#define SLAB_CACHE_DMA 0x00004000u
#define SLAB_CACHE_DMA32 0x00008000u
#define SLAB_STORE_USER 0x00010000u
#define SLAB_RECLAIM_ACCOUNT 0x00020000u
#define SLAB_TEMPORARY SLAB_RECLAIM_ACCOUNT
#define SLAB_PANIC 0x00040000u
#define SLAB_TYPESAFE_BY_RCU 0x00080000u
#define SLAB_MEM_SPREAD 0x00100000u
#define SLAB_TRACE 0x00200000u
#define SLAB_NOLEAKTRACE 0x00800000u
#define SLAB_NO_MERGE 0x01000000u
#define SLAB_ACCOUNT 0x04000000u
#define SLAB_NO_USER_FLAGS 0x10000000u

#define NUMA_NO_NODE (-1)

// The kmalloc size classes: 8 to 8192 bytes by powers of two, plus 96 and
// 192 (indices 1 and 2).
#define KMALLOC_MIN_SIZE 8
#define KMALLOC_SHIFT_LOW 3
#define KMALLOC_SHIFT_HIGH 13
#define KMALLOC_MAX_CACHE_SIZE (1u << KMALLOC_SHIFT_HIGH)
// The largest block the page allocator hands out (order 10).
#define KMALLOC_MAX_SIZE (1u << 22)

enum kmalloc_cache_type {
	KMALLOC_NORMAL = 0,
	KMALLOC_RECLAIM = 1,
	KMALLOC_DMA = 2,
	KMALLOC_CGROUP = 3,
	NR_KMALLOC_TYPES = 4,
};

struct kmem_cache;
struct list_lru;

// The kmalloc caches by [type][index]; index 0 and entries not created are
// null.
extern kmem_cache *kmalloc_caches[NR_KMALLOC_TYPES][KMALLOC_SHIFT_HIGH + 1];

void *__kmalloc(size_t size, gfp_t flags);
void *kmalloc(size_t size, gfp_t flags);
void *__kmalloc_node(size_t size, gfp_t flags, int node);
void *__kmalloc_node_track_caller(size_t size, gfp_t flags, int node, unsigned long caller);
void *kmalloc_trace(kmem_cache *s, gfp_t flags, size_t size);
void *kmalloc_node_trace(kmem_cache *s, gfp_t flags, int node, size_t size);
void *kmalloc_large(size_t size, gfp_t flags);
void *kmalloc_large_node(size_t size, gfp_t flags, int node);
size_t kmalloc_size_roundup(size_t size);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
void kfree(const void *p);
void kfree_sensitive(const void *p);
size_t ksize(const void *p);
size_t __ksize(const void *p);
void kvfree(const void *p);
// A string that lives in the kernel's read-only data is shared instead of
// copied; kfree_const frees only copies.
const char *kstrdup_const(const char *s, gfp_t gfp);
void kfree_const(const void *p);
// Copies in kmalloc'd memory; null when out of memory (and for a null
// string).
char *kstrdup(const char *s, gfp_t gfp);
char *kstrndup(const char *s, size_t max, gfp_t gfp);
void *kmemdup(const void *src, size_t len, gfp_t gfp);
char *kmemdup_nul(const char *s, size_t len, gfp_t gfp);
// The copy may be vmalloc'd: free it with kvfree.
void *kvmemdup(const void *src, size_t len, gfp_t gfp);
// Says what is known about an address: slab object, vmalloc area or kind
// of memory.
void mem_dump_obj(void *object);
bool kmem_dump_obj(void *object);
bool slab_is_available(void);

kmem_cache *kmem_cache_create(const char *name, unsigned int size, unsigned int align,
			      slab_flags_t flags, void (*ctor)(void *));
kmem_cache *kmem_cache_create_usercopy(const char *name, unsigned int size, unsigned int align,
				       slab_flags_t flags, unsigned int useroffset,
				       unsigned int usersize, void (*ctor)(void *));
void kmem_cache_destroy(kmem_cache *s);
int kmem_cache_shrink(kmem_cache *s);
unsigned int kmem_cache_size(kmem_cache *s);
void *kmem_cache_alloc(kmem_cache *s, gfp_t flags);
void *kmem_cache_alloc_lru(kmem_cache *s, list_lru *lru, gfp_t flags);
void *kmem_cache_alloc_node(kmem_cache *s, gfp_t flags, int node);
void kmem_cache_free(kmem_cache *s, void *p);
// Fills p[0..size) and returns size, or returns 0 having allocated nothing.
int kmem_cache_alloc_bulk(kmem_cache *s, gfp_t flags, size_t size, void **p);
// s may be null: each object's cache is then taken from its slab.
void kmem_cache_free_bulk(kmem_cache *s, size_t size, void **p);

// Start-up: the cache of caches and the kmalloc caches, once the page
// allocator runs; the late part once workqueues exist.
void kmem_cache_init(void);
void kmem_cache_init_late(void);

// A cache named after a structure, sized and aligned for it.
#define KMEM_CACHE(__struct, __flags) \
	kmem_cache_create(#__struct, sizeof(struct __struct), __alignof__(struct __struct), (__flags), nullptr)

static inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | __GFP_ZERO); }
static inline void *kmalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags, node);
}
static inline void *kzalloc_node(size_t size, gfp_t flags, int node)
{
	return __kmalloc_node(size, flags | __GFP_ZERO, node);
}
static inline void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kmalloc(bytes, flags);
}
static inline void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	return kmalloc_array(n, size, flags | __GFP_ZERO);
}
static inline void *kmem_cache_zalloc(kmem_cache *s, gfp_t flags)
{
	return kmem_cache_alloc(s, flags | __GFP_ZERO);
}
// kmalloc, falling back to vmalloc for sizes above a page when the slab
// cannot serve them; free with kvfree.
void *kvmalloc_node(size_t size, gfp_t flags, int node);
static inline void *kvmalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags, -1); }
static inline void *kvzalloc(size_t size, gfp_t flags) { return kvmalloc_node(size, flags | __GFP_ZERO, -1); }
static inline void *kvmalloc_array(size_t n, size_t size, gfp_t flags)
{
	size_t bytes;
	if (__builtin_mul_overflow(n, size, &bytes))
		return nullptr;
	return kvmalloc(bytes, flags);
}
static inline void *kvcalloc(size_t n, size_t size, gfp_t flags) { return kvmalloc_array(n, size, flags | __GFP_ZERO); }
// p unchanged when it is already large enough, else a new block holding
// its first oldsize bytes (p freed), or null with p untouched.
void *kvrealloc(const void *p, size_t oldsize, size_t newsize, gfp_t flags);
void kvfree_sensitive(const void *p, size_t len);
