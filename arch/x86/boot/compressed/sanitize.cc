// Cleaning of a boot-parameter record that a loader filled carelessly.
#include "misc.h"

namespace boot {

struct bp_range {
	u16 start;
	u16 len;
};

#define BP_KEEP(field) { __builtin_offsetof(struct boot_params, field), \
	sizeof(((struct boot_params *)nullptr)->field) }

// The parts of the record that a loader may legitimately fill; everything
// else is reserved and must reach kernbody as zero.
static constexpr bp_range keep_ranges[] = {
	BP_KEEP(screen_info),
	BP_KEEP(apm_bios_info),
	BP_KEEP(tboot_addr),
	BP_KEEP(ist_info),
	BP_KEEP(hd0_info),
	BP_KEEP(hd1_info),
	BP_KEEP(sys_desc_table),
	BP_KEEP(olpc_ofw_header),
	BP_KEEP(efi_info),
	BP_KEEP(alt_mem_k),
	BP_KEEP(scratch),
	BP_KEEP(e820_entries),
	BP_KEEP(eddbuf_entries),
	BP_KEEP(edd_mbr_sig_buf_entries),
	BP_KEEP(edd_mbr_sig_buffer),
	BP_KEEP(secure_boot),
	BP_KEEP(hdr),
	BP_KEEP(e820_table),
	BP_KEEP(eddbuf),
	BP_KEEP(cc_blob_address),
};
#undef BP_KEEP

static_assert(keep_ranges[2].start == 0x058 && keep_ranges[2].len == 8);
static_assert(keep_ranges[16].start == 0x1f1 && keep_ranges[16].len == 123);
static_assert(keep_ranges[17].start == 0x2d0 && keep_ranges[17].len == 2560);
static_assert(keep_ranges[18].start == 0xd00 && keep_ranges[18].len == 492);

static struct boot_params scratch_params;

// A loader that copied more than the setup header into a dirty record
// leaves the sentinel non-zero; then only the known ranges are kept and the
// rest, the sentinel included, is cleared.
void sanitize_boot_params(struct boot_params *bp)
{
	if (!bp->sentinel)
		return;

	u8 *scratch = (u8 *)&scratch_params;
	const u8 *src = (const u8 *)bp;

	memset(scratch, 0, sizeof(scratch_params));
	for (const bp_range &r : keep_ranges)
		memcpy(scratch + r.start, src + r.start, r.len);
	memcpy(bp, scratch, sizeof(*bp));
}

} // namespace boot
