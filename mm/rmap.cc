// The anonymous reverse map: which address spaces may map an anonymous
// page.
//
// stand-in(mm): anon_vma chains, interval trees and the walks that find
// and unmap or write-protect every mapping of a page. Until they exist a
// region's anon_vma is a reference-counted tag shared by the regions that
// may hold its pages (split pieces, merged neighbours, forked copies), and
// a page records its anon_vma in its mapping word and its map count.
#include <omvek/kernel.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/slab.h>

struct anon_vma {
	atomic_t refcount;
	anon_vma *root;
};

static anon_vma *anon_vma_alloc(void)
{
	anon_vma *av = (anon_vma *)kmalloc(sizeof(anon_vma), GFP_KERNEL);
	if (!av)
		return nullptr;
	atomic_set(&av->refcount, 1);
	av->root = av;
	return av;
}

static void put_anon_vma(anon_vma *av)
{
	if (atomic_dec_and_test(&av->refcount))
		kfree(av);
}

int anon_vma_prepare(vm_area_struct *vma)
{
	if (vma->anon)
		return 0;
	anon_vma *av = anon_vma_alloc();
	if (!av)
		return -ENOMEM;
	vma->anon = av;
	return 0;
}

void anon_vma_clone(vm_area_struct *dst, vm_area_struct *src)
{
	if (!src->anon || dst->anon == src->anon)
		return;
	atomic_inc(&src->anon->refcount);
	dst->anon = src->anon;
}

void unlink_anon_vmas(vm_area_struct *vma)
{
	if (!vma->anon)
		return;
	put_anon_vma(vma->anon);
	vma->anon = nullptr;
}

bool anon_vma_single_link(vm_area_struct *vma)
{
	return vma->anon && atomic_read(&vma->anon->refcount) == 1;
}

void page_add_new_anon_rmap(page *p, vm_area_struct *vma, unsigned long address)
{
	(void)address;
	atomic_set(&p->_mapcount, 0);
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
