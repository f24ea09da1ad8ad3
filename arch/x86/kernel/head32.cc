// The boot processor's first C++ code: the early page tables (run with
// paging still off), the early exception handlers and the way into
// start_kernel.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/bootparam.h>
#include <asm/page_32.h>
#include <asm/desc.h>
#include <asm/processor.h>
#include <asm/segment.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/setup.h>
#include <asm/ptrace.h>
#include <asm/extable.h>

struct boot_params boot_params;
char boot_command_line[COMMAND_LINE_SIZE];

unsigned long max_pfn_mapped;
unsigned long _brk_end;
unsigned long head_initrd_first_pmd, head_initrd_last_pmd;
unsigned long head_initrd_virt;
unsigned long cr4_shadow;

#define PTE_PRESENT_RW 0x003ull
#define PDE_TABLE 0x063ull

// Maps [start, end) with 4 KiB pages, one page table per 2 MiB, from page
// directory slot `*pmd_idx` on; page tables are taken from the break area.
// Returns false when the break area or the directory runs out.
static __init bool early_map_range(u64 *pmd, u64 **pte, u32 *pmd_idx, u32 start, u32 end,
				   u64 *brk_limit)
{
	u32 addr = start & ~(PMD_SIZE - 1);
	while (addr < end) {
		if (*pmd_idx >= 511 || *pte + 512 > brk_limit)
			return false;
		u64 *table = *pte;
		for (u32 i = 0; i < 512; i++)
			table[i] = (u64)(addr + i * PAGE_SIZE) | PTE_PRESENT_RW;
		pmd[(*pmd_idx)++] = (u64)(u32)table | PDE_TABLE;
		*pte += 512;
		addr += PMD_SIZE;
		if (!addr)
			break;
	}
	return true;
}

// Runs at the physical load address with paging off, so every global is
// reached through its physical form.
__init __attribute__((optimize("no-jump-tables"))) void mk_early_pgtbl_32(void)
{
	u64 *pdpt = (u64 *)__pa(initial_page_table);
	u64 *pmd = (u64 *)__pa(initial_pg_pmd);
	u64 *pte = (u64 *)__pa(__brk_base);
	u64 *brk_limit = (u64 *)__pa(__brk_limit);
	struct boot_params *bp = (struct boot_params *)__pa(&boot_params);
	u32 idx = 0;

	// The image, its zero-initialised data and the break area.
	u32 limit = __pa(_end);
	early_map_range(pmd, &pte, &idx, 0, limit, brk_limit);
	*(unsigned long *)__pa(&max_pfn_mapped) = (idx * PMD_SIZE) >> PAGE_SHIFT;

	// The initial RAM disk right behind, for the early microcode loader.
	u32 rd_start = bp->hdr.ramdisk_image, rd_size = bp->hdr.ramdisk_size;
	if (rd_start && rd_size) {
		u32 first = idx;
		if (early_map_range(pmd, &pte, &idx, rd_start, rd_start + rd_size, brk_limit) &&
		    idx > first) {
			*(unsigned long *)__pa(&head_initrd_first_pmd) = first;
			*(unsigned long *)__pa(&head_initrd_last_pmd) = idx - 1;
			*(unsigned long *)__pa(&head_initrd_virt) =
				__PAGE_OFFSET + first * PMD_SIZE + (rd_start & (PMD_SIZE - 1));
		} else {
			// Not enough break area: leave the disk unmapped.
			for (u32 i = first; i < idx; i++)
				pmd[i] = 0;
			idx = first;
		}
	}
	*(unsigned long *)__pa(&_brk_end) = (unsigned long)pte + __PAGE_OFFSET;

	// One directory serves both the identity mapping and the kernel's.
	pdpt[0] = (u64)(u32)pmd | 0x1;
	pdpt[3] = (u64)(u32)pmd | 0x1;
}

// Cleans the kernel's copy of the record when the boot loader did not clear
// it: only the ranges a loader may fill survive.
void sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;
	static const struct {
		u16 off, len;
	} keep[] = {
		{0x000, 64}, {0x040, 20}, {0x058, 8}, {0x060, 16}, {0x080, 16},
		{0x090, 16}, {0x0a0, 16}, {0x0b0, 16}, {0x1c0, 32}, {0x1e0, 4},
		{0x1e4, 4}, {0x1e8, 1}, {0x1e9, 1}, {0x1ea, 1}, {0x290, 64},
		{0x1ec, 1}, {0x1f1, 123}, {0x2d0, 2560}, {0xd00, 492}, {0x13c, 4},
	};
	static struct boot_params scratch;
	memset(&scratch, 0, sizeof(scratch));
	for (const auto &k : keep)
		memcpy((char *)&scratch + k.off, (const char *)bp + k.off, k.len);
	memcpy(bp, &scratch, sizeof(*bp));
}

x86_legacy_features x86_platform_legacy;

