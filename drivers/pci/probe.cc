// Finding PCI functions and buses: the presence test, the set-up of one
// function (header, BAR sizing, bridge windows), the slot and bus walks
// with bus numbering, and the creation of child and root buses.
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/kernel.h>
#include <omvek/export.h>
#include <omvek/delay.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/bitops.h>
#include <omvek/string_helpers.h>
#include "pci.h"

int pci_flags;
EXPORT_SYMBOL(pci_flags);
unsigned int pci_hotplug_bus_size = 1;
DECLARE_RWSEM(pci_bus_list_sem);
LIST_HEAD(pci_root_buses);
EXPORT_SYMBOL(pci_root_buses);

static const char *const pci_bus_speed_strings[] = {
	"33 MHz PCI", "66 MHz PCI", "66 MHz PCI-X", "100 MHz PCI-X", "133 MHz PCI-X", nullptr, nullptr, nullptr,
	nullptr, "66 MHz PCI-X 266", "100 MHz PCI-X 266", "133 MHz PCI-X 266", "Unknown AGP", "1x AGP", "2x AGP",
	"4x AGP", "8x AGP", "66 MHz PCI-X 533", "100 MHz PCI-X 533", "133 MHz PCI-X 533", "2.5 GT/s PCIe",
	"5.0 GT/s PCIe", "8.0 GT/s PCIe", "16.0 GT/s PCIe", "32.0 GT/s PCIe", "64.0 GT/s PCIe",
};

const char *pci_speed_string(unsigned int speed)
{
	if (speed < ARRAY_SIZE(pci_bus_speed_strings))
		return pci_bus_speed_strings[speed];
	return "Unknown";
}
EXPORT_SYMBOL_GPL(pci_speed_string);

const unsigned char pcie_link_speed[16] = {
	0xff, 20, 21, 22, 23, 24, 25, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};
EXPORT_SYMBOL_GPL(pcie_link_speed);

// ---- Buses ----------------------------------------------------------------------

static void release_pcibus_dev(device *dev)
{
	pci_bus *bus = to_pci_bus(dev);
	put_device(bus->bridge);
	pci_bus_remove_resources(bus);
	kfree(bus);
}

const device_class pcibus_class = {
	.name = "pci_bus",
	.dev_release = release_pcibus_dev,
};

static int __init pcibus_class_init(void)
{
	return class_register(&pcibus_class);
}
postcore_initcall(pcibus_class_init);

static pci_bus *pci_alloc_bus(pci_bus *parent)
{
	auto *b = (pci_bus *)kzalloc(sizeof(pci_bus), GFP_KERNEL);
	if (!b)
		return nullptr;
	INIT_LIST_HEAD(&b->node);
	INIT_LIST_HEAD(&b->children);
	INIT_LIST_HEAD(&b->devices);
	INIT_LIST_HEAD(&b->slots);
	INIT_LIST_HEAD(&b->resources);
	b->max_bus_speed = 0xff;
	b->cur_bus_speed = 0xff;
	if (parent)
		b->bus_flags = parent->bus_flags;
	return b;
}

pci_bus *pci_bus_get(pci_bus *bus)
{
	if (bus)
		get_device(&bus->dev);
	return bus;
}

void pci_bus_put(pci_bus *bus)
{
	if (bus)
		put_device(&bus->dev);
}

// Bus-number ranges: a root bus's range is requested inside its domain's
// [0, 255]; a child's inside its parent's.
// stand-in(kernel): the resource tree's request and release; until it
// exists a range is checked against its parent's bounds only.
static resource pci_domain_busn_res = {.start = 0, .end = 255, .name = "PCI busn", .flags = RES_BUS | RES_PCI_FIXED};

int pci_bus_insert_busn_res(pci_bus *b, int bus, int end)
{
	resource *res = &b->busn_res;
	res->start = bus;
	res->end = end;
	res->flags = RES_BUS;
	res->name = b->name;
	resource *parent = pci_is_root_bus(b) ? &pci_domain_busn_res : &b->parent->busn_res;
	if (res->start < parent->start || res->end > parent->end) {
		dev_info(&b->dev, "busn_res: can not insert %pR under %s%pR (conflicts with %s %pR)\n", res,
			 pci_is_root_bus(b) ? "domain " : "", parent, parent->name, parent);
		return 0;
	}
	res->parent = parent;
	return 1;
}

int pci_bus_update_busn_res_end(pci_bus *b, int bus_max)
{
	resource *res = &b->busn_res;
	if ((u64)bus_max < res->start)
		return -EINVAL;
	u64 old = res->end;
	res->end = bus_max;
	bool ok = !res->parent || res->end <= res->parent->end;
	if (!ok)
		res->end = old;
	dev_info(&b->dev, "busn_res: %pR end %s updated to %02x\n", res, ok ? "is" : "can not be", bus_max);
	return ok ? 0 : -EBUSY;
}

void pci_bus_release_busn_res(pci_bus *b)
{
	resource *res = &b->busn_res;
	if (!res->flags || !res->parent)
		return;
	res->parent = nullptr;
	dev_info(&b->dev, "busn_res: %pR is released\n", res);
}

// The speeds of the bus behind bridge, from its AGP, PCI-X or PCI Express
// capability.
static void pci_set_bus_speed(pci_bus *bus)
{
	static const unsigned char pcix_bus_speed[16] = {
		0xff, 2, 3, 4, 0xff, 5, 6, 7, 0xff, 9, 10, 11, 0xff, 17, 18, 19,
	};
	pci_dev *bridge = bus->self;
	int pos = pci_find_capability(bridge, PCI_CAP_ID_AGP);
	if (!pos)
		pos = pci_find_capability(bridge, PCI_CAP_ID_AGP3);
	if (pos) {
		u32 agpstat, agpcmd;
		(void)pci_read_config_dword(bridge, pos + 4, &agpstat);
		(void)pci_read_config_dword(bridge, pos + 8, &agpcmd);
		auto agp_speed = [](bool agp3, u32 rate) -> u8 {
			if (rate & 4)
				return agp3 ? 12 : 15;
			if (rate & 2)
				return agp3 ? 16 : 14;
			if (rate & 1)
				return agp3 ? 15 : 13;
			return 12;
		};
		bool agp3 = agpstat & 8;
		bus->max_bus_speed = agp_speed(agp3, agpstat & 7);
		bus->cur_bus_speed = agp_speed(agp3, agpcmd & 7);
	}
	pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (pos) {
		u16 status;
		(void)pci_read_config_word(bridge, pos + 2, &status);
		u8 max;
		if (status & 0x8000)
			max = 19;
		else if (status & 0x4000)
			max = 11;
		else if (status & 0x2)
			max = ((status & 0x3000) >> 12) == 2 ? 7 : 4;
		else
			max = 2;
		bus->max_bus_speed = max;
		bus->cur_bus_speed = pcix_bus_speed[(status >> 6) & 0xf];
		return;
	}
	if (pci_is_pcie(bridge)) {
		u32 linkcap;
		u16 linksta;
		(void)pcie_capability_read_dword(bridge, PCI_EXP_LNKCAP, &linkcap);
		bus->max_bus_speed = pcie_link_speed[linkcap & PCI_EXP_LNKCAP_SLS];
		(void)pcie_capability_read_word(bridge, PCI_EXP_LNKSTA, &linksta);
		bus->cur_bus_speed = pcie_link_speed[linksta & PCI_EXP_LNKSTA_CLS];
	}
}

