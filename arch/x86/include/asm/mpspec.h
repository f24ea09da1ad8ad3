// The records of the MP configuration table as the IO-APIC code keeps them,
// and the discovery of IO-APICs and interrupt sources from that table.
#pragma once

#include <omvek/types.h>

// Entry types of the MP configuration table.
enum : u8 {
	MP_PROCESSOR = 0,
	MP_BUS = 1,
	MP_IOAPIC = 2,
	MP_INTSRC = 3,
	MP_LINTSRC = 4,
};

// Interrupt types of an interrupt-source entry.
enum mp_irq_source_types : u8 {
	mp_INT = 0,
	mp_NMI = 1,
	mp_SMI = 2,
	mp_ExtINT = 3,
};

#define MPC_APIC_USABLE 0x01

// Polarity (bits 0-1) and trigger (bits 2-3) of an interrupt-source entry.
#define MP_IRQPOL_DEFAULT 0x0
#define MP_IRQPOL_ACTIVE_HIGH 0x1
#define MP_IRQPOL_RESERVED 0x2
#define MP_IRQPOL_ACTIVE_LOW 0x3
#define MP_IRQPOL_MASK 0x3
#define MP_IRQTRIG_DEFAULT 0x0
#define MP_IRQTRIG_EDGE 0x4
#define MP_IRQTRIG_RESERVED 0x8
#define MP_IRQTRIG_LEVEL 0xc
#define MP_IRQTRIG_MASK 0xc

// An IO-APIC entry.
struct mpc_ioapic {
	u8 type;
	u8 apicid;
	u8 apicver;
	u8 flags;
	u32 apicaddr;
} __attribute__((packed));
static_assert(sizeof(mpc_ioapic) == 8);

// An interrupt-source entry; dstapic 0xff means every IO-APIC.
struct mpc_intsrc {
	u8 type;
	u8 irqtype;
	u16 irqflag;
	u8 srcbus;
	u8 srcbusirq;
	u8 dstapic;
	u8 dstirq;
} __attribute__((packed));
static_assert(sizeof(mpc_intsrc) == 8);

#define MP_APIC_ALL 0xff
#define MAX_MP_BUSSES 256
#define MAX_IRQ_SOURCES 256

// Recorded interrupt sources (written at boot, read by the IO-APIC code).
extern mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
// Buses that are not PCI: their default is edge, active high.
extern unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];
// The ISA bus number of the MP table, -1 without one.
extern int mp_isa_bus;

void mp_save_irq(const mpc_intsrc *m);

// Reads the MP table (floating pointer in the BIOS areas) when the ACPI
// tables registered no IO-APIC: its IO-APICs and interrupt sources.
void get_smp_config(void);
// Whether a table was found; true also for the ACPI path's default ISA
// sources.
extern bool smp_found_config;
