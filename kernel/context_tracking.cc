// RCU context tracking. Every CPU starts in the kernel with RCU watching; the
// idle loop turns watching off, and an interrupt or NMI that hits an idle CPU
// turns it on for as long as it runs. The outermost such entry counts 1 in
// the NMI nesting and nested ones 2 each, so the exit that sees 1 knows it
// must stop watching again.
#include <omvek/context_tracking.h>

#include <omvek/bug.h>
#include <omvek/irqflags.h>

DEFINE_PER_CPU(context_tracking, context_tracking_state) = {
	{CT_RCU_WATCHING | CT_STATE_KERNEL, 1, CT_NESTING_IRQ_NONIDLE},
	{CT_RCU_WATCHING | CT_STATE_KERNEL, 1, CT_NESTING_IRQ_NONIDLE},
	{CT_RCU_WATCHING | CT_STATE_KERNEL, 1, CT_NESTING_IRQ_NONIDLE},
	{CT_RCU_WATCHING | CT_STATE_KERNEL, 1, CT_NESTING_IRQ_NONIDLE},
};
static_assert(NR_CPUS == 4, "one initialiser per processor");

static context_tracking *this_ct(void)
{
	return this_cpu_ptr_of(context_tracking_state);
}

// The point at which RCU starts or stops watching this CPU.
static int ct_state_add(int incby)
{
	return __atomic_add_fetch(&this_ct()->state, incby, __ATOMIC_SEQ_CST);
}

void ct_nmi_enter(void)
{
	context_tracking *ct = this_ct();
	WARN_ON_ONCE(ct->nmi_nesting < 0);
	long incby = 2;
	if (!(__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING)) {
		ct_state_add(CT_RCU_WATCHING);
		incby = 1;
	}
	WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting + incby);
	barrier();
}

void ct_nmi_exit(void)
{
	context_tracking *ct = this_ct();
	WARN_ON_ONCE(ct->nmi_nesting <= 0);
	WARN_ON_ONCE(!(__atomic_load_n(&ct->state, __ATOMIC_RELAXED) & CT_RCU_WATCHING));
	if (ct->nmi_nesting != 1) {
		WRITE_ONCE(ct->nmi_nesting, ct->nmi_nesting - 2);
		return;
	}
	WRITE_ONCE(ct->nmi_nesting, 0);
	ct_state_add(CT_RCU_WATCHING);
}

void ct_irq_enter(void)
{
	ct_nmi_enter();
}

void ct_irq_exit(void)
{
	ct_nmi_exit();
}

void ct_idle_enter(void)
{
	context_tracking *ct = this_ct();
	WARN_ON_ONCE(ct->nmi_nesting != CT_NESTING_IRQ_NONIDLE);
	WRITE_ONCE(ct->nmi_nesting, 0);
	if (ct->nesting != 1) {
		WRITE_ONCE(ct->nesting, ct->nesting - 1);
		return;
	}
	// stand-in(kernel/rcu): the deferred quiescent state of the current
	// task is reported here once RCU tracks grace periods per CPU.
	WRITE_ONCE(ct->nesting, 0);
	ct_state_add(CT_RCU_WATCHING + CT_STATE_IDLE);
}

void ct_idle_exit(void)
{
	unsigned long flags;
	local_irq_save(flags);
	context_tracking *ct = this_ct();
	if (ct->nesting) {
		WRITE_ONCE(ct->nesting, ct->nesting + 1);
	} else {
		ct_state_add(CT_RCU_WATCHING - CT_STATE_IDLE);
		WRITE_ONCE(ct->nesting, 1);
		WARN_ON_ONCE(ct->nmi_nesting);
		WRITE_ONCE(ct->nmi_nesting, CT_NESTING_IRQ_NONIDLE);
	}
	local_irq_restore(flags);
}
