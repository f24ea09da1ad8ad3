// Configuration-space access: bus-level accessors over a bus's operation
// table, device-level accessors that refuse failed channels, the user-space
// accessors that wait while the core blocks a function, the memory-mapped
// helpers, and the PCI Express capability accessors.
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/might_sleep.h>
#include <omvek/export.h>
#include <omvek/bug.h>
#include <omvek/wait.h>
#include <omvek/sched.h>

// Serialises the block flag and every user-space access system-wide.
static DEFINE_SPINLOCK(pci_cfg_lock);
static DECLARE_WAIT_QUEUE_HEAD(pci_cfg_wait);

// Result codes 0x81.. as negative error numbers, shared by every user-space
// accessor.
static const int pcibios_errno_table[9] = {
	-ENOENT, -ERANGE, -ENOTTY, -ERANGE, -ERANGE, -ENODEV, -EFAULT, -EIO, -ENOSPC,
};

int pcibios_err_to_errno(int err)
{
	if (err <= 0)
		return err;
	if (err < PCIBIOS_FUNC_NOT_SUPPORTED || err > PCIBIOS_BUFFER_TOO_SMALL)
		return -ERANGE;
	return pcibios_errno_table[err - PCIBIOS_FUNC_NOT_SUPPORTED];
}
EXPORT_SYMBOL(pcibios_err_to_errno);

static bool misaligned(int where, int size)
{
	return where & (size - 1);
}

