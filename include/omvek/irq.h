// The generic interrupt core: hierarchy levels, controller chips, settings
// and state bits, flow handlers and the chip helpers controller drivers use.
//
// Lock order: a descriptor's request_mutex, then the chip's bus lock, then
// the descriptor's spinlock.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>
#include <omvek/irqnr.h>
#include <omvek/irqreturn.h>

struct irq_desc;
struct irq_domain;
struct msi_desc;
struct msi_msg;
struct seq_file;

// Trigger types, in the low four bits of settings, state and request flags.
constexpr unsigned int IRQ_TYPE_NONE = 0x0;
constexpr unsigned int IRQ_TYPE_EDGE_RISING = 0x1;
constexpr unsigned int IRQ_TYPE_EDGE_FALLING = 0x2;
constexpr unsigned int IRQ_TYPE_EDGE_BOTH = 0x3;
constexpr unsigned int IRQ_TYPE_LEVEL_HIGH = 0x4;
constexpr unsigned int IRQ_TYPE_LEVEL_LOW = 0x8;
constexpr unsigned int IRQ_TYPE_LEVEL_MASK = 0xc;
constexpr unsigned int IRQ_TYPE_SENSE_MASK = 0xf;
constexpr unsigned int IRQ_TYPE_PROBE = 0x10;

// Configuration bits of a descriptor's settings word.
enum : u32 {
	IRQ_LEVEL = 0x00000100,
	IRQ_PER_CPU = 0x00000200,
	IRQ_NOPROBE = 0x00000400,
	IRQ_NOREQUEST = 0x00000800,
	IRQ_NOAUTOEN = 0x00001000,
	IRQ_NOBALANCE = 0x00002000,
	IRQ_MOVE_ANY_CONTEXT = 0x00004000,
	IRQ_NESTED = 0x00008000,
	IRQ_NOTHREAD = 0x00010000,
	IRQ_PERCPU_DEVID = 0x00020000,
	IRQ_POLLED = 0x00040000,
	IRQ_NOLAZY_DISABLE = 0x00080000,
	IRQ_NOSHOW = 0x00100000,
	IRQ_NOSPURCHECK = 0x00200000,
};

// Only these settings can be changed through irq_modify_status.
#define IRQ_MODIFY_MASK 0x001fff0fu

// State bits shared by all hierarchy levels (irq_common.state).
enum : u32 {
	IRQC_TRIGGER_MASK = 0x0000000f,
	IRQC_MOVE_PENDING = 0x00000100,
	IRQC_ACTIVE = 0x00000200,
	IRQC_NOBALANCE = 0x00000400,
	IRQC_PERCPU = 0x00000800,
	IRQC_AFFINITY_GIVEN = 0x00001000,
	IRQC_LEVEL = 0x00002000,
	IRQC_WAKE_SOURCE = 0x00004000,
	IRQC_MOVE_ANY_CONTEXT = 0x00008000,
	IRQC_DISABLED = 0x00010000,
	IRQC_MASKED = 0x00020000,
	IRQC_RUNNING = 0x00040000,
	IRQC_WAKE_ARMED = 0x00080000,
	IRQC_VCPU_FORWARD = 0x00100000,
	IRQC_MANAGED = 0x00200000,
	IRQC_STARTED = 0x00400000,
	IRQC_MANAGED_DOWN = 0x00800000,
	IRQC_ONE_TARGET = 0x01000000,
	IRQC_TRIGGER_DEFAULTED = 0x02000000,
	IRQC_RESERVABLE = 0x04000000,
	IRQC_NEED_IRQ_CONTEXT = 0x08000000,
	IRQC_AFFINITY_AT_ACTIVATE = 0x10000000,
	IRQC_KEPT_ON_SUSPEND = 0x20000000,
	IRQC_RESEND_IF_RUNNING = 0x40000000,
};

// Chip flags (irq_chip.flags).
enum : unsigned long {
	CHIPF_MASK_FOR_SET_TYPE = 0x1,
	CHIPF_EOI_HANDLED_ONLY = 0x2,
	CHIPF_MASK_FOR_SUSPEND = 0x4,
	CHIPF_NO_SET_WAKE = 0x10,
	CHIPF_NO_ONESHOT_MASK = 0x20,
	CHIPF_EOI_AFTER_THREAD = 0x40,
	CHIPF_NMI_CAPABLE = 0x100,
	CHIPF_ENABLE_WAKE_ON_SUSPEND = 0x200,
	CHIPF_AFFINITY_BEFORE_STARTUP = 0x400,
};

