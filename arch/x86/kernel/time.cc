// Start-up of the timer hardware: the boot processor's interrupt mode and
// the TSC's late pass.
#include <omvek/time.h>
#include <omvek/init.h>
#include <asm/apic.h>
#include <asm/tsc.h>
#include <asm/hpet.h>

// stand-in(arch/x86/kernel): the platform timer set-up (HPET or PIT as the
// global clock-event device), which comes with the tick; only the HPET's
// counter is started, as a calibration reference.
void __init time_init(void)
{
	(void)hpet_enable();
	apic_intr_mode_init();
	tsc_init();
	// stand-in(arch/x86/kernel): the SMP preparation of process 1, which
	// sets up the boot processor's per-CPU clock-event device; it runs
	// here, once the TSC rate is known, so that the APIC timer can be
	// calibrated against the TSC with interrupts off.
	if (!apic_is_disabled)
		setup_boot_APIC_clock();
}
