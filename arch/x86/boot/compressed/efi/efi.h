// The UEFI interface as a 32-bit firmware presents it to bootcrate's EFI
// stub: status codes, tables, protocol records and the GUIDs that name
// them. Pointers and UINTN are 32 bits wide, firmware functions use the
// plain cdecl convention of this architecture, and 64-bit members are
// naturally aligned (to 8 bytes, unlike the i386 default), which the efi_u64
// type restores inside the records.
#pragma once

#include <omvek/types.h>

typedef u32 efi_status;
typedef u32 efi_uintn;
typedef void *efi_handle;
typedef void *efi_event;
typedef char16_t efi_char16;
typedef u64 efi_physical_addr_t;
typedef u64 efi_u64 __attribute__((aligned(8)));
typedef u8 efi_bool;

// Status codes: errors have the top bit of the 32-bit word set.
#define EFI_ERROR_BIT 0x80000000U
#define EFI_SUCCESS 0U
#define EFI_LOAD_ERROR (EFI_ERROR_BIT | 1)
#define EFI_INVALID_PARAMETER (EFI_ERROR_BIT | 2)
#define EFI_UNSUPPORTED (EFI_ERROR_BIT | 3)
#define EFI_BAD_BUFFER_SIZE (EFI_ERROR_BIT | 4)
#define EFI_BUFFER_TOO_SMALL (EFI_ERROR_BIT | 5)
#define EFI_NOT_READY (EFI_ERROR_BIT | 6)
#define EFI_DEVICE_ERROR (EFI_ERROR_BIT | 7)
#define EFI_WRITE_PROTECTED (EFI_ERROR_BIT | 8)
#define EFI_OUT_OF_RESOURCES (EFI_ERROR_BIT | 9)
#define EFI_NOT_FOUND (EFI_ERROR_BIT | 14)
#define EFI_ACCESS_DENIED (EFI_ERROR_BIT | 15)
#define EFI_TIMEOUT (EFI_ERROR_BIT | 18)
#define EFI_ABORTED (EFI_ERROR_BIT | 21)
#define EFI_SECURITY_VIOLATION (EFI_ERROR_BIT | 26)

static inline bool efi_error(efi_status s)
{
	return s & EFI_ERROR_BIT;
}

struct efi_guid {
	u32 a;
	u16 b, c;
	u8 d[8];
};
static_assert(sizeof(efi_guid) == 16);

static inline bool efi_guid_equal(const efi_guid &x, const efi_guid &y)
{
	return !__builtin_memcmp(&x, &y, sizeof(x));
}

// Memory types of allocations and memory-map descriptors.
enum : u32 {
	EFI_RESERVED_TYPE = 0,
	EFI_LOADER_CODE = 1,
	EFI_LOADER_DATA = 2,
	EFI_BOOT_SERVICES_CODE = 3,
	EFI_BOOT_SERVICES_DATA = 4,
	EFI_RUNTIME_SERVICES_CODE = 5,
	EFI_RUNTIME_SERVICES_DATA = 6,
	EFI_CONVENTIONAL_MEMORY = 7,
	EFI_UNUSABLE_MEMORY = 8,
	EFI_ACPI_RECLAIM_MEMORY = 9,
	EFI_ACPI_MEMORY_NVS = 10,
	EFI_MEMORY_MAPPED_IO = 11,
	EFI_MEMORY_MAPPED_IO_PORT_SPACE = 12,
	EFI_PAL_CODE = 13,
	EFI_PERSISTENT_MEMORY = 14,
};

// Allocation placement of AllocatePages.
enum : u32 {
	EFI_ALLOCATE_ANY_PAGES = 0,
	EFI_ALLOCATE_MAX_ADDRESS = 1,
	EFI_ALLOCATE_ADDRESS = 2,
};

// Memory attributes of descriptors and of the memory-attribute protocol.
#define EFI_MEMORY_WB 0x8ULL
#define EFI_MEMORY_XP 0x4000ULL
#define EFI_MEMORY_MORE_RELIABLE 0x10000ULL
#define EFI_MEMORY_RO 0x20000ULL
#define EFI_MEMORY_HOT_PLUGGABLE 0x100000ULL

