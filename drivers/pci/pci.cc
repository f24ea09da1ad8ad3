// The driver-facing toolkit: capability lists, enabling a function and the
// bridges above it, bus mastering, INTx, claiming BARs, mappings, and the
// managed forms that undo all of it when the driver lets go.
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/export.h>
#include <omvek/ioport.h>
#include <omvek/slab.h>
#include <asm/io.h>
#include <omvek/cmdline.h>
#include <omvek/kstrtox.h>
#include <omvek/string.h>
#include <omvek/init.h>
#include "pci.h"

// ---- Capabilities ------------------------------------------------------------------

// At most this many list entries: a looping list must end.
static constexpr int PCI_FIND_CAP_TTL = 48;

static u8 __pci_find_next_cap_ttl(pci_bus *bus, unsigned int devfn, u8 pos, int cap, int *ttl)
{
	pos &= ~3;
	while ((*ttl)-- > 0) {
		if (pos < 0x40)
			break;
		u16 ent;
		if (pci_bus_read_config_word(bus, devfn, pos, &ent))
			break;
		u8 id = ent & 0xff;
		if (id == 0xff)
			break;
		if (id == cap)
			return pos;
		pos = (ent >> 8) & ~3;
	}
	return 0;
}

static u8 __pci_find_next_cap(pci_bus *bus, unsigned int devfn, u8 pos, int cap)
{
	int ttl = PCI_FIND_CAP_TTL;
	u8 next;
	if (pci_bus_read_config_byte(bus, devfn, pos, &next))
		return 0;
	return __pci_find_next_cap_ttl(bus, devfn, next, cap, &ttl);
}

static u8 __pci_bus_find_cap_start(pci_bus *bus, unsigned int devfn, u8 hdr_type)
{
	u16 status;
	if (pci_bus_read_config_word(bus, devfn, PCI_STATUS, &status) || !(status & PCI_STATUS_CAP_LIST))
		return 0;
	switch (hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
	case PCI_HEADER_TYPE_BRIDGE:
		return PCI_CAPABILITY_LIST;
	case PCI_HEADER_TYPE_CARDBUS:
		return 0x14;
	}
	return 0;
}

u8 pci_find_next_capability(pci_dev *dev, u8 pos, int cap)
{
	return __pci_find_next_cap(dev->bus, dev->devfn, pos + PCI_CAP_LIST_NEXT, cap);
}
EXPORT_SYMBOL_GPL(pci_find_next_capability);

u8 pci_find_capability(pci_dev *dev, int cap)
{
	u8 pos = __pci_bus_find_cap_start(dev->bus, dev->devfn, dev->hdr_type);
	return pos ? __pci_find_next_cap(dev->bus, dev->devfn, pos, cap) : 0;
}
EXPORT_SYMBOL(pci_find_capability);

u8 pci_bus_find_capability(pci_bus *bus, unsigned int devfn, int cap)
{
	u8 hdr_type;
	if (pci_bus_read_config_byte(bus, devfn, PCI_HEADER_TYPE, &hdr_type))
		return 0;
	u8 pos = __pci_bus_find_cap_start(bus, devfn, hdr_type & PCI_HEADER_TYPE_MASK);
	return pos ? __pci_find_next_cap(bus, devfn, pos, cap) : 0;
}
EXPORT_SYMBOL(pci_bus_find_capability);

