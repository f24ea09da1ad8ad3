// The screen description the EFI stub hands to the kernel: graphics-output
// modes chosen by the "video=efifb:" request, their pixel layouts, and the
// universal graphics adapter fallback.
#include "efi_fake.h"

using fw::firmware_test;

namespace {

struct fake_gop {
	efi_graphics_output_protocol proto = {};
	efi_graphics_output_protocol_mode mode = {};
	efi_graphics_output_mode_info current = {};
	std::vector<efi_graphics_output_mode_info> modes;
	std::vector<u32> set_calls;
	int fail_query = -1;
	bool fail_set = false;
};

fake_gop *gop_of(efi_graphics_output_protocol *p)
{
	return (fake_gop *)p; // proto is the first member
}

efi_status gop_query(efi_graphics_output_protocol *p, u32 m, efi_uintn *size,
		     efi_graphics_output_mode_info **info)
{
	fake_gop *g = gop_of(p);
	if (m >= g->modes.size() || (int)m == g->fail_query)
		return EFI_DEVICE_ERROR;
	fw::allocate_pool(EFI_BOOT_SERVICES_DATA, sizeof(**info), (void **)info);
	**info = g->modes[m];
	*size = sizeof(**info);
	return EFI_SUCCESS;
}

efi_status gop_set(efi_graphics_output_protocol *p, u32 m)
{
	fake_gop *g = gop_of(p);
	g->set_calls.push_back(m);
	if (g->fail_set)
		return EFI_DEVICE_ERROR;
	g->mode.mode = m;
	g->current = g->modes[m];
	return EFI_SUCCESS;
}

efi_graphics_output_mode_info mode_info(u32 w, u32 h, u32 pf, u32 ppsl = 0,
					efi_pixel_bitmask mask = {})
{
	efi_graphics_output_mode_info i = {};
	i.horizontal_resolution = w;
	i.vertical_resolution = h;
	i.pixel_format = pf;
	i.pixel_information = mask;
	i.pixels_per_scan_line = ppsl ? ppsl : w;
	return i;
}

void init_gop(fake_gop &g, std::vector<efi_graphics_output_mode_info> modes, u32 cur,
	      u64 fb = 0x80000000)
{
	g.modes = std::move(modes);
	g.proto.query_mode = gop_query;
	g.proto.set_mode = gop_set;
	g.proto.mode = &g.mode;
	g.mode.max_mode = g.modes.size();
	g.mode.mode = cur;
	g.current = g.modes[cur];
	g.mode.info = &g.current;
	g.mode.frame_buffer_base = fb;
}

class efi_graphics : public firmware_test {
protected:
	struct boot_params bp = {};

