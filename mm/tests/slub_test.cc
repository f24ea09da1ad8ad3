// Host tests of the slab layer and SLUB, built from the kernel sources over
// a stand-in page allocator: a 4 MiB-aligned arena with a table of page
// records that the kernel's own page-record conversions reach.
#include <gtest/gtest.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

// The program links the hosted stand-ins, whose kmalloc and cache calls
// serve the library code; the allocator under test gets its own names.
#define __kmalloc slubt___kmalloc
#define kmalloc slubt_kmalloc
#define kfree slubt_kfree
#define kvfree slubt_kvfree
#define ksize slubt_ksize
#define krealloc slubt_krealloc
#define kmem_cache_create slubt_kmem_cache_create
#define kmem_cache_destroy slubt_kmem_cache_destroy
#define kmem_cache_alloc slubt_kmem_cache_alloc
#define kmem_cache_free slubt_kmem_cache_free
#define kmem_cache_alloc_bulk slubt_kmem_cache_alloc_bulk
#define kmem_cache_free_bulk slubt_kmem_cache_free_bulk

#include "mm/slub.cc"
#include "mm/slab_common.cc"
#include <asm/processor.h>
#include "host_support.h"
#include "host_work.h"

// A refused copy stops the kernel; here it stops the program.
void usercopy_abort(const char *name, const char *detail, bool to_user, unsigned long offset, unsigned long len)
{
	fprintf(stderr, "usercopy: %s %s %d %lu %lu\n", name, detail ? detail : "", to_user, offset, len);
	abort();
}

// The host has no sysfs: slab_sysfs_init never runs here, so no cache gets
// a directory; these only satisfy the links of the code that would make one.
kobject *kernel_kobj;
int kobject_init_and_add(kobject *kobj, const kobj_type *ktype, kobject *, const char *, ...)
{
	kobj->ktype = ktype;
	return -ENOSYS;
}
void kobject_del(kobject *) {}
void kobject_put(kobject *kobj)
{
	kobj->ktype->release(kobj);
}
kset *kset_create_and_add(const char *, const kset_uevent_ops *, kobject *) { return nullptr; }
int sysfs_create_group(kobject *, const attribute_group *) { return -ENOSYS; }
void sysfs_remove_link(kobject *, const char *) {}
int sysfs_create_link(kobject *, kobject *, const char *) { return -ENOSYS; }

// ---------------------------------------------------------------------------
// The stand-in page allocator.

namespace {

constexpr unsigned long arena_pages = 8192; // 32 MiB
constexpr unsigned long arena_align = 4ul << 20;

char *arena;
page *page_table;
std::vector<bool> page_used;
unsigned long next_search;
long live_page_blocks;
// Page-block allocations still allowed before every further one fails
// (negative: no limit).
long page_alloc_budget = -1;
bool next_from_reserves;
// Frees that found a page in a state the buddy allocator refuses.
int bad_page_frees;
long node_stat_bytes[NR_VM_NODE_STAT_ITEMS];

void setup_arena()
{
	arena = (char *)aligned_alloc(arena_align, arena_pages * PAGE_SIZE);
	page_table = (page *)aligned_alloc(8, arena_pages * sizeof(page));
	memset(page_table, 0, arena_pages * sizeof(page));
	for (unsigned long i = 0; i < arena_pages; i++)
		page_table[i]._mapcount.counter = -1;
	page_used.assign(arena_pages, false);
	unsigned long base_pfn = __pa(arena) >> PAGE_SHIFT;
	mem_map = page_table - base_pfn;
	max_mapnr = base_pfn + arena_pages;
	high_memory = arena + arena_pages * PAGE_SIZE;
}

} // namespace

page *mem_map;
unsigned long max_mapnr;
void *high_memory;
pglist_data contig_page_data;
gfp_t gfp_allowed_mask = __GFP_BITS_MASK;
bool init_on_alloc;
bool init_on_free;
x86_cpu_record boot_cpu_data;

page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
	if (order > MAX_ORDER || page_alloc_budget == 0)
		return nullptr;
	if (page_alloc_budget > 0)
		page_alloc_budget--;
	unsigned long n = 1ul << order;
	for (unsigned long tries = 0; tries < arena_pages; tries += n) {
		unsigned long start = (next_search + tries) % arena_pages & ~(n - 1);
		bool free = true;
		for (unsigned long i = 0; i < n && free; i++)
			free = !page_used[start + i];
		if (!free)
			continue;
		for (unsigned long i = 0; i < n; i++)
			page_used[start + i] = true;
		next_search = start + n;
		page *p = page_table + start;
		p->_refcount.counter = 1;
		p->compound_head = next_from_reserves ? 2 : 0;
		if (order && (gfp & __GFP_COMP)) {
			p->flags |= 1ul << PG_head;
			p[1].flags = order;
			for (unsigned long i = 1; i < n; i++)
				p[i].compound_head = (unsigned long)p + 1;
		}
		if (gfp & __GFP_ZERO)
			memset(lowmem_page_address(p), 0, n * PAGE_SIZE);
		live_page_blocks++;
		return p;
	}
	return nullptr;
}

void __free_pages(page *p, unsigned int order)
{
	if (--p->_refcount.counter)
		return;
	if ((p->flags & PAGE_FLAGS_CHECK_AT_FREE) || p->mapping || p->memcg_data ||
	    p->_mapcount.counter != -1)
		bad_page_frees++;
	unsigned long start = p - page_table;
	for (unsigned long i = 0; i < (1ul << order); i++) {
		page_used[start + i] = false;
		memset(&p[i], 0, sizeof(page));
		p[i]._mapcount.counter = -1;
	}
	live_page_blocks--;
}

