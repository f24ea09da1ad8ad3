// The HPET: the platform timer block the calibration reads as a reference.
#include <asm/hpet.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include <omvek/init.h>
#include <omvek/errno.h>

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

// stand-in(arch/x86/kernel): the HPET driver proper (the "hpet="
// options, its clock source and clock-event devices, legacy replacement
// routing); this part maps the block, checks that it is one and starts the
// main counter.
int __init hpet_enable(void)
{
	if (!hpet_address)
		return -ENODEV;
	if (!hpet_virt_address) {
		unsigned long vaddr = fix_to_virt(FIX_HPET_BASE);
		set_fixmap_pte(vaddr, (hpet_address & ~0xffful) | __PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
		hpet_virt_address = vaddr;
	}
	// A period of 0 or above 100 ns (10^8 fs), or an all-ones identity
	// (nothing decodes the address), is no HPET.
	u32 id = hpet_readl(HPET_ID);
	u32 period = hpet_readl(HPET_PERIOD);
	if (id == ~0u || !period || period > 100000000) {
		set_fixmap_pte(hpet_virt_address, 0);
		hpet_virt_address = 0;
		hpet_address = 0;
		return -ENODEV;
	}
	hpet_writel(hpet_readl(HPET_CFG) | HPET_CFG_ENABLE, HPET_CFG);
	hpet_in_use = true;
	return 0;
}

int is_hpet_enabled(void)
{
	return hpet_in_use;
}
