// Records of the VESA BIOS extension (VBE) calls.
#pragma once

#include <omvek/types.h>

struct far_ptr {
	u16 off, seg;
} __attribute__((packed));

// Answer of function 0x4f00.
struct vesa_general_info {
	u32 signature;        // "VESA"
	u16 version;          // BCD
	far_ptr vendor_string;
	u32 capabilities;     // bit 0: DAC width switchable
	far_ptr video_mode_ptr;
	u16 total_memory;     // in 64 KiB units
	u8 reserved[492];     // the VBE 2.0 answer is 512 bytes in all
} __attribute__((packed));
static_assert(sizeof(vesa_general_info) == 512);

#define VESA_MAGIC 0x41534556 // "VESA"

// Answer of function 0x4f01.
struct vesa_mode_info {
	u16 mode_attr;
	u8 win_attr[2];
	u16 win_grain;
	u16 win_size;
	u16 win_seg[2];
	far_ptr win_scheme;
	u16 logical_scan;  // bytes per line
	u16 h_res;
	u16 v_res;
	u8 char_width;
	u8 char_height;
	u8 memory_planes;
	u8 bpp;
	u8 banks;
	u8 memory_layout;  // 4 packed pixel, 6 direct colour
	u8 bank_size;
	u8 image_planes;
	u8 page_function;
	u8 rmask, rpos;
	u8 gmask, gpos;
	u8 bmask, bpos;
	u8 resv_mask, resv_pos;
	u8 dcm_info;
	u32 lfb_ptr;       // linear frame buffer address
	u32 offscreen_ptr;
	u16 offscreen_size;
	u8 reserved[206];
} __attribute__((packed));
static_assert(sizeof(vesa_mode_info) == 256);
static_assert(__builtin_offsetof(vesa_mode_info, lfb_ptr) == 40);

// Mode attributes: supported, TTY output, colour, graphics, linear frame buffer.
#define VESA_ATTR_SUPPORTED 0x01
#define VESA_ATTR_TTY 0x04
#define VESA_ATTR_COLOR 0x08
#define VESA_ATTR_GRAPHICS 0x10
#define VESA_ATTR_LFB 0x80