void *page_address(const page *p)
{
	return lowmem_page_address(p);
}

void mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta)
{
	node_stat_bytes[item] += delta;
}

bool gfp_pfmemalloc_allowed(gfp_t gfp)
{
	return (gfp & __GFP_MEMALLOC) && !(gfp & __GFP_NOMEMALLOC);
}

void dump_stack(void) {}

void panic(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	abort();
}

namespace {

class slub_env : public ::testing::Environment {
public:
	void SetUp() override
	{
		setup_arena();
		boot_cpu_data.cache_alignment = 64;
		kmem_cache_init();
	}
};
const auto *env = ::testing::AddGlobalTestEnvironment(new slub_env);

// Returns every CPU slab and chain of the cache to its node, so that node
// counts say everything.
void flush(kmem_cache *s)
{
	flush_all(s);
}

unsigned long node_slabs(kmem_cache *s)
{
	return atomic_read(&get_node(s, 0)->nr_slabs);
}

std::string show(kmem_cache *s, const char *attr)
{
	static char buf[PAGE_SIZE];
	for (const slab_attribute *const *a = slub_sysfs_attrs; *a; a++) {
		if (!strcmp((*a)->name, attr)) {
			ssize_t n = slab_attr_show(s, *a, buf);
			return n < 0 ? "error " + std::to_string(n) : std::string(buf, n);
		}
	}
	return "no such attribute";
}

ssize_t store(kmem_cache *s, const char *attr, const char *text)
{
	for (const slab_attribute *const *a = slub_sysfs_attrs; *a; a++)
		if (!strcmp((*a)->name, attr))
			return slab_attr_store(s, *a, text, strlen(text));
	return -ENOENT;
}

void ctor_mark(void *p) { memset(p, 0xc7, 8); }

// ---------------------------------------------------------------------------

TEST(slub, boot_line_and_boot_caches)
{
	// The line was logged by the environment's kmem_cache_init; the hosted
	// stand-ins have four possible processors.
	EXPECT_NE(host::log().find("SLUB: HWalign=64, Order=0-3, MinObjects=0, CPUs=4, Nodes=1\n"),
		  std::string::npos);
	EXPECT_STREQ(kmem_cache_cachep->name, "kmem_cache");
	EXPECT_STREQ(kmem_cache_node_cachep->name, "kmem_cache_node");
	EXPECT_EQ(kmem_cache_cachep->object_size, sizeof(kmem_cache));
	EXPECT_EQ(slab_state, UP);
	EXPECT_EQ(show(kmem_cache_cachep, "aliases"), "0\n");
	EXPECT_EQ(show(kmalloc_caches[0][7], "aliases"), "0\n");
	// The boot caches' slabs were re-owned by their copies.
	kmem_cache_node *n = get_node(kmem_cache_cachep, 0);
	slab *sl;
	list_for_each_entry(sl, &n->partial, slab_list)
		EXPECT_EQ(sl->slab_cache, kmem_cache_cachep);
}

struct geometry_case {
	const char *name;
	unsigned int size, align;
	slab_flags_t flags;
	bool ctor;
	unsigned int slot, offset, order, objects, min_partial, cpu_partial, cpu_partial_slabs;
};

TEST(slub, cache_geometry)
{
	const geometry_case cases[] = {
		{"g64", 64, 0, 0, false, 64, 32, 0, 64, 5, 120, 4},
		{"g3000", 3000, 0, 0, false, 3000, 1500, 3, 10, 5, 24, 5},
		{"g24", 24, 0, 0, false, 24, 12, 0, 170, 5, 120, 2},
		{"g24ctor", 24, 0, 0, true, 32, 24, 0, 128, 5, 120, 2},
		{"g24rcu", 24, 0, SLAB_TYPESAFE_BY_RCU, false, 32, 24, 0, 128, 5, 120, 2},
		{"g20hw", 20, 0, SLAB_HWCACHE_ALIGN, false, 32, 8, 0, 128, 5, 120, 2},
		{"g100k", 100000, 0, 0, false, 100000, 50000, 5, 1, 8, 6, 12},
		{"g4m", 4u << 20, 0, 0, false, 4u << 20, 2u << 20, 10, 1, 10, 6, 12},
		{"g5a64", 5, 64, 0, false, 64, 0, 0, 64, 5, 120, 4},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		kmem_cache *s = kmem_cache_create_usercopy(c.name, c.size, c.align, c.flags | SLAB_NO_MERGE, 0,
							   0, c.ctor ? ctor_mark : nullptr);
		ASSERT_NE(s, nullptr);
		EXPECT_EQ(s->size, c.slot);
		EXPECT_EQ(s->offset, c.offset);
		EXPECT_EQ(oo_order(s->oo), c.order);
		EXPECT_EQ(oo_objects(s->oo), c.objects);
		EXPECT_EQ(s->min_partial, c.min_partial);
		EXPECT_EQ(s->cpu_partial, c.cpu_partial);
		EXPECT_EQ(s->cpu_partial_slabs, c.cpu_partial_slabs);
		EXPECT_EQ(oo_order(s->min), (unsigned int)get_order(c.slot));
		EXPECT_TRUE(s->flags & __CMPXCHG_DOUBLE);
		EXPECT_EQ(!!(s->allocflags & __GFP_COMP), c.order > 0);
		// Every object of a fresh slab lies in the slab, on a slot start.
		void *obj = kmem_cache_alloc(s, GFP_KERNEL);
		ASSERT_NE(obj, nullptr);
		EXPECT_EQ((uintptr_t)obj % s->align, 0u);
		slab *sl = virt_to_slab(obj);
		EXPECT_EQ(((char *)obj - (char *)slab_address(sl)) % s->size, 0);
		if (c.ctor) {
			EXPECT_EQ(*(unsigned char *)obj, 0xc7);
		}
		kmem_cache_free(s, obj);
		kmem_cache_destroy(s);
	}
}

TEST(slub, min_order_option_above_max_order)
{
	unsigned int saved = slub_min_order;
	char value[] = "4";
	ASSERT_EQ(setup_slub_min_order(value), 0);
	kmem_cache *s = kmem_cache_create("order4", 64, 0, SLAB_NO_MERGE, nullptr);
	slub_min_order = saved;
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(oo_order(s->oo), 4u);
	kmem_cache_destroy(s);
	// Orders beyond the largest block are taken as the largest: a minimum
	// order of 12 would otherwise fail every cache.
	char big[] = "12", big2[] = "12", neg[] = "-1";
	unsigned int saved_max = slub_max_order;
	setup_slub_max_order(big);
	EXPECT_EQ(slub_max_order, 10u);
	slub_max_order = saved_max;
	setup_slub_min_order(big2);
	EXPECT_EQ(slub_min_order, 10u);
	kmem_cache *tiny = kmem_cache_create("order10", 8, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(tiny, nullptr);
	EXPECT_LE(oo_objects(tiny->oo), 32767u) << "the object count field holds 15 bits";
	EXPECT_EQ(oo_order(tiny->oo), 5u);
	kmem_cache_destroy(tiny);
	setup_slub_min_order(neg);
	EXPECT_EQ(slub_min_order, 10u);
	slub_min_order = saved;
}

TEST(slub, creation_errors)
{
	struct {
		const char *name;
		unsigned int size, align;
		slab_flags_t flags;
	} cases[] = {
		{"badflags", 32, 0, 0x20000000u},
		{"zero", 0, 0, 0},
		{"huge", (4u << 20) + 1, 0, 0},
		{"align3", 32, 3, 0},
		{nullptr, 32, 0, 0},
	};
	for (const auto &c : cases) {
		host::clear_log();
		EXPECT_EQ(kmem_cache_create(c.name, c.size, c.align, c.flags, nullptr), nullptr);
		std::string want = std::string("kmem_cache_create_usercopy(") + (c.name ? c.name : "(null)") +
				   ") failed with error -22\n";
		EXPECT_NE(host::log().find(want), std::string::npos) << host::log();
	}
	EXPECT_DEATH(kmem_cache_create("must", 32, 0, SLAB_PANIC | 0x20000000u, nullptr),
		     "kmem_cache_create_usercopy: Failed to create slab 'must'. Error -22");
}

TEST(slub, usercopy_window_checks)
{
	host::clear_warnings();
	// Offset without size, and windows that do not fit: no window.
	kmem_cache *a = kmem_cache_create_usercopy("uc1", 64, 0, 0, 8, 0, nullptr);
	kmem_cache *b = kmem_cache_create_usercopy("uc2", 64, 0, 0, 0, 65, nullptr);
	kmem_cache *c = kmem_cache_create_usercopy("uc3", 64, 0, 0, 40, 32, nullptr);
	kmem_cache *d = kmem_cache_create_usercopy("uc4", 64, 0, 0, 16, 32, nullptr);
	EXPECT_EQ(host::warnings(), 3u);
	for (kmem_cache *s : {a, b, c})
		EXPECT_EQ(s->usersize, 0u);
	EXPECT_EQ(d->useroffset, 16u);
	EXPECT_EQ(d->usersize, 32u);
	EXPECT_NE(d, a) << "a cache with a window never merges";
	for (kmem_cache *s : {a, b, c, d})
		kmem_cache_destroy(s);
}

TEST(slub, merging)
{
	kmem_cache *a = kmem_cache_create("merge60", 60, 0, 0, nullptr);
	kmem_cache *b = kmem_cache_create("merge62", 62, 0, 0, nullptr);
	ASSERT_NE(a, nullptr);
	EXPECT_EQ(a, b);
	EXPECT_EQ(a->refcount, 2);
	EXPECT_EQ(a->object_size, 62u);
	EXPECT_EQ(a->inuse, 64u);
	EXPECT_EQ(show(a, "aliases"), "1\n");
	// The merged name waits for sysfs.
	ASSERT_NE(alias_list, nullptr);
	EXPECT_STREQ(alias_list->name, "merge62");
	EXPECT_EQ(alias_list->s, a);

	kmem_cache *ctor = kmem_cache_create("merge-ctor", 60, 0, 0, ctor_mark);
	kmem_cache *rcl = kmem_cache_create("merge-rcl", 60, 0, SLAB_RECLAIM_ACCOUNT, nullptr);
	kmem_cache *big = kmem_cache_create("merge-100", 100, 0, 0, nullptr);
	kmem_cache *nom = kmem_cache_create("merge-nomerge", 60, 0, SLAB_NO_MERGE, nullptr);
	for (kmem_cache *s : {ctor, rcl, big, nom})
		EXPECT_NE(s, a);
	// A different slot alignment does not merge either.
	kmem_cache *al = kmem_cache_create("merge-a128", 60, 128, 0, nullptr);
	EXPECT_NE(al, a);

	// The first destroy drops a user; the second frees the cache.
	void *obj = kmem_cache_alloc(a, GFP_KERNEL);
	kmem_cache_free(a, obj);
	kmem_cache_destroy(b);
	EXPECT_EQ(a->refcount, 1);
	long pages_before = live_page_blocks;
	kmem_cache_destroy(a);
	EXPECT_LT(live_page_blocks, pages_before);
	for (saved_alias *al2 = alias_list; al2; al2 = al2->next)
		EXPECT_NE(al2->s, a) << "a released cache keeps no waiting alias";
	for (kmem_cache *s : {ctor, rcl, big, nom, al})
		kmem_cache_destroy(s);
}

TEST(slub, unique_directory_names)
{
	kmem_cache *s = kmem_cache_create("uid-acct", 190, 0, SLAB_ACCOUNT, nullptr);
	char *id = create_unique_id(s);
	EXPECT_STREQ(id, ":A-0000192");
	kfree(id);
	kmem_cache *t = kmem_cache_create("uid-plain", 40, 0, 0, nullptr);
	id = create_unique_id(t);
	EXPECT_STREQ(id, ":0000040");
	kfree(id);
	id = create_unique_id(kmalloc_caches[KMALLOC_DMA][3]);
	EXPECT_STREQ(id, ":d-0000008");
	kfree(id);
	kmem_cache_destroy(s);
	kmem_cache_destroy(t);
}

struct kmalloc_case {
	size_t size;
	gfp_t gfp;
	const char *cache;
	unsigned int align;
};

TEST(slub, kmalloc_size_classes)
{
	const kmalloc_case cases[] = {
		{1, GFP_KERNEL, "kmalloc-8", 8},
		{8, GFP_KERNEL, "kmalloc-8", 8},
		{9, GFP_KERNEL, "kmalloc-16", 16},
		{33, GFP_KERNEL, "kmalloc-64", 64},
		{70, GFP_KERNEL, "kmalloc-96", 32},
		{100, GFP_KERNEL, "kmalloc-128", 128},
		{150, GFP_KERNEL, "kmalloc-192", 64},
		{193, GFP_KERNEL, "kmalloc-256", 256},
		{1000, GFP_KERNEL, "kmalloc-1k", 1024},
		{4097, GFP_KERNEL, "kmalloc-8k", 8192},
		{8192, GFP_KERNEL, "kmalloc-8k", 8192},
		{100, GFP_KERNEL | __GFP_ACCOUNT | __GFP_RECLAIMABLE, "kmalloc-rcl-128", 128},
		{100, GFP_KERNEL | __GFP_ACCOUNT | __GFP_DMA, "dma-kmalloc-128", 128},
		{100, GFP_KERNEL | __GFP_ACCOUNT, "kmalloc-128", 128},
		{24, GFP_KERNEL | __GFP_RECLAIMABLE, "kmalloc-rcl-32", 32},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.size);
		void *p[3];
		for (auto &q : p) {
			q = kmalloc(c.size, c.gfp);
			ASSERT_NE(q, nullptr);
			EXPECT_EQ((uintptr_t)q % c.align, 0u);
		}
		slab *sl = virt_to_slab(p[0]);
		ASSERT_NE(sl, nullptr);
		EXPECT_STREQ(sl->slab_cache->name, c.cache);
		EXPECT_EQ(ksize(p[0]), sl->slab_cache->size);
		EXPECT_GE(ksize(p[0]), c.size);
		EXPECT_EQ(kmalloc_size_roundup(c.size), sl->slab_cache->object_size);
		memset(p[0], 0x5a, ksize(p[0]));
		for (auto q : p)
			kfree(q);
	}
}

TEST(slub, kmalloc_zero_and_large)
{
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), (void *)16);
	EXPECT_EQ(ksize(ZERO_SIZE_PTR), 0u);
	EXPECT_EQ(ksize(nullptr), 0u);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);

	long blocks = live_page_blocks;
	long bytes = node_stat_bytes[NR_SLAB_UNRECLAIMABLE_B];
	void *p = kmalloc(8193, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ((uintptr_t)p % PAGE_SIZE, 0u);
	EXPECT_EQ(ksize(p), 16384u);
	EXPECT_EQ(virt_to_slab(p), nullptr);
	EXPECT_EQ(compound_order(virt_to_page(p)), 2u);
	EXPECT_EQ(node_stat_bytes[NR_SLAB_UNRECLAIMABLE_B], bytes + 16384);
	memset(p, 1, 8193);
	// An interior pointer has no size of its own.
	host::clear_warnings();
	EXPECT_EQ(ksize((char *)p + 64), 0u);
	EXPECT_EQ(host::warnings(), 1u);
	kfree(p);
	EXPECT_EQ(live_page_blocks, blocks);
	EXPECT_EQ(node_stat_bytes[NR_SLAB_UNRECLAIMABLE_B], bytes);

	const std::pair<size_t, size_t> roundup[] = {
		{0, 0}, {1, 8}, {100, 128}, {8192, 8192}, {8193, 16384}, {4u << 20, 4u << 20},
		{(4u << 20) + 1, (4u << 20) + 1},
	};
	for (auto [in, out] : roundup)
		EXPECT_EQ(kmalloc_size_roundup(in), out) << in;

	EXPECT_EQ(kmalloc((4u << 20) + 1, GFP_KERNEL), nullptr);
}

