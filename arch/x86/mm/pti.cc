// Page-table isolation: whether the processor runs user code on a second
// page directory that maps only user space and the few kernel pages
// needed to enter and leave the kernel, so that a processor that leaks
// kernel memory through speculation (the Meltdown flaw) has nothing to
// leak.
//
// The user view of a directory is the page right after it (directories are
// 8 KiB with isolation on): entries 0-2 are the process's own middle
// directories, entry 3 a middle directory shared by every user view that
// maps only what the processor touches before the entry code has switched
// CR3 back to the kernel view, and after the exit code switched to the user
// view: the entry text, and each processor's descriptor tables, task-state
// segment and entry stack.
//
// stand-in(arch/x86/mm): the per-processor entry area, a fixed
// region holding one processor's entry state that is cloned at the middle
// level; until it exists the entry state lies in the kernel image and is
// cloned page by page, also out of large kernel mappings.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <asm/cmdline.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/desc.h>
#include <asm/entry_stack.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <omvek/bug.h>
#include <omvek/gfp.h>
#include <omvek/mm.h>
#include <omvek/spinlock.h>

#define PTI_PREFIX "Kernel/User page tables isolation: "

enum class pti_mode { autosel, force_off, force_on };

static pti_mode pti_chosen = pti_mode::autosel;

bool pti_choose(const char *cmdline, bool has_meltdown)
{
	pti_chosen = pti_mode::autosel;
	char arg[5];
	int len = cmdline_find_option(cmdline, "pti", arg, sizeof(arg));
	if (len > 0) {
		if (len == 3 && !strncmp(arg, "off", 3)) {
			pti_chosen = pti_mode::force_off;
			if (has_meltdown)
				pr_info(PTI_PREFIX "%s\n", "disabled on command line.");
			return false;
		}
		if (len == 2 && !strncmp(arg, "on", 2)) {
			pti_chosen = pti_mode::force_on;
			if (!has_meltdown)
				pr_info(PTI_PREFIX "%s\n", "force enabled on command line.");
			return true;
		}
		if (len == 4 && !strncmp(arg, "auto", 4))
			return has_meltdown;
	}
	// stand-in(kernel): the global switch of every processor-flaw
	// mitigation; the option "mitigations=off" is read here directly.
	char mit[4];
	bool mitigations_off = cmdline_find_option(cmdline, "mitigations", mit, sizeof(mit)) == 3 &&
			       !strncmp(mit, "off", 3);
	if (cmdline_find_option_bool(cmdline, "nopti") || mitigations_off) {
		pti_chosen = pti_mode::force_off;
		if (has_meltdown)
			pr_info(PTI_PREFIX "%s\n", "disabled on command line.");
		return false;
	}
	return has_meltdown;
}

void __init pti_check_boottime_disable(void)
{
	if (pti_choose(boot_command_line, boot_cpu_has_bug(bug_cpu_meltdown)))
		setup_force_cpu_cap(cap_pti);
}

static const char *const pcid_warning[] = {
	"************************************************************",
	"** WARNING! WARNING! WARNING! WARNING! WARNING! WARNING!  **",
	"**                                                        **",
	"** You are using 32-bit PTI on a 64-bit PCID-capable CPU. **",
	"** Your performance will increase dramatically if you     **",
	"** switch to a 64-bit kernel!                             **",
	"**                                                        **",
	"** WARNING! WARNING! WARNING! WARNING! WARNING! WARNING!  **",
	"************************************************************",
};

// The middle directory behind entry 3 of every user view.
static u64 pti_user_kernel_pmd[PTRS_PER_PMD] __aligned(PAGE_SIZE);
static DEFINE_SPINLOCK(pti_clone_lock);

u64 *pti_user_pgd(u64 *pgd)
{
	return pgd + PAGE_SIZE / sizeof(u64);
}

u64 __pti_set_user_pgtbl(u64 *pgdp, u64 entry)
{
	unsigned long slot = ((unsigned long)pgdp & (PAGE_SIZE - 1)) / sizeof(u64);
	if (!boot_cpu_has(cap_pti) || slot >= 3 || (entry & _PAGE_NOPTISHADOW))
		return entry;
	pti_user_pgd((u64 *)((unsigned long)pgdp & PAGE_MASK))[slot] = entry;
	// What user code may reach the kernel view never executes.
	if ((entry & (_PAGE_USER | _PAGE_PRESENT)) == (_PAGE_USER | _PAGE_PRESENT) &&
	    (__supported_pte_mask & _PAGE_NX))
		entry |= _PAGE_NX;
	return entry;
}

void pti_pgd_ctor(u64 *pgd)
{
	u64 *user = pti_user_pgd(pgd);
	for (unsigned int i = 0; i < 3; i++)
		user[i] = pgd[i];
	user[3] = (u64)__pa(pti_user_kernel_pmd) | _PAGE_PRESENT;
}

