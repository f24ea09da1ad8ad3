// The initrd as the boot loader handed it over, for the boot tests:
// "test_initrd_crc=<hex>" gives the CRC-32 of the file the loader was
// given. Before anything unpacks or frees the initrd, the sum over the range
// the boot record names is logged with whether the two agree, so that a
// decompressor writing over the initrd is seen.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/crc32.h>
#include <omvek/kstrtox.h>
#include <omvek/bootparam.h>
#include <omvek/moduleparam.h>
#include <omvek/mm.h>
#include <asm/page_32.h>
#include <asm/setup.h>

namespace {

char *test_initrd_crc;

} // namespace

core_param(test_initrd_crc, test_initrd_crc, charp, 0444);

namespace {

int __init test_initrd_crc_check(void)
{
	unsigned long want;

	if (!test_initrd_crc)
		return 0;
	if (kstrtoul(test_initrd_crc, 16, &want)) {
		pr_err("test_initrd_crc: bad value '%s'\n", test_initrd_crc);
		return 0;
	}
	u32 image = boot_params.hdr.ramdisk_image, size = boot_params.hdr.ramdisk_size;
	if (!image || !size) {
		pr_err("test_initrd_crc: the boot record names no initrd\n");
		return 0;
	}
	// Read through the direct map of low memory.
	if ((u64)image + size > (u64)max_low_pfn << PAGE_SHIFT) {
		pr_err("test_initrd_crc: initrd 0x%x+0x%x is not mapped\n", image, size);
		return 0;
	}
	u32 crc = crc32_le(~0u, __va(image), size) ^ ~0u;
	pr_info("test_initrd_crc: initrd 0x%x+0x%x crc 0x%08x %s\n", image, size, crc,
		crc == want ? "matches" : "differs");
	return 0;
}
early_initcall(test_initrd_crc_check);

} // namespace
