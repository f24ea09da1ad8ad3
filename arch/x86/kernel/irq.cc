// The architecture's side of the generic interrupt core: the device-vector
// body that finds the descriptor of an arriving vector and runs its flow
// handler on this CPU's hard-interrupt stack, the system-vector entries,
// the per-CPU interrupt statistics and the descriptor allocation window.
//
// stand-in(arch/x86/kernel): ioperm, iopl and the per-task I/O permission
// bitmap, which need tasks and the task-state segment; fixup_irqs, which
// needs CPU hot-plug.
#define pr_fmt(fmt) fmt
#include <asm/smp.h>
#include <omvek/smp.h>
#include <omvek/sched.h>
#include <asm/irq.h>

#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/interrupt.h>
#include <omvek/irq_work.h>
#include <omvek/irqdesc.h>
#include <omvek/kernel.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/idtentry.h>
#include <asm/ptrace.h>

DEFINE_PER_CPU(irq_cpustat_t, irq_stat);
unsigned int spurious_error_count;
unsigned int misrouted_count;
void (*platform_ipi_handler)(void);

static void dummy_handler(void)
{
}
static void (*posted_wakeup_handler)(void) = dummy_handler;

DEFINE_PER_CPU(u8 *, hardirq_stack_ptr);
DEFINE_PER_CPU(u8 *, softirq_stack_ptr);
DEFINE_PER_CPU(entry_register_frame *, irq_regs);
// Read by a hypervisor back end before its next guest entry.
DEFINE_PER_CPU(u8, l1tf_flush_l1d);

// stand-in(arch/x86/kernel): vectors beyond the legacy lines for the
// IO-APIC pins and MSI come with those drivers; until then only the
// sixteen legacy descriptors are preallocated.
int arch_probe_nr_irqs(void)
{
	return NR_IRQS_LEGACY;
}

// An interrupt nobody handles: its vector would block every lower
// priority level until acknowledged.
void ack_bad_irq(unsigned int irq)
{
	static DEFINE_RATELIMIT_STATE(rs, 5 * 100, 10);
	if (__ratelimit(&rs))
		pr_err("unexpected IRQ trap at vector %02x\n", irq);
	apic_eoi();
}

static bool irq_range_free(unsigned int start, unsigned int cnt)
{
	for (unsigned int i = 0; i < cnt; i++)
		if (irq_to_desc(start + i))
			return false;
	return true;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
		      const irq_vector_affinity *affinity)
{
	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if ((unsigned int)irq < from)
			return -EINVAL;
		from = irq;
	} else {
		from = max(from, arch_dynirq_lower_bound(from));
	}
	if (affinity)
		for (unsigned int i = 0; i < cnt; i++)
			if (cpumask_weight(&affinity[i].mask) == 0)
				return -EINVAL;

	irq_lock_sparse();
	unsigned int start = from;
	if (irq >= 0) {
		if (!irq_range_free(start, cnt)) {
			irq_unlock_sparse();
			return -EEXIST;
		}
		if ((u64)start + cnt > 0x7fffffffu) {
			irq_unlock_sparse();
			return -ENOMEM;
		}
	} else {
		int found = irq_find_free_area(from, cnt);
		if (found < 0) {
			irq_unlock_sparse();
			return found;
		}
		start = (unsigned int)found;
	}
	for (unsigned int i = 0; i < cnt; i++) {
		u32 bits = 0;
		const cpumask *mask = nullptr;
		if (affinity) {
			bits = IRQC_AFFINITY_GIVEN;
			if (affinity[i].kernel_managed)
				bits |= IRQC_MANAGED | IRQC_MANAGED_DOWN;
			mask = &affinity[i].mask;
		}
		irq_desc *desc = alloc_desc(start + i, node, bits, mask, owner);
		if (!desc || irq_insert_desc(start + i, desc)) {
			kfree(desc ? desc->per_cpu_counts : nullptr);
			kfree(desc);
			irq_unlock_sparse();
			if (i)
				irq_free_descs(start, i);
			return -ENOMEM;
		}
		irq_sysfs_add(start + i, desc);
	}
	irq_unlock_sparse();
	return start;
}