// Sub-architectures 3 and 4 (Intel MID and CE) have no RTC, no i8042 and no
// PnP BIOS; the standard PC has them all.
void x86_early_init_platform_quirks(void)
{
	x86_platform_legacy.i8042 = X86_LEGACY_I8042_EXPECTED_PRESENT;
	x86_platform_legacy.rtc = 1;
	x86_platform_legacy.warm_reset = 1;
	x86_platform_legacy.reserve_bios_regions = 0;
	x86_platform_legacy.devices.pnpbios = 1;

	switch (boot_params.hdr.hardware_subarch) {
	case X86_SUBARCH_INTEL_MID:
	case X86_SUBARCH_CE4100:
		x86_platform_legacy.devices.pnpbios = 0;
		x86_platform_legacy.rtc = 0;
		x86_platform_legacy.i8042 = X86_LEGACY_I8042_PLATFORM_ABSENT;
		break;
	default:
		break;
	}
	if (x86_platform_legacy.set_legacy_features)
		x86_platform_legacy.set_legacy_features();
}

struct idt_gate {
	u16 offset_low;
	u16 segment;
	u8 reserved;
	u8 type_attr;
	u16 offset_high;
} __packed;
static_assert(sizeof(idt_gate) == 8);

static __aligned(4096) idt_gate idt_table[256];

static void set_intr_gate(unsigned int n, const void *addr)
{
	u32 a = (u32)addr;
	idt_table[n] = {(u16)a, __KERNEL_CS, 0, 0x8e, (u16)(a >> 16)};
}

static void load_idt(void)
{
	const desc_ptr desc = {sizeof(idt_table) - 1, (u32)idt_table};
	native_load_idt(&desc);
}

__init void idt_setup_early_handler(void)
{
	for (unsigned int i = 0; i < 32; i++)
		set_intr_gate(i, early_idt_handler_array[i]);
	for (unsigned int i = 32; i < 256; i++)
		set_intr_gate(i, (const void *)early_ignore_irq);
	load_idt();
}

// The frame the early exception stubs build.
struct early_exception_frame {
	u32 bx, cx, dx, si, di, bp, ax, ds, es, fs, gs;
	u32 vector, error_code;
	u32 ip, cs, flags;
};

// Warning sites and faults at instructions with an exception-table entry
// resume; anything else this early is fatal.
void do_early_exception(early_exception_frame *regs)
{
	// The stubs push the vector beside the error code: rebuild the
	// register frame the fix-up code works on, and take back what it
	// changed. An exception in the kernel pushes no stack pointer or
	// stack segment: the interrupted code's stack is the one the frame
	// lies on, and its top was just above the pushed flags.
	u32 ss;
	__asm__("movl %%ss, %0" : "=r"(ss));
	entry_register_frame frame = {
		regs->bx, regs->cx, regs->dx, regs->si, regs->di, regs->bp, regs->ax,
		regs->ds, regs->es, regs->fs, regs->gs, regs->error_code,
		regs->ip, regs->cs, regs->flags, (unsigned long)(&regs->flags + 1), ss & 0xffff,
	};
	if (early_fixup_exception(&frame, regs->vector)) {
		regs->bx = frame.bx;
		regs->cx = frame.cx;
		regs->dx = frame.dx;
		regs->si = frame.si;
		regs->di = frame.di;
		regs->bp = frame.bp;
		regs->ax = frame.ax;
		regs->ip = frame.ip;
		regs->flags = frame.flags;
		return;
	}

	unsigned long cr2 = native_read_cr2();
	early_printk("PANIC: early exception 0x%02x IP %x:%lx error %lx cr2 0x%lx\n",
		     regs->vector, regs->cs, (unsigned long)regs->ip, (unsigned long)regs->error_code, cr2);
	_printk(KERN_EMERG "PANIC: early exception 0x%02x IP %x:%lx error %lx cr2 0x%lx\n",
		regs->vector, regs->cs, (unsigned long)regs->ip, (unsigned long)regs->error_code, cr2);
	halt_forever();
}

// stand-in(arch/x86/kernel/cpu/microcode): early microcode loading, which
// arrives with the microcode loader.
static __init void load_ucode_bsp(void) {}

__init __noreturn void i386_start_kernel(void)
{
	idt_setup_early_handler();
	load_ucode_bsp();

	// The initial RAM disk's early mapping was only for the microcode loader.
	if (head_initrd_last_pmd) {
		for (unsigned long i = head_initrd_first_pmd; i <= head_initrd_last_pmd; i++)
			initial_pg_pmd[i] = 0;
		native_write_cr3(native_read_cr3());
	}

	cr4_shadow = native_read_cr4();

	sanitize_boot_params(&boot_params);
	x86_early_init_platform_quirks();

	// stand-in(arch/x86/kernel/apic): the start-up platform operations
	// (resource reservation and IO-APIC id set-up), which arrive with the
	// platform and IO-APIC code.
	start_kernel();
}
