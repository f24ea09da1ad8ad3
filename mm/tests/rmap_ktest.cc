// The reverse map: anon_vma families across fork (a child's copies go to an
// anon_vma of its own, an orphaned anon_vma is reused, walks find every
// mapping of a page), the file region trees kept right through splits and
// merges, truncation of a mapped file (its entries beyond the new end go,
// private copies too, and faults there are bus errors), folio_mkclean and
// folio_referenced, and the encoding of swap, migration and marker entries
// in non-present page-table entries.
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
#include <omvek/rmap.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/swapops.h>
#include <omvek/uaccess.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>

namespace {

constexpr unsigned long P = PAGE_SIZE;
constexpr unsigned long at = 0x30000000;

// A fresh address space used by the test task, and optionally a ramfs
// file, both gone at the end.
struct rmap_fixture {
	mm_struct *mm = nullptr;
	// Taken before the first switch: a kernel thread has no address space
	// of its own, so a later switch must not be mistaken for it.
	mm_struct *saved = nullptr;
	file *f = nullptr;
	const char *name = nullptr;
	unsigned long saved_around = fault_around_pages;

	explicit rmap_fixture(const char *file_name = nullptr) : name(file_name)
	{
		mm = mm_alloc();
		saved = current->mm;
		if (name) {
			f = filp_open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
			if (IS_ERR(f))
				f = nullptr;
		}
		if (mm)
			use(mm);
	}
	~rmap_fixture()
	{
		fault_around_pages = saved_around;
		if (mm) {
			use(saved);
			mmput(mm);
		}
		if (f) {
			fput(f);
			(void)init_unlink(name);
		}
	}
	void use(mm_struct *m)
	{
		unsigned long flags;
		local_irq_save(flags);
		current->mm = m;
		current->active_mm = m;
		switch_mm_irqs_off(nullptr, m ? m : &init_mm, current);
		local_irq_restore(flags);
	}
	bool ok() const { return mm && (!name || f); }
	bool fill(unsigned long pages)
	{
		u32 words[64];
		for (unsigned long pg = 0; pg < pages; pg++)
			for (size_t done = 0; done < P; done += sizeof(words)) {
				for (unsigned int i = 0; i < 64; i++)
					words[i] = (u32)(pg << 16 | (done / 4 + i));
				loff_t pos = (loff_t)(pg * P + done);
				if (kernel_write(f, words, sizeof(words), &pos) != (ssize_t)sizeof(words))
					return false;
			}
		return true;
	}
	unsigned long map_file(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
			       unsigned long pgoff = 0)
	{
		return vm_mmap_pgoff(f, addr, len, prot, flags | MAP_FIXED, pgoff);
	}
};

unsigned long map_anon(unsigned long addr, unsigned long len)
{
	return vm_mmap_pgoff(nullptr, addr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0);
}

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

page *page_at(mm_struct *mm, unsigned long addr)
{
	u64 e = entry_of(mm, addr);
	return e & _PAGE_PRESENT ? pfn_to_page((unsigned long)((e & PTE_PFN_MASK) >> 12)) : nullptr;
}

int read_u32(unsigned long addr, u32 *v) { return get_user(*v, (u32 __user *)addr); }
int write_u32(unsigned long addr, u32 v) { return put_user(v, (u32 __user *)addr); }

anon_vma *page_anon(page *p)
{
	unsigned long m = (unsigned long)p->mapping;
	return m & PAGE_MAPPING_ANON ? (anon_vma *)(m & ~3ul) : nullptr;
}

unsigned int chains_of(vm_area_struct *vma)
{
	unsigned int n = 0;
	anon_vma_chain *avc;
	list_for_each_entry(avc, &vma->anon_links, same_region_link)
		n++;
	return n;
}

// The regions a walk visits, recorded.
struct visit_log {
	vm_area_struct *seen[8];
	unsigned long addr[8];
	unsigned int n;
};

bool record_visit(page *, vm_area_struct *vma, unsigned long address, void *arg)
{
	visit_log *log = (visit_log *)arg;
	if (log->n < 8) {
		log->seen[log->n] = vma;
		log->addr[log->n] = address;
	}
	log->n++;
	return true;
}

bool visited(const visit_log &log, vm_area_struct *vma)
{
	for (unsigned int i = 0; i < log.n && i < 8; i++)
		if (log.seen[i] == vma)
			return true;
	return false;
}

// ---------------------------------------------------------------------------

// A fork gives the child region an anon_vma of its own in the parent's
// family; the child's copy-on-write page goes there, and a walk over the
// parent's page finds both regions until the child has its copy.
void fork_builds_a_family(ktest *t)
{
	rmap_fixture x;
	KASSERT_TRUE(t, x.ok());
	unsigned long a = map_anon(at, 4 * P);
	KASSERT_EQ(t, a, at);
	KEXPECT_EQ(t, write_u32(a, 1), 0);
	vm_area_struct *pv = find_vma(x.mm, a);
	KASSERT_TRUE(t, pv && pv->anon);
	anon_vma *root = pv->anon;
	KEXPECT_EQ(t, root->root, root);
	KEXPECT_EQ(t, root->child_count, 1u);
	KEXPECT_EQ(t, root->active_regions, 1u);
	page *p = page_at(x.mm, a);
	KASSERT_TRUE(t, p);
	KEXPECT_EQ(t, page_anon(p), root);

	mm_struct *child = dup_mm(current, x.mm);
	KASSERT_TRUE(t, child);
	vm_area_struct *cv = find_vma(child, a);
	KASSERT_TRUE(t, cv && cv->anon);
	KEXPECT_NE(t, cv->anon, root);
	KEXPECT_EQ(t, cv->anon->root, root);
	KEXPECT_EQ(t, cv->anon->parent, root);
	KEXPECT_EQ(t, chains_of(cv), 2u);
	KEXPECT_EQ(t, root->child_count, 2u);

	visit_log log = {};
	rmap_walk(p, record_visit, &log);
	KEXPECT_EQ(t, log.n, 2u);
	KEXPECT_TRUE(t, visited(log, pv) && visited(log, cv));
	KEXPECT_EQ(t, log.addr[0], a);
	KEXPECT_EQ(t, page_mapcount(p), 2);

	// The child's write copies into its own anon_vma.
	x.use(child);
	KEXPECT_EQ(t, write_u32(a, 2), 0);
	page *cp = page_at(child, a);
	KASSERT_TRUE(t, cp && cp != p);
	KEXPECT_EQ(t, page_anon(cp), cv->anon);
	x.use(x.mm);
	KEXPECT_EQ(t, page_mapcount(p), 1);
	log = {};
	rmap_walk(cp, record_visit, &log);
	// The child's anon_vma has only the child's region.
	KEXPECT_EQ(t, log.n, 1u);
	KEXPECT_TRUE(t, visited(log, cv));
	mmput(child);
	KEXPECT_EQ(t, root->child_count, 1u);
	log = {};
	rmap_walk(p, record_visit, &log);
	KEXPECT_EQ(t, log.n, 1u);
}

// A page inherited across fork and left to the child alone moves to the
// child's anon_vma when the child writes it.
void last_user_takes_the_page(ktest *t)
{
	rmap_fixture x;
	KASSERT_TRUE(t, x.ok());
	unsigned long a = map_anon(at, P);
	KASSERT_EQ(t, a, at);
	KEXPECT_EQ(t, write_u32(a, 3), 0);
	page *p = page_at(x.mm, a);
	KASSERT_TRUE(t, p);
	anon_vma *root = find_vma(x.mm, a)->anon;
	mm_struct *child = dup_mm(current, x.mm);
	KASSERT_TRUE(t, child);
	KEXPECT_EQ(t, vm_munmap(a, P), 0);
	KEXPECT_EQ(t, page_mapcount(p), 1);
	KEXPECT_EQ(t, page_anon(p), root);
	x.use(child);
	KEXPECT_EQ(t, write_u32(a, 4), 0);
	KEXPECT_EQ(t, page_at(child, a), p);
	KEXPECT_EQ(t, page_anon(p), find_vma(child, a)->anon);
	x.use(x.mm);
	mmput(child);
}

// Forks that outlive their parent leave an anon_vma with no regions of its
// own: the next fork under it reuses it instead of growing the family.
void orphaned_anon_vma_is_reused(ktest *t)
{
	rmap_fixture x;
	KASSERT_TRUE(t, x.ok());
	unsigned long a = map_anon(at, 2 * P);
	KASSERT_EQ(t, a, at);
	KEXPECT_EQ(t, write_u32(a, 1), 0);
	mm_struct *c = dup_mm(current, x.mm);
	KASSERT_TRUE(t, c);
	anon_vma *cav = find_vma(c, a)->anon;
	mm_struct *g = dup_mm(current, c);
	KASSERT_TRUE(t, g);
	KEXPECT_EQ(t, cav->child_count, 1u);	// g's
	mmput(c);
	KEXPECT_EQ(t, cav->active_regions, 0u);
	mm_struct *h = dup_mm(current, g);
	KASSERT_TRUE(t, h);
	vm_area_struct *hv = find_vma(h, a);
	KEXPECT_EQ(t, hv->anon, cav);
	KEXPECT_EQ(t, cav->active_regions, 1u);
	KEXPECT_EQ(t, chains_of(hv), chains_of(find_vma(g, a)));

	// A parent that forks and reaps repeatedly keeps a family of one.
	vm_area_struct *pv = find_vma(x.mm, a);
	for (int i = 0; i < 8; i++) {
		mm_struct *k = dup_mm(current, x.mm);
		KASSERT_TRUE(t, k);
		mmput(k);
	}
	KEXPECT_EQ(t, chains_of(pv), 1u);
	mmput(h);
	mmput(g);
	KEXPECT_EQ(t, pv->anon->active_regions, 1u);
}

// Splits and merges of file regions keep the file's region tree in step:
// every page offset finds exactly the regions that map it.
void file_tree_follows_splits_and_merges(ktest *t)
{
	rmap_fixture x("/rmap-ktest-tree");
	KASSERT_TRUE(t, x.ok());
	KASSERT_TRUE(t, x.fill(16));
	address_space *mapping = x.f->mapping;
	KEXPECT_FALSE(t, mapping_mapped(mapping));
	// Offsets 0-15 at one place, 4-11 again elsewhere.
	KASSERT_EQ(t, x.map_file(at, 16 * P, PROT_READ, MAP_SHARED), at);
	KASSERT_EQ(t, x.map_file(at + 0x100000, 8 * P, PROT_READ, MAP_SHARED, 4), at + 0x100000);
	KEXPECT_TRUE(t, mapping_mapped(mapping));
	// Punch holes, then fill one so that its neighbours merge again.
	KEXPECT_EQ(t, vm_munmap(at + 2 * P, P), 0);
	KEXPECT_EQ(t, vm_munmap(at + 9 * P, 2 * P), 0);
	KEXPECT_EQ(t, x.map_file(at + 2 * P, P, PROT_READ, MAP_SHARED, 2), at + 2 * P);
	KEXPECT_EQ(t, vm_munmap(at + 0x100000 + 6 * P, 2 * P), 0);

	auto mapped_by_first = [](unsigned long off) { return off < 9 || off >= 11; };
	auto mapped_by_second = [](unsigned long off) { return off >= 4 && off < 10; };
	unsigned int bad = 0;
	for (unsigned long off = 0; off < 17; off++) {
		unsigned int first = 0, second = 0, other = 0;
		i_mmap_lock_read(mapping);
		for (vm_area_struct *v = vma_interval_tree_iter_first(&mapping->mmap_tree, off, off); v;
		     v = vma_interval_tree_iter_next(v, off, off)) {
			unsigned long addr = v->region_start + ((off - v->page_offset) << PAGE_SHIFT);
			if (addr >= at && addr < at + 16 * P)
				first++;
			else if (addr >= at + 0x100000 && addr < at + 0x100000 + 8 * P)
				second++;
			else
				other++;
		}
		i_mmap_unlock_read(mapping);
		bad += first != (off < 16 && mapped_by_first(off) ? 1u : 0u);
		bad += second != (mapped_by_second(off) ? 1u : 0u);
		bad += other;
	}
	KEXPECT_EQ(t, bad, 0u);
	// The filled hole merged with its neighbours: 0-9 is one region.
	vm_area_struct *v = find_vma(x.mm, at);
	KEXPECT_EQ(t, v->region_end, at + 9 * P);
	KEXPECT_EQ(t, vm_munmap(at, 16 * P), 0);
	KEXPECT_EQ(t, vm_munmap(at + 0x100000, 8 * P), 0);
	KEXPECT_FALSE(t, mapping_mapped(mapping));
}

// Truncating a mapped file removes its entries past the new end from every
// address space, private copies included, before the pages leave the
// cache; faults there are bus errors; the page holding the end stays.
void truncate_unmaps_mapped_pages(ktest *t)
{
	rmap_fixture x("/rmap-ktest-trunc");
	KASSERT_TRUE(t, x.ok());
	KASSERT_TRUE(t, x.fill(4));
	unsigned long s = x.map_file(at, 4 * P, PROT_READ | PROT_WRITE, MAP_SHARED);
	unsigned long q = x.map_file(at + 0x200000, 4 * P, PROT_READ | PROT_WRITE, MAP_PRIVATE);
	KASSERT_EQ(t, s, at);
	KASSERT_EQ(t, q, at + 0x200000);
	u32 v = 0;
	for (unsigned long i = 0; i < 4; i++) {
		KEXPECT_EQ(t, read_u32(s + i * P, &v), 0);
		KEXPECT_EQ(t, v, (u32)(i << 16));
		KEXPECT_EQ(t, read_u32(q + i * P, &v), 0);
	}
	// A private copy of page 3 and one of page 0.
	KEXPECT_EQ(t, write_u32(q + 3 * P, 77), 0);
	KEXPECT_EQ(t, write_u32(q, 78), 0);
	mm_struct *child = dup_mm(current, x.mm);
	KASSERT_TRUE(t, child);
	page *p0 = page_at(x.mm, s);
	KASSERT_TRUE(t, p0);
	KEXPECT_TRUE(t, page_at(child, s + 2 * P) == nullptr);	// shared file pages are faulted again

	KEXPECT_EQ(t, vfs_truncate(&x.f->path, P + 10), 0);
	for (unsigned long i = 2; i < 4; i++) {
		KEXPECT_EQ(t, entry_of(x.mm, s + i * P), 0ull);
		KEXPECT_EQ(t, entry_of(x.mm, q + i * P), 0ull);
		KEXPECT_EQ(t, entry_of(child, q + i * P), 0ull);
	}
	KEXPECT_EQ(t, page_at(x.mm, s), p0);
	KEXPECT_EQ(t, page_mapcount(p0), 1);
	KEXPECT_EQ(t, read_u32(q, &v), 0);
	KEXPECT_EQ(t, v, 78u);	// a private copy inside the file stays
	// Beyond the end: bus errors, for the user copy and the handler.
	KEXPECT_EQ(t, read_u32(s + 2 * P, &v), -EFAULT);
	KEXPECT_EQ(t, read_u32(q + 3 * P, &v), -EFAULT);
	down_read(&x.mm->mmap_lock);
	vm_area_struct *vma = find_vma(x.mm, s);
	vm_fault_t r = handle_mm_fault(vma, s + 3 * P, 0, nullptr);
	if (!(r & VM_FAULT_AGAIN))
		up_read(&x.mm->mmap_lock);
	KEXPECT_TRUE(t, r & VM_FAULT_BUS);
	KEXPECT_EQ(t, read_u32(s + P + 4, &v), 0);
	KEXPECT_EQ(t, v, (1u << 16) | 1);
	KEXPECT_EQ(t, mm_counter_read(child, MM_ANONPAGES), 1);
	mmput(child);
}

// folio_mkclean write-protects and cleans the shared mappings of a page
// (private ones are left), folio_referenced clears and counts the accessed
// bits, and try_to_unmap removes a file page from every region.
void clean_referenced_and_unmap_file_pages(ktest *t)
{
	rmap_fixture x("/rmap-ktest-clean");
	KASSERT_TRUE(t, x.ok());
	KASSERT_TRUE(t, x.fill(2));
	fault_around_pages = 1;
	unsigned long s1 = x.map_file(at, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED);
	unsigned long s2 = x.map_file(at + 0x100000, 2 * P, PROT_READ | PROT_WRITE, MAP_SHARED);
	unsigned long q = x.map_file(at + 0x200000, 2 * P, PROT_READ, MAP_PRIVATE);
	KASSERT_EQ(t, s2, at + 0x100000);
	KASSERT_EQ(t, q, at + 0x200000);
	u32 v;
	KEXPECT_EQ(t, write_u32(s1 + P, 5), 0);
	KEXPECT_EQ(t, write_u32(s2 + P, 6), 0);
	KEXPECT_EQ(t, read_u32(q + P, &v), 0);
	KEXPECT_EQ(t, v, 6u);
	page *p = page_at(x.mm, s1 + P);
	KASSERT_TRUE(t, p && page_at(x.mm, s2 + P) == p && page_at(x.mm, q + P) == p);
	KEXPECT_EQ(t, page_mapcount(p), 3);

	folio *f = page_folio(p);
	folio_get(f);
	folio_lock(f);
	KEXPECT_EQ(t, folio_mkclean(f), 2);
	const unsigned long shared[] = {s1 + P, s2 + P};
	for (unsigned long a : shared)
		KEXPECT_EQ(t, entry_of(x.mm, a) & (_PAGE_RW | _PAGE_DIRTY), 0ull);
	KEXPECT_EQ(t, folio_mkclean(f), 0);
	// A write faults (the file hears of it with the folio locked) and
	// makes the entry writable again.
	folio_unlock(f);
	KEXPECT_EQ(t, write_u32(s1 + P, 7), 0);
	KEXPECT_TRUE(t, entry_of(x.mm, s1 + P) & _PAGE_RW);

	unsigned long flags = 0;
	KEXPECT_EQ(t, folio_referenced(f, false, &flags), 3);
	KEXPECT_TRUE(t, flags & REGION_SHARED);
	KEXPECT_EQ(t, folio_referenced(f, false, &flags), 0);
	// Cleared accessed bits are not flushed: drop the stale translations.
	flush_tlb_mm(x.mm);
	KEXPECT_EQ(t, read_u32(s2 + P, &v), 0);
	KEXPECT_EQ(t, folio_referenced(f, false, &flags), 1);

	folio_lock(f);
	KEXPECT_TRUE(t, try_to_unmap(p));
	KEXPECT_EQ(t, page_mapcount(p), 0);
	const unsigned long all[] = {s1 + P, s2 + P, q + P};
	for (unsigned long a : all)
		KEXPECT_EQ(t, entry_of(x.mm, a), 0ull);
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_FILEPAGES), 0);
	folio_unlock(f);
	folio_put(f);
	// The data is still in the cache: a read faults it back.
	KEXPECT_EQ(t, read_u32(s2 + P, &v), 0);
	KEXPECT_EQ(t, v, 7u);
}