// Whether functions behind bridge can reach registers 256-4095.
static bool pci_bridge_child_ext_cfg_accessible(pci_dev *bridge)
{
	if (pci_is_pcie(bridge)) {
		int type = pci_pcie_type(bridge);
		if (type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_UPSTREAM ||
		    type == PCI_EXP_TYPE_DOWNSTREAM)
			return true;
	}
	int pos = pci_find_capability(bridge, PCI_CAP_ID_PCIX);
	if (!pos)
		return false;
	u32 status;
	(void)pci_read_config_dword(bridge, pos + PCI_X_STATUS, &status);
	return status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ);
}

static pci_bus *pci_alloc_child_bus(pci_bus *parent, pci_dev *bridge, int busnr)
{
	pci_bus *child = pci_alloc_bus(parent);
	if (!child)
		return nullptr;
	child->parent = parent;
	child->sysdata = parent->sysdata;
	pci_host_bridge *host = pci_find_host_bridge(parent);
	child->ops = host && host->child_ops ? host->child_ops : parent->ops;
	child->dev.class_ = &pcibus_class;
	device_initialize(&child->dev);
	if (dev_set_name(&child->dev, "%04x:%02x", pci_domain_nr(child), busnr)) {
		put_device(&child->dev);
		return nullptr;
	}
	child->number = child->busn_res.start = busnr;
	child->primary = parent->busn_res.start;
	child->busn_res.end = 0xff;
	child->busn_res.flags = RES_BUS;
	if (!bridge) {
		child->dev.parent = parent->bridge;
	} else {
		child->self = bridge;
		child->bridge = get_device(&bridge->dev);
		child->dev.parent = child->bridge;
		pci_set_bus_speed(child);
		if (!(parent->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG) && !pci_bridge_child_ext_cfg_accessible(bridge)) {
			child->bus_flags |= PCI_BUS_FLAGS_NO_EXTCFG;
			pci_info(child->self, "extended config space not accessible\n");
		}
		for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++) {
			child->resource[i] = &bridge->resource[PCI_BRIDGE_RESOURCES + i];
			child->resource[i]->name = child->name;
		}
		bridge->subordinate = child;
	}
	if (device_add(&child->dev)) {
		WARN_ON(1);
		if (bridge)
			bridge->subordinate = nullptr;
		put_device(&child->dev);
		return nullptr;
	}
	if (child->ops->add_bus) {
		int ret = child->ops->add_bus(child);
		if (WARN_ON(ret < 0))
			dev_err(&child->dev, "failed to add bus: %d\n", ret);
	}
	return child;
}

pci_bus *pci_add_new_bus(pci_bus *parent, pci_dev *dev, int busnr)
{
	pci_bus *child = pci_alloc_child_bus(parent, dev, busnr);
	if (child) {
		down_write(&pci_bus_list_sem);
		list_add_tail(&child->node, &parent->children);
		up_write(&pci_bus_list_sem);
	}
	return child;
}
EXPORT_SYMBOL(pci_add_new_bus);

// ---- Host bridges -----------------------------------------------------------------

static void pci_release_host_bridge_dev(device *dev)
{
	pci_host_bridge *bridge = to_pci_host_bridge(dev);
	if (bridge->release_fn)
		bridge->release_fn(bridge);
	pci_free_resource_list(&bridge->windows);
	pci_free_resource_list(&bridge->dma_ranges);
	kfree(bridge);
}

pci_host_bridge *pci_alloc_host_bridge(size_t priv)
{
	auto *bridge = (pci_host_bridge *)kzalloc(sizeof(pci_host_bridge) + priv, GFP_KERNEL);
	if (!bridge)
		return nullptr;
	INIT_LIST_HEAD(&bridge->windows);
	INIT_LIST_HEAD(&bridge->dma_ranges);
	bridge->busnr = -1;
	bridge->flags = 0x3f8;	// the system may use AER, hot plug, PME, LTR, DPC and CXL natively
	device_initialize(&bridge->dev);
	bridge->dev.release = pci_release_host_bridge_dev;
	return bridge;
}
EXPORT_SYMBOL(pci_alloc_host_bridge);

void pci_free_host_bridge(pci_host_bridge *bridge)
{
	put_device(&bridge->dev);
}
EXPORT_SYMBOL(pci_free_host_bridge);

pci_host_bridge *pci_find_host_bridge(pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return bus->bridge ? to_pci_host_bridge(bus->bridge) : nullptr;
}
EXPORT_SYMBOL_GPL(pci_find_host_bridge);

static int pci_register_host_bridge(pci_host_bridge *bridge)
{
	pci_bus *b = pci_alloc_bus(nullptr);
	if (!b)
		return -ENOMEM;
	bridge->bus = b;
	b->sysdata = bridge->sysdata;
	b->ops = bridge->ops;
	b->number = b->busn_res.start = bridge->busnr;
	if (pci_find_bus(pci_domain_nr(b), bridge->busnr)) {
		kfree(b);
		bridge->bus = nullptr;
		return -EEXIST;
	}
	int err = dev_set_name(&bridge->dev, "pci%04x:%02x", pci_domain_nr(b), bridge->busnr);
	if (!err)
		err = pcibios_root_bridge_prepare(bridge);
	if (err) {
		kfree(b);
		bridge->bus = nullptr;
		return err;
	}
	LIST_HEAD(resources);
	list_splice_init(&bridge->windows, &resources);
	err = device_add(&bridge->dev);
	if (err) {
		list_splice_init(&resources, &bridge->windows);
		kfree(b);
		bridge->bus = nullptr;
		return err;
	}
	b->bridge = get_device(&bridge->dev);
	b->dev.class_ = &pcibus_class;
	b->dev.parent = b->bridge;
	err = dev_set_name(&b->dev, "%04x:%02x", pci_domain_nr(b), bridge->busnr);
	if (!err)
		err = device_register(&b->dev);
	if (err) {
		put_device(&b->dev);	// its release drops the bridge reference
		device_del(&bridge->dev);
		list_splice_init(&resources, &bridge->windows);
		bridge->bus = nullptr;
		return err;
	}
	if (b->ops->add_bus) {
		int ret = b->ops->add_bus(b);
		if (WARN_ON(ret < 0))
			dev_err(&b->dev, "failed to add bus: %d\n", ret);
	}
	if (bridge->dev.parent)
		dev_info(bridge->dev.parent, "PCI host bridge to bus %s\n", dev_name(&b->dev));
	else
		pr_info("PCI host bridge to bus %s\n", dev_name(&b->dev));

	// Contiguous windows of one kind and offset become one.
	resource_entry *window, *next;
	list_for_each_entry_safe(window, next, &resources, node) {
		if (list_is_last(&window->node, &resources))
			break;
		resource *res = window->res, *next_res = next->res;
		if (res->flags == next_res->flags && window->offset == next->offset && res->end + 1 == next_res->start) {
			next_res->start = res->start;
			res->flags = res->start = res->end = 0;
		}
	}
	list_for_each_entry_safe(window, next, &resources, node) {
		resource *res = window->res;
		u64 offset = window->offset;
		list_del(&window->node);
		if (!res->flags && !res->start && !res->end) {
			kfree(window);
			continue;
		}
		list_add_tail(&window->node, &bridge->windows);
		if (res->flags & RES_BUS)
			pci_bus_insert_busn_res(b, bridge->busnr, res->end);
		else
			pci_bus_add_resource(b, res, 0);
		char addr[64] = "";
		if (offset) {
			if (res->flags & RES_IO)
				snprintf(addr, sizeof(addr), " (bus address [%#06llx-%#06llx])", res->start - offset,
					 res->end - offset);
			else
				snprintf(addr, sizeof(addr), " (bus address [%#010llx-%#010llx])", res->start - offset,
					 res->end - offset);
		}
		dev_info(&b->dev, "root bus resource %pR%s\n", res, addr);
	}
	down_write(&pci_bus_list_sem);
	list_add_tail(&b->node, &pci_root_buses);
	up_write(&pci_bus_list_sem);
	return 0;
}

