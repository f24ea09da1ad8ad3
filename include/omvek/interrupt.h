// Requesting, freeing, enabling and disabling interrupts, and affinity.
#pragma once

#include <omvek/cpumask.h>
#include <omvek/irqreturn.h>
#include <omvek/refcount.h>
#include <omvek/uaccess.h>
#include <omvek/workqueue.h>

// Forced threading of handlers and softirqs ("threadirqs").
extern bool force_threads_switch;

struct irq_desc;
struct task_struct;
struct proc_dir_entry;

typedef irqreturn_t (*irq_handler_t)(int irq, void *dev_id);

// Request flags (irq_action.flags); the low four bits are a trigger type.
enum : unsigned long {
	IRQR_TRIGGER_MASK = 0x0000000f,
	IRQR_SHARED = 0x00000080,
	IRQR_SHARE_PROBE = 0x00000100,
	__IRQR_TIMER = 0x00000200,
	IRQR_PERCPU = 0x00000400,
	IRQR_NOBALANCE = 0x00000800,
	IRQR_POLLER = 0x00001000,
	IRQR_ONESHOT = 0x00002000,
	IRQR_NOSUSPEND = 0x00004000,
	IRQR_RESUME_ALWAYS = 0x00008000,
	IRQR_NOTHREAD = 0x00010000,
	IRQR_RESUME_EARLY = 0x00020000,
	IRQR_COND_SLEEP = 0x00040000,
	IRQR_NOAUTOEN = 0x00080000,
	IRQR_NOSPURCHECK = 0x00100000,
	IRQR_TIMER = __IRQR_TIMER | IRQR_NOSUSPEND | IRQR_NOTHREAD,
};
static_assert(IRQR_TIMER == 0x14200);

// "Not connected": every request of it fails with -ENOTCONN.
#define IRQ_NOWIRE 0x80000000u

// Bits of irq_action.thread_bits.
enum : unsigned int {
	IRQTF_RUNTHREAD = 0,	// run request
	IRQTF_WARNED = 1,	// no-thread warning given
	IRQTF_AFFINITY = 2,	// thread affinity must be updated
	IRQTF_FORCED_THREAD = 3,
	IRQTF_READY = 4,
};

// One requested handler. The list of a line is changed only with the
// request mutex, the bus lock and the descriptor lock held; flow handlers
// walk it without locks.
struct irq_action {
	irq_handler_t handler;
	void *dev_id;
	// Per-CPU-devid lines: a table of NR_CPUS cookies, one per CPU; the
	// handler gets the entry of the CPU it runs on.
	void *const *percpu_cookie;
	irq_action *next;
	irq_handler_t thread_handler;
	task_struct *thread;
	irq_action *secondary;
	unsigned int irq;
	unsigned int flags;
	unsigned long thread_bits;
	unsigned long oneshot_bit;
	const char *name;
	proc_dir_entry *dir;
};

// Primary handlers installed by the request code.
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);
irqreturn_t no_action(int irq, void *dev_id);

// Attaches a handler: a primary (hard-interrupt) handler, a threaded
// handler or both. 0, or -ENOTCONN, -EINVAL, -ENOSYS, -EBUSY, -ENOMEM as
// the checks fail.
[[nodiscard]] int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
				       unsigned long flags, const char *name, void *dev);
[[nodiscard]] static inline int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
					    const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
// 1 when the handler was attached as the thread of a nested line, 0 as a
// hard-interrupt handler, else a negative error.
[[nodiscard]] int request_any_context_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
					  const char *name, void *dev_id);
[[nodiscard]] int __request_percpu_irq(unsigned int irq, irq_handler_t handler, unsigned long flags,
				       const char *devname, void *const *percpu_dev_id);
