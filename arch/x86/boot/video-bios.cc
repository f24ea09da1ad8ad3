// The BIOS card: plain BIOS mode numbers 0x100 + n. Finding which of them
// are text modes means switching to each one, so the probe runs only when
// the user asks for a scan.
#include "boot.h"
#include "video.h"

static u8 bios_get_mode()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);
	return oreg.al & 0x7f;
}

// Sets BIOS mode n; true when the BIOS reports that mode afterwards.
static bool bios_set_raw(u8 n)
{
	biosregs ireg;

	initregs(&ireg);
	ireg.al = n; // ah = 0: set mode
	intcall(0x10, &ireg, nullptr);
	return bios_get_mode() == n;
}

static int bios_set_mode(mode_info *mi)
{
	if ((mi->mode - VIDEO_FIRST_BIOS) > 0x7f)
		return -1;
	if (!bios_set_raw(mi->mode - VIDEO_FIRST_BIOS))
		return -1;
	force_x = mi->x;
	force_y = mi->y;
	return 0;
}

static int bios_probe()
{
	int nmodes = 0;
	u8 saved_mode = bios_get_mode();

	// Only EGA and VGA BIOSes have modes beyond the classic ones and the
	// registers to tell text from graphics.
	if (adapter == ADAPTER_CGA)
		return 0;

	video_bios.modes = GET_HEAP(mode_info, 0);

	for (u8 mode = 0x14; mode <= 0x7f; mode++) {
		if (!heap_free(sizeof(mode_info)))
			break;
		if (mode_defined(VIDEO_FIRST_BIOS + mode))
			continue;
		if (!bios_set_raw(mode))
			continue;
		// Graphics controller, miscellaneous register: bit 0 set means
		// graphics.
		if (in_idx(0x3ce, 0x06) & 1)
			continue;

		set_fs(0);
		mode_info *mi = GET_HEAP(mode_info, 1);
		mi->mode = VIDEO_FIRST_BIOS + mode;
		mi->x = rdfs16(0x44a);
		mi->y = rdfs8(0x484) + 1;
		mi->depth = 0;
		nmodes++;
	}

	bios_set_raw(saved_mode);
	return nmodes;
}

card_info video_bios = {
	.card_name = "BIOS",
	.set_mode = bios_set_mode,
	.probe = bios_probe,
	.unsafe = 1,
	.xmode_first = VIDEO_FIRST_BIOS,
	.xmode_n = 0x80,
};
