// Address ranges of the I/O-port and memory resource trees.
//
// stand-in(kernel): the two trees and their operations (insert, allocate,
// nesting, the /proc views) come with the kernel services; the
// record and its flag bits are complete.
#pragma once

#include <omvek/types.h>

struct resource {
	u64 start;
	u64 end; // inclusive
	const char *name;
	u32 flags;
	u32 desc;
	resource *parent, *sibling, *child;
};

#define IORESOURCE_TYPE_BITS 0x00001f00u
#define IORESOURCE_IO 0x00000100u
#define IORESOURCE_MEM 0x00000200u
#define IORESOURCE_IRQ 0x00000400u
#define IORESOURCE_DMA 0x00000800u
#define IORESOURCE_BUS 0x00001000u
#define IORESOURCE_PREFETCH 0x00002000u
#define IORESOURCE_SIZEALIGN 0x00040000u
#define IORESOURCE_STARTALIGN 0x00080000u
#define IORESOURCE_MEM_64 0x00100000u
#define IORESOURCE_WINDOW 0x00200000u
#define IORESOURCE_MUXED 0x00400000u
#define IORESOURCE_SYSRAM 0x01000000u
#define IORESOURCE_EXCLUSIVE 0x08000000u
#define IORESOURCE_DISABLED 0x10000000u
#define IORESOURCE_UNSET 0x20000000u
#define IORESOURCE_BUSY 0x80000000u

static inline u64 resource_size(const resource *res) { return res->end - res->start + 1; }

// The roots of the two trees.
extern resource ioport_resource;
extern resource iomem_resource;

// Claims [start, start + n) under parent for name: the new busy resource,
// or null when any part of it is claimed already or memory ran out.
resource *__request_region(resource *parent, u64 start, u64 n, const char *name, int flags);
// Gives back the claim that begins at start and is n long.
void __release_region(resource *parent, u64 start, u64 n);

#define request_region(start, n, name) __request_region(&ioport_resource, (start), (n), (name), 0)
#define __request_mem_region(start, n, name, excl) \
	__request_region(&iomem_resource, (start), (n), (name), (excl) ? IORESOURCE_EXCLUSIVE : 0)
#define request_mem_region(start, n, name) __request_region(&iomem_resource, (start), (n), (name), 0)
#define release_region(start, n) __release_region(&ioport_resource, (start), (n))
#define release_mem_region(start, n) __release_region(&iomem_resource, (start), (n))
