// The PCI core: functions, buses and host bridges, configuration access,
// drivers and the ids they match, fix-ups, and the enable toolkit drivers use.
//
// Lock order: pci_rescan_remove_mutex, then pci_bus_list_sem, then a
// device's lock; pci_cfg_lock and the raw mechanism's pci_conf_lock are
// leaves (pci_cfg_lock may be held around pci_conf_lock).
#pragma once

#include <omvek/types.h>
#include <omvek/device.h>
#include <omvek/ioport.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/rwsem.h>
#include <omvek/spinlock.h>
#include <omvek/atomic.h>
#include <omvek/pci_regs.h>
#include <omvek/pci_ids.h>

struct pci_bus;
struct pci_dev;
struct pci_driver;

#define PCI_DEVFN(slot, func) ((((slot) & 0x1f) << 3) | ((func) & 0x07))
#define PCI_SLOT(devfn) (((devfn) >> 3) & 0x1f)
#define PCI_FUNC(devfn) ((devfn) & 0x07)

// Result codes of the configuration accessors (returned positive).
enum {
	PCIBIOS_SUCCESSFUL = 0x00,
	PCIBIOS_FUNC_NOT_SUPPORTED = 0x81,
	PCIBIOS_BAD_VENDOR_ID = 0x83,
	PCIBIOS_DEVICE_NOT_FOUND = 0x86,
	PCIBIOS_BAD_REGISTER_NUMBER = 0x87,
	PCIBIOS_SET_FAILED = 0x88,
	PCIBIOS_BUFFER_TOO_SMALL = 0x89,
};

// A result code as a negative error number (0 stays 0).
int pcibios_err_to_errno(int err);

// Resource flags the PCI core sets; visible to user space.
enum : u32 {
	RES_ROM_ENABLE = 0x1,
	RES_PCI_FIXED = 0x10,
	RES_IO = 0x100,
	RES_MEM = 0x200,
	RES_BUS = 0x1000,
	RES_PREFETCH = 0x2000,
	RES_READONLY = 0x4000,
	RES_SIZEALIGN = 0x40000,
	RES_STARTALIGN = 0x80000,
	RES_MEM_64 = 0x100000,
	RES_WINDOW = 0x200000,
	RES_UNSET = 0x20000000,
	RES_BUSY = 0x80000000,
};

// Resource slots of a function.
enum {
	PCI_STD_RESOURCES = 0,
	PCI_STD_RESOURCE_END = 5,
	PCI_ROM_RESOURCE = 6,
	PCI_IOV_RESOURCES = 7,
	PCI_BRIDGE_RESOURCES = 13,
	PCI_NUM_RESOURCES = 17,
};
#define PCI_STD_NUM_BARS 6
#define PCI_BRIDGE_RESOURCE_NUM 4

// Channel states of a function.
enum { pci_channel_io_normal = 1, pci_channel_io_frozen = 2, pci_channel_io_perm_failure = 3 };

// pci_dev.priv_flags bits.
enum { PCI_DEV_ADDED = 0 };

// pci_bus.bus_flags.
enum : u16 {
	PCI_BUS_FLAGS_NO_MSI = 0x1,
	PCI_BUS_FLAGS_NO_MMRBC = 0x2,
	PCI_BUS_FLAGS_NO_AERSID = 0x4,
	PCI_BUS_FLAGS_NO_EXTCFG = 0x8,
};

// pci_flags.
enum { PCI_PROBE_ONLY = 0x04, PCI_SCAN_ALL_PCIE_DEVS = 0x40 };
extern int pci_flags;

