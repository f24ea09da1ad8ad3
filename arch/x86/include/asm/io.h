// Port I/O instructions and mappings of device memory.
#pragma once

#include <omvek/types.h>

static inline void outb(u8 v, u16 port) { __asm__ __volatile__("outb %b0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outw(u16 v, u16 port) { __asm__ __volatile__("outw %w0, %w1" : : "a"(v), "Nd"(port)); }
static inline void outl(u32 v, u16 port) { __asm__ __volatile__("outl %0, %w1" : : "a"(v), "Nd"(port)); }
static inline u8 inb(u16 port)
{
	u8 v;
	__asm__ __volatile__("inb %w1, %b0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline u16 inw(u16 port)
{
	u16 v;
	__asm__ __volatile__("inw %w1, %w0" : "=a"(v) : "Nd"(port));
	return v;
}
static inline u32 inl(u16 port)
{
	u32 v;
	__asm__ __volatile__("inl %w1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

// Mappings of device memory; each returns the mapped address of phys_addr
// or null. ioremap maps uncached-minus.
void *ioremap(u64 phys_addr, unsigned long size);
void *ioremap_uc(u64 phys_addr, unsigned long size);
void *ioremap_wc(u64 phys_addr, unsigned long size);
void *ioremap_wt(u64 phys_addr, unsigned long size);
void *ioremap_cache(u64 phys_addr, unsigned long size);
void *ioremap_encrypted(u64 phys_addr, unsigned long size);
void *ioremap_prot(u64 phys_addr, unsigned long size, unsigned long prot_val);
void iounmap(volatile void *addr);

// /dev/mem: 0 refused, 1 allowed, 2 allowed but reads as zeros.
int devmem_is_allowed(unsigned long pagenr);
int valid_phys_addr_range(u64 addr, size_t count);
int valid_mmap_phys_addr_range(unsigned long pfn, size_t size);
int phys_mem_access_prot_allowed(bool o_dsync, unsigned long pfn, unsigned long size, u64 *prot);