#define EFI_PAGE_SIZE 4096U
#define EFI_PAGE_SHIFT 12

// One memory-map descriptor as the firmware lays it out; the firmware's
// descriptor size may be larger and is always the stride. Packed so that a
// descriptor may be read at any 4-byte boundary.
struct efi_memory_desc {
	u32 type;
	u32 pad;
	u64 phys_addr;
	u64 virt_addr;
	u64 num_pages;
	u64 attribute;
} __attribute__((packed));
static_assert(sizeof(efi_memory_desc) == 40);

// LocateHandle search kinds.
enum : u32 {
	EFI_LOCATE_ALL_HANDLES = 0,
	EFI_LOCATE_BY_REGISTER_NOTIFY = 1,
	EFI_LOCATE_BY_PROTOCOL = 2,
};

#define EFI_EVT_TIMER 0x80000000U
enum : u32 { EFI_TIMER_CANCEL = 0, EFI_TIMER_PERIODIC = 1, EFI_TIMER_RELATIVE = 2 };

// Variable attributes.
#define EFI_VARIABLE_NON_VOLATILE 0x1U
#define EFI_VARIABLE_BOOTSERVICE_ACCESS 0x2U
#define EFI_VARIABLE_RUNTIME_ACCESS 0x4U

struct efi_table_hdr {
	efi_u64 signature;
	u32 revision;
	u32 headersize;
	u32 crc32;
	u32 reserved;
};
static_assert(sizeof(efi_table_hdr) == 24);

#define EFI_SYSTEM_TABLE_SIGNATURE 0x5453595320494249ULL
#define EFI_DXE_SERVICES_TABLE_SIGNATURE 0x565245535f455844ULL

struct efi_input_key {
	u16 scan_code;
	efi_char16 unicode_char;
};

struct efi_simple_text_input_protocol {
	efi_status (*reset)(efi_simple_text_input_protocol *, efi_bool);
	efi_status (*read_keystroke)(efi_simple_text_input_protocol *, efi_input_key *);
	efi_event wait_for_key;
};

struct efi_simple_text_output_protocol {
	efi_status (*reset)(efi_simple_text_output_protocol *, efi_bool);
	efi_status (*output_string)(efi_simple_text_output_protocol *, const efi_char16 *);
	void *test_string;
	void *query_mode;
	void *set_mode;
	void *set_attribute;
	void *clear_screen;
	void *set_cursor_position;
	void *enable_cursor;
	void *mode;
};

struct efi_device_path {
	u8 type;
	u8 sub_type;
	u16 length;
} __attribute__((packed));
static_assert(sizeof(efi_device_path) == 4);

// Device-path node kinds the stub reads or builds.
#define EFI_DEV_MEDIA 4
#define EFI_DEV_MEDIA_VENDOR 3
#define EFI_DEV_MEDIA_FILE 4
#define EFI_DEV_END_PATH 0x7f
#define EFI_DEV_END_PATH2 0xff
#define EFI_DEV_END_ENTIRE 0xff

struct efi_vendor_dev_path {
	efi_device_path header;
	efi_guid vendor_guid;
} __attribute__((packed));
static_assert(sizeof(efi_vendor_dev_path) == 20);

struct efi_boot_services;
struct efi_runtime_services;

struct efi_config_table {
	efi_guid guid;
	void *table;
};
static_assert(sizeof(efi_config_table) == 20);

struct efi_system_table {
	efi_table_hdr hdr;
	const efi_char16 *fw_vendor;
	u32 fw_revision;
	efi_handle con_in_handle;
	efi_simple_text_input_protocol *con_in;
	efi_handle con_out_handle;
	efi_simple_text_output_protocol *con_out;
	efi_handle stderr_handle;
	efi_simple_text_output_protocol *stderr;
	efi_runtime_services *runtime;
	efi_boot_services *boottime;
	efi_uintn nr_tables;
	efi_config_table *tables;
};
static_assert(__builtin_offsetof(efi_system_table, con_out) == 44);
static_assert(__builtin_offsetof(efi_system_table, runtime) == 56);
static_assert(__builtin_offsetof(efi_system_table, boottime) == 60);
static_assert(__builtin_offsetof(efi_system_table, nr_tables) == 64);
static_assert(__builtin_offsetof(efi_system_table, tables) == 68);