// Operations of one kind of bus. Read and write return result codes.
struct pci_config_ops {
	int (*add_bus)(pci_bus *bus);
	void (*remove_bus)(pci_bus *bus);
	void *(*map_bus)(pci_bus *bus, unsigned int devfn, int where);
	int (*read)(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
	int (*write)(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
};

// One PCI function. Reference counted through dev.
struct pci_dev {
	list_head bus_list;	// guarded by pci_bus_list_sem
	pci_bus *bus;
	pci_bus *subordinate;
	void *sysdata;
	void *procent;
	void *slot;
	unsigned int devfn;
	u16 vendor;
	u16 device;
	u16 subsystem_vendor;
	u16 subsystem_device;
	unsigned int class_;	// "class" is a keyword of C++
	u8 revision;
	u8 hdr_type;
	u32 devcap;
	u8 pcie_cap;
	u8 msi_cap;
	u8 msix_cap;
	u8 pcie_mpss : 3;
	u8 rom_base_reg;
	u8 pin;
	u16 pcie_flags;
	unsigned long *dma_alias_mask;
	pci_driver *driver;
	u64 dma_mask;
	int current_state;
	u16 l1ss;
	int error_state;
	::device dev;
	int cfg_size;
	unsigned int irq;
	::resource resource[PCI_NUM_RESOURCES];
	::resource driver_exclusive_resource;
	u64 rom;
	size_t romlen;
	bool match_driver;
	bool mmio_always_on : 1;
	bool ltr_path : 1;
	bool transparent : 1;
	bool io_window : 1;
	bool pref_window : 1;
	bool pref_64_window : 1;
	bool multifunction : 1;
	bool block_cfg_access : 1;	// guarded by pci_cfg_lock
	bool ari_enabled : 1;
	bool state_saved : 1;
	bool is_virtfn : 1;
	bool is_hotplug_bridge : 1;
	bool is_pciehp : 1;
	bool is_thunderbolt : 1;
	bool untrusted : 1;
	bool external_facing : 1;
	bool broken_intx_masking : 1;
	bool io_window_1k : 1;
	bool non_compliant_bars : 1;
	bool link_active_reporting : 1;
	bool is_busmaster : 1;
	bool is_managed : 1;
	bool msi_enabled : 1;
	bool msix_enabled : 1;
	atomic_t enable_cnt;
	u16 dev_flags;
	spinlock_t pcie_cap_lock;
	const char *driver_override;
	unsigned long priv_flags;	// atomic bits
};

static inline pci_dev *to_pci_dev(device *dev) { return container_of(dev, pci_dev, dev); }
static inline const pci_dev *to_pci_dev(const device *dev) { return container_of(dev, pci_dev, dev); }
static inline const char *pci_name(const pci_dev *pdev) { return dev_name(&pdev->dev); }
static inline u64 pci_resource_start(const pci_dev *d, int bar) { return d->resource[bar].start; }
static inline u64 pci_resource_end(const pci_dev *d, int bar) { return d->resource[bar].end; }
static inline u32 pci_resource_flags(const pci_dev *d, int bar) { return d->resource[bar].flags; }
static inline u64 pci_resource_len(const pci_dev *d, int bar)
{
	return d->resource[bar].end ? resource_size(&d->resource[bar]) : 0;
}
static inline int pci_pcie_type(const pci_dev *d) { return (d->pcie_flags & PCI_EXP_FLAGS_TYPE) >> 4; }
static inline bool pci_is_pcie(const pci_dev *d) { return d->pcie_cap != 0; }
static inline bool pci_is_enabled(pci_dev *d) { return atomic_read(&d->enable_cnt) > 0; }
static inline bool pci_dev_is_disconnected(const pci_dev *d) { return d->error_state == pci_channel_io_perm_failure; }

#define pci_info(pdev, fmt, ...) dev_info(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_warn(pdev, fmt, ...) dev_warn(&(pdev)->dev, fmt, ##__VA_ARGS__)
#define pci_err(pdev, fmt, ...) dev_err(&(pdev)->dev, fmt, ##__VA_ARGS__)

// An extra forwarded window of a bus; flags 1 = subtractive decode.
struct pci_bus_resource {
	list_head list;
	resource *res;
	u32 flags;
};

// One PCI bus. Reference counted through dev.
struct pci_bus {
	list_head node;	// guarded by pci_bus_list_sem
	pci_bus *parent;
	list_head children;	// guarded by pci_bus_list_sem
	list_head devices;	// guarded by pci_bus_list_sem
	pci_dev *self;
	list_head slots;
	::resource *resource[PCI_BRIDGE_RESOURCE_NUM];
	list_head resources;
	::resource busn_res;
	const pci_config_ops *ops;	// swapped under pci_cfg_lock
	void *sysdata;
	void *procdir;
	u8 number;
	u8 primary;
	u8 max_bus_speed;
	u8 cur_bus_speed;
	char name[48];
	u16 bridge_ctl;
	u16 bus_flags;
	device *bridge;
	device dev;
	bool is_added : 1;
	bool unsafe_write_warned : 1;
};

static inline pci_bus *to_pci_bus(device *d) { return container_of(d, pci_bus, dev); }
static inline bool pci_is_root_bus(const pci_bus *bus) { return !bus->parent; }
// The bridge function above dev, or null on a root bus.
static inline pci_dev *pci_upstream_bridge(pci_dev *dev) { return pci_is_root_bus(dev->bus) ? nullptr : dev->bus->self; }

// Entry of a host bridge's window list: CPU address = bus address + offset.
struct resource_entry {
	list_head node;
	resource *res;
	u64 offset;
	resource __res;
};

// A host bridge and its root bus; private data of the caller's size follows.
struct pci_host_bridge {
	device dev;
	pci_bus *bus;
	const pci_config_ops *ops;
	const pci_config_ops *child_ops;
	void *sysdata;
	int busnr;
	list_head windows;
	list_head dma_ranges;
	void (*release_fn)(pci_host_bridge *bridge);
	void *release_data;
	u32 flags;
	unsigned long private_[] __aligned(8);
};

// pci_host_bridge.flags.
enum : u32 {
	PCI_HOST_IGNORE_RESET_DELAY = 1u << 0,
	PCI_HOST_NO_EXT_TAGS = 1u << 1,
	PCI_HOST_NO_INC_MRRS = 1u << 2,
	PCI_HOST_NATIVE_AER = 1u << 3,
	PCI_HOST_NATIVE_PCIE_HOTPLUG = 1u << 4,
	PCI_HOST_NATIVE_SHPC_HOTPLUG = 1u << 5,
	PCI_HOST_NATIVE_PME = 1u << 6,
	PCI_HOST_NATIVE_LTR = 1u << 7,
	PCI_HOST_NATIVE_DPC = 1u << 8,
	PCI_HOST_NATIVE_CXL_ERROR = 1u << 9,
};

static inline pci_host_bridge *to_pci_host_bridge(device *d) { return container_of(d, pci_host_bridge, dev); }

// An id a driver matches; 0xffffffff in vendor, device, subvendor or
// subdevice matches anything.
struct pci_id_entry {
	u32 vendor, device;
	u32 subvendor, subdevice;
	u32 class_, class_mask;
	u32 driver_data;
	u32 override_only;
};
static_assert(sizeof(pci_id_entry) == 32);

#define PCI_DEVICE(vend, dev) .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID

// An id added at run time.
struct pci_dynid {
	list_head node;
	pci_id_entry id;
};

struct pci_driver {
	list_head node;
	const char *name;
	const pci_id_entry *id_table;	// ended by vendor, subvendor and class_mask all 0
	int (*probe)(pci_dev *dev, const pci_id_entry *id);
	void (*remove)(pci_dev *dev);
	int (*suspend)(pci_dev *dev, int state);
	int (*resume)(pci_dev *dev);
	void (*shutdown)(pci_dev *dev);
	int (*sriov_configure)(pci_dev *dev, int num_vfs);
	const void *err_handler;
	const attribute_group **groups;
	const attribute_group **dev_groups;
	driver_t driver;
	spinlock_t dynids_lock;
	list_head dynids;	// guarded by dynids_lock
	bool driver_managed_dma;
};

static inline pci_driver *to_pci_driver(const driver_t *drv) { return container_of((driver_t *)drv, pci_driver, driver); }

// ---- Configuration access ------------------------------------------------------

[[nodiscard]] int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val);
[[nodiscard]] int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val);
[[nodiscard]] int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val);
int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val);
int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val);
int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val);
const pci_config_ops *pci_bus_set_ops(pci_bus *bus, const pci_config_ops *ops);

