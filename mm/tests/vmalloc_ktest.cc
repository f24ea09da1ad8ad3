// The vmalloc range: zeroed, writable allocations of many sizes with a
// guard page behind them, page accounting, aliases of caller pages,
// alignment, exhaustion of a window with lazy purging, bad frees, the
// kmalloc fallback and the overcommit policies.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mman.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/vmalloc.h>
#include <asm/io.h>
#include <asm/cpufeature.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/set_memory.h>
#include <asm/user_space.h>

#include "../internal.h"

namespace {

void tc_sizes_zeroed_guarded(ktest *t)
{
	static constexpr unsigned long sizes[] = {1, 100, PAGE_SIZE - 1, PAGE_SIZE, PAGE_SIZE + 1,
						  5 * PAGE_SIZE + 7, 1ul << 20, 3ul << 20};
	for (unsigned long size : sizes) {
		unsigned long before = vmalloc_nr_pages();
		unsigned long pages = PAGE_ALIGN(size) >> PAGE_SHIFT;
		auto *p = (u32 *)vzalloc(size);
		if (!KEXPECT_TRUE(t, p != nullptr))
			continue;
		KEXPECT_TRUE(t, is_vmalloc_addr(p));
		KEXPECT_EQ(t, vmalloc_nr_pages() - before, pages);
		vm_struct *vm = find_vm_area(p);
		KEXPECT_TRUE(t, vm && vm->size == (pages + 1) * PAGE_SIZE && vm->nr_pages == pages &&
				       (vm->flags & VM_ALLOC) && !(vm->flags & VM_UNINITIALIZED));
		// Every word of every page reads zero and keeps what is written.
		unsigned long words = pages * PAGE_SIZE / 4;
		bool zero = true, kept = true;
		for (unsigned long i = 0; i < words; i++) {
			zero &= p[i] == 0;
			p[i] = (u32)(i * 2654435761u);
		}
		for (unsigned long i = 0; i < words; i++)
			kept &= p[i] == (u32)(i * 2654435761u);
		KEXPECT_TRUE(t, zero);
		KEXPECT_TRUE(t, kept);
		// The page after the last one is not mapped.
		u32 v;
		KEXPECT_EQ(t, copy_from_kernel_nofault(&v, (char *)p + pages * PAGE_SIZE, sizeof(v)), -EFAULT);
		KEXPECT_TRUE(t, vmalloc_to_page(p) != nullptr);
		KEXPECT_TRUE(t, vmalloc_to_page((char *)p + pages * PAGE_SIZE) == nullptr);
		vfree(p);
		KEXPECT_EQ(t, vmalloc_nr_pages(), before);
		KEXPECT_TRUE(t, find_vm_area(p) == nullptr);
	}
}

void tc_freed_pages_return(ktest *t)
{
	// Pages go back to the page allocator: their frame is no longer
	// referenced once the area is freed.
	void *p = vmalloc(8 * PAGE_SIZE);
	KASSERT_TRUE(t, p != nullptr);
	page *pg[8];
	for (unsigned int i = 0; i < 8; i++) {
		pg[i] = vmalloc_to_page((char *)p + i * PAGE_SIZE);
		KEXPECT_EQ(t, page_ref_count(pg[i]), 1);
	}
	vfree(p);
	for (unsigned int i = 0; i < 8; i++)
		KEXPECT_EQ(t, page_ref_count(pg[i]), 0);
}

void tc_vmap_aliases_pages(ktest *t)
{
	page *pages[3] = {};
	struct held {
		page **p;
		~held()
		{
			for (unsigned int i = 0; i < 3; i++)
				if (p[i])
					__free_page(p[i]);
		}
	} h{pages};
	for (auto &pg : pages) {
		pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KASSERT_TRUE(t, pg != nullptr);
	}
	auto *alias = (char *)vmap(pages, 3, VM_MAP, __PAGE_KERNEL);
	KASSERT_TRUE(t, alias != nullptr);
	vm_struct *vm = find_vm_area(alias);
	KEXPECT_TRUE(t, vm && (vm->flags & VM_MAP) && vm->size == 4 * PAGE_SIZE);
	for (unsigned int i = 0; i < 3; i++) {
		KEXPECT_TRUE(t, vmalloc_to_page(alias + i * PAGE_SIZE) == pages[i]);
		alias[i * PAGE_SIZE + 17] = (char)(0x40 + i);
		KEXPECT_EQ(t, ((char *)lowmem_page_address(pages[i]))[17], 0x40 + i);
	}
	vunmap(alias);
	KEXPECT_TRUE(t, find_vm_area(alias) == nullptr);
	// The pages belong to the caller and survive the unmapping.
	KEXPECT_EQ(t, page_ref_count(pages[0]), 1);
	KEXPECT_EQ(t, ((char *)lowmem_page_address(pages[2]))[17], 0x42);
}

void tc_alignment(ktest *t)
{
	static constexpr unsigned long aligns[] = {PAGE_SIZE, 4 * PAGE_SIZE, 64ul << 10, 1ul << 21};
	for (unsigned long align : aligns) {
		void *p = __vmalloc_node_range(3 * PAGE_SIZE, align, VMALLOC_START, VMALLOC_END, GFP_KERNEL,
					       __PAGE_KERNEL, 0, NUMA_NO_NODE, nullptr);
		if (!KEXPECT_TRUE(t, p != nullptr))
			continue;
		KEXPECT_TRUE(t, IS_ALIGNED((unsigned long)p, align));
		vfree(p);
	}
	// I/O areas are aligned to their size's power of two, up to 2 MiB.
	static constexpr struct {
		unsigned long size, align;
	} io[] = {{2 * PAGE_SIZE, 8192}, {3ul << 20, 1ul << 21}, {5 * PAGE_SIZE, 32768}};
	for (const auto &c : io) {
		vm_struct *a = get_vm_area(c.size, VM_IOREMAP);
		if (!KEXPECT_TRUE(t, a != nullptr))
			continue;
		KEXPECT_TRUE(t, IS_ALIGNED((unsigned long)a->addr, c.align));
		free_vm_area(a);
	}
}

void tc_window_exhaustion_and_purge(ktest *t)
{
	// A window of 8 pages: filled, freed lazily, reused after the purge the
	// failing search triggers, then exhausted.
	vm_struct *w = get_vm_area(8 * PAGE_SIZE, VM_NO_GUARD);
	KASSERT_TRUE(t, w != nullptr);
	unsigned long start = (unsigned long)w->addr, end = start + 8 * PAGE_SIZE;
	free_vm_area(w);
	KEXPECT_TRUE(t, vmap_lazy_nr_pages() >= 8);

	void *a = __vmalloc_node_range(3 * PAGE_SIZE, 1, start, end, GFP_KERNEL | __GFP_NOWARN, __PAGE_KERNEL, 0,
				       NUMA_NO_NODE, nullptr);
	void *b = __vmalloc_node_range(3 * PAGE_SIZE, 1, start, end, GFP_KERNEL | __GFP_NOWARN, __PAGE_KERNEL, 0,
				       NUMA_NO_NODE, nullptr);
	KEXPECT_EQ(t, (unsigned long)a, start);
	KEXPECT_EQ(t, (unsigned long)b, start + 4 * PAGE_SIZE);
	void *c = __vmalloc_node_range(PAGE_SIZE, 1, start, end, GFP_KERNEL | __GFP_NOWARN, __PAGE_KERNEL, 0,
				       NUMA_NO_NODE, nullptr);
	KEXPECT_TRUE(t, c == nullptr);
	vfree(a);
	vfree(b);
	// Both ranges merge again: one 8-page area fits once they are purged.
	vmap_purge_lazy();
	void *d = __vmalloc_node_range(7 * PAGE_SIZE, 1, start, end, GFP_KERNEL | __GFP_NOWARN, __PAGE_KERNEL, 0,
				       NUMA_NO_NODE, nullptr);
	KEXPECT_EQ(t, (unsigned long)d, start);
	vfree(d);
}

void tc_bad_requests(ktest *t)
{
	KEXPECT_TRUE(t, vmalloc(0) == nullptr);
	KEXPECT_TRUE(t, __vmalloc((totalram_pages() + 1) * PAGE_SIZE, GFP_KERNEL | __GFP_NOWARN) == nullptr);
	vfree(nullptr);
	char *p = (char *)vmalloc(PAGE_SIZE);
	KASSERT_TRUE(t, p != nullptr);
	unsigned long before = vmalloc_nr_pages();
	vfree(p + 5);	// warns, frees nothing
	KEXPECT_TRUE(t, find_vm_area(p) != nullptr);
	KEXPECT_EQ(t, vmalloc_nr_pages(), before);
	vfree(p);
	KEXPECT_EQ(t, vmalloc_nr_pages(), before - 1);
	KEXPECT_FALSE(t, is_vmalloc_addr(&before));
}

void tc_vmallocinfo(ktest *t)
{
	void *p = vmalloc(3 * PAGE_SIZE);
	KASSERT_TRUE(t, p != nullptr);
	void *q = vmalloc(PAGE_SIZE);
	vfree(q);
	seq_file m = {};
	m.size = 64 << 10;
	m.buffer = (char *)kvmalloc(m.size, GFP_KERNEL);
	if (m.buffer) {
		loff_t pos = 0;
		void *v = vmalloc_info_ops.start(&m, &pos);
		while (v && m.count < m.size) {
			vmalloc_info_ops.show(&m, v);
			v = vmalloc_info_ops.next(&m, v, &pos);
		}
		vmalloc_info_ops.stop(&m, v);
		m.buffer[min(m.count, m.size - 1)] = 0;
		char line[96];
		snprintf(line, sizeof(line), "0x%p-0x%p   16384", p, (char *)p + 4 * PAGE_SIZE);
		const char *at = strstr(m.buffer, line);
		KEXPECT_TRUE(t, at != nullptr);
		// The same line carries the page count and the kind.
		const char *kind = at ? strstr(at, " pages=3 vmalloc\n") : nullptr;
		KEXPECT_TRUE(t, kind && kind + strlen(" pages=3 vmalloc") == strchr(at, '\n'));
		KEXPECT_TRUE(t, strstr(m.buffer, "unpurged vm_area\n") != nullptr);
		kvfree(m.buffer);
	}
	KEXPECT_TRUE(t, m.buffer != nullptr);
	vfree(p);
}

void tc_kvmalloc_choice(ktest *t)
{
	static constexpr struct {
		size_t size;
		gfp_t gfp;
		int expect;	// 0 null, 1 slab, 2 vmalloc
	} cases[] = {
		{64, GFP_KERNEL, 1},
		{PAGE_SIZE, GFP_KERNEL, 1},
		{8ul << 20, GFP_KERNEL, 2},
		{8ul << 20, GFP_ATOMIC | __GFP_NOWARN, 0},
		{(size_t)INT_MAX + 1, GFP_KERNEL | __GFP_NOWARN, 0},
	};
	for (const auto &c : cases) {
		void *p = kvmalloc(c.size, c.gfp);
		int got = !p ? 0 : is_vmalloc_addr(p) ? 2 : 1;
		KEXPECT_EQ(t, got, c.expect);
		kvfree(p);
	}
	void *p = kvzalloc(16 << 10, GFP_KERNEL);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_TRUE(t, kvrealloc(p, 16 << 10, 100, GFP_KERNEL) == p);
	((char *)p)[5] = 9;
	void *n = kvrealloc(p, 16 << 10, 8ul << 20, GFP_KERNEL);
	KEXPECT_TRUE(t, n != nullptr && is_vmalloc_addr(n) && ((char *)n)[5] == 9);
	kvfree(n ? n : p);
}

// vm_map_ram: small mappings come from a per-CPU block in power-of-two
// steps (3 pages take 4), large ones get an area of their own; the pages
// are reachable through the mapping and the range is unmapped on release.
// A block with nothing in use and little left to hand out goes with the
// alias flush.
void tc_vm_map_ram(ktest *t)
{
	constexpr unsigned int NP = 40;
	page *pages[NP] = {};
	struct held {
		page **p;
		~held()
		{
			for (unsigned int i = 0; i < NP; i++)
				if (p[i])
					__free_page(p[i]);
		}
	} h{pages};
	for (auto &pg : pages) {
		pg = alloc_page(GFP_KERNEL | __GFP_ZERO);
		KASSERT_TRUE(t, pg != nullptr);
	}
	// Back to back on one processor, the second small mapping starts where
	// the first one's four pages end.
	bool adjacent = false;
	for (int attempt = 0; attempt < 5 && !adjacent; attempt++) {
		auto *a = (char *)vm_map_ram(pages, 3, NUMA_NO_NODE);
		auto *b = (char *)vm_map_ram(pages + 3, 1, NUMA_NO_NODE);
		KASSERT_TRUE(t, a && b);
		unsigned long fa, da, fb, db;
		KEXPECT_TRUE(t, vmap_block_counts(a, &fa, &da));
		KEXPECT_TRUE(t, vmap_block_counts(b, &fb, &db));
		bool same = ((unsigned long)a >> 21) == ((unsigned long)b >> 21);
		adjacent = same && b == a + 4 * PAGE_SIZE;
		for (unsigned int i = 0; i < 3; i++) {
			KEXPECT_TRUE(t, vmalloc_to_page(a + i * PAGE_SIZE) == pages[i]);
			a[i * PAGE_SIZE + 9] = (char)(0x30 + i);
			KEXPECT_EQ(t, ((char *)lowmem_page_address(pages[i]))[9], 0x30 + i);
		}
		KEXPECT_TRUE(t, vmalloc_to_page(b) == pages[3]);
		vm_unmap_ram(a, 3);
		vm_unmap_ram(b, 1);
		KEXPECT_TRUE(t, vmalloc_to_page(a) == nullptr);
		KEXPECT_TRUE(t, vmalloc_to_page(b) == nullptr);
		unsigned long fa2, da2;
		KEXPECT_TRUE(t, vmap_block_counts(a, &fa2, &da2));
		if (same)
			KEXPECT_EQ(t, da2, da + 5);
	}
	KEXPECT_TRUE(t, adjacent);

	// More than 32 pages: a plain area marked as a vm_map_ram one.
	auto *big = (char *)vm_map_ram(pages, NP, NUMA_NO_NODE);
	KASSERT_TRUE(t, big != nullptr);
	vmap_area *va = find_vmap_area((unsigned long)big);
	KEXPECT_TRUE(t, va && va->vm == nullptr && (va->flags & VMAP_RAM) && !(va->flags & VMAP_BLOCK) &&
			       va->va_end - va->va_start == NP * PAGE_SIZE);
	big[(NP - 1) * PAGE_SIZE + 5] = 0x77;
	KEXPECT_EQ(t, ((char *)lowmem_page_address(pages[NP - 1]))[5], 0x77);
	vm_unmap_ram(big, NP);
	KEXPECT_TRUE(t, find_vmap_area((unsigned long)big) == nullptr);
	KEXPECT_TRUE(t, vmalloc_to_page(big) == nullptr);

	// Fill blocks with 32-page mappings, release them all: a block left
	// with fewer than 128 pages to hand out is purged by the alias flush,
	// the others stay.
	constexpr int NM = 15;
	char *maps[NM];
	for (int i = 0; i < NM; i++) {
		maps[i] = (char *)vm_map_ram(pages, 32, NUMA_NO_NODE);
		KASSERT_TRUE(t, maps[i] != nullptr);
	}
	for (int i = 0; i < NM; i++)
		vm_unmap_ram(maps[i], 32);
	int low = 0, present = 0, purged = 0, kept = 0;
	bool low_block[NM] = {}, there_before[NM] = {};
	for (int i = 0; i < NM; i++) {
		unsigned long f, d;
		there_before[i] = vmap_block_counts(maps[i], &f, &d);
		present += there_before[i];
		if (there_before[i] && f < 128 && f + d == 512)
			low_block[i] = true, low++;
	}
	vm_unmap_aliases();
	for (int i = 0; i < NM; i++) {
		unsigned long f, d;
		bool there = vmap_block_counts(maps[i], &f, &d);
		if (low_block[i])
			purged += !there;
		else if (there_before[i])
			kept += there;
	}
	KEXPECT_TRUE(t, low > 0);
	KEXPECT_EQ(t, purged, low);
	KEXPECT_EQ(t, kept, present - low);
}

// Ten thousand areas of pseudo-random sizes, freed in a scattered order:
// the allocated-page count and the address space come back to where they
// started.
void tc_random_sizes_back_to_baseline(ktest *t)
{
	constexpr int N = 10000, LIVE = 64;
	void *live[LIVE] = {};
	unsigned long pages0 = vmalloc_nr_pages();
	u32 seed = 0x9e3779b9;
	int failed = 0;
	for (int i = 0; i < N; i++) {
		seed = seed * 1664525u + 1013904223u;
		int slot = (int)((seed >> 8) % LIVE);
		vfree(live[slot]);
		unsigned long size = 1 + (seed >> 12) % (6 * PAGE_SIZE);
		live[slot] = vmalloc(size);
		failed += !live[slot];
	}
	for (void *p : live)
		vfree(p);
	KEXPECT_EQ(t, failed, 0);
	KEXPECT_EQ(t, vmalloc_nr_pages(), pages0);
	// Everything freed, the largest request that fit before fits again.
	vmap_purge_lazy();
	KEXPECT_EQ(t, vmap_lazy_nr_pages(), 0ul);
	void *big = vmalloc(16ul << 20);
	KEXPECT_TRUE(t, big != nullptr);
	vfree(big);
}

// An I/O mapping whose virtual and physical addresses are 2 MiB aligned and
// that fills whole middle-level slots uses 2 MiB entries where the memory
// type allows; an unaligned physical address gets pages. Unmapping clears
// both kinds.
void tc_ioremap_huge(ktest *t)
{
	constexpr u64 phys = 0xe0000000;	// device space above any RAM here
	// A 2 MiB entry needs one memory type over its range.
	u8 uniform = 0;
	(void)mtrr_type_lookup(phys, phys + PMD_SIZE, &uniform);
	unsigned int want = uniform && boot_cpu_has(cap_pse) ? PG_LEVEL_2M : PG_LEVEL_4K;
	char *p = (char *)ioremap(phys, 4ul << 20);
	KASSERT_TRUE(t, p != nullptr);
	KEXPECT_TRUE(t, IS_ALIGNED((unsigned long)p, PMD_SIZE));
	for (unsigned long off = 0; off < (4ul << 20); off += 2ul << 20) {
		unsigned int level = 0;
		u64 *e = lookup_address((unsigned long)p + off + 5 * PAGE_SIZE, &level);
		KEXPECT_TRUE(t, e != nullptr);
		KEXPECT_EQ(t, level, want);
		if (e && want == PG_LEVEL_2M)
			KEXPECT_EQ(t, *e & PMD_PFN_MASK_2M, phys + off);
		if (e && want == PG_LEVEL_4K)
			KEXPECT_EQ(t, *e & PTE_PFN_MASK, phys + off + 5 * PAGE_SIZE);
	}
	iounmap(p);
	unsigned int level = 0;
	u64 *e = lookup_address((unsigned long)p, &level);
	KEXPECT_TRUE(t, !e || !(*e & _PAGE_PRESENT));

	char *q = (char *)ioremap(phys + PAGE_SIZE, 2ul << 20);
	KASSERT_TRUE(t, q != nullptr);
	e = lookup_address((unsigned long)q, &level);
	KEXPECT_TRUE(t, e && (*e & _PAGE_PRESENT));
	KEXPECT_EQ(t, level, (unsigned int)PG_LEVEL_4K);
	iounmap(q);
}

// The copying helpers, vmalloc'd arrays with their overflow check, page
// randomisation bounds, copies of user memory and strings with their
// errors, and what mem_dump_obj says about an address.
void tc_copies_and_arrays(ktest *t)
{
	char *a = kstrdup("omvek", GFP_KERNEL);
	KEXPECT_STREQ(t, a, "omvek");
	kfree(a);
	KEXPECT_TRUE(t, kstrdup(nullptr, GFP_KERNEL) == nullptr);
	char *b = kstrndup("abcdef", 3, GFP_KERNEL);
	KEXPECT_STREQ(t, b, "abc");
	kfree(b);
	char *c = kmemdup_nul("xyz!", 3, GFP_KERNEL);
	KEXPECT_STREQ(t, c, "xyz");
	kfree(c);
	static const u8 bytes[5] = {1, 2, 0, 4, 5};
	u8 *d = (u8 *)kmemdup(bytes, sizeof(bytes), GFP_KERNEL);
	KEXPECT_TRUE(t, d && memcmp(d, bytes, sizeof(bytes)) == 0);
	kfree(d);
	u8 *big = (u8 *)vmalloc(3 * PAGE_SIZE);
	KASSERT_TRUE(t, big != nullptr);
	for (unsigned long i = 0; i < 3 * PAGE_SIZE; i++)
		big[i] = (u8)(i * 13);
	u8 *e = (u8 *)kvmemdup(big, 3 * PAGE_SIZE, GFP_KERNEL);
	KEXPECT_TRUE(t, e && memcmp(e, big, 3 * PAGE_SIZE) == 0);
	kvfree(e);
	vfree(big);

	KEXPECT_TRUE(t, vmalloc_array(0x80000000u, 4) == nullptr);
	KEXPECT_TRUE(t, __vcalloc(0x40000000u, 8, GFP_KERNEL) == nullptr);
	u64 *z = (u64 *)vcalloc(1000, sizeof(u64));
	KASSERT_TRUE(t, z != nullptr);
	KEXPECT_TRUE(t, is_vmalloc_addr(z));
	bool zero = true;
	for (int i = 0; i < 1000; i++)
		zero &= z[i] == 0;
	KEXPECT_TRUE(t, zero);
	vfree(z);

	KEXPECT_EQ(t, randomize_page(0x10000000, 100), 0x10000000ul);
	bool inside = true;
	for (int i = 0; i < 50; i++) {
		unsigned long r = randomize_page(0x10000000, 16 * PAGE_SIZE);
		inside &= !(r & ~PAGE_MASK) && r >= 0x10000000 && r < 0x10000000 + 16 * PAGE_SIZE;
	}
	KEXPECT_TRUE(t, inside);

	// User memory: "abcdef" at 0x10000 and "abc" at 0x10010.
	auto *us = (user_space *)kzalloc(sizeof(user_space), GFP_KERNEL);
	KASSERT_TRUE(t, us != nullptr);
	char *page = user_space_init(us) ? nullptr : (char *)user_space_map(us, 0x10000);
	if (KEXPECT_TRUE(t, page != nullptr)) {
		strcpy(page, "abcdef");
		strcpy(page + 0x10, "abc");
		user_space_load(us);
		char *s1 = strndup_user((const char *)0x10000, 4);
		char *s2 = strndup_user((const char *)0x10010, 4);
		void *m1 = memdup_user((const void *)0x10000, 7);
		void *m2 = vmemdup_user((const void *)0x10ff8, 16);
		void *m3 = memdup_user((const void *)0xc0000000, 4);
		user_space_unload(us);
		KEXPECT_EQ(t, PTR_ERR(s1), (long)-EINVAL);
		KEXPECT_TRUE(t, !IS_ERR(s2) && strcmp(s2, "abc") == 0);
		KEXPECT_TRUE(t, !IS_ERR(m1) && memcmp(m1, "abcdef", 7) == 0);
		KEXPECT_EQ(t, PTR_ERR(m2), (long)-EFAULT);
		KEXPECT_EQ(t, PTR_ERR(m3), (long)-EFAULT);
		if (!IS_ERR(s2))
			kfree(s2);
		if (!IS_ERR(m1))
			kfree(m1);
	}
	user_space_destroy(us);
	kfree(us);

	u64 mark = ktest_log_mark();
	mem_dump_obj(nullptr);
	mem_dump_obj(ZERO_SIZE_PTR);
	KEXPECT_TRUE(t, ktest_log_has(mark, "NULL pointer"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "zero-size pointer"));
}

void tc_overcommit_policies(ktest *t)
{
	ktest_restore<int> policy(&sysctl_overcommit_memory);
	ktest_restore<int> ratio(&sysctl_overcommit_ratio, 50);
	ktest_restore<unsigned long> kbytes(&sysctl_overcommit_kbytes, 0);
	long ram = (long)totalram_pages();
	long committed = (long)vm_memory_committed();
	long admin = (long)(sysctl_admin_reserve_kbytes / 4);
	static constexpr struct {
		int policy;
		int ram_num, ram_den;	// request as a fraction of RAM, plus extra pages
		long extra;
		bool admin_cap;
		int expect;
	} cases[] = {
		{OVERCOMMIT_ALWAYS, 4, 1, 0, false, 0},
		{OVERCOMMIT_GUESS, 1, 1, 0, false, 0},
		{OVERCOMMIT_GUESS, 1, 1, 1, false, -ENOMEM},
		{OVERCOMMIT_NEVER, 1, 4, 0, false, 0},
		{OVERCOMMIT_NEVER, 1, 1, 0, true, -ENOMEM},
	};
	for (const auto &c : cases) {
		sysctl_overcommit_memory = c.policy;
		long pages = ram * c.ram_num / c.ram_den + c.extra;
		int r = __vm_enough_memory(nullptr, pages, c.admin_cap);
		KEXPECT_EQ(t, r, c.expect);
		if (!r)
			vm_unacct_memory(pages);
		KEXPECT_EQ(t, (long)vm_memory_committed(), committed);
	}
	// Never: the limit is half of RAM, less the administrator reserve for
	// callers without the capability.
	sysctl_overcommit_memory = OVERCOMMIT_NEVER;
	KEXPECT_EQ(t, (long)vm_commit_limit(), ram / 2);
	long edge = ram / 2 - committed - admin;
	KEXPECT_EQ(t, __vm_enough_memory(nullptr, edge + 1, false), -ENOMEM);
	int r = __vm_enough_memory(nullptr, edge - 64, false);
	KEXPECT_EQ(t, r, 0);
	if (!r)
		vm_unacct_memory(edge - 64);
	r = __vm_enough_memory(nullptr, edge + admin - 64, true);
	KEXPECT_EQ(t, r, 0);
	if (!r)
		vm_unacct_memory(edge + admin - 64);
}

void tc_benchmark(ktest *t)
{
	constexpr unsigned int pairs = 2000;
	for (unsigned int i = 0; i < 50; i++)
		vfree(vmalloc(4 * PAGE_SIZE));
	u64 start = rdtsc();
	bool ok = true;
	for (unsigned int i = 0; i < pairs; i++) {
		void *p = vmalloc(4 * PAGE_SIZE);
		ok &= p != nullptr;
		vfree(p);
	}
	u64 per = (rdtsc() - start) / pairs;
	KEXPECT_TRUE(t, ok);
	ktest_bench_report(t, "vmalloc+vfree of 4 pages: %llu ticks per pair (%u pairs)", per, pairs);
}

} // namespace

KTEST_SUITE(vmalloc, KTEST_CASE(tc_sizes_zeroed_guarded), KTEST_CASE(tc_freed_pages_return),
	    KTEST_CASE(tc_vmap_aliases_pages), KTEST_CASE(tc_alignment), KTEST_CASE(tc_window_exhaustion_and_purge),
	    KTEST_CASE(tc_bad_requests), KTEST_CASE(tc_vmallocinfo), KTEST_CASE(tc_kvmalloc_choice),
	    KTEST_CASE(tc_overcommit_policies), KTEST_CASE(tc_vm_map_ram), KTEST_CASE(tc_ioremap_huge),
	    KTEST_CASE(tc_copies_and_arrays),
	    KTEST_CASE(tc_random_sizes_back_to_baseline), KTEST_BENCH(tc_benchmark));