u16 pci_find_next_ext_capability(pci_dev *dev, u16 start, int cap)
{
	// Each entry takes at least 8 bytes of the 3840 above the header.
	int ttl = (PCI_CFG_SPACE_EXP_SIZE - PCI_CFG_SPACE_SIZE) / 8;
	u16 pos = PCI_CFG_SPACE_SIZE;
	if (dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	if (start)
		pos = start;
	u32 header;
	if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
		return 0;
	// No extended capabilities at all reads as 0.
	if (header == 0)
		return 0;
	while (ttl-- > 0) {
		if (PCI_EXT_CAP_ID(header) == (u32)cap && pos != start)
			return pos;
		pos = PCI_EXT_CAP_NEXT(header);
		if (pos < PCI_CFG_SPACE_SIZE)
			break;
		if (pci_read_config_dword(dev, pos, &header) != PCIBIOS_SUCCESSFUL)
			break;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pci_find_next_ext_capability);

u16 pci_find_ext_capability(pci_dev *dev, int cap)
{
	return pci_find_next_ext_capability(dev, 0, cap);
}
EXPORT_SYMBOL_GPL(pci_find_ext_capability);

u16 pci_find_vsec_capability(pci_dev *dev, u16 vendor, int cap)
{
	if (vendor != dev->vendor)
		return 0;
	u16 vsec = 0;
	while ((vsec = pci_find_next_ext_capability(dev, vsec, PCI_EXT_CAP_ID_VNDR))) {
		u32 header;
		if (pci_read_config_dword(dev, vsec + 4, &header) == PCIBIOS_SUCCESSFUL &&
		    (int)(header & 0xffff) == cap)
			return vsec;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(pci_find_vsec_capability);

pci_dev *pcie_find_root_port(pci_dev *dev)
{
	for (pci_dev *bridge = dev; bridge; bridge = pci_upstream_bridge(bridge)) {
		if (pci_is_pcie(bridge) && pci_pcie_type(bridge) == PCI_EXP_TYPE_ROOT_PORT)
			return bridge;
	}
	return nullptr;
}
EXPORT_SYMBOL(pcie_find_root_port);

// ---- Resource names ----------------------------------------------------------------

const char *pci_resource_name(pci_dev *dev, unsigned int i)
{
	static const char *const bar_name[] = {
		"BAR 0", "BAR 1", "BAR 2", "BAR 3", "BAR 4", "BAR 5", "ROM", "VF BAR 0", "VF BAR 1", "VF BAR 2",
		"VF BAR 3", "VF BAR 4", "VF BAR 5", "bridge window", "bridge window", "bridge window", "bridge window",
	};
	static const char *const cardbus_name[] = {
		"BAR 1", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown", "unknown",
		"unknown", "unknown", "unknown", "CardBus bridge window 0", "CardBus bridge window 1",
		"CardBus bridge window 0", "CardBus bridge window 1",
	};
	if (i > 15)
		return "unknown";
	if (dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
		return cardbus_name[i];
	return bar_name[i];
}

int pci_select_bars(pci_dev *dev, unsigned long flags)
{
	int bars = 0;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (pci_resource_flags(dev, i) & flags)
			bars |= 1 << i;
	}
	return bars;
}
EXPORT_SYMBOL(pci_select_bars);

// ---- Enable and disable ---------------------------------------------------------------

// The managed state of a function bound through pcim_enable_device.
struct pci_managed_state {
	bool enabled : 1;
	bool pinned : 1;
	bool orig_intx : 1;
	bool restore_intx : 1;
	bool mwi : 1;
	u32 region_mask;
};

static void pcim_release(device *gendev, void *res)
{
	pci_dev *dev = to_pci_dev(gendev);
	auto *this_ = (pci_managed_state *)res;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (this_->region_mask & (1u << i))
			pci_release_region(dev, i);
	}
	if (this_->mwi) {
		u16 cmd;
		(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INVALIDATE)
			(void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INVALIDATE);
	}
	if (this_->restore_intx)
		pci_intx(dev, this_->orig_intx);
	if (this_->enabled && !this_->pinned)
		pci_disable_device(dev);
}

static pci_managed_state *find_pci_dr(pci_dev *pdev)
{
	if (!pdev->is_managed)
		return nullptr;
	return (pci_managed_state *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
}

static int do_pci_enable_device(pci_dev *dev, int bars)
{
	// stand-in(drivers/pci): power states; the function is taken to be in
	// D0 until the power code reads and sets it.
	dev->current_state = 0;
	int err = pcibios_enable_device(dev, bars);
	if (err < 0)
		return err;
	pci_fixup_device(pci_fixup_enable, dev);
	if (dev->msi_enabled || dev->msix_enabled)
		return 0;
	u8 pin;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &pin);
	if (pin) {
		u16 cmd;
		(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & PCI_COMMAND_INTX_DISABLE)
			(void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_INTX_DISABLE);
	}
	return 0;
}

int pci_reenable_device(pci_dev *dev)
{
	if (pci_is_enabled(dev))
		return do_pci_enable_device(dev, (1 << PCI_NUM_RESOURCES) - 1);
	return 0;
}
EXPORT_SYMBOL(pci_reenable_device);

static void pci_enable_bridge(pci_dev *dev)
{
	pci_dev *bridge = pci_upstream_bridge(dev);
	if (bridge)
		pci_enable_bridge(bridge);
	if (pci_is_enabled(dev)) {
		if (!dev->is_busmaster)
			pci_set_master(dev);
		return;
	}
	int retval = pci_enable_device(dev);
	if (retval)
		pci_err(dev, "Error enabling bridge (%d), continuing\n", retval);
	pci_set_master(dev);
}

static int pci_enable_device_flags(pci_dev *dev, unsigned long flags)
{
	if (atomic_inc_return(&dev->enable_cnt) > 1)
		return 0;
	pci_dev *bridge = pci_upstream_bridge(dev);
	if (bridge)
		pci_enable_bridge(bridge);
	int bars = 0;
	for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	}
	for (int i = PCI_BRIDGE_RESOURCES; i < PCI_NUM_RESOURCES; i++) {
		if (dev->resource[i].flags & flags)
			bars |= 1 << i;
	}
	int err = do_pci_enable_device(dev, bars);
	if (err < 0)
		atomic_dec(&dev->enable_cnt);
	return err;
}

int pci_enable_device_io(pci_dev *dev)
{
	return pci_enable_device_flags(dev, RES_IO);
}
EXPORT_SYMBOL(pci_enable_device_io);

int pci_enable_device_mem(pci_dev *dev)
{
	return pci_enable_device_flags(dev, RES_MEM);
}
EXPORT_SYMBOL(pci_enable_device_mem);

int pci_enable_device(pci_dev *dev)
{
	return pci_enable_device_flags(dev, RES_MEM | RES_IO);
}
EXPORT_SYMBOL(pci_enable_device);

int pcim_enable_device(pci_dev *pdev)
{
	auto *dr = (pci_managed_state *)devres_find(&pdev->dev, pcim_release, nullptr, nullptr);
	if (!dr) {
		dr = (pci_managed_state *)devres_alloc(pcim_release, sizeof(pci_managed_state), GFP_KERNEL);
		if (!dr)
			return -ENOMEM;
		devres_add(&pdev->dev, dr);
	}
	if (dr->enabled)
		return 0;
	int rc = pci_enable_device(pdev);
	if (!rc) {
		pdev->is_managed = 1;
		dr->enabled = 1;
	}
	return rc;
}
EXPORT_SYMBOL(pcim_enable_device);

void pcim_pin_device(pci_dev *pdev)
{
	pci_managed_state *dr = find_pci_dr(pdev);
	WARN_ON(!dr || !dr->enabled);
	if (dr)
		dr->pinned = 1;
}
EXPORT_SYMBOL(pcim_pin_device);

void pci_disable_device(pci_dev *dev)
{
	pci_managed_state *dr = find_pci_dr(dev);
	if (dr)
		dr->enabled = 0;
	WARN_ONCE(atomic_read(&dev->enable_cnt) <= 0, "%s %s: disabling already-disabled device",
		  dev_driver_string(&dev->dev), pci_name(dev));
	if (atomic_dec_return(&dev->enable_cnt) != 0)
		return;
	u16 cmd;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MASTER)
		(void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MASTER);
	pcibios_disable_device(dev);
	dev->is_busmaster = 0;
}
EXPORT_SYMBOL(pci_disable_device);

// ---- Bus mastering and INTx ------------------------------------------------------------

static constexpr u8 pcibios_max_latency = 255;

static void __pci_set_master(pci_dev *dev, bool enable)
{
	u16 old_cmd, cmd;
	(void)pci_read_config_word(dev, PCI_COMMAND, &old_cmd);
	cmd = enable ? (old_cmd | PCI_COMMAND_MASTER) : (old_cmd & ~PCI_COMMAND_MASTER);
	if (cmd != old_cmd)
		(void)pci_write_config_word(dev, PCI_COMMAND, cmd);
	dev->is_busmaster = enable;
}

// Conventional functions need a latency timer that lets them burst; PCI
// Express has none.
static void pcibios_set_master(pci_dev *dev)
{
	if (pci_is_pcie(dev))
		return;
	u8 lat;
	(void)pci_read_config_byte(dev, PCI_LATENCY_TIMER, &lat);
	if (lat < 16)
		lat = (64 <= pcibios_max_latency) ? 64 : pcibios_max_latency;
	else if (lat > pcibios_max_latency)
		lat = pcibios_max_latency;
	else
		return;
	(void)pci_write_config_byte(dev, PCI_LATENCY_TIMER, lat);
}

void pci_set_master(pci_dev *dev)
{
	__pci_set_master(dev, true);
	pcibios_set_master(dev);
}
EXPORT_SYMBOL(pci_set_master);

void pci_clear_master(pci_dev *dev)
{
	__pci_set_master(dev, false);
}
EXPORT_SYMBOL(pci_clear_master);

void pci_intx(pci_dev *pdev, int enable)
{
	u16 pci_command, new_;
	(void)pci_read_config_word(pdev, PCI_COMMAND, &pci_command);
	new_ = enable ? (pci_command & ~PCI_COMMAND_INTX_DISABLE) : (pci_command | PCI_COMMAND_INTX_DISABLE);
	if (new_ == pci_command)
		return;
	(void)pci_write_config_word(pdev, PCI_COMMAND, new_);
	pci_managed_state *dr = find_pci_dr(pdev);
	if (dr && !dr->restore_intx) {
		dr->restore_intx = 1;
		dr->orig_intx = !enable;
	}
}
EXPORT_SYMBOL_GPL(pci_intx);

int pci_status_get_and_clear_errors(pci_dev *pdev)
{
	u16 status;
	if (pci_read_config_word(pdev, PCI_STATUS, &status) != PCIBIOS_SUCCESSFUL)
		return -EIO;
	status &= PCI_STATUS_ERROR_BITS;
	if (status)
		(void)pci_write_config_word(pdev, PCI_STATUS, status);
	return status;
}
EXPORT_SYMBOL_GPL(pci_status_get_and_clear_errors);

// ---- Regions and mappings ------------------------------------------------------------

void pci_release_region(pci_dev *pdev, int bar)
{
	if (pci_resource_len(pdev, bar) == 0)
		return;
	if (pci_resource_flags(pdev, bar) & RES_IO)
		release_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	else if (pci_resource_flags(pdev, bar) & RES_MEM)
		release_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar));
	pci_managed_state *dr = find_pci_dr(pdev);
	if (dr)
		dr->region_mask &= ~(1u << bar);
}
EXPORT_SYMBOL(pci_release_region);

