// The anonymous reverse map: from an anonymous page to every region, and
// so every page-table entry, that may map it.
//
// Every region with anonymous pages is linked to one anon_vma through a
// chain record on the region's anon_links list; regions made from it by a
// split or a fork share it, so the regions of one anon_vma are all those
// that may hold its pages. A page records its anon_vma in its mapping word
// (tag PAGE_MAPPING_ANON) and its position in its index.
//
// stand-in(mm): per-fork anon_vma hierarchies with interval trees, the file
// reverse map, reference and dirty walks (folio_referenced, folio_mkclean)
// and migration; a fork's child shares its parent's anon_vma.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/list.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/pagewalk.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <asm/pgtable.h>

struct anon_vma {
	anon_vma *root;
	spinlock_t lock;	// guards chains
	atomic_t refcount;
	list_head chains;	// anon_vma_chain.av_link
};

struct anon_vma_chain {
	vm_area_struct *region;
	anon_vma *av;
	list_head same_region_link;	// on region->anon_links
	list_head av_link;		// on av->chains
};

static anon_vma *anon_vma_alloc(void)
{
	anon_vma *av = (anon_vma *)kmalloc(sizeof(anon_vma), GFP_KERNEL);
	if (!av)
		return nullptr;
	av->root = av;
	spin_lock_init(&av->lock);
	atomic_set(&av->refcount, 1);
	INIT_LIST_HEAD(&av->chains);
	return av;
}

static void put_anon_vma(anon_vma *av)
{
	if (atomic_dec_and_test(&av->refcount))
		kfree(av);
}

static void link_chain(anon_vma_chain *avc, vm_area_struct *vma, anon_vma *av)
{
	avc->region = vma;
	avc->av = av;
	list_add(&avc->same_region_link, &vma->anon_links);
	spin_lock_guard g(&av->lock);
	list_add_tail(&avc->av_link, &av->chains);
}

int anon_vma_prepare(vm_area_struct *vma)
{
	if (READ_ONCE(vma->anon))
		return 0;
	anon_vma *av = anon_vma_alloc();
	anon_vma_chain *avc = (anon_vma_chain *)kmalloc(sizeof(anon_vma_chain), GFP_KERNEL);
	if (!av || !avc) {
		kfree(av);
		kfree(avc);
		return -ENOMEM;
	}
	// Faults on one region may race here under the read lock: the first
	// to publish wins.
	mm_struct *mm = vma->owner_mm;
	bool won = false;
	{
		spin_lock_guard g(&mm->table_lock);
		if (!vma->anon) {
			link_chain(avc, vma, av);
			WRITE_ONCE(vma->anon, av);
			won = true;
		}
	}
	if (!won) {
		kfree(avc);
		kfree(av);
	}
	return 0;
}

void anon_vma_clone(vm_area_struct *dst, vm_area_struct *src)
{
	anon_vma *av = src->anon;
	// A copy made byte for byte carries src's pointer but no link yet.
	if (!av || !list_empty(&dst->anon_links))
		return;
	anon_vma_chain *avc = (anon_vma_chain *)kmalloc(sizeof(anon_vma_chain), GFP_KERNEL | __GFP_NOFAIL);
	atomic_inc(&av->refcount);
	link_chain(avc, dst, av);
	dst->anon = av;
}

void unlink_anon_vmas(vm_area_struct *vma)
{
	anon_vma_chain *avc, *n;
	list_for_each_entry_safe(avc, n, &vma->anon_links, same_region_link) {
		anon_vma *av = avc->av;
		{
			spin_lock_guard g(&av->lock);
			list_del(&avc->av_link);
		}
		list_del(&avc->same_region_link);
		kfree(avc);
		put_anon_vma(av);
	}
	vma->anon = nullptr;
}

bool anon_vma_single_link(vm_area_struct *vma)
{
	return vma->anon && list_is_singular(&vma->anon_links);
}

void page_add_new_anon_rmap(page *p, vm_area_struct *vma, unsigned long address)
{
	atomic_set(&p->_mapcount, 0);
	p->index = vma->page_offset + ((address - vma->region_start) >> PAGE_SHIFT);
	WRITE_ONCE(p->mapping, (address_space *)((unsigned long)vma->anon | PAGE_MAPPING_ANON));
	SetPageFlag(p, PG_mappedtodisk);	// exclusive to this mapping
}

void page_dup_anon_rmap(page *p)
{
	atomic_inc(&p->_mapcount);
}

void page_remove_rmap(page *p, vm_area_struct *vma)
{
	(void)vma;
	if (atomic_sub_return(1, &p->_mapcount) >= 0)
		return;
	// The last mapping is gone: an anonymous page forgets its anon_vma so
	// that it can go back to the allocator.
	if (PageAnon(p)) {
		WRITE_ONCE(p->mapping, nullptr);
		ClearPageFlag(p, PG_mappedtodisk);
	}
}

unsigned long page_address_in_vma(page *p, vm_area_struct *vma)
{
	if (p->index < vma->page_offset)
		return -EFAULT;
	unsigned long address = vma->region_start + ((p->index - vma->page_offset) << PAGE_SHIFT);
	if (address < vma->region_start || address >= vma->region_end)
		return -EFAULT;
	return address;
}

u64 *mm_find_pmd(mm_struct *mm, unsigned long address)
{
	u64 top = mm->page_dir[pgd_index(address)];
	if (!(top & _PAGE_PRESENT))
		return nullptr;
	return (u64 *)__va((unsigned long)(top & PTE_PFN_MASK)) + pmd_index(address);
}

void rmap_walk(page *p, bool (*fn)(page *p, vm_area_struct *vma, unsigned long address, void *arg),
	       void *arg)
{
	unsigned long mapping = (unsigned long)READ_ONCE(p->mapping);
	if (!(mapping & PAGE_MAPPING_ANON) || mapping == PAGE_MAPPING_ANON)
		return;
	anon_vma *av = (anon_vma *)(mapping & ~3ul);
	spin_lock_guard g(&av->lock);
	anon_vma_chain *avc;
	list_for_each_entry(avc, &av->chains, av_link) {
		unsigned long address = page_address_in_vma(p, avc->region);
		if (IS_ERR_VALUE(address))
			continue;
		if (!fn(p, avc->region, address, arg))
			break;
	}
}

// Clears the entry at address in vma when it maps p.
static bool unmap_one(page *p, vm_area_struct *vma, unsigned long address, void *arg)
{
	(void)arg;
	mm_struct *mm = vma->owner_mm;
	u64 *pmd = mm_find_pmd(mm, address);
	if (!pmd)
		return true;
	spinlock_t *ptl;
	u64 *pte = __pte_offset_map_lock(mm, pmd, address, &ptl);
	if (!pte)
		return true;
	u64 v = READ_ONCE(*pte);
	if ((v & _PAGE_PRESENT) && (v & PTE_PFN_MASK) == page_to_phys(p)) {
		ptep_clear_flush(vma, address, pte);
		add_mm_counter(mm, MM_ANONPAGES, -1);
		page_remove_rmap(p, vma);
		// The entry's reference; the caller holds its own.
		put_page_testzero(p);
	}
	pte_unmap_unlock(pte, ptl);
	return page_mapcount(p) > 0;
}

bool try_to_unmap(page *p)
{
	rmap_walk(p, unmap_one, nullptr);
	return page_mapcount(p) == 0;
}