pci_bus *pci_create_root_bus(device *parent, int bus, const pci_config_ops *ops, void *sysdata,
			     list_head *resources)
{
	pci_host_bridge *bridge = pci_alloc_host_bridge(0);
	if (!bridge)
		return nullptr;
	bridge->dev.parent = parent;
	list_splice_init(resources, &bridge->windows);
	bridge->sysdata = sysdata;
	bridge->busnr = bus;
	bridge->ops = ops;
	if (pci_register_host_bridge(bridge) < 0) {
		// Hand the windows back: the caller frees its list.
		list_splice_init(&bridge->windows, resources);
		put_device(&bridge->dev);
		return nullptr;
	}
	return bridge->bus;
}
EXPORT_SYMBOL_GPL(pci_create_root_bus);

pci_bus *pci_scan_root_bus(device *parent, int bus, const pci_config_ops *ops, void *sysdata,
			   list_head *resources)
{
	bool found = false;
	resource_entry *window;
	list_for_each_entry(window, resources, node) {
		if (window->res->flags & RES_BUS) {
			bus = window->res->start;
			found = true;
			break;
		}
	}
	pci_bus *b = pci_create_root_bus(parent, bus, ops, sysdata, resources);
	if (!b)
		return nullptr;
	if (!found) {
		dev_info(&b->dev, "No busn resource found for root bus, will use [bus %02x-ff]\n", bus);
		pci_bus_insert_busn_res(b, bus, 255);
	}
	unsigned int max = pci_scan_child_bus(b);
	if (!found)
		pci_bus_update_busn_res_end(b, max);
	return b;
}
EXPORT_SYMBOL(pci_scan_root_bus);

// ---- One function -----------------------------------------------------------------

static void pci_release_dev(device *dev)
{
	pci_dev *pdev = to_pci_dev(dev);
	pcibios_release_device(pdev);
	pci_bus_put(pdev->bus);
	kfree(pdev->driver_override);
	kfree(pdev->dma_alias_mask);
	kfree(pdev);
}

static const device_type_t pci_dev_type = {
	.name = "pci_dev",
};

pci_dev *pci_alloc_dev(pci_bus *bus)
{
	auto *dev = (pci_dev *)kzalloc(sizeof(pci_dev), GFP_KERNEL);
	if (!dev)
		return nullptr;
	INIT_LIST_HEAD(&dev->bus_list);
	dev->dev.type = &pci_dev_type;
	dev->bus = pci_bus_get(bus);
	dev->driver_exclusive_resource = {.start = 0, .end = ~0ull, .name = "PCI Exclusive"};
	spin_lock_init(&dev->pcie_cap_lock);
	return dev;
}
EXPORT_SYMBOL(pci_alloc_dev);

static bool pci_bus_wait_crs(pci_bus *bus, int devfn, u32 *l, int timeout)
{
	int delay = 1;
	if ((*l & 0xffff) != 0x0001)
		return true;	// not a retry answer
	if (!timeout)
		return false;
	while ((*l & 0xffff) == 0x0001) {
		if (delay > timeout) {
			pr_warn("pci %04x:%02x:%02x.%d: not ready after %dms; giving up\n", pci_domain_nr(bus),
				bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
			return false;
		}
		if (delay >= 1000)
			pr_info("pci %04x:%02x:%02x.%d: not ready after %dms; waiting\n", pci_domain_nr(bus),
				bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
		msleep(delay);
		delay *= 2;
		if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
			return false;
	}
	if (delay >= 1000)
		pr_info("pci %04x:%02x:%02x.%d: ready after %dms\n", pci_domain_nr(bus), bus->number,
			PCI_SLOT(devfn), PCI_FUNC(devfn), delay - 1);
	return true;
}

bool pci_bus_generic_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int timeout)
{
	if (pci_bus_read_config_dword(bus, devfn, PCI_VENDOR_ID, l))
		return false;
	if (*l == 0xffffffffu || *l == 0x00000000u || *l == 0x0000ffffu || *l == 0xffff0000u)
		return false;
	return pci_bus_wait_crs(bus, devfn, l, timeout);
}

bool pci_bus_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int timeout)
{
	pci_dev *bridge = bus->self;
	if (bridge && bridge->vendor == PCI_VENDOR_ID_IDT && bridge->device == 0x80b5)
		return pci_idt_bus_quirk(bus, devfn, l, timeout);
	return pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
}
EXPORT_SYMBOL(pci_bus_read_dev_vendor_id);

