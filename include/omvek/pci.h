// PCI devices, as far as library code reads them.
//
// stand-in(drivers/pci): the PCI core. Its device record embeds the generic
// `device`; until that record exists the conversion from a device is a
// function of the PCI core rather than an inline container_of. The fields
// below keep their names in the full record.
#pragma once

#include <omvek/types.h>

struct device;

struct pci_dev {
	u16 vendor;
	u16 device;
	u16 subsystem_vendor;
	u16 subsystem_device;
};

// The PCI device whose generic device is dev.
pci_dev *to_pci_dev(device *dev);
