// Hosted stand-in for the PCI core's device conversion: host tests hand
// library code a pci_dev disguised as its generic device.
#include <omvek/pci.h>

pci_dev *to_pci_dev(device *dev)
{
	return (pci_dev *)dev;
}
