// File-mapping faults on ramfs files: shared mappings and the write paths
// see each other's bytes, private mappings copy on write and leave the file
// alone, faults past the end of the file give a bus error, read faults map
// the cached neighbours around them and read around a missing page.
//
// The test task adopts a fresh address space for each case; its user
// accesses fault through the page-fault handler like a process's would.
#include <omvek/kernel.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/irqflags.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mman.h>
#include <omvek/pagemap.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/msr.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
// Table-aligned, so that the fault-around window is known.
constexpr unsigned long map_at = 0x30000000;

// A fresh address space used by the test task for the fixture's lifetime,
// and a ramfs file in the boot root, removed afterwards.
struct fmap_fixture {
	mm_struct *mm = nullptr;
	mm_struct *saved = nullptr;
	file *f = nullptr;
	const char *name;
	unsigned long saved_around = fault_around_pages;

	explicit fmap_fixture(const char *n) : name(n)
	{
		mm = mm_alloc();
		f = filp_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
		if (IS_ERR(f))
			f = nullptr;
		if (!mm)
			return;
		unsigned long flags;
		local_irq_save(flags);
		saved = current->mm;
		current->mm = mm;
		current->active_mm = mm;
		switch_mm_irqs_off(nullptr, mm, current);
		local_irq_restore(flags);
	}
	~fmap_fixture()
	{
		fault_around_pages = saved_around;
		if (mm) {
			unsigned long flags;
			local_irq_save(flags);
			current->mm = saved;
			current->active_mm = saved;
			switch_mm_irqs_off(nullptr, saved ? saved : &init_mm, current);
			local_irq_restore(flags);
			mmput(mm);
		}
		if (f) {
			fput(f);
			(void)init_unlink(name);
		}
	}
	bool ok() const { return mm && f; }

	// Fills pages [0, n) with words naming their page and offset, then
	// tail bytes of page n.
	bool fill(unsigned long n, unsigned long tail = 0)
	{
		u32 words[64];
		for (unsigned long pg = 0; pg <= n; pg++) {
			size_t len = pg < n ? P : tail;
			for (size_t done = 0; done < len; done += sizeof(words)) {
				for (unsigned int i = 0; i < 64; i++)
					words[i] = (u32)(pg << 16 | (done / 4 + i));
				size_t chunk = min(len - done, sizeof(words));
				loff_t pos = (loff_t)(pg * P + done);
				if (kernel_write(f, words, chunk, &pos) != (ssize_t)chunk)
					return false;
			}
		}
		return true;
	}
	unsigned long map(unsigned long len, unsigned long prot, unsigned long flags, unsigned long addr = map_at)
	{
		return vm_mmap_pgoff(f, addr, len, prot, flags | (addr ? MAP_FIXED : 0), 0);
	}
	// One fault through the handler with the given flags; the result bits.
	vm_fault_t fault(unsigned long addr, unsigned int flags)
	{
		down_read(&mm->mmap_lock);
		vm_area_struct *vma = find_vma(mm, addr);
		vm_fault_t ret = vma && vma->region_start <= addr ? handle_mm_fault(vma, addr, flags, nullptr)
								  : VM_FAULT_SEGV;
		if (!(ret & VM_FAULT_AGAIN))
			up_read(&mm->mmap_lock);
		return ret;
	}
	bool cached(unsigned long index)
	{
		void *e = filemap_get_entry(f->mapping, index);
		if (!e || xa_is_value(e))
			return false;
		folio_put(static_cast<folio *>(e));
		return true;
	}
};

u64 entry_of(mm_struct *mm, unsigned long addr)
{
	u64 top = mm->page_dir[addr >> 30];
	if (!(top & _PAGE_PRESENT))
		return 0;
	u64 pmd = ((u64 *)__va((unsigned long)(top & PTE_PFN_MASK)))[(addr >> 21) & 511];
	if (!pmd)
		return 0;
	u64 *table = (u64 *)kmap_local_page(pfn_to_page((unsigned long)((pmd & PTE_PFN_MASK) >> 12)));
	u64 e = table[(addr >> 12) & 511];
	kunmap_local(table);
	return e;
}

unsigned long pfn_of(mm_struct *mm, unsigned long addr)
{
	return (unsigned long)((entry_of(mm, addr) & PTE_PFN_MASK) >> 12);
}

u32 word(unsigned long pg, unsigned int i) { return (u32)(pg << 16 | i); }

int read_u32(unsigned long addr, u32 *v) { return get_user(*v, (u32 __user *)addr); }
int write_u32(unsigned long addr, u32 v) { return put_user(v, (u32 __user *)addr); }

u32 file_u32(file *f, loff_t pos)
{
	u32 v = 0xdeadbeef;
	(void)kernel_read(f, &v, sizeof(v), &pos);
	return v;
}