int pci_read_config_byte(const pci_dev *dev, int where, u8 *val);
int pci_read_config_word(const pci_dev *dev, int where, u16 *val);
int pci_read_config_dword(const pci_dev *dev, int where, u32 *val);
int pci_write_config_byte(const pci_dev *dev, int where, u8 val);
int pci_write_config_word(const pci_dev *dev, int where, u16 val);
int pci_write_config_dword(const pci_dev *dev, int where, u32 val);

// Blocking of user access while the core reconfigures a function.
void pci_cfg_access_lock(pci_dev *dev);
bool pci_cfg_access_trylock(pci_dev *dev);
void pci_cfg_access_unlock(pci_dev *dev);

// User-space accessors: 0 or a negative error number.
[[nodiscard]] int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val);
[[nodiscard]] int pci_user_read_config_word(pci_dev *dev, int where, u16 *val);
[[nodiscard]] int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val);
[[nodiscard]] int pci_user_write_config_byte(pci_dev *dev, int where, u8 val);
[[nodiscard]] int pci_user_write_config_word(pci_dev *dev, int where, u16 val);
[[nodiscard]] int pci_user_write_config_dword(pci_dev *dev, int where, u32 val);

int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);
int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val);
int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val);

int pcie_capability_read_word(pci_dev *dev, int pos, u16 *val);
int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *val);
int pcie_capability_write_word(pci_dev *dev, int pos, u16 val);
int pcie_capability_write_dword(pci_dev *dev, int pos, u32 val);
int pcie_capability_clear_and_set_word_unlocked(pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_word_locked(pci_dev *dev, int pos, u16 clear, u16 set);
int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set);