[[nodiscard]] static inline int request_percpu_irq(unsigned int irq, irq_handler_t handler, const char *devname,
						   void *const *percpu_dev_id)
{
	return __request_percpu_irq(irq, handler, 0, devname, percpu_dev_id);
}
// NMI lines: per-CPU-marked or per-CPU-devid lines on NMI-capable chips,
// never shared and never enabled on request.
[[nodiscard]] int request_nmi(unsigned int irq, irq_handler_t handler, unsigned long irqflags, const char *name,
			      void *dev_id);
[[nodiscard]] int request_percpu_nmi(unsigned int irq, irq_handler_t handler, const char *name,
				     void *const *dev_id);
[[nodiscard]] int prepare_percpu_nmi(unsigned int irq);
void teardown_percpu_nmi(unsigned int irq);
const char *free_nmi(unsigned int irq, void *dev_id);
void free_percpu_nmi(unsigned int irq, void *const *percpu_dev_id);
void disable_nmi_nosync(unsigned int irq);
void enable_nmi(unsigned int irq);
void enable_percpu_nmi(unsigned int irq, unsigned int type);
void disable_percpu_nmi(unsigned int irq);
[[nodiscard]] int setup_percpu_irq(unsigned int irq, irq_action *act);
void remove_percpu_irq(unsigned int irq, irq_action *act);

// Detaches the handler with this cookie; returns its name, or null.
const char *free_irq(unsigned int irq, void *dev_id);
void free_percpu_irq(unsigned int irq, void *const *percpu_dev_id);
int can_request_irq(unsigned int irq, unsigned long irqflags);
void irq_wake_thread(unsigned int irq, void *dev_id);

// Nested disable and enable. disable_irq also waits for running handlers
// (it may sleep); the _nosync form may be called with interrupts off.
int disable_irq_nosync(unsigned int irq);
void disable_irq(unsigned int irq);
bool disable_hardirq(unsigned int irq);
void enable_irq(unsigned int irq);
void enable_percpu_irq(unsigned int irq, unsigned int type);
void disable_percpu_irq(unsigned int irq);
bool irq_percpu_is_enabled(unsigned int irq);

// Wait until no handler of the line runs.
bool synchronize_hardirq(unsigned int irq);
void synchronize_irq(unsigned int irq);

// Wake-up sources.
[[nodiscard]] int irq_set_irq_wake(unsigned int irq, unsigned int on);
static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }

// The controller's view of a line.
enum irqchip_irq_state : int;
[[nodiscard]] int irq_get_irqchip_state(unsigned int irq, irqchip_irq_state which, bool *state);
[[nodiscard]] int irq_set_irqchip_state(unsigned int irq, irqchip_irq_state which, bool val);
[[nodiscard]] int irq_set_vcpu_affinity(unsigned int irq, void *vcpu_info);
int irq_set_parent(int irq, int parent_irq);

// Affinity.
[[nodiscard]] int irq_set_affinity(unsigned int irq, const cpumask *cpumask);
[[nodiscard]] int irq_force_affinity(unsigned int irq, const cpumask *cpumask);
int __irq_apply_affinity_hint(unsigned int irq, const cpumask *m, bool setaffinity);
static inline int irq_update_affinity_hint(unsigned int irq, const cpumask *m)
{
	return __irq_apply_affinity_hint(irq, m, false);
}
static inline int irq_set_affinity_and_hint(unsigned int irq, const cpumask *m)
{
	return __irq_apply_affinity_hint(irq, m, true);
}
bool irq_can_set_affinity(unsigned int irq);
bool irq_can_set_affinity_usr(unsigned int irq);

// Told (from a work item) about every affinity change of one interrupt.
struct irq_affinity_notify {
	unsigned int irq;
	struct kref kref;
	work_struct work;
	void (*notify)(irq_affinity_notify *notify, const cpumask *mask);
	void (*release)(struct kref *ref);
};

// Makes notify the interrupt's notifier (initialising its number,
// reference count and work item), replacing and releasing an older one;
// null removes it. 0, or -EINVAL for an interrupt without a descriptor.
int irq_set_affinity_notifier(unsigned int irq, irq_affinity_notify *notify);