u64 *pti_user_pagetable_walk_pmd(unsigned long address)
{
	if (address < __PAGE_OFFSET) {
		WARN_ONCE(1, "attempt to walk user address\n");
		return nullptr;
	}
	u64 *user = pti_user_pgd(initial_page_table);
	if (!(user[pgd_index(address)] & _PAGE_PRESENT))
		set_pte_atomic_pae(&user[pgd_index(address)], (u64)__pa(pti_user_kernel_pmd) | _PAGE_PRESENT);
	return &pti_user_kernel_pmd[pmd_index(address)];
}

// The kernel's 4 KiB entry for a mapped kernel address, also read out of a
// 2 MiB mapping; 0 when it is not mapped.
static u64 kernel_pte_of(unsigned long address)
{
	u64 pgd = initial_page_table[pgd_index(address)];
	if (!(pgd & _PAGE_PRESENT))
		return 0;
	u64 pmd = ((u64 *)__va((unsigned long)(pgd & PTE_PFN_MASK)))[pmd_index(address)];
	if (!(pmd & _PAGE_PRESENT))
		return 0;
	if (pmd & _PAGE_PSE) {
		u64 prot = protval_large_2_4k(pmd & ~PMD_PFN_MASK_2M & ~_PAGE_PSE);
		return (pmd & PMD_PFN_MASK_2M) + (address & ~PMD_MASK & PAGE_MASK) + prot;
	}
	u64 *pte = (u64 *)__va((unsigned long)(pmd & PTE_PFN_MASK));
	return pte[pte_index(address)];
}

// Copies the kernel's entries for [start, end) into the user view page by
// page; a page that is not mapped or has no page table ends the walk with a
// warning.
static void pti_clone_pages(unsigned long start, unsigned long end)
{
	spin_lock_guard g(&pti_clone_lock);
	for (unsigned long addr = start & PAGE_MASK; addr < end && addr >= (start & PAGE_MASK);
	     addr += PAGE_SIZE) {
		u64 entry = kernel_pte_of(addr);
		if (!(entry & _PAGE_PRESENT)) {
			WARN_ONCE(1, "pti: kernel page %#lx not mapped\n", addr);
			return;
		}
		if (entry & _PAGE_USER) {
			WARN_ONCE(1, "attempt to walk to user pte\n");
			return;
		}
		u64 *pmd = pti_user_pagetable_walk_pmd(addr);
		if (!pmd)
			return;
		if (!(*pmd & _PAGE_PRESENT)) {
			unsigned long table = get_zeroed_page(GFP_ATOMIC);
			if (!table) {
				WARN_ONCE(1, "pti: no page table for %#lx\n", addr);
				return;
			}
			set_pte_atomic_pae(pmd, (u64)__pa(table) | _KERNPG_TABLE);
		}
		u64 *pte = (u64 *)__va((unsigned long)(*pmd & PTE_PFN_MASK));
		set_pte_atomic_pae(&pte[pte_index(addr)], entry);
	}
}

static void pti_clone_entry_text(void)
{
	pti_clone_pages((unsigned long)__entry_text_start, (unsigned long)__entry_text_end);
}

// What the processor and the entry code touch in the user view: the
// interrupt table, and per processor its descriptor table, task-state
// segment and entry stack.
static void pti_clone_entry_state(void)
{
	struct __packed {
		u16 limit;
		u32 base;
	} idtr;
	__asm__ __volatile__("sidt %0" : "=m"(idtr));
	pti_clone_pages(idtr.base, idtr.base + idtr.limit + 1);
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		unsigned long gdt = (unsigned long)cpu_gdt_table(cpu);
		pti_clone_pages(gdt, gdt + sizeof(gdt_table));
		unsigned long tss = (unsigned long)&per_cpu(cpu_tss_rw, cpu);
		pti_clone_pages(tss, tss + sizeof(tss_struct));
		unsigned long stack = (unsigned long)&per_cpu(cpu_entry_stack, cpu);
		pti_clone_pages(stack, stack + sizeof(entry_stack_page));
	}
}

u64 pti_user_view_entry(u64 *pgd, unsigned long address)
{
	u64 top = pti_user_pgd(pgd)[pgd_index(address)];
	if (!(top & _PAGE_PRESENT))
		return 0;
	u64 pmd = ((u64 *)__va((unsigned long)(top & PTE_PFN_MASK)))[pmd_index(address)];
	if (!(pmd & _PAGE_PRESENT))
		return 0;
	if (pmd & _PAGE_PSE)
		return pmd;
	return ((u64 *)__va((unsigned long)(pmd & PTE_PFN_MASK)))[pte_index(address)];
}

u64 pti_kernel_view_entry(unsigned long address)
{
	return kernel_pte_of(address);
}

void __init pti_init(void)
{
	if (!boot_cpu_has(cap_pti))
		return;
	pr_info(PTI_PREFIX "enabled\n");
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
	if (c & (1u << 17)) {
		pr_warn("\n");
		for (const char *line : pcid_warning)
			pr_warn("%s\n", line);
	}
	pti_user_pagetable_walk_pmd(__PAGE_OFFSET);
	pti_clone_entry_state();
	pti_clone_entry_text();
}

void pti_finalize(void)
{
	if (!boot_cpu_has(cap_pti))
		return;
	// Making the image read-only split and changed the kernel's entries
	// the first clones copied.
	pti_clone_entry_text();
	pti_clone_entry_state();
}
