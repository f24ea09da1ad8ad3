// The VESA card: the text and linear-frame-buffer graphics modes that the
// VBE BIOS lists, numbered 0x200 + the VBE mode number.
#include "boot.h"
#include "video.h"
#include "vesa.h"

static vesa_general_info vginfo;
static vesa_mode_info vminfo;

// Text mode with TTY output.
static bool vesa_is_text(const vesa_mode_info *mi)
{
	return (mi->mode_attr & (VESA_ATTR_SUPPORTED | VESA_ATTR_TTY | VESA_ATTR_GRAPHICS)) ==
	       (VESA_ATTR_SUPPORTED | VESA_ATTR_TTY);
}

// Colour graphics with a linear frame buffer.
static bool vesa_is_lfb_graphics(const vesa_mode_info *mi)
{
	const u16 need = VESA_ATTR_SUPPORTED | VESA_ATTR_COLOR | VESA_ATTR_GRAPHICS | VESA_ATTR_LFB;
	return (mi->mode_attr & need) == need;
}

static bool vesa_get_mode_info(u16 vesa_mode)
{
	biosregs ireg, oreg;

	memset(&vminfo, 0, sizeof(vminfo));
	initregs(&ireg);
	ireg.ax = 0x4f01;
	ireg.cx = vesa_mode;
	ireg.edi = (size_t)&vminfo;
	intcall(0x10, &ireg, &oreg);
	return oreg.ax == 0x004f;
}

static int vesa_probe()
{
	biosregs ireg, oreg;
	int nmodes = 0;

	video_vesa.modes = GET_HEAP(mode_info, 0);

	memset(&vginfo, 0, sizeof(vginfo));
	initregs(&ireg);
	ireg.ax = 0x4f00;
	ireg.edi = (size_t)&vginfo;
	intcall(0x10, &ireg, &oreg);

	if (oreg.ax != 0x004f || vginfo.signature != VESA_MAGIC || vginfo.version < 0x0102)
		return 0;

	// The list may lie anywhere in the first megabyte; it is only ever
	// walked to the end of its segment.
	for (addr_t mode_ptr = vginfo.video_mode_ptr.off; mode_ptr < 0xffff; mode_ptr += 2) {
		set_fs(vginfo.video_mode_ptr.seg);
		u16 mode = rdfs16(mode_ptr);
		if (mode == 0xffff)
			break;
		if (!heap_free(sizeof(mode_info)))
			break;
		if (mode & ~0x1ff)
			continue;
		if (!vesa_get_mode_info(mode))
			continue;

		u16 depth;
		if (vesa_is_text(&vminfo))
			depth = 0;
		else if (vesa_is_lfb_graphics(&vminfo) &&
			 (vminfo.memory_layout == 4 || vminfo.memory_layout == 6) &&
			 vminfo.memory_planes == 1)
			depth = vminfo.bpp;
		else
			continue;

		mode_info *mi = GET_HEAP(mode_info, 1);
		mi->mode = mode + VIDEO_FIRST_VESA;
		mi->x = vminfo.h_res;
		mi->y = vminfo.v_res;
		mi->depth = depth;
		nmodes++;
	}
	return nmodes;
}

// Describes the frame buffer of the graphics mode just set for the kernel.
static void vesa_store_mode_params_graphics()
{
	screen_info *si = &boot_params.screen_info;
	biosregs ireg, oreg;

	si->orig_video_isVGA = VIDEO_TYPE_VLFB;
	si->lfb_width = vminfo.h_res;
	si->lfb_height = vminfo.v_res;
	si->lfb_depth = vminfo.bpp;
	si->lfb_linelength = vminfo.logical_scan;
	si->lfb_base = vminfo.lfb_ptr;
	si->lfb_size = (u32)vginfo.total_memory << 16; // the BIOS counts 64 KiB units
	si->pages = vminfo.image_planes;
	si->vesa_attributes = vminfo.mode_attr;

	if (vminfo.memory_layout == 6) {
		si->red_size = vminfo.rmask;
		si->red_pos = vminfo.rpos;
		si->green_size = vminfo.gmask;
		si->green_pos = vminfo.gpos;
		si->blue_size = vminfo.bmask;
		si->blue_pos = vminfo.bpos;
		si->rsvd_size = vminfo.resv_mask;
		si->rsvd_pos = vminfo.resv_pos;
	} else {
		// Palette modes: the colour fields give the DAC width, 8 bits
		// when the DAC can be switched, else the classic 6.
		u8 dac = 6;
		if (vginfo.capabilities & 1) {
			initregs(&ireg);
			ireg.ax = 0x4f08;
			ireg.bh = 8;
			intcall(0x10, &ireg, &oreg);
			if (oreg.ax == 0x004f)
				dac = oreg.bh;
		}
		si->red_size = si->green_size = si->blue_size = dac;
		si->red_pos = si->green_pos = si->blue_pos = 0;
		si->rsvd_size = si->rsvd_pos = 0;
	}

	// The protected-mode interface, for drivers that use it.
	initregs(&ireg);
	ireg.ax = 0x4f0a;
	intcall(0x10, &ireg, &oreg);
	if (oreg.ax == 0x004f) {
		si->vesapm_seg = oreg.es;
		si->vesapm_off = oreg.di;
	}
}

static int vesa_set_mode(mode_info *mode)
{
	biosregs ireg, oreg;
	u16 vesa_mode = mode->mode - VIDEO_FIRST_VESA;
	bool is_graphic;

	if (!vesa_get_mode_info(vesa_mode))
		return -1;

	if (vesa_is_text(&vminfo)) {
		is_graphic = false;
	} else if (vesa_is_lfb_graphics(&vminfo)) {
		is_graphic = true;
		vesa_mode |= 0x4000; // use the linear frame buffer
	} else {
		return -1;
	}

	initregs(&ireg);
	ireg.ax = 0x4f02;
	ireg.bx = vesa_mode;
	intcall(0x10, &ireg, &oreg);
	if (oreg.ax != 0x004f)
		return -1;

	graphic_mode = is_graphic;
	if (is_graphic) {
		vesa_store_mode_params_graphics();
	} else {
		force_x = mode->x;
		force_y = mode->y;
	}
	return 0;
}

card_info video_vesa = {
	.card_name = "VESA",
	.set_mode = vesa_set_mode,
	.probe = vesa_probe,
	.xmode_first = VIDEO_FIRST_VESA,
	.xmode_n = 0x200,
};