// ---- Discovery, buses and host bridges --------------------------------------------

extern list_head pci_root_buses;
extern rw_semaphore pci_bus_list_sem;
extern const bus_type pci_bus_type;
extern const device_class pcibus_class;

pci_dev *pci_alloc_dev(pci_bus *bus);
pci_dev *pci_scan_single_device(pci_bus *bus, int devfn);
bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int timeout);
void pci_device_add(pci_dev *dev, pci_bus *bus);
void pci_read_bridge_bases(pci_bus *child);
const char *pci_speed_string(unsigned int speed);
int pci_scan_slot(pci_bus *bus, int devfn);
unsigned int pci_scan_child_bus(pci_bus *bus);
int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass);
pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr);
unsigned int pci_rescan_bus(pci_bus *bus);
pci_bus *pci_create_root_bus(device *parent, int bus, const pci_config_ops *ops, void *sysdata,
			     list_head *resources);
pci_bus *pci_scan_root_bus(device *parent, int bus, const pci_config_ops *ops, void *sysdata,
			   list_head *resources);
pci_host_bridge *pci_alloc_host_bridge(size_t priv);
void pci_free_host_bridge(pci_host_bridge *bridge);
pci_host_bridge *pci_find_host_bridge(pci_bus *bus);
int pci_bus_insert_busn_res(pci_bus *b, int bus, int busmax);
int pci_bus_update_busn_res_end(pci_bus *b, int busmax);
void pci_bus_release_busn_res(pci_bus *b);
static inline int pci_domain_nr(const pci_bus *bus) { return bus->sysdata ? *(int *)bus->sysdata : 0; }

void pci_add_resource(list_head *resources, resource *res);
void pci_add_resource_offset(list_head *resources, resource *res, u64 offset);
void pci_free_resource_list(list_head *resources);
void pci_bus_add_resource(pci_bus *bus, resource *res, unsigned int flags);
resource *pci_bus_resource_n(const pci_bus *bus, int n);
void pci_bus_remove_resources(pci_bus *bus);

// A pair of bus addresses.
struct pci_bus_region {
	u64 start, end;
};
void pcibios_resource_to_bus(pci_bus *bus, pci_bus_region *region, resource *res);
void pcibios_bus_to_resource(pci_bus *bus, resource *res, pci_bus_region *region);

