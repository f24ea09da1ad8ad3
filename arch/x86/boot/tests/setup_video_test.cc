// Video-mode selection over scripted cards: lookup by menu position,
// number and resolution, the header's special values, the menu and its
// prompt, and the screen kept across a mode switch.
#include <gtest/gtest.h>
#include <deque>
#include <string>
#include <vector>

#include "arch/x86/boot/tests/setup_fake.h"

#include "arch/x86/boot/printf.cc"
#include "arch/x86/boot/regs.cc"
#include "arch/x86/boot/tty.cc"
#include "arch/x86/boot/video-mode.cc"
#include "arch/x86/boot/video.cc"

// ---- Scripted cards ------------------------------------------------------------
static std::vector<u16> set_calls;
static std::vector<std::pair<u16, u16>> set_sizes;
static u16 failing_mode = 0xffff;
static int recalc_calls;
static bool bios_probed;
// What a mode switch does to the screen: cleared, with this geometry.
static int switch_cols = 80, switch_lines = 25;

static int fake_set_mode(mode_info *mi)
{
	set_calls.push_back(mi->mode);
	set_sizes.push_back({ mi->x, mi->y });
	if (mi->mode == failing_mode)
		return -1;
	// The new mode's geometry in the BIOS data area, a blank screen.
	fake::mem[0x44a] = switch_cols;
	fake::mem[0x484] = switch_lines - 1;
	for (int i = 0; i < switch_cols * switch_lines; i++) {
		fake::mem[0xb8000 + 2 * i] = ' ';
		fake::mem[0xb8000 + 2 * i + 1] = 0x07;
	}
	return 0;
}

static mode_info vga_list[] = {
	{ 0x0f00, 80, 25, 0 },
	{ 0x0f01, 80, 50, 0 },
};
static mode_info vesa_list[] = {
	{ 0x212, 0, 0, 0 }, // listed but not shown
	{ 0x301, 640, 480, 8 },
	{ 0x202, 80, 25, 0 },
};
static mode_info bios_list[] = {
	{ 0x154, 132, 43, 0 },
};

static int vga_probe_fake()
{
	video_vga.modes = vga_list;
	return ARRAY_SIZE(vga_list);
}

static int vesa_probe_fake()
{
	video_vesa.modes = vesa_list;
	return ARRAY_SIZE(vesa_list);
}

static int bios_probe_fake()
{
	bios_probed = true;
	video_bios.modes = bios_list;
	return 1;
}

card_info video_vga = { .card_name = "VGA", .set_mode = fake_set_mode, .probe = vga_probe_fake };
card_info video_vesa = { .card_name = "VESA",
			 .set_mode = fake_set_mode,
			 .probe = vesa_probe_fake,
			 .xmode_first = 0x200,
			 .xmode_n = 0x200 };
card_info video_bios = { .card_name = "BIOS",
			 .set_mode = fake_set_mode,
			 .probe = bios_probe_fake,
			 .unsafe = 1,
			 .xmode_first = 0x100,
			 .xmode_n = 0x80 };

void vga_recalc_vertical() { recalc_calls++; }

// ---- Scripted keyboard and clock -------------------------------------------------
static std::deque<int> keys;
// Keys that arrive only after this many clock reads.
static int key_delay;
static int clock_reads;
static bool clock_present = true;

static void install_bios()
{
	fake::bios = [](u8 int_no, const biosregs &in, biosregs &out) {
		out = in;
		out.eflags &= ~(X86_EFLAGS_CF | X86_EFLAGS_ZF);
		switch (int_no) {
		case 0x16:
			if (in.ah == 0x01) {
				if (keys.empty() || clock_reads < key_delay)
					out.eflags |= X86_EFLAGS_ZF;
			} else if (in.ah == 0x00) {
				if (keys.empty())
					throw fake::died{}; // would wait forever
				out.ax = keys.front();
				keys.pop_front();
			}
			break;
		case 0x1a:
			if (!clock_present) {
				out.eflags |= X86_EFLAGS_CF;
				break;
			}
			// The seconds change every fourth read.
			out.dh = (clock_reads++ / 4) % 60;
			break;
		case 0x10:
			if (in.ah == 0x03) { // cursor
				out.dx = 0x0305; // row 3, column 5
				out.cx = 0x0607;
			} else if (in.ah == 0x0f) {
				out.ax = 0x0003;
				out.bx = 0;
			}
			break;
		default:
			out.eflags |= X86_EFLAGS_CF;
		}
	};
}