// Non-present entries: swap entries round-trip through the entry format
// with the offset inverted, the exclusive bit does not disturb them, and
// migration and marker entries are told apart from swap areas.
void swap_entries_round_trip(ktest *t)
{
	struct row {
		unsigned int type;
		unsigned long offset;
	};
	const row rows[] = {
		{0, 1}, {0, 0x3ffffff}, {1, 0x12345}, {27, 0x2000000}, {SWP_MIGRATION_READ, 0xfffff},
		{SWP_MIGRATION_READ_EXCLUSIVE, 0x800}, {SWP_MIGRATION_WRITE, 0xffffff}, {SWP_PTE_MARKER, PTE_MARKER_POISONED},
	};
	for (const row &r : rows) {
		swap_entry e = swp_entry(r.type, r.offset);
		KEXPECT_EQ(t, swp_type(e), r.type);
		KEXPECT_EQ(t, swp_offset(e), r.offset);
		KEXPECT_EQ(t, e.val >> 31, 0u);
		pteval_t v = swp_entry_to_pte(e);
		KEXPECT_TRUE(t, is_swap_pte(v));
		KEXPECT_EQ(t, v & (_PAGE_PRESENT | _PAGE_PROTNONE | _PAGE_SWP_EXCLUSIVE), 0ull);
		KEXPECT_EQ(t, (unsigned int)(v >> 59), r.type);
		// Bits 9-58 hold the offset's complement.
		KEXPECT_EQ(t, (~v >> 9) & 0x3ffffffull, (u64)r.offset);
		KEXPECT_EQ(t, pte_to_swp_entry(v).val, e.val);
		KEXPECT_EQ(t, pte_to_swp_entry(pte_swp_mkexclusive(v)).val, e.val);
		KEXPECT_TRUE(t, pte_swp_exclusive(pte_swp_mkexclusive(v)));
		KEXPECT_EQ(t, non_swap_entry(e), r.type >= MAX_SWAPFILES);
		KEXPECT_EQ(t, is_migration_entry(e), r.type >= 28 && r.type <= 30);
		KEXPECT_EQ(t, is_pte_marker_entry(e), r.type == 31);
	}
	KEXPECT_TRUE(t, is_writable_migration_entry(make_writable_migration_entry(5)));
	KEXPECT_EQ(t, swp_offset_pfn(make_readable_exclusive_migration_entry(0x12345)), 0x12345ul);
	KEXPECT_TRUE(t, is_poisoned_marker(make_pte_marker(PTE_MARKER_POISONED)));
	KEXPECT_FALSE(t, is_poisoned_marker(make_pte_marker(PTE_MARKER_UFFD_WP)));
	// Empty, present and no-access entries are not swap entries.
	KEXPECT_FALSE(t, is_swap_pte(0));
	KEXPECT_FALSE(t, is_swap_pte(_PAGE_ACCESSED | _PAGE_DIRTY));
	KEXPECT_FALSE(t, is_swap_pte(0x1000 | _PAGE_PRESENT));
	KEXPECT_FALSE(t, is_swap_pte(0x1000 | _PAGE_PROTNONE));
}