static void set_pcie_port_type(pci_dev *pdev)
{
	int pos = pci_find_capability(pdev, PCI_CAP_ID_EXP);
	if (!pos)
		return;
	pdev->pcie_cap = pos;
	u16 reg16;
	(void)pci_read_config_word(pdev, pos + PCI_EXP_FLAGS, &reg16);
	pdev->pcie_flags = reg16;
	(void)pci_read_config_dword(pdev, pos + PCI_EXP_DEVCAP, &pdev->devcap);
	pdev->pcie_mpss = pdev->devcap & PCI_EXP_DEVCAP_PAYLOAD;
	u32 reg32;
	(void)pcie_capability_read_dword(pdev, PCI_EXP_LNKCAP, &reg32);
	if (reg32 & PCI_EXP_LNKCAP_DLLLARC)
		pdev->link_active_reporting = 1;
	pci_dev *parent = pci_upstream_bridge(pdev);
	if (!parent || !pci_is_pcie(parent))
		return;
	// Some switches report their ports the wrong way round: the position
	// in the tree decides.
	int type = pci_pcie_type(pdev), ptype = pci_pcie_type(parent);
	if (type == PCI_EXP_TYPE_DOWNSTREAM &&
	    (ptype == PCI_EXP_TYPE_ROOT_PORT || ptype == PCI_EXP_TYPE_DOWNSTREAM || ptype == PCI_EXP_TYPE_PCIE_BRIDGE)) {
		pci_info(pdev, "claims to be downstream port but is acting as upstream port, correcting type\n");
		pdev->pcie_flags = (pdev->pcie_flags & ~PCI_EXP_FLAGS_TYPE) | (PCI_EXP_TYPE_UPSTREAM << 4);
	} else if (type == PCI_EXP_TYPE_UPSTREAM && ptype == PCI_EXP_TYPE_UPSTREAM) {
		pci_info(pdev, "claims to be upstream port but is acting as downstream port, correcting type\n");
		pdev->pcie_flags = (pdev->pcie_flags & ~PCI_EXP_FLAGS_TYPE) | (PCI_EXP_TYPE_DOWNSTREAM << 4);
	}
}

static bool pci_ext_cfg_is_aliased(pci_dev *dev)
{
	u32 header, tmp;
	(void)pci_read_config_dword(dev, PCI_VENDOR_ID, &header);
	for (int pos = PCI_CFG_SPACE_SIZE; pos < PCI_CFG_SPACE_EXP_SIZE; pos += PCI_CFG_SPACE_SIZE) {
		if (pci_read_config_dword(dev, pos, &tmp) != PCIBIOS_SUCCESSFUL || header != tmp)
			return false;
	}
	return true;
}

static int pci_cfg_space_size_ext(pci_dev *dev)
{
	u32 status;
	if (pci_read_config_dword(dev, PCI_CFG_SPACE_SIZE, &status) != PCIBIOS_SUCCESSFUL)
		return PCI_CFG_SPACE_SIZE;
	if (status == 0xffffffffu || pci_ext_cfg_is_aliased(dev))
		return PCI_CFG_SPACE_SIZE;
	return PCI_CFG_SPACE_EXP_SIZE;
}

static int pci_cfg_space_size(pci_dev *dev)
{
	if (dev->is_virtfn)
		return PCI_CFG_SPACE_EXP_SIZE;
	if (dev->bus->bus_flags & PCI_BUS_FLAGS_NO_EXTCFG)
		return PCI_CFG_SPACE_SIZE;
	if ((dev->class_ >> 8) == PCI_CLASS_BRIDGE_HOST || pci_is_pcie(dev))
		return pci_cfg_space_size_ext(dev);
	int pos = pci_find_capability(dev, PCI_CAP_ID_PCIX);
	if (!pos)
		return PCI_CFG_SPACE_SIZE;
	u32 status;
	(void)pci_read_config_dword(dev, pos + PCI_X_STATUS, &status);
	if (status & (PCI_X_STATUS_266MHZ | PCI_X_STATUS_533MHZ))
		return pci_cfg_space_size_ext(dev);
	return PCI_CFG_SPACE_SIZE;
}

// Sizes one BAR (or the ROM with rom true); 1 when it took two registers.
int __pci_read_base(pci_dev *dev, bool rom, resource *res, unsigned int pos)
{
	u32 l = 0, sz = 0, mask = rom ? PCI_ROM_ADDRESS_MASK : ~0u;
	u64 l64, sz64, mask64;
	u16 orig_cmd = 0;
	pci_bus_region region, inverted_region;
	const char *res_name = pci_resource_name(dev, res - dev->resource);

	res->name = pci_name(dev);
	// Decoding goes off while the BAR holds all ones, so that the function
	// does not answer at an address that belongs to someone else.
	if (!dev->mmio_always_on) {
		(void)pci_read_config_word(dev, PCI_COMMAND, &orig_cmd);
		if (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY))
			(void)pci_write_config_word(dev, PCI_COMMAND,
						    orig_cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
	}
	(void)pci_read_config_dword(dev, pos, &l);
	(void)pci_write_config_dword(dev, pos, l | mask);
	(void)pci_read_config_dword(dev, pos, &sz);
	(void)pci_write_config_dword(dev, pos, l);
	if (sz == 0xffffffffu)
		sz = 0;
	if (l == 0xffffffffu)
		l = 0;

	if (!rom) {
		if (l & PCI_BASE_ADDRESS_SPACE_IO) {
			res->flags = (l & 3) | RES_IO | RES_SIZEALIGN;
			l64 = l & ~3u;
			sz64 = sz & ~3u;
			mask64 = 0xfffc;
		} else {
			res->flags = (l & 0xf) | RES_MEM | RES_SIZEALIGN;
			if (l & PCI_BASE_ADDRESS_MEM_PREFETCH)
				res->flags |= RES_PREFETCH;
			if ((l & PCI_BASE_ADDRESS_MEM_TYPE_MASK) == PCI_BASE_ADDRESS_MEM_TYPE_64)
				res->flags |= RES_MEM_64;
			l64 = l & ~0xfu;
			sz64 = sz & ~0xfu;
			mask64 = 0xfffffff0u;
		}
	} else {
		if (l & PCI_ROM_ADDRESS_ENABLE)
			res->flags |= RES_ROM_ENABLE;
		l64 = l & PCI_ROM_ADDRESS_MASK;
		sz64 = sz & PCI_ROM_ADDRESS_MASK;
		mask64 = PCI_ROM_ADDRESS_MASK;
	}
	if (res->flags & RES_MEM_64) {
		(void)pci_read_config_dword(dev, pos + 4, &l);
		(void)pci_write_config_dword(dev, pos + 4, ~0u);
		(void)pci_read_config_dword(dev, pos + 4, &sz);
		(void)pci_write_config_dword(dev, pos + 4, l);
		l64 |= (u64)l << 32;
		sz64 |= (u64)sz << 32;
		mask64 |= (u64)~0u << 32;
	}
	if (!dev->mmio_always_on && (orig_cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)))
		(void)pci_write_config_word(dev, PCI_COMMAND, orig_cmd);

	if (!sz64) {
		res->flags = 0;
		return 0;
	}
	u64 bits = sz64 & mask64;
	u64 size = bits & -bits;
	// A register that reads back what was written cannot be sized.
	if (!bits || (l64 == sz64 && ((l64 | (size - 1)) & mask64) != mask64)) {
		pci_info(dev, "[Firmware Bug]: %s: invalid; can't size\n", res_name);
		res->flags = 0;
		return 0;
	}
	region.start = l64;
	region.end = l64 + size - 1;
	pcibios_bus_to_resource(dev->bus, res, &region);
	pcibios_resource_to_bus(dev->bus, &inverted_region, res);
	if (inverted_region.start != region.start) {
		res->flags |= RES_UNSET;
		res->start = 0;
		res->end = size - 1;
		pci_info(dev, "%s: initial BAR value %#010llx invalid\n", res_name, region.start);
	}
	if (res->flags)
		pci_info(dev, "%s %pR\n", res_name, res);
	return (res->flags & RES_MEM_64) ? 1 : 0;
}

