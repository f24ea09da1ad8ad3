// The boot-parameter record ("zero page") and the setup header inside it:
// the one structure that crosses from the boot loader or firmware through
// bootcrate into kernbody. Little-endian, packed, 4096 bytes; the setup
// header is also stored pre-filled at file offset 0x1f1 of the bootcrate
// image. Only <omvek/types.h> is used so that the 16-bit setup program, the
// 32-bit decompressor and kernbody all share these records.
#pragma once

#ifndef __ASSEMBLY__
#include <omvek/types.h>
#endif

// Setup-header magic "HdrS" and the boot-protocol version this image speaks.
#define BOOT_HDR_MAGIC 0x53726448U
#define BOOT_PROTOCOL_VERSION 0x020f
#define BOOT_FLAG_MAGIC 0xaa55
#define BOOT_SETUP_SECTS 0x1f

// Load flags (setup header byte 0x211).
#define LOADED_HIGH (1 << 0)
#define KASLR_FLAG (1 << 1)
#define QUIET_FLAG (1 << 5)
#define KEEP_SEGMENTS (1 << 6)
#define CAN_USE_HEAP (1 << 7)

// Extended load flags (setup header word 0x236).
#define XLF_EFI_HANDOVER_32 (1 << 2)
#define XLF_MEM_ENCRYPTION (1 << 7)

// Boot-loader type of the EFI stub acting as its own loader.
#define LOADER_TYPE_EFI_STUB 0x21

// Video type of an EFI frame buffer (screen information byte 0x0f).
#define VIDEO_TYPE_EFI 0x70

// EFI loader signatures (efi_info.efi_loader_signature), as little-endian words.
#define EFI32_LOADER_SIGNATURE 0x32334c45U // "EL32"
#define EFI64_LOADER_SIGNATURE 0x34364c45U // "EL64"

// e820 memory types.
#define E820_TYPE_RAM 1
#define E820_TYPE_RESERVED 2
#define E820_TYPE_ACPI 3
#define E820_TYPE_NVS 4
#define E820_TYPE_UNUSABLE 5
#define E820_TYPE_PMEM 7

#define E820_MAX_ENTRIES_ZEROPAGE 128
#define EDD_MBR_SIG_MAX 16
#define EDDMAXNR 6

// Setup-data node types; the indirect bit marks a node that points at its data.
#define SETUP_NONE 0
#define SETUP_E820_EXT 1
#define SETUP_PCI 3
#define SETUP_RNG_SEED 9
#define SETUP_INDIRECT (1U << 31)
#define SETUP_TYPE_MAX (SETUP_INDIRECT | SETUP_RNG_SEED)

// Kernel-information block magic "LToP".
#define KERNEL_INFO_MAGIC 0x506f544cU

#ifndef __ASSEMBLY__

struct screen_info {
	u8 orig_x;            // 0x00 cursor column
	u8 orig_y;            // 0x01 cursor row
	u16 ext_mem_k;        // 0x02 extended memory size in KiB (BIOS function 0x88)
	u16 orig_video_page;  // 0x04
	u8 orig_video_mode;   // 0x06
	u8 orig_video_cols;   // 0x07
	u8 flags;             // 0x08 bit 0: no cursor
	u8 unused2;           // 0x09
	u16 orig_video_ega_bx; // 0x0a EGA information
	u16 unused3;          // 0x0c
	u8 orig_video_lines;  // 0x0e
	u8 orig_video_isVGA; // 0x0f adapter class or video type
	u16 orig_video_points; // 0x10 font height
	u16 lfb_width;        // 0x12
	u16 lfb_height;       // 0x14
	u16 lfb_depth;        // 0x16
	u32 lfb_base;         // 0x18
	u32 lfb_size;         // 0x1c
	u16 cl_magic;         // 0x20
	u16 cl_offset;        // 0x22
	u16 lfb_linelength;   // 0x24
	u8 red_size;          // 0x26
	u8 red_pos;
	u8 green_size;
	u8 green_pos;
	u8 blue_size;
	u8 blue_pos;
	u8 rsvd_size;
	u8 rsvd_pos;          // 0x2d
	u16 vesapm_seg;       // 0x2e
	u16 vesapm_off;       // 0x30
	u16 pages;            // 0x32
	u16 vesa_attributes;  // 0x34
	u32 capabilities;     // 0x36 bit 0: 32-bit colour fields valid, bit 1: 64-bit base
	u32 ext_lfb_base;     // 0x3a
	u8 reserved[2];       // 0x3e
} __attribute__((packed));

