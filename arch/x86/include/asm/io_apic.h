// The IO-APICs as the local APIC code sees them.
#pragma once

// True while no IO-APIC routes interrupts (the legacy PIC does, through
// LINT0 of the boot processor).
extern bool ioapic_is_disabled;
void disable_ioapic_support(void);
// Masks every IO-APIC redirection entry (before sleep and resume).
void mask_ioapic_entries(void);
