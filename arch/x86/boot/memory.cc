// Memory detection through the BIOS: the e820 map, then the two older
// size queries that the kernel falls back to without a map.
#include "boot.h"

#define SMAP 0x534d4150 // "SMAP"

static void detect_memory_e820()
{
	biosregs ireg, oreg;
	e820_entry *desc = boot_params.e820_table;
	// The BIOS writes each entry here; it must lie in the setup segment,
	// which ES points at.
	static e820_entry buf;
	int count = 0;

	initregs(&ireg);
	ireg.ax = 0xe820;
	ireg.cx = sizeof(buf);
	ireg.edx = SMAP;
	ireg.edi = (size_t)&buf; // the upper half is 0 in real mode

	do {
		intcall(0x15, &ireg, &oreg);
		ireg.ebx = oreg.ebx;

		if (oreg.eflags & X86_EFLAGS_CF)
			break;
		// A BIOS that forgets the signature half-way cannot be trusted
		// with anything it said before either.
		if (oreg.eax != SMAP) {
			count = 0;
			break;
		}
		*desc++ = buf;
		count++;
	} while (ireg.ebx && count < E820_MAX_ENTRIES_ZEROPAGE);

	boot_params.e820_entries = count;
}

static void detect_memory_e801()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ax = 0xe801;
	intcall(0x15, &ireg, &oreg);

	if (oreg.eflags & X86_EFLAGS_CF)
		return;

	// Some BIOSes answer in CX/DX, some in AX/BX.
	if (oreg.cx || oreg.dx) {
		oreg.ax = oreg.cx;
		oreg.bx = oreg.dx;
	}
	if (oreg.ax > 15 * 1024)
		return; // not a plausible answer
	if (oreg.ax == 15 * 1024)
		boot_params.alt_mem_k = ((u32)oreg.bx << 6) + oreg.ax;
	else
		boot_params.alt_mem_k = oreg.ax;
}

static void detect_memory_88()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x88;
	intcall(0x15, &ireg, &oreg);
	boot_params.screen_info.ext_mem_k = oreg.ax;
}

void detect_memory()
{
	detect_memory_e820();
	detect_memory_e801();
	detect_memory_88();
}

// Whether the e820 entries of the record, merged where they touch, cover
// [start, end) with RAM.
static bool range_is_ram(u64 start, u64 end)
{
	bool advanced = true;
	while (start < end && advanced) {
		advanced = false;
		for (unsigned int i = 0; i < boot_params.e820_entries; i++) {
			const e820_entry &e = boot_params.e820_table[i];
			if (e.type == 1 && e.addr <= start && start < e.addr + e.size) {
				start = e.addr + e.size;
				advanced = true;
			}
		}
	}
	return start >= end;
}

// With very little memory the 32-bit part, loaded at 1 MiB, reaches past
// the end of RAM and dies before it can report anything: the setup program
// says what it would have said, the RAM that decompressing needs.
void check_memory_for_decompressor()
{
	const u32 load = boot_params.hdr.code32_start;
	if (!boot_params.e820_entries || !load || range_is_ram(load, (u64)load + code32_run_size))
		return;
	const u64 need_end = boot_params.hdr.pref_address + boot_params.hdr.init_size;
	boot_printf("Not enough memory to decompress the kernel: RAM up to %u MiB needed\n",
		    (unsigned int)((need_end + (1u << 20) - 1) >> 20));
	boot_puts("\n -- System halted\n");
	die();
}
