// The IO-APICs: registration, the mapping of global system interrupts
// (GSIs) and MP interrupt sources to interrupt numbers, one interrupt
// domain per IO-APIC below the vector domain, and the boot routing of the
// legacy interrupts.
//
// Locks: ioapic_reg_lock (spinlock, interrupts off) around every index/data
// register sequence and every cached-entry update; ioapic_map_mutex around
// mapping, allocation and unmapping of pins. The parent's affinity call
// runs before ioapic_reg_lock is taken; the two are never nested.
#pragma once

#include <omvek/types.h>

struct fwnode_handle;
struct irq_alloc_info;
struct irq_domain;
struct irq_domain_ops_table;
struct mpc_intsrc;

#define MAX_IO_APICS 64
#define MP_MAX_IOAPIC_PIN 127

// Registers.
#define IO_APIC_REG_INDEX 0x00
#define IO_APIC_REG_DATA 0x10
#define IO_APIC_REG_EOI 0x40
#define IO_APIC_ID 0x00
#define IO_APIC_VERSION 0x01
#define IO_APIC_ARB 0x02
#define IO_APIC_REDIR_LO(pin) (0x10 + 2 * (pin))
#define IO_APIC_REDIR_HI(pin) (0x11 + 2 * (pin))

// Redirection-entry bits.
#define IO_APIC_VECTOR_MASK 0xffull
#define IO_APIC_DELIVERY_SHIFT 8
#define IO_APIC_DELIVERY_MASK (7ull << IO_APIC_DELIVERY_SHIFT)
#define IO_APIC_DELIVERY_FIXED 0u
#define IO_APIC_DELIVERY_SMI 2u
#define IO_APIC_DELIVERY_EXTINT 7u
#define IO_APIC_DEST_LOGICAL (1ull << 11)
#define IO_APIC_DELIVERY_STATUS (1ull << 12)
#define IO_APIC_ACTIVE_LOW (1ull << 13)
#define IO_APIC_REMOTE_IRR (1ull << 14)
#define IO_APIC_LEVEL (1ull << 15)
#define IO_APIC_MASKED (1ull << 16)
#define IO_APIC_IR_FORMAT (1ull << 48)
#define IO_APIC_DEST_EXT_SHIFT 49
#define IO_APIC_DEST_SHIFT 56

// Domain kinds of an IO-APIC.
enum ioapic_domain_type {
	IOAPIC_DOMAIN_INVALID = 0,
	IOAPIC_DOMAIN_LEGACY = 1,
	IOAPIC_DOMAIN_STRICT = 2,
	IOAPIC_DOMAIN_DYNAMIC = 3,
};

struct ioapic_domain_cfg {
	ioapic_domain_type type;
	const irq_domain_ops_table *ops;
	fwnode_handle *dev;
};

extern const irq_domain_ops_table mp_ioapic_irqdomain_ops;

// Flags of mp_map_gsi_to_irq.
#define IOAPIC_MAP_ALLOC 0x1
#define IOAPIC_MAP_CHECK 0x2

// True while no IO-APIC routes interrupts (the legacy PIC does, through
// LINT0 of the boot processor).
extern bool ioapic_is_disabled;
// Legacy interrupts routed through an IO-APIC, one bit each.
extern unsigned long ioapic_routed_irqs;
extern int ioapic_count;
extern u32 gsi_limit;
extern u32 ioapic_dynamic_irq_floor;

void disable_ioapic_support(void);

[[nodiscard]] int mp_register_ioapic(int id, u32 address, u32 gsi_base, const ioapic_domain_cfg *cfg);
[[nodiscard]] int mp_unregister_ioapic(u32 gsi_base);
bool mp_ioapic_registered(u32 gsi_base);
int mp_find_ioapic(u32 gsi);
int mp_find_ioapic_pin(int ioapic, u32 gsi);
int mpc_ioapic_id(int ioapic);
u32 mpc_ioapic_addr(int ioapic);
int mp_irqdomain_ioapic_idx(irq_domain *domain);
int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, irq_alloc_info *info);
void mp_unmap_irq(int irq);
void ioapic_set_alloc_attr(irq_alloc_info *info, int node, int trigger, int polarity);
int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low);
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin);

// Raw access to one IO-APIC (ioapic_reg_lock taken inside).
u32 io_apic_read_reg(int ioapic, unsigned int reg);
u64 ioapic_read_entry(int ioapic, int pin);
void ioapic_write_entry(int ioapic, int pin, u64 entry);

// Suspend and resume of the redirection entries.
[[nodiscard]] int save_ioapic_entries(void);
void mask_ioapic_entries(void);
[[nodiscard]] int restore_ioapic_entries(void);
void ioapic_resume(void);

// Reboot and crash paths.
void clear_IO_APIC(void);
void restore_boot_irq_mode(void);
void native_restore_boot_irq_mode(void);
void ioapic_zap_locks(void);

// The first (IO-APIC, pin) pair of an interrupt that an IO-APIC routes:
// the pin, with its IO-APIC in *ioapic; -1 when none routes it.
int ioapic_irq_first_pin(unsigned int irq, int *ioapic);

void io_apic_print_entries(unsigned int ioapic, unsigned int nr_entries);

// Boot set-up on the boot processor, after its local APIC: creates the
// domains of the registered IO-APICs, routes the legacy interrupts through
// them and checks that the timer reaches the processor.
void setup_IO_APIC(void);