struct apm_bios_info {
	u16 version;
	u16 cseg;
	u32 offset;
	u16 cseg_16;
	u16 dseg;
	u16 flags;
	u16 cseg_len;
	u16 cseg_16_len;
	u16 dseg_len;
} __attribute__((packed));

// Speed-step information from BIOS function 0xe980.
struct ist_info {
	u32 signature;
	u32 command;
	u32 event;
	u32 perf_level;
} __attribute__((packed));

struct sys_desc_table {
	u16 length;
	u8 table[14];
} __attribute__((packed));

struct olpc_ofw_header {
	u32 ofw_magic;
	u32 ofw_version;
	u32 cif_handler;
	u32 irq_desc_table;
} __attribute__((packed));

struct edid_info {
	u8 dummy[128];
} __attribute__((packed));

struct efi_info {
	u32 efi_loader_signature;
	u32 efi_systab;
	u32 efi_memdesc_size;
	u32 efi_memdesc_version;
	u32 efi_memmap;
	u32 efi_memmap_size;
	u32 efi_systab_hi;
	u32 efi_memmap_hi;
} __attribute__((packed));

struct e820_entry {
	u64 addr;
	u64 size;
	u32 type;
} __attribute__((packed));

// One BIOS enhanced-disk-drive record; the kernel only passes them on.
struct edd_info {
	u8 device;
	u8 version;
	u16 interface_support;
	u16 legacy_max_cylinder;
	u8 legacy_max_head;
	u8 legacy_sectors_per_track;
	u8 params[74];
} __attribute__((packed));

struct setup_header {
	u8 setup_sects;           // 0x1f1
	u16 root_flags;           // 0x1f2
	u32 syssize;              // 0x1f4 32-bit code size in 16-byte units
	u16 ram_size;             // 0x1f8 obsolete
	u16 vid_mode;             // 0x1fa
	u16 root_dev;             // 0x1fc
	u16 boot_flag;            // 0x1fe 0xaa55
	u16 jump;                 // 0x200
	u32 header;               // 0x202 "HdrS"
	u16 version;              // 0x206
	u32 realmode_swtch;       // 0x208
	u16 start_sys_seg;        // 0x20c
	u16 kernel_version;       // 0x20e
	u8 type_of_loader;        // 0x210
	u8 loadflags;             // 0x211
	u16 setup_move_size;      // 0x212
	u32 code32_start;         // 0x214
	u32 ramdisk_image;        // 0x218
	u32 ramdisk_size;         // 0x21c
	u32 bootsect_kludge;      // 0x220
	u16 heap_end_ptr;         // 0x224
	u8 ext_loader_ver;        // 0x226
	u8 ext_loader_type;       // 0x227
	u32 cmd_line_ptr;         // 0x228
	u32 initrd_addr_max;      // 0x22c
	u32 kernel_alignment;     // 0x230
	u8 relocatable_kernel;    // 0x234
	u8 min_alignment;         // 0x235
	u16 xloadflags;           // 0x236
	u32 cmdline_size;         // 0x238
	u32 hardware_subarch;     // 0x23c
	u64 hardware_subarch_data; // 0x240
	u32 payload_offset;       // 0x248
	u32 payload_length;       // 0x24c
	u64 setup_data;           // 0x250
	u64 pref_address;         // 0x258
	u32 init_size;            // 0x260
	u32 handover_offset;      // 0x264
	u32 kernel_info_offset;   // 0x268
} __attribute__((packed));

