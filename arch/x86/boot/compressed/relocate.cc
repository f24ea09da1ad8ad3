// Relocation of kernbody for the address it was actually loaded at.
#include "misc.h"

namespace boot {

static u32 get_u32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

static void put_u32(u8 *p, u32 v)
{
	memcpy(p, &v, sizeof(v));
}

// output holds the decompressed data (output_len bytes) at physical address
// phys; kernbody was linked for LOAD_PHYSICAL_ADDR. The table at the end of
// the data lists, read backwards until a 0 word, the kernel virtual address
// of every 32-bit field that holds an address; each gets the load delta.
// Fields must lie within reloc_span bytes of the kernel's start.
bool handle_relocations(u8 *output, u32 phys, u32 output_len, u32 reloc_span, boot_error_fn fail)
{
	u32 delta = phys - LOAD_PHYSICAL_ADDR;

	if (!delta) {
		putstr("No relocation needed... ");
		return true;
	}
	putstr("Performing relocations... ");

	u32 min_addr = phys;
	u32 max_addr = phys + reloc_span;
	u32 pos = output_len;

	for (;;) {
		if (pos < 4) {
			fail("Relocation table has no end marker");
			return false;
		}
		pos -= 4;
		u32 word = get_u32(output + pos);
		if (!word)
			break;
		u32 ptr = word + delta - __PAGE_OFFSET;
		if (ptr < min_addr || ptr > max_addr) {
			fail("32-bit relocation outside of kernel!\n");
			return false;
		}
		u8 *field = output + (ptr - phys);
		put_u32(field, get_u32(field) + delta);
	}
	return true;
}

} // namespace boot
