// Segment descriptors: the kernel's global descriptor table and the
// thread-local-storage descriptors that user space installs in it.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <asm/segment.h>

// An 8-byte code or data segment descriptor. The processor's layout: limit
// 0-15, base 0-23, type, S, DPL, P, limit 16-19, AVL, L, D/B, G, base 24-31.
struct desc_struct {
	u16 limit0;
	u16 base0;
	u16 base1 : 8, type : 4, s : 1, dpl : 2, p : 1;
	u16 limit1 : 4, avl : 1, l : 1, d : 1, g : 1, base2 : 8;
} __packed;
static_assert(sizeof(desc_struct) == 8);

// The operand of LGDT/LIDT: a table's limit (size - 1) and linear address.
struct desc_ptr {
	u16 size;
	u32 address;
} __packed;
static_assert(sizeof(desc_ptr) == 6);

static __always_inline void native_load_idt(const desc_ptr *dtr)
{
	__asm__ __volatile__("lidt %0" : : "m"(*dtr));
}

static inline bool desc_empty(const desc_struct *d)
{
	return !d->limit0 && !d->base0 && !d->base1 && !d->type && !d->s && !d->dpl && !d->p &&
	       !d->limit1 && !d->avl && !d->l && !d->d && !d->g && !d->base2;
}

static inline unsigned long get_desc_base(const desc_struct *d)
{
	return d->base0 | (unsigned long)d->base1 << 16 | (unsigned long)d->base2 << 24;
}

static inline unsigned long get_desc_limit(const desc_struct *d)
{
	return d->limit0 | (unsigned long)d->limit1 << 16;
}

// The kernel's descriptor table, one per processor, as raw words.
struct gdt_table {
	u64 desc[GDT_ENTRIES];
};
static_assert(sizeof(gdt_table) == GDT_ENTRIES * 8);

// The boot processor's table.
extern gdt_table gdt_page;

// Processor cpu's writable table (the boot table for processor 0).
gdt_table *cpu_gdt_table(unsigned int cpu);
// Makes processor cpu's table a copy of the boot entries with its processor
// number; done before the processor starts.
void setup_secondary_gdt(unsigned int cpu);

static inline desc_struct *get_cpu_gdt_rw(unsigned int cpu)
{
	return (desc_struct *)cpu_gdt_table(cpu)->desc;
}

// The record of set_thread_area and get_thread_area (16 bytes, user ABI).
struct user_desc {
	int entry_number; // a GDT index; -1 lets the kernel choose
	unsigned int base_addr;
	unsigned int limit; // 20 bits used
	unsigned int seg_32bit : 1;
	unsigned int contents : 2; // 0 data, 1 expand-down data, 2 and 3 code
	unsigned int read_exec_only : 1;
	unsigned int limit_in_pages : 1;
	unsigned int seg_not_present : 1;
	unsigned int useable : 1;
	unsigned int : 25;
};
static_assert(sizeof(user_desc) == 16);

// The flag bits of a record that asks for no segment at all: read/execute
// only and not present (bit 7 and above ignored).
#define USER_DESC_EMPTY_FLAGS 0x28

// The flag bits (offset 12) of a record as one word.
static inline unsigned int user_desc_flags(const user_desc *info)
{
	unsigned int w[4];
	__builtin_memcpy(w, info, sizeof(w));
	return w[3];
}
