// Internal interfaces of bootcrate's 32-bit decompressor. Everything here
// runs before kernbody, on flat 32-bit segments with paging off, so
// physical addresses are used directly as pointers.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/bootparam.h>
#include <omvek/string.h>

#include "layout.h"

// Entry points shared with the EFI stub; reachable from assembly.
extern "C" {
typedef void (*boot_error_fn)(const char *msg);
u8 *extract_kernel(struct boot_params *bp, u8 *output);
u32 choose_work_area(const struct boot_params *bp, u32 output, u32 image_size);
u32 decompress_payload(u8 *output, u32 virt_addr, boot_error_fn error);

// Areas of the assembly head: its first byte (offset 0 of the 32-bit part),
// the boot GDT and the heap.
extern u8 startup_32[];
extern u8 gdt[];
extern u8 boot_heap_area[];
// The size of kernbody's text, stored beside the compressed payload.
extern const u32 kernel_text_size;
}

namespace boot {

// The record handed over by the loader; the command-line lookups and the
// console read it.
extern struct boot_params *boot_params_ptr;

// --- Console -------------------------------------------------------------
struct port_io_ops {
	u8 (*inb)(u16 port);
	void (*outb)(u8 v, u16 port);
	void (*outw)(u16 v, u16 port);
};
extern struct port_io_ops pio_ops;

void init_default_io_ops();
void console_reset();
void console_screen_init(struct boot_params *bp);
void putstr(const char *s);
void puthex(u32 value);
void warn(const char *msg);
[[noreturn]] void error(const char *msg);
[[noreturn]] void panic(const char *fmt, ...) __printf(1, 2);

// Replaces the serial port and the screen as the output of putstr while the
// firmware owns the console devices (the EFI stub).
extern void (*console_hook)(const char *s);

// Screen state, exposed so that the console set-up can be checked.
extern u8 *vidmem;
extern u16 vidport;
extern u32 screen_lines, screen_cols;
extern u16 early_serial_base;

// --- Serial console set-up from the command line --------------------------
struct serial_choice {
	u16 port;          // 0: no serial console
	u32 baud;          // 0 with read_back: take the rate the UART has now
	bool read_back;
};
serial_choice parse_earlyprintk(const char *arg);
serial_choice parse_console_uart(const char *arg);
void console_init();
void early_serial_init(u16 port, u32 baud);
u32 probe_baud(u16 port);

// --- Command line ------------------------------------------------------------
int cmdline_find_option_in(const char *cmdline, const char *option, char *buffer, int bufsize);
int cmdline_find_option_bool_in(const char *cmdline, const char *option);
const char *get_cmd_line_ptr();
int cmdline_find_option(const char *option, char *buffer, int bufsize);
int cmdline_find_option_bool(const char *option);
bool mem_encrypt_requested();

// --- Boot-parameter record ---------------------------------------------------
void sanitize_boot_params(struct boot_params *bp);

// --- Heap ---------------------------------------------------------------------
struct heap_region {
	uintptr_t start;
	uintptr_t end;
	uintptr_t ptr;     // next free byte; 0 until the first allocation
	int count;         // live allocations
};
extern heap_region boot_heap;
extern heap_region big_heap;
void heap_init(heap_region *h, uintptr_t start, uintptr_t size);
void *heap_alloc(heap_region *h, size_t size);
bool heap_owns(const heap_region *h, const void *p);
void heap_free(heap_region *h, void *p);
void *malloc(size_t size);
void free(void *p);

// --- Placing the work area and the moved copy ---------------------------------
enum : u32 {
	PLACE_UNSET = 0,
	PLACE_OK,
	PLACE_NO_MEMORY,              // the map has no RAM up to need_end
	PLACE_INITRD_OVER_KERNEL,     // the initrd lies where the kernel goes
	PLACE_NO_ROOM_BESIDE_INITRD,  // no placement keeps clear of the initrd
};
struct work_placement {
	u32 status;
	u32 copy;        // where the moved image starts; its work area lies below
	u32 need_end;    // end of the memory the failed placement needed
};
extern work_placement work_place;
u32 place_work_area(const struct boot_params *bp, u32 output, u32 kernel_size, u32 work_size,
		    u32 image_size, u32 init_size, work_placement *p);

// --- Loading kernbody ---------------------------------------------------------
// Both report a malformed kernel through fail (which may return: the EFI
// stub gives up the boot instead of halting) and then return their failure
// value, 0xFFFFFFFF and false.
u32 parse_elf(u8 *output, u32 data_len, u32 room, boot_error_fn fail = error);
bool handle_relocations(u8 *output, u32 phys, u32 output_len, u32 reloc_span,
			boot_error_fn fail = error);

// --- XZ ------------------------------------------------------------------------
const char *xz_result_message(int ret);
int xz_decode(const u8 *in, u32 in_len, u8 *out, u32 out_room, u32 *out_len);
// The GDT slot whose base the decoder's stack-protector canary is read
// through (as %gs:0x14). Null: the boot GDT's own slot __BOOT_CANARY; a
// caller running on another GDT points this at a slot of it.
struct canary_segment {
	u8 *desc;
	u16 selector;
};
extern canary_segment xz_canary;

// --- ACPI ------------------------------------------------------------------------
u32 scan_mem_for_rsdp(const u8 *start, u32 length);
u64 get_rsdp_addr();

// --- Library ---------------------------------------------------------------------
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
int atoi(const char *s);
[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);

} // namespace boot

// Numbers of this image and of the kernbody it carries, made by the build.
extern "C" {
extern const u8 input_data[];
extern const u32 input_len;
extern const u32 output_len;
extern const u32 z_needed_size;
extern const u32 z_work_size;
extern const u32 kernel_total_size;
extern const u32 kernel_reloc_span;
}