// Controller states that can be queried or forced.
enum irqchip_irq_state : int {
	IRQCHIP_STATE_PENDING = 0,
	IRQCHIP_STATE_ACTIVE = 1,
	IRQCHIP_STATE_MASKED = 2,
	IRQCHIP_STATE_LINE_LEVEL = 3,
};

// Results of set_type and set_affinity.
enum : int {
	IRQ_SET_MASK_OK = 0,		// the core copies the new value
	IRQ_SET_MASK_OK_NOCOPY = 1,	// the chip has updated the state itself
	IRQ_SET_MASK_OK_DONE = 2,	// as 0
};

struct irq_chip;

// State shared by all hierarchy levels of one interrupt.
struct irq_common {
	u32 state;
	void *flow_data;
	struct msi_desc *msi_desc;
	cpumask affinity;
	cpumask effective_affinity;
};

// One hierarchy level of an interrupt; the top level is embedded in the
// descriptor.
struct irq_data {
	u32 mask;
	unsigned int irq;
	unsigned long hwirq;
	irq_common *common;
	const irq_chip *chip;
	irq_domain *domain;
	irq_data *parent_level;
	void *chip_private;
};

// The operations table of an interrupt controller. Every slot may be
// empty unless a caller says otherwise; each takes the irq_data of the
// chip's own hierarchy level.
struct irq_chip {
	const char *name;
	unsigned int (*startup)(irq_data *data);
	void (*shutdown)(irq_data *data);
	void (*enable)(irq_data *data);
	void (*disable)(irq_data *data);
	void (*ack)(irq_data *data);
	void (*mask)(irq_data *data);
	void (*mask_ack)(irq_data *data);
	void (*unmask)(irq_data *data);
	void (*eoi)(irq_data *data);
	int (*set_affinity)(irq_data *data, const cpumask *dest, bool force);
	int (*retrigger)(irq_data *data);
	int (*set_type)(irq_data *data, unsigned int flow_type);
	int (*set_wake)(irq_data *data, unsigned int on);
	void (*bus_lock)(irq_data *data);
	void (*bus_sync_unlock)(irq_data *data);
	void (*suspend)(irq_data *data);
	void (*resume)(irq_data *data);
	void (*pm_shutdown)(irq_data *data);
	void (*calc_mask)(irq_data *data);
	void (*print_chip)(irq_data *data, seq_file *p);
	int (*request_resources)(irq_data *data);
	void (*release_resources)(irq_data *data);
	void (*compose_msi_msg)(irq_data *data, msi_msg *msg);
	void (*write_msi_msg)(irq_data *data, msi_msg *msg);
	int (*get_irqchip_state)(irq_data *data, irqchip_irq_state which, bool *state);
	int (*set_irqchip_state)(irq_data *data, irqchip_irq_state which, bool state);
	int (*set_vcpu_affinity)(irq_data *data, void *vcpu_info);
	void (*ipi_send_single)(irq_data *data, unsigned int cpu);
	void (*ipi_send_mask)(irq_data *data, const cpumask *dest);
	int (*nmi_setup)(irq_data *data);
	void (*nmi_teardown)(irq_data *data);
	unsigned long flags;
};

typedef void (*irq_flow_handler_t)(irq_desc *desc);

// The chip of every new descriptor: such a line cannot be requested.
extern const irq_chip none_chip;
// A chip whose operations do nothing, for lines without a controller.
extern const irq_chip dummy_irq_chip;

// Small accessors of a level's state.
static inline u32 irqd_get_trigger_type(const irq_data *d) { return d->common->state & IRQC_TRIGGER_MASK; }
static inline bool irqd_irq_disabled(const irq_data *d) { return d->common->state & IRQC_DISABLED; }
static inline bool irqd_irq_masked(const irq_data *d) { return d->common->state & IRQC_MASKED; }
static inline bool irqd_irq_inprogress(const irq_data *d) { return d->common->state & IRQC_RUNNING; }
static inline bool irqd_is_level_type(const irq_data *d) { return d->common->state & IRQC_LEVEL; }
static inline bool irqd_is_activated(const irq_data *d) { return d->common->state & IRQC_ACTIVE; }
static inline bool irqd_affinity_is_managed(const irq_data *d) { return d->common->state & IRQC_MANAGED; }
static inline bool irqd_is_setaffinity_pending(const irq_data *d) { return d->common->state & IRQC_MOVE_PENDING; }
static inline void irqd_set(irq_data *d, u32 bits) { d->common->state |= bits; }
static inline void irqd_clear(irq_data *d, u32 bits) { d->common->state &= ~bits; }
static inline const cpumask *irq_data_get_affinity_mask(irq_data *d) { return &d->common->affinity; }
static inline const cpumask *irq_data_get_effective_affinity_mask(irq_data *d)
{
	return &d->common->effective_affinity;
}
static inline void irq_data_update_effective_affinity(irq_data *d, const cpumask *m)
{
	d->common->effective_affinity = *m;
}
static inline void *irq_data_get_irq_chip_data(irq_data *d) { return d->chip_private; }
static inline void *irq_data_get_irq_handler_data(irq_data *d) { return d->common->flow_data; }

