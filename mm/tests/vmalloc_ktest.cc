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
#include <asm/msr.h>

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
	    KTEST_CASE(tc_overcommit_policies), KTEST_BENCH(tc_benchmark));
