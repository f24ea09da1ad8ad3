// The x86 configuration mechanisms and the probe mask that chooses them.
#pragma once

#include <omvek/types.h>

struct pci_bus;
struct pci_config_ops;

// Probe-mask bits ("pci=" words and the probes clear or set them).
enum : unsigned int {
	PCI_PROBE_BIOS = 0x1,
	PCI_PROBE_CONF1 = 0x2,
	PCI_PROBE_CONF2 = 0x4,
	PCI_PROBE_MMCONF = 0x8,
	PCI_PROBE_MASK = 0xf,
	PCI_PROBE_NOEARLY = 0x10,
	PCI_NO_CHECKS = 0x400,
	PCI_ASSIGN_ALL_BUSSES = 0x4000,
	PCI_HAS_IO_ECS = 0x40000,
	PCI_NOASSIGN_ROMS = 0x80000,
	PCI_NOASSIGN_BARS = 0x200000,
};

extern unsigned int pci_probe;
extern int pcibios_last_bus;
extern bool port_cf9_safe;
// The PCI BIOS is the base mechanism: its area 0xa0000-0xfffff must stay
// executable.
extern bool pcibios_enabled;

// A raw mechanism: access by domain, bus and devfn; 0 or a negative error
// (or a PCI BIOS status).
struct pci_raw_config_ops {
	int (*read)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
	int (*write)(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
};

extern const pci_raw_config_ops *raw_pci_ops;
extern const pci_raw_config_ops *raw_pci_ext_ops;
extern const pci_raw_config_ops pci_direct_conf1;
extern const pci_raw_config_ops pci_direct_conf2;

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val);
int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val);
bool pci_ext_cfg_avail(void);
bool early_pci_allowed(void);

// The table of every x86 root bus.
extern const pci_config_ops pci_root_ops;

int pci_direct_probe(void);
void pci_direct_init(int type);
