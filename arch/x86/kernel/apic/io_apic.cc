// The IO-APICs.
#include <asm/io_apic.h>

// stand-in(arch/x86/kernel/apic): the IO-APIC code (discovery, the
// register window, redirection entries, suspend and resume); until it
// exists no IO-APIC is used and interrupts reach the boot processor from
// the 8259 through LINT0.
bool ioapic_is_disabled = true;

// stand-in(arch/x86/kernel/apic): see above.
void disable_ioapic_support(void)
{
	ioapic_is_disabled = true;
}

// stand-in(arch/x86/kernel/apic): see above; there is nothing to mask.
void mask_ioapic_entries(void)
{
}