static void pci_read_bases(pci_dev *dev, unsigned int howmany, int rom)
{
	if (dev->non_compliant_bars || dev->is_virtfn)
		return;
	for (unsigned int pos = 0; pos < howmany; pos++) {
		resource *res = &dev->resource[pos];
		pos += __pci_read_base(dev, false, res, PCI_BASE_ADDRESS_0 + (pos << 2));
	}
	if (rom) {
		resource *res = &dev->resource[PCI_ROM_RESOURCE];
		dev->rom_base_reg = rom;
		res->flags = RES_MEM | RES_PREFETCH | RES_READONLY | RES_SIZEALIGN;
		__pci_read_base(dev, true, res, rom);
	}
}

static void pci_read_bridge_io(pci_dev *dev, resource *res, bool log)
{
	unsigned long io_mask = dev->io_window_1k ? ~0x3ul : ~0xful;
	unsigned long io_granularity = dev->io_window_1k ? 0x400 : 0x1000;
	u8 io_base_lo, io_limit_lo;
	(void)pci_read_config_byte(dev, PCI_IO_BASE, &io_base_lo);
	(void)pci_read_config_byte(dev, PCI_IO_LIMIT, &io_limit_lo);
	unsigned long base = (io_base_lo & io_mask) << 8;
	unsigned long limit = (io_limit_lo & io_mask) << 8;
	if ((io_base_lo & 0xf) == PCI_IO_RANGE_TYPE_32) {
		u16 io_base_hi, io_limit_hi;
		(void)pci_read_config_word(dev, PCI_IO_BASE_UPPER16, &io_base_hi);
		(void)pci_read_config_word(dev, PCI_IO_LIMIT_UPPER16, &io_limit_hi);
		base |= (unsigned long)io_base_hi << 16;
		limit |= (unsigned long)io_limit_hi << 16;
	}
	if (base <= limit) {
		res->flags = (io_base_lo & 0xf) | RES_IO;
		pci_bus_region region = {base, limit + io_granularity - 1};
		pcibios_bus_to_resource(dev->bus, res, &region);
		if (log)
			pci_info(dev, "  bridge window %pR\n", res);
	}
}

static void pci_read_bridge_mmio(pci_dev *dev, resource *res, bool log)
{
	u16 mem_base_lo, mem_limit_lo;
	(void)pci_read_config_word(dev, PCI_MEMORY_BASE, &mem_base_lo);
	(void)pci_read_config_word(dev, PCI_MEMORY_LIMIT, &mem_limit_lo);
	u64 base = ((u64)mem_base_lo & 0xfff0) << 16;
	u64 limit = ((u64)mem_limit_lo & 0xfff0) << 16;
	if (base <= limit) {
		res->flags = (mem_base_lo & 0xf) | RES_MEM;
		pci_bus_region region = {base, limit + 0xfffff};
		pcibios_bus_to_resource(dev->bus, res, &region);
		if (log)
			pci_info(dev, "  bridge window %pR\n", res);
	}
}

static void pci_read_bridge_mmio_pref(pci_dev *dev, resource *res, bool log)
{
	u16 mem_base_lo, mem_limit_lo;
	(void)pci_read_config_word(dev, PCI_PREF_MEMORY_BASE, &mem_base_lo);
	(void)pci_read_config_word(dev, PCI_PREF_MEMORY_LIMIT, &mem_limit_lo);
	u64 base = ((u64)mem_base_lo & 0xfff0) << 16;
	u64 limit = ((u64)mem_limit_lo & 0xfff0) << 16;
	if ((mem_base_lo & 0xf) == PCI_PREF_RANGE_TYPE_64) {
		u32 mem_base_hi, mem_limit_hi;
		(void)pci_read_config_dword(dev, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		(void)pci_read_config_dword(dev, PCI_PREF_LIMIT_UPPER32, &mem_limit_hi);
		if (mem_base_hi <= mem_limit_hi) {
			base |= (u64)mem_base_hi << 32;
			limit |= (u64)mem_limit_hi << 32;
		}
	}
	if (base <= limit) {
		res->flags = (mem_base_lo & 0xf) | RES_MEM | RES_PREFETCH;
		if (mem_base_lo & PCI_PREF_RANGE_TYPE_64)
			res->flags |= RES_MEM_64;
		pci_bus_region region = {base, limit + 0xfffff};
		pcibios_bus_to_resource(dev->bus, res, &region);
		if (log)
			pci_info(dev, "  bridge window %pR\n", res);
	}
}

static void pci_read_bridge_windows(pci_dev *bridge)
{
	u32 buses;
	(void)pci_read_config_dword(bridge, PCI_PRIMARY_BUS, &buses);
	resource res = {.start = (buses >> 8) & 0xff, .end = (buses >> 16) & 0xff, .flags = RES_BUS};
	pci_info(bridge, "PCI bridge to %pR%s\n", &res, bridge->transparent ? " (subtractive decode)" : "");

	u16 io;
	(void)pci_read_config_word(bridge, PCI_IO_BASE, &io);
	if (!io) {
		(void)pci_write_config_word(bridge, PCI_IO_BASE, 0xe0f0);
		(void)pci_read_config_word(bridge, PCI_IO_BASE, &io);
		(void)pci_write_config_word(bridge, PCI_IO_BASE, 0x0);
	}
	if (io) {
		bridge->io_window = 1;
		pci_read_bridge_io(bridge, &bridge->resource[PCI_BRIDGE_RESOURCES], true);
	}
	pci_read_bridge_mmio(bridge, &bridge->resource[PCI_BRIDGE_RESOURCES + 1], true);

	// A DEC 21050 bridge has no prefetchable window register at all.
	if (bridge->vendor == PCI_VENDOR_ID_DEC && bridge->device == PCI_DEVICE_ID_DEC_BRD)
		return;
	u32 pmem;
	(void)pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
	if (!pmem) {
		(void)pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0xffe0fff0);
		(void)pci_read_config_dword(bridge, PCI_PREF_MEMORY_BASE, &pmem);
		(void)pci_write_config_dword(bridge, PCI_PREF_MEMORY_BASE, 0x0);
	}
	if (!pmem)
		return;
	bridge->pref_window = 1;
	if ((pmem & 0xf) == PCI_PREF_RANGE_TYPE_64) {
		u32 mem_base_hi, tmp;
		(void)pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &mem_base_hi);
		(void)pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, 0xffffffffu);
		(void)pci_read_config_dword(bridge, PCI_PREF_BASE_UPPER32, &tmp);
		(void)pci_write_config_dword(bridge, PCI_PREF_BASE_UPPER32, mem_base_hi);
		if (tmp)
			bridge->pref_64_window = 1;
	}
	pci_read_bridge_mmio_pref(bridge, &bridge->resource[PCI_BRIDGE_RESOURCES + 2], true);
}