// Faults on non-present entries by kind: a poisoned marker is a poison
// error, another marker and a swap entry without a swap area are bus
// errors; a fork copies a poisoned marker and drops the others; teardown
// clears them all.
void faults_on_non_present_entries(ktest *t)
{
	rmap_fixture x;
	KASSERT_TRUE(t, x.ok());
	unsigned long a = map_anon(at, 4 * P);
	KASSERT_EQ(t, a, at);
	KEXPECT_EQ(t, write_u32(a, 1), 0);	// the table and an anon_vma
	u64 *pmd = mm_find_pmd(x.mm, a);
	KASSERT_TRUE(t, pmd);
	u64 *table = (u64 *)kmap_local_page(pfn_to_page((unsigned long)((*pmd & PTE_PFN_MASK) >> 12)));
	table[1] = make_pte_marker(PTE_MARKER_POISONED);
	table[2] = make_pte_marker(PTE_MARKER_UFFD_WP);
	table[3] = swp_entry_to_pte(swp_entry(3, 9));
	kunmap_local(table);
	add_mm_counter(x.mm, MM_SWAPENTS, 1);
	flush_tlb_mm(x.mm);
	struct {
		unsigned long addr;
		vm_fault_t want;
	} cases[] = {{a + P, VM_FAULT_POISON}, {a + 2 * P, VM_FAULT_BUS}, {a + 3 * P, VM_FAULT_BUS}};
	for (auto &c : cases) {
		down_read(&x.mm->mmap_lock);
		vm_fault_t r = handle_mm_fault(find_vma(x.mm, c.addr), c.addr, 0, nullptr);
		if (!(r & VM_FAULT_AGAIN))
			up_read(&x.mm->mmap_lock);
		KEXPECT_EQ(t, r & VM_FAULT_ANY_ERROR, c.want);
	}
	mm_struct *child = dup_mm(current, x.mm);
	KASSERT_TRUE(t, child);
	KEXPECT_TRUE(t, is_poisoned_marker(entry_of(child, a + P)));
	KEXPECT_EQ(t, entry_of(child, a + 2 * P), 0ull);
	KEXPECT_EQ(t, entry_of(child, a + 3 * P), swp_entry_to_pte(swp_entry(3, 9)));
	KEXPECT_EQ(t, mm_counter_read(child, MM_SWAPENTS), 1);
	mmput(child);
	// Teardown warns about markers it does not know: take this one out.
	table = (u64 *)kmap_local_page(pfn_to_page((unsigned long)((*pmd & PTE_PFN_MASK) >> 12)));
	table[2] = 0;
	kunmap_local(table);
	KEXPECT_EQ(t, vm_munmap(a, 4 * P), 0);
	KEXPECT_EQ(t, mm_counter_read(x.mm, MM_SWAPENTS), 0);
}

} // namespace

KTEST_SUITE(rmap, KTEST_CASE(fork_builds_a_family), KTEST_CASE(last_user_takes_the_page),
	    KTEST_CASE(orphaned_anon_vma_is_reused),
	    KTEST_CASE(file_tree_follows_splits_and_merges), KTEST_CASE(truncate_unmaps_mapped_pages),
	    KTEST_CASE(clean_referenced_and_unmap_file_pages), KTEST_CASE(swap_entries_round_trip),
	    KTEST_CASE(faults_on_non_present_entries));
