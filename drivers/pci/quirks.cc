// The fix-up framework: the eight phases' record tables, the boot-time
// final pass, and the per-device dispatch tables of reset and ACS.
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/export.h>
#include <omvek/init.h>
#include <omvek/ktime.h>
#include <omvek/timekeeping.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include "pci.h"

bool pci_fixup_final_inited;
u8 pci_cache_line_size;
static const u8 pci_dfl_cache_line_size = 32;	// in 32-bit words: 128 bytes

static bool pci_fixup_matches(const pci_fixup_entry *f, const pci_dev *dev)
{
	return (f->class_ == (u32)(dev->class_ >> f->class_shift) || f->class_ == 0xffffffffu) &&
	       (f->vendor == dev->vendor || f->vendor == 0xffff) && (f->device == dev->device || f->device == 0xffff);
}

void pci_do_fixups(pci_dev *dev, const pci_fixup_entry *f, const pci_fixup_entry *end)
{
	for (; f < end; f++) {
		if (!pci_fixup_matches(f, dev))
			continue;
		auto hook = (void (*)(pci_dev *))((const char *)&f->hook_offset + f->hook_offset);
		ktime_t calltime = ktime_get();
		hook(dev);
		long long duration = (long long)(ktime_get() - calltime) >> 10;
		if (duration > 10000)
			pci_info(dev, "%pS took %lld usecs\n", (void *)hook, duration);
	}
}

void pci_fixup_device(pci_fixup_pass pass, pci_dev *dev)
{
	static const struct {
		const pci_fixup_entry *start, *end;
	} phases[] = {
		[pci_fixup_early] = {__start_pci_fixups_early, __end_pci_fixups_early},
		[pci_fixup_header] = {__start_pci_fixups_header, __end_pci_fixups_header},
		[pci_fixup_final] = {__start_pci_fixups_final, __end_pci_fixups_final},
		[pci_fixup_enable] = {__start_pci_fixups_enable, __end_pci_fixups_enable},
		[pci_fixup_resume] = {__start_pci_fixups_resume, __end_pci_fixups_resume},
		[pci_fixup_suspend] = {__start_pci_fixups_suspend, __end_pci_fixups_suspend},
		[pci_fixup_resume_early] = {__start_pci_fixups_resume_early, __end_pci_fixups_resume_early},
		[pci_fixup_suspend_late] = {__start_pci_fixups_suspend_late, __end_pci_fixups_suspend_late},
	};
	if ((unsigned int)pass >= ARRAY_SIZE(phases))
		return;
	pci_do_fixups(dev, phases[pass].start, phases[pass].end);
}
EXPORT_SYMBOL(pci_fixup_device);

// Final fix-ups wait until every boot-time function is known; the cache
// line size is learnt from what the firmware programmed.
static int __init pci_apply_final_quirks(void)
{
	u8 cls = 0, tmp;
	if (pci_cache_line_size)
		pr_info("PCI: CLS %u bytes\n", pci_cache_line_size << 2);
	pci_fixup_final_inited = true;
	pci_dev *dev = nullptr;
	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		pci_fixup_device(pci_fixup_final, dev);
		if (pci_cache_line_size)
			continue;
		(void)pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
		if (!tmp || cls == tmp)
			continue;
		if (!cls) {
			cls = tmp;
			continue;
		}
		pci_info(dev, "CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
			 pci_dfl_cache_line_size << 2);
		pci_cache_line_size = pci_dfl_cache_line_size;
	}
	if (!pci_cache_line_size) {
		pr_info("PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
		pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
	}
	return 0;
}
fs_initcall_sync(pci_apply_final_quirks);

// ---- Per-device dispatch tables -------------------------------------------------

struct pci_dev_reset_entry {
	u16 vendor, device;
	int (*reset)(pci_dev *dev, bool probe);
};

// stand-in(drivers/pci): the device-specific reset routines come with the
// reset methods; the table is empty until then.
static const pci_dev_reset_entry pci_dev_reset_methods[] = {
	{0, 0, nullptr},
};

int pci_dev_specific_reset(pci_dev *dev, bool probe)
{
	for (const pci_dev_reset_entry *i = pci_dev_reset_methods; i->reset; i++) {
		if ((i->vendor == dev->vendor || i->vendor == 0xffff) && (i->device == dev->device || i->device == 0xffff))
			return i->reset(dev, probe);
	}
	return -ENOTTY;
}

struct pci_acs_quirk_entry {
	u16 vendor, device;
	int (*acs_enabled)(pci_dev *dev, u16 acs_flags);
};

// stand-in(drivers/pci): the ACS answers of the identity quirks; empty
// until they are built.
static const pci_acs_quirk_entry pci_dev_acs_enabled[] = {
	{0, 0, nullptr},
};

int pci_dev_specific_acs_enabled(pci_dev *dev, u16 acs_flags)
{
	for (const pci_acs_quirk_entry *i = pci_dev_acs_enabled; i->acs_enabled; i++) {
		if ((i->vendor == dev->vendor || i->vendor == 0xffff) && (i->device == dev->device || i->device == 0xffff)) {
			int ret = i->acs_enabled(dev, acs_flags);
			if (ret >= 0)
				return ret;
		}
	}
	return -ENOTTY;
}

struct pci_dev_acs_ops {
	u16 vendor, device;
	int (*enable_acs)(pci_dev *dev);
	int (*disable_acs_redir)(pci_dev *dev);
};

// stand-in(drivers/pci): the Intel PCH ACS routines; none until built.
static const pci_dev_acs_ops pci_dev_acs_ops_table[1] = {};

int pci_dev_specific_enable_acs(pci_dev *dev)
{
	for (const pci_dev_acs_ops &p : pci_dev_acs_ops_table) {
		if ((p.vendor == dev->vendor || p.vendor == 0xffff) && (p.device == dev->device || p.device == 0xffff) &&
		    p.enable_acs)
			return p.enable_acs(dev);
	}
	return -ENOTTY;
}

int pci_dev_specific_disable_acs_redir(pci_dev *dev)
{
	for (const pci_dev_acs_ops &p : pci_dev_acs_ops_table) {
		if ((p.vendor == dev->vendor || p.vendor == 0xffff) && (p.device == dev->device || p.device == 0xffff) &&
		    p.disable_acs_redir)
			return p.disable_acs_redir(dev);
	}
	return -ENOTTY;
}

// Functions below an IDT switch latch their bus and device number only from
// a configuration write; Source Validation must be off meanwhile or the
// switch rejects their answers.
bool pci_idt_bus_quirk(pci_bus *bus, int devfn, u32 *l, int timeout)
{
	pci_dev *bridge = bus->self;
	int pos = pci_find_ext_capability(bridge, PCI_EXT_CAP_ID_ACS);
	u16 ctrl = 0;
	bool changed = false;
	if (pos) {
		(void)pci_read_config_word(bridge, pos + 6, &ctrl);
		if (ctrl & 1) {
			changed = true;
			(void)pci_write_config_word(bridge, pos + 6, ctrl & ~1);
		}
	}
	bool found = pci_bus_generic_read_dev_vendor_id(bus, devfn, l, timeout);
	if (found)
		(void)pci_bus_write_config_word(bus, devfn, PCI_VENDOR_ID, 0);
	if (changed)
		(void)pci_write_config_word(bridge, pos + 6, ctrl);
	return found;
}