static int __pci_request_region(pci_dev *pdev, int bar, const char *res_name, int exclusive)
{
	if (pci_resource_len(pdev, bar) == 0)
		return 0;
	if (pci_resource_flags(pdev, bar) & RES_IO) {
		if (!request_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name))
			goto err_out;
	} else if (pci_resource_flags(pdev, bar) & RES_MEM) {
		if (!__request_mem_region(pci_resource_start(pdev, bar), pci_resource_len(pdev, bar), res_name,
					  exclusive))
			goto err_out;
	}
	if (pci_managed_state *dr = find_pci_dr(pdev))
		dr->region_mask |= 1u << bar;
	return 0;
err_out:
	pci_warn(pdev, "BAR %d: can't reserve %pR\n", bar, &pdev->resource[bar]);
	return -EBUSY;
}

int pci_request_region(pci_dev *pdev, int bar, const char *res_name)
{
	return __pci_request_region(pdev, bar, res_name, 0);
}
EXPORT_SYMBOL(pci_request_region);

void pci_release_selected_regions(pci_dev *pdev, int bars)
{
	for (int i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (bars & (1 << i))
			pci_release_region(pdev, i);
	}
}
EXPORT_SYMBOL(pci_release_selected_regions);

int pci_request_selected_regions(pci_dev *pdev, int bars, const char *res_name)
{
	int i;
	for (i = 0; i < PCI_STD_NUM_BARS; i++) {
		if (bars & (1 << i))
			if (__pci_request_region(pdev, i, res_name, 0))
				goto err_out;
	}
	return 0;
err_out:
	while (--i >= 0) {
		if (bars & (1 << i))
			pci_release_region(pdev, i);
	}
	return -EBUSY;
}
EXPORT_SYMBOL(pci_request_selected_regions);