struct boot_params {
	struct screen_info screen_info;            // 0x000
	struct apm_bios_info apm_bios_info;        // 0x040
	u8 _pad2[4];                               // 0x054
	u64 tboot_addr;                            // 0x058
	struct ist_info ist_info;                  // 0x060
	u64 acpi_rsdp_addr;                        // 0x070
	u8 _pad3[8];                               // 0x078
	u8 hd0_info[16];                           // 0x080
	u8 hd1_info[16];                           // 0x090
	struct sys_desc_table sys_desc_table;      // 0x0a0
	struct olpc_ofw_header olpc_ofw_header;    // 0x0b0
	u32 ext_ramdisk_image;                     // 0x0c0
	u32 ext_ramdisk_size;                      // 0x0c4
	u32 ext_cmd_line_ptr;                      // 0x0c8
	u8 _pad4[112];                             // 0x0cc
	u32 cc_blob_address;                       // 0x13c
	struct edid_info edid_info;                // 0x140
	struct efi_info efi_info;                  // 0x1c0
	u32 alt_mem_k;                             // 0x1e0
	u32 scratch;                               // 0x1e4
	u8 e820_entries;                           // 0x1e8
	u8 eddbuf_entries;                         // 0x1e9
	u8 edd_mbr_sig_buf_entries;                // 0x1ea
	u8 kbd_status;                             // 0x1eb
	u8 secure_boot;                            // 0x1ec
	u8 _pad5[2];                               // 0x1ed
	u8 sentinel;                               // 0x1ef
	u8 _pad6[1];                               // 0x1f0
	struct setup_header hdr;                   // 0x1f1
	u8 _pad7[0x290 - 0x1f1 - sizeof(struct setup_header)];
	u32 edd_mbr_sig_buffer[EDD_MBR_SIG_MAX];   // 0x290
	struct e820_entry e820_table[E820_MAX_ENTRIES_ZEROPAGE]; // 0x2d0
	u8 _pad8[48];                              // 0xcd0
	struct edd_info eddbuf[EDDMAXNR];          // 0xd00
	u8 _pad9[276];                             // 0xeec
} __attribute__((packed));

// Setup-data node of the linked list that starts at setup_header.setup_data.
struct setup_data {
	u64 next;
	u32 type;
	u32 len;
	u8 data[];
} __attribute__((packed));

// Kernel-information block that the setup header's kernel_info_offset points at.
struct kernel_info {
	u32 header;
	u32 size;
	u32 size_total;
	u32 setup_type_max;
} __attribute__((packed));

static_assert(sizeof(struct screen_info) == 0x40);
static_assert(__builtin_offsetof(struct screen_info, orig_video_mode) == 0x06);
static_assert(__builtin_offsetof(struct screen_info, orig_video_cols) == 0x07);
static_assert(__builtin_offsetof(struct screen_info, orig_video_lines) == 0x0e);
static_assert(__builtin_offsetof(struct screen_info, orig_video_isVGA) == 0x0f);
static_assert(__builtin_offsetof(struct screen_info, lfb_width) == 0x12);
static_assert(__builtin_offsetof(struct screen_info, lfb_height) == 0x14);
static_assert(__builtin_offsetof(struct screen_info, lfb_depth) == 0x16);
static_assert(__builtin_offsetof(struct screen_info, lfb_base) == 0x18);
static_assert(__builtin_offsetof(struct screen_info, lfb_size) == 0x1c);
static_assert(__builtin_offsetof(struct screen_info, lfb_linelength) == 0x24);
static_assert(__builtin_offsetof(struct screen_info, red_size) == 0x26);
static_assert(__builtin_offsetof(struct screen_info, rsvd_pos) == 0x2d);
static_assert(__builtin_offsetof(struct screen_info, capabilities) == 0x36);
static_assert(__builtin_offsetof(struct screen_info, ext_lfb_base) == 0x3a);
static_assert(sizeof(struct apm_bios_info) == 20);
static_assert(sizeof(struct ist_info) == 16);
static_assert(sizeof(struct sys_desc_table) == 16);
static_assert(sizeof(struct olpc_ofw_header) == 16);
static_assert(sizeof(struct efi_info) == 32);
static_assert(sizeof(struct e820_entry) == 20);
static_assert(sizeof(struct edd_info) == 82);
static_assert(sizeof(struct setup_header) == 123);
static_assert(sizeof(struct setup_data) == 16);
static_assert(sizeof(struct kernel_info) == 16);