TEST(slub, large_kmalloc_repairs_gfp)
{
	host::clear_log();
	void *p = kmalloc(20000, GFP_KERNEL | __GFP_HIGHMEM);
	ASSERT_NE(p, nullptr);
	EXPECT_NE(host::log().find("Unexpected gfp: 0x2 ("), std::string::npos) << host::log();
	EXPECT_NE(host::log().find(". Fixing up to gfp: 0xcc0 ("), std::string::npos);
	EXPECT_NE(host::log().find("). Fix your code!\n"), std::string::npos);
	kfree(p);
}

TEST(slub, kfree_of_a_plain_page_is_refused)
{
	page *pg = __alloc_pages(GFP_KERNEL, 0, 0, nullptr);
	void *addr = page_address(pg);
	long blocks = live_page_blocks;
	host::clear_warnings();
	kfree(addr);
	EXPECT_EQ(host::warnings(), 1u);
	EXPECT_EQ(live_page_blocks, blocks) << "the page stays with its owner";
	__free_pages(pg, 0);
}

TEST(slub, krealloc)
{
	char *p = (char *)kmalloc(100, GFP_KERNEL);
	memset(p, 'x', 100);
	EXPECT_EQ(krealloc(p, 50, GFP_KERNEL), p);
	EXPECT_EQ(krealloc(p, 128, GFP_KERNEL), p);
	char *q = (char *)krealloc(p, 600, GFP_KERNEL);
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(ksize(q), 1024u);
	EXPECT_EQ(q[0], 'x');
	EXPECT_EQ(q[99], 'x');
	// Growing in place with a zeroing gfp clears what lies behind.
	q[700] = 'y';
	EXPECT_EQ(krealloc(q, 650, GFP_KERNEL | __GFP_ZERO), q);
	EXPECT_EQ(q[700], 0);
	char *z = (char *)krealloc(nullptr, 10, GFP_KERNEL | __GFP_ZERO);
	ASSERT_NE(z, nullptr);
	EXPECT_EQ(z[9], 0);
	EXPECT_EQ(krealloc(z, 0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(q);
}

TEST(slub, kfree_sensitive)
{
	char *p = (char *)kmalloc(40, GFP_KERNEL);
	strcpy(p, "secret");
	kmem_cache *s = virt_to_slab(p)->slab_cache;
	kfree_sensitive(p);
	// Freed to the fast path: the next object handed out is this one.
	char *again = (char *)kmalloc(40, GFP_KERNEL);
	ASSERT_EQ(again, p);
	for (unsigned int i = 0; i < s->size; i++) {
		if (i < s->offset || i >= s->offset + 4) {
			EXPECT_EQ(again[i], 0) << i;
		}
	}
	kfree(again);
}

TEST(slub, hardened_free_pointer)
{
	kmem_cache *s = kmem_cache_create("hardened", 64, 0, SLAB_NO_MERGE, nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	// b is first on the CPU's list and links to a, but its stored word is
	// not a's address.
	unsigned long *word = (unsigned long *)((char *)b + s->offset);
	EXPECT_NE(*word, (unsigned long)a);
	EXPECT_EQ(get_freepointer(s, b), a);
	// A plain address written over the link (a use after free) does not
	// decode to that address.
	unsigned long saved = *word;
	static char target[64];
	*word = (unsigned long)target;
	EXPECT_NE(get_freepointer(s, b), (void *)target);
	*word = saved;
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), b);
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), a);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
}