namespace {

class SetupVideo : public ::testing::Test {
protected:
	void SetUp() override
	{
		reset_setup_state();
		install_bios();
		set_calls.clear();
		set_sizes.clear();
		failing_mode = 0xffff;
		recalc_calls = 0;
		keys.clear();
		key_delay = 0;
		clock_reads = 0;
		clock_present = true;
		switch_cols = 80;
		switch_lines = 25;
		force_x = force_y = 0;
		graphic_mode = false;
		adapter = ADAPTER_VGA;
		video_vga.modes = vga_list;
		video_vga.nmodes = ARRAY_SIZE(vga_list);
		video_vesa.modes = vesa_list;
		video_vesa.nmodes = ARRAY_SIZE(vesa_list);
		video_bios.modes = nullptr;
		video_bios.nmodes = 0;
	}
};

struct lookup_case {
	u16 value;
	int ret;
	u16 set; // mode handed to the card (0: none)
	u16 vid_mode;
};

TEST_F(SetupVideo, ModeLookup)
{
	const lookup_case cases[] = {
		{ 0, 0, 0x0f00, 0x0f00 },          // menu positions...
		{ 1, 0, 0x0f01, 0x0f01 },
		{ 2, 0, 0x301, 0x301 },            // ...skip the hidden entry
		{ 3, 0, 0x202, 0x202 },
		{ 0x301, 0, 0x301, 0x301 },        // mode numbers
		{ 0x212, 0, 0x212, 0x212 },        // hidden, but listed
		{ 0x1950, 0, 0x0f00, 0x0f00 },     // 80x25 as lines * 256 + columns
		{ 0x3250, 0, 0x0f01, 0x0f01 },     // 80x50
		{ 0x250, 0, 0x250, 0x250 },        // VESA direct range
		{ 0x17f, 0, 0x17f, 0x17f },        // BIOS direct range
		{ 0x180, -1, 0, 0x1234 },          // beyond it
		{ 0x0f09, -1, 0, 0x1234 },
		{ 0xffff, 0, 0x0f00, 0x0f00 },     // normal
		{ 0xfffe, 0, 0x0f01, 0x0f01 },     // extended
		{ 0x0f04, 0, 0, 0x0f04 },          // keep the current mode
	};
	for (const auto &c : cases) {
		set_calls.clear();
		boot_params.hdr.vid_mode = 0x1234;
		EXPECT_EQ(set_mode(c.value), c.ret) << std::hex << c.value;
		if (c.set)
			EXPECT_EQ(set_calls, std::vector<u16>{ c.set }) << std::hex << c.value;
		else
			EXPECT_TRUE(set_calls.empty()) << std::hex << c.value;
		EXPECT_EQ(boot_params.hdr.vid_mode, c.vid_mode) << std::hex << c.value;
	}
	EXPECT_EQ(recalc_calls, 0);
}

TEST_F(SetupVideo, DirectModesHaveNoGeometry)
{
	EXPECT_EQ(set_mode(0x250), 0);
	EXPECT_EQ(set_sizes, (std::vector<std::pair<u16, u16>>{ { 0, 0 } }));
}

TEST_F(SetupVideo, RecalcBitAndCardFailure)
{
	EXPECT_EQ(set_mode(0x8f01), 0);
	EXPECT_EQ(set_calls, std::vector<u16>{ 0x0f01 });
	EXPECT_EQ(recalc_calls, 1);
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f01);