	void add_gop(fake_gop &g, uintptr_t handle, bool console = false)
	{
		fw_state.add_protocol((efi_handle)handle, GRAPHICS_OUTPUT_PROTOCOL_GUID, &g.proto);
		if (console)
			fw_state.add_protocol((efi_handle)handle, CONSOLE_OUT_DEVICE_GUID, &g);
	}
	const screen_info &run()
	{
		memset(&bp.screen_info, 0x5a, sizeof(bp.screen_info));
		stub_setup_graphics(&bp);
		return bp.screen_info;
	}
};

TEST_F(efi_graphics, pixel_layouts)
{
	static const struct {
		const char *what;
		efi_graphics_output_mode_info info;
		u16 depth, linelength;
		u8 r[2], g[2], b[2], x[2]; // size, position
	} cases[] = {
		{ "bgr", mode_info(1024, 768, PIXEL_BGR_RESERVED_8BIT_PER_COLOR), 32, 4096,
		  { 8, 16 }, { 8, 8 }, { 8, 0 }, { 8, 24 } },
		{ "rgb, padded lines", mode_info(1024, 768, PIXEL_RGB_RESERVED_8BIT_PER_COLOR, 1280), 32,
		  5120, { 8, 0 }, { 8, 8 }, { 8, 16 }, { 8, 24 } },
		{ "565", mode_info(1024, 768, PIXEL_BIT_MASK, 1024, { 0xf800, 0x07e0, 0x001f, 0 }), 16,
		  2048, { 5, 11 }, { 6, 5 }, { 5, 0 }, { 0, 0 } },
		{ "24-bit masks", mode_info(800, 600, PIXEL_BIT_MASK, 800, { 0xff, 0xff00, 0xff0000, 0 }),
		  24, 2400, { 8, 0 }, { 8, 8 }, { 8, 16 }, { 0, 0 } },
	};
	for (const auto &c : cases) {
		fw_state.handles.clear();
		fake_gop g;
		init_gop(g, { c.info }, 0);
		add_gop(g, 0x10);
		const screen_info &si = run();
		EXPECT_EQ(VIDEO_TYPE_EFI, si.orig_video_isVGA) << c.what;
		EXPECT_EQ(c.info.horizontal_resolution, si.lfb_width) << c.what;
		EXPECT_EQ(c.info.vertical_resolution, si.lfb_height) << c.what;
		EXPECT_EQ(c.depth, si.lfb_depth) << c.what;
		EXPECT_EQ(c.linelength, si.lfb_linelength) << c.what;
		EXPECT_EQ((u32)c.linelength * c.info.vertical_resolution, si.lfb_size) << c.what;
		EXPECT_EQ(0x80000000u, si.lfb_base) << c.what;
		EXPECT_EQ(0u, si.ext_lfb_base) << c.what;
		EXPECT_EQ(1u, si.capabilities) << c.what;
		EXPECT_EQ(1, si.pages) << c.what;
		EXPECT_EQ(c.r[0], si.red_size) << c.what;
		EXPECT_EQ(c.r[1], si.red_pos) << c.what;
		EXPECT_EQ(c.g[0], si.green_size) << c.what;
		EXPECT_EQ(c.g[1], si.green_pos) << c.what;
		EXPECT_EQ(c.b[0], si.blue_size) << c.what;
		EXPECT_EQ(c.b[1], si.blue_pos) << c.what;
		EXPECT_EQ(c.x[0], si.rsvd_size) << c.what;
		EXPECT_EQ(c.x[1], si.rsvd_pos) << c.what;
		EXPECT_EQ(0, si.orig_x) << "the rest of the record is cleared";
	}
	EXPECT_EQ(0u, live_pools());
}

TEST_F(efi_graphics, frame_buffer_above_4gib)
{
	fake_gop g;
	init_gop(g, { mode_info(640, 480, PIXEL_BGR_RESERVED_8BIT_PER_COLOR) }, 0, 0x120000000ULL);
	add_gop(g, 0x10);
	const screen_info &si = run();
	EXPECT_EQ(0x20000000u, si.lfb_base);
	EXPECT_EQ(1u, si.ext_lfb_base);
	EXPECT_EQ(3u, si.capabilities);
}

TEST_F(efi_graphics, console_output_device_is_preferred)
{
	fake_gop blt, plain, console;
	init_gop(blt, { mode_info(1, 1, PIXEL_BLT_ONLY) }, 0);
	init_gop(plain, { mode_info(800, 600, PIXEL_BGR_RESERVED_8BIT_PER_COLOR) }, 0);
	init_gop(console, { mode_info(1024, 768, PIXEL_BGR_RESERVED_8BIT_PER_COLOR) }, 0);
	add_gop(blt, 0x10, true);
	add_gop(plain, 0x11);
	add_gop(console, 0x12, true);
	EXPECT_EQ(1024, run().lfb_width);

	fw_state.handles.clear();
	add_gop(blt, 0x10, true);
	add_gop(plain, 0x11);
	EXPECT_EQ(800, run().lfb_width);

	fw_state.handles.clear();
	add_gop(blt, 0x10, true);
	const screen_info &si = run();
	EXPECT_EQ(0, si.orig_video_isVGA) << "only a blit-only output: no screen";
	EXPECT_EQ(0, si.lfb_width);
}

// Modes for the requests: current is 0.
std::vector<efi_graphics_output_mode_info> request_modes()
{
	return {
		mode_info(800, 600, PIXEL_BGR_RESERVED_8BIT_PER_COLOR),
		mode_info(1024, 768, PIXEL_RGB_RESERVED_8BIT_PER_COLOR),
		mode_info(1024, 768, PIXEL_BGR_RESERVED_8BIT_PER_COLOR),
		mode_info(1920, 1080, PIXEL_BLT_ONLY),
		mode_info(1280, 1024, PIXEL_BIT_MASK, 1280, { 0xff0000, 0xff00, 0xff, 0 }),
		mode_info(1280, 1024, PIXEL_BGR_RESERVED_8BIT_PER_COLOR),
		mode_info(640, 480, 7),
	};
}

TEST_F(efi_graphics, requests_choose_the_mode)
{
	static const struct {
		const char *request;
		int set;           // mode set, -1 for none
		const char *printed;
	} cases[] = {
		{ "mode=2", 2, "" },
		{ "mode=0", -1, "" },
		{ "mode=9", -1, "EFI stub: ERROR: Requested mode is invalid\r\n" },
		{ "mode=3", -1, "EFI stub: ERROR: Invalid PixelFormat\r\n" },
		{ "mode=6", -1, "EFI stub: ERROR: Invalid PixelFormat\r\n" },
		{ "1024x768", 1, "" },
		{ "1024x768-rgb", 1, "" },
		{ "1024x768-bgr", 2, "" },
		{ "1280x1024-24", 4, "" },
		{ "1280x1024-32", 5, "" },
		{ "800x600", -1, "" },
		{ "1920x1080", -1, "EFI stub: ERROR: Couldn't find requested mode\r\n" },
		{ "auto", 5, "" },
	};
	for (const auto &c : cases) {
		fw_state.handles.clear();
		fw_state.console.clear();
		fake_gop g;
		init_gop(g, request_modes(), 0);
		add_gop(g, 0x10);
		stub_reset_state();
		stub_systab = &fw_state.st;
		std::string line = std::string("video=efifb:") + c.request;
		ASSERT_EQ(EFI_SUCCESS, stub_parse_options(line.c_str()));
		const screen_info &si = run();
		if (c.set < 0) {
			EXPECT_TRUE(g.set_calls.empty()) << c.request;
		} else {
			ASSERT_EQ(1u, g.set_calls.size()) << c.request;
			EXPECT_EQ((u32)c.set, g.set_calls[0]) << c.request;
			EXPECT_EQ(g.modes[c.set].horizontal_resolution, si.lfb_width) << c.request;
		}
		EXPECT_EQ(c.printed, fw_state.printed()) << c.request;
	}
	EXPECT_EQ(0u, live_pools());
}

TEST_F(efi_graphics, failing_queries_and_switches_keep_the_mode)
{
	fake_gop g;
	init_gop(g, request_modes(), 0);
	g.fail_query = 2;
	add_gop(g, 0x10);
	ASSERT_EQ(EFI_SUCCESS, stub_parse_options("video=efifb:mode=2"));
	EXPECT_EQ(800, run().lfb_width);
	EXPECT_EQ("EFI stub: ERROR: Couldn't get mode information\r\n", fw_state.printed());

	fw_state.console.clear();
	g.fail_query = -1;
	g.fail_set = true;
	EXPECT_EQ(800, run().lfb_width);
	EXPECT_EQ("EFI stub: ERROR: Failed to set requested mode\r\n", fw_state.printed());
}

TEST_F(efi_graphics, list_shows_every_mode_and_waits)
{
	fake_gop g;
	init_gop(g, request_modes(), 1);
	add_gop(g, 0x10);
	ASSERT_EQ(EFI_SUCCESS, stub_parse_options("video=efifb:list"));
	run();
	EXPECT_EQ("Available graphics modes are 0-6\r\n"
		  "  * = current mode\r\n"
		  "  - = unusable mode\r\n"
		  "Mode   0   : Resolution 800x600-bgr\r\n"
		  "Mode   1 * : Resolution 1024x768-rgb\r\n"
		  "Mode   2   : Resolution 1024x768-bgr\r\n"
		  "Mode   3  -: Resolution 1920x1080-blt\r\n"
		  "Mode   4   : Resolution 1280x1024-24\r\n"
		  "Mode   5   : Resolution 1280x1024-bgr\r\n"
		  "Mode   6  -: Resolution 640x480-xxx\r\n"
		  "\r\nPress any key to continue (or wait 10 seconds)\r\n",
		  fw_state.printed());
	EXPECT_EQ(100000000u, fw_state.timer_set) << "10 seconds in 100 ns units";
	EXPECT_TRUE(g.set_calls.empty());
	EXPECT_EQ(0u, fw_state.stalled);

	// Without a console input to wait on, the stub stalls instead.
	fw_state.console.clear();
	fw_state.con_in.wait_for_key = nullptr;
	run();
	EXPECT_NE(std::string::npos,
		  fw_state.printed().find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\r\n"));
	EXPECT_EQ(10000000u, fw_state.stalled);
	EXPECT_EQ(0u, live_pools());
}

struct fake_uga {
	efi_uga_draw_protocol proto = {};
	u32 w, h;
};

efi_status uga_get_mode(efi_uga_draw_protocol *p, u32 *w, u32 *h, u32 *depth, u32 *refresh)
{
	fake_uga *u = (fake_uga *)p;
	*w = u->w;
	*h = u->h;
	*depth = 32;
	*refresh = 60;
	return EFI_SUCCESS;
}

TEST_F(efi_graphics, adapter_without_graphics_output)
{
	fake_uga first, pci;
	first.proto.get_mode = pci.proto.get_mode = uga_get_mode;
	first.w = 800, first.h = 600;
	pci.w = 1024, pci.h = 768;
	fw_state.add_protocol((efi_handle)0x20, UGA_DRAW_PROTOCOL_GUID, &first.proto);
	fw_state.add_protocol((efi_handle)0x21, UGA_DRAW_PROTOCOL_GUID, &pci.proto);
	fw_state.add_protocol((efi_handle)0x21, PCI_IO_PROTOCOL_GUID, &pci);

	const screen_info &si = run();
	EXPECT_EQ(VIDEO_TYPE_EFI, si.orig_video_isVGA);
	EXPECT_EQ(1024, si.lfb_width);
	EXPECT_EQ(768, si.lfb_height);
	EXPECT_EQ(32, si.lfb_depth);
	EXPECT_EQ(8, si.red_size);
	EXPECT_EQ(16, si.red_pos);
	EXPECT_EQ(8, si.green_pos);
	EXPECT_EQ(0, si.blue_pos);
	EXPECT_EQ(24, si.rsvd_pos);

	// Without one behind PCI the first adapter is described.
	fw_state.handles.clear();
	fw_state.add_protocol((efi_handle)0x20, UGA_DRAW_PROTOCOL_GUID, &first.proto);
	EXPECT_EQ(800, run().lfb_width);

	// Nothing at all: the screen information stays zero.
	fw_state.handles.clear();
	const screen_info &none = run();
	const u8 *raw = (const u8 *)&none;
	for (size_t i = 0; i < sizeof(none); i++)
		EXPECT_EQ(0, raw[i]) << i;
	EXPECT_EQ(0u, live_pools());
}

} // namespace