TEST(slub, double_free_stops_the_kernel)
{
	kmem_cache *s = kmem_cache_create("twice", 32, 0, SLAB_NO_MERGE, nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_DEATH(
		{
			kmem_cache_free(s, a);
			kmem_cache_free(s, a);
		},
		"kernel BUG");
	// Off the fast path: the slab is no CPU's current slab any more.
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	flush(s);
	EXPECT_DEATH(
		{
			kmem_cache_free(s, b);
			kmem_cache_free(s, b);
		},
		"kernel BUG");
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	kmem_cache_destroy(s);
}

TEST(slub, wrong_cache_and_non_slab_frees)
{
	kmem_cache *s = kmem_cache_create("right", 48, 0, SLAB_NO_MERGE, nullptr);
	kmem_cache *t = kmem_cache_create("wrong", 48, 0, SLAB_NO_MERGE, nullptr);
	void *obj = kmem_cache_alloc(s, GFP_KERNEL);
	host::clear_log();
	kmem_cache_free(t, obj);
	EXPECT_NE(host::log().find("cache_from_obj: Wrong slab cache. wrong but object is from right\n"),
		  std::string::npos)
		<< host::log();
	// It went back to its own cache.
	EXPECT_EQ(kmem_cache_alloc(s, GFP_KERNEL), obj);
	kmem_cache_free(s, obj);

	page *pg = __alloc_pages(GFP_KERNEL, 0, 0, nullptr);
	host::clear_log();
	kmem_cache_free(s, page_address(pg));
	EXPECT_NE(host::log().find("virt_to_cache: Object is not a Slab page!\n"), std::string::npos);
	__free_pages(pg, 0);
	kmem_cache_destroy(s);
	kmem_cache_destroy(t);
}

TEST(slub, destroy_frees_slabs_and_keeps_caches_with_objects)
{
	long bytes = node_stat_bytes[NR_SLAB_RECLAIMABLE_B];
	kmem_cache *s = kmem_cache_create("leaky", 256, 0, SLAB_NO_MERGE | SLAB_RECLAIM_ACCOUNT, nullptr);
	long blocks = live_page_blocks;
	unsigned int per_slab = oo_objects(s->oo);
	std::vector<void *> objs(per_slab * 3);
	for (auto &o : objs)
		o = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(node_stat_bytes[NR_SLAB_RECLAIMABLE_B], bytes + 3 * (long)PAGE_SIZE);

	// One slab's objects all stay in use: that slab is on no list.
	for (unsigned int i = per_slab; i < objs.size(); i++)
		kmem_cache_free(s, objs[i]);
	host::clear_log();
	kmem_cache_destroy(s);
	EXPECT_NE(host::log().find("kmem_cache_destroy leaky: Slab cache still has objects when called from"),
		  std::string::npos)
		<< host::log();
	EXPECT_EQ(s->refcount, 1);
	kmem_cache *c;
	bool listed = false;
	list_for_each_entry(c, &slab_caches, list)
		listed |= c == s;
	EXPECT_TRUE(listed);

	// Still a working cache; once empty it goes with all its pages.
	void *more = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, more);
	for (unsigned int i = 0; i < per_slab; i++)
		kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
	EXPECT_LE(live_page_blocks, blocks) << "all slabs freed";
	EXPECT_EQ(node_stat_bytes[NR_SLAB_RECLAIMABLE_B], bytes);
	EXPECT_EQ(bad_page_frees, 0);
}

