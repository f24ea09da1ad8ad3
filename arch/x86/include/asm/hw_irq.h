// The vector domain as its child domains see it: the hardware
// configuration of an interrupt, the allocation request passed down a
// hierarchy, and the root domain's chip operations.
//
// stand-in(arch/x86/kernel/apic): the vector domain itself (allocation,
// activation, moves and cleanup); until it exists x86_vector_domain is null
// and no child domain is created.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>

struct irq_data;
struct irq_domain;
struct msi_desc;

// What child domains write into IO-APIC entries and MSI messages.
struct irq_cfg {
	unsigned int dest_apicid;
	unsigned int vector;
};

enum irq_alloc_type {
	X86_IRQ_ALLOC_TYPE_IOAPIC = 1,
	X86_IRQ_ALLOC_TYPE_HPET,
	X86_IRQ_ALLOC_TYPE_PCI_MSI,
	X86_IRQ_ALLOC_TYPE_PCI_MSIX,
	X86_IRQ_ALLOC_TYPE_DMAR,
	X86_IRQ_ALLOC_TYPE_AMDVI,
	X86_IRQ_ALLOC_TYPE_UV,
};

// Request flag: a legacy ISA interrupt with its fixed vector.
#define X86_IRQ_ALLOC_LEGACY 0x1u

struct ioapic_alloc_info {
	int pin;
	int node;
	u32 is_level : 1;
	u32 active_low : 1;
	u32 valid : 1;
};

struct irq_alloc_info {
	irq_alloc_type type;
	u32 flags;
	u32 devid;
	unsigned long hwirq;
	const cpumask *mask;
	msi_desc *desc;
	void *data;
	union {
		ioapic_alloc_info ioapic;
	};
};

extern irq_domain *x86_vector_domain;

void init_irq_alloc_info(irq_alloc_info *info, const cpumask *mask);
void copy_irq_alloc_info(irq_alloc_info *dst, const irq_alloc_info *src);

// The root level's configuration of an interrupt; null if it has none.
irq_cfg *irqd_cfg(irq_data *irq_data);

// Chip operations of the root level that child chips use.
void apic_ack_irq(irq_data *data);
void apic_ack_edge(irq_data *data);
void irq_complete_move(irq_cfg *cfg);
// Turns legacy vector 0x30 + isairq into a system vector of the boot CPU.
void lapic_assign_legacy_vector(unsigned int isairq, bool replace);