// Settings of a line. All return after changing the settings word under
// the descriptor lock; irq_modify_status warns once when asked to set
// IRQ_NOAUTOEN on an enabled line.
void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set);
static inline void irq_set_status_flags(unsigned int irq, unsigned long set) { irq_modify_status(irq, 0, set); }
static inline void irq_clear_status_flags(unsigned int irq, unsigned long clr) { irq_modify_status(irq, clr, 0); }
static inline void irq_set_noprobe(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOPROBE); }
static inline void irq_set_probe(unsigned int irq) { irq_modify_status(irq, IRQ_NOPROBE, 0); }
static inline void irq_set_nothread(unsigned int irq) { irq_modify_status(irq, 0, IRQ_NOTHREAD); }
static inline void irq_set_nested_thread(unsigned int irq, bool nest)
{
	if (nest)
		irq_set_status_flags(irq, IRQ_NESTED);
	else
		irq_clear_status_flags(irq, IRQ_NESTED);
}

// Setters: -EINVAL without descriptor, else 0.
[[nodiscard]] int irq_set_chip(unsigned int irq, const irq_chip *chip);
[[nodiscard]] int irq_set_handler_data(unsigned int irq, void *data);
[[nodiscard]] int irq_set_chip_data(unsigned int irq, void *data);
[[nodiscard]] int irq_set_msi_desc_off(unsigned int irq_base, unsigned int irq_offset, msi_desc *entry);
[[nodiscard]] int irq_set_msi_desc(unsigned int irq, msi_desc *entry);
// Programs the trigger type; the chip's error, or -EINVAL.
[[nodiscard]] int irq_set_irq_type(unsigned int irq, unsigned int type);
irq_data *irq_get_irq_data(unsigned int irq);
void *irq_get_chip_data(unsigned int irq);
const irq_chip *irq_get_chip(unsigned int irq);

// Installs a flow handler (null means handle_bad_irq); a chained handler
// marks the line as used by a cascaded controller and starts it.
void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name);
static inline void irq_set_handler(unsigned int irq, irq_flow_handler_t handle)
{
	__irq_set_handler(irq, handle, 0, nullptr);
}
void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data);
void irq_set_chip_and_handler_name(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle,
				   const char *name);
static inline void irq_set_chip_and_handler(unsigned int irq, const irq_chip *chip, irq_flow_handler_t handle)
{
	irq_set_chip_and_handler_name(irq, chip, handle, nullptr);
}
[[nodiscard]] int irq_set_percpu_devid(unsigned int irq);
[[nodiscard]] int irq_set_percpu_devid_partition(unsigned int irq, const cpumask *affinity);
[[nodiscard]] int irq_get_percpu_devid_partition(unsigned int irq, const cpumask **affinity);

// Flow handlers (descriptor; entered with local interrupts off).
void handle_simple_irq(irq_desc *desc);
void handle_untracked_irq(irq_desc *desc);
void handle_level_irq(irq_desc *desc);
void handle_fasteoi_irq(irq_desc *desc);
void handle_edge_irq(irq_desc *desc);
void handle_percpu_irq(irq_desc *desc);
void handle_percpu_devid_irq(irq_desc *desc);
void handle_fasteoi_nmi(irq_desc *desc);
void handle_percpu_devid_fasteoi_nmi(irq_desc *desc);
void handle_bad_irq(irq_desc *desc);
// Called from the thread of a parent interrupt; may sleep.
void handle_nested_irq(unsigned int irq);