TEST(slub, empty_slabs_beyond_min_partial_are_freed)
{
	kmem_cache *s = kmem_cache_create("minpart", 512, 0, SLAB_NO_MERGE, nullptr);
	s->min_partial = 2;
	unsigned int per_slab = oo_objects(s->oo);
	std::vector<void *> objs(per_slab * 4);
	for (auto &o : objs)
		o = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(node_slabs(s), 4u);
	flush(s);
	// Slab by slab from the oldest: the first two empty slabs stay on the
	// node list, the next ones go back to the page allocator.
	for (unsigned int i = 0; i < objs.size(); i++) {
		kmem_cache_free(s, objs[i]);
		if (i % per_slab == per_slab - 1)
			flush(s);
	}
	EXPECT_EQ(get_node(s, 0)->nr_partial, 2u);
	EXPECT_EQ(node_slabs(s), 2u);
	EXPECT_EQ(show(s, "partial"), "2\n");
	EXPECT_EQ(show(s, "objects_partial"), "0\n");
	kmem_cache_shrink(s);
	EXPECT_EQ(node_slabs(s), 0u);
	kmem_cache_destroy(s);
}

TEST(slub, shrink_sorts_partial_slabs_by_free_count)
{
	kmem_cache *s = kmem_cache_create("sorting", 1024, 0, SLAB_NO_MERGE, nullptr);
	unsigned int per_slab = oo_objects(s->oo); // 8 per order-1 slab
	ASSERT_GE(per_slab, 6u);
	const unsigned int keep[] = {per_slab - 3, per_slab - 1, 0, per_slab - 2};
	std::vector<std::vector<void *>> slabs(4);
	for (auto &v : slabs)
		for (unsigned int i = 0; i < per_slab; i++)
			v.push_back(kmem_cache_alloc(s, GFP_KERNEL));
	flush(s);
	for (unsigned int k = 0; k < 4; k++) {
		for (unsigned int i = keep[k]; i < per_slab; i++)
			kmem_cache_free(s, slabs[k][i]);
		slabs[k].resize(keep[k]);
	}
	flush(s);
	s->min_partial = 10;
	kmem_cache_shrink(s);
	std::vector<unsigned int> inuse;
	slab *sl;
	list_for_each_entry(sl, &get_node(s, 0)->partial, slab_list)
		inuse.push_back(sl->inuse);
	EXPECT_EQ(inuse, (std::vector<unsigned int>{per_slab - 1, per_slab - 2, per_slab - 3}));
	for (auto &v : slabs)
		for (void *o : v)
			kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

TEST(slub, new_slabs_hand_out_shuffled_objects)
{
	kmem_cache *s = kmem_cache_create("shuffled", 128, 0, SLAB_NO_MERGE, nullptr);
	ASSERT_NE(s->random_seq, nullptr);
	unsigned int per_slab = oo_objects(s->oo);
	std::vector<void *> objs(per_slab);
	for (auto &o : objs)
		o = kmem_cache_alloc(s, GFP_KERNEL);
	std::set<void *> distinct(objs.begin(), objs.end());
	EXPECT_EQ(distinct.size(), per_slab);
	EXPECT_FALSE(std::is_sorted(objs.begin(), objs.end()));
	char *base = (char *)slab_address(virt_to_slab(objs[0]));
	for (void *o : objs) {
		EXPECT_EQ(virt_to_slab(o), virt_to_slab(objs[0]));
		EXPECT_EQ(((char *)o - base) % 128, 0);
	}
	for (void *o : objs)
		kmem_cache_free(s, o);
	kmem_cache_destroy(s);
}

TEST(slub, bulk_operations)
{
	kmem_cache *s = kmem_cache_create("bulk", 96, 0, SLAB_NO_MERGE, nullptr);
	unsigned long calls = live_page_blocks;
	void *none[1] = {nullptr};
	EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, 0, none), 0);
	EXPECT_EQ(live_page_blocks, (long)calls);
	EXPECT_EQ(none[0], nullptr);

	std::vector<void *> objs(300);
	ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL | __GFP_ZERO, objs.size(), objs.data()), 300);
	std::set<void *> distinct(objs.begin(), objs.end());
	EXPECT_EQ(distinct.size(), objs.size());
	for (void *o : objs)
		for (unsigned int i = 0; i < 96; i++)
			ASSERT_EQ(((unsigned char *)o)[i], 0);
	// Free interleaved with objects of another cache, through the
	// cache-less form that finds each object's cache.
	// Null entries are passed over.
	std::vector<void *> mixed = {nullptr};
	for (unsigned int i = 0; i < objs.size(); i++) {
		mixed.push_back(objs[i]);
		if (i % 40 == 0)
			mixed.push_back(nullptr);
		if (i % 7 == 0)
			mixed.push_back(kmalloc(200, GFP_KERNEL));
		if (i % 50 == 0)
			mixed.push_back(kmalloc(10000, GFP_KERNEL));
	}
	std::vector<void *> large;
	for (void *o : mixed)
		if (o && !virt_to_slab(o))
			large.push_back(o);
	EXPECT_EQ(large.size(), 6u);
	kmem_cache_free_bulk(nullptr, mixed.size(), mixed.data());
	for (void *o : large)
		EXPECT_FALSE(page_used[virt_to_page(o) - page_table]) << "the large blocks went back";
	flush(s);
	EXPECT_EQ(show(s, "objects_partial"), "0\n");
	EXPECT_EQ(node_slabs(s), get_node(s, 0)->nr_partial) << "no full slab is left";

	// A slab allocation failing half-way gives back what was taken.
	kmem_cache_shrink(s);
	page_alloc_budget = 2;
	std::vector<void *> more(oo_objects(s->oo) * 4);
	EXPECT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, more.size(), more.data()), 0);
	page_alloc_budget = -1;
	flush(s);
	EXPECT_EQ(show(s, "objects_partial"), "0\n");
	kmem_cache_destroy(s);
}

