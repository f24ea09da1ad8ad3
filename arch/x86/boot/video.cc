// Video set-up: record the text screen's parameters, let the chosen (or
// asked-for) mode be set, and put the screen contents back afterwards.
#include "boot.h"
#include "video.h"

static void store_cursor_position()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x03;
	intcall(0x10, &ireg, &oreg);

	boot_params.screen_info.orig_x = oreg.dl;
	boot_params.screen_info.orig_y = oreg.dh;

	// Cursor switched off, or its start line below its end line.
	if ((oreg.ch & 0x20) || (oreg.ch & 0x1f) > (oreg.cl & 0x1f))
		boot_params.screen_info.flags |= VIDEO_FLAGS_NOCURSOR;
}

static void store_video_mode()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x0f;
	intcall(0x10, &ireg, &oreg);

	// Bit 7 only said "do not clear the screen".
	boot_params.screen_info.orig_video_mode = oreg.al & 0x7f;
	boot_params.screen_info.orig_video_page = oreg.bh;
}

// Records cursor, mode, page, font height and geometry of the text screen.
// A frame-buffer mode has none of these; its own record stays.
static void store_mode_params()
{
	u16 x, y;

	if (graphic_mode)
		return;

	store_cursor_position();
	store_video_mode();

	video_segment = boot_params.screen_info.orig_video_mode == 0x07 ? 0xb000 : 0xb800;

	set_fs(0);
	boot_params.screen_info.orig_video_points = rdfs16(0x485);
	x = rdfs16(0x44a);
	y = adapter == ADAPTER_CGA ? 25 : rdfs8(0x484) + 1;
	if (force_x)
		x = force_x;
	if (force_y)
		y = force_y;
	boot_params.screen_info.orig_video_cols = x;
	boot_params.screen_info.orig_video_lines = y;
}

struct saved_screen {
	int x, y;
	int curx, cury;
	u16 *data;
};
static saved_screen saved;

// Text memory is one 32 KiB window; bigger geometries are not believed.
static bool text_fits(int cols, int lines) { return cols > 0 && lines > 0 && cols * lines <= 0x4000; }

static void save_screen()
{
	saved.x = boot_params.screen_info.orig_video_cols;
	saved.y = boot_params.screen_info.orig_video_lines;
	saved.curx = boot_params.screen_info.orig_x;
	saved.cury = boot_params.screen_info.orig_y;

	if (!text_fits(saved.x, saved.y) || !heap_free((saved.x * saved.y + 256) * 2))
		return;

	saved.data = GET_HEAP(u16, saved.x * saved.y);
	set_fs(video_segment);
	for (int i = 0; i < saved.x * saved.y; i++)
		saved.data[i] = rdfs16(i * 2);
}

// Puts the saved text back into the (possibly new) geometry, scrolled so
// that the cursor line stays on the screen, and moves the cursor there.
static void restore_screen()
{
	int xs = boot_params.screen_info.orig_video_cols;
	int ys = boot_params.screen_info.orig_video_lines;
	biosregs ireg;

	if (graphic_mode || !saved.data || !text_fits(xs, ys))
		return;

	int y0 = saved.cury >= ys ? saved.cury - ys + 1 : 0;
	addr_t dst = 0;

	set_fs(video_segment);
	for (int y = 0; y < ys; y++) {
		int sy = y + y0;
		for (int x = 0; x < xs; x++, dst += 2) {
			u16 v = 0x0720; // blank, light grey
			if (sy < saved.y && x < saved.x)
				v = saved.data[sy * saved.x + x];
			wrfs16(v, dst);
		}
	}

	int curx = saved.curx < xs ? saved.curx : xs - 1;
	int cury = saved.cury - y0;

	initregs(&ireg);
	ireg.ah = 0x02;
	ireg.dh = cury;
	ireg.dl = curx;
	intcall(0x10, &ireg, nullptr);

	boot_params.screen_info.orig_x = curx;
	boot_params.screen_info.orig_y = cury;
}

void set_video()
{
	unsigned int mode = boot_params.hdr.vid_mode;

	store_mode_params();
	save_screen();
	probe_cards(0);

	for (;;) {
		if (mode == ASK_VGA)
			mode = mode_menu();
		if (mode <= 0xffff && !set_mode(mode))
			break;
		boot_printf("Undefined video mode number: %x\n", mode);
		mode = ASK_VGA;
	}

	store_mode_params();
	restore_screen();
}