struct efi_boot_services {
	efi_table_hdr hdr;
	void *raise_tpl;
	void *restore_tpl;
	efi_status (*allocate_pages)(u32 type, u32 mem_type, efi_uintn pages, efi_physical_addr_t *addr);
	efi_status (*free_pages)(efi_physical_addr_t addr, efi_uintn pages);
	efi_status (*get_memory_map)(efi_uintn *map_size, void *map, efi_uintn *key,
				     efi_uintn *desc_size, u32 *desc_version);
	efi_status (*allocate_pool)(u32 mem_type, efi_uintn size, void **buffer);
	efi_status (*free_pool)(void *buffer);
	efi_status (*create_event)(u32 type, efi_uintn tpl, void *notify, void *context,
				   efi_event *event);
	efi_status (*set_timer)(efi_event event, u32 type, u64 trigger_time);
	efi_status (*wait_for_event)(efi_uintn count, efi_event *events, efi_uintn *index);
	void *signal_event;
	efi_status (*close_event)(efi_event event);
	void *check_event;
	void *install_protocol_interface;
	void *reinstall_protocol_interface;
	void *uninstall_protocol_interface;
	efi_status (*handle_protocol)(efi_handle handle, const efi_guid *protocol, void **interface);
	void *reserved;
	void *register_protocol_notify;
	efi_status (*locate_handle)(u32 search_type, const efi_guid *protocol, void *search_key,
				    efi_uintn *buffer_size, efi_handle *buffer);
	efi_status (*locate_device_path)(const efi_guid *protocol, efi_device_path **path,
					 efi_handle *device);
	efi_status (*install_configuration_table)(const efi_guid *guid, void *table);
	void *load_image;
	void *start_image;
	efi_status (*exit)(efi_handle handle, efi_status status, efi_uintn data_size,
			   efi_char16 *data);
	void *unload_image;
	efi_status (*exit_boot_services)(efi_handle handle, efi_uintn map_key);
	void *get_next_monotonic_count;
	efi_status (*stall)(efi_uintn microseconds);
	void *set_watchdog_timer;
	void *connect_controller;
	efi_status (*disconnect_controller)(efi_handle controller, efi_handle driver,
					    efi_handle child);
	void *open_protocol;
	void *close_protocol;
	void *open_protocol_information;
	void *protocols_per_handle;
	void *locate_handle_buffer;
	efi_status (*locate_protocol)(const efi_guid *protocol, void *registration, void **interface);
	void *install_multiple_protocol_interfaces;
	void *uninstall_multiple_protocol_interfaces;
	void *calculate_crc32;
	void *copy_mem;
	void *set_mem;
	void *create_event_ex;
};
static_assert(__builtin_offsetof(efi_boot_services, allocate_pages) == 32);
static_assert(__builtin_offsetof(efi_boot_services, handle_protocol) == 88);
static_assert(__builtin_offsetof(efi_boot_services, locate_handle) == 100);
static_assert(__builtin_offsetof(efi_boot_services, install_configuration_table) == 108);
static_assert(__builtin_offsetof(efi_boot_services, exit) == 120);
static_assert(__builtin_offsetof(efi_boot_services, exit_boot_services) == 128);
static_assert(__builtin_offsetof(efi_boot_services, stall) == 136);
static_assert(__builtin_offsetof(efi_boot_services, disconnect_controller) == 148);
static_assert(__builtin_offsetof(efi_boot_services, locate_protocol) == 172);
static_assert(sizeof(efi_boot_services) == 24 + 44 * 4);

