// Choosing page-table isolation from the boot options, and the user view
// of a directory: user space and the entry state, nothing else of the kernel.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/gfp.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>
#include <asm/cpufeature.h>
#include <asm/desc.h>
#include <asm/entry_stack.h>
#include <asm/pgalloc.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/pti.h>
#include <asm/sections.h>

namespace {

#define PTI "Kernel/User page tables isolation: "

void tc_boottime_choice(ktest *t)
{
	static const struct {
		const char *cmdline;
		bool flaw, on;
		const char *said;	// null: nothing logged
	} cases[] = {
		{"console=ttyS0", false, false, nullptr},
		{"console=ttyS0", true, true, nullptr},
		{"pti=off", true, false, PTI "disabled on command line."},
		{"pti=off", false, false, nullptr},
		{"pti=on", false, true, PTI "force enabled on command line."},
		{"pti=on", true, true, nullptr},
		{"pti=auto nopti", true, true, nullptr},
		{"pti=auto", false, false, nullptr},
		{"nopti", true, false, PTI "disabled on command line."},
		{"pti=maybe nopti", true, false, PTI "disabled on command line."},
		{"mitigations=off", true, false, PTI "disabled on command line."},
		{"mitigations=auto", true, true, nullptr},
	};
	for (const auto &c : cases) {
		u64 mark = ktest_log_mark();
		KEXPECT_EQ(t, pti_choose(c.cmdline, c.flaw), c.on);
		if (c.said)
			KEXPECT_TRUE(t, ktest_log_has(mark, c.said));
		else
			KEXPECT_FALSE(t, ktest_log_has(mark, PTI));
	}
}

// A range the user view must map: the same frames as the kernel's.
bool user_view_maps(u64 *pgd, unsigned long start, unsigned long end)
{
	for (unsigned long a = start & PAGE_MASK; a < end; a += PAGE_SIZE) {
		u64 user = pti_user_view_entry(pgd, a);
		u64 kernel = pti_kernel_view_entry(a);
		if (!(user & _PAGE_PRESENT) || (user & PTE_PFN_MASK) != (kernel & PTE_PFN_MASK))
			return false;
	}
	return true;
}

void tc_user_view_of_a_new_directory(ktest *t)
{
	if (!boot_cpu_has(cap_pti))
		KTEST_SKIP(t, "page-table isolation is off");
	u64 *pgd = pgd_alloc(&init_mm);
	KASSERT_TRUE(t, pgd != nullptr);
	KEXPECT_EQ(t, (unsigned long)__pa(pgd) & (2 * PAGE_SIZE - 1), 0ul);
	u64 *user = pti_user_pgd(pgd);
	for (unsigned int i = 0; i < 3; i++)
		KEXPECT_EQ(t, user[i], pgd[i]);

	// What the processor and the entry code touch before and after the
	// CR3 switch.
	KEXPECT_TRUE(t, user_view_maps(pgd, (unsigned long)__entry_text_start,
				       (unsigned long)__entry_text_end));
	struct __packed {
		u16 limit;
		u32 base;
	} idtr;
	__asm__ __volatile__("sidt %0" : "=m"(idtr));
	KEXPECT_TRUE(t, user_view_maps(pgd, idtr.base, idtr.base + idtr.limit + 1));
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		unsigned long gdt = (unsigned long)cpu_gdt_table(cpu);
		unsigned long tss = (unsigned long)&per_cpu(cpu_tss_rw, cpu);
		unsigned long stack = (unsigned long)&per_cpu(cpu_entry_stack, cpu);
		KEXPECT_TRUE(t, user_view_maps(pgd, gdt, gdt + sizeof(gdt_table)));
		KEXPECT_TRUE(t, user_view_maps(pgd, tss, tss + sizeof(tss_struct)));
		KEXPECT_TRUE(t, user_view_maps(pgd, stack, stack + sizeof(entry_stack_page)));
	}

	// The rest of the kernel is not there: the heap, vmalloc space, task
	// stacks, ordinary kernel text and the direct map's top.
	void *heap = kmalloc(64, GFP_KERNEL);
	void *vm = vmalloc(PAGE_SIZE);
	const unsigned long absent[] = {
		(unsigned long)heap,
		(unsigned long)vm,
		(unsigned long)current->stack,
		(unsigned long)&tc_boottime_choice,
		(unsigned long)&init_mm,
		(unsigned long)high_memory - PAGE_SIZE,
	};
	for (unsigned long a : absent) {
		KEXPECT_TRUE(t, pti_kernel_view_entry(a) & _PAGE_PRESENT);
		KEXPECT_EQ(t, pti_user_view_entry(pgd, a), 0ull);
	}
	vfree(vm);
	kfree(heap);
	pgd_free(&init_mm, pgd);
}

// A top entry for user space shows up in both views, no-execute only in the
// kernel's; the kernel quarter and entries marked to stay out are not copied.
void tc_top_entry_mirroring(ktest *t)
{
	if (!boot_cpu_has(cap_pti))
		KTEST_SKIP(t, "page-table isolation is off");
	u64 *pgd = (u64 *)__get_free_pages(GFP_KERNEL | __GFP_ZERO, 1);
	KASSERT_TRUE(t, pgd != nullptr);
	u64 *user = pti_user_pgd(pgd);
	const u64 nx = (__supported_pte_mask & _PAGE_NX) ? _PAGE_NX : 0;
	static const struct {
		unsigned int slot;
		u64 entry;
		bool mirrored;
		bool gets_nx;
	} cases[] = {
		{0, 0x1000 | _PAGE_PRESENT, true, false},
		{1, 0x2000 | _PAGE_PRESENT | _PAGE_USER, true, true},
		{2, 0x3000 | _PAGE_USER, true, false},
		{2, 0x4000 | _PAGE_PRESENT | _PAGE_USER | _PAGE_NOPTISHADOW, false, false},
		{3, 0x5000 | _PAGE_PRESENT | _PAGE_USER, false, false},
	};
	for (const auto &c : cases) {
		user[c.slot] = 0;
		u64 kernel = __pti_set_user_pgtbl(&pgd[c.slot], c.entry);
		KEXPECT_EQ(t, user[c.slot], c.mirrored ? c.entry : 0ull);
		KEXPECT_EQ(t, kernel, c.entry | (c.gets_nx ? nx : 0));
	}
	free_pages((unsigned long)pgd, 1);
}

} // namespace

KTEST_SUITE(pti, KTEST_CASE(tc_boottime_choice), KTEST_CASE(tc_user_view_of_a_new_directory),
	    KTEST_CASE(tc_top_entry_mirroring));