// --- IRQ stacks ---------------------------------------------------------------

int irq_init_percpu_irqstack(unsigned int cpu)
{
	if (per_cpu(hardirq_stack_ptr, cpu))
		return 0;
	// Two pages each, aligned to their size, so that the block holding
	// a stack pointer tells which stack it is on.
	unsigned long hard = __get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT, IRQ_STACK_ORDER);
	if (!hard)
		return -ENOMEM;
	unsigned long soft = __get_free_pages(GFP_KERNEL | __GFP_ZERO | __GFP_ACCOUNT, IRQ_STACK_ORDER);
	if (!soft) {
		free_pages(hard, IRQ_STACK_ORDER);
		return -ENOMEM;
	}
	per_cpu(hardirq_stack_ptr, cpu) = reinterpret_cast<u8 *>(hard);
	per_cpu(softirq_stack_ptr, cpu) = reinterpret_cast<u8 *>(soft);
	return 0;
}

static __always_inline unsigned long current_stack_pointer(void)
{
	unsigned long sp;
	__asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
	return sp;
}

void call_on_stack(void (*func)(void *), void *arg, u8 *stack)
{
	// The first word of the stack links back to the interrupted one; the
	// call starts 16-byte aligned at the top.
	*reinterpret_cast<unsigned long *>(stack) = current_stack_pointer();
	u8 *top = stack + IRQ_STACK_SIZE - 12;
	__asm__ __volatile__("xchgl %%ebx, %%esp\n\t"
			     "pushl %%eax\n\t"
			     "call *%%edi\n\t"
			     "movl %%ebx, %%esp"
			     : "+b"(top), "+a"(arg), "+D"(func)
			     :
			     : "memory", "cc", "ecx", "edx");
}

static bool on_stack_block(const u8 *stack)
{
	return stack && ((current_stack_pointer() ^ reinterpret_cast<unsigned long>(stack)) & ~(IRQ_STACK_SIZE - 1)) == 0;
}

static void run_flow_handler(void *arg)
{
	irq_desc *desc = static_cast<irq_desc *>(arg);
	desc->handle_irq(desc);
}

// From user mode the task stack is empty enough; a nested interrupt is
// on the interrupt stack already.
static void __handle_irq(irq_desc *desc, entry_register_frame *regs)
{
	u8 *stack = this_cpu_read(hardirq_stack_ptr);
	if (user_mode(regs) || !stack || on_stack_block(stack))
		desc->handle_irq(desc);
	else
		call_on_stack(run_flow_handler, desc, stack);
}

static void run_softirqs(void *arg)
{
	__do_softirq();
}

void do_softirq_own_stack(void)
{
	u8 *stack = this_cpu_read(softirq_stack_ptr);
	if (!stack || on_stack_block(stack))
		__do_softirq();
	else
		call_on_stack(run_softirqs, nullptr, stack);
}

// --- Device vectors -----------------------------------------------------------

entry_register_frame *set_irq_regs(entry_register_frame *regs)
{
	entry_register_frame *old = this_cpu_read(irq_regs);
	per_cpu(irq_regs, smp_processor_id()) = regs;
	return old;
}

entry_register_frame *get_irq_regs(void)
{
	return this_cpu_read(irq_regs);
}

void __common_interrupt(entry_register_frame *regs, u32 vector)
{
	entry_register_frame *old_regs = set_irq_regs(regs);
	irq_desc **slot = &per_cpu(vector_desc_table, smp_processor_id())[vector];
	irq_desc *desc = *slot;
	if (desc && !vector_entry_is_marker(desc)) {
		__handle_irq(desc, regs);
	} else {
		apic_eoi();
		if (desc == VECTOR_UNUSED) {
			static DEFINE_RATELIMIT_STATE(rs, default_ratelimit_interval, default_ratelimit_burst);
			if (__ratelimit(&rs))
				pr_emerg("%s: %d.%u No irq handler for vector\n", __func__, (int)smp_processor_id(),
					 vector);
		} else {
			*slot = VECTOR_UNUSED;
		}
	}
	set_irq_regs(old_regs);
}

