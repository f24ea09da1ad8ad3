// Interrupt descriptors: one per interrupt number, with the store that maps
// numbers to them, the per-CPU statistics and the locked lookup that every
// exported operation of the interrupt core uses.
#pragma once

#include <omvek/irq.h>
#include <omvek/kobject.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>

struct irq_action;
struct irq_affinity_notify;
struct module;
struct proc_dir_entry;

// Core-internal state bits (irq_desc.core_state).
enum : u32 {
	IRQS_AUTODETECT = 0x0001,
	IRQS_SPURIOUS_OFF = 0x0002,
	IRQS_POLLING = 0x0008,
	IRQS_ONESHOT_MODE = 0x0020,
	IRQS_REPLAY = 0x0040,
	IRQS_WAITING = 0x0080,
	IRQS_PENDING = 0x0200,
	IRQS_ASLEEP = 0x0800,
	IRQS_NMILINE = 0x2000,
	IRQS_IN_SYSFS = 0x4000,
};

// Everything the interrupt core knows about one interrupt number. Allocated
// zeroed, never embedded in another record, freed one RCU grace period
// after it leaves the store. `lock` guards every field below it that
// changes after creation; request_mutex serialises request and free.
struct irq_desc {
	struct irq_common irq_common;
	struct irq_data irq_data;
	unsigned int *per_cpu_counts;	// NR_CPUS counters, one per CPU
	irq_flow_handler_t handle_irq;
	irq_action *action;
	u32 settings;
	u32 core_state;
	unsigned int depth;		// disable nesting; 0 means enabled
	unsigned int wake_nesting;
	unsigned int total_count;
	unsigned int window_count;
	unsigned long last_unhandled;	// jiffies
	unsigned int unhandled;
	atomic_t thread_handled_count;
	int thread_handled_snapshot;
	spinlock_t lock;
	cpumask *percpu_enabled_mask;
	const cpumask *percpu_partition;
	const cpumask *affinity_hint;
	irq_affinity_notify *notifier;
	cpumask move_target;
	unsigned long oneshot_pending;
	atomic_t active_threads;
	waitqueue_head wait_for_threads;
	unsigned int action_count;
	unsigned int nosuspend_count;
	unsigned int condsuspend_count;
	unsigned int forceresume_count;
	proc_dir_entry *dir;
	rcu_head rcu;
	kobject kobj;	// /sys/kernel/irq/N; its release frees the descriptor
	struct mutex request_mutex;
	int cascade_parent;
	module *owner;
	const char *name;
	list_head resend_link;
};

// The descriptor of a number, or null; safe under RCU or the sparse lock.
irq_desc *irq_to_desc(unsigned int irq);

// The descriptor an irq_data of any hierarchy level belongs to: every level
// shares the descriptor's irq_common, so no lookup is needed.
static inline irq_desc *irq_data_to_desc(irq_data *data)
{
	return container_of(data->common, irq_desc, irq_common);
}
// True if a descriptor exists and has at least one handler.
bool irq_has_action(unsigned int irq);
// True if a descriptor exists and its settings have any of the bits.
bool irq_check_status_bit(unsigned int irq, unsigned int bitmask);

// The sparse lock: held by every insertion into or removal from the store.
void irq_lock_sparse(void);
// The first number of a run of cnt numbers without a descriptor, at or
// above from and below 0x7fffffff; -ENOSPC when there is none. Called with
// the sparse lock held.
[[nodiscard]] int irq_find_free_area(unsigned int from, unsigned int cnt);
void irq_unlock_sparse(void);

// Creates a descriptor (disabled, with the "none" chip and handle_bad_irq);
// null when memory runs out. It is not stored; see irq_insert_desc.
irq_desc *alloc_desc(int irq, int node, unsigned int flags, const cpumask *affinity, module *owner);
// Stores a created descriptor under its number and raises nr_irqs to
// cover it; call with the sparse lock held. 0 or the store's error.
[[nodiscard]] int irq_insert_desc(unsigned int irq, irq_desc *desc);
// Frees cnt descriptors from `from` on; nothing unless the whole range lies
// below nr_irqs.
void irq_free_descs(unsigned int from, unsigned int cnt);
// Start-up preallocation; runs once, early in start_kernel.
int early_irq_init(void);

// The mask given to new descriptors that come without one.
extern cpumask default_irq_affinity;

// Per-CPU statistics.
void kstat_incr_irq_this_cpu(unsigned int irq);
unsigned int kstat_irqs_cpu(unsigned int irq, int cpu);
unsigned int kstat_irqs_usr(unsigned int irq);

// Locked lookup: check bit 0 asks for a per-CPU-devid check and bit 1 for
// the answer wanted; with bus, the chip's bus lock is taken first.
enum : unsigned int {
	IRQ_GET_DESC_CHECK_GLOBAL = 1u << 0,
	IRQ_GET_DESC_CHECK_PERCPU = (1u << 0) | (1u << 1),
};
irq_desc *__irq_get_desc_lock(unsigned int irq, unsigned long *flags, bool bus, unsigned int check);
void __irq_put_desc_unlock(irq_desc *desc, unsigned long flags, bool bus);

// Hands a descriptor to its flow handler (see generic_handle_irq).
int handle_irq_desc(irq_desc *desc);

static inline irq_data *irq_desc_get_irq_data(irq_desc *desc) { return &desc->irq_data; }
static inline const irq_chip *irq_desc_get_chip(irq_desc *desc) { return desc->irq_data.chip; }
static inline void *irq_desc_get_handler_data(irq_desc *desc) { return desc->irq_common.flow_data; }
static inline unsigned int irq_desc_get_irq(irq_desc *desc) { return desc->irq_data.irq; }
static inline bool irq_desc_has_action(const irq_desc *desc) { return desc && desc->action; }
static inline bool irq_settings_is_per_cpu_devid(const irq_desc *desc) { return desc->settings & IRQ_PERCPU_DEVID; }

// Contents of the files of /sys/kernel/irq/N, written to buf (one page,
// 4096 bytes); each returns the number of bytes written.
enum irq_sysfs_attr {
	IRQ_SYSFS_PER_CPU_COUNT,
	IRQ_SYSFS_CHIP_NAME,
	IRQ_SYSFS_HWIRQ,
	IRQ_SYSFS_TYPE,
	IRQ_SYSFS_WAKEUP,
	IRQ_SYSFS_NAME,
	IRQ_SYSFS_ACTIONS,
	IRQ_SYSFS_NR_ATTRS,
};
struct irq_sysfs_attribute {
	const char *name;
	unsigned short mode;
	long (*show)(irq_desc *desc, char *buf);
};
extern const irq_sysfs_attribute irq_sysfs_attrs[IRQ_SYSFS_NR_ATTRS];

// Adds a new descriptor's /sys/kernel/irq/N once that directory exists;
// called with the sparse lock held.
void irq_sysfs_add(unsigned int irq, irq_desc *desc);