	failing_mode = 0x301;
	boot_params.hdr.vid_mode = 0x1234;
	EXPECT_EQ(set_mode(0x8301), -1);
	EXPECT_EQ(recalc_calls, 1) << "recalculated after a failed switch";
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x1234);
}

TEST(SetupVideoEntry, TypedNumbers)
{
	const struct {
		const char *text;
		unsigned int value;
	} cases[] = {
		{ "0", 0 }, { "9", 9 }, { "a", 10 }, { "F", 15 }, { "g", 16 }, { "z", 35 },
		{ "F01", 0xf01 }, { "301", 0x301 }, { "scan", VIDEO_SCAN_ENTRY }, { "SCAN", VIDEO_SCAN_ENTRY },
	};
	for (const auto &c : cases)
		EXPECT_EQ(parse_mode_entry(c.text, strlen(c.text)), c.value) << c.text;
	EXPECT_EQ(VIDEO_SCAN_ENTRY, 0x1ccb7);
}

TEST_F(SetupVideo, MenuOneColumn)
{
	display_menu();
	EXPECT_EQ(fake::screen, "Mode: Resolution:  Type: \r\n"
				"0 F00   80x25      VGA   \r\n"
				"1 F01   80x50      VGA   \r\n"
				"2 301  640x480x8   VESA  \r\n"
				"3 202   80x25      VESA  \r\n");
}

TEST_F(SetupVideo, MenuTwoColumnsAndKeys)
{
	static mode_info many[40];
	for (int i = 0; i < 40; i++)
		many[i] = { (u16)(0x300 + i), 640, 480, 16 };
	video_vesa.modes = many;
	video_vesa.nmodes = 40;
	display_menu();

	std::vector<std::string> lines;
	size_t pos = 0, nl;
	while ((nl = fake::screen.find("\r\n", pos)) != std::string::npos) {
		lines.push_back(fake::screen.substr(pos, nl - pos));
		pos = nl + 2;
	}
	ASSERT_EQ(lines.size(), 1u + 21u); // 42 modes in two columns
	EXPECT_EQ(lines[0], "Mode: Resolution:  Type: Mode: Resolution:  Type: ");
	EXPECT_EQ(lines[1], "0 F00   80x25      VGA   1 F01   80x50      VGA   ");
	EXPECT_EQ(lines[6], "a 308  640x480x16  VESA  b 309  640x480x16  VESA  ");
	// after z the keys run out
	EXPECT_EQ(lines[18], "y 320  640x480x16  VESA  z 321  640x480x16  VESA  ");
	EXPECT_EQ(lines[19], "  322  640x480x16  VESA    323  640x480x16  VESA  ");
}

const char prompt[] =
	"Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const char ask[] = "Enter a video mode or \"scan\" to scan for additional modes: ";

TEST_F(SetupVideo, PromptTimesOut)
{
	EXPECT_EQ(mode_menu(), VIDEO_CURRENT_MODE);
	EXPECT_EQ(fake::screen, prompt);
	// 30 changes of the seconds, four reads per second
	EXPECT_GE(clock_reads, 30 * 4);
	EXPECT_LE(clock_reads, 31 * 4 + 1);
}

TEST_F(SetupVideo, PromptWithoutClockDoesNotHang)
{
	clock_present = false;
	EXPECT_EQ(mode_menu(), VIDEO_CURRENT_MODE);
}

