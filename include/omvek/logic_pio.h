// Logical port I/O ranges: a logical port number space (0 to 0xFFFF)
// mapped onto hardware ranges, either processor memory-mapped I/O or
// indirect access through host operations. Changes are serialised by the
// registry mutex; lookups walk the registry under RCU.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

struct fwnode_handle;

// Kinds of range.
#define LOGIC_PIO_INDIRECT 0u	// accessed through the host operations
#define LOGIC_PIO_CPU_MMIO 1u	// processor memory-mapped I/O

// The last logical port.
#define IO_SPACE_LIMIT 0xffffu
// Memory-mapped ranges take the whole space; indirect ones would start
// above it.
#define MMIO_UPPER_LIMIT IO_SPACE_LIMIT

struct logic_pio_host_ops {
	u32 (*in)(void *hostdata, unsigned long addr, size_t dwidth);
	void (*out)(void *hostdata, unsigned long addr, u32 val, size_t dwidth);
	u32 (*ins)(void *hostdata, unsigned long addr, void *buffer, size_t dwidth, unsigned int count);
	void (*outs)(void *hostdata, unsigned long addr, const void *buffer, size_t dwidth, unsigned int count);
};

struct logic_pio_range {
	list_head list;
	fwnode_handle *fwnode;	// the owner; unique per range
	u64 hw_start;
	u64 io_start;		// logical start, assigned at registration
	u64 size;
	u32 flags;		// LOGIC_PIO_INDIRECT or LOGIC_PIO_CPU_MMIO
	void *hostdata;
	const logic_pio_host_ops *ops;	// required for indirect ranges
};

[[nodiscard]] int logic_pio_register_range(logic_pio_range *new_range);
void logic_pio_unregister_range(logic_pio_range *range);
logic_pio_range *find_io_range_by_fwnode(fwnode_handle *fwnode);
u64 logic_pio_to_hwaddr(unsigned long pio);
unsigned long logic_pio_trans_hwaddr(fwnode_handle *fwnode, u64 hw_addr, u64 size);
unsigned long logic_pio_trans_cpuaddr(u64 hw_addr);
