// The ACPI power-management timer as a calibration reference.
#include <omvek/acpi_pmtmr.h>
#include <asm/io.h>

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