struct efi_runtime_services {
	efi_table_hdr hdr;
	void *get_time;
	void *set_time;
	void *get_wakeup_time;
	void *set_wakeup_time;
	void *set_virtual_address_map;
	void *convert_pointer;
	efi_status (*get_variable)(const efi_char16 *name, const efi_guid *vendor, u32 *attr,
				   efi_uintn *data_size, void *data);
	void *get_next_variable;
	efi_status (*set_variable)(const efi_char16 *name, const efi_guid *vendor, u32 attr,
				   efi_uintn data_size, const void *data);
	void *get_next_high_mono_count;
	void *reset_system;
	void *update_capsule;
	void *query_capsule_caps;
	void *query_variable_info;
};
static_assert(__builtin_offsetof(efi_runtime_services, get_variable) == 48);
static_assert(__builtin_offsetof(efi_runtime_services, set_variable) == 56);

struct efi_loaded_image {
	u32 revision;
	efi_handle parent_handle;
	efi_system_table *system_table;
	efi_handle device_handle;
	efi_device_path *file_path;
	void *reserved;
	u32 load_options_size;
	void *load_options;
	void *image_base;
	efi_u64 image_size;
	u32 image_code_type;
	u32 image_data_type;
	void *unload;
};
static_assert(__builtin_offsetof(efi_loaded_image, load_options_size) == 24);
static_assert(__builtin_offsetof(efi_loaded_image, image_size) == 40);
static_assert(__builtin_offsetof(efi_loaded_image, unload) == 56);

// File access: a volume's root and the files opened from it.
struct efi_file_protocol {
	efi_u64 revision;
	efi_status (*open)(efi_file_protocol *, efi_file_protocol **handle, const efi_char16 *name,
			   u64 mode, u64 attr);
	efi_status (*close)(efi_file_protocol *);
	void *del;
	efi_status (*read)(efi_file_protocol *, efi_uintn *size, void *buffer);
	void *write;
	void *get_position;
	void *set_position;
	efi_status (*get_info)(efi_file_protocol *, const efi_guid *type, efi_uintn *size,
			       void *buffer);
	void *set_info;
	void *flush;
};
static_assert(__builtin_offsetof(efi_file_protocol, open) == 8);
static_assert(__builtin_offsetof(efi_file_protocol, read) == 20);
static_assert(__builtin_offsetof(efi_file_protocol, get_info) == 36);

#define EFI_FILE_MODE_READ 0x1ULL

struct efi_simple_file_system_protocol {
	efi_u64 revision;
	efi_status (*open_volume)(efi_simple_file_system_protocol *, efi_file_protocol **root);
};
static_assert(__builtin_offsetof(efi_simple_file_system_protocol, open_volume) == 8);

struct efi_time {
	u16 year;
	u8 month, day, hour, minute, second, pad1;
	u32 nanosecond;
	s16 timezone;
	u8 daylight, pad2;
};
static_assert(sizeof(efi_time) == 16);

struct efi_file_info {
	efi_u64 size;
	efi_u64 file_size;
	efi_u64 physical_size;
	efi_time create_time;
	efi_time last_access_time;
	efi_time modification_time;
	efi_u64 attribute;
	efi_char16 filename[];
};
static_assert(__builtin_offsetof(efi_file_info, file_size) == 8);
static_assert(__builtin_offsetof(efi_file_info, filename) == 80);

struct efi_load_file2_protocol {
	efi_status (*load_file)(efi_load_file2_protocol *, efi_device_path *path, efi_bool boot_policy,
				efi_uintn *size, void *buffer);
};

struct efi_device_path_from_text_protocol {
	efi_device_path *(*convert_text_to_device_node)(const efi_char16 *text);
	efi_device_path *(*convert_text_to_device_path)(const efi_char16 *text);
};

// Graphics output.
enum : u32 {
	PIXEL_RGB_RESERVED_8BIT_PER_COLOR = 0,
	PIXEL_BGR_RESERVED_8BIT_PER_COLOR = 1,
	PIXEL_BIT_MASK = 2,
	PIXEL_BLT_ONLY = 3,
	PIXEL_FORMAT_MAX = 4,
};