// Auto-probing for legacy drivers: start the unused lines, make the device
// fire, then ask which line saw it. probe_irq_off returns that line, 0 if
// none fired and the negated first one if several did; probe_irq_mask
// returns the lines below 16 that fired, and-ed with its argument.
unsigned long probe_irq_on(void);
int probe_irq_off(unsigned long val);
unsigned int probe_irq_mask(unsigned long val);

// Boot options of the interrupt core.
extern bool noirqdebug;
extern int irqfixup;

// Spreading a block of vectors over the CPUs.

// The affinity of one vector of a block being allocated.
struct irq_vector_affinity {
	cpumask mask;
	unsigned int kernel_managed : 1;
};

#define IRQ_AFFINITY_MAX_SETS 4

// What a driver asks of the spreading: vectors at both ends that are not
// spread, and the split of the others into at most four sets.
struct irq_spread_request {
	unsigned int leading_vectors;
	unsigned int trailing_vectors;
	unsigned int set_count;
	unsigned int set_sizes[IRQ_AFFINITY_MAX_SETS];
	void (*size_sets)(irq_spread_request *req, unsigned int nvecs);
	void *priv;
};

// The built-in set calculator: one set of all spread vectors.
void default_calc_sets(irq_spread_request *req, unsigned int affvecs);
// One entry per vector (the caller frees the array with kfree), or null
// when there is nothing to spread, the sets are bad or memory runs out.
irq_vector_affinity *irq_create_affinity_masks(unsigned int nvecs, irq_spread_request *req);
// How many vectors are worth allocating; 0 if the request cannot be met.
unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const irq_spread_request *req);

// --- Softirqs and tasklets ---------------------------------------------------
//
// Ten fixed kinds of deferred work, run with interrupts enabled but without
// sleeping: on interrupt exit, when bottom halves are re-enabled, or by the
// CPU's ksoftirqd thread. Lower numbers run first. The pending mask and the
// tasklet lists are per CPU and changed only with interrupts off.

enum : unsigned int {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	IRQ_POLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	NR_SOFTIRQS
};
static_assert(RCU_SOFTIRQ == 9);

extern const char *const softirq_to_name[NR_SOFTIRQS];

struct softirq_action {
	void (*action)(softirq_action *);
};
// The vector table, filled by open_softirq.
extern softirq_action softirq_vec[NR_SOFTIRQS];

// This CPU's pending mask (bit n: vector n raised) and how often each
// vector ran on each CPU.
DECLARE_PER_CPU(u16, softirq_pending_mask);
DECLARE_PER_CPU(unsigned int[NR_SOFTIRQS], softirq_counts);
DECLARE_PER_CPU(task_struct *, ksoftirqd);

static inline unsigned int local_softirq_pending(void) { return this_cpu_read(softirq_pending_mask); }
static inline void set_softirq_pending(unsigned int x) { *this_cpu_ptr_of(softirq_pending_mask) = (u16)x; }
static inline void or_softirq_pending(unsigned int x) { *this_cpu_ptr_of(softirq_pending_mask) |= (u16)x; }

void open_softirq(unsigned int nr, void (*action)(softirq_action *));
// Interrupts off: sets the bit; outside interrupt context also wakes
// ksoftirqd, since nothing else would run the vector soon.
void raise_softirq_irqoff(unsigned int nr);
// Interrupts off: only sets the bit.
void __raise_softirq_irqoff(unsigned int nr);
void raise_softirq(unsigned int nr);
// Runs the pending softirqs unless in interrupt context.
void do_softirq(void);
// Runs the pending softirqs (interrupts off on entry and exit).
void __do_softirq(void);
// Re-enables bottom halves without running pending softirqs.
void _local_bh_enable(void);

// Interrupt entry and exit bookkeeping: the hard-interrupt count, and the
// pending softirqs run on the way out of the outermost interrupt. The _rcu
// forms leave context tracking to the caller.
void irq_enter(void);
void irq_enter_rcu(void);
void irq_exit(void);
void irq_exit_rcu(void);

