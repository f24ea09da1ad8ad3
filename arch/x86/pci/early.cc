// Type-1 configuration access for start-up code that runs before the PCI
// core: the address goes to port 0xcf8, the data through 0xcfc.
#include <asm/pci-direct.h>
#include <asm/io.h>

static inline u32 conf1_address(u8 bus, u8 slot, u8 func, u8 offset)
{
	return 0x80000000u | (bus << 16) | (slot << 11) | (func << 8) | (offset & 0xfc);
}

u32 read_pci_config(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	return inl(0xcfc);
}

u8 read_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	return inb(0xcfc + (offset & 3));
}

u16 read_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	return inw(0xcfc + (offset & 2));
}

void write_pci_config(u8 bus, u8 slot, u8 func, u8 offset, u32 val)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	outl(val, 0xcfc);
}

void write_pci_config_byte(u8 bus, u8 slot, u8 func, u8 offset, u8 val)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	outb(val, 0xcfc + (offset & 3));
}

void write_pci_config_16(u8 bus, u8 slot, u8 func, u8 offset, u16 val)
{
	outl(conf1_address(bus, slot, func, offset), 0xcf8);
	outw(val, 0xcfc + (offset & 2));
}