struct efi_pixel_bitmask {
	u32 red_mask, green_mask, blue_mask, reserved_mask;
};

struct efi_graphics_output_mode_info {
	u32 version;
	u32 horizontal_resolution;
	u32 vertical_resolution;
	u32 pixel_format;
	efi_pixel_bitmask pixel_information;
	u32 pixels_per_scan_line;
};
static_assert(sizeof(efi_graphics_output_mode_info) == 36);

struct efi_graphics_output_protocol_mode {
	u32 max_mode;
	u32 mode;
	efi_graphics_output_mode_info *info;
	efi_uintn size_of_info;
	efi_u64 frame_buffer_base;
	efi_uintn frame_buffer_size;
};
static_assert(__builtin_offsetof(efi_graphics_output_protocol_mode, frame_buffer_base) == 16);
static_assert(__builtin_offsetof(efi_graphics_output_protocol_mode, frame_buffer_size) == 24);

struct efi_graphics_output_protocol {
	efi_status (*query_mode)(efi_graphics_output_protocol *, u32 mode, efi_uintn *size_of_info,
				 efi_graphics_output_mode_info **info);
	efi_status (*set_mode)(efi_graphics_output_protocol *, u32 mode);
	void *blt;
	efi_graphics_output_protocol_mode *mode;
};

struct efi_uga_draw_protocol {
	efi_status (*get_mode)(efi_uga_draw_protocol *, u32 *width, u32 *height, u32 *depth,
			       u32 *refresh);
	void *set_mode;
	void *blt;
};

// PCI I/O: configuration access, location and the device's option ROM.
enum : u32 { EFI_PCI_IO_WIDTH_U8 = 0, EFI_PCI_IO_WIDTH_U16 = 1, EFI_PCI_IO_WIDTH_U32 = 2 };

struct efi_pci_io_protocol;
typedef efi_status (*efi_pci_io_config_fn)(efi_pci_io_protocol *, u32 width, u32 offset,
					    efi_uintn count, void *buffer);

struct efi_pci_io_protocol {
	void *poll_mem;
	void *poll_io;
	void *mem_read, *mem_write;
	void *io_read, *io_write;
	efi_pci_io_config_fn pci_read;
	efi_pci_io_config_fn pci_write;
	void *copy_mem;
	void *map;
	void *unmap;
	void *allocate_buffer;
	void *free_buffer;
	void *flush;
	efi_status (*get_location)(efi_pci_io_protocol *, efi_uintn *segment, efi_uintn *bus,
				   efi_uintn *device, efi_uintn *function);
	void *attributes;
	void *get_bar_attributes;
	void *set_bar_attributes;
	efi_u64 romsize;
	void *romimage;
};
static_assert(__builtin_offsetof(efi_pci_io_protocol, pci_read) == 24);
static_assert(__builtin_offsetof(efi_pci_io_protocol, get_location) == 56);
static_assert(__builtin_offsetof(efi_pci_io_protocol, romsize) == 72);
static_assert(__builtin_offsetof(efi_pci_io_protocol, romimage) == 80);

struct efi_rng_protocol {
	void *get_info;
	efi_status (*get_rng)(efi_rng_protocol *, const efi_guid *algorithm, efi_uintn length,
			      u8 *value);
};

// TCG2: measurements into the TPM and its event log.
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2 1
#define EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 2

struct efi_tcg2_event_header {
	u32 header_size;
	u16 header_version;
	u32 pcr_index;
	u32 event_type;
} __attribute__((packed));
static_assert(sizeof(efi_tcg2_event_header) == 14);

struct efi_tcg2_protocol {
	void *get_capability;
	efi_status (*get_event_log)(efi_tcg2_protocol *, u32 format, efi_physical_addr_t *location,
				    efi_physical_addr_t *last_entry, efi_bool *truncated);
	efi_status (*hash_log_extend_event)(efi_tcg2_protocol *, u64 flags, efi_physical_addr_t data,
					    u64 data_len, void *event);
	void *submit_command;
	void *get_active_pcr_banks;
	void *set_active_pcr_banks;
	void *get_result_of_set_active_pcr_banks;
};