TEST_F(SetupVideo, PromptKeys)
{
	struct {
		const char *name;
		std::vector<int> typed;
		unsigned int result;
		const char *after_prompt; // what follows the prompt on the screen
	} cases[] = {
		{ "space", { ' ' }, VIDEO_CURRENT_MODE, "" },
		{ "other key rings, then time-out", { 'x' }, VIDEO_CURRENT_MODE, "\a" },
		{ "menu, empty entry", { '\r', '\r' }, VIDEO_CURRENT_MODE, "MENU\r\n" },
		{ "menu, position", { '\r', '2', '\r' }, 2, "MENU2\r\n" },
		{ "menu, backspace", { '\r', 'a', '\b', '3', '0', '1', '\r' }, 0x301, "MENUa\b \b301\r\n" },
		{ "menu, too long", { '\r', '1', '2', '3', '4', '5', '\r' }, 0x1234, "MENU1234\r\n" },
		{ "menu, junk ignored", { '\r', '-', '1', '!', '\r' }, 1, "MENU1\r\n" },
	};
	for (const auto &c : cases) {
		SetUp();
		keys.assign(c.typed.begin(), c.typed.end());
		key_delay = 1; // typed after the flush
		EXPECT_EQ(mode_menu(), c.result) << c.name;
		std::string menu = fake::screen;
		ASSERT_EQ(menu.substr(0, strlen(prompt)), prompt) << c.name;
		menu = menu.substr(strlen(prompt));
		// Replace the menu itself by a marker.
		size_t m = menu.find(ask);
		if (m != std::string::npos)
			menu = "MENU" + menu.substr(m + strlen(ask));
		EXPECT_EQ(menu, c.after_prompt) << c.name;
	}
}

// "scan" probes the unsafe card and shows the menu again, with its modes.
TEST_F(SetupVideo, ScanAddsBiosModes)
{
	keys = { '\r', 's', 'c', 'a', 'n', '\r', '4', '\r' };
	key_delay = 1;
	EXPECT_EQ(mode_menu(), 4u);
	EXPECT_TRUE(bios_probed);
	EXPECT_NE(fake::screen.find("4 154  132x43      BIOS  "), std::string::npos) << fake::screen;
	EXPECT_EQ(set_mode(4), 0);
	EXPECT_EQ(set_calls.back(), 0x154);
}

// ---- The whole video step ----------------------------------------------------------

void fill_screen()
{
	// BIOS data: 80x25, 16-line font; a screen full of letters.
	fake::mem[0x44a] = 80;
	fake::mem[0x484] = 24;
	fake::mem[0x485] = 16;
	for (int i = 0; i < 80 * 25; i++) {
		fake::mem[0xb8000 + 2 * i] = 'A' + i / 80;
		fake::mem[0xb8000 + 2 * i + 1] = 0x1f;
	}
}

TEST_F(SetupVideo, ScreenKeptAcrossSwitch)
{
	fill_screen();
	boot_params.hdr.vid_mode = 0x0f01; // 80x50
	switch_lines = 50;
	set_video();
	EXPECT_EQ(set_calls, std::vector<u16>{ 0x0f01 });
	EXPECT_EQ(boot_params.hdr.vid_mode, 0x0f01);
	EXPECT_EQ(boot_params.screen_info.orig_video_lines, 50);
	EXPECT_EQ(boot_params.screen_info.orig_video_cols, 80);
	EXPECT_EQ(boot_params.screen_info.orig_video_points, 16);
	EXPECT_EQ(boot_params.screen_info.orig_video_mode, 3);
	// the old 25 lines are back, the rest blank, the cursor where it was
	EXPECT_EQ(fake::mem[0xb8000 + 2 * (10 * 80 + 3)], 'A' + 10);
	EXPECT_EQ(fake::mem[0xb8000 + 2 * (10 * 80 + 3) + 1], 0x1f);
	EXPECT_EQ(fake::mem[0xb8000 + 2 * (30 * 80)], ' ');
	EXPECT_EQ(boot_params.screen_info.orig_x, 5);
	EXPECT_EQ(boot_params.screen_info.orig_y, 3);
	EXPECT_FALSE(HasFailure());
}

// An unknown number from the loader is reported and the user asked; with
// nobody there the current mode stays.
TEST_F(SetupVideo, UndefinedModeAsksAndKeepsCurrent)
{
	fill_screen();
	boot_params.hdr.vid_mode = 0x0f09;
	set_video();
	EXPECT_TRUE(set_calls.empty());
	EXPECT_EQ(boot_params.hdr.vid_mode, VIDEO_CURRENT_MODE);
	EXPECT_EQ(fake::screen, std::string("Undefined video mode number: f09\r\n") + prompt);
}

} // namespace
