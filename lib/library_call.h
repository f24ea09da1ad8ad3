// Calls into the linked C libraries (zlib, libbz2): their objects read the
// stack-protector canary at %gs:0x14 (the i386 C library's thread block).
// The kernel does not keep one there, so each call runs with GS loaded with
// a small segment of its own. Kernel builds only.
#pragma once

#include <omvek/percpu.h>
#include <asm/desc.h>
#include <asm/tls.h>

namespace library_call {

// Entry 29 is not used by anything else.
constexpr unsigned int GDT_ENTRY_LIBRARY_GUARD = 29;
constexpr unsigned int LIBRARY_GUARD_SELECTOR = GDT_ENTRY_LIBRARY_GUARD * 8;

// The word at offset 0x14 is the canary; the rest is never read.
inline u32 library_guard_block[8] = {0, 0, 0, 0, 0, 0x5a17c0deu, 0, 0};

inline u64 library_guard_desc(void)
{
	const u64 base = (unsigned long)library_guard_block;
	const u64 limit = sizeof(library_guard_block) - 1;
	// Present, ring 0, writable data, 32-bit, byte granularity.
	return (limit & 0xffff) | (base & 0xffffff) << 16 | 0x92ull << 40 | ((limit >> 16) & 0xf) << 48 |
	       0x4ull << 52 | (base >> 24) << 56;
}

// Loads the guard segment for the span of one library call. The selector
// is saved and restored with the task on a switch, so the call may sleep
// or move; every processor's table carries the entry (written again each
// time, since a processor brought up anew gets a fresh table).
struct library_gs_guard {
	unsigned int saved;
	library_gs_guard()
	{
		const u64 d = library_guard_desc();
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			cpu_gdt_table(cpu)->desc[GDT_ENTRY_LIBRARY_GUARD] = d;
		saved = read_gs_index();
		load_gs_index(LIBRARY_GUARD_SELECTOR);
	}
	~library_gs_guard() { load_gs_index(saved); }
	library_gs_guard(const library_gs_guard &) = delete;
	library_gs_guard &operator=(const library_gs_guard &) = delete;
};

} // namespace library_call

using library_call::library_gs_guard;