// Memory attributes of ranges of the image space.
struct efi_memory_attribute_protocol {
	efi_status (*get_memory_attributes)(efi_memory_attribute_protocol *, efi_physical_addr_t base,
					    u64 length, u64 *attributes);
	efi_status (*set_memory_attributes)(efi_memory_attribute_protocol *, efi_physical_addr_t base,
					    u64 length, u64 attributes);
	efi_status (*clear_memory_attributes)(efi_memory_attribute_protocol *,
					      efi_physical_addr_t base, u64 length, u64 attributes);
};

// DXE services: the global coherency domain's view of memory.
enum : u32 { EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY = 2 };

struct efi_gcd_memory_space_desc {
	efi_u64 base_address;
	efi_u64 length;
	efi_u64 capabilities;
	efi_u64 attributes;
	u32 gcd_memory_type;
	efi_handle image_handle;
	efi_handle device_handle;
};
static_assert(__builtin_offsetof(efi_gcd_memory_space_desc, gcd_memory_type) == 32);
static_assert(sizeof(efi_gcd_memory_space_desc) == 48);

struct efi_dxe_services_table {
	efi_table_hdr hdr;
	void *add_memory_space;
	void *allocate_memory_space;
	void *free_memory_space;
	void *remove_memory_space;
	efi_status (*get_memory_space_descriptor)(efi_physical_addr_t address,
						  efi_gcd_memory_space_desc *desc);
	efi_status (*set_memory_space_attributes)(efi_physical_addr_t base, u64 length,
						  u64 attributes);
};
static_assert(__builtin_offsetof(efi_dxe_services_table, get_memory_space_descriptor) == 40);

// --- GUIDs ---------------------------------------------------------------------
#define EFI_GUID_INIT(a, b, c, d0, d1, d2, d3, d4, d5, d6, d7) \
	{ a, b, c, { d0, d1, d2, d3, d4, d5, d6, d7 } }