void pci_walk_bus(pci_bus *top, int (*cb)(pci_dev *, void *), void *userdata);
void pci_bus_add_device(pci_dev *dev);
void pci_bus_add_devices(const pci_bus *bus);
void pci_stop_and_remove_bus_device(pci_dev *dev);
void pci_stop_and_remove_bus_device_locked(pci_dev *dev);
void pci_remove_bus(pci_bus *bus);
void pci_lock_rescan_remove(void);
void pci_unlock_rescan_remove(void);
bool no_pci_devices(void);
pci_bus *pci_bus_get(pci_bus *bus);
void pci_bus_put(pci_bus *bus);

// ---- Drivers and search ------------------------------------------------------------

[[nodiscard]] int __pci_register_driver(pci_driver *drv, module *owner, const char *mod_name);
#define pci_register_driver(drv) __pci_register_driver(drv, nullptr, nullptr)
void pci_unregister_driver(pci_driver *drv);
[[nodiscard]] int pci_add_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
				unsigned int subdevice, unsigned int class_, unsigned int class_mask,
				unsigned long driver_data);
// Removes the first dynamic id matching as the "remove_id" file does: 0 or -ENODEV.
int pci_remove_dynid(pci_driver *drv, unsigned int vendor, unsigned int device, unsigned int subvendor,
		     unsigned int subdevice, unsigned int class_, unsigned int class_mask);
const pci_id_entry *pci_match_id(const pci_id_entry *ids, pci_dev *dev);
pci_driver *pci_dev_driver(const pci_dev *dev);
pci_dev *pci_dev_get(pci_dev *dev);
void pci_dev_put(pci_dev *dev);
pci_dev *pci_get_device(unsigned int vendor, unsigned int device, pci_dev *from);
pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor, unsigned int ss_device,
			pci_dev *from);
pci_dev *pci_get_class(unsigned int class_, pci_dev *from);
pci_dev *pci_get_base_class(unsigned int class_, pci_dev *from);
pci_dev *pci_get_slot(pci_bus *bus, unsigned int devfn);
pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn);
int pci_dev_present(const pci_id_entry *ids);
pci_bus *pci_find_bus(int domain, int busnr);
pci_bus *pci_find_next_bus(const pci_bus *from);

// ---- Fix-ups -------------------------------------------------------------------

// One fix-up record; hook is relative to its own field.
struct pci_fixup_entry {
	u16 vendor;
	u16 device;
	u32 class_;
	u32 class_shift;
	s32 hook_offset;
};
static_assert(sizeof(pci_fixup_entry) == 16);

enum pci_fixup_pass {
	pci_fixup_early = 0,
	pci_fixup_header = 1,
	pci_fixup_final = 2,
	pci_fixup_enable = 3,
	pci_fixup_resume = 4,
	pci_fixup_suspend = 5,
	pci_fixup_resume_early = 6,
	pci_fixup_suspend_late = 7,
};

// Runs every record of the phase that matches dev, in table order.
void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev);
// Runs one table of records (the phase walk over an explicit range).
void pci_do_fixups(pci_dev *dev, const pci_fixup_entry *f, const pci_fixup_entry *end);
int pci_dev_specific_reset(pci_dev *dev, bool probe);
int pci_dev_specific_acs_enabled(pci_dev *dev, u16 acs_flags);
int pci_dev_specific_enable_acs(pci_dev *dev);
int pci_dev_specific_disable_acs_redir(pci_dev *dev);
bool pci_idt_bus_quirk(pci_bus *bus, int devfn, u32 *l, int timeout);
extern u8 pci_cache_line_size;

// The section of each phase's records, and the record macros. The entry's
// hook is stored relative to its field so the table needs no relocation; a
// small trampoline with an assembler-visible name stands for the hook.
#define __PCI_FIXUP_SECTION_NAME(pass) ".pci_fixup_" #pass
#define __DECLARE_PCI_FIXUP(pass, vend, dev, cls, shift, hook, tag)                                    \
	extern "C" void tag(pci_dev *d);                                                               \
	extern "C" [[gnu::used]] void tag(pci_dev *d) { hook(d); }                                       \
	__asm__(".pushsection " __PCI_FIXUP_SECTION_NAME(pass) ", \"a\"\n"                            \
		".balign 4\n"                                                                          \
		".short " #vend ", " #dev "\n"                                                         \
		".long " #cls ", " #shift "\n"                                                         \
		".long " #tag " - .\n"                                                                 \
		".popsection\n")
