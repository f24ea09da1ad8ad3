// In-kernel tests of kmalloc, slab caches and SLUB on the real page
// allocator, and the fast-path versus slow-path benchmark.
#include "../slab.h"
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/printk.h>
#include <omvek/kmsg_dump.h>
#include <omvek/sprintf.h>
#include <asm/msr.h>

namespace {

void flush(kmem_cache *s)
{
	flush_all_cpus_locked(s);
}

unsigned long node_slabs(kmem_cache *s)
{
	return atomic_read(&get_node(s, 0)->nr_slabs);
}

ssize_t show(kmem_cache *s, const char *name, char *buf)
{
	for (const slab_attribute *const *a = slub_sysfs_attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return slab_attr_show(s, *a, buf);
	return -ENOENT;
}

ssize_t store(kmem_cache *s, const char *name, const char *text)
{
	for (const slab_attribute *const *a = slub_sysfs_attrs; *a; a++)
		if (!strcmp((*a)->name, name))
			return slab_attr_store(s, *a, text, strlen(text));
	return -ENOENT;
}

bool show_is(kmem_cache *s, const char *name, const char *want)
{
	static char buf[PAGE_SIZE];
	ssize_t n = show(s, name, buf);
	return n >= 0 && (size_t)n == strlen(want) && !memcmp(buf, want, n);
}

void boot_line(ktest *t)
{
	KEXPECT_TRUE(t, ktest_log_has(0, "SLUB: HWalign="));
	KEXPECT_TRUE(t, ktest_log_has(0, ", Order=0-3, MinObjects=0, CPUs=1, Nodes=1"));
	KEXPECT_TRUE(t, slab_is_available());
	KEXPECT_STREQ(t, kmem_cache_cachep->name, "kmem_cache");
	KEXPECT_TRUE(t, show_is(kmem_cache_cachep, "aliases", "0\n"));
	KEXPECT_TRUE(t, show_is(kmalloc_caches[KMALLOC_NORMAL][5], "aliases", "0\n"));
}

struct class_case {
	size_t size;
	gfp_t gfp;
	const char *cache;
	unsigned int align;
};

// Every size class, each kmalloc type, their alignment and sizes.
void kmalloc_classes(ktest *t)
{
	static const class_case cases[] = {
		{1, GFP_KERNEL, "kmalloc-8", 8},
		{16, GFP_KERNEL, "kmalloc-16", 16},
		{17, GFP_KERNEL, "kmalloc-32", 32},
		{64, GFP_KERNEL, "kmalloc-64", 64},
		{70, GFP_KERNEL, "kmalloc-96", 32},
		{100, GFP_KERNEL, "kmalloc-128", 128},
		{150, GFP_KERNEL, "kmalloc-192", 64},
		{256, GFP_KERNEL, "kmalloc-256", 256},
		{300, GFP_ATOMIC, "kmalloc-512", 512},
		{1024, GFP_KERNEL, "kmalloc-1k", 1024},
		{2000, GFP_KERNEL, "kmalloc-2k", 2048},
		{4096, GFP_KERNEL, "kmalloc-4k", 4096},
		{8192, GFP_KERNEL, "kmalloc-8k", 8192},
		{100, GFP_KERNEL | __GFP_ACCOUNT | __GFP_RECLAIMABLE, "kmalloc-rcl-128", 128},
		{100, GFP_KERNEL | __GFP_ACCOUNT | __GFP_DMA, "dma-kmalloc-128", 128},
		{3000, GFP_KERNEL | __GFP_DMA, "dma-kmalloc-4k", 4096},
		{100, GFP_KERNEL | __GFP_ACCOUNT, "kmalloc-128", 128},
	};
	for (const class_case &c : cases) {
		void *p[4];
		for (void *&q : p) {
			q = kmalloc(c.size, c.gfp);
			KASSERT_TRUE(t, q != nullptr);
			KEXPECT_EQ(t, (unsigned long)q % c.align, 0);
		}
		slab *sl = virt_to_slab(p[0]);
		KASSERT_TRUE(t, sl != nullptr);
		KEXPECT_STREQ(t, sl->slab_cache->name, c.cache);
		KEXPECT_EQ(t, ksize(p[0]), sl->slab_cache->size);
		if (c.gfp & __GFP_DMA)
			KEXPECT_EQ(t, page_zonenum(virt_to_page(p[0])), ZONE_DMA);
		memset(p[0], 0xa5, ksize(p[0]));
		for (void *q : p)
			kfree(q);
	}

	KEXPECT_EQ(t, (unsigned long)kmalloc(0, GFP_KERNEL), 16);
	KEXPECT_EQ(t, ksize(ZERO_SIZE_PTR), 0);
	kfree(ZERO_SIZE_PTR);

	// Beyond 8192 bytes: whole page blocks.
	static const size_t large[] = {8193, 16384, 100000, 1u << 20};
	for (size_t size : large) {
		char *p = (char *)kmalloc(size, GFP_KERNEL);
		KASSERT_TRUE(t, p != nullptr);
		KEXPECT_EQ(t, (unsigned long)p % PAGE_SIZE, 0);
		KEXPECT_TRUE(t, virt_to_slab(p) == nullptr);
		KEXPECT_EQ(t, ksize(p), kmalloc_size_roundup(size));
		KEXPECT_EQ(t, ksize(p), PAGE_SIZE << get_order(size));
		p[0] = 1;
		p[size - 1] = 2;
		page *head = virt_to_page(p);
		kfree(p);
		KEXPECT_EQ(t, page_ref_count(head), 0);
	}
	KEXPECT_EQ(t, kmalloc_size_roundup(100), 128);
	KEXPECT_EQ(t, kmalloc_size_roundup(0), 0);
}

void krealloc_and_zeroing(ktest *t)
{
	char *p = (char *)kzalloc(100, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	for (int i = 0; i < 128; i++)
		KEXPECT_EQ(t, p[i], 0);
	memset(p, 'k', 100);
	KEXPECT_TRUE(t, krealloc(p, 40, GFP_KERNEL) == p);
	char *q = (char *)krealloc(p, 3000, GFP_KERNEL);
	KASSERT_TRUE(t, q != nullptr);
	KEXPECT_EQ(t, q[99], 'k');
	KEXPECT_TRUE(t, krealloc(q, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
}

void merging_keeps_aliases(ktest *t)
{
	kmem_cache *a = kmem_cache_create("ktest-merge60", 60, 0, 0, nullptr);
	kmem_cache *b = kmem_cache_create("ktest-merge62", 62, 0, 0, nullptr);
	KASSERT_TRUE(t, a != nullptr);
	KEXPECT_TRUE(t, a == b);
	KEXPECT_EQ(t, a->size, 64);
	KEXPECT_TRUE(t, show_is(a, "aliases", "1\n"));
	kmem_cache *c = kmem_cache_create("ktest-merge-ctor", 60, 0, 0, [](void *p) { memset(p, 1, 4); });
	KEXPECT_TRUE(t, c != a);
	kmem_cache *d = kmem_cache_create("ktest-accounted", 190, 0, SLAB_ACCOUNT | SLAB_NO_MERGE, nullptr);
	char *id = create_unique_id(d);
	KEXPECT_STREQ(t, id, ":A-0000192");
	kfree(id);
	kmem_cache_destroy(d);
	kmem_cache_destroy(c);
	kmem_cache_destroy(b);
	KEXPECT_EQ(t, a->refcount, 1);
	kmem_cache_destroy(a);
}

// Caches of random sizes with interleaved single and bulk allocations and
// frees. Live objects carry a pattern naming them, freed objects another:
// a broken pattern means an object was handed out twice or a freed object
// was written. The caches keep their empty slabs (a freed slab's page may
// go to anyone), except when shrunk, which forgets their freed objects.
constexpr unsigned int stress_caches = 8;
constexpr unsigned int stress_objects = 768;

struct stress_object {
	void *p;
	unsigned short cache;
	unsigned char tag;
	bool live;
};

struct stress_state {
	kmem_cache *cache[stress_caches];
	unsigned int size[stress_caches];
	stress_object obj[stress_objects];
	unsigned int nr;
};
stress_state st;

bool pattern_holds(const void *p, unsigned int size, unsigned char v, unsigned int skip_from,
		   unsigned int skip_to)
{
	const unsigned char *b = (const unsigned char *)p;
	for (unsigned int i = 0; i < size; i++)
		if ((i < skip_from || i >= skip_to) && b[i] != v)
			return false;
	return true;
}

// A recycled object must hold the poison the test build fills freed objects
// with (whatever the last user wrote is gone), except for the free pointer
// the allocator keeps in it.
bool take_object(ktest *t, unsigned int ci, void *p, unsigned char tag)
{
	if (!KEXPECT_TRUE(t, p != nullptr))
		return false;
	for (unsigned int i = 0; i < st.nr; i++) {
		stress_object &o = st.obj[i];
		if (o.p != p)
			continue;
		if (!KEXPECT_FALSE(t, o.live))
			return false;
		kmem_cache *s = st.cache[o.cache];
		unsigned int n = min(st.size[o.cache], st.size[ci]);
		if (!KEXPECT_TRUE(t, s == st.cache[ci]) ||
		    !KEXPECT_TRUE(t, pattern_holds(p, n, POISON_FREE, s->offset, s->offset + 4)))
			return false;
		o = st.obj[--st.nr];
		break;
	}
	if (st.nr == stress_objects) {
		// Forget the oldest freed object to make room.
		for (unsigned int i = 0; i < st.nr; i++) {
			if (!st.obj[i].live) {
				st.obj[i] = st.obj[--st.nr];
				break;
			}
		}
	}
	if (!KEXPECT_TRUE(t, st.nr < stress_objects))
		return false;
	memset(p, tag, st.size[ci]);
	st.obj[st.nr++] = {p, (unsigned short)ci, tag, true};
	return true;
}

bool release_object(ktest *t, stress_object &o)
{
	if (!KEXPECT_TRUE(t, pattern_holds(o.p, st.size[o.cache], o.tag, 0, 0)))
		return false;
	memset(o.p, 0xf5, st.size[o.cache]);
	o.live = false;
	return true;
}

unsigned int live_count()
{
	unsigned int n = 0;
	for (unsigned int i = 0; i < st.nr; i++)
		n += st.obj[i].live;
	return n;
}

void forget_freed(kmem_cache *s)
{
	for (unsigned int i = 0; i < st.nr;) {
		if (!st.obj[i].live && st.cache[st.obj[i].cache] == s)
			st.obj[i] = st.obj[--st.nr];
		else
			i++;
	}
}

stress_object *pick_live(ktest_rng &rng)
{
	unsigned int n = live_count();
	if (!n)
		return nullptr;
	unsigned int k = rng.below(n);
	for (unsigned int i = 0; i < st.nr; i++)
		if (st.obj[i].live && !k--)
			return &st.obj[i];
	return nullptr;
}

void stress_poison_patterns(ktest *t)
{
	ktest_rng rng{0x51ab};
	static char names[stress_caches][24];
	st.nr = 0;
	for (unsigned int i = 0; i < stress_caches; i++) {
		st.size[i] = 8 + rng.below(1500);
		snprintf(names[i], sizeof(names[i]), "ktest-stress%u", i);
		st.cache[i] = kmem_cache_create(names[i], st.size[i], 0, i % 3 ? 0 : SLAB_HWCACHE_ALIGN, nullptr);
		KASSERT_TRUE(t, st.cache[i] != nullptr);
		st.cache[i]->min_partial = ~0ul;
	}
	unsigned char tag = 1;
	for (unsigned int step = 0; step < 4000 && !t->failed; step++) {
		unsigned int ci = rng.below(stress_caches);
		unsigned int op = rng.below(10);
		if (op < 4 && live_count() < stress_objects / 2) {
			take_object(t, ci, kmem_cache_alloc(st.cache[ci], GFP_KERNEL), tag++);
		} else if (op < 5 && live_count() < stress_objects / 2) {
			void *batch[16];
			unsigned int n = 1 + rng.below(16);
			KASSERT_EQ(t, kmem_cache_alloc_bulk(st.cache[ci], GFP_KERNEL, n, batch), (int)n);
			for (unsigned int i = 0; i < n; i++)
				take_object(t, ci, batch[i], tag++);
		} else if (op < 8) {
			stress_object *o = pick_live(rng);
			if (o && release_object(t, *o))
				kmem_cache_free(st.cache[o->cache], o->p);
		} else if (op < 9) {
			void *batch[16];
			unsigned int n = 0;
			while (n < 16 && (n == 0 || rng.below(6))) {
				stress_object *o = pick_live(rng);
				if (!o || !release_object(t, *o))
					break;
				batch[n++] = o->p;
			}
			kmem_cache_free_bulk(nullptr, n, batch);
		} else if (rng.below(16) == 0) {
			flush(st.cache[ci]);
			kmem_cache_shrink(st.cache[ci]);
			forget_freed(st.cache[ci]);
		}
	}
	for (unsigned int i = 0; i < st.nr; i++) {
		stress_object &o = st.obj[i];
		if (o.live && release_object(t, o))
			kmem_cache_free(st.cache[o.cache], o.p);
	}
	u64 mark = ktest_log_mark();
	for (unsigned int i = 0; i < stress_caches; i++)
		kmem_cache_destroy(st.cache[i]);
	KEXPECT_FALSE(t, ktest_log_has(mark, "still has objects"));
}

void hardened_free_pointer(ktest *t)
{
	kmem_cache *s = kmem_cache_create("ktest-hardened", 64, 0, SLAB_NO_MERGE, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	kmem_cache_free(s, a);
	kmem_cache_free(s, b);
	// b heads the CPU's list and links to a; the stored word is not a's
	// address, and a plain address written over it (a use after free) does
	// not decode to that address.
	unsigned long *word = (unsigned long *)((char *)b + s->offset);
	unsigned long saved = *word;
	KEXPECT_NE(t, saved, (unsigned long)a);
	static char target[64];
	*word = (unsigned long)target;
	void *p1 = kmem_cache_alloc(s, GFP_KERNEL);
	// The next object is whatever the overwritten word decodes to: check
	// before anything could be handed out from there.
	void *next = this_cpu_ptr_of(s->cpu_slab)->freelist;
	KEXPECT_TRUE(t, p1 == b);
	KEXPECT_TRUE(t, next != (void *)target);
	// Repair the list as the free would have left it.
	this_cpu_ptr_of(s->cpu_slab)->freelist = (void **)a;
	(void)saved;
	void *p2 = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT_TRUE(t, p2 == a);
	kmem_cache_free(s, p1);
	kmem_cache_free(s, p2);
	kmem_cache_destroy(s);
}

// Destroying frees every slab; a cache that still has objects is reported
// and kept, even when its only slab is full (on no list).
void destroy_frees_slabs(ktest *t)
{
	kmem_cache *s = kmem_cache_create("ktest-destroy", 512, 0, SLAB_NO_MERGE, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	unsigned int per_slab = oo_objects(s->oo);
	static void *objs[64];
	KASSERT_TRUE(t, per_slab * 3 <= ARRAY_SIZE(objs));
	for (unsigned int i = 0; i < per_slab * 3; i++)
		objs[i] = kmem_cache_alloc(s, GFP_KERNEL);
	page *pages[3] = {
		slab_page(virt_to_slab(objs[0])),
		slab_page(virt_to_slab(objs[per_slab])),
		slab_page(virt_to_slab(objs[2 * per_slab])),
	};
	KEXPECT_EQ(t, node_slabs(s), 3);
	for (unsigned int i = per_slab; i < per_slab * 3; i++)
		kmem_cache_free(s, objs[i]);

	u64 mark = ktest_log_mark();
	kmem_cache_destroy(s);
	KEXPECT_TRUE(t, ktest_log_has(mark, "kmem_cache_destroy ktest-destroy: Slab cache still has objects when called from"));
	KEXPECT_EQ(t, s->refcount, 1);
	KEXPECT_EQ(t, node_slabs(s), 1);
	KEXPECT_TRUE(t, PageSlab(pages[0]));

	for (unsigned int i = 0; i < per_slab; i++)
		kmem_cache_free(s, objs[i]);
	mark = ktest_log_mark();
	kmem_cache_destroy(s);
	KEXPECT_FALSE(t, ktest_log_has(mark, "still has objects"));
	for (page *pg : pages)
		KEXPECT_FALSE(t, PageSlab(pg));
}

// Pointers that are no object at all are reported and ignored: nothing
// outside the memory map is read, nothing is freed.
void wild_pointers_are_refused(ktest *t)
{
	kmem_cache *s = kmem_cache_create("ktest-wild", 128, 0, SLAB_NO_MERGE, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	void *a = kmem_cache_alloc(s, GFP_KERNEL);
	void *b = kmem_cache_alloc(s, GFP_KERNEL);
	u64 mark = ktest_log_mark();
	kfree((void *)0x1000);
	KEXPECT_EQ(t, ksize((void *)0x1000), 0);
	kmem_cache_free(s, nullptr);
	KEXPECT_TRUE(t, ktest_log_has(mark, "virt_to_cache: Object is not a Slab page!"));
	void *batch[] = {a, nullptr, b, nullptr};
	kmem_cache_free_bulk(s, ARRAY_SIZE(batch), batch);
	flush(s);
	KEXPECT_TRUE(t, show_is(s, "objects_partial", "0\n"));
	KEXPECT_EQ(t, node_slabs(s), get_node(s, 0)->nr_partial);
	kmem_cache_destroy(s);
}

void sysfs_attribute_contents(ktest *t)
{
	kmem_cache *s = kmem_cache_create("ktest-attrs", 700, 0, SLAB_NO_MERGE | SLAB_HWCACHE_ALIGN, nullptr);
	KASSERT_TRUE(t, s != nullptr);
	KEXPECT_TRUE(t, show_is(s, "slab_size", "704\n"));
	KEXPECT_TRUE(t, show_is(s, "object_size", "700\n"));
	KEXPECT_TRUE(t, show_is(s, "ctor", ""));
	KEXPECT_TRUE(t, show_is(s, "aliases", "0\n"));
	KEXPECT_TRUE(t, show_is(s, "hwcache_align", "1\n"));
	KEXPECT_TRUE(t, show_is(s, "cpu_slabs", "0\n"));
	void *p = kmem_cache_alloc(s, GFP_KERNEL);
	KEXPECT_TRUE(t, show_is(s, "cpu_slabs", "1\n"));
	KEXPECT_EQ(t, store(s, "shrink", "0"), -EINVAL);
	KEXPECT_EQ(t, store(s, "shrink", "1"), 1);
	KEXPECT_EQ(t, store(s, "slab_size", "1"), -EIO);
	flush(s);
	KEXPECT_TRUE(t, show_is(s, "partial", "1\n"));
	KEXPECT_TRUE(t, show_is(s, "objects_partial", "1\n"));
	KEXPECT_TRUE(t, kmem_dump_obj((char *)p + 3));
	KEXPECT_FALSE(t, kmem_dump_obj((void *)100));
	kmem_cache_free(s, p);
	kmem_cache_destroy(s);
}

// kmalloc+kfree pairs timed with the time-stamp counter (no clock exists
// yet): on the fast path the CPU's free list serves both; on the slow path
// the CPU's slab is given back before each call (outside the timing), so the
// allocation refills from the node's partial list and the free goes to a
// slab that is not the CPU's.
void benchmark_fast_and_slow_paths(ktest *t)
{
	static const size_t sizes[] = {32, 512};
	constexpr unsigned int batches = 5, pairs = 400;
	for (size_t size : sizes) {
		kmem_cache *s = kmalloc_caches[KMALLOC_NORMAL][kmalloc_index(size)];
		void *keep = kmalloc(size, GFP_KERNEL); // keeps a partial slab around
		KASSERT_TRUE(t, keep != nullptr);
		// The best batch of each: the least disturbed by the host.
		u64 fast = ~0ull, slow = ~0ull;
		for (unsigned int b = 0; b < batches; b++) {
			u64 start = rdtsc();
			for (unsigned int i = 0; i < pairs; i++) {
				void *p = kmalloc(size, GFP_KERNEL);
				kfree(p);
			}
			fast = min(fast, rdtsc() - start);

			u64 cycles = 0;
			for (unsigned int i = 0; i < pairs; i++) {
				flush(s);
				u64 a = rdtsc();
				void *p = kmalloc(size, GFP_KERNEL);
				cycles += rdtsc() - a;
				flush(s);
				a = rdtsc();
				kfree(p);
				cycles += rdtsc() - a;
			}
			slow = min(slow, cycles);
		}
		kfree(keep);
		ktest_bench_report(t, "kmalloc+kfree %zu bytes: fast path %u ticks/pair, slow path %u ticks/pair",
				   size, (unsigned int)(fast / pairs), (unsigned int)(slow / pairs));
	}
}

} // namespace

KTEST_SUITE(slub,
	    KTEST_CASE(boot_line),
	    KTEST_CASE(kmalloc_classes),
	    KTEST_CASE(krealloc_and_zeroing),
	    KTEST_CASE(merging_keeps_aliases),
	    KTEST_CASE(stress_poison_patterns),
	    KTEST_CASE(hardened_free_pointer),
	    KTEST_CASE(destroy_frees_slabs),
	    KTEST_CASE(wild_pointers_are_refused),
	    KTEST_CASE(sysfs_attribute_contents),
	    KTEST_BENCH(benchmark_fast_and_slow_paths));