inline constexpr efi_guid LOADED_IMAGE_PROTOCOL_GUID = EFI_GUID_INIT(
	0x5b1b31a1, 0x9562, 0x11d2, 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid DEVICE_PATH_PROTOCOL_GUID = EFI_GUID_INIT(
	0x09576e91, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = EFI_GUID_INIT(
	0x964e5b22, 0x6459, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid FILE_INFO_ID = EFI_GUID_INIT(
	0x09576e92, 0x6d3f, 0x11d2, 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b);
inline constexpr efi_guid LOAD_FILE2_PROTOCOL_GUID = EFI_GUID_INIT(
	0x4006c0c1, 0xfcb3, 0x403e, 0x99, 0x6d, 0x4a, 0x6c, 0x87, 0x24, 0xe0, 0x6d);
inline constexpr efi_guid DEVICE_PATH_FROM_TEXT_PROTOCOL_GUID = EFI_GUID_INIT(
	0x05c99a21, 0xc70f, 0x4ad2, 0x8a, 0x5f, 0x35, 0xdf, 0x33, 0x43, 0xf5, 0x1e);
inline constexpr efi_guid GRAPHICS_OUTPUT_PROTOCOL_GUID = EFI_GUID_INIT(
	0x9042a9de, 0x23dc, 0x4a38, 0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a);
inline constexpr efi_guid CONSOLE_OUT_DEVICE_GUID = EFI_GUID_INIT(
	0xd3b36f2c, 0xd551, 0x11d4, 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);
inline constexpr efi_guid UGA_DRAW_PROTOCOL_GUID = EFI_GUID_INIT(
	0x982c298b, 0xf4fa, 0x41cb, 0xb8, 0x38, 0x77, 0xaa, 0x68, 0x8f, 0xb8, 0x39);
inline constexpr efi_guid PCI_IO_PROTOCOL_GUID = EFI_GUID_INIT(
	0x4cf5b200, 0x68b8, 0x4ca5, 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a);
inline constexpr efi_guid RNG_PROTOCOL_GUID = EFI_GUID_INIT(
	0x3152bca5, 0xeade, 0x433d, 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44);
inline constexpr efi_guid RNG_ALGORITHM_RAW = EFI_GUID_INIT(
	0xe43176d7, 0xb6e8, 0x4827, 0xb7, 0x84, 0x7f, 0xfd, 0xc4, 0xb6, 0x85, 0x61);
inline constexpr efi_guid TCG2_PROTOCOL_GUID = EFI_GUID_INIT(
	0x607f766c, 0x7455, 0x42be, 0x93, 0x0b, 0xe4, 0xd7, 0x6d, 0xb2, 0x72, 0x0f);
inline constexpr efi_guid TCG2_FINAL_EVENTS_TABLE_GUID = EFI_GUID_INIT(
	0x1e2ed096, 0x30e2, 0x4254, 0xbd, 0x89, 0x86, 0x3b, 0xbe, 0xf8, 0x23, 0x25);
inline constexpr efi_guid MEMORY_ATTRIBUTE_PROTOCOL_GUID = EFI_GUID_INIT(
	0xf4560cf6, 0x40ec, 0x4b4a, 0xa1, 0x92, 0xbf, 0x1d, 0x57, 0xd0, 0xb1, 0x89);
inline constexpr efi_guid DXE_SERVICES_TABLE_GUID = EFI_GUID_INIT(
	0x05ad34ba, 0x6f02, 0x4214, 0x95, 0x2e, 0x4d, 0xa0, 0x39, 0x8e, 0x2b, 0xb9);
inline constexpr efi_guid EFI_GLOBAL_VARIABLE_GUID = EFI_GUID_INIT(
	0x8be4df61, 0x93ca, 0x11d2, 0xaa, 0x0d, 0x00, 0xe0, 0x98, 0x03, 0x2b, 0x8c);
inline constexpr efi_guid SHIM_LOCK_GUID = EFI_GUID_INIT(
	0x605dab50, 0xe046, 0x4300, 0xab, 0xb6, 0x3d, 0xd8, 0x10, 0xdd, 0x8b, 0x23);
inline constexpr efi_guid MEMORY_ONLY_RESET_CONTROL_GUID = EFI_GUID_INIT(
	0xe20939be, 0x32d4, 0x41be, 0xa1, 0x50, 0x89, 0x7f, 0x85, 0xd4, 0x98, 0x29);
inline constexpr efi_guid ACPI_20_TABLE_GUID = EFI_GUID_INIT(
	0x8868e871, 0xe4f1, 0x11d3, 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81);
inline constexpr efi_guid ACPI_TABLE_GUID = EFI_GUID_INIT(
	0xeb9d2d30, 0x2d88, 0x11d3, 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d);

// The system's own tables and device path.
inline constexpr efi_guid OMVEK_EFI_INITRD_MEDIA_GUID = EFI_GUID_INIT(
	0x5568e427, 0x68fc, 0x4f3d, 0xac, 0x74, 0xca, 0x55, 0x52, 0x31, 0xcc, 0x68);
inline constexpr efi_guid OMVEK_EFI_BOOT_MEMMAP_GUID = EFI_GUID_INIT(
	0x800f683f, 0xd08b, 0x423a, 0xa2, 0x93, 0x96, 0x5c, 0x3c, 0x6f, 0xe2, 0xb4);
inline constexpr efi_guid OMVEK_EFI_RANDOM_SEED_TABLE_GUID = EFI_GUID_INIT(
	0x1ce1e5bc, 0x7ceb, 0x42f2, 0x81, 0xe5, 0x8a, 0xad, 0xf1, 0x80, 0xf5, 0x7b);
inline constexpr efi_guid OMVEK_EFI_TPM_EVENT_LOG_GUID = EFI_GUID_INIT(
	0xb7799cb0, 0xeca2, 0x4943, 0x96, 0x67, 0x1f, 0xae, 0x07, 0xb7, 0x47, 0xfa);
