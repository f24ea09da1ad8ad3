// Video state of the setup program: adapters, video cards and their modes.
#pragma once

#include <omvek/types.h>

// Values of the header's video-mode field.
#define NORMAL_VGA 0xffff   // 80x25
#define EXTENDED_VGA 0xfffe // the 8-point font mode
#define ASK_VGA 0xfffd      // ask the user
#define VIDEO_RECALC 0x8000 // recompute the vertical display end after the switch

// Mode numbers.
#define VIDEO_FIRST_BIOS 0x0100
#define VIDEO_FIRST_VESA 0x0200
#define VIDEO_FIRST_V7 0x0900
#define VIDEO_80x25 0x0f00
#define VIDEO_8POINT 0x0f01
#define VIDEO_80x43 0x0f02
#define VIDEO_80x28 0x0f03
#define VIDEO_CURRENT_MODE 0x0f04
#define VIDEO_80x30 0x0f05
#define VIDEO_80x34 0x0f06
#define VIDEO_80x60 0x0f07

// What "scan" typed at the prompt reads as.
#define VIDEO_SCAN_ENTRY 0x1ccb7

#define ADAPTER_CGA 0 // CGA, MDA or HGC
#define ADAPTER_EGA 1
#define ADAPTER_VGA 2

// Screen-information video types.
#define VIDEO_TYPE_VGAC_FLAG 1 // EGA or VGA text screen
#define VIDEO_TYPE_VLFB 0x23   // VESA linear frame buffer

#define VIDEO_FLAGS_NOCURSOR 0x01

struct mode_info {
	u16 mode;  // mode number
	u16 x, y;  // columns and lines, or width and height
	u16 depth; // bits per pixel, 0 for text
};

struct card_info {
	const char *card_name;
	int (*set_mode)(mode_info *mode);
	int (*probe)();
	mode_info *modes;
	int nmodes;
	int unsafe;      // probing may hang or upset the screen
	u16 xmode_first; // mode numbers accepted without a list entry
	u16 xmode_n;
};

// The cards in menu order.
extern card_info video_vga, video_vesa, video_bios;
extern card_info *const video_cards[];
extern const int video_card_count;

extern int adapter;
extern int force_x, force_y;
extern u16 video_segment;
extern bool graphic_mode; // the chosen mode is a frame-buffer mode

// Index-register access of the VGA controllers.
static inline u8 in_idx(u16 port, u8 index)
{
	outb(index, port);
	return inb(port + 1);
}
static inline void out_idx(u8 v, u16 port, u8 index) { outw(index + (v << 8), port); }
// CRT controller index port of the current adapter mode.
static inline u16 vga_crtc() { return (inb(0x3cc) & 1) ? 0x3d4 : 0x3b4; }

// video-mode.cc
void probe_cards(int unsafe);
bool mode_defined(u16 mode);
int set_mode(u16 mode);
unsigned int parse_mode_entry(const char *entry, int len);
void display_menu();
unsigned int mode_menu();
// video-vga.cc
void vga_recalc_vertical();
