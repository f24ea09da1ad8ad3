// Shared declarations of bootcrate's 16-bit setup program.
//
// The program runs in real mode with DS = ES = SS = CS = the setup segment
// and is compiled as 16-bit code that uses 32-bit registers, so a plain
// pointer is an offset into that segment. Everything that touches the
// hardware (segment registers, other segments' memory, I/O ports, CPUID,
// model-specific registers, BIOS interrupts) goes through the primitives
// declared here; the host test programs supply stand-ins for them, which
// lets the logic files be compiled and tested on the build machine.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/bootparam.h>

#ifdef OMVEK_HOST_TEST
#include <string.h>
#else
// cpu_relax and cpuid_count are the kernel's own.
#include <asm/cpuid.h>
#include <asm/vdso/processor.h>
#endif

// Bytes kept free for the stack above the program (or above the heap end).
#define STACK_SIZE 0x400

#define X86_EFLAGS_CF 0x00000001
#define X86_EFLAGS_ZF 0x00000040
#define X86_EFLAGS_AC 0x00040000
#define X86_EFLAGS_ID 0x00200000

typedef u32 addr_t;

// The segment's own boot-parameter record, handed on to the 32-bit code.
extern struct boot_params boot_params;
// The setup header as the boot loader filled it in the loaded image.
extern "C" struct setup_header hdr;

// ---- Register block of BIOS calls -----------------------------------------
// The word order is the one the interrupt routine pops and pushes: the eight
// general registers in POPAL order, FS/GS, DS/ES and EFLAGS.
struct biosregs {
	union {
		struct {
			u32 edi, esi, ebp, _esp, ebx, edx, ecx, eax;
			u32 _fsgs, _dses, eflags;
		};
		struct {
			u16 di, hdi, si, hsi, bp, hbp, _sp, _hsp;
			u16 bx, hbx, dx, hdx, cx, hcx, ax, hax;
			u16 fs, gs, ds, es;
			u16 flags, hflags;
		};
		struct {
			u8 dil, dih, edi2, edi3, sil, sih, esi2, esi3;
			u8 bpl, bph, ebp2, ebp3, _spl, _sph, _esp2, _esp3;
			u8 bl, bh, ebx2, ebx3, dl, dh, edx2, edx3;
			u8 cl, ch, ecx2, ecx3, al, ah, eax2, eax3;
		};
	};
};
static_assert(sizeof(biosregs) == 44);
static_assert(__builtin_offsetof(biosregs, fs) == 32);
static_assert(__builtin_offsetof(biosregs, eflags) == 40);

extern "C" {
// Issues software interrupt int_no with the registers of *ireg and stores
// the registers and flags it returns into *oreg (which may be null).
void intcall(u8 int_no, const biosregs *ireg, biosregs *oreg);
// Enters 32-bit protected mode and jumps to entrypoint with ESI = bootparams.
__noreturn void protected_mode_jump(u32 entrypoint, u32 bootparams);
// The program's C entry, called from the header once the stack is set up.
__noreturn void setup_main();
}

// ---- Port I/O --------------------------------------------------------------
// Every port access goes through this table, so that an environment which
// cannot use the plain instructions can replace them.
struct port_io_ops {
	u8 (*f_inb)(u16 port);
	void (*f_outb)(u8 v, u16 port);
	void (*f_outw)(u16 v, u16 port);
};
extern port_io_ops pio_ops;
// Installs the plain IN/OUT instructions into pio_ops.
void init_default_io_ops();

static inline u8 inb(u16 port) { return pio_ops.f_inb(port); }
static inline void outb(u8 v, u16 port) { pio_ops.f_outb(v, port); }
static inline void outw(u16 v, u16 port) { pio_ops.f_outw(v, port); }
// A write to the unused POST port takes about a microsecond on any PC.
static inline void io_delay() { outb(0, 0x80); }

#ifndef OMVEK_HOST_TEST
// ---- Segments and far memory ----------------------------------------------
static inline u16 ds()
{
	u16 seg;
	asm("movw %%ds,%0" : "=rm"(seg));
	return seg;
}
static inline u16 fs()
{
	u16 seg;
	asm volatile("movw %%fs,%0" : "=rm"(seg));
	return seg;
}
static inline u16 gs()
{
	u16 seg;
	asm volatile("movw %%gs,%0" : "=rm"(seg));
	return seg;
}
static inline void set_fs(u16 seg) { asm volatile("movw %0,%%fs" : : "rm"(seg)); }
static inline void set_gs(u16 seg) { asm volatile("movw %0,%%gs" : : "rm"(seg)); }

static inline u8 rdfs8(addr_t addr)
{
	u8 v;
	asm volatile("movb %%fs:(%1),%0" : "=q"(v) : "r"(addr) : "memory");
	return v;
}
static inline u16 rdfs16(addr_t addr)
{
	u16 v;
	asm volatile("movw %%fs:(%1),%0" : "=r"(v) : "r"(addr) : "memory");
	return v;
}
static inline u32 rdfs32(addr_t addr)
{
	u32 v;
	asm volatile("movl %%fs:(%1),%0" : "=r"(v) : "r"(addr) : "memory");
	return v;
}
static inline void wrfs16(u16 v, addr_t addr)
{
	asm volatile("movw %0,%%fs:(%1)" : : "r"(v), "r"(addr) : "memory");
}
static inline void wrfs32(u32 v, addr_t addr)
{
	asm volatile("movl %0,%%fs:(%1)" : : "r"(v), "r"(addr) : "memory");
}
static inline u32 rdgs32(addr_t addr)
{
	u32 v;
	asm volatile("movl %%gs:(%1),%0" : "=r"(v) : "r"(addr) : "memory");
	return v;
}