void shared_mapping_and_file_writes_meet(ktest *t)
{
	fmap_fixture x("/fmap-ktest-shared");
	KASSERT_TRUE(t, x.ok());
	KASSERT_TRUE(t, x.fill(2, 100));
	unsigned long a = x.map(3 * P, PROT_READ | PROT_WRITE, MAP_SHARED);
	KASSERT_EQ(t, a, map_at);

	u32 v = 0;
	KEXPECT_EQ(t, read_u32(a + P + 8, &v), 0);
	KEXPECT_EQ(t, v, word(1, 2));
	// The mapping holds the cached page itself, read-only until the
	// first write tells the file.
	folio *fo = filemap_get_folio(x.f->mapping, 1);
	KASSERT_TRUE(t, !IS_ERR(fo));
	KEXPECT_EQ(t, pfn_of(x.mm, a + P), folio_pfn(fo));
	KEXPECT_FALSE(t, entry_of(x.mm, a + P) & _PAGE_RW);
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_FILEPAGES), 3);

	// Writes through the file show in the mapping.
	u32 text = 0x61626364;
	loff_t pos = P + 8;
	KEXPECT_EQ(t, kernel_write(x.f, &text, 4, &pos), 4);
	KEXPECT_EQ(t, read_u32(a + P + 8, &v), 0);
	KEXPECT_EQ(t, v, text);

	// Writes through the mapping show in the file; the file heard of the
	// first one (its times move) and the page is dirty and now writable.
	inode *ino = file_inode(x.f);
	ino->modify_time = {12345, 0};
	KEXPECT_EQ(t, write_u32(a + P + 12, 0x5a5a5a5a), 0);
	KEXPECT_NE(t, ino->modify_time.tv_sec, 12345);
	KEXPECT_EQ(t, file_u32(x.f, P + 12), 0x5a5a5a5au);
	KEXPECT_TRUE(t, entry_of(x.mm, a + P) & _PAGE_RW);
	KEXPECT_TRUE(t, folio_test_dirty(fo));
	// A write fault on a page not yet mapped (the last, partial one).
	KEXPECT_EQ(t, write_u32(a + 2 * P + 4, 77), 0);
	KEXPECT_EQ(t, file_u32(x.f, 2 * P + 4), 77u);
	folio_put(fo);
}

void private_mapping_copies_on_write(ktest *t)
{
	fmap_fixture x("/fmap-ktest-private");
	KASSERT_TRUE(t, x.ok());
	KASSERT_TRUE(t, x.fill(2));
	fault_around_pages = 1;
	unsigned long a = x.map(2 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KASSERT_EQ(t, a, map_at);

	// Read first: the file page is mapped, then replaced by a copy.
	u32 v = 0;
	KEXPECT_EQ(t, read_u32(a + 4, &v), 0);
	KEXPECT_EQ(t, v, word(0, 1));
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_FILEPAGES), 1);
	folio *fo = filemap_get_folio(x.f->mapping, 0);
	KASSERT_TRUE(t, !IS_ERR(fo));
	KEXPECT_EQ(t, pfn_of(x.mm, a), folio_pfn(fo));
	KEXPECT_EQ(t, write_u32(a + 4, 1234), 0);
	KEXPECT_NE(t, pfn_of(x.mm, a), folio_pfn(fo));
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_FILEPAGES), 0);
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_ANONPAGES), 1);
	KEXPECT_EQ(t, read_u32(a + 8, &v), 0);
	KEXPECT_EQ(t, v, word(0, 2));
	folio_put(fo);

	// Write first: a copy straight away, the file page never mapped.
	KEXPECT_EQ(t, write_u32(a + P, 99), 0);
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_FILEPAGES), 0);
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_ANONPAGES), 2);
	KEXPECT_EQ(t, read_u32(a + P + 4, &v), 0);
	KEXPECT_EQ(t, v, word(1, 1));

	// The file is unchanged, and later file writes do not reach the
	// copies.
	KEXPECT_EQ(t, file_u32(x.f, 4), word(0, 1));
	KEXPECT_EQ(t, file_u32(x.f, P), word(1, 0));
	u32 z = 0;
	loff_t pos = 4;
	KEXPECT_EQ(t, kernel_write(x.f, &z, 4, &pos), 4);
	KEXPECT_EQ(t, read_u32(a + 4, &v), 0);
	KEXPECT_EQ(t, v, 1234u);
}