void pci_read_bridge_bases(pci_bus *child)
{
	pci_dev *dev = child->self;
	if (pci_is_root_bus(child))
		return;
	pci_info(dev, "PCI bridge to %pR%s\n", &child->busn_res, dev->transparent ? " (subtractive decode)" : "");
	pci_bus_remove_resources(child);
	for (int i = 0; i < PCI_BRIDGE_RESOURCE_NUM; i++)
		child->resource[i] = &dev->resource[PCI_BRIDGE_RESOURCES + i];
	pci_read_bridge_io(child->self, child->resource[0], false);
	pci_read_bridge_mmio(child->self, child->resource[1], false);
	pci_read_bridge_mmio_pref(child->self, child->resource[2], false);
	if (!dev->transparent)
		return;
	for (int i = 0;; i++) {
		resource *res = pci_bus_resource_n(child->parent, i);
		if (!res && i >= PCI_BRIDGE_RESOURCE_NUM)
			break;
		if (!res || !res->flags)
			continue;
		pci_bus_add_resource(child, res, 1);
		pci_info(dev, "  bridge window %pR (subtractive decode)\n", res);
	}
}
EXPORT_SYMBOL(pci_read_bridge_bases);

static void pci_read_irq(pci_dev *dev)
{
	if (dev->is_virtfn) {
		dev->pin = 0;
		dev->irq = 0;
		return;
	}
	u8 irq;
	(void)pci_read_config_byte(dev, PCI_INTERRUPT_PIN, &irq);
	dev->pin = irq;
	if (irq)
		(void)pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
	dev->irq = irq;
}

static void pci_subsystem_ids(pci_dev *dev, int vendor_reg, int device_reg)
{
	(void)pci_read_config_word(dev, vendor_reg, &dev->subsystem_vendor);
	(void)pci_read_config_word(dev, device_reg, &dev->subsystem_device);
}

static void pci_legacy_ide_bars(pci_dev *dev)
{
	u8 progif;
	(void)pci_read_config_byte(dev, PCI_CLASS_PROG, &progif);
	static const struct {
		u8 bit;
		int bar;
		u64 cmd_start, cmd_end, ctl;
	} chans[] = {{1, 0, 0x1f0, 0x1f7, 0x3f6}, {4, 2, 0x170, 0x177, 0x376}};
	for (const auto &c : chans) {
		if (progif & c.bit)
			continue;
		pci_bus_region region = {c.cmd_start, c.cmd_end};
		resource *res = &dev->resource[c.bar];
		pcibios_bus_to_resource(dev->bus, res, &region);
		res->flags = RES_IO | RES_PCI_FIXED;
		pci_info(dev, "BAR %d %pR: legacy IDE quirk\n", c.bar, res);
		region = {c.ctl, c.ctl};
		res = &dev->resource[c.bar + 1];
		pcibios_bus_to_resource(dev->bus, res, &region);
		res->flags = RES_IO | RES_PCI_FIXED;
		pci_info(dev, "BAR %d %pR: legacy IDE quirk\n", c.bar + 1, res);
	}
}

static void early_dump_pci_device(pci_dev *pdev)
{
	u32 value[256 / 4];
	for (int i = 0; i < 256; i += 4)
		(void)pci_read_config_dword(pdev, i, &value[i / 4]);
	pci_info(pdev, "config space:\n");
	print_hex_dump(KERN_INFO, "", dump_prefix_offset, 16, 1, value, 256, false);
}

int pci_setup_device(pci_dev *dev)
{
	u8 hdr_type;
	if (pci_read_config_byte(dev, PCI_HEADER_TYPE, &hdr_type))
		return -EIO;
	dev->sysdata = dev->bus->sysdata;
	dev->dev.parent = dev->bus->bridge;
	dev->dev.bus = &pci_bus_type;
	dev->hdr_type = hdr_type & PCI_HEADER_TYPE_MASK;
	dev->multifunction = !!(hdr_type & PCI_HEADER_TYPE_MFD);
	dev->error_state = pci_channel_io_normal;
	set_pcie_port_type(dev);
	dev->dma_mask = 0xffffffffu;
	if (dev_set_name(&dev->dev, "%04x:%02x:%02x.%d", pci_domain_nr(dev->bus), dev->bus->number,
			 PCI_SLOT(dev->devfn), PCI_FUNC(dev->devfn)))
		return -ENOMEM;

	u32 cls;
	(void)pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
	dev->revision = cls & 0xff;
	dev->class_ = cls >> 8;
	if (pci_early_dump)
		early_dump_pci_device(dev);
	dev->cfg_size = pci_cfg_space_size(dev);
	dev->current_state = 5;	// unknown until the power code reads it
	pci_fixup_device(pci_fixup_early, dev);

	pci_info(dev, "[%04x:%04x] type %02x class %#08x\n", dev->vendor, dev->device, dev->hdr_type, dev->class_);
	unsigned int class_ = dev->class_ >> 8;

	if (dev->non_compliant_bars && !dev->mmio_always_on) {
		u16 cmd;
		(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
		if (cmd & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
			pci_info(dev, "device has non-compliant BARs; disabling IO/MEM decoding\n");
			(void)pci_write_config_word(dev, PCI_COMMAND, cmd & ~(PCI_COMMAND_IO | PCI_COMMAND_MEMORY));
		}
	}

	// Interrupt masking works when the disable bit toggles.
	u16 cmd, toggled, readback;
	(void)pci_read_config_word(dev, PCI_COMMAND, &cmd);
	toggled = cmd ^ PCI_COMMAND_INTX_DISABLE;
	(void)pci_write_config_word(dev, PCI_COMMAND, toggled);
	(void)pci_read_config_word(dev, PCI_COMMAND, &readback);
	(void)pci_write_config_word(dev, PCI_COMMAND, cmd);
	dev->broken_intx_masking = readback != toggled;

	switch (dev->hdr_type) {
	case PCI_HEADER_TYPE_NORMAL:
		if (class_ == PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		pci_read_bases(dev, 6, PCI_ROM_ADDRESS);
		pci_subsystem_ids(dev, PCI_SUBSYSTEM_VENDOR_ID, PCI_SUBSYSTEM_ID);
		if (class_ == PCI_CLASS_STORAGE_IDE)
			pci_legacy_ide_bars(dev);
		break;
	case PCI_HEADER_TYPE_BRIDGE: {
		if (class_ != PCI_CLASS_BRIDGE_PCI)
			goto bad;
		pci_read_irq(dev);
		dev->transparent = ((dev->class_ & 0xff) == 1);
		pci_read_bases(dev, 2, PCI_ROM_ADDRESS1);
		pci_read_bridge_windows(dev);
		u32 sltcap;
		(void)pcie_capability_read_dword(dev, PCI_EXP_SLTCAP, &sltcap);
		if (sltcap & PCI_EXP_SLTCAP_HPC) {
			dev->is_hotplug_bridge = 1;
			dev->is_pciehp = 1;
		}
		int pos = pci_find_capability(dev, PCI_CAP_ID_SSVID);
		if (pos)
			pci_subsystem_ids(dev, pos + 4, pos + 6);
		break;
	}
	case PCI_HEADER_TYPE_CARDBUS:
		if (class_ != PCI_CLASS_BRIDGE_CARDBUS)
			goto bad;
		pci_read_irq(dev);
		if (!dev->non_compliant_bars && !dev->is_virtfn)
			pci_read_bases(dev, 1, 0);
		pci_subsystem_ids(dev, PCI_CB_SUBSYSTEM_VENDOR_ID, PCI_CB_SUBSYSTEM_ID);
		break;
	default:
		pci_err(dev, "unknown header type %02x, ignoring device\n", dev->hdr_type);
		return -EIO;
	bad:
		pci_err(dev, "ignoring class %#08x (doesn't match header type %02x)\n", dev->class_, dev->hdr_type);
		dev->class_ = PCI_CLASS_NOT_DEFINED << 8;
	}
	return 0;
}

void pci_device_add(pci_dev *dev, pci_bus *bus)
{
	// A bridge reports system errors from its secondary side.
	if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE) {
		u16 ctl;
		(void)pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &ctl);
		if (!(ctl & PCI_BRIDGE_CTL_SERR))
			(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, ctl | PCI_BRIDGE_CTL_SERR);
	}
	device_initialize(&dev->dev);
	dev->dev.release = pci_release_dev;
	dev->dev.coherent_dma_mask = 0xffffffffu;
	pci_fixup_device(pci_fixup_header, dev);
	dev->state_saved = false;

	down_write(&pci_bus_list_sem);
	list_add_tail(&dev->bus_list, &bus->devices);
	up_write(&pci_bus_list_sem);

	int ret = pcibios_device_add(dev);
	WARN_ON(ret < 0);
	dev->match_driver = false;
	ret = device_add(&dev->dev);
	WARN_ON(ret < 0);
}

