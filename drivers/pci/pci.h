// Declarations shared by the files of the PCI core only.
#pragma once

#include <omvek/pci.h>

extern const unsigned char pcie_link_speed[16];
extern unsigned int pci_hotplug_bus_size;
extern bool pci_fixup_final_inited;

// Settings of the "pci=" boot option, read by the parts of the core they
// steer.
enum { PCIE_BUS_TUNE_OFF, PCIE_BUS_DEFAULT, PCIE_BUS_SAFE, PCIE_BUS_PERFORMANCE, PCIE_BUS_PEER2PEER };
extern bool pci_msi_disabled;
extern bool pcie_ats_disabled;
extern bool pci_aer_disabled;
extern bool pci_early_dump;
extern bool pci_domains_unsupported;
extern bool pcie_ari_disabled;
extern const char *pci_realloc_param;
extern u64 pci_cardbus_io_size, pci_cardbus_mem_size;
extern u64 pci_hotplug_io_size, pci_hotplug_mmio_size, pci_hotplug_mmio_pref_size;
extern int pcie_bus_config;
extern const char *pci_resource_alignment_param;
extern const char *pci_disable_acs_redir_param;

int pci_setup_device(pci_dev *dev);
int __pci_read_base(pci_dev *dev, bool rom, resource *res, unsigned int pos);
bool pci_bus_generic_read_dev_vendor_id(pci_bus *bus, int devfn, u32 *l, int timeout);

// The linker script gathers each phase's records between these bounds.
extern "C" const pci_fixup_entry __start_pci_fixups_early[], __end_pci_fixups_early[];
extern "C" const pci_fixup_entry __start_pci_fixups_header[], __end_pci_fixups_header[];
extern "C" const pci_fixup_entry __start_pci_fixups_final[], __end_pci_fixups_final[];
extern "C" const pci_fixup_entry __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern "C" const pci_fixup_entry __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern "C" const pci_fixup_entry __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];
extern "C" const pci_fixup_entry __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern "C" const pci_fixup_entry __start_pci_fixups_suspend_late[], __end_pci_fixups_suspend_late[];
