// Configuration mechanisms 1 and 2 through the ports at 0xcf8, and the
// probe that finds which one the chipset decodes.
#include <asm/pci_x86.h>
#include <asm/io.h>
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/printk.h>
#include <omvek/spinlock.h>
#include <omvek/irqflags.h>
#include <omvek/ioport.h>

// Every access through a mechanism is one address write and one data
// access that must not interleave with another processor's.
DEFINE_SPINLOCK(pci_conf_lock);

static u32 conf1_address(unsigned int bus, unsigned int devfn, int reg)
{
	// Register bits 11:8 go to address bits 27:24: the extended form that
	// reaches registers above 255 where the chipset supports it.
	return 0x80000000u | (bus << 16) | (devfn << 8) | (reg & 0xfc) | ((u32)(reg & 0xf00) << 16);
}

static int pci_conf1_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	if (seg || bus > 255 || devfn > 255 || reg > 4095 || reg < 0) {
		*value = 0xffffffffu;
		return -EINVAL;
	}
	spin_lock_irqsave_guard g(&pci_conf_lock);
	outl(conf1_address(bus, devfn, reg), 0xcf8);
	switch (len) {
	case 1:
		*value = inb(0xcfc + (reg & 3));
		break;
	case 2:
		*value = inw(0xcfc + (reg & 2));
		break;
	case 4:
		*value = inl(0xcfc);
		break;
	}
	return 0;
}

static int pci_conf1_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	if (seg || bus > 255 || devfn > 255 || reg > 4095 || reg < 0)
		return -EINVAL;
	spin_lock_irqsave_guard g(&pci_conf_lock);
	outl(conf1_address(bus, devfn, reg), 0xcf8);
	switch (len) {
	case 1:
		outb((u8)value, 0xcfc + (reg & 3));
		break;
	case 2:
		outw((u16)value, 0xcfc + (reg & 2));
		break;
	case 4:
		outl(value, 0xcfc);
		break;
	}
	return 0;
}

const pci_raw_config_ops pci_direct_conf1 = {
	.read = pci_conf1_read,
	.write = pci_conf1_write,
};

static int pci_conf2_access(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value,
			    bool write)
{
	WARN_ON(seg);
	if (bus > 255 || devfn > 255 || reg > 255 || reg < 0) {
		if (!write)
			*value = 0xffffffffu;
		return -EINVAL;
	}
	// Mechanism 2 addresses only slots 0-15.
	if (devfn & 0x80)
		return PCIBIOS_DEVICE_NOT_FOUND;
	unsigned int dev = PCI_SLOT(devfn), fn = PCI_FUNC(devfn);
	spin_lock_irqsave_guard g(&pci_conf_lock);
	outb((u8)(0xf0 | (fn << 1)), 0xcf8);
	outb((u8)bus, 0xcfa);
	u16 port = (u16)(0xc000 | (dev << 8) | reg);
	switch (len) {
	case 1:
		if (write)
			outb((u8)*value, port);
		else
			*value = inb(port);
		break;
	case 2:
		if (write)
			outw((u16)*value, port);
		else
			*value = inw(port);
		break;
	case 4:
		if (write)
			outl(*value, port);
		else
			*value = inl(port);
		break;
	}
	outb(0, 0xcf8);
	return 0;
}

static int pci_conf2_read(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 *value)
{
	return pci_conf2_access(seg, bus, devfn, reg, len, value, false);
}

static int pci_conf2_write(unsigned int seg, unsigned int bus, unsigned int devfn, int reg, int len, u32 value)
{
	return pci_conf2_access(seg, bus, devfn, reg, len, &value, true);
}

const pci_raw_config_ops pci_direct_conf2 = {
	.read = pci_conf2_read,
	.write = pci_conf2_write,
};

// A direct mechanism must show a host bridge, a display or an Intel or
// Compaq function on bus 0 before it is trusted; machines made after 2000
// are trusted at once.
// stand-in(drivers/firmware): the firmware year comes from DMI; until it
// is read every machine counts as one made before 2001, so the bus-0 check
// always runs.
static bool pci_sanity_check(const pci_raw_config_ops *o)
{
	if (pci_probe & PCI_NO_CHECKS)
		return true;
	for (unsigned int devfn = 0; devfn < 0x100; devfn++) {
		u32 x;
		if (o->read(0, 0, devfn, PCI_CLASS_DEVICE, 2, &x))
			continue;
		if (x == PCI_CLASS_BRIDGE_HOST || x == PCI_CLASS_DISPLAY_VGA)
			return true;
		if (o->read(0, 0, devfn, PCI_VENDOR_ID, 2, &x))
			continue;
		if (x == PCI_VENDOR_ID_INTEL || x == PCI_VENDOR_ID_COMPAQ)
			return true;
	}
	return false;
}

static bool pci_check_type1(void)
{
	unsigned long flags;
	local_irq_save(flags);
	outb(0x01, 0xcfb);
	u32 tmp = inl(0xcf8);
	outl(0x80000000u, 0xcf8);
	bool works = inl(0xcf8) == 0x80000000u;
	local_irq_restore(flags);
	bool ok = works && pci_sanity_check(&pci_direct_conf1);
	outl(tmp, 0xcf8);
	return ok;
}

static bool pci_check_type2(void)
{
	unsigned long flags;
	local_irq_save(flags);
	outb(0x00, 0xcfb);
	outb(0x00, 0xcf8);
	outb(0x00, 0xcfa);
	bool works = inb(0xcf8) == 0x00 && inb(0xcfa) == 0x00;
	local_irq_restore(flags);
	return works && pci_sanity_check(&pci_direct_conf2);
}

// The ports of the mechanism found stay claimed.
int pci_direct_probe(void)
{
	if (pci_probe & PCI_PROBE_CONF1) {
		resource *region = request_region(0xcf8, 8, "PCI conf1");
		if (region) {
			if (pci_check_type1()) {
				raw_pci_ops = &pci_direct_conf1;
				port_cf9_safe = true;
				return 1;
			}
			release_region(0xcf8, 8);
		}
	}
	if (pci_probe & PCI_PROBE_CONF2) {
		resource *region = request_region(0xcf8, 4, "PCI conf2");
		if (region) {
			resource *region2 = request_region(0xc000, 0x1000, "PCI conf2");
			if (region2) {
				if (pci_check_type2()) {
					raw_pci_ops = &pci_direct_conf2;
					port_cf9_safe = true;
					return 2;
				}
				release_region(0xc000, 0x1000);
			}
			release_region(0xcf8, 4);
		}
	}
	return 0;
}

void pci_direct_init(int type)
{
	if (type == 0)
		return;
	pr_info("PCI: Using configuration type %d for base access\n", type);
	if (type == 1) {
		raw_pci_ops = &pci_direct_conf1;
		if (raw_pci_ext_ops)
			return;
		if (!(pci_probe & PCI_HAS_IO_ECS))
			return;
		pr_info("PCI: Using configuration type 1 for extended access\n");
		raw_pci_ext_ops = &pci_direct_conf1;
		return;
	}
	raw_pci_ops = &pci_direct_conf2;
}