pci_dev *pci_scan_single_device(pci_bus *bus, int devfn)
{
	pci_dev *dev = pci_get_slot(bus, devfn);
	if (dev) {
		pci_dev_put(dev);
		return dev;
	}
	u32 l;
	if (!pci_bus_read_dev_vendor_id(bus, devfn, &l, 60 * 1000))
		return nullptr;
	dev = pci_alloc_dev(bus);
	if (!dev)
		return nullptr;
	dev->devfn = devfn;
	dev->vendor = l & 0xffff;
	dev->device = (l >> 16) & 0xffff;
	if (pci_setup_device(dev)) {
		pci_bus_put(dev->bus);
		kfree_const(dev->dev.kobj.name);
		kfree(dev);
		return nullptr;
	}
	pci_device_add(dev, bus);
	return dev;
}
EXPORT_SYMBOL(pci_scan_single_device);

// ---- Slots and buses ---------------------------------------------------------------

static bool pci_dev_added(pci_dev *dev)
{
	return test_bit(PCI_DEV_ADDED, &dev->priv_flags);
}

static int next_fn(pci_bus *bus, pci_dev *dev, int fn)
{
	if (bus->self && bus->self->ari_enabled) {
		if (!dev)
			return -ENODEV;
		int pos = pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ARI);
		if (!pos)
			return -ENODEV;
		u16 cap;
		(void)pci_read_config_word(dev, pos + 4, &cap);
		int next = (cap >> 8) & 0xff;
		return next <= fn ? -ENODEV : next;
	}
	if (fn >= 7)
		return -ENODEV;
	// Function 0 absent, or not a multi-function device: nothing more.
	if (fn == 0 && (!dev || !dev->multifunction))
		return -ENODEV;
	return fn + 1;
}

static bool only_one_child(pci_bus *bus)
{
	pci_dev *bridge = bus->self;
	if (!bridge || !pci_is_pcie(bridge) || (pci_flags & PCI_SCAN_ALL_PCIE_DEVS))
		return false;
	int type = pci_pcie_type(bridge);
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

int pci_scan_slot(pci_bus *bus, int devfn)
{
	if (only_one_child(bus) && devfn > 0)
		return 0;
	int nr = 0, fn = 0;
	do {
		pci_dev *dev = pci_scan_single_device(bus, devfn + fn);
		if (dev) {
			if (!pci_dev_added(dev))
				nr++;
			if (fn > 0)
				dev->multifunction = 1;
		} else if (fn == 0) {
			break;
		}
		fn = next_fn(bus, dev, fn);
	} while (fn >= 0);
	return nr;
}
EXPORT_SYMBOL(pci_scan_slot);

static int pci_scan_bridge_extend(pci_bus *bus, pci_dev *dev, int max, unsigned int available, int pass);

static unsigned int pci_scan_child_bus_extend(pci_bus *bus, unsigned int available)
{
	unsigned int start = bus->busn_res.start, used_buses, normal_bridges = 0, hotplug_bridges = 0;
	unsigned int max, cmax, buses;

	for (unsigned int devfn = 0; devfn < 256; devfn += 8)
		pci_scan_slot(bus, devfn);
	// stand-in(drivers/pci): bus numbers reserved for virtual functions
	// come with SR-IOV; none are reserved yet.
	used_buses = 0;
	max = start + used_buses;
	if (!bus->is_added) {
		pcibios_fixup_bus(bus);
		bus->is_added = 1;
	}
	pci_dev *dev;
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->hdr_type != PCI_HEADER_TYPE_BRIDGE && dev->hdr_type != PCI_HEADER_TYPE_CARDBUS)
			continue;
		if (dev->is_hotplug_bridge)
			hotplug_bridges++;
		else
			normal_bridges++;
	}
	// Bridges the firmware configured first, then the ones still without
	// numbers.
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->hdr_type != PCI_HEADER_TYPE_BRIDGE && dev->hdr_type != PCI_HEADER_TYPE_CARDBUS)
			continue;
		cmax = max;
		max = pci_scan_bridge_extend(bus, dev, max, 0, 0);
		used_buses++;
		if (max - cmax > 1)
			used_buses += max - cmax - 1;
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->hdr_type != PCI_HEADER_TYPE_BRIDGE && dev->hdr_type != PCI_HEADER_TYPE_CARDBUS)
			continue;
		if (!hotplug_bridges && normal_bridges == 1)
			buses = available;
		else if (dev->is_hotplug_bridge)
			buses = min_t(unsigned int, available / hotplug_bridges,
				      available > used_buses ? available - used_buses + 1 : 1);
		else
			buses = 0;
		cmax = max;
		max = pci_scan_bridge_extend(bus, dev, cmax, buses, 1);
		if (max - cmax > 1)
			used_buses += max - cmax - 1;
	}
	if (bus->self && bus->self->is_hotplug_bridge) {
		unsigned int want = available > pci_hotplug_bus_size - 1 ? available : pci_hotplug_bus_size - 1;
		if (max - start < want)
			max = start + want < bus->busn_res.end ? start + want : (unsigned int)bus->busn_res.end;
	}
	return max;
}