#define BP_CHECK(field, off) \
	static_assert(__builtin_offsetof(struct boot_params, field) == (off), #field)
BP_CHECK(screen_info, 0x000);
BP_CHECK(apm_bios_info, 0x040);
BP_CHECK(tboot_addr, 0x058);
BP_CHECK(ist_info, 0x060);
BP_CHECK(acpi_rsdp_addr, 0x070);
BP_CHECK(hd0_info, 0x080);
BP_CHECK(hd1_info, 0x090);
BP_CHECK(sys_desc_table, 0x0a0);
BP_CHECK(olpc_ofw_header, 0x0b0);
BP_CHECK(ext_ramdisk_image, 0x0c0);
BP_CHECK(ext_ramdisk_size, 0x0c4);
BP_CHECK(ext_cmd_line_ptr, 0x0c8);
BP_CHECK(cc_blob_address, 0x13c);
BP_CHECK(edid_info, 0x140);
BP_CHECK(efi_info, 0x1c0);
BP_CHECK(alt_mem_k, 0x1e0);
BP_CHECK(scratch, 0x1e4);
BP_CHECK(e820_entries, 0x1e8);
BP_CHECK(eddbuf_entries, 0x1e9);
BP_CHECK(edd_mbr_sig_buf_entries, 0x1ea);
BP_CHECK(kbd_status, 0x1eb);
BP_CHECK(secure_boot, 0x1ec);
BP_CHECK(sentinel, 0x1ef);
BP_CHECK(hdr, 0x1f1);
BP_CHECK(hdr.setup_sects, 0x1f1);
BP_CHECK(hdr.root_flags, 0x1f2);
BP_CHECK(hdr.syssize, 0x1f4);
BP_CHECK(hdr.ram_size, 0x1f8);
BP_CHECK(hdr.vid_mode, 0x1fa);
BP_CHECK(hdr.root_dev, 0x1fc);
BP_CHECK(hdr.boot_flag, 0x1fe);
BP_CHECK(hdr.jump, 0x200);
BP_CHECK(hdr.header, 0x202);
BP_CHECK(hdr.version, 0x206);
BP_CHECK(hdr.realmode_swtch, 0x208);
BP_CHECK(hdr.start_sys_seg, 0x20c);
BP_CHECK(hdr.kernel_version, 0x20e);
BP_CHECK(hdr.type_of_loader, 0x210);
BP_CHECK(hdr.loadflags, 0x211);
BP_CHECK(hdr.setup_move_size, 0x212);
BP_CHECK(hdr.code32_start, 0x214);
BP_CHECK(hdr.ramdisk_image, 0x218);
BP_CHECK(hdr.ramdisk_size, 0x21c);
BP_CHECK(hdr.bootsect_kludge, 0x220);
BP_CHECK(hdr.heap_end_ptr, 0x224);
BP_CHECK(hdr.ext_loader_ver, 0x226);
BP_CHECK(hdr.ext_loader_type, 0x227);
BP_CHECK(hdr.cmd_line_ptr, 0x228);
BP_CHECK(hdr.initrd_addr_max, 0x22c);
BP_CHECK(hdr.kernel_alignment, 0x230);
BP_CHECK(hdr.relocatable_kernel, 0x234);
BP_CHECK(hdr.min_alignment, 0x235);
BP_CHECK(hdr.xloadflags, 0x236);
BP_CHECK(hdr.cmdline_size, 0x238);
BP_CHECK(hdr.hardware_subarch, 0x23c);
BP_CHECK(hdr.hardware_subarch_data, 0x240);
BP_CHECK(hdr.payload_offset, 0x248);
BP_CHECK(hdr.payload_length, 0x24c);
BP_CHECK(hdr.setup_data, 0x250);
BP_CHECK(hdr.pref_address, 0x258);
BP_CHECK(hdr.init_size, 0x260);
BP_CHECK(hdr.handover_offset, 0x264);
BP_CHECK(hdr.kernel_info_offset, 0x268);
BP_CHECK(edd_mbr_sig_buffer, 0x290);
BP_CHECK(e820_table, 0x2d0);
BP_CHECK(eddbuf, 0xd00);
#undef BP_CHECK
static_assert(sizeof(struct boot_params) == 4096);

#endif // !__ASSEMBLY__
