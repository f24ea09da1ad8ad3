// The FPU save and load instructions, chosen by the processor's features.
#pragma once

#include <omvek/compiler.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/fpu/types.h>

static inline bool use_xsave(void) { return boot_cpu_has(cap_xsave); }
static inline bool use_fxsr(void) { return boot_cpu_has(cap_fxsr); }
static inline bool use_xsaves(void) { return boot_cpu_has(cap_xsaves); }
static inline bool use_compacted(void) { return boot_cpu_has(cap_xcompacted); }

static inline void fxsave(fxregs_state *fx)
{
	__asm__ __volatile__("fxsave %[fx]" : [fx] "=m"(*fx));
}

// A load of a task's image that faults resets the registers instead (the
// fix-up), so that nothing of a bad image survives.
static inline void fxrstor(const fxregs_state *fx)
{
	__asm__ __volatile__("1:	fxrstor %[fx]\n"
			     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FPU_RESTORE)
			     : : [fx] "m"(*fx));
}

// FNSAVE also reinitialises the unit, so the image is loaded back.
static inline void fnsave(fregs_state *fs)
{
	__asm__ __volatile__("fnsave %[fs]; fwait" : [fs] "=m"(*fs));
}

static inline void frstor(const fregs_state *fs)
{
	__asm__ __volatile__("1:	frstor %[fs]\n"
			     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FPU_RESTORE)
			     : : [fs] "m"(*fs));
}

// The XSAVE family: XSAVES or XSAVEC write the compacted format, XSAVEOPT
// skips unmodified components, plain XSAVE is the fallback.
static inline void os_xsave(xregs_state *xs, u64 mask)
{
	u32 lo = (u32)mask, hi = (u32)(mask >> 32);
	if (use_xsaves())
		__asm__ __volatile__("xsaves %[xs]" : [xs] "+m"(*xs) : "a"(lo), "d"(hi) : "memory");
	else if (use_compacted())
		__asm__ __volatile__("xsavec %[xs]" : [xs] "+m"(*xs) : "a"(lo), "d"(hi) : "memory");
	else if (boot_cpu_has(cap_xsaveopt))
		__asm__ __volatile__("xsaveopt %[xs]" : [xs] "+m"(*xs) : "a"(lo), "d"(hi) : "memory");
	else
		__asm__ __volatile__("xsave %[xs]" : [xs] "+m"(*xs) : "a"(lo), "d"(hi) : "memory");
}

static inline void os_xrstor(const xregs_state *xs, u64 mask)
{
	u32 lo = (u32)mask, hi = (u32)(mask >> 32);
	if (use_xsaves())
		__asm__ __volatile__("1:	xrstors %[xs]\n"
				     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FPU_RESTORE)
				     : : [xs] "m"(*xs), "a"(lo), "d"(hi) : "memory");
	else
		__asm__ __volatile__("1:	xrstor %[xs]\n"
				     "2:\n" _ASM_EXTABLE_TYPE(1b, 2b, EX_TYPE_FPU_RESTORE)
				     : : [xs] "m"(*xs), "a"(lo), "d"(hi) : "memory");
}

static inline void xsetbv(u32 index, u64 value)
{
	__asm__ __volatile__("xsetbv" : : "c"(index), "a"((u32)value), "d"((u32)(value >> 32)) : "memory");
}

static inline u64 xgetbv(u32 index)
{
	u32 lo, hi;
	__asm__ __volatile__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(index));
	return lo | (u64)hi << 32;
}

static inline void ldmxcsr(u32 v)
{
	__asm__ __volatile__("ldmxcsr %[v]" : : [v] "m"(v));
}

#define X86_CR0_EM 0x00000004ul
#define X86_CR0_TS 0x00000008ul
#define X86_CR4_OSFXSR 0x00000200ul
#define X86_CR4_OSXMMEXCPT 0x00000400ul
#define X86_CR4_OSXSAVE 0x00040000ul
#define XCR_XFEATURE_ENABLED_MASK 0
