// The x86 back end of hardware breakpoints: the debug-register encoding,
// the checks of a request, installing into DR0..DR3 and DR7, and turning a
// debug exception into breakpoint events.
#include <omvek/hw_breakpoint.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/notifier.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <asm/cpufeature.h>
#include <asm/debugreg.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/processor-flags.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

DEFINE_PER_CPU(unsigned long, cpu_dr7);
static DEFINE_PER_CPU(perf_event *[HBP_NUM], breakpoint_slots);
static DEFINE_PER_CPU(unsigned long[HBP_NUM], debug_address_copy);

static constexpr unsigned long task_size = 0xc0000000ul;

// The address-mask registers of the data-breakpoint extension.
static void amd_set_dr_addr_mask(unsigned long mask, int dr)
{
	if (!boot_cpu_has(cap_bpext))
		return;
	u32 msr = dr == 0 ? 0xc0011027u : 0xc0011019u + (u32)(dr - 1);
	wrmsr(msr, (u32)mask, 0);
}

unsigned long encode_dr7(int drnum, unsigned int len, unsigned int type)
{
	unsigned long bp_info = ((len | type) & 0xf) << (DR_CONTROL_SHIFT + drnum * DR_CONTROL_SIZE);
	return bp_info | (2ul << (drnum * 2)) | DR_GLOBAL_SLOWDOWN;
}

int decode_dr7(unsigned long dr7, int bpnum, unsigned int *len, unsigned int *type)
{
	unsigned int field = (unsigned int)(dr7 >> (DR_CONTROL_SHIFT + bpnum * DR_CONTROL_SIZE));
	*len = (field & 0xc) | 0x40;
	*type = (field & 0x3) | 0x80;
	return (int)((dr7 >> (bpnum * 2)) & 0x3);
}

int arch_bp_generic_fields(int x86_len, int x86_type, int *gen_len, int *gen_type)
{
	switch (x86_type) {
	case X86_BREAKPOINT_EXECUTE:
		if (x86_len != X86_BREAKPOINT_LEN_1)
			return -EINVAL;
		*gen_type = HW_BREAKPOINT_X;
		*gen_len = sizeof(long);
		return 0;
	case X86_BREAKPOINT_WRITE:
		*gen_type = HW_BREAKPOINT_W;
		break;
	case X86_BREAKPOINT_RW:
		*gen_type = HW_BREAKPOINT_W | HW_BREAKPOINT_R;
		break;
	default:
		return -EINVAL;
	}
	switch (x86_len) {
	case X86_BREAKPOINT_LEN_1:
		*gen_len = HW_BREAKPOINT_LEN_1;
		return 0;
	case X86_BREAKPOINT_LEN_2:
		*gen_len = HW_BREAKPOINT_LEN_2;
		return 0;
	case X86_BREAKPOINT_LEN_4:
		*gen_len = HW_BREAKPOINT_LEN_4;
		return 0;
	default:
		return -EINVAL;
	}
}

static int arch_bp_len(const arch_hw_breakpoint *hw)
{
	if (hw->mask)
		return (int)hw->mask + 1;
	switch (hw->len) {
	case X86_BREAKPOINT_LEN_1:
		return 1;
	case X86_BREAKPOINT_LEN_2:
		return 2;
	case X86_BREAKPOINT_LEN_4:
		return 4;
	default:
		WARN_ON_ONCE(1);
		return 0;
	}
}

bool arch_check_bp_in_kernelspace(const arch_hw_breakpoint *hw)
{
	unsigned long va = hw->address;
	int len = arch_bp_len(hw);
	return va >= task_size || va + (unsigned long)len - 1 >= task_size;
}

// Whether [start, end] overlaps [base, base + size).
static bool within_area(unsigned long start, unsigned long end, unsigned long base, unsigned long size)
{
	return end >= base && start < base + size;
}

// Data breakpoints on what the exception entry itself touches would fire
// inside the entry code: the processor's task-state segment and its copy
// of DR7.
// stand-in(arch/x86/kernel): the CPU entry area, the per-processor offset
// table and the descriptor tables are not separate areas in this layout;
// all of them lie in the kernel's half, which user breakpoints never reach.
static bool within_cpu_entry(unsigned long start, unsigned long end)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		if (within_area(start, end, (unsigned long)per_cpu_ptr_of(cpu_tss_rw, cpu), sizeof(tss_struct)))
			return true;
		if (within_area(start, end, (unsigned long)per_cpu_ptr_of(cpu_dr7, cpu), sizeof(unsigned long)))
			return true;
	}
	return false;
}

int hw_breakpoint_arch_parse(perf_event *bp, const perf_event_attr *attr, arch_hw_breakpoint *hw)
{
	(void)bp;
	unsigned long start = (unsigned long)attr->bp_addr;
	unsigned long end = start + (unsigned long)attr->bp_len - 1;
	if (attr->bp_addr >= 0x100000000ull || end < start || within_cpu_entry(start, end))
		return -EINVAL;
	hw->address = start;
	hw->mask = 0;
	switch (attr->bp_type) {
	case HW_BREAKPOINT_W:
		hw->type = X86_BREAKPOINT_WRITE;
		break;
	case HW_BREAKPOINT_W | HW_BREAKPOINT_R:
		hw->type = X86_BREAKPOINT_RW;
		break;
	case HW_BREAKPOINT_X:
		// No instruction breakpoints in kernel code.
		if (start >= task_size)
			return -EINVAL;
		hw->type = X86_BREAKPOINT_EXECUTE;
		if (attr->bp_len != sizeof(long))
			return -EINVAL;
		hw->len = X86_BREAKPOINT_LEN_1;
		return 0;
	default:
		return -EINVAL;
	}
	unsigned long align;
	switch (attr->bp_len) {
	case HW_BREAKPOINT_LEN_1:
		hw->len = X86_BREAKPOINT_LEN_1;
		align = 0;
		break;
	case HW_BREAKPOINT_LEN_2:
		hw->len = X86_BREAKPOINT_LEN_2;
		align = 1;
		break;
	case HW_BREAKPOINT_LEN_4:
		hw->len = X86_BREAKPOINT_LEN_4;
		align = 3;
		break;
	default: {
		// A range: a power of two at an address that is a multiple of it.
		u64 len = attr->bp_len;
		if (!len || (len & (len - 1)) || (attr->bp_addr & (len - 1)))
			return -EINVAL;
		if (!boot_cpu_has(cap_bpext))
			return -EOPNOTSUPP;
		hw->mask = (unsigned long)len - 1;
		hw->len = X86_BREAKPOINT_LEN_1;
		align = hw->mask;
		break;
	}
	}
	if (hw->address & align)
		return -EINVAL;
	return 0;
}

