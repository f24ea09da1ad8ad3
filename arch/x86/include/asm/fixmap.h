// Fixed-address mappings: slot i at __FIXADDR_TOP - i * 4096, in the page
// table of the top 2 MiB of the address space.
#pragma once

#include <omvek/percpu.h>

#define __FIXADDR_TOP 0xfffff000ul
#define KM_MAX_IDX 16

// stand-in(arch/x86/mm): the permanent slots of the other users (early
// ioremap, the CPU entry areas).
enum fixed_addresses {
	FIX_HOLE,
	FIX_APIC_BASE, // the local APIC's register window, uncached
	FIX_HPET_BASE, // the HPET's register block, uncached
	FIX_IO_APIC_BASE_0, // the IO-APICs' register windows, uncached
	FIX_IO_APIC_BASE_END = FIX_IO_APIC_BASE_0 + 64 - 1,
	FIX_ACPI_BEGIN, // firmware tables read during start-up, one at a time
	FIX_ACPI_END = FIX_ACPI_BEGIN + 4 - 1,
	FIX_KMAP_BEGIN,
	FIX_KMAP_END = FIX_KMAP_BEGIN + (KM_MAX_IDX * NR_CPUS) - 1,
	__end_of_fixed_addresses,
};
static_assert(__end_of_fixed_addresses <= 512, "the fixed slots share one page table");

static inline unsigned long fix_to_virt(unsigned int idx)
{
	return __FIXADDR_TOP - ((unsigned long)idx << 12);
}
static inline unsigned int virt_to_fix(unsigned long vaddr)
{
	return (unsigned int)((__FIXADDR_TOP - (vaddr & ~0xffful)) >> 12);
}