// Random caches, sizes and interleavings. Live objects carry a pattern
// naming them; freed objects a second pattern. A pattern found broken means
// an object was handed out twice or a freed object was written.
TEST(slub, stress_with_poison_patterns)
{
	std::mt19937 rng(12345);
	struct cache_state {
		kmem_cache *s;
		unsigned int size;
	};
	std::vector<cache_state> caches;
	for (int i = 0; i < 12; i++) {
		unsigned int size = 8 + rng() % 2000;
		std::string name = "stress" + std::to_string(i);
		slab_flags_t flags = (rng() % 3 == 0) ? SLAB_HWCACHE_ALIGN : 0;
		kmem_cache *s = kmem_cache_create(name.c_str(), size, 0, flags, nullptr);
		ASSERT_NE(s, nullptr);
		// Empty slabs stay, so that freed objects stay the cache's: a
		// freed slab's pages may go to anyone.
		s->min_partial = ~0ul;
		caches.push_back({s, size});
	}
	long blocks = live_page_blocks;

	struct live {
		unsigned int cache;
		unsigned int tag;
	};
	std::map<void *, live> live_objs;
	// Object -> the cache it was freed to and the bytes that were poisoned.
	std::map<void *, std::pair<kmem_cache *, unsigned int>> freed;
	unsigned int next_tag = 1;

	auto fill = [&](void *o, unsigned int size, unsigned char v) { memset(o, v, size); };
	auto check_freed_on_reuse = [&](void *o, unsigned int ci) {
		auto it = freed.find(o);
		if (it == freed.end())
			return;
		// Caches of equal slots may have merged into one.
		EXPECT_EQ(it->second.first, caches[ci].s) << "an object moved between caches";
		kmem_cache *s = caches[ci].s;
		for (unsigned int i = 0; i < min(it->second.second, caches[ci].size); i++) {
			if (i >= s->offset && i < s->offset + 4)
				continue;
			ASSERT_EQ(((unsigned char *)o)[i], 0xf5) << "freed object written at " << i;
		}
		freed.erase(it);
	};
	auto take = [&](void *o, unsigned int ci) {
		ASSERT_NE(o, nullptr);
		ASSERT_EQ(live_objs.count(o), 0u) << "handed out twice";
		check_freed_on_reuse(o, ci);
		unsigned int tag = next_tag++;
		fill(o, caches[ci].size, (unsigned char)tag);
		live_objs[o] = {ci, tag};
	};
	auto give_back_check = [&](void *o) {
		live l = live_objs[o];
		for (unsigned int i = 0; i < caches[l.cache].size; i++)
			ASSERT_EQ(((unsigned char *)o)[i], (unsigned char)l.tag) << "live object overwritten";
		fill(o, caches[l.cache].size, 0xf5);
		freed[o] = {caches[l.cache].s, caches[l.cache].size};
		live_objs.erase(o);
	};

	for (int step = 0; step < 6000; step++) {
		unsigned int ci = rng() % caches.size();
		kmem_cache *s = caches[ci].s;
		unsigned int op = rng() % 10;
		if (op < 4) {
			take(kmem_cache_alloc(s, GFP_KERNEL), ci);
		} else if (op < 5) {
			void *batch[24];
			unsigned int n = 1 + rng() % 24;
			ASSERT_EQ(kmem_cache_alloc_bulk(s, GFP_KERNEL, n, batch), (int)n);
			for (unsigned int i = 0; i < n; i++)
				take(batch[i], ci);
		} else if (op < 8 && !live_objs.empty()) {
			auto it = live_objs.begin();
			std::advance(it, rng() % live_objs.size());
			void *o = it->first;
			unsigned int oc = it->second.cache;
			give_back_check(o);
			kmem_cache_free(caches[oc].s, o);
		} else if (op < 9 && !live_objs.empty()) {
			void *batch[32];
			unsigned int n = 0;
			while (n < 32 && !live_objs.empty() && (n == 0 || rng() % 8)) {
				auto it = live_objs.begin();
				std::advance(it, rng() % live_objs.size());
				batch[n++] = it->first;
				give_back_check(it->first);
			}
			kmem_cache_free_bulk(nullptr, n, batch);
		} else if (op == 9 && rng() % 20 == 0) {
			flush(s);
			if (rng() % 2) {
				// Shrinking frees empty slabs: forget their objects.
				kmem_cache_shrink(s);
				for (auto it = freed.begin(); it != freed.end();)
					it = it->second.first == s ? freed.erase(it) : std::next(it);
			}
		}
	}
	while (!live_objs.empty()) {
		void *o = live_objs.begin()->first;
		unsigned int oc = live_objs.begin()->second.cache;
		give_back_check(o);
		kmem_cache_free(caches[oc].s, o);
	}
	host::clear_log();
	for (auto &c : caches)
		kmem_cache_destroy(c.s);
	EXPECT_EQ(host::log().find("still has objects"), std::string::npos) << host::log();
	EXPECT_LE(live_page_blocks, blocks);
	EXPECT_EQ(bad_page_frees, 0);
}

