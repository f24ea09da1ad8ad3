// Internal interfaces of bootcrate's EFI stub: its state, the services it
// offers the entry code (console, options, command line, files, initrd,
// memory, graphics, PCI, seeds and measurements) and the pure helpers the
// tests reach directly. Everything runs with boot services available unless
// said otherwise.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/bootparam.h>

#include "efi.h"

// Log levels of stub messages, as the prefix byte pair "\001" + digit.
#define STUB_SOH "\001"
#define STUB_ERR STUB_SOH "3"
#define STUB_WARNING STUB_SOH "4"
#define STUB_NOTICE STUB_SOH "5"
#define STUB_INFO STUB_SOH "6"
#define STUB_DEBUG STUB_SOH "7"
#define STUB_CONT STUB_SOH "c"

#define STUB_LOGLEVEL_DEFAULT 7
#define STUB_LOGLEVEL_QUIET 4
#define STUB_LOGLEVEL_DEBUG 10

#define stub_err(fmt, ...) stub_printk(STUB_ERR "ERROR: " fmt, ##__VA_ARGS__)
#define stub_warn(fmt, ...) stub_printk(STUB_WARNING "WARNING: " fmt, ##__VA_ARGS__)
#define stub_info(fmt, ...) stub_printk(STUB_INFO fmt, ##__VA_ARGS__)

#define STUB_COMMAND_LINE_SIZE 2048
#define STUB_MAX_FILENAME 256
#define STUB_READ_CHUNK_SIZE (1024 * 1024)
#define STUB_MMAP_NR_SLACK 32
#define STUB_E820_SLOTS_IN_RECORD (E820_MAX_ENTRIES_ZEROPAGE - STUB_MMAP_NR_SLACK)

// Graphics request of the "video=efifb:" option.
enum stub_gop_request : u8 {
	GOP_REQ_NONE = 0,
	GOP_REQ_MODE,
	GOP_REQ_RES,
	GOP_REQ_AUTO,
	GOP_REQ_LIST,
};

struct stub_gop_config {
	stub_gop_request option;
	u32 mode;
	u32 width;
	u32 height;
	int format; // 0 rgb, 1 bgr, -1 any
	u8 depth;   // 0 any
};

// What the option parser found, with the documented defaults.
struct stub_options {
	bool noinitrd;
	int mem_encrypt;       // +1 on, -1 off, 0 not given
	bool nochunk;          // read files in one piece
	bool novamap;
	bool disable_pci_dma;
	int loglevel;
	stub_gop_config gop;
};

// The memory map as the stub keeps it: five words, then the descriptors.
struct stub_memory_map {
	u32 map_size;
	u32 desc_size;
	u32 desc_ver;
	u32 map_key;
	u32 buff_size;
	u8 map[];
};
static_assert(__builtin_offsetof(stub_memory_map, map) == 20);

// Installed under the initrd media GUID for the kernel.
struct stub_initrd {
	u32 base;
	u32 size;
};
static_assert(sizeof(stub_initrd) == 8);

// Installed under the random-seed GUID.
struct stub_random_seed_record {
	u32 size;
	u8 bits[];
};

// Installed under the TPM event-log GUID.
struct stub_tpm_log_record {
	u32 size;
	u32 final_events_preboot_size;
	u8 version;
	u8 log[];
} __attribute__((packed));
static_assert(__builtin_offsetof(stub_tpm_log_record, log) == 9);

// Tagged events measured into PCR 9.
enum stub_measured_event : u8 {
	STUB_EVENT_INITRD = 0,
	STUB_EVENT_LOAD_OPTIONS = 1,
};

