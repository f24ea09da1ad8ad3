// The boot processor's descriptor table.
//
// Still missing: the per-processor copies in each processor's entry area,
// the per-CPU segment base and the task-state segments; until SMP and the
// per-CPU areas exist the boot processor runs on this static table.
#include <omvek/compiler.h>
#include <asm/segment.h>

// Flat 4 GiB segments: code/data, ring 0 or 3, 32-bit, 4 KiB granularity.
static constexpr u64 gdt_flat(u8 access) { return 0x00cf00000000ffffull | ((u64)access << 40); }

struct gdt_table {
	u64 desc[GDT_ENTRIES];
};

static constexpr gdt_table boot_gdt_entries()
{
	gdt_table t = {};
	t.desc[GDT_ENTRY_KERNEL_CS] = gdt_flat(0x9a);
	t.desc[GDT_ENTRY_KERNEL_DS] = gdt_flat(0x92);
	t.desc[GDT_ENTRY_DEFAULT_USER_CS] = gdt_flat(0xfa);
	t.desc[GDT_ENTRY_DEFAULT_USER_DS] = gdt_flat(0xf2);
	t.desc[GDT_ENTRY_PERCPU] = gdt_flat(0x92);
	return t;
}

extern "C" __aligned(4096) constinit gdt_table gdt_page = boot_gdt_entries();

static_assert(gdt_flat(0x9a) == 0x00cf9a000000ffffull);
static_assert(__KERNEL_CS == GDT_ENTRY_KERNEL_CS * 8 && __KERNEL_DS == GDT_ENTRY_KERNEL_DS * 8);
static_assert(__USER_DS == GDT_ENTRY_DEFAULT_USER_DS * 8 + 3 && __KERNEL_PERCPU == GDT_ENTRY_PERCPU * 8);
