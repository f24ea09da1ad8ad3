// A bare user address space (see asm/user_space.h).
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/irqflags.h>
#include <omvek/mm.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/tlbflush.h>
#include <asm/user_space.h>

static constexpr u64 user_table_bits = _PAGE_PRESENT | _PAGE_RW | _PAGE_USER;

int user_space_init(user_space *us)
{
	memset(us, 0, sizeof(*us));
	mt_init_flags(&us->mm.region_tree, MT_TRACK_GAPS | MT_RCU | MT_LOCK_EXTERNAL);
	init_rwsem(&us->mm.mmap_lock);
	spin_lock_init(&us->mm.table_lock);
	INIT_LIST_HEAD(&us->mm.swap_mm_link);
	// Never torn down through mmput: the loads hold the only users.
	atomic_set(&us->mm.user_count, 1);
	atomic_set(&us->mm.hold_count, 1);
	us->mm.page_dir = pgd_alloc(&us->mm);
	return us->mm.page_dir ? 0 : -ENOMEM;
}

void *user_space_map(user_space *us, unsigned long addr)
{
	if ((addr & (PAGE_SIZE - 1)) || !access_ok((const void __user *)addr, PAGE_SIZE) ||
	    us->npages == user_space::max_pages)
		return nullptr;
	u64 top = us->mm.page_dir[addr >> 30];
	u64 *pmd = (u64 *)__va((unsigned long)(top & PTE_PFN_MASK)) + ((addr >> 21) & 511);
	if (!*pmd) {
		if (us->ntables == user_space::max_tables)
			return nullptr;
		u64 *pte = pte_alloc_one_kernel(&us->mm);
		if (!pte)
			return nullptr;
		us->tables[us->ntables++] = pte;
		*pmd = (u64)__pa(pte) | user_table_bits;
	}
	u64 *pte = (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK)) + ((addr >> 12) & 511);
	if (*pte)
		return nullptr;
	page *p = alloc_page(GFP_KERNEL | __GFP_ZERO);
	if (!p)
		return nullptr;
	us->pages[us->npages] = p;
	us->addrs[us->npages++] = addr;
	*pte = page_to_phys(p) | user_table_bits;
	return lowmem_page_address(p);
}

void user_space_load(user_space *us)
{
	unsigned long flags;
	local_irq_save(flags);
	// The task runs on it from now on: a context switch loads it again.
	us->prev_mm = current->mm;
	mmget(&us->mm);
	current->mm = &us->mm;
	switch_mm_irqs_off(nullptr, &us->mm, current);
	us->loaded = true;
	local_irq_restore(flags);
}

void user_space_unload(user_space *us)
{
	unsigned long flags;
	local_irq_save(flags);
	if (current->mm == &us->mm) {
		current->mm = us->prev_mm;
		atomic_dec(&us->mm.user_count);
	}
	switch_mm_irqs_off(nullptr, current->mm ? current->mm : &init_mm, current);
	us->loaded = false;
	local_irq_restore(flags);
}

void user_space_destroy(user_space *us)
{
	if (!us->mm.page_dir)
		return;
	if (us->loaded)
		user_space_unload(us);
	tlb_drop_lazy_mm(&us->mm);
	for (unsigned int i = 0; i < us->npages; i++)
		__free_page(us->pages[i]);
	for (unsigned int i = 0; i < us->ntables; i++)
		pte_free_kernel(&us->mm, us->tables[i]);
	// The middle entries still point at the freed tables; clear them so
	// the directory's own teardown sees empty directories.
	for (unsigned int i = 0; i < 3; i++) {
		u64 top = us->mm.page_dir[i];
		if (top)
			memset(__va((unsigned long)(top & PTE_PFN_MASK)), 0, PAGE_SIZE);
	}
	pgd_free(&us->mm, us->mm.page_dir);
	us->mm.page_dir = nullptr;
}