TEST(slub, sysfs_attributes)
{
	// Four possible processors want 16 objects per slab: order 2.
	kmem_cache *s = kmem_cache_create("attrs", 700, 0, SLAB_NO_MERGE | SLAB_HWCACHE_ALIGN, nullptr);
	const std::pair<const char *, const char *> expect[] = {
		{"slab_size", "704\n"}, {"object_size", "700\n"}, {"objs_per_slab", "23\n"},
		{"order", "2\n"}, {"min_partial", "5\n"}, {"cpu_partial", "52\n"},
		{"ctor", ""}, {"aliases", "0\n"}, {"align", "64\n"},
		{"hwcache_align", "1\n"}, {"reclaim_account", "0\n"}, {"destroy_by_rcu", "0\n"},
		{"shrink", ""}, {"cache_dma", "0\n"}, {"usersize", "0\n"},
		{"partial", "0\n"}, {"cpu_slabs", "0\n"}, {"slabs_cpu_partial", "0(0)\n"},
	};
	for (auto [attr, text] : expect)
		EXPECT_EQ(show(s, attr), text) << attr;

	void *objs[24];
	for (auto &o : objs)
		o = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_EQ(show(s, "cpu_slabs"), "1\n");
	// A full slab that gets a free goes on the CPU's partial chain, which
	// is counted as half full.
	kmem_cache_free(s, objs[0]);
	EXPECT_EQ(show(s, "slabs_cpu_partial"), "11(1) C0=11(1)\n");
	EXPECT_EQ(show(s, "cpu_slabs"), "2\n");
	flush(s);
	EXPECT_EQ(show(s, "partial"), "2\n");
	EXPECT_EQ(show(s, "objects_partial"), "23\n");

	EXPECT_EQ(store(s, "shrink", "0"), -EINVAL);
	EXPECT_EQ(store(s, "shrink", "1\n"), 2);
	EXPECT_EQ(store(s, "min_partial", "7"), 1);
	EXPECT_EQ(s->min_partial, 7u);
	EXPECT_EQ(store(s, "min_partial", "x"), -EINVAL);
	EXPECT_EQ(store(s, "cpu_partial", "30"), 2);
	EXPECT_EQ(s->cpu_partial_slabs, 3u);
	EXPECT_EQ(store(s, "order", "1"), -EIO);

	kmem_cache *c = kmem_cache_create("attrs-ctor", 64, 0, 0, ctor_mark);
	EXPECT_NE(show(c, "ctor"), "");
	kmem_cache_destroy(c);
	for (unsigned int i = 1; i < 24; i++)
		kmem_cache_free(s, objs[i]);
	kmem_cache_destroy(s);
}