// Set on every interrupt: a hypervisor back end must flush the L1 data
// cache before it enters a guest again.
static __always_inline void set_l1tf_flush(void)
{
	per_cpu(l1tf_flush_l1d, smp_processor_id()) = 1;
}

void common_interrupt(entry_register_frame *regs, unsigned long vector)
{
	irqentry_state_t state = irqentry_enter(regs);
	set_l1tf_flush();
	irq_enter_rcu();
	__common_interrupt(regs, vector & 0xff);
	irq_exit_rcu();
	irqentry_exit(regs, state);
}

void spurious_interrupt(entry_register_frame *regs, unsigned long vector)
{
	irqentry_state_t state = irqentry_enter(regs);
	set_l1tf_flush();
	irq_enter_rcu();
	spurious_interrupt_handler(vector & 0xff);
	irq_exit_rcu();
	irqentry_exit(regs, state);
}

// --- System vectors -------------------------------------------------------------

// A full system-vector entry runs its body between irq_enter_rcu and
// irq_exit_rcu; a simple one only counts as a hard interrupt.
#define DEFINE_SYSVEC(name) \
	static void run_##name(entry_register_frame *regs); \
	void name(entry_register_frame *regs) \
	{ \
		irqentry_state_t state = irqentry_enter(regs); \
		set_l1tf_flush(); \
		irq_enter_rcu(); \
		run_##name(regs); \
		irq_exit_rcu(); \
		irqentry_exit(regs, state); \
	} \
	static void run_##name(entry_register_frame *regs)

#define DEFINE_SYSVEC_SIMPLE(name) \
	static void run_##name(entry_register_frame *regs); \
	void name(entry_register_frame *regs) \
	{ \
		irqentry_state_t state = irqentry_enter(regs); \
		set_l1tf_flush(); \
		__preempt_count_add(HARDIRQ_OFFSET); \
		run_##name(regs); \
		__preempt_count_sub(HARDIRQ_OFFSET); \
		irqentry_exit(regs, state); \
	} \
	static void run_##name(entry_register_frame *regs)

static irq_cpustat_t *this_irq_stat(void)
{
	return &per_cpu(irq_stat, smp_processor_id());
}

DEFINE_SYSVEC(sysvec_spurious_apic_interrupt)
{
	spurious_interrupt_handler(SPURIOUS_APIC_VECTOR);
}

DEFINE_SYSVEC(sysvec_error_interrupt)
{
	error_interrupt_handler();
}

DEFINE_SYSVEC_SIMPLE(sysvec_reschedule_ipi)
{
	apic_eoi();
	this_irq_stat()->irq_resched_count++;
	// The sender set the flag; the inverted bit of the preemption count
	// makes the return path see it.
	if (test_tsk_need_resched(current))
		this_cpu_ptr_of(__preempt_count)[0] &= ~PREEMPT_NEED_RESCHED;
}

// The two call-function vectors share one body.
static void call_function_body(void)
{
	apic_eoi();
	this_irq_stat()->irq_call_count++;
	generic_smp_call_function_single_interrupt();
}

DEFINE_SYSVEC(sysvec_call_function)
{
	call_function_body();
}

DEFINE_SYSVEC(sysvec_call_function_single)
{
	call_function_body();
}

void __sysvec_thermal(entry_register_frame *regs)
{
	this_irq_stat()->irq_thermal_count++;
	// stand-in(arch/x86/kernel/cpu/mce): thermal monitoring of the processor;
	// until it exists every thermal interrupt is unexpected.
	pr_err("CPU%d: Unexpected LVT thermal interrupt!\n", (int)smp_processor_id());
	apic_eoi();
}

DEFINE_SYSVEC(sysvec_thermal)
{
	__sysvec_thermal(regs);
}

