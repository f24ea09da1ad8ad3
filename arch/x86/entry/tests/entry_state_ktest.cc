// The per-processor entry state: each online processor's task-state segment
// points at its own entry stack, whose trailer names that segment; the
// task register and the SYSENTER registers of this processor are set.
#include <omvek/ktest.h>
#include <omvek/percpu.h>
#include <omvek/sched.h>
#include <asm/desc.h>
#include <asm/entry_stack.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/syscall.h>

namespace {

void every_processor_has_its_entry_stack(ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		const tss_struct *tss = per_cpu_ptr_of(cpu_tss_rw, cpu);
		const entry_stack_page *es = per_cpu_ptr_of(cpu_entry_stack, cpu);
		KEXPECT_EQ(t, tss->x86_tss.sp0, (u32)(unsigned long)es + ENTRY_STACK_TOP);
		KEXPECT_EQ(t, tss->x86_tss.ss0, __KERNEL_DS);
		KEXPECT_TRUE(t, es->tss == tss);
		KEXPECT_EQ(t, tss->x86_tss.io_bitmap_base, IO_BITMAP_OFFSET_INVALID);
		// Loaded: the descriptor is a busy 32-bit TSS of ring 0.
		u64 d = cpu_gdt_table(cpu)->desc[GDT_ENTRY_TSS];
		KEXPECT_EQ(t, (d >> 40) & 0xff, 0x8b);
		KEXPECT_EQ(t, (u32)((d >> 16) & 0xffffff) | (u32)(d >> 56) << 24, (u32)(unsigned long)tss);
	}
}

void this_processor_enters_here(ktest *t)
{
	unsigned short tr;
	__asm__ __volatile__("str %0" : "=r"(tr));
	KEXPECT_EQ(t, tr, GDT_ENTRY_TSS * 8);
	const tss_struct *tss = this_cpu_ptr_of(cpu_tss_rw);
	// The running task's stack top is where a user entry's frame goes.
	KEXPECT_EQ(t, tss->x86_tss.sp1, (u32)current->thread.sp0);
	if (!boot_cpu_has(cap_sep))
		KTEST_SKIP(t, "no SYSENTER on this processor");
	KEXPECT_EQ(t, native_read_msr(MSR_IA32_SYSENTER_CS) & 0xffff, __KERNEL_CS);
	KEXPECT_EQ(t, native_read_msr(MSR_IA32_SYSENTER_ESP), (u64)tss->x86_tss.sp0);
	KEXPECT_EQ(t, native_read_msr(MSR_IA32_SYSENTER_EIP), (u64)(unsigned long)entry_SYSENTER_32);
}

} // namespace

KTEST_SUITE(entry_state,
	    KTEST_CASE(every_processor_has_its_entry_stack),
	    KTEST_CASE(this_processor_enters_here));