int pci_request_regions(pci_dev *pdev, const char *res_name)
{
	return pci_request_selected_regions(pdev, (1 << PCI_STD_NUM_BARS) - 1, res_name);
}
EXPORT_SYMBOL(pci_request_regions);

void pci_release_regions(pci_dev *pdev)
{
	pci_release_selected_regions(pdev, (1 << PCI_STD_NUM_BARS) - 1);
}
EXPORT_SYMBOL(pci_release_regions);

void *pci_ioremap_bar(pci_dev *pdev, int bar)
{
	resource *res = &pdev->resource[bar];
	if (!(res->flags & RES_MEM) || (res->flags & RES_UNSET)) {
		pci_err(pdev, "can't ioremap BAR %d: %pR\n", bar, res);
		return nullptr;
	}
	return ioremap(res->start, resource_size(res));
}
EXPORT_SYMBOL_GPL(pci_ioremap_bar);

// ---- The "pci=" boot option -------------------------------------------------------

bool pci_msi_disabled;
bool pcie_ats_disabled;
bool pci_aer_disabled;
bool pci_early_dump;
bool pci_domains_unsupported;
bool pcie_ari_disabled;
const char *pci_realloc_param;
u64 pci_cardbus_io_size = 256;
u64 pci_cardbus_mem_size = 64ull << 20;
u64 pci_hotplug_io_size = 256;
u64 pci_hotplug_mmio_size = 2ull << 20;
u64 pci_hotplug_mmio_pref_size = 2ull << 20;
int pcie_bus_config = PCIE_BUS_DEFAULT;
const char *pci_resource_alignment_param;
const char *pci_disable_acs_redir_param;

