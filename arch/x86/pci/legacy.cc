// Root buses found without ACPI: bus 0 and any peer bus that answers.
#include <asm/pci_x86.h>
#include <omvek/pci.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/export.h>

// stand-in(arch/x86/pci): the host bridge's windows come from the native
// root-window survey; until it exists a root bus forwards the whole I/O
// port space and the whole memory space.
static resource pci_root_io = {.start = 0, .end = 0xffff, .name = "PCI IO", .flags = RES_IO};
static resource pci_root_mem = {.start = 0, .end = ~0ull, .name = "PCI mem", .flags = RES_MEM};

pci_bus *pcibios_scan_root(int busnum)
{
	auto *sd = (pci_root_sysdata *)kzalloc(sizeof(pci_root_sysdata), GFP_KERNEL);
	if (!sd) {
		pr_err("PCI: OOM, skipping PCI bus %02x\n", busnum);
		return nullptr;
	}
	sd->node = -1;
	LIST_HEAD(resources);
	if (busnum == 0) {
		pci_add_resource(&resources, &pci_root_io);
		pci_add_resource(&resources, &pci_root_mem);
	}
	pr_debug("PCI: Probing PCI hardware (bus %02x)\n", busnum);
	pci_bus *bus = pci_scan_root_bus(nullptr, busnum, &pci_root_ops, sd, &resources);
	if (!bus) {
		pci_free_resource_list(&resources);
		kfree(sd);
		return nullptr;
	}
	pci_bus_add_devices(bus);
	return bus;
}
EXPORT_SYMBOL(pcibios_scan_root);

void pcibios_scan_specific_bus(int busn)
{
	if (pci_find_bus(0, busn))
		return;
	for (unsigned int devfn = 0; devfn < 256; devfn += 8) {
		u32 l;
		if (!raw_pci_read(0, busn, devfn, PCI_VENDOR_ID, 2, &l) && l != 0xffff && l != 0) {
			pr_info("PCI: Discovered peer bus %02x\n", busn);
			pcibios_scan_root(busn);
			return;
		}
	}
}
EXPORT_SYMBOL(pcibios_scan_specific_bus);

// stand-in(arch/x86/pci): the subsystem stage of the boot set-up (ACPI
// root bridges, interrupt routing, the resource survey) is not built yet;
// this scans bus 0 and the peer buses the way a machine without ACPI is.
static int __init pci_subsys_init(void)
{
	if (!raw_pci_ops) {
		pr_info("PCI: System does not support PCI\n");
		return -ENODEV;
	}
	pr_info("PCI: Probing PCI hardware\n");
	pci_lock_rescan_remove();
	pcibios_scan_root(0);
	int last = pcibios_last_bus > 0 ? pcibios_last_bus : 0;
	for (int n = 1; n <= last; n++)
		pcibios_scan_specific_bus(n);
	pci_unlock_rescan_remove();
	return 0;
}
subsys_initcall(pci_subsys_init);