TEST(slub, type_safe_by_rcu_slabs_wait_for_a_grace_period)
{
	kmem_cache *s = kmem_cache_create("rcu", 200, 0, SLAB_TYPESAFE_BY_RCU, nullptr);
	long blocks = live_page_blocks;
	std::vector<void *> objs(oo_objects(s->oo) * 3);
	for (auto &o : objs)
		o = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_GT(live_page_blocks, blocks);
	for (void *o : objs)
		kmem_cache_free(s, o);
	kmem_cache_destroy(s);
	// The cache and its slabs wait for the grace period and the work item.
	host::run_work();
	host::rcu_flush();
	host::run_work();
	host::rcu_flush();
	EXPECT_LE(live_page_blocks, blocks);
}

TEST(slub, pfmemalloc_slabs_serve_only_reserve_users)
{
	kmem_cache *s = kmem_cache_create("reserves", 64, 0, SLAB_NO_MERGE, nullptr);
	// A normal request that got a slab of emergency memory takes one
	// object and gives the slab back at once.
	next_from_reserves = true;
	void *first = kmem_cache_alloc(s, GFP_KERNEL);
	next_from_reserves = false;
	ASSERT_NE(first, nullptr);
	slab *reserve = virt_to_slab(first);
	EXPECT_TRUE(slab_test_pfmemalloc(reserve));
	EXPECT_EQ(this_cpu_slab(s)->slab, nullptr);
	EXPECT_EQ(get_node(s, 0)->nr_partial, 1u);
	// Further normal requests pass that slab by.
	void *normal = kmem_cache_alloc(s, GFP_KERNEL);
	EXPECT_NE(virt_to_slab(normal), reserve);
	EXPECT_FALSE(slab_test_pfmemalloc(virt_to_slab(normal)));
	// A request allowed to use reserves may take it from the node list once
	// the current slab is gone.
	flush(s);
	void *allowed = kmem_cache_alloc(s, GFP_ATOMIC | __GFP_MEMALLOC);
	EXPECT_NE(allowed, nullptr);
	kmem_cache_free(s, allowed);
	kmem_cache_free(s, first);
	kmem_cache_free(s, normal);
	kmem_cache_destroy(s);
	EXPECT_EQ(bad_page_frees, 0);
}

} // namespace
