// A simulated real-mode PC for the setup program's host tests: the first
// megabyte and a bit of memory reached through FS and GS, a BIOS whose
// interrupt services the test scripts, I/O ports, CPUID and MSRs. Include it
// (once per test program) after <gtest/gtest.h> and before the setup sources.
#pragma once

#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "arch/x86/boot/boot.h"

// ---- Memory and segments ------------------------------------------------------
namespace fake {

constexpr u32 mem_size = 0x110000; // up to FFFF:FFFF
inline std::vector<u8> mem(mem_size);
inline u16 fs_seg, gs_seg;
inline u16 ds_seg = 0x1000;
inline bool a20_enabled = true;

inline u32 linear(u16 seg, addr_t off)
{
	// An offset past the segment limit faults in real mode: the setup
	// program must never produce one.
	EXPECT_LT(off, 0x10000u) << "access beyond the 64 KiB segment window";
	u32 lin = ((u32)seg << 4) + (off & 0xffff);
	if (!a20_enabled)
		lin &= 0xfffff;
	return lin;
}

// Places a string (with its terminator) at a linear address.
inline void put_string(u32 lin, const std::string &s)
{
	memcpy(&mem[lin], s.c_str(), s.size() + 1);
}

// ---- BIOS ------------------------------------------------------------------------
using bios_handler = std::function<void(u8 int_no, const biosregs &in, biosregs &out)>;
inline bios_handler bios;
inline std::string screen; // what went through the teletype service

// ---- Ports -----------------------------------------------------------------------
inline std::vector<std::pair<u16, u8>> port_writes; // port 0x80 delays left out
inline std::function<u8(u16)> port_read = [](u16) -> u8 { return 0xff; };
inline std::function<void(u16, u8)> port_written = [](u16, u8) {};

inline u8 f_inb(u16 port) { return port_read(port); }
inline void f_outb(u8 v, u16 port)
{
	if (port == 0x80)
		return;
	port_writes.push_back({ port, v });
	port_written(port, v);
}
inline void f_outw(u16 v, u16 port)
{
	f_outb(v & 0xff, port);
	f_outb(v >> 8, port + 1);
}

// ---- Processor -------------------------------------------------------------------
struct cpuid_regs {
	u32 a, b, c, d;
};
inline std::map<u32, cpuid_regs> cpuid_leaves; // leaf -> answer (subleaf 0)
inline u32 toggleable_eflags;                   // EFLAGS bits that can be toggled
inline bool fpu_present = true;
inline std::map<u32, u64> msrs;
inline std::vector<std::pair<u32, u64>> msr_writes;
// Called after every MSR write, e.g. to make a vendor switch change CPUID.
inline std::function<void(u32, u64)> on_wrmsr = [](u32, u64) {};

struct died {};

// Resets the whole machine to a quiet PC: no BIOS services, idle ports.
inline void reset()
{
	std::fill(mem.begin(), mem.end(), 0);
	fs_seg = gs_seg = 0;
	a20_enabled = true;
	screen.clear();
	bios = [](u8, const biosregs &in, biosregs &out) {
		out = in;
		out.eflags |= X86_EFLAGS_CF; // unsupported
	};
	port_writes.clear();
	port_read = [](u16) -> u8 { return 0xff; };
	port_written = [](u16, u8) {};
	cpuid_leaves.clear();
	toggleable_eflags = 0;
	fpu_present = true;
	msrs.clear();
	msr_writes.clear();
	on_wrmsr = [](u32, u64) {};
	pio_ops.f_inb = f_inb;
	pio_ops.f_outb = f_outb;
	pio_ops.f_outw = f_outw;
}

} // namespace fake

// ---- The primitives the setup program expects ----------------------------------
u16 ds() { return fake::ds_seg; }
u16 fs() { return fake::fs_seg; }
u16 gs() { return fake::gs_seg; }
void set_fs(u16 seg) { fake::fs_seg = seg; }
void set_gs(u16 seg) { fake::gs_seg = seg; }
u8 rdfs8(addr_t addr) { return fake::mem[fake::linear(fake::fs_seg, addr)]; }
u16 rdfs16(addr_t addr)
{
	u16 v;
	memcpy(&v, &fake::mem[fake::linear(fake::fs_seg, addr)], 2);
	return v;
}
u32 rdfs32(addr_t addr)
{
	u32 v;
	memcpy(&v, &fake::mem[fake::linear(fake::fs_seg, addr)], 4);
	return v;
}
void wrfs16(u16 v, addr_t addr) { memcpy(&fake::mem[fake::linear(fake::fs_seg, addr)], &v, 2); }
void wrfs32(u32 v, addr_t addr) { memcpy(&fake::mem[fake::linear(fake::fs_seg, addr)], &v, 4); }
u32 rdgs32(addr_t addr)
{
	u32 v;
	memcpy(&v, &fake::mem[fake::linear(fake::gs_seg, addr)], 4);
	return v;
}
void cpu_relax() {}

void cpuid_count(u32 leaf, u32 subleaf, u32 *a, u32 *b, u32 *c, u32 *d)
{
	fake::cpuid_regs r = { 0, 0, 0, 0 };
	auto it = fake::cpuid_leaves.find(leaf);
	if (it != fake::cpuid_leaves.end())
		r = it->second;
	*a = r.a;
	*b = r.b;
	*c = r.c;
	*d = r.d;
}

void rdmsr(u32 msr, u32 *lo, u32 *hi)
{
	u64 v = fake::msrs[msr];
	*lo = (u32)v;
	*hi = (u32)(v >> 32);
}

void wrmsr(u32 msr, u32 lo, u32 hi)
{
	u64 v = ((u64)hi << 32) | lo;
	fake::msrs[msr] = v;
	fake::msr_writes.push_back({ msr, v });
	fake::on_wrmsr(msr, v);
}

bool has_eflag(u32 mask) { return (fake::toggleable_eflags & mask) == mask; }
bool has_fpu() { return fake::fpu_present; }

extern "C" void die() { throw fake::died{}; }

extern "C" void intcall(u8 int_no, const biosregs *ireg, biosregs *oreg)
{
	biosregs out;
	if (int_no == 0x10 && ireg->ah == 0x0e)
		fake::screen += (char)ireg->al;
	fake::bios(int_no, *ireg, out);
	if (oreg)
		*oreg = out;
}

// ---- Globals of the setup program's main file ----------------------------------
struct boot_params boot_params;
extern "C" struct setup_header hdr;
struct setup_header hdr;
port_io_ops pio_ops;
static char host_heap[16384];
char *HEAP = host_heap;
char *heap_end = host_heap + sizeof(host_heap);

// Empties the record and the heap; the command line pointer is left to the test.
inline void reset_setup_state()
{
	fake::reset();
	memset(&boot_params, 0, sizeof(boot_params));
	HEAP = host_heap;
	heap_end = host_heap + sizeof(host_heap);
}