// Tasklets: callbacks queued per CPU and run by the TASKLET and HI
// softirqs; one tasklet never runs on two CPUs at once.
struct tasklet_struct {
	tasklet_struct *next;
	unsigned long state;
	atomic_t count;		// nonzero: disabled
	bool use_callback;
	union {
		void (*func)(unsigned long data);
		void (*callback)(tasklet_struct *t);
	};
	unsigned long data;
};

enum : unsigned int {
	TASKLET_STATE_SCHED = 0,	// queued
	TASKLET_STATE_RUN = 1,		// running on some CPU
};

void tasklet_init(tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
void tasklet_setup(tasklet_struct *t, void (*callback)(tasklet_struct *));
void __tasklet_schedule(tasklet_struct *t);
void __tasklet_hi_schedule(tasklet_struct *t);
// Waits until the tasklet is neither queued nor running; it stays idle.
void tasklet_kill(tasklet_struct *t);
void tasklet_unlock(tasklet_struct *t);
void tasklet_unlock_wait(tasklet_struct *t);
void tasklet_unlock_spin_wait(tasklet_struct *t);
// CPU hot-plug "softirq:dead": this CPU takes over a dead CPU's tasklets.
int takeover_tasklets(unsigned int cpu);
// Start-up, before interrupts are enabled.
void softirq_init(void);

static inline void tasklet_schedule(tasklet_struct *t)
{
	if (!__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST))
		__tasklet_schedule(t);
}
static inline void tasklet_hi_schedule(tasklet_struct *t)
{
	if (!__atomic_fetch_or(&t->state, 1ul << TASKLET_STATE_SCHED, __ATOMIC_SEQ_CST))
		__tasklet_hi_schedule(t);
}
static inline void tasklet_disable_nosync(tasklet_struct *t)
{
	atomic_inc(&t->count);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void tasklet_disable(tasklet_struct *t)
{
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
}
static inline void tasklet_enable(tasklet_struct *t)
{
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	atomic_dec(&t->count);
}

// ---- System sleep ----------------------------------------------------------

// Disables every device line for system sleep, except lines whose actions
// asked not to be suspended; wake-up sources are armed instead. Waits for
// running handlers.
void suspend_device_irqs(void);
void resume_device_irqs(void);
// Enables a suspended wake-up line again and re-arms it (after a spurious
// wake-up).
void rearm_wake_irq(unsigned int irq);

// ---- /proc/interrupts and the files of /proc/irq -------------------------

struct seq_file;

// The line of /proc/interrupts for the position *(loff_t *)v: the CPU
// header before line 0, the architecture's rows at nr_irqs. Returns 0.
int show_interrupts(seq_file *p, void *v);

// Set by a chipset quirk: user writes to the affinity files fail with -EIO.
extern bool user_affinity_disabled;

// One file of /proc/irq/N. show is a single-record show function whose
// private data is the interrupt number; write, where the file has one,
// takes the written text in kernel memory, NUL-terminated, and returns the
// byte count or an error.
struct irq_proc_entry {
	const char *name;
	umode_t mode;
	int (*show)(seq_file *p, void *v);
	ssize_t (*write)(unsigned int irq, const char *buf, size_t count);
};
constexpr unsigned int irq_proc_nr_entries = 7;
extern const irq_proc_entry irq_proc_entries[irq_proc_nr_entries];

// /proc/irq/default_smp_affinity.
int default_affinity_show(seq_file *p, void *v);
ssize_t default_affinity_write(const char *buf, size_t count);

// A write to a file of /proc/irq/N from user memory (irq_proc_write) or to
// default_smp_affinity (with a null entry): copied in, then handed to the
// file's write.
ssize_t irq_proc_write(const irq_proc_entry *e, unsigned int irq, const char __user *buf,
		       size_t count);