void faults_past_the_end_are_bus_errors(ktest *t)
{
	fmap_fixture x("/fmap-ktest-end");
	KASSERT_TRUE(t, x.ok());
	KASSERT_TRUE(t, x.fill(2, 10));
	fault_around_pages = 1;
	unsigned long a = x.map(4 * P, PROT_READ, MAP_SHARED);
	KASSERT_EQ(t, a, map_at);

	// The page holding the end succeeds and reads zeroes past it.
	u32 v = 1;
	KEXPECT_EQ(t, read_u32(a + 2 * P + 12, &v), 0);
	KEXPECT_EQ(t, v, 0u);
	// The next one is a bus error, for the handler and the user copy.
	KEXPECT_TRUE(t, x.fault(a + 3 * P, 0) & VM_FAULT_BUS);
	KEXPECT_EQ(t, read_u32(a + 3 * P, &v), -EFAULT);

	// Cut below a page not yet mapped: its fault is a bus error now.
	KEXPECT_EQ(t, read_u32(a + 4, &v), 0);
	KEXPECT_EQ(t, vfs_truncate(&x.f->path, 10), 0);
	KEXPECT_TRUE(t, x.fault(a + P, 0) & VM_FAULT_BUS);
	KEXPECT_EQ(t, read_u32(a + 4, &v), 0);
	KEXPECT_EQ(t, v, word(0, 1));

	// A read-only file mapping refuses shared writable regions.
	vm_area_struct probe = {};
	probe.region_flags = REGION_SHARED | REGION_MAY_WRITE;
	KEXPECT_EQ(t, generic_file_readonly_mmap(x.f, &probe), -EINVAL);
	probe.region_flags = REGION_SHARED | REGION_MAY_READ;
	KEXPECT_EQ(t, generic_file_readonly_mmap(x.f, &probe), 0);
	KEXPECT_EQ(t, probe.ops, &filemap_vm_ops);
}

struct around_case {
	unsigned long around;	// fault_around_pages
	unsigned long touch;	// page touched
	unsigned long first, last;	// pages mapped afterwards
};

void fault_around_maps_cached_neighbours(ktest *t)
{
	// 20 cached pages and a partial 21st, mapped at a table boundary.
	static constexpr around_case cases[] = {
		{16, 5, 0, 15},
		{16, 18, 16, 20},	// clipped at the region's end
		{4, 6, 4, 7},
		{1, 9, 9, 9},
	};
	for (const around_case &c : cases) {
		fmap_fixture x("/fmap-ktest-around");
		KASSERT_TRUE(t, x.ok());
		KASSERT_TRUE(t, x.fill(20, 40));
		fault_around_pages = c.around;
		unsigned long a = x.map(21 * P, PROT_READ, MAP_SHARED);
		KASSERT_EQ(t, a, map_at);
		u32 v = 0;
		KEXPECT_EQ(t, read_u32(a + c.touch * P, &v), 0);
		KEXPECT_EQ(t, v, word(c.touch, 0));
		for (unsigned long pg = 0; pg < 21; pg++) {
			bool mapped = entry_of(x.mm, a + pg * P) & _PAGE_PRESENT;
			if (mapped != (pg >= c.first && pg <= c.last))
				ktest_fail(t, __FILE__, __LINE__, "around %lu, touched %lu: page %lu %s", c.around,
					   c.touch, pg, mapped ? "mapped" : "not mapped");
		}
		KEXPECT_EQ(t, mm_counter_read(x.mm, MM_FILEPAGES), (long)(c.last - c.first + 1));
		// What was mapped around reads the file's bytes.
		KEXPECT_EQ(t, read_u32(a + c.first * P + 8, &v), 0);
		KEXPECT_EQ(t, v, word(c.first, 2));
	}
}