// stand-in(arch/x86/kernel/cpu/mce): the threshold and deferred-error
// handlers of machine-check support; until then the events are counted.
DEFINE_SYSVEC(sysvec_threshold)
{
	this_irq_stat()->irq_threshold_count++;
	apic_eoi();
}

DEFINE_SYSVEC(sysvec_deferred_error)
{
	this_irq_stat()->irq_deferred_error_count++;
	apic_eoi();
}

// Another CPU restarts the machine: this one stops for good.
DEFINE_SYSVEC(sysvec_reboot)
{
	apic_eoi();
	// stand-in(arch/x86/kernel): turning virtualisation off first.
	stop_this_cpu(nullptr);
}

void __sysvec_x86_platform_ipi(entry_register_frame *regs)
{
	apic_eoi();
	this_irq_stat()->x86_platform_ipis++;
	void (*handler)(void) = READ_ONCE(platform_ipi_handler);
	if (handler)
		handler();
}

DEFINE_SYSVEC(sysvec_x86_platform_ipi)
{
	__sysvec_x86_platform_ipi(regs);
}

DEFINE_SYSVEC(sysvec_irq_work)
{
	apic_eoi();
	this_irq_stat()->apic_irq_work_irqs++;
	irq_work_run();
}

DEFINE_SYSVEC_SIMPLE(sysvec_kvm_posted_intr_ipi)
{
	apic_eoi();
	this_irq_stat()->kvm_posted_intr_ipis++;
}

void __sysvec_kvm_posted_intr_wakeup_ipi(entry_register_frame *regs)
{
	apic_eoi();
	this_irq_stat()->kvm_posted_intr_wakeup_ipis++;
	READ_ONCE(posted_wakeup_handler)();
}

DEFINE_SYSVEC(sysvec_kvm_posted_intr_wakeup_ipi)
{
	__sysvec_kvm_posted_intr_wakeup_ipi(regs);
}

DEFINE_SYSVEC_SIMPLE(sysvec_kvm_posted_intr_nested_ipi)
{
	apic_eoi();
	this_irq_stat()->kvm_posted_intr_nested_ipis++;
}

DEFINE_SYSVEC(sysvec_apic_timer_interrupt)
{
	local_apic_timer_interrupt(regs);
}

void kvm_set_posted_intr_wakeup_handler(void (*handler)(void))
{
	if (handler) {
		WRITE_ONCE(posted_wakeup_handler, handler);
	} else {
		WRITE_ONCE(posted_wakeup_handler, dummy_handler);
		synchronize_rcu();
	}
}

// --- Statistics -----------------------------------------------------------------