// Operations forwarded to the parent hierarchy level.
void irq_chip_enable_parent(irq_data *data);
void irq_chip_disable_parent(irq_data *data);
void irq_chip_ack_parent(irq_data *data);
void irq_chip_mask_parent(irq_data *data);
void irq_chip_mask_ack_parent(irq_data *data);
void irq_chip_unmask_parent(irq_data *data);
void irq_chip_eoi_parent(irq_data *data);
int irq_chip_set_affinity_parent(irq_data *data, const cpumask *dest, bool force);
int irq_chip_set_type_parent(irq_data *data, unsigned int type);
int irq_chip_set_vcpu_affinity_parent(irq_data *data, void *vcpu_info);
int irq_chip_set_wake_parent(irq_data *data, unsigned int on);
int irq_chip_request_resources_parent(irq_data *data);
void irq_chip_release_resources_parent(irq_data *data);
int irq_chip_set_parent_state(irq_data *data, irqchip_irq_state which, bool val);
int irq_chip_get_parent_state(irq_data *data, irqchip_irq_state which, bool *state);
int irq_chip_retrigger_hierarchy(irq_data *data);
int irq_chip_compose_msi_msg(irq_data *data, msi_msg *msg);
// Runtime-power references of the chip's device while a line is in use.
[[nodiscard]] int irq_chip_pm_get(irq_data *data);
int irq_chip_pm_put(irq_data *data);

// Affinity steps of the vector code (descriptor lock held). A deferred
// move is applied with the line masked by the next interrupt:
// __irq_move_irq masks around irq_move_masked_irq when needed.
int irq_do_set_affinity(irq_data *data, const cpumask *mask, bool force);
void irq_move_masked_irq(irq_data *idata);
void __irq_move_irq(irq_data *idata);
// CPU unplug: whether a pending move still has an online target.
bool irq_fixup_move_pending(irq_desc *desc, bool force_clear);

// Entry points by which the architecture's vector code and chained
// controllers hand an interrupt to its flow handler. 0, or -EINVAL for a
// missing descriptor, or -EPERM for a line that needs hard-interrupt
// context when called from elsewhere.
int generic_handle_irq(unsigned int irq);
int generic_handle_irq_safe(unsigned int irq);


// The vector matrix: which vectors of each CPU's table are taken, reserved
// for managed interrupts or fixed system vectors. The architecture's vector
// code calls it with its vector lock held and interrupts off; the
// operations without a CPU argument act on the calling CPU.
#define IRQ_MATRIX_BITS 256
#define IRQ_MATRIX_LONGS (IRQ_MATRIX_BITS / (8 * sizeof(unsigned long)))

struct cpu_vector_map {
	unsigned int free_count;
	unsigned int used_count;
	unsigned int managed_count;
	unsigned int managed_used;
	bool seeded;
	bool online;
	unsigned long used_bits[IRQ_MATRIX_LONGS];
	unsigned long managed_bits[IRQ_MATRIX_LONGS];
};

struct irq_vec_matrix {
	unsigned int bit_count;
	unsigned int window_start;
	unsigned int window_end;
	unsigned int window_size;
	unsigned int total_free;
	unsigned int total_reserved;
	unsigned int system_in_window;
	unsigned int online_cpus;
	cpu_vector_map *per_cpu;	// NR_CPUS maps
	unsigned long work_bits[IRQ_MATRIX_LONGS];
	unsigned long system_bits[IRQ_MATRIX_LONGS];
};

irq_vec_matrix *irq_alloc_matrix(unsigned int matrix_bits, unsigned int alloc_start, unsigned int alloc_end);
void irq_matrix_online(irq_vec_matrix *m);
void irq_matrix_offline(irq_vec_matrix *m);
void irq_matrix_assign_system(irq_vec_matrix *m, unsigned int bit, bool replace);
[[nodiscard]] int irq_matrix_reserve_managed(irq_vec_matrix *m, const cpumask *msk);
void irq_matrix_remove_managed(irq_vec_matrix *m, const cpumask *msk);
[[nodiscard]] int irq_matrix_alloc_managed(irq_vec_matrix *m, const cpumask *msk, unsigned int *mapped_cpu);
void irq_matrix_assign(irq_vec_matrix *m, unsigned int bit);
void irq_matrix_reserve(irq_vec_matrix *m);
void irq_matrix_remove_reserved(irq_vec_matrix *m);
[[nodiscard]] int irq_matrix_alloc(irq_vec_matrix *m, const cpumask *msk, bool reserved, unsigned int *mapped_cpu);
void irq_matrix_free(irq_vec_matrix *m, unsigned int cpu, unsigned int bit, bool managed);
unsigned int irq_matrix_available(irq_vec_matrix *m, bool cpudown);
unsigned int irq_matrix_reserved(irq_vec_matrix *m);
unsigned int irq_matrix_allocated(irq_vec_matrix *m);