// ---- Processor -------------------------------------------------------------
static inline void rdmsr(u32 msr, u32 *lo, u32 *hi)
{
	asm volatile("rdmsr" : "=a"(*lo), "=d"(*hi) : "c"(msr));
}
static inline void wrmsr(u32 msr, u32 lo, u32 hi)
{
	asm volatile("wrmsr" : : "c"(msr), "a"(lo), "d"(hi) : "memory");
}
// Whether the EFLAGS bits in mask can be toggled (tells 386, 486 and
// CPUID-capable processors apart).
bool has_eflag(u32 mask);
// Whether a working x87 coprocessor answers.
bool has_fpu();

// Stops the processor for good.
extern "C" __noreturn void die();
#else
// Host test programs define these over a simulated machine.
u16 ds();
u16 fs();
u16 gs();
void set_fs(u16 seg);
void set_gs(u16 seg);
u8 rdfs8(addr_t addr);
u16 rdfs16(addr_t addr);
u32 rdfs32(addr_t addr);
void wrfs16(u16 v, addr_t addr);
void wrfs32(u32 v, addr_t addr);
u32 rdgs32(addr_t addr);
void cpu_relax();
void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx);
void rdmsr(u32 msr, u32 *lo, u32 *hi);
void wrmsr(u32 msr, u32 lo, u32 hi);
bool has_eflag(u32 mask);
bool has_fpu();
extern "C" __noreturn void die();
#endif

// ---- Heap --------------------------------------------------------------------
// A bump allocator between the end of the program and heap_end; it is never
// freed, only reset.
extern char *HEAP;
extern char *heap_end;
extern "C" char _end[];

static inline char *__get_heap(size_t size, size_t align, size_t n)
{
	HEAP = (char *)(((size_t)HEAP + (align - 1)) & ~(align - 1));
	char *p = HEAP;
	HEAP += size * n;
	return p;
}
#define GET_HEAP(type, n) ((type *)__get_heap(sizeof(type), __alignof__(type), (n)))

static inline bool heap_free(size_t n) { return (int)(heap_end - HEAP) >= (int)n; }

// ---- Strings (the program's own copies; the host tests use the C library) --
#ifndef OMVEK_HOST_TEST
extern "C" {
void *memcpy(void *dst, const void *src, size_t len);
void *memset(void *dst, int c, size_t len);
int memcmp(const void *a, const void *b, size_t len);
size_t strlen(const char *s);
size_t strnlen(const char *s, size_t maxlen);
int strcmp(const char *a, const char *b);
int strncmp(const char *a, const char *b, size_t n);
}
#endif
// Number with base 0 meaning "0x" hex, leading 0 octal, else decimal; *endp
// (if given) is left at the first character not used.
unsigned long boot_strtoul(const char *cp, char **endp, unsigned int base);

// ---- Console -----------------------------------------------------------------
extern int early_serial_base;
void boot_putchar(int ch);
void boot_puts(const char *s);
int boot_getchar();
void kbd_flush();
// Waits for a key for 30 changes of the clock's seconds; 0 on time-out.
int getchar_timeout();
__printf(3, 0) int boot_vsnprintf(char *buf, size_t size, const char *fmt, va_list args);
__printf(3, 4) int boot_snprintf(char *buf, size_t size, const char *fmt, ...);
__printf(1, 2) int boot_printf(const char *fmt, ...);
// Sets up the serial console from "earlyprintk=" or "console=".
void console_init();

// ---- Command line ------------------------------------------------------------
int __cmdline_find_option(u32 cmdline_ptr, const char *option, char *buffer, int bufsize);
int __cmdline_find_option_bool(u32 cmdline_ptr, const char *option);

// Value of option=... on the boot command line: its full length, -1 when
// it is absent or the command line cannot be read.
static inline int cmdline_find_option(const char *option, char *buffer, int bufsize)
{
	u32 cmd_line_ptr = boot_params.hdr.cmd_line_ptr;
	// The command line is read through a segment register: beyond 1 MiB
	// real mode cannot reach it.
	if (cmd_line_ptr >= 0x100000)
		return -1;
	return __cmdline_find_option(cmd_line_ptr, option, buffer, bufsize);
}
// Whether the command line holds the word; a command line the program
// cannot read counts as holding it, so that nothing the user may have
// asked for is refused.
static inline bool cmdline_has_flag(const char *option)
{
	u32 cmd_line_ptr = boot_params.hdr.cmd_line_ptr;
	if (cmd_line_ptr >= 0x100000)
		return true;
	return __cmdline_find_option_bool(cmd_line_ptr, option) > 0;
}

// ---- Steps of the main sequence -----------------------------------------------
void initregs(biosregs *regs);
// 0 when the processor can run the kernel; otherwise prints why and fails.
int validate_cpu();
void detect_memory();
// Bytes from its load address that the 32-bit part occupies while it runs,
// before it can look at the memory map itself (header.S).
extern "C" const u32 code32_run_size;
// Stops with the decompressor's not-enough-memory message when the e820 map
// shows that the 32-bit part would not even fit.
void check_memory_for_decompressor();
int enable_a20();
void set_video();
__noreturn void go_to_protected_mode();
