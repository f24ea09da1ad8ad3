// The start page of secondary processors: reservation and filling-in.
#include <asm/realmode.h>
#include <asm/msr.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <asm/processor-flags.h>
#include <asm/segment.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/memblock.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/string.h>

unsigned long real_mode_start;

static_assert(TR_PDPT % 32 == 0, "a page-directory-pointer table is 32-byte aligned");
static_assert(TR_GDT_DESC >= TR_GDT + 4 * 8 && TR_CODE16 >= TR_PDPT + 4 * 8);

void __init reserve_real_mode(void)
{
	// Above the real-mode vectors and BIOS data, below the EBDA.
	u64 pa = memblock_phys_alloc_range(2 * PAGE_SIZE, PAGE_SIZE, 0x1000, 0x9f000);
	if (!pa) {
		pr_info("smpboot: no start page below 1 MiB for the other processors\n");
		return;
	}
	real_mode_start = (unsigned long)pa;
}

template <typename T> static void put(u8 *page, unsigned int off, T v)
{
	memcpy(page + off, &v, sizeof(v));
}

int setup_real_mode(void)
{
	if (!real_mode_start)
		return -ENOMEM;
	// The kernel's tables are PAE tables; without PAE there is nothing
	// for the start page to copy.
	if (!(native_read_cr4() & X86_CR4_PAE))
		return -ENODEV;
	const unsigned long size = (unsigned long)(trampoline_blob_end - trampoline_blob_start);
	u8 *page = (u8 *)__va(real_mode_start);
	memcpy(page, trampoline_blob_start, size);

	put<u64>(page, TR_GDT + 0, 0);
	put<u64>(page, TR_GDT + 8, 0);
	put<u64>(page, TR_GDT + 16, 0x00cf9a000000ffffull); // __BOOT_CS: flat code
	put<u64>(page, TR_GDT + 24, 0x00cf92000000ffffull); // __BOOT_DS: flat data
	put<u16>(page, TR_GDT_DESC, 4 * 8 - 1);
	put<u32>(page, TR_GDT_DESC + 2, (u32)(real_mode_start + TR_GDT));
	put<u32>(page, TR_PM_ENTRY,
		 (u32)(real_mode_start + (unsigned long)(trampoline_code32 - trampoline_blob_start)));
	put<u16>(page, TR_PM_ENTRY + 4, __BOOT_CS);
	put<u32>(page, TR_CR4, (u32)(native_read_cr4() & X86_CR4_PAE));
	u64 efer = 0;
	if (rdmsrl_safe(MSR_EFER, &efer))
		efer = 0;
	put<u32>(page, TR_EFER_LO, (u32)efer);
	put<u32>(page, TR_EFER_HI, (u32)(efer >> 32));
	put<u32>(page, TR_HIGH_ENTRY, (u32)(unsigned long)trampoline_high_entry);
	// The kernel's entries, and at linear 0, where the page runs when
	// paging comes on, the first 2 MiB as one executable large page of
	// its own (the kernel's map of low memory is not executable).
	for (unsigned int i = 0; i < 4; i++)
		put<u64>(page, TR_PDPT + 8 * i, initial_page_table[i]);
	u8 *pmd = page + PAGE_SIZE;
	memset(pmd, 0, PAGE_SIZE);
	put<u64>(pmd, 0, 0x83); // present, writable, 2 MiB
	put<u64>(page, TR_PDPT, (u64)(real_mode_start + PAGE_SIZE) | 1);
	return 0;
}
