// What the kernel received from the EFI boot stub: the EFI information,
// the e820 table made from the firmware's memory map, the command line,
// the initrd and the screen description. Every case skips itself when the
// record carries no EFI loader signature (a BIOS boot).
//
// The boot tests say what to expect through command-line words:
//   efi_boot_ktest.initrd=SIZE,CRC   the initrd's size and CRC-32 (hex)
//   efi_boot_ktest.loader=TYPE       the record's boot-loader type (hex)
//   efi_boot_ktest.fb                a frame buffer must be described
#include <omvek/initrd.h>
#include <omvek/ktest.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/crc32.h>
#include <omvek/bootparam.h>
#include <asm/page_32.h>
#include <asm/sections.h>
#include <asm/setup.h>


static bool efi_booted()
{
	return boot_params.efi_info.efi_loader_signature == EFI32_LOADER_SIGNATURE;
}

// The value of "efi_boot_ktest.<key>=" (or "" for a bare word) on the
// command line, copied into buf; false when the word is absent.
static bool expectation(const char *key, char *buf, size_t size)
{
	static const char prefix[] = "efi_boot_ktest.";
	size_t klen = strlen(key);
	const char *p = boot_command_line;

	while (*p) {
		while (*p == ' ')
			p++;
		const char *end = p;
		while (*end && *end != ' ')
			end++;
		if (!strncmp(p, prefix, sizeof(prefix) - 1) &&
		    !strncmp(p + sizeof(prefix) - 1, key, klen)) {
			const char *v = p + sizeof(prefix) - 1 + klen;
			if (v == end || *v == '=') {
				if (*v == '=')
					v++;
				strscpy(buf, v, min_t(size_t, size, (size_t)(end - v) + 1));
				return true;
			}
		}
		p = end;
	}
	return false;
}

static unsigned long hex_value(const char *s, const char **end)
{
	unsigned long v = 0;

	for (;; s++) {
		char c = *s;
		if (c >= '0' && c <= '9')
			v = v * 16 + (c - '0');
		else if (c >= 'a' && c <= 'f')
			v = v * 16 + (c - 'a' + 10);
		else if (c >= 'A' && c <= 'F')
			v = v * 16 + (c - 'A' + 10);
		else
			break;
	}
	*end = s;
	return v;
}

static void efi_info_describes_the_memory_map(ktest *t)
{
	const struct efi_info *ei = &boot_params.efi_info;

	if (!efi_booted())
		KTEST_SKIP(t, "not started through EFI");
	KEXPECT_NE(t, ei->efi_systab, 0u);
	KEXPECT_EQ(t, ei->efi_systab_hi, 0u);
	KEXPECT_EQ(t, ei->efi_memmap_hi, 0u);
	KEXPECT_NE(t, ei->efi_memmap, 0u);
	KEXPECT_TRUE(t, ei->efi_memdesc_size >= 40);
	KEXPECT_EQ(t, ei->efi_memdesc_version, 1u);
	KASSERT_TRUE(t, ei->efi_memdesc_size != 0);
	KEXPECT_NE(t, ei->efi_memmap_size, 0u);
	KEXPECT_EQ(t, ei->efi_memmap_size % ei->efi_memdesc_size, 0u);
	KEXPECT_EQ(t, boot_params.alt_mem_k, 32768u);
}

// Types the conversion produces, adjacent entries of one type merged, and
// the memory the kernel runs in is RAM.
static void e820_table_made_from_the_map(ktest *t)
{
	if (!efi_booted())
		KTEST_SKIP(t, "not started through EFI");
	u32 n = boot_params.e820_entries;
	KASSERT_TRUE(t, n >= 1 && n <= E820_MAX_ENTRIES_ZEROPAGE);

	u64 kstart = __pa(_text), kend = __pa(_end);
	bool kernel_in_ram = false;
	u32 bad_types = 0, empty = 0, unmerged = 0;
	for (u32 i = 0; i < n; i++) {
		const struct e820_entry *e = &boot_params.e820_table[i];
		bad_types += !(e->type == E820_TYPE_RAM || e->type == E820_TYPE_RESERVED ||
			       e->type == E820_TYPE_ACPI || e->type == E820_TYPE_NVS ||
			       e->type == E820_TYPE_UNUSABLE || e->type == E820_TYPE_PMEM);
		empty += !e->size;
		if (i) {
			const struct e820_entry *p = &boot_params.e820_table[i - 1];
			unmerged += p->type == e->type && p->addr + p->size == e->addr;
		}
		if (e->type == E820_TYPE_RAM && e->addr <= kstart && e->addr + e->size >= kend)
			kernel_in_ram = true;
	}
	KEXPECT_EQ(t, bad_types, 0);
	KEXPECT_EQ(t, empty, 0);
	KEXPECT_EQ(t, unmerged, 0);
	KEXPECT_TRUE(t, kernel_in_ram);
}