void missing_pages_are_read_around(ktest *t)
{
	// A sparse file: nothing cached until faults read it.
	fmap_fixture x("/fmap-ktest-sparse");
	KASSERT_TRUE(t, x.ok());
	KASSERT_EQ(t, vfs_truncate(&x.f->path, 64 * P), 0);
	unsigned long a = x.map(64 * P, PROT_READ, MAP_SHARED);
	KASSERT_EQ(t, a, map_at);
	// ramfs has no backing device to size the window; give it one.
	constexpr unsigned int ra = 32;
	x.f->ra_state.max_pages = ra;
	x.f->ra_state.mmap_misses = 0;

	vm_fault_t r = x.fault(a + 40 * P, 0);
	KEXPECT_EQ(t, r & (VM_FAULT_ANY_ERROR | VM_FAULT_MAJ), VM_FAULT_MAJ);
	KEXPECT_EQ(t, x.f->ra_state.window_start, 40ul - ra / 2);
	KEXPECT_EQ(t, x.f->ra_state.async_pages, ra / 4);
	KEXPECT_TRUE(t, x.cached(40 - ra / 2));
	KEXPECT_TRUE(t, x.cached(40 + ra / 2 - 1));
	KEXPECT_FALSE(t, x.cached(40 - ra / 2 - 1));
	// A hit afterwards is minor.
	r = x.fault(a + 41 * P, 0);
	KEXPECT_EQ(t, r & (VM_FAULT_ANY_ERROR | VM_FAULT_MAJ), 0u);
	u32 v = 1;
	KEXPECT_EQ(t, read_u32(a + 41 * P, &v), 0);
	KEXPECT_EQ(t, v, 0u);

	// Near the start the window begins at 0.
	x.f->ra_state.mmap_misses = 0;
	r = x.fault(a + 3 * P, 0);
	KEXPECT_TRUE(t, r & VM_FAULT_MAJ);
	KEXPECT_EQ(t, x.f->ra_state.window_start, 0ul);
	KEXPECT_EQ(t, x.f->ra_state.window_pages, ra);

	// Above 100 misses only the faulting page is read (a miss counts
	// before it tests); fault-around stays out of the count here.
	fault_around_pages = 1;
	x.f->ra_state.mmap_misses = 100;
	x.f->ra_state.window_start = 12345;
	r = x.fault(a + 60 * P, 0);
	KEXPECT_TRUE(t, r & VM_FAULT_MAJ);
	KEXPECT_EQ(t, x.f->ra_state.mmap_misses, 101u);
	KEXPECT_EQ(t, x.f->ra_state.window_start, 12345ul);
	KEXPECT_TRUE(t, x.cached(60));
	KEXPECT_FALSE(t, x.cached(61));

	// At 99 it still reads around, and gives up the mmap lock for it
	// when the fault may be retried; the retry finds the page.
	x.f->ra_state.mmap_misses = 99;
	r = x.fault(a + 57 * P, FLT_ALLOW_RETRY | FLT_KILLABLE);
	KEXPECT_EQ(t, r & (VM_FAULT_AGAIN | VM_FAULT_ANY_ERROR), VM_FAULT_AGAIN);
	bool released = down_write_trylock(&x.mm->mmap_lock);
	KEXPECT_TRUE(t, released);
	if (released)
		up_write(&x.mm->mmap_lock);
	KEXPECT_EQ(t, x.f->ra_state.window_start, 57ul - ra / 2);
	r = x.fault(a + 57 * P, FLT_ALLOW_RETRY | FLT_KILLABLE | FLT_TRIED);
	KEXPECT_EQ(t, r & (VM_FAULT_AGAIN | VM_FAULT_ANY_ERROR), 0u);
	KEXPECT_TRUE(t, x.cached(61));

	// Every page a fault-around pass examines takes one off the count.
	fault_around_pages = 16;
	x.f->ra_state.mmap_misses = 50;
	KEXPECT_EQ(t, x.fault(a + 8 * P, 0) & VM_FAULT_ANY_ERROR, 0u);
	KEXPECT_EQ(t, x.f->ra_state.mmap_misses, 50u - 16);
}

inline u64 ticks() { return rdtsc(); }

void bench_file_read_fault(ktest *t)
{
	fmap_fixture x("/fmap-ktest-bench");
	KASSERT_TRUE(t, x.ok());
	constexpr unsigned int n = 64;
	KASSERT_TRUE(t, x.fill(n));
	fault_around_pages = 1;
	unsigned long a = x.map(n * P, PROT_READ, MAP_SHARED);
	KASSERT_EQ(t, a, map_at);
	u64 single = 0;
	u32 v;
	for (unsigned int i = 0; i < n; i++) {
		u64 s = ticks();
		KEXPECT_EQ(t, read_u32(a + i * P, &v), 0);
		single += ticks() - s;
	}
	KEXPECT_EQ(t, vm_munmap(a, n * P), 0);
	fault_around_pages = 16;
	a = x.map(n * P, PROT_READ, MAP_SHARED);
	KASSERT_EQ(t, a, map_at);
	u64 around = 0;
	for (unsigned int i = 0; i < n; i += 16) {
		u64 s = ticks();
		KEXPECT_EQ(t, read_u32(a + i * P, &v), 0);
		around += ticks() - s;
	}
	ktest_bench_report(t, "read fault on a cached file page %llu, with fault-around of 16 pages %llu (mean of %u/%u)",
			   single / n, around / (n / 16), n, n / 16);
}

} // namespace

KTEST_SUITE(filemap_fault, KTEST_CASE(shared_mapping_and_file_writes_meet),
	    KTEST_CASE(private_mapping_copies_on_write), KTEST_CASE(faults_past_the_end_are_bus_errors),
	    KTEST_CASE(fault_around_maps_cached_neighbours), KTEST_CASE(missing_pages_are_read_around),
	    KTEST_BENCH(bench_file_read_fault));
