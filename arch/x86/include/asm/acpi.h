// The ACPI glue of the architecture: interrupt routing read from the MADT.
#pragma once

#include <omvek/types.h>

// The MADT said the machine also has PC-AT-compatible 8259s.
extern bool acpi_madt_pcat_compat;
// IO-APICs and overrides came from the MADT.
extern bool acpi_ioapic;

// Finds the root pointer (boot record, then the BIOS areas) and registers
// the MADT's IO-APICs and interrupt overrides; the ISA interrupts without
// an override get identity sources.
void acpi_boot_init(void);
// The physical address of the root pointer; 0 when none was found.
u64 acpi_find_rsdp(void);