static void command_line_arrives(ktest *t)
{
	char buf[16];

	if (!efi_booted())
		KTEST_SKIP(t, "not started through EFI");
	KEXPECT_NE(t, boot_params.hdr.cmd_line_ptr, 0u);
	KEXPECT_EQ(t, boot_params.ext_cmd_line_ptr, 0u);
	KEXPECT_TRUE(t, strnlen(boot_command_line, COMMAND_LINE_SIZE) < COMMAND_LINE_SIZE);
	if (expectation("loader", buf, sizeof(buf))) {
		const char *end;
		KEXPECT_EQ(t, boot_params.hdr.type_of_loader, hex_value(buf, &end));
	}
}

static void initrd_arrives_intact(ktest *t)
{
	char buf[32];
	const char *p;

	if (!efi_booted())
		KTEST_SKIP(t, "not started through EFI");
	u32 image = boot_params.hdr.ramdisk_image, size = boot_params.hdr.ramdisk_size;
	KEXPECT_EQ(t, boot_params.ext_ramdisk_image, 0u);
	KEXPECT_EQ(t, boot_params.ext_ramdisk_size, 0u);
	if (size) {
		KEXPECT_NE(t, image, 0u);
		KEXPECT_EQ(t, image & 0xfff, 0u);
		KEXPECT_TRUE(t, image + size - 1 <= boot_params.hdr.initrd_addr_max);
	}
	if (!expectation("initrd", buf, sizeof(buf)))
		return;
	unsigned long want_size = hex_value(buf, &p);
	KASSERT_TRUE(t, *p == ',');
	unsigned long want_crc = hex_value(p + 1, &p);
	KASSERT_EQ(t, size, want_size);
	// Once unpacked, the initrd's pages are free for reuse: its checksum
	// was taken from them before that.
	if (!phys_initrd_size) {
		KEXPECT_EQ(t, initrd_crc_before_free, want_crc);
		return;
	}
	// Read through the direct map of low memory.
	KASSERT_TRUE(t, (u64)image + size <= (u64)max_pfn_mapped << PAGE_SHIFT);
	u32 crc = crc32_le(~0u, __va(image), size) ^ ~0u;
	KEXPECT_EQ(t, crc, want_crc);
}

static void screen_describes_the_frame_buffer(ktest *t)
{
	const struct screen_info *si = &boot_params.screen_info;
	char buf[4];

	if (!efi_booted())
		KTEST_SKIP(t, "not started through EFI");
	if (expectation("fb", buf, sizeof(buf)))
		KEXPECT_EQ(t, si->orig_video_isVGA, VIDEO_TYPE_EFI);
	if (si->orig_video_isVGA != VIDEO_TYPE_EFI)
		return;
	KEXPECT_NE(t, si->lfb_width, 0);
	KEXPECT_NE(t, si->lfb_height, 0);
	KEXPECT_NE(t, si->lfb_depth, 0);
	KEXPECT_EQ(t, si->lfb_depth, si->red_size + si->green_size + si->blue_size + si->rsvd_size);
	if (si->lfb_base) {
		// A graphics-output mode: the whole frame buffer is described.
		KEXPECT_TRUE(t, si->lfb_linelength >= si->lfb_width * si->lfb_depth / 8);
		KEXPECT_EQ(t, si->lfb_size, (u32)si->lfb_linelength * si->lfb_height);
		KEXPECT_EQ(t, si->pages, 1);
		KEXPECT_TRUE(t, si->capabilities & 1);
	}
}

static void secure_boot_state_is_known(ktest *t)
{
	if (!efi_booted())
		KTEST_SKIP(t, "not started through EFI");
	KEXPECT_TRUE(t, boot_params.secure_boot >= 1 && boot_params.secure_boot <= 3);
}

KTEST_SUITE(efi_boot,
	    KTEST_CASE(efi_info_describes_the_memory_map),
	    KTEST_CASE(e820_table_made_from_the_map),
	    KTEST_CASE(command_line_arrives),
	    KTEST_CASE(initrd_arrives_intact),
	    KTEST_CASE(screen_describes_the_frame_buffer),
	    KTEST_CASE(secure_boot_state_is_known));
