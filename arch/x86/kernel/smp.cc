// Stopping the other processors before reboot, halt or panic, and the
// bodies of the interprocessor-interrupt vectors.
#include <asm/smp.h>
#include <asm/apic.h>
#include <asm/irq_vectors.h>
#include <asm/nmi.h>
#include <asm/processor.h>
#include <omvek/cpumask.h>
#include <omvek/delay.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/smp.h>

int stopper_cpu = -1;
unsigned long stop_pending_bits;
bool smp_no_nmi_ipi;

// stand-in(arch/x86/kernel): the full stop_this_cpu with the FPU, cache and
// virtualisation hand-over; this one leaves the stop mask, quiets the local
// APIC and halts.
void stop_this_cpu(void *)
{
	local_irq_disable();
	const unsigned int cpu = smp_processor_id();
	set_cpu_online(cpu, false);
	if (!apic_is_disabled)
		disable_local_APIC();
	__atomic_fetch_and(&stop_pending_bits, ~(1ul << cpu), __ATOMIC_SEQ_CST);
	halt_forever();
}

static int smp_stop_nmi_callback(unsigned int, entry_register_frame *)
{
	if ((int)smp_processor_id() == __atomic_load_n(&stopper_cpu, __ATOMIC_ACQUIRE))
		return NMI_HANDLED;
	// stand-in(arch/x86/kernel): leaving VMX/SVM, which arrives with
	// virtualisation support.
	stop_this_cpu(nullptr);
}

static nmi_handler_record smp_stop_nmi = {
	.list = {},
	.handler = smp_stop_nmi_callback,
	.max_duration = 0,
	.flags = 0,
	.name = "smp_stop",
};

static bool stop_pending(void) { return __atomic_load_n(&stop_pending_bits, __ATOMIC_ACQUIRE) != 0; }

void native_stop_other_cpus(int wait)
{
	// stand-in(arch/x86/kernel): the forced-reboot flag and kexec's wake-up
	// of processors parked in MWAIT; neither exists yet.
	int expected = -1;
	const int this_cpu = (int)smp_processor_id();
	if (!__atomic_compare_exchange_n(&stopper_cpu, &expected, this_cpu, false, __ATOMIC_SEQ_CST,
					 __ATOMIC_SEQ_CST))
		return;

	__atomic_store_n(&stop_pending_bits, cpu_online_bits & ~(1ul << this_cpu), __ATOMIC_SEQ_CST);
	if (stop_pending()) {
		apic_send_IPI_allbutself(REBOOT_VECTOR);
		for (unsigned int timeout = 1000000; timeout && stop_pending(); timeout--)
			udelay(1);
	}

	if (stop_pending() && !smp_no_nmi_ipi && !__register_nmi_handler(NMI_LOCAL, &smp_stop_nmi)) {
		pr_emerg("Shutting down cpus with NMI\n");
		unsigned int cpu;
		for_each_cpu_in_bits(cpu, __atomic_load_n(&stop_pending_bits, __ATOMIC_ACQUIRE))
			__apic_send_IPI((int)cpu, NMI_VECTOR);
	}
	for (unsigned int timeout = 10000; stop_pending() && (wait || timeout); timeout ? timeout-- : 0)
		udelay(1);

	unsigned long flags;
	local_irq_save(flags);
	if (!apic_is_disabled)
		disable_local_APIC();
	// stand-in(arch/x86/kernel/cpu/mce): clearing this processor's
	// machine-check state.
	local_irq_restore(flags);
	__atomic_store_n(&stop_pending_bits, 0ul, __ATOMIC_SEQ_CST);
}

void smp_send_stop(void)
{
	smp_ops.stop_other_cpus(0);
}
