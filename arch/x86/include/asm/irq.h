// The architecture's side of the generic interrupt core: descriptor
// allocation, the device-vector body, IRQ stacks and interrupt statistics.
#pragma once

#include <omvek/types.h>
#include <omvek/percpu.h>

struct entry_register_frame;
struct irq_desc;
struct irq_vector_affinity;
struct module;

// The numbers of the two cascaded 8259 controllers.
#define NR_IRQS_LEGACY 16

// Number of descriptors to preallocate at start-up; may raise nr_irqs.
int arch_probe_nr_irqs(void);
// The architecture's interrupt set-up after the preallocation: the vector
// matrix and the vector domain (apic/vector.cc).
int arch_early_irq_init(void);

// Allocates descriptors for cnt consecutive free numbers: exactly irq when
// it is not negative, else the lowest run at or above from and the
// architecture's lowest dynamic number. The first number, or -EINVAL (bad
// arguments or an empty affinity mask), -EEXIST (irq taken) or -ENOMEM.
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, module *owner,
		      const irq_vector_affinity *affinity);
// The lowest number handed out dynamically, given the caller's lowest.
unsigned int arch_dynirq_lower_bound(unsigned int from);

// Answer to an interrupt that nobody can handle.
void ack_bad_irq(unsigned int irq);

// Per-CPU interrupt statistics (local-timer, spurious and ICR-retry counts
// are kept by the APIC code).
struct irq_cpustat_t {
	unsigned int __nmi_count;
	unsigned int apic_perf_irqs;
	unsigned int apic_irq_work_irqs;
	unsigned int x86_platform_ipis;
	unsigned int irq_resched_count;
	unsigned int irq_call_count;
	unsigned int irq_tlb_count;
	unsigned int irq_thermal_count;
	unsigned int irq_threshold_count;
	unsigned int irq_deferred_error_count;
	unsigned int irq_hv_callback_count;
	unsigned int irq_hv_reenlightenment_count;
	unsigned int hyperv_stimer0_count;
	unsigned int kvm_posted_intr_ipis;
	unsigned int kvm_posted_intr_nested_ipis;
	unsigned int kvm_posted_intr_wakeup_ipis;
};
DECLARE_PER_CPU(irq_cpustat_t, irq_stat);
// Erroneous and mis-routed interrupts of all CPUs.
extern unsigned int spurious_error_count;
extern unsigned int misrouted_count;
// Called from the platform IPI vector when a platform driver set it.
extern void (*platform_ipi_handler)(void);
// Installs the posted-interrupt wake-up handler; null restores the empty
// one and waits until no CPU runs the old one.
void kvm_set_posted_intr_wakeup_handler(void (*handler)(void));

// The architecture's rows at the end of /proc/interrupts, the names in
// prec columns; returns 0.
struct seq_file;
int arch_show_interrupts(seq_file *p, int prec);
// The architecture's interrupt sums of /proc/stat.
u64 arch_irq_stat_cpu(unsigned int cpu);
u64 arch_irq_stat(void);

// Per-CPU hard-interrupt and softirq stacks; the first word of each links
// back to the stack that was current when it was entered.
#define IRQ_STACK_ORDER 1
#define IRQ_STACK_SIZE (4096ul << IRQ_STACK_ORDER)
DECLARE_PER_CPU(u8 *, hardirq_stack_ptr);
DECLARE_PER_CPU(u8 *, softirq_stack_ptr);
// Allocates both stacks of a CPU once: 0 or -ENOMEM.
[[nodiscard]] int irq_init_percpu_irqstack(unsigned int cpu);
// Runs func(arg) at the top of stack.
void call_on_stack(void (*func)(void *), void *arg, u8 *stack);
// Runs the pending softirqs on this CPU's softirq stack.
void do_softirq_own_stack(void);

// The register frame of the interrupt being handled on this CPU.
entry_register_frame *set_irq_regs(entry_register_frame *regs);
entry_register_frame *get_irq_regs(void);
DECLARE_PER_CPU(u8, l1tf_flush_l1d);

// The device-vector body: the descriptor of the vector on this CPU runs its
// flow handler; any other entry is acknowledged, an empty one reported.
void __common_interrupt(entry_register_frame *regs, u32 vector);
// The instruction pointer of an interrupted context, for the profiler.
unsigned long profile_pc(entry_register_frame *regs);
// Bodies of system vectors that other code also calls.
void __sysvec_x86_platform_ipi(entry_register_frame *regs);
void __sysvec_thermal(entry_register_frame *regs);
void __sysvec_kvm_posted_intr_wakeup_ipi(entry_register_frame *regs);
