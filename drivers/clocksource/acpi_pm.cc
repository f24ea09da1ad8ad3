// The ACPI power-management timer: a calibration reference and a clock
// source.
#include <omvek/acpi_pmtmr.h>
#include <omvek/clocksource.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <asm/io.h>
#include <asm/tsc.h>

// stand-in(drivers/acpi): the port comes from the FADT, which nobody reads
// yet; 0 means no timer.
u32 pmtmr_ioport;

static u32 read_pmtmr(void)
{
	return inl((u16)pmtmr_ioport) & ACPI_PM_MASK;
}

u32 acpi_pm_read_verified(void)
{
	if (!pmtmr_ioport)
		return 0;
	// Three reads in order: the middle one is trusted only between its
	// neighbours, which a badly latched counter breaks.
	u32 v1, v2, v3;
	do {
		v1 = read_pmtmr();
		v2 = read_pmtmr();
		v3 = read_pmtmr();
	} while ((v1 > v2 && v1 < v3) || (v2 > v3 && v2 < v1) || (v3 > v1 && v3 < v2));
	return v2;
}

// --- The timer as a clock source ---------------------------------------------

static u64 acpi_pm_read(clocksource *)
{
	return read_pmtmr();
}

static clocksource clocksource_acpi_pm = {
	.read = acpi_pm_read,
	.mask = CLOCKSOURCE_MASK(24),
	.mult = 0,
	.shift = 0,
	.max_idle_ns = 0,
	.maxadj = 0,
	.uncertainty_margin = 0,
	.max_cycles = 0,
	.name = "acpi_pm",
	.list = {},
	.rating = 200,
	.id = CSID_GENERIC,
	.vdso_clock_mode = VDSO_CLOCKMODE_NONE,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
};

// A timer whose reading does not move over many port reads (each about a
// microsecond) is dead or not there.
static bool pmtmr_counts(void)
{
	u32 start = read_pmtmr();
	for (int i = 0; i < 10000; i++)
		if (read_pmtmr() != start)
			return true;
	return false;
}

static int __init init_acpi_pm_clocksource(void)
{
	if (!pmtmr_ioport)
		return -ENODEV;
	if (!pmtmr_counts()) {
		pr_info("PM-Timer had no reasonable result: %#x - aborting.\n", read_pmtmr());
		return -ENODEV;
	}
	return clocksource_register_hz(&clocksource_acpi_pm, PMTMR_TICKS_PER_SEC);
}
fs_initcall(init_acpi_pm_clocksource);
