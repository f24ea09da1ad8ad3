// mincore: one byte per page of a range, 1 when the page is resident.
#include <omvek/kernel.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/gfp.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mnt_idmapping.h>
#include <omvek/mount.h>
#include <omvek/string.h>
#include <omvek/usercopy.h>
#include <omvek/namei.h>
#include <omvek/pagemap.h>
#include <omvek/pagewalk.h>
#include <omvek/sched.h>
#include <omvek/swapops.h>
#include <omvek/uaccess.h>
#include <asm/pgtable.h>
#include <asm/ptrace.h>

static constexpr unsigned long user_top = 0xc0000000ul;

// Whether the page cache of mapping holds an up-to-date folio at index.
static unsigned char mincore_page(address_space *mapping, unsigned long index)
{
	folio *f = filemap_get_folio(mapping, index);
	if (IS_ERR_OR_NULL(f))
		return 0;
	unsigned char present = folio_test_uptodate(f);
	folio_put(f);
	return present;
}

static void mincore_unmapped_range(vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;
	if (!vma->file) {
		memset(vec, 0, nr);
		return;
	}
	unsigned long pgoff = vma->page_offset + ((addr - vma->region_start) >> PAGE_SHIFT);
	for (unsigned long i = 0; i < nr; i++)
		vec[i] = mincore_page(vma->file->mapping, pgoff + i);
}

// A region whose residency the caller may learn: anonymous ones always,
// special mappings never, file regions when the caller owns the file or
// could open it for writing (residency of others' files leaks what they
// read).
static bool can_do_mincore(vm_area_struct *vma)
{
	if (vma_is_anonymous(vma))
		return true;
	if (!vma->file)
		return false;
	inode *ino = file_inode(vma->file);
	mnt_idmap *idmap = vma->file->path.mnt ? vma->file->path.mnt->idmap : &nop_mnt_idmap;
	return inode_owner_or_capable(idmap, ino) || !inode_permission(idmap, ino, PERM_WRITE);
}

// Fills vec for [addr, end) of one region; mmap_lock is held for reading.
static void mincore_range(vm_area_struct *vma, unsigned long addr, unsigned long end, unsigned char *vec)
{
	mm_struct *mm = vma->owner_mm;
	while (addr < end) {
		unsigned long next = (addr + PMD_SIZE) & PMD_MASK;
		if (!next || next > end)
			next = end;
		u64 *pmd = mm_find_pmd(mm, addr);
		spinlock_t *ptl;
		u64 *pte = pmd && READ_ONCE(*pmd) ? __pte_offset_map_lock(mm, pmd, addr, &ptl) : nullptr;
		if (!pte) {
			mincore_unmapped_range(vma, addr, next, vec);
		} else {
			u64 *p = pte;
			for (unsigned long a = addr; a < next; a += PAGE_SIZE, p++, vec++) {
				u64 v = READ_ONCE(*p);
				if (!(v & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY))) {
					mincore_unmapped_range(vma, a, a + PAGE_SIZE, vec);
				} else if (v & (_PAGE_PRESENT | _PAGE_PROTNONE)) {
					*vec = 1;
				} else {
					// stand-in(mm): the swap cache; a page out on a
					// real swap entry is never resident yet, while
					// migration and marker entries count as present.
					swap_entry e = pte_to_swp_entry(v);
					*vec = non_swap_entry(e) ? 1 : 0;
				}
			}
			pte_unmap_unlock(pte, ptl);
			vec -= (next - addr) >> PAGE_SHIFT;
		}
		vec += (next - addr) >> PAGE_SHIFT;
		addr = next;
	}
}

static long do_mincore_range(unsigned long start, size_t len, unsigned char __user *uvec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (start > user_top || len > user_top - start)
		return -ENOMEM;
	unsigned long pages = (len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	if (pages && !access_ok(uvec, pages))
		return -EFAULT;
	unsigned char *tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;
	mm_struct *mm = current->mm;
	long ret = 0;
	while (pages) {
		unsigned long round = min(pages, PAGE_SIZE);
		down_read(&mm->mmap_lock);
		vm_area_struct *vma = vma_lookup(mm, start);
		if (!vma) {
			up_read(&mm->mmap_lock);
			ret = -ENOMEM;
			break;
		}
		unsigned long end = min(vma->region_end, start + (round << PAGE_SHIFT));
		round = (end - start) >> PAGE_SHIFT;
		if (!can_do_mincore(vma))
			memset(tmp, 1, round);
		else
			mincore_range(vma, start, end, tmp);
		up_read(&mm->mmap_lock);
		if (copy_to_user(uvec, tmp, round)) {
			ret = -EFAULT;
			break;
		}
		pages -= round;
		uvec += round;
		start += round << PAGE_SHIFT;
	}
	free_page((unsigned long)tmp);
	return ret;
}

long __ia32_sys_mincore(entry_register_frame *regs)
{
	return do_mincore_range(regs->bx, regs->cx, (unsigned char __user *)regs->dx);
}
