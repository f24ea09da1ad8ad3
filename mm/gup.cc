// Reaching user pages from the kernel: faulting ranges in and taking the
// pages behind user addresses.
//
// stand-in(mm): the fault-in calls probe one byte per page with the
// faulting user copy (the writeable form probes by reading); pinning takes
// an ordinary reference (no pin bias, no long-term pin accounting) and the
// lookup takes mmap_lock instead of walking the tables locklessly.
#include <omvek/mm.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/mm_types.h>
#include <omvek/pagemap.h>
#include <omvek/pagewalk.h>
#include <omvek/sched.h>
#include <asm/pgtable.h>

namespace {

size_t probe(const char __user *uaddr, size_t size)
{
	if (!size)
		return 0;
	unsigned long start = (unsigned long)uaddr;
	unsigned long end = start + size;
	if (end < start || end > 0xc0000000u)
		return size;
	unsigned long a = start;
	while (a < end) {
		char c;
		if (__copy_user_ll(&c, (const void *)a, 1))
			return end - a;
		a = (a & ~(PAGE_SIZE - 1)) + PAGE_SIZE;
	}
	return 0;
}

} // namespace

size_t fault_in_readable(const char __user *uaddr, size_t size)
{
	return probe(uaddr, size);
}

size_t fault_in_safe_writeable(const char __user *uaddr, size_t size)
{
	return probe(uaddr, size);
}

// Whether a forced write may go through an entry that is not writable: only
// to the private copy an earlier forced write fault made in a copy-on-write
// region that may be written but is not writable now (text under a
// debugger's breakpoint).
static bool can_follow_write_forced(vm_area_struct *vma, page *p)
{
	unsigned long f = vma->region_flags;
	if (f & (REGION_SHARED | REGION_MAY_SHARE | REGION_WRITE) || !(f & REGION_MAY_WRITE))
		return false;
	return p && PageAnon(p) && PageFlag(p, PG_mappedtodisk);
}

// The page mapped at addr, referenced, when the entry allows the access;
// null when a fault is needed first.
static page *follow_user_page(vm_area_struct *vma, unsigned long addr, bool write, bool force)
{
	mm_struct *mm = vma->owner_mm;
	u64 *pmd = mm_find_pmd(mm, addr);
	if (!pmd)
		return nullptr;
	spinlock_t *ptl;
	u64 *pte = __pte_offset_map_lock(mm, pmd, addr, &ptl);
	if (!pte)
		return nullptr;
	u64 v = *pte;
	page *p = nullptr;
	if ((v & _PAGE_PRESENT) && (!write || (v & _PAGE_RW) ||
				    (force && can_follow_write_forced(vma, vm_normal_page(vma, addr, v))))) {
		p = vm_normal_page(vma, addr, v);
		if (!p && ((v & PTE_PFN_MASK) >> PAGE_SHIFT) == zero_pfn)
			p = pfn_to_page(zero_pfn);
		if (p)
			get_page(p);
	}
	pte_unmap_unlock(pte, ptl);
	return p;
}

// Up to nr_pages pages of mm from start, faulting them in as needed;
// mm's mmap_lock is held for reading.
static int __get_user_pages(mm_struct *mm, unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
	bool write = gup_flags & FOLL_WRITE;
	bool force = gup_flags & FOLL_FORCE;
	int done = 0;
	for (; done < nr_pages; done++) {
		unsigned long addr = start + (unsigned long)done * PAGE_SIZE;
		if (addr < start || addr >= 0xc0000000ul)
			break;
		vm_area_struct *vma = find_vma(mm, addr);
		if (!vma || vma->region_start > addr)
			break;
		unsigned long need = write ? REGION_WRITE : REGION_READ;
		if (force)
			need = write ? REGION_MAY_WRITE : REGION_MAY_READ;
		if (!(vma->region_flags & need) || (vma->region_flags & (REGION_IO | REGION_PFN_MAP)))
			break;
		// A forced write into a shared mapping the owner may not write
		// would reach the file itself.
		if (write && force && !(vma->region_flags & REGION_WRITE) && !is_cow_mapping(vma->region_flags))
			break;
		page *p = follow_user_page(vma, addr, write, force);
		if (!p) {
			if (gup_flags & FOLL_NOFAULT)
				break;
			vm_fault_t ret = handle_mm_fault(vma, addr, write ? FLT_WRITE : 0, nullptr);
			if (ret & VM_FAULT_ANY_ERROR)
				break;
			p = follow_user_page(vma, addr, write, force);
			if (!p)
				break;
		}
		pages[done] = p;
	}
	return done ? done : -EFAULT;
}

