// The vector domain: the root of every interrupt hierarchy, which gives each
// interrupt a (CPU, vector) pair, and the per-CPU table through which the
// entry code finds the descriptor of an arriving vector.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>
#include <omvek/percpu.h>
#include <asm/irq_vectors.h>

struct irq_data;
struct irq_desc;
struct irq_domain;
struct msi_desc;

// The hardware configuration of an interrupt: what the child domains write
// into IO-APIC entries and MSI messages.
struct irq_cfg {
	u32 dest_apicid;
	u32 vector;
};
static_assert(sizeof(irq_cfg) == 8);

// Kinds of allocation request (irq_alloc_info.type).
enum irq_alloc_type : int {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET = 2,
	X86_IRQ_ALLOC_TYPE_PCI_MSI = 3,
	X86_IRQ_ALLOC_TYPE_PCI_MSIX = 4,
};

// irq_alloc_info.flags: the interrupt is one of the legacy ISA lines, which
// keep their fixed vector 0x30 + irq while active.
#define X86_IRQ_ALLOC_LEGACY 0x1u

struct ioapic_alloc_info {
	int id;
	int pin;
	int node;
	u32 is_level : 1;
	u32 active_low : 1;
	u32 valid : 1;
};

struct hpet_alloc_info {
	int id;
	int channel;
};

// An allocation request, filled by the child domains and passed down to
// the vector domain unchanged.
struct irq_alloc_info {
	irq_alloc_type type;
	u32 flags;
	u32 devid;
	unsigned long hwirq;
	const cpumask *mask;	// where the vector must be, or null
	msi_desc *desc;
	union {
		ioapic_alloc_info ioapic;
		struct {
			msi_desc *desc;
			u32 data;
		} msi;
		hpet_alloc_info hpet;
	};
};

// Zeroes a request and sets its mask.
void init_irq_alloc_info(irq_alloc_info *info, const cpumask *mask);
// Copies a request, or zeroes dst when src is null.
void copy_irq_alloc_info(irq_alloc_info *dst, const irq_alloc_info *src);

// Per-CPU table of the descriptor behind each vector. Besides null and a
// descriptor an entry may hold one of two markers: the interrupt was torn
// down, or the vector may still see a stray interrupt after a move.
typedef irq_desc *vector_irq_t[NR_VECTORS];
DECLARE_PER_CPU(vector_irq_t, vector_desc_table);
#define VECTOR_UNUSED nullptr
#define VECTOR_SHUTDOWN (reinterpret_cast<irq_desc *>(-1l))
#define VECTOR_RETRIGGERED (reinterpret_cast<irq_desc *>(-2l))

static inline bool vector_entry_is_marker(const irq_desc *desc)
{
	return desc == VECTOR_SHUTDOWN || desc == VECTOR_RETRIGGERED;
}

// The root domain, created at start-up (arch_early_irq_init) and the
// default domain of every allocation that names none.
extern irq_domain *x86_vector_domain;
// The vector matrix of all CPUs behind it.
struct irq_vec_matrix;
extern irq_vec_matrix *vector_matrix;

// The root configuration of an interrupt (any level's data, or its number);
// null when it has none in this domain.
struct irq_cfg *irqd_cfg(irq_data *irqd);
struct irq_cfg *irq_cfg(unsigned int irq);

// Domain operations, also called directly by the tests.
[[nodiscard]] int x86_vector_alloc_irqs(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg);
void x86_vector_free_irqs(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
[[nodiscard]] int x86_vector_activate(irq_domain *dom, irq_data *irqd, bool reserve);
void x86_vector_deactivate(irq_domain *dom, irq_data *irqd);

// Chip operations of the "APIC" chip. apic_ack_irq is also the ack of the
// child chips: it applies a pending affinity change and sends the EOI;
// apic_ack_edge first completes a move when the interrupt arrived at its
// new target.
void apic_ack_irq(irq_data *irqd);
void apic_ack_edge(irq_data *irqd);
int apic_retrigger_irq(irq_data *irqd);
int apic_set_affinity(irq_data *irqd, const cpumask *dest, bool force);

// Move completion: schedules the old vector's release once the interrupt
// has been seen on the new CPU.
void irq_complete_move(struct irq_cfg *cfg);
void vector_schedule_cleanup(struct irq_cfg *cfg);
// A CPU going down: ends any move of the interrupt that involves it.
void irq_force_complete_move(irq_desc *desc);

// CPU hot-plug of the vector space (called on the CPU concerned).
void lapic_online(void);
void lapic_offline(void);
[[nodiscard]] int lapic_can_unplug_cpu(void);
void lock_vector_lock(void);
void unlock_vector_lock(void);

// Start-up: the system vectors and the legacy block go into the matrix
// (once, before other CPUs start); a legacy vector can become a system
// vector for good when the 8259 keeps it.
void lapic_assign_system_vectors(void);
void lapic_assign_legacy_vector(unsigned int irq, bool replace);
void lapic_update_legacy_vectors(void);

// The interrupt set-up of start_kernel: legacy vectors, the IRQ stacks of
// the boot CPU, the gates of every external vector and the system vectors.
void init_IRQ(void);
void native_init_IRQ(void);

// The system-vector map of the interrupt-descriptor table (idt.cc): the
// vectors with entries of their own.
extern unsigned long system_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];
bool test_system_vector(unsigned int vector);
// Gates of every external vector: system entries, device and spurious
// stubs.
void idt_setup_apic_and_irq_gates(void);
void sysvec_install(unsigned int vector, void (*function)(void));
