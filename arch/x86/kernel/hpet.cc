// The HPET: the platform timer block the calibration reads as a reference
// and timekeeping as a clock source.
#define pr_fmt(fmt) "hpet: " fmt

#include <asm/hpet.h>
#include <asm/fixmap.h>
#include <asm/msr.h>
#include <asm/pgtable.h>
#include <asm/tsc.h>
#include <omvek/clocksource.h>
#include <omvek/init.h>
#include <omvek/errno.h>
#include <omvek/math64.h>
#include <omvek/printk.h>

// stand-in(drivers/acpi): the address from the ACPI HPET table; until the
// table is read the PC chipsets' usual address is probed.
unsigned long hpet_address = 0xfed00000;
static unsigned long hpet_virt_address;
static bool hpet_in_use;

u32 hpet_readl(unsigned int offset)
{
	return *(volatile u32 *)(hpet_virt_address + offset);
}

static void hpet_writel(u32 v, unsigned int offset)
{
	*(volatile u32 *)(hpet_virt_address + offset) = v;
}

// Stops the main counter, zeroes it and starts it again.
void hpet_restart_counter(void)
{
	u32 cfg = hpet_readl(HPET_CFG);
	hpet_writel(cfg & ~(u32)HPET_CFG_ENABLE, HPET_CFG);
	hpet_writel(0, HPET_COUNTER);
	hpet_writel(0, HPET_COUNTER + 4);
	hpet_writel(cfg | HPET_CFG_ENABLE, HPET_CFG);
}

static void hpet_resume_counter(clocksource *)
{
	// stand-in(arch/x86/kernel): re-enabling an HPET that a chipset quirk
	// forced on.
	hpet_restart_counter();
}

u64 read_hpet(clocksource *)
{
	return hpet_readl(HPET_COUNTER);
}

static clocksource clocksource_hpet = {
	.read = read_hpet,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = 0,
	.shift = 0,
	.max_idle_ns = 0,
	.maxadj = 0,
	.uncertainty_margin = 0,
	.max_cycles = 0,
	.name = "hpet",
	.list = {},
	.rating = 250,
	.id = CSID_GENERIC,
	.vdso_clock_mode = VDSO_CLOCKMODE_NONE,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS,
	.enable = nullptr,
	.disable = nullptr,
	.suspend = nullptr,
	.resume = hpet_resume_counter,
};

// A counter that does not move within 200000 TSC cycles of a restart is
// not worth reading.
static bool __init hpet_counting(void)
{
	hpet_restart_counter();
	u32 start = hpet_readl(HPET_COUNTER);
	u64 t1 = rdtsc();
	do {
		if (hpet_readl(HPET_COUNTER) != start)
			return true;
	} while (rdtsc() - t1 < 200000);
	return false;
}

// stand-in(arch/x86/kernel): the rest of the HPET driver (the "hpet="
// options, the channels as clock-event devices, legacy replacement
// routing, the RTC emulation); this part maps the block, checks that it is
// one, starts the main counter and offers it as a clock source.
int __init hpet_enable(void)
{
	if (!hpet_address)
		return -ENODEV;
	if (!hpet_virt_address) {
		unsigned long vaddr = fix_to_virt(FIX_HPET_BASE);
		set_fixmap_pte(vaddr, (hpet_address & ~0xffful) | __PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
		hpet_virt_address = vaddr;
	}
	// A period outside 0.1 to 100 ns, or an all-ones identity (nothing
	// decodes the address), is no HPET.
	u32 id = hpet_readl(HPET_ID);
	u32 period = hpet_readl(HPET_PERIOD);
	if (id == ~0u || period < HPET_MIN_PERIOD || period > HPET_MAX_PERIOD) {
		set_fixmap_pte(hpet_virt_address, 0);
		hpet_virt_address = 0;
		hpet_address = 0;
		return -ENODEV;
	}
	if (!hpet_counting()) {
		pr_warn("Counter not counting. HPET disabled\n");
		set_fixmap_pte(hpet_virt_address, 0);
		hpet_virt_address = 0;
		hpet_address = 0;
		return -ENODEV;
	}
	hpet_in_use = true;

	// With the TSC trusted as the watchdog, the HPET is what it checks.
	if (tsc_clocksource_watchdog_disabled())
		clocksource_hpet.flags |= CLOCK_SOURCE_MUST_VERIFY;
	u32 freq = (u32)div_u64(1000000000000000ull, period);
	clocksource_register_hz(&clocksource_hpet, freq);
	return 0;
}

int is_hpet_enabled(void)
{
	return hpet_in_use;
}
