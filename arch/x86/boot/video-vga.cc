// The VGA card: the text modes every CGA, EGA and VGA adapter offers, set
// through the BIOS with a font change and, for the 480-line modes, the
// vertical timing of the CRT controller.
#include "boot.h"
#include "video.h"

static mode_info cga_modes[] = {
	{ VIDEO_80x25, 80, 25, 0 },
};

static mode_info ega_modes[] = {
	{ VIDEO_80x25, 80, 25, 0 },
	{ VIDEO_8POINT, 80, 43, 0 },
};

static mode_info vga_modes[] = {
	{ VIDEO_80x25, 80, 25, 0 },
	{ VIDEO_8POINT, 80, 50, 0 },
	{ VIDEO_80x43, 80, 43, 0 },
	{ VIDEO_80x28, 80, 28, 0 },
	{ VIDEO_80x30, 80, 30, 0 },
	{ VIDEO_80x34, 80, 34, 0 },
	{ VIDEO_80x60, 80, 60, 0 },
};

// The BIOS text mode to build on: monochrome 7 if that is what runs,
// else colour 3.
static u8 vga_text_mode()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);
	return (oreg.al & 0x7f) == 0x07 ? 0x07 : 0x03;
}

static void vga_set_basic_mode()
{
	biosregs ireg;

	initregs(&ireg);
	ireg.al = vga_text_mode(); // ah = 0: set mode
	intcall(0x10, &ireg, nullptr);
}

// Loads one of the ROM fonts (0x11: 8x14, 0x12: 8x8, 0x14: 8x16); the BIOS
// recomputes the number of lines from the font height.
static void vga_load_font(u8 function)
{
	biosregs ireg;

	initregs(&ireg);
	ireg.ah = 0x11;
	ireg.al = function;
	intcall(0x10, &ireg, nullptr);

	// An underline cursor in the new cell height.
	set_fs(0);
	u8 points = rdfs8(0x485);
	initregs(&ireg);
	ireg.ah = 0x01;
	ireg.ch = points > 2 ? points - 2 : 0;
	ireg.cl = points > 1 ? points - 1 : 0;
	intcall(0x10, &ireg, nullptr);
}

static void vga_set_80x25()
{
	set_fs(0);
	u8 mode = rdfs8(0x449) & 0x7f;
	// Already there: keep the screen as it is.
	if ((mode == 0x03 || mode == 0x07) && rdfs16(0x44a) == 80 && rdfs8(0x484) + 1 == 25)
		return;
	vga_set_basic_mode();
}

// Selects 350 scan lines for the next mode set (VGA only).
static void vga_set_350_lines()
{
	biosregs ireg;

	initregs(&ireg);
	ireg.ah = 0x12;
	ireg.al = 0x01;
	ireg.bl = 0x30;
	intcall(0x10, &ireg, nullptr);
}

// Reprograms the vertical timing of a 400-line text mode for 480 lines.
static void vga_set_480_scanlines()
{
	u16 crtc = vga_crtc();
	u8 misc = inb(0x3cc);

	// Both sync pulses negative tells the monitor to expect 480 lines.
	outb((misc & 0x3f) | 0xc0, 0x3c2);

	out_idx(in_idx(crtc, 0x11) & 0x7f, crtc, 0x11); // unprotect
	out_idx(0x0b, crtc, 0x06);                   // vertical total 0x20b
	out_idx(0x3e, crtc, 0x07);                   // overflow bits of the values here
	out_idx(0xea, crtc, 0x10);                   // retrace start 0x1ea
	out_idx(0x8c, crtc, 0x11);                   // retrace end, protect again
	out_idx(0xdf, crtc, 0x12);                   // display end 0x1df
	out_idx(0xe7, crtc, 0x15);                   // blanking start 0x1e7
	out_idx(0x04, crtc, 0x16);                   // blanking end
}

static void vga_set_480_mode(u8 font)
{
	vga_set_basic_mode();
	vga_set_480_scanlines();
	vga_load_font(font);
	// The display ends with the last full text line.
	vga_recalc_vertical();
}

static int vga_set_mode(mode_info *mode)
{
	force_x = mode->x;
	force_y = mode->y;

	switch (mode->mode) {
	case VIDEO_80x25:
		vga_set_80x25();
		break;
	case VIDEO_8POINT: // 80x43 on EGA, 80x50 on VGA
		vga_set_basic_mode();
		vga_load_font(0x12);
		break;
	case VIDEO_80x43:
		vga_set_350_lines();
		vga_set_basic_mode();
		vga_load_font(0x12);
		break;
	case VIDEO_80x28:
		vga_set_basic_mode();
		vga_load_font(0x11);
		break;
	case VIDEO_80x30:
		vga_set_480_mode(0x14);
		break;
	case VIDEO_80x34:
		vga_set_480_mode(0x11);
		break;
	case VIDEO_80x60:
		vga_set_480_mode(0x12);
		break;
	default:
		return -1;
	}
	return 0;
}

void vga_recalc_vertical()
{
	unsigned int rows, font_size;
	u16 crtc;
	u8 pt, ov;

	set_fs(0);
	font_size = rdfs8(0x485);
	rows = force_y ? force_y : rdfs8(0x484) + 1;
	rows = rows * font_size - 1; // last scan line displayed

	crtc = vga_crtc();
	pt = in_idx(crtc, 0x11);
	out_idx(pt & ~0x80, crtc, 0x11); // unprotect registers 0-7

	out_idx((u8)rows, crtc, 0x12);
	ov = in_idx(crtc, 0x07);
	ov &= 0xbd;
	ov |= (rows >> (8 - 1)) & 0x02; // bit 8 of the display end
	ov |= (rows >> (9 - 6)) & 0x40; // bit 9
	out_idx(ov, crtc, 0x07);
}

// Tells CGA/MDA/HGC, EGA and VGA apart and offers the matching modes.
static int vga_probe()
{
	static const char *const card_name[] = { "CGA/MDA/HGC", "EGA", "VGA" };
	static mode_info *const mode_lists[] = { cga_modes, ega_modes, vga_modes };
	static const int mode_count[] = { ARRAY_SIZE(cga_modes), ARRAY_SIZE(ega_modes),
					  ARRAY_SIZE(vga_modes) };
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ax = 0x1200;
	ireg.bl = 0x10; // EGA information
	intcall(0x10, &ireg, &oreg);
	boot_params.screen_info.orig_video_ega_bx = oreg.bx;

	// An adapter without the EGA BIOS leaves BL alone.
	if (oreg.bl == 0x10) {
		adapter = ADAPTER_CGA;
	} else {
		ireg.ax = 0x1a00; // display combination, VGA only
		intcall(0x10, &ireg, &oreg);
		adapter = oreg.al == 0x1a ? ADAPTER_VGA : ADAPTER_EGA;
		// The kernel's early text console needs an EGA/VGA text screen.
		boot_params.screen_info.orig_video_isVGA = VIDEO_TYPE_VGAC_FLAG;
	}

	video_vga.card_name = card_name[adapter];
	video_vga.modes = mode_lists[adapter];
	return mode_count[adapter];
}

card_info video_vga = {
	.card_name = "VGA",
	.set_mode = vga_set_mode,
	.probe = vga_probe,
};