// stand-in(arch/x86/pci): the x86 words ("conf1", "nommconf", "bfsort" and
// the others) come with the boot set-up; until then every word is left to
// the core.
static char *pcibios_setup(char *str)
{
	return str;
}

// The core's words: exact ones must match whole, the rest by prefix, in
// table order (so "realloc=" is caught before "realloc").
static void pci_core_word(char *str)
{
	auto prefix = [&](const char *p) { return !strncmp(str, p, strlen(p)); };
	auto rest = [&](const char *p) { return str + strlen(p); };
	if (!strcmp(str, "nomsi")) {
		pci_msi_disabled = true;
	} else if (prefix("noats")) {
		pr_info("PCIe: ATS is disabled\n");
		pcie_ats_disabled = true;
	} else if (!strcmp(str, "noaer")) {
		pci_aer_disabled = true;
	} else if (!strcmp(str, "earlydump")) {
		pci_early_dump = true;
	} else if (prefix("realloc=")) {
		pci_realloc_param = rest("realloc=");
	} else if (prefix("realloc")) {
		pci_realloc_param = "on";
	} else if (!strcmp(str, "nodomains")) {
		pci_domains_unsupported = true;
	} else if (prefix("noari")) {
		pcie_ari_disabled = true;
	} else if (prefix("cbiosize=")) {
		pci_cardbus_io_size = memparse(rest("cbiosize="), nullptr);
	} else if (prefix("cbmemsize=")) {
		pci_cardbus_mem_size = memparse(rest("cbmemsize="), nullptr);
	} else if (prefix("resource_alignment=")) {
		pci_resource_alignment_param = rest("resource_alignment=");
	} else if (prefix("ecrc=")) {
		// accepted and ignored
	} else if (prefix("hpiosize=")) {
		pci_hotplug_io_size = memparse(rest("hpiosize="), nullptr);
	} else if (prefix("hpmmiosize=")) {
		pci_hotplug_mmio_size = memparse(rest("hpmmiosize="), nullptr);
	} else if (prefix("hpmmioprefsize=")) {
		pci_hotplug_mmio_pref_size = memparse(rest("hpmmioprefsize="), nullptr);
	} else if (prefix("hpmemsize=")) {
		pci_hotplug_mmio_size = memparse(rest("hpmemsize="), nullptr);
		pci_hotplug_mmio_pref_size = pci_hotplug_mmio_size;
	} else if (prefix("hpbussize=")) {
		unsigned long n = simple_strtoul(rest("hpbussize="), nullptr, 0);
		pci_hotplug_bus_size = n > 0xff ? 1 : n;
	} else if (prefix("pcie_bus_tune_off")) {
		pcie_bus_config = PCIE_BUS_TUNE_OFF;
	} else if (prefix("pcie_bus_safe")) {
		pcie_bus_config = PCIE_BUS_SAFE;
	} else if (prefix("pcie_bus_perf")) {
		pcie_bus_config = PCIE_BUS_PERFORMANCE;
	} else if (prefix("pcie_bus_peer2peer")) {
		pcie_bus_config = PCIE_BUS_PEER2PEER;
	} else if (prefix("pcie_scan_all")) {
		pci_flags |= PCI_SCAN_ALL_PCIE_DEVS;
	} else if (prefix("disable_acs_redir=")) {
		pci_disable_acs_redir_param = rest("disable_acs_redir=");
	} else {
		pr_err("PCI: Unknown option `%s'\n", str);
	}
}

// Words are separated by commas; the command line copy they point into
// lives for the whole run.
static int __init pci_setup(char *str)
{
	while (str) {
		char *k = strchr(str, ',');
		if (k)
			*k++ = 0;
		if (*str) {
			char *left = pcibios_setup(str);
			if (left && *left)
				pci_core_word(left);
		}
		str = k;
	}
	return 0;
}
early_param("pci", pci_setup);
