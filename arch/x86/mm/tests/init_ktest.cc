// Freeing init pages and the read-only kernel.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mutex.h>
#include <omvek/uaccess.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/pgtable.h>
#include <asm/sections.h>
#include <asm/set_memory.h>
#include <asm/text-patching.h>

namespace {

// Four pages standing for a piece of the kernel image: reserved, as the
// image is. What free_init_pages hands back is counted as managed memory a
// second time; the count is put right at the end.
struct fake_image {
	page *base = alloc_pages(GFP_KERNEL, 2);
	bool freed[4] = {};
	fake_image()
	{
		if (base)
			for (int i = 0; i < 4; i++)
				SetPageReserved(base + i);
	}
	unsigned long addr(int i) const { return (unsigned long)lowmem_page_address(base + i); }
	~fake_image()
	{
		if (!base)
			return;
		for (int i = 0; i < 4; i++) {
			page *p = base + i;
			if (freed[i]) {
				adjust_managed_page_count(p, -1);
				continue;
			}
			ClearPageReserved(p);
			set_page_count(p, 1);
			__free_pages(p, 0);
		}
	}
};

void tc_free_init_pages_rounds_inwards(ktest *t)
{
	fake_image img;
	if (!KEXPECT_TRUE(t, img.base != nullptr))
		return;
	u64 mark = ktest_log_mark();
	free_init_pages("test", img.addr(1) + 0x100, img.addr(3));
	img.freed[2] = true;
	KEXPECT_TRUE(t, ktest_log_has(mark, "WARNING"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "Freeing test memory: 4K"));
	KEXPECT_FALSE(t, PageReserved(img.base + 2));
	KEXPECT_TRUE(t, PageReserved(img.base + 1));
	if (!init_on_free)
		KEXPECT_EQ(t, *(volatile u8 *)(img.addr(2) + 77), 0xcc);

	free_kernel_image_pages("test image", (void *)img.addr(0), (void *)img.addr(1));
	img.freed[0] = true;
	KEXPECT_TRUE(t, ktest_log_has(mark, "Freeing test image memory: 4K"));

	// Nothing left once rounded: nothing freed, nothing logged.
	mark = ktest_log_mark();
	free_init_pages("empty", img.addr(3), img.addr(3));
	KEXPECT_FALSE(t, ktest_log_has(mark, "Freeing empty"));
	KEXPECT_TRUE(t, PageReserved(img.base + 3));
}

// A word of read-only data that the case patches.
const u32 ro_word = 0x5eed;

u32 read_ro_word(void)
{
	return *(const volatile u32 *)&ro_word;
}

bool writable(unsigned long addr)
{
	unsigned int level;
	u64 *e = lookup_address(addr, &level);
	return e && (*e & _PAGE_RW);
}

// Undoes mark_rodata_ro: text, read-only data and the init sections
// writable and executable again, as start-up mapped them.
struct readonly_kernel_undo {
	~readonly_kernel_undo()
	{
		kernel_set_to_readonly = false;
		unsigned long text = PAGE_ALIGN((unsigned long)_text);
		(void)set_memory_rw(text, (int)(PAGE_ALIGN((unsigned long)__end_rodata - text) >> PAGE_SHIFT));
		unsigned long data = PAGE_ALIGN((unsigned long)_etext);
		(void)set_memory_x(data, (int)(((unsigned long)__init_end - data) >> PAGE_SHIFT));
	}
};

void tc_mark_rodata_ro(ktest *t)
{
	unsigned long text = PAGE_ALIGN((unsigned long)_text);
	unsigned long ro = PAGE_ALIGN((unsigned long)__start_rodata);
	KASSERT_TRUE(t, writable(text) && writable(ro));
	u64 mark = ktest_log_mark();
	{
		readonly_kernel_undo undo;
		mark_rodata_ro();
		KEXPECT_FALSE(t, writable(text));
		KEXPECT_FALSE(t, writable(ro));
		KEXPECT_FALSE(t, writable((unsigned long)__end_rodata - 1));
		KEXPECT_TRUE(t, writable((unsigned long)_sdata));
		KEXPECT_TRUE(t, kernel_set_to_readonly);
		char line[80];
		snprintf(line, sizeof(line), "Write protecting kernel text and read-only data: %luk",
			 ((unsigned long)__end_rodata - text) >> 10);
		KEXPECT_TRUE(t, ktest_log_has(mark, line));
		KEXPECT_EQ(t, ktest_log_has(mark, "NX-protecting the kernel data"),
			   (__supported_pte_mask & _PAGE_NX) != 0);
		// Read-only data refuses to become writable again, and making
		// the data non-executable met no writable read-only page.
		KEXPECT_EQ(t, ktest_log_count(mark, "Rodata RO"), 0);
		KEXPECT_EQ(t, set_memory_rw(ro, 1), 0);
		KEXPECT_FALSE(t, writable(ro));
		KEXPECT_TRUE(t, ktest_log_has(mark, "Rodata RO"));
		// A write to text or read-only data faults and is fixed up
		// through the exception table; patching still works.
		const u32 zero = 0;
		KEXPECT_EQ(t, copy_to_kernel_nofault((void *)&read_ro_word, &zero, 1), -EFAULT);
		KEXPECT_EQ(t, copy_to_kernel_nofault((void *)&ro_word, &zero, 4), -EFAULT);
		KEXPECT_EQ(t, read_ro_word(), 0x5eedu);
		const u32 patched = 0xfeed, orig = 0x5eed;
		mutex_guard g(&code_patch_mutex);
		text_poke((void *)&ro_word, &patched, 4);
		KEXPECT_EQ(t, read_ro_word(), 0xfeedu);
		text_poke((void *)&ro_word, &orig, 4);
		KEXPECT_EQ(t, read_ro_word(), 0x5eedu);
	}
	KEXPECT_TRUE(t, writable(text) && writable(ro));
}

// The kernel's own directory maps nothing below the kernel's quarter, so
// kernel threads fault on null pointers and user addresses.
void tc_no_low_alias(ktest *t)
{
	for (int i = 0; i < 3; i++)
		KEXPECT_EQ(t, initial_page_table[i], 0ull);
	KEXPECT_TRUE(t, initial_page_table[3] != 0);
}

} // namespace

KTEST_SUITE(x86_mm_init,
	    KTEST_CASE(tc_no_low_alias),
	    KTEST_CASE(tc_free_init_pages_rounds_inwards),
	    KTEST_CASE(tc_mark_rodata_ro));