namespace {

struct stat_row {
	const char *name;
	unsigned int (*count)(unsigned int cpu);
	const char *text;
	bool (*shown)(void);
};

#define IRQ_STAT_FIELD(field) [](unsigned int cpu) { return per_cpu(irq_stat, cpu).field; }

bool platform_ipi_set() { return READ_ONCE(platform_ipi_handler) != nullptr; }
bool hv_callback_installed() { return test_system_vector(HYPERVISOR_CALLBACK_VECTOR); }
bool hv_reenlightenment_installed() { return test_system_vector(HYPERV_REENLIGHTENMENT_VECTOR); }
bool hv_stimer0_installed() { return test_system_vector(HYPERV_STIMER0_VECTOR); }

// stand-in(arch/x86/kernel/cpu/mce): the machine-check exception and poll
// counts; until machine-check support exists both are 0.
unsigned int mce_zero(unsigned int cpu) { return 0; }

// The per-CPU rows of /proc/interrupts up to "MIS".
const stat_row stat_rows[] = {
	{"NMI", IRQ_STAT_FIELD(__nmi_count), "  Non-maskable interrupts", nullptr},
	{"LOC", [](unsigned int cpu) { return local_timer_interrupt_count[cpu]; }, "  Local timer interrupts", nullptr},
	{"SPU", [](unsigned int cpu) { return irq_spurious_count[cpu]; }, "  Spurious interrupts", nullptr},
	{"PMI", IRQ_STAT_FIELD(apic_perf_irqs), "  Performance monitoring interrupts", nullptr},
	{"IWI", IRQ_STAT_FIELD(apic_irq_work_irqs), "  IRQ work interrupts", nullptr},
	{"RTR", [](unsigned int cpu) { return icr_read_retry_count[cpu]; }, "  APIC ICR read retries", nullptr},
	{"PLT", IRQ_STAT_FIELD(x86_platform_ipis), "  Platform interrupts", platform_ipi_set},
	{"RES", IRQ_STAT_FIELD(irq_resched_count), "  Rescheduling interrupts", nullptr},
	{"CAL", IRQ_STAT_FIELD(irq_call_count), "  Function call interrupts", nullptr},
	{"TLB", IRQ_STAT_FIELD(irq_tlb_count), "  TLB shootdowns", nullptr},
	{"TRM", IRQ_STAT_FIELD(irq_thermal_count), "  Thermal event interrupts", nullptr},
	{"THR", IRQ_STAT_FIELD(irq_threshold_count), "  Threshold APIC interrupts", nullptr},
	{"DFR", IRQ_STAT_FIELD(irq_deferred_error_count), "  Deferred Error APIC interrupts", nullptr},
	{"MCE", mce_zero, "  Machine check exceptions", nullptr},
	{"MCP", mce_zero, "  Machine check polls", nullptr},
	{"HYP", IRQ_STAT_FIELD(irq_hv_callback_count), "  Hypervisor callback interrupts", hv_callback_installed},
	{"HRE", IRQ_STAT_FIELD(irq_hv_reenlightenment_count), "  Hyper-V reenlightenment interrupts",
	 hv_reenlightenment_installed},
	{"HVS", IRQ_STAT_FIELD(hyperv_stimer0_count), "  Hyper-V stimer0 interrupts", hv_stimer0_installed},
};

} // namespace

namespace {

// A per-CPU row of /proc/interrupts: the name right-aligned in prec
// columns, one counter per online CPU, the description.
void show_row(seq_file *p, int prec, const char *name, unsigned int (*count)(unsigned int cpu),
	      const char *text)
{
	seq_printf(p, "%*s: ", prec, name);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		seq_printf(p, "%10u ", count(cpu));
	seq_puts(p, text);
	seq_putc(p, '\n');
}

// The posted-interrupt rows, after the global ones.
const stat_row posted_rows[] = {
	{"PIN", IRQ_STAT_FIELD(kvm_posted_intr_ipis), "  Posted-interrupt notification event", nullptr},
	{"NPI", IRQ_STAT_FIELD(kvm_posted_intr_nested_ipis), "  Nested posted-interrupt event", nullptr},
	{"PIW", IRQ_STAT_FIELD(kvm_posted_intr_wakeup_ipis), "  Posted-interrupt wakeup event", nullptr},
};

} // namespace

int arch_show_interrupts(seq_file *p, int prec)
{
	for (const stat_row &r : stat_rows)
		if (!r.shown || r.shown())
			show_row(p, prec, r.name, r.count, r.text);
	seq_printf(p, "%*s: %10u\n", prec, "ERR", READ_ONCE(spurious_error_count));
	seq_printf(p, "%*s: %10u\n", prec, "MIS", READ_ONCE(misrouted_count));
	for (const stat_row &r : posted_rows)
		show_row(p, prec, r.name, r.count, r.text);
	return 0;
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	// The rows of the per-CPU table that count towards /proc/stat, which
	// leaves out the hypervisor and posted-interrupt ones.
	u64 sum = 0;
	for (const stat_row &r : stat_rows) {
		if (r.shown && r.shown != platform_ipi_set)
			continue;
		if (r.shown && !r.shown())
			continue;
		sum += r.count(cpu);
	}
	return sum;
}

u64 arch_irq_stat(void)
{
	return READ_ONCE(spurious_error_count);
}

// The profiler's sample of an interrupted context: where it was.
unsigned long profile_pc(entry_register_frame *regs)
{
	return regs->ip;
}