// The generic bus-level read: a misaligned register leaves *val alone; a
// failed read leaves all ones of the width.
static int bus_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *out)
{
	if (misaligned(where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	u32 data = 0;
	int res = bus->ops->read(bus, devfn, where, size, &data);
	u32 mask = size == 4 ? 0xffffffffu : (1u << (size * 8)) - 1;
	*out = res ? mask : (data & mask);
	return res;
}

static int bus_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (misaligned(where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	return bus->ops->write(bus, devfn, where, size, val);
}

int pci_bus_read_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
	u32 v = *val;
	int res = bus_read(bus, devfn, where, 1, &v);
	*val = (u8)v;
	return res;
}
EXPORT_SYMBOL(pci_bus_read_config_byte);

int pci_bus_read_config_word(pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
	u32 v = *val;
	int res = bus_read(bus, devfn, where, 2, &v);
	*val = (u16)v;
	return res;
}
EXPORT_SYMBOL(pci_bus_read_config_word);

int pci_bus_read_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
	return bus_read(bus, devfn, where, 4, val);
}
EXPORT_SYMBOL(pci_bus_read_config_dword);

int pci_bus_write_config_byte(pci_bus *bus, unsigned int devfn, int where, u8 val)
{
	return bus_write(bus, devfn, where, 1, val);
}
EXPORT_SYMBOL(pci_bus_write_config_byte);

int pci_bus_write_config_word(pci_bus *bus, unsigned int devfn, int where, u16 val)
{
	return bus_write(bus, devfn, where, 2, val);
}
EXPORT_SYMBOL(pci_bus_write_config_word);

int pci_bus_write_config_dword(pci_bus *bus, unsigned int devfn, int where, u32 val)
{
	return bus_write(bus, devfn, where, 4, val);
}
EXPORT_SYMBOL(pci_bus_write_config_dword);

const pci_config_ops *pci_bus_set_ops(pci_bus *bus, const pci_config_ops *ops)
{
	spin_lock_irqsave_guard g(&pci_cfg_lock);
	const pci_config_ops *old = bus->ops;
	bus->ops = ops;
	return old;
}
EXPORT_SYMBOL(pci_bus_set_ops);

// Device level: a function whose channel failed for good is not touched.
int pci_read_config_byte(const pci_dev *dev, int where, u8 *val)
{
	if (pci_dev_is_disconnected(dev)) {
		*val = 0xff;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	return pci_bus_read_config_byte(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_byte);

int pci_read_config_word(const pci_dev *dev, int where, u16 *val)
{
	if (pci_dev_is_disconnected(dev)) {
		*val = 0xffff;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	return pci_bus_read_config_word(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_word);

int pci_read_config_dword(const pci_dev *dev, int where, u32 *val)
{
	if (pci_dev_is_disconnected(dev)) {
		*val = 0xffffffffu;
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	return pci_bus_read_config_dword(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_read_config_dword);

int pci_write_config_byte(const pci_dev *dev, int where, u8 val)
{
	if (pci_dev_is_disconnected(dev))
		return PCIBIOS_DEVICE_NOT_FOUND;
	return pci_bus_write_config_byte(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_byte);

int pci_write_config_word(const pci_dev *dev, int where, u16 val)
{
	if (pci_dev_is_disconnected(dev))
		return PCIBIOS_DEVICE_NOT_FOUND;
	return pci_bus_write_config_word(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_word);

int pci_write_config_dword(const pci_dev *dev, int where, u32 val)
{
	if (pci_dev_is_disconnected(dev))
		return PCIBIOS_DEVICE_NOT_FOUND;
	return pci_bus_write_config_dword(dev->bus, dev->devfn, where, val);
}
EXPORT_SYMBOL(pci_write_config_dword);

// Called with pci_cfg_lock held and interrupts off; returns the same way
// once the function is no longer blocked. There is no time-out: the core
// holds the block only across a reset or reconfiguration.
static void pci_wait_cfg(pci_dev *dev)
{
	do {
		spin_unlock_irq(&pci_cfg_lock);
		wait_event(pci_cfg_wait, !dev->block_cfg_access);
		spin_lock_irq(&pci_cfg_lock);
	} while (dev->block_cfg_access);
}

static int user_access(pci_dev *dev, int where, int size, u32 *val, bool write)
{
	if (size > 1 && misaligned(where, size))
		return -EINVAL;
	u32 data = write ? *val : 0xffffffffu;
	spin_lock_irq(&pci_cfg_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	int ret = write ? dev->bus->ops->write(dev->bus, dev->devfn, where, size, data)
			: dev->bus->ops->read(dev->bus, dev->devfn, where, size, &data);
	spin_unlock_irq(&pci_cfg_lock);
	if (!write) {
		u32 mask = size == 4 ? 0xffffffffu : (1u << (size * 8)) - 1;
		*val = ret ? mask : (data & mask);
	}
	return pcibios_err_to_errno(ret);
}

int pci_user_read_config_byte(pci_dev *dev, int where, u8 *val)
{
	u32 v;
	int ret = user_access(dev, where, 1, &v, false);
	*val = (u8)v;
	return ret;
}
EXPORT_SYMBOL(pci_user_read_config_byte);

int pci_user_read_config_word(pci_dev *dev, int where, u16 *val)
{
	u32 v;
	if (misaligned(where, 2))
		return -EINVAL;
	int ret = user_access(dev, where, 2, &v, false);
	*val = (u16)v;
	return ret;
}
EXPORT_SYMBOL(pci_user_read_config_word);

int pci_user_read_config_dword(pci_dev *dev, int where, u32 *val)
{
	if (misaligned(where, 4))
		return -EINVAL;
	return user_access(dev, where, 4, val, false);
}
EXPORT_SYMBOL(pci_user_read_config_dword);

int pci_user_write_config_byte(pci_dev *dev, int where, u8 val)
{
	u32 v = val;
	return user_access(dev, where, 1, &v, true);
}
EXPORT_SYMBOL(pci_user_write_config_byte);

int pci_user_write_config_word(pci_dev *dev, int where, u16 val)
{
	u32 v = val;
	return user_access(dev, where, 2, &v, true);
}
EXPORT_SYMBOL(pci_user_write_config_word);

int pci_user_write_config_dword(pci_dev *dev, int where, u32 val)
{
	return user_access(dev, where, 4, &val, true);
}
EXPORT_SYMBOL(pci_user_write_config_dword);

void pci_cfg_access_lock(pci_dev *dev)
{
	might_sleep();
	spin_lock_irq(&pci_cfg_lock);
	if (dev->block_cfg_access)
		pci_wait_cfg(dev);
	dev->block_cfg_access = 1;
	spin_unlock_irq(&pci_cfg_lock);
}
EXPORT_SYMBOL_GPL(pci_cfg_access_lock);

bool pci_cfg_access_trylock(pci_dev *dev)
{
	spin_lock_irqsave_guard g(&pci_cfg_lock);
	if (dev->block_cfg_access)
		return false;
	dev->block_cfg_access = 1;
	return true;
}
EXPORT_SYMBOL_GPL(pci_cfg_access_trylock);

void pci_cfg_access_unlock(pci_dev *dev)
{
	{
		spin_lock_irqsave_guard g(&pci_cfg_lock);
		WARN_ON(!dev->block_cfg_access);
		dev->block_cfg_access = 0;
	}
	wake_up_all(&pci_cfg_wait);
}
EXPORT_SYMBOL_GPL(pci_cfg_access_unlock);

// ---- Memory-mapped configuration windows -------------------------------------------

int pci_generic_config_read(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 1)
		*val = *(volatile u8 *)addr;
	else if (size == 2)
		*val = *(volatile u16 *)addr;
	else
		*val = *(volatile u32 *)addr;
	return PCIBIOS_SUCCESSFUL;
}
EXPORT_SYMBOL_GPL(pci_generic_config_read);

int pci_generic_config_write(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 1)
		*(volatile u8 *)addr = (u8)val;
	else if (size == 2)
		*(volatile u16 *)addr = (u16)val;
	else
		*(volatile u32 *)addr = val;
	return PCIBIOS_SUCCESSFUL;
}
EXPORT_SYMBOL_GPL(pci_generic_config_write);

int pci_generic_config_read32(pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	u32 v = *(volatile u32 *)addr;
	if (size <= 2)
		v = (v >> (8 * (where & 3))) & ((1u << (size * 8)) - 1);
	*val = v;
	return PCIBIOS_SUCCESSFUL;
}
EXPORT_SYMBOL_GPL(pci_generic_config_read32);

int pci_generic_config_write32(pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	void *addr = bus->ops->map_bus(bus, devfn, where & ~0x3);
	if (!addr)
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (size == 4) {
		*(volatile u32 *)addr = val;
		return PCIBIOS_SUCCESSFUL;
	}
	// Only whole words reach the hardware: the neighbouring bytes are
	// written back as read, which clears any write-one-to-clear bit set.
	if (!bus->unsafe_write_warned) {
		dev_warn(&bus->dev, "%d-byte config write to %04x:%02x:%02x.%d offset %#x may corrupt adjacent RW1C bits\n",
			 size, pci_domain_nr(bus), bus->number, PCI_SLOT(devfn), PCI_FUNC(devfn), where);
		bus->unsafe_write_warned = 1;
	}
	u32 mask = ~(((1u << (size * 8)) - 1) << ((where & 0x3) * 8));
	u32 tmp = *(volatile u32 *)addr & mask;
	tmp |= val << ((where & 0x3) * 8);
	*(volatile u32 *)addr = tmp;
	return PCIBIOS_SUCCESSFUL;
}
EXPORT_SYMBOL_GPL(pci_generic_config_write32);

// ---- PCI Express capability --------------------------------------------------------

static int pcie_cap_version(const pci_dev *dev)
{
	return dev->pcie_flags & PCI_EXP_FLAGS_VERS;
}

bool pcie_cap_has_lnkctl(const pci_dev *dev)
{
	return (0x1f3 >> pci_pcie_type(dev)) & 1;
}

bool pcie_cap_has_lnkctl2(const pci_dev *dev)
{
	return pcie_cap_has_lnkctl(dev) && pcie_cap_version(dev) > 1;
}

bool pcie_cap_has_rtctl(const pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_RC_EC;
}

static bool pcie_downstream_port(const pci_dev *dev)
{
	int type = pci_pcie_type(dev);
	return type == PCI_EXP_TYPE_ROOT_PORT || type == PCI_EXP_TYPE_DOWNSTREAM || type == PCI_EXP_TYPE_PCIE_BRIDGE;
}

static bool pcie_capability_reg_implemented(pci_dev *dev, int pos)
{
	if (!pci_is_pcie(dev))
		return false;
	switch (pos) {
	case PCI_EXP_FLAGS:
	case PCI_EXP_DEVCAP:
	case PCI_EXP_DEVCTL:
	case PCI_EXP_DEVSTA:
		return true;
	case PCI_EXP_LNKCAP:
	case PCI_EXP_LNKCTL:
	case PCI_EXP_LNKSTA:
		return pcie_cap_has_lnkctl(dev);
	case PCI_EXP_SLTCAP:
	case PCI_EXP_SLTCTL:
	case PCI_EXP_SLTSTA:
		return pcie_downstream_port(dev) && (dev->pcie_flags & PCI_EXP_FLAGS_SLOT);
	case PCI_EXP_RTCTL:
	case PCI_EXP_RTCAP:
	case PCI_EXP_RTSTA:
		return pcie_cap_has_rtctl(dev);
	case PCI_EXP_DEVCAP2:
	case PCI_EXP_DEVCTL2:
		return pcie_cap_version(dev) > 1;
	case PCI_EXP_LNKCAP2:
	case PCI_EXP_LNKCTL2:
	case PCI_EXP_LNKSTA2:
		return pcie_cap_has_lnkctl2(dev);
	default:
		return false;
	}
}

int pcie_capability_read_word(pci_dev *dev, int pos, u16 *val)
{
	*val = 0;
	if (pos & 1)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (pcie_capability_reg_implemented(dev, pos)) {
		int ret = pci_read_config_word(dev, dev->pcie_cap + pos, val);
		if (ret)
			*val = 0;
		return ret;
	}
	// A downstream port without a slot still has a device below it.
	if (pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA)
		*val = PCI_EXP_SLTSTA_PDS;
	return 0;
}
EXPORT_SYMBOL(pcie_capability_read_word);

int pcie_capability_read_dword(pci_dev *dev, int pos, u32 *val)
{
	*val = 0;
	if (pos & 3)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (pcie_capability_reg_implemented(dev, pos)) {
		int ret = pci_read_config_dword(dev, dev->pcie_cap + pos, val);
		if (ret)
			*val = 0;
		return ret;
	}
	if (pci_is_pcie(dev) && pcie_downstream_port(dev) && pos == PCI_EXP_SLTSTA)
		*val = PCI_EXP_SLTSTA_PDS;
	return 0;
}
EXPORT_SYMBOL(pcie_capability_read_dword);

int pcie_capability_write_word(pci_dev *dev, int pos, u16 val)
{
	if (pos & 1)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	return pci_write_config_word(dev, dev->pcie_cap + pos, val);
}
EXPORT_SYMBOL(pcie_capability_write_word);

int pcie_capability_write_dword(pci_dev *dev, int pos, u32 val)
{
	if (pos & 3)
		return PCIBIOS_BAD_REGISTER_NUMBER;
	if (!pcie_capability_reg_implemented(dev, pos))
		return 0;
	return pci_write_config_dword(dev, dev->pcie_cap + pos, val);
}
EXPORT_SYMBOL(pcie_capability_write_dword);

int pcie_capability_clear_and_set_word_unlocked(pci_dev *dev, int pos, u16 clear, u16 set)
{
	u16 val;
	int ret = pcie_capability_read_word(dev, pos, &val);
	if (ret)
		return ret;
	return pcie_capability_write_word(dev, pos, (u16)((val & ~clear) | set));
}
EXPORT_SYMBOL(pcie_capability_clear_and_set_word_unlocked);

int pcie_capability_clear_and_set_word_locked(pci_dev *dev, int pos, u16 clear, u16 set)
{
	spin_lock_irqsave_guard g(&dev->pcie_cap_lock);
	return pcie_capability_clear_and_set_word_unlocked(dev, pos, clear, set);
}
EXPORT_SYMBOL(pcie_capability_clear_and_set_word_locked);

int pcie_capability_clear_and_set_dword(pci_dev *dev, int pos, u32 clear, u32 set)
{
	u32 val;
	int ret = pcie_capability_read_dword(dev, pos, &val);
	if (ret)
		return ret;
	return pcie_capability_write_dword(dev, pos, (val & ~clear) | set);
}
EXPORT_SYMBOL(pcie_capability_clear_and_set_dword);