static int get_user_pages_locked(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
	mm_struct *mm = current->mm;
	if (!mm || nr_pages <= 0 || (start & ~PAGE_MASK))
		return nr_pages == 0 ? 0 : -EFAULT;
	down_read(&mm->mmap_lock);
	int ret = __get_user_pages(mm, start, nr_pages, gup_flags, pages);
	up_read(&mm->mmap_lock);
	return ret;
}

int get_user_pages_remote(mm_struct *mm, unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
	if (nr_pages <= 0 || (start & ~PAGE_MASK))
		return nr_pages == 0 ? 0 : -EFAULT;
	return __get_user_pages(mm, start, nr_pages, gup_flags, pages);
}

int get_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
	return get_user_pages_locked(start, nr_pages, gup_flags, pages);
}

int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned int gup_flags, page **pages)
{
	return get_user_pages_locked(start, nr_pages, gup_flags, pages);
}

// ---------------------------------------------------------------------------
// Population.

// Whether vma allows the access population asks for: writes need a
// writable region (forced: one that may become writable privately), reads
// a readable one (forced: one that may be read).
static bool populate_allowed(const vm_area_struct *vma, bool write, bool force)
{
	unsigned long f = vma->region_flags;
	if (f & (REGION_IO | REGION_PFN_MAP))
		return false;
	if (write)
		return (f & REGION_WRITE) || (force && is_cow_mapping(f));
	return (f & REGION_READ) || (force && (f & REGION_MAY_READ));
}

// Faults in [start, end) of vma page by page; pages done, or an error when
// the first page already failed. mmap_lock is held for reading.
static long populate_range_of(vm_area_struct *vma, unsigned long start, unsigned long end, bool write, bool force)
{
	long done = 0;
	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE, done++) {
		page *p = follow_user_page(vma, addr, write, force);
		if (p) {
			folio_put(page_folio(p));
			continue;
		}
		vm_fault_t ret = handle_mm_fault(vma, addr, write ? FLT_WRITE : 0, nullptr);
		if (ret & VM_FAULT_ANY_ERROR) {
			if (done)
				return done;
			return (ret & VM_FAULT_OOM) ? -ENOMEM : -EFAULT;
		}
		cond_resched();
	}
	return done;
}

long populate_vma_page_range(vm_area_struct *vma, unsigned long start, unsigned long end, int *locked)
{
	(void)locked;
	unsigned long f = vma->region_flags;
	// Locking on fault needs nothing present now.
	if (f & REGION_LOCK_ON_FAULT)
		return (long)((end - start) >> PAGE_SHIFT);
	// Break copy-on-write of private writable regions now; shared ones are
	// not dirtied for nothing.
	bool write = (f & (REGION_WRITE | REGION_SHARED)) == REGION_WRITE;
	// Anything but an inaccessible region is populated whatever its
	// protection.
	bool force = f & REGION_ACCESS_FLAGS;
	if (!populate_allowed(vma, write, force))
		return -EFAULT;
	long ret = populate_range_of(vma, start, end, write, force);
	lru_add_drain_local();
	return ret;
}

int __mm_populate(unsigned long start, unsigned long len, bool ignore_errors)
{
	mm_struct *mm = current->mm;
	unsigned long end = start + len;
	int ret = 0;
	down_read(&mm->mmap_lock);
	for (unsigned long nstart = start; nstart < end;) {
		vm_area_struct *vma = find_vma_intersection(mm, nstart, end);
		if (!vma)
			break;
		unsigned long nend = min(end, vma->region_end);
		if (vma->region_flags & (REGION_IO | REGION_PFN_MAP)) {
			nstart = nend;
			continue;
		}
		nstart = max(nstart, vma->region_start);
		long got = populate_vma_page_range(vma, nstart, nend, nullptr);
		if (got < 0) {
			if (ignore_errors) {
				nstart = nend;
				continue;
			}
			ret = (int)got;
			break;
		}
		nstart += (unsigned long)got << PAGE_SHIFT;
		if (nstart < nend) {
			// The fault path stopped part-way: what is left could
			// not be faulted in.
			if (!ignore_errors) {
				ret = -EFAULT;
				break;
			}
			nstart = nend;
		}
	}
	up_read(&mm->mmap_lock);
	return ret;
}

int faultin_page_range(mm_struct *mm, unsigned long start, unsigned long end, bool write, int *locked)
{
	(void)locked;
	for (unsigned long addr = start; addr < end;) {
		vm_area_struct *vma = vma_lookup(mm, addr);
		if (!vma)
			return -ENOMEM;
		if (!populate_allowed(vma, write, false))
			return -EINVAL;
		unsigned long nend = min(end, vma->region_end);
		long got = populate_range_of(vma, addr, nend, write, false);
		if (got < 0)
			return (int)got;
		if (addr + ((unsigned long)got << PAGE_SHIFT) < nend)
			return -EFAULT;
		addr = nend;
	}
	lru_add_drain_local();
	return 0;
}