int arch_install_hw_breakpoint(perf_event *bp)
{
	arch_hw_breakpoint *info = counter_arch_bp(bp);
	perf_event **slots = *this_cpu_ptr_of(breakpoint_slots);
	int i;
	for (i = 0; i < HBP_NUM; i++) {
		if (!slots[i]) {
			slots[i] = bp;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return -EBUSY;
	set_debugreg_addr(i, info->address);
	(*this_cpu_ptr_of(debug_address_copy))[i] = info->address;
	// The copy first: NMI code that saves DR7 must never miss an armed one.
	unsigned long dr7 = this_cpu_read(cpu_dr7) | encode_dr7(i, info->len, info->type);
	*this_cpu_ptr_of(cpu_dr7) = dr7;
	barrier();
	set_debugreg7(dr7 | DR7_ALWAYS_ONE);
	if (info->mask)
		amd_set_dr_addr_mask(info->mask, i);
	return 0;
}

void arch_uninstall_hw_breakpoint(perf_event *bp)
{
	arch_hw_breakpoint *info = counter_arch_bp(bp);
	perf_event **slots = *this_cpu_ptr_of(breakpoint_slots);
	int i;
	for (i = 0; i < HBP_NUM; i++) {
		if (slots[i] == bp) {
			slots[i] = nullptr;
			break;
		}
	}
	if (WARN_ONCE(i == HBP_NUM, "Can't find any breakpoint slot"))
		return;
	unsigned long dr7 = this_cpu_read(cpu_dr7);
	dr7 &= ~((3ul << (i * 2)) | (0xful << (DR_CONTROL_SHIFT + i * DR_CONTROL_SIZE)));
	// The register first, the copy after: the mirror image of installing.
	set_debugreg7(dr7 | DR7_ALWAYS_ONE);
	if (info->mask)
		amd_set_dr_addr_mask(0, i);
	barrier();
	*this_cpu_ptr_of(cpu_dr7) = dr7;
}

void hw_breakpoint_restore(void)
{
	for (int i = 0; i < HBP_NUM; i++)
		set_debugreg_addr(i, (*this_cpu_ptr_of(debug_address_copy))[i]);
	set_debugreg6(DR6_RESERVED);
	set_debugreg7(this_cpu_read(cpu_dr7) | DR7_ALWAYS_ONE);
}

void flush_ptrace_hw_breakpoint(task_struct *tsk)
{
	thread_struct *t = &tsk->thread;
	for (int i = 0; i < HBP_NUM; i++) {
		unregister_hw_breakpoint(t->ptrace_bps[i]);
		t->ptrace_bps[i] = nullptr;
	}
	t->virtual_dr6 = 0;
	t->ptrace_dr7 = 0;
}

// Debug exception: the events of the slots that fired. Handled (the chain
// stops) unless a ptrace breakpoint fired, whose signal is the exception
// handler's to send, or DR6 names another cause too.
static int hw_breakpoint_handler(die_args *args)
{
	unsigned long *dr6_p = (unsigned long *)args->err;
	unsigned long dr6 = *dr6_p;
	if (!(dr6 & DR_TRAP_BITS))
		return NOTIFY_DONE;
	perf_event **slots = *this_cpu_ptr_of(breakpoint_slots);
	for (int i = 0; i < HBP_NUM; i++) {
		if (!(dr6 & (DR_TRAP0 << i)))
			continue;
		perf_event *bp = slots[i];
		if (!bp)
			continue;
		// A single step reports first; the instruction breakpoint
		// fires again at the next exception.
		if (bp->info.type == X86_BREAKPOINT_EXECUTE && (dr6 & DR_STEP))
			continue;
		*dr6_p &= ~(DR_TRAP0 << i);
		perf_bp_event(bp, args->regs);
		// Resume past the instruction without hitting it again.
		if (bp->info.type == X86_BREAKPOINT_EXECUTE)
			args->regs->flags |= X86_EFLAGS_RF;
	}
	if ((current->thread.virtual_dr6 & DR_TRAP_BITS) || (dr6 & ~DR_TRAP_BITS))
		return NOTIFY_DONE;
	return NOTIFY_STOP;
}

int hw_breakpoint_exceptions_notify(notifier_block *unused, unsigned long val, void *data)
{
	(void)unused;
	if (val != DIE_DEBUG)
		return NOTIFY_DONE;
	return hw_breakpoint_handler((die_args *)data);
}

static notifier_block hw_breakpoint_exceptions_nb = {
	.notifier_call = hw_breakpoint_exceptions_notify,
	.next = nullptr,
	// Before anything else on the chain.
	.priority = 0x7fffffff,
};

static int __init init_hw_breakpoint(void)
{
	return register_die_notifier(&hw_breakpoint_exceptions_nb);
}
core_initcall(init_hw_breakpoint);