#define __PCI_FIXUP_TAG2(a, b) __pci_fixup_##a##_##b
#define __PCI_FIXUP_TAG(a, b) __PCI_FIXUP_TAG2(a, b)
// A record of the phase (early, header, final, enable, resume, suspend,
// resume_early, suspend_late) for vendor:device (0xffff: any) whose class
// shifted right by shift equals cls (0xffffffff: any).
#define __DECLARE_PCI_FIXUP_EXPANDED(...) __DECLARE_PCI_FIXUP(__VA_ARGS__)
#define DECLARE_PCI_FIXUP_CLASS(pass, vendor, device, cls, shift, hook) \
	__DECLARE_PCI_FIXUP_EXPANDED(pass, vendor, device, cls, shift, hook, __PCI_FIXUP_TAG(hook, __COUNTER__))
#define DECLARE_PCI_FIXUP(pass, vendor, device, hook) \
	DECLARE_PCI_FIXUP_CLASS(pass, vendor, device, 0xffffffff, 0, hook)

// ---- Capabilities ----------------------------------------------------------------

u8 pci_find_capability(pci_dev *dev, int cap);
u8 pci_find_next_capability(pci_dev *dev, u8 pos, int cap);
u8 pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap);
u16 pci_find_ext_capability(pci_dev *dev, int cap);
u16 pci_find_next_ext_capability(pci_dev *dev, u16 start, int cap);
u16 pci_find_vsec_capability(pci_dev *dev, u16 vendor, int cap);
bool pcie_cap_has_lnkctl(const pci_dev *dev);
bool pcie_cap_has_lnkctl2(const pci_dev *dev);
bool pcie_cap_has_rtctl(const pci_dev *dev);
pci_dev *pcie_find_root_port(pci_dev *dev);

// ---- Enable, bus mastering, regions -------------------------------------------------

[[nodiscard]] int pci_enable_device(pci_dev *dev);
[[nodiscard]] int pci_enable_device_io(pci_dev *dev);
[[nodiscard]] int pci_enable_device_mem(pci_dev *dev);
[[nodiscard]] int pci_reenable_device(pci_dev *dev);
void pci_disable_device(pci_dev *dev);
[[nodiscard]] int pcim_enable_device(pci_dev *dev);
void pcim_pin_device(pci_dev *dev);
void pci_set_master(pci_dev *dev);
void pci_clear_master(pci_dev *dev);
void pci_intx(pci_dev *dev, int enable);
[[nodiscard]] int pci_request_region(pci_dev *dev, int bar, const char *name);
void pci_release_region(pci_dev *dev, int bar);
[[nodiscard]] int pci_request_selected_regions(pci_dev *dev, int mask, const char *name);
void pci_release_selected_regions(pci_dev *dev, int mask);
[[nodiscard]] int pci_request_regions(pci_dev *dev, const char *name);
void pci_release_regions(pci_dev *dev);
int pci_select_bars(pci_dev *dev, unsigned long flags);
void *pci_ioremap_bar(pci_dev *dev, int bar);
const char *pci_resource_name(pci_dev *dev, unsigned int i);
int pci_status_get_and_clear_errors(pci_dev *dev);

// ---- Platform hooks (x86) ---------------------------------------------------------

// The sysdata of every x86 root bus; the domain is its first word.
struct pci_root_sysdata {
	int domain;
	int node;
	void *companion;
};

void pcibios_fixup_bus(pci_bus *bus);
int pcibios_add_device(pci_dev *dev);
int pcibios_device_add(pci_dev *dev);
int pcibios_root_bridge_prepare(pci_host_bridge *bridge);
int pcibios_assign_all_busses(void);
int pcibios_enable_device(pci_dev *dev, int mask);
void pcibios_disable_device(pci_dev *dev);
void pcibios_release_device(pci_dev *dev);
pci_bus *pcibios_scan_root(int busnum);
void pcibios_scan_specific_bus(int busn);
