// The architecture's part of start-up: the memory map, the start-up
// allocator's tables, the direct map and the zones.
//
// stand-in(arch/x86/kernel): the platform set-up (ACPI tables, EFI, DMI, the
// resource tree, SMP configuration) and the per-CPU areas; they arrive with
// their own subsystems and slot in around the memory part here.
#include <asm/realmode.h>
#include <asm/smp.h>
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <asm/tsc.h>
#include <omvek/initrd.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/string.h>
#include <asm/e820.h>
#include <asm/pgtable.h>
#include <asm/page_32.h>
#include <asm/qspinlock.h>
#include <asm/sections.h>
#include <asm/pat.h>
#include <asm/mtrr.h>
#include <asm/setup.h>
#include <asm/acpi.h>
#include <asm/mpspec.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>

// The break area: start-up allocations that extend the image. Closed once
// reserved.
static bool brk_closed;

void *extend_brk(size_t size, size_t align)
{
	if (brk_closed)
		return nullptr;
	unsigned long ret = ALIGN(_brk_end, (unsigned long)align);
	if (ret + size > (unsigned long)__brk_limit)
		return nullptr;
	_brk_end = ret + size;
	memset((void *)ret, 0, size);
	return (void *)ret;
}

static void __init reserve_brk(void)
{
	unsigned long brk_start = (unsigned long)__brk_base;
	if (_brk_end > brk_start)
		memblock_reserve(__pa(brk_start), _brk_end - brk_start);
	brk_closed = true;
}

// The image, the initial RAM disk and the boot loader's setup-data nodes
// must not be handed out.
static void __init early_reserve_memory(void)
{
	memblock_reserve(__pa(_text), (unsigned long)__brk_base - (unsigned long)_text);

	u64 ramdisk_image = boot_params.hdr.ramdisk_image | ((u64)boot_params.ext_ramdisk_image << 32);
	u64 ramdisk_size = boot_params.hdr.ramdisk_size | ((u64)boot_params.ext_ramdisk_size << 32);
	// An initrd beyond 4 GiB (only a 64-bit loader could put it there)
	// cannot be reached by this kernel: it is left alone.
	if (ramdisk_image && ramdisk_size && ramdisk_image + ramdisk_size <= 0x100000000ull) {
		memblock_reserve(round_down(ramdisk_image, (u64)PAGE_SIZE),
				 PAGE_ALIGN(ramdisk_size + (ramdisk_image & ~PAGE_MASK)));
		phys_initrd_start = (unsigned long)ramdisk_image;
		phys_initrd_size = (unsigned long)ramdisk_size;
	}

	// stand-in(arch/x86/mm): nodes outside the early mapping, which need a
	// temporary mapping to be read.
	u64 pa_data = boot_params.hdr.setup_data;
	unsigned int guard = 0;
	while (pa_data && guard++ < 64 && pa_data + 16 <= ((u64)max_pfn_mapped << PAGE_SHIFT)) {
		const setup_data *sd = (const setup_data *)__va((unsigned long)pa_data);
		memblock_reserve(pa_data, sizeof(*sd) + sd->len);
		pa_data = sd->next;
	}
}

// The BIOS area between 640 KiB and 1 MiB is never RAM, and page 0 holds
// the real-mode vectors and BIOS data.
static void __init trim_bios_range(void)
{
	e820__range_update(0, PAGE_SIZE, E820_TYPE_RAM, E820_TYPE_RESERVED);
	e820__range_remove(BIOS_BEGIN, BIOS_END - BIOS_BEGIN, E820_TYPE_RAM, true);
	e820__update_table(e820_table_current);
}

// The physical address width the page tables may use. Without leaf
// 0x80000008 a PAE processor reaches 36 bits only when it has PSE-36; the
// others stop at 4 GiB, and an entry pointing above that is a reserved-bit
// fault.
static unsigned int __init addressable_phys_bits(void)
{
	if (boot_cpu_data.ext_cpuid_level >= 0x80000008)
		return boot_cpu_data.phys_bits;
	return boot_cpu_has(cap_pse36) ? 36 : 32;
}

// RAM the processor cannot address is dropped from the map before anything
// is allocated from it (a firmware places RAM above 4 GiB whatever the
// processor is).
static void __init trim_unaddressable_ram(void)
{
	unsigned int bits = addressable_phys_bits();
	if (bits >= 64)
		return;
	u64 limit = 1ull << bits;
	if (!e820__mapped_any(limit, ~0ull, E820_TYPE_RAM))
		return;
	pr_warn("e820: RAM above %lluMB is beyond the processor's %u physical address bits; not used\n",
		limit >> 20, bits);
	e820__range_remove(limit, ~0ull - limit, E820_TYPE_RAM, true);
	e820__update_table(e820_table_current);
}

// The memory part of the architecture's start-up, in order: the firmware
// map, early options, the start-up allocator's tables, the direct map and
// the zones.
void __init setup_arch(char **cmdline_p)
{
	*cmdline_p = boot_command_line;
	setup_initial_init_mm(_text, _etext, _edata, (void *)_brk_end);

	e820__memory_setup();
	parse_early_param();
	trim_bios_range();
	trim_unaddressable_ram();

	max_pfn = e820__end_of_ram_pfn();
	mtrr_bp_init();
	pat_bp_init();
	find_low_pfn_range();

	early_reserve_memory();
	e820__memblock_setup();
	reserve_real_mode();
	// Until the direct map exists only what the entry head mapped can be
	// handed out.
	memblock_set_current_limit((u64)max_pfn_mapped << PAGE_SHIFT);

	early_alloc_pgt_buf();
	reserve_brk();

	init_mem_mapping();
	memblock_set_current_limit((u64)max_low_pfn_mapped << PAGE_SHIFT);

	initmem_init();
	paging_init();

	// stand-in(arch/x86/kernel): the guest support's spinlock set-up; on
	// its own the lock code only learns whether it runs under a hypervisor.
	native_pv_lock_init();

	tsc_early_init();

	// Interrupt routing: the ACPI MADT, else the BIOS's MP table.
	acpi_boot_init();
	get_smp_config();
	prefill_possible_map();
}