unsigned int pci_scan_child_bus(pci_bus *bus)
{
	return pci_scan_child_bus_extend(bus, 0);
}
EXPORT_SYMBOL_GPL(pci_scan_child_bus);

static int pci_scan_bridge_extend(pci_bus *bus, pci_dev *dev, int max, unsigned int available, int pass)
{
	u32 buses;
	u16 bctl;
	bool broken = false, fixed_buses = false;
	u8 fixed_sec = 0, fixed_sub = 0;
	pci_bus *child;

	(void)pci_read_config_dword(dev, PCI_PRIMARY_BUS, &buses);
	unsigned int primary = buses & 0xff, secondary = (buses >> 8) & 0xff, subordinate = (buses >> 16) & 0xff;
	bool is_cardbus = dev->hdr_type == PCI_HEADER_TYPE_CARDBUS;

	if (!primary && primary != bus->number && secondary && subordinate) {
		pci_warn(dev, "Primary bus is hard wired to 0\n");
		primary = bus->number;
	}
	if (!pass && (primary != bus->number || secondary <= bus->number || secondary > subordinate)) {
		pci_info(dev, "bridge configuration invalid ([bus %02x-%02x]), reconfiguring\n", secondary, subordinate);
		broken = true;
	}
	// Master aborts must not become system errors while the scan probes
	// absent functions behind the bridge.
	(void)pci_read_config_word(dev, PCI_BRIDGE_CONTROL, &bctl);
	(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl & ~PCI_BRIDGE_CTL_MASTER_ABORT);
	u16 rtcap;
	(void)pcie_capability_read_word(dev, PCI_EXP_RTCAP, &rtcap);
	if (rtcap & PCI_EXP_RTCAP_CRSVIS)
		(void)pcie_capability_clear_and_set_word_locked(dev, PCI_EXP_RTCTL, 0, PCI_EXP_RTCTL_CRSSVE);

	if ((secondary || subordinate) && !pcibios_assign_all_busses() && !is_cardbus && !broken) {
		if (pass)
			goto out;
		child = pci_find_bus(pci_domain_nr(bus), secondary);
		if (!child) {
			child = pci_add_new_bus(bus, dev, secondary);
			if (!child)
				goto out;
			child->primary = primary;
			pci_bus_insert_busn_res(child, secondary, subordinate);
			child->bridge_ctl = bctl;
		}
		unsigned int cmax = pci_scan_child_bus_extend(child, subordinate - secondary);
		if (cmax > subordinate)
			pci_warn(dev, "bridge has subordinate %02x but max busn %02x\n", subordinate, cmax);
		if ((int)subordinate > max)
			max = subordinate;
	} else {
		if (!pass) {
			if (pcibios_assign_all_busses() || broken || is_cardbus)
				(void)pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses & ~0xffffffu);
			goto out;
		}
		(void)pci_write_config_word(dev, PCI_STATUS, 0xffff);
		int ea = dev->hdr_type == PCI_HEADER_TYPE_BRIDGE ? pci_find_capability(dev, PCI_CAP_ID_EA) : 0;
		if (ea) {
			u32 dw;
			(void)pci_read_config_dword(dev, ea + 4, &dw);
			fixed_sec = dw & 0xff;
			fixed_sub = (dw >> 8) & 0xff;
			fixed_buses = fixed_sec && fixed_sec <= fixed_sub;
		}
		int next_busnr = fixed_buses ? fixed_sec : max + 1;
		child = pci_find_bus(pci_domain_nr(bus), next_busnr);
		if (!child) {
			child = pci_add_new_bus(bus, dev, next_busnr);
			if (!child)
				goto out;
			pci_bus_insert_busn_res(child, next_busnr, bus->busn_res.end);
		}
		max++;
		if (available > 0)
			available--;
		buses = (buses & 0xff000000u) | ((unsigned int)child->primary << 0) |
			((unsigned int)child->busn_res.start << 8) | ((unsigned int)child->busn_res.end << 16);
		if (is_cardbus)
			buses = (buses & 0x00ffffffu) | (0xb0u << 24);
		(void)pci_write_config_dword(dev, PCI_PRIMARY_BUS, buses);
		if (!is_cardbus) {
			child->bridge_ctl = bctl;
			max = pci_scan_child_bus_extend(child, available);
		} else {
			// Spare numbers for a CardBus bridge, leaving one for a
			// second bridge when an ancestor bus ends close by.
			int i;
			for (i = 0; i < 3; i++) {
				if (pci_find_bus(pci_domain_nr(bus), max + i + 1))
					break;
				bool stop = false;
				for (pci_bus *parent = bus; parent->parent; parent = parent->parent) {
					if (!pcibios_assign_all_busses() && parent->busn_res.end > (u64)max &&
					    parent->busn_res.end <= (u64)max + i) {
						stop = true;
						break;
					}
				}
				if (stop) {
					i /= 2;
					break;
				}
			}
			max += i;
		}
		if (fixed_buses)
			max = fixed_sub;
		pci_bus_update_busn_res_end(child, max);
		(void)pci_write_config_byte(dev, PCI_SUBORDINATE_BUS, (u8)max);
	}
	snprintf(child->name, sizeof(child->name), is_cardbus ? "PCI CardBus %04x:%02x" : "PCI Bus %04x:%02x",
		 pci_domain_nr(bus), child->number);
	for (pci_bus *parent = bus; parent->parent; parent = parent->parent) {
		if (child->busn_res.end > parent->busn_res.end || child->number > parent->busn_res.end ||
		    child->number < parent->number || child->busn_res.end < parent->number) {
			dev_info(&dev->dev, "devices behind bridge are unusable because %pR cannot be assigned for them\n",
				 &child->busn_res);
			break;
		}
	}
out:
	(void)pci_write_config_word(dev, PCI_BRIDGE_CONTROL, bctl);
	return max;
}

int pci_scan_bridge(pci_bus *bus, pci_dev *dev, int max, int pass)
{
	return pci_scan_bridge_extend(bus, dev, max, 0, pass);
}
EXPORT_SYMBOL(pci_scan_bridge);

// stand-in(drivers/pci): resource sizing and assignment of the rescanned
// bus; until it exists the rescan keeps what the firmware assigned.
unsigned int pci_rescan_bus(pci_bus *bus)
{
	unsigned int max = pci_scan_child_bus(bus);
	pci_bus_add_devices(bus);
	return max;
}
EXPORT_SYMBOL_GPL(pci_rescan_bus);
