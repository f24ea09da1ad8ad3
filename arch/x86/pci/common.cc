// The x86 side of the PCI core: the probe mask, the dispatch between the
// base and extended mechanisms, the root buses' operation table, the
// architecture start-up call and the platform hooks of scan and enable.
#include <asm/pci_x86.h>
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/export.h>

unsigned int pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
int pcibios_last_bus = -1;
bool port_cf9_safe;
bool pcibios_enabled;

const pci_raw_config_ops *raw_pci_ops;	// registers 0-255 of domain 0
const pci_raw_config_ops *raw_pci_ext_ops;	// everything else

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->read(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
	if (domain == 0 && reg < 256 && raw_pci_ops)
		return raw_pci_ops->write(domain, bus, devfn, reg, len, val);
	if (raw_pci_ext_ops)
		return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
	return -EINVAL;
}

bool pci_ext_cfg_avail(void)
{
	return raw_pci_ext_ops != nullptr;
}

bool early_pci_allowed(void)
{
	return (pci_probe & (PCI_PROBE_CONF1 | PCI_PROBE_NOEARLY)) == PCI_PROBE_CONF1;
}

static int pci_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
	return raw_pci_read(pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

static int pci_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
	return raw_pci_write(pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

const pci_config_ops pci_root_ops = {
	.read = pci_read,
	.write = pci_write,
};

// The direct mechanisms are tried first; the PCI BIOS, which needs the
// firmware area executable, is never used on this build, so a machine
// without a direct mechanism has no PCI.
static int __init pci_arch_init(void)
{
	int type = pci_direct_probe();
	pci_direct_init(type);
	if (!raw_pci_ops && !raw_pci_ext_ops)
		pr_err("PCI: Fatal: No config space access function found\n");
	return 0;
}
arch_initcall(pci_arch_init);

int pcibios_assign_all_busses(void)
{
	return (pci_probe & PCI_ASSIGN_ALL_BUSSES) ? 1 : 0;
}

void pcibios_fixup_bus(pci_bus *b)
{
	pci_read_bridge_bases(b);
	pci_dev *dev;
	list_for_each_entry(dev, &b->devices, bus_list) {
		for (int i = 0; i < PCI_STD_NUM_BARS && (pci_probe & PCI_NOASSIGN_BARS); i++) {
			resource *r = &dev->resource[i];
			if (!r->start && r->end) {
				r->flags = 0;
				r->end = 0;
			}
		}
		resource *rom = &dev->resource[PCI_ROM_RESOURCE];
		if ((pci_probe & PCI_NOASSIGN_ROMS) && !rom->parent && !rom->start) {
			rom->start = rom->end = 0;
			rom->flags = 0;
		}
	}
}

// stand-in(arch/x86/pci): the boot loader's ROM images and the MSI domain
// of a function are looked up by the boot set-up; nothing is handed over yet.
int pcibios_device_add(pci_dev *dev)
{
	(void)dev;
	return 0;
}

int pcibios_root_bridge_prepare(pci_host_bridge *bridge)
{
	(void)bridge;
	return 0;
}

// stand-in(arch/x86/pci): interrupt routing; until it exists enabling a
// function only turns on the decoding its resources need.
int pcibios_enable_device(pci_dev *dev, int mask)
{
	u16 cmd, old;
	if (pci_read_config_word(dev, PCI_COMMAND, &cmd))
		return -EIO;
	old = cmd;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		if (!(mask & (1 << i)))
			continue;
		const resource *r = &dev->resource[i];
		if (!(r->flags & (RES_IO | RES_MEM)))
			continue;
		if (i == PCI_ROM_RESOURCE && !(r->flags & RES_ROM_ENABLE))
			continue;
		if (r->flags & RES_UNSET) {
			pci_err(dev, "%s %pR: not assigned; can't enable device\n", pci_resource_name(dev, i), r);
			return -EINVAL;
		}
		cmd |= (r->flags & RES_IO) ? PCI_COMMAND_IO : PCI_COMMAND_MEMORY;
	}
	if (cmd != old) {
		pci_info(dev, "enabling device (%04x -> %04x)\n", old, cmd);
		(void)pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}

void pcibios_disable_device(pci_dev *dev)
{
	(void)dev;
}

void pcibios_release_device(pci_dev *dev)
{
	if (atomic_dec_return(&dev->enable_cnt) >= 0)
		pcibios_disable_device(dev);
}