extern "C" {

// --- State -------------------------------------------------------------------
extern efi_system_table *stub_systab;
extern efi_handle stub_image_handle;
extern efi_loaded_image *stub_image;           // null through the hand-over entry
extern efi_dxe_services_table *stub_dxe;       // only with a valid signature
extern efi_memory_attribute_protocol *stub_memattr;
extern efi_device_path_from_text_protocol *stub_text_to_dp; // found on first use
extern bool stub_loadopt_warned;
extern stub_options stub_opts;

void stub_reset_state();

static inline efi_boot_services *stub_bs()
{
	return stub_systab->boottime;
}

static inline efi_runtime_services *stub_rt()
{
	return stub_systab->runtime;
}

// --- Console -------------------------------------------------------------------
int stub_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
int stub_snprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int stub_printk(const char *fmt, ...) __printf(1, 2);
void stub_puts(const char *text);
// Bytes the UTF-16 text of up to `units` units takes in UTF-8, stopping at
// NUL; the count never splits a character and stays within max bytes.
size_t stub_utf16_utf8_len(const efi_char16 *s, size_t units, size_t max);

// --- Options -------------------------------------------------------------------
char *stub_next_arg(char *args, char **param, char **val);
[[nodiscard]] efi_status stub_parse_options(const char *cmdline);
void stub_parse_gop_option(char *option, stub_gop_config *cfg);

// --- Command line -------------------------------------------------------------
// The load options to use: the optional data of a load-option descriptor
// that firmware passed by mistake, else the options as given.
void stub_apply_loadopt_quirk(const void **options, u32 *size);
char *stub_convert_cmdline(efi_loaded_image *image, int *cmd_line_len);

// --- Files and initrd ------------------------------------------------------------
[[nodiscard]] efi_status stub_load_cmdline_files(efi_loaded_image *image, const efi_char16 *optstr,
						 int optstr_size, u32 soft_limit, u32 hard_limit,
						 u32 *load_addr, u32 *load_size);
[[nodiscard]] efi_status stub_load_initrd(efi_loaded_image *image, u32 soft_limit, u32 hard_limit,
					  stub_initrd **out);

// --- Memory -------------------------------------------------------------------------
[[nodiscard]] efi_status stub_get_memory_map(stub_memory_map **map, bool install_cfg_tbl);
[[nodiscard]] efi_status stub_allocate_pages(u32 size, u32 *addr, u32 max);
void stub_free_pages(u32 size, u32 addr);
[[nodiscard]] efi_status stub_random_alloc(u32 size, u32 align, u32 *addr, u32 random_seed,
					   u32 memory_type, u32 alloc_min, u32 alloc_max);
typedef efi_status (*stub_exit_boot_map_fn)(stub_memory_map *map, void *priv);
[[nodiscard]] efi_status stub_exit_boot_services(efi_handle handle, void *priv,
						 stub_exit_boot_map_fn priv_func);

// --- Firmware helpers ------------------------------------------------------------------
void *stub_config_table(const efi_guid &guid);
[[nodiscard]] efi_status stub_locate_handles(const efi_guid &protocol, u32 *count,
					     efi_handle **handles);
[[nodiscard]] efi_status stub_wait_for_key(u32 usec, efi_input_key *key);

// --- Graphics ---------------------------------------------------------------------------
[[nodiscard]] efi_status stub_setup_gop(struct screen_info *si);
void stub_setup_graphics(struct boot_params *bp);

// --- PCI -----------------------------------------------------------------------------------
void stub_disable_bridge_busmaster();
void stub_setup_pci_roms(struct boot_params *bp);
[[nodiscard]] bool stub_append_setup_data(struct boot_params *bp, struct setup_data *node);

// --- Seeds, measurements, Secure Boot ---------------------------------------------------
void stub_random_seed();
void stub_tpm_event_log();
[[nodiscard]] efi_status stub_measure_tagged_event(u32 load_addr, u32 load_size,
						   stub_measured_event event);
u8 stub_get_secureboot();
void stub_enable_reset_attack_mitigation();
u32 stub_tpm2_event_size(const u8 *event, const u8 *spec_id_event);

// --- kernbody ----------------------------------------------------------------------------
[[nodiscard]] efi_status stub_decompress_kernel(u32 *entry);
[[nodiscard]] efi_status stub_unprotect_kernel_text(u32 start, u32 size);
[[nodiscard]] efi_status stub_load_canary_gdt();
void stub_restore_gdt();
// Jumps to kernbody (efi_entry.S): interrupts and paging off, ESI = bp, EBX = 0.
[[noreturn]] void efi_enter_kernel(u32 entry, struct boot_params *bp);

// --- Memory map to e820 --------------------------------------------------------------
// Converts the map into the record's table (and the extended node when the
// record is full); EFI_BUFFER_TOO_SMALL when the node is missing or short.
[[nodiscard]] efi_status stub_setup_e820(struct boot_params *bp, const stub_memory_map *map,
					 struct setup_data *e820ext, u32 e820ext_size);

// --- Entry --------------------------------------------------------------------------------
// Does not return on success (kernbody runs); a status comes back only when
// the firmware refuses to exit the image.
efi_status efi_stub_entry(efi_handle handle, efi_system_table *systab, struct boot_params *bp);
// The C halves of the assembly entry points: the PE entry the firmware
// calls, and the hand-over entry a boot loader calls with its own record.
efi_status efi_pe_entry_c(efi_handle handle, efi_system_table *systab);
efi_status efi_handover_entry_c(efi_handle handle, efi_system_table *systab, struct boot_params *bp);
}
