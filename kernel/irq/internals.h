// Interfaces shared by the files of the interrupt core only.
#pragma once

struct irq_action;
struct irq_desc;

// The directories /proc/irq/N and /proc/irq/N/<action>; all may sleep.
void register_irq_proc(unsigned int irq, irq_desc *desc);
void unregister_irq_proc(unsigned int irq, irq_desc *desc);
void register_handler_proc(unsigned int irq, irq_action *action);
void unregister_handler_proc(unsigned int irq, irq_action *action);

#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/interrupt.h>
#include <asm/processor.h>

// Spurious detection window and threshold.
#define SPURIOUS_WINDOW 100000u
#define SPURIOUS_THRESHOLD 99900u
#define SPURIOUS_AGE_JIFFIES 10
#define POLL_SPURIOUS_IRQ_INTERVAL 10


static inline unsigned int irq_settings_get_trigger_mask(const irq_desc *desc)
{
	return desc->settings & IRQ_TYPE_SENSE_MASK;
}
static inline bool irq_desc_is_chained(const irq_desc *desc);

// Locked lookups.
static inline irq_desc *irq_get_desc_buslock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, true, check);
}
static inline void irq_put_desc_busunlock(irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, true);
}
static inline irq_desc *irq_get_desc_lock(unsigned int irq, unsigned long *flags, unsigned int check)
{
	return __irq_get_desc_lock(irq, flags, false, check);
}
static inline void irq_put_desc_unlock(irq_desc *desc, unsigned long flags)
{
	__irq_put_desc_unlock(desc, flags, false);
}
void chip_bus_lock(irq_desc *desc);
void chip_bus_sync_unlock(irq_desc *desc);

// Start-up, shutdown, enable and disable (descriptor lock held).
int irq_startup(irq_desc *desc, bool resend, bool force);
int irq_activate(irq_desc *desc);
int irq_activate_and_startup(irq_desc *desc, bool resend);
void irq_shutdown(irq_desc *desc);
void irq_shutdown_and_deactivate(irq_desc *desc);
void irq_domain_deactivate(irq_desc *desc);
void irq_enable(irq_desc *desc);
void irq_disable(irq_desc *desc);
void __enable_irq(irq_desc *desc);
void __disable_irq(irq_desc *desc);
int __irq_set_trigger(irq_desc *desc, unsigned long flags);
bool __synchronize_hardirq_spin(irq_desc *desc, bool sync_chip);

// Controller primitives (descriptor lock held).
void mask_irq(irq_desc *desc);
void unmask_irq(irq_desc *desc);
void unmask_threaded_irq(irq_desc *desc);
void mask_ack_irq(irq_desc *desc);
void irq_percpu_enable(irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(irq_desc *desc, unsigned int cpu);

// Handler invocation.
irqreturn_t handle_irq_event(irq_desc *desc);
irqreturn_t handle_irq_event_percpu(irq_desc *desc);
irqreturn_t __handle_irq_event_percpu(irq_desc *desc);
void __irq_wake_thread(irq_desc *desc, irq_action *action);
bool irq_may_run(irq_desc *desc);
irqreturn_t irq_nested_primary_handler(int irq, void *dev_id);
irqreturn_t irq_forced_secondary_handler(int irq, void *dev_id);
irqreturn_t bad_chained_irq(int irq, void *dev_id);
extern irq_action chained_marker;
void print_irq_desc(unsigned int irq, irq_desc *desc);
// The rate-limited dump of a descriptor that nobody can handle.
void irq_dump_bad(unsigned int irq, irq_desc *desc);
static inline bool irq_desc_is_chained(const irq_desc *desc) { return desc->action == &chained_marker; }

// One pass of a handler thread for its action: what the thread does after
// a flow handler has woken it. Returns false if no run was requested.
bool irq_thread_run_once(irq_action *action);
// Drops the count of running threads, waking the waiters at zero.
void wake_threads_waitq(irq_desc *desc);
void irq_finalize_oneshot(irq_desc *desc, irq_action *action);

// Suspend accounting of an action (lock held); the flow handlers' check
// for an armed wake-up line, which disables it and ends the sleep.
void irq_pm_install_action(irq_desc *desc, irq_action *action);
void irq_pm_remove_action(irq_desc *desc, irq_action *action);
bool irq_pm_check_wakeup(irq_desc *desc);
// Resumes the suspended lines: all of them, or (want_early) those whose
// first action asked to be resumed early.
void resume_irqs(bool want_early);

// Spurious detection and resend.
void note_interrupt(irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(irq_desc *desc);
bool misrouted_irq(unsigned int irq);
// The CPU running a poll of the lines (misrouted or periodic), -1 when none.
extern int irq_poll_cpu;
[[nodiscard]] int check_irq_resend(irq_desc *desc, bool inject);
void clear_irq_resend(irq_desc *desc);
void irq_resend_init(irq_desc *desc);

// Affinity (descriptor lock held).
int irq_setup_affinity(irq_desc *desc);
int irq_set_affinity_locked(irq_data *data, const cpumask *mask, bool force);
void irq_set_thread_affinity(irq_desc *desc);
int irq_update_affinity_desc(unsigned int irq, void *affinity);

// Event counting: the serialised flow handlers also count total_count.
#include <omvek/kernel_stat.h>
static inline void __kstat_incr_irqs_this_cpu(irq_desc *desc)
{
	desc->per_cpu_counts[smp_processor_id()]++;
	this_cpu_ptr_of(kstat)->irqs_sum++;
}
static inline void kstat_incr_irqs_this_cpu(irq_desc *desc)
{
	__kstat_incr_irqs_this_cpu(desc);
	desc->total_count++;
}

// The descriptor lock with interrupts saved and disabled, for a scope.
struct desc_lock_guard {
	irq_desc *desc;
	unsigned long flags;
	explicit desc_lock_guard(irq_desc *d) : desc(d) { spin_lock_irqsave(&d->lock, flags); }
	~desc_lock_guard() { spin_unlock_irqrestore(&desc->lock, flags); }
	desc_lock_guard(const desc_lock_guard &) = delete;
	desc_lock_guard &operator=(const desc_lock_guard &) = delete;
};

// The vector matrix's online and offline steps for a named CPU.
void irq_matrix_cpu_online(irq_vec_matrix *m, unsigned int cpu);
void irq_matrix_cpu_offline(irq_vec_matrix *m, unsigned int cpu);
