// The CPUID instruction and the test for its presence.
#pragma once

#include <omvek/compiler.h>

// Register indexes of a CPUID result, as the scattered-feature table names
// them.
enum cpuid_regs_idx : u8 {
	CPUID_EAX = 0,
	CPUID_EBX,
	CPUID_ECX,
	CPUID_EDX,
};

static __always_inline void native_cpuid(u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	__asm__ __volatile__("cpuid"
			     : "=a"(*eax), "=b"(*ebx), "=c"(*ecx), "=d"(*edx)
			     : "0"(*eax), "2"(*ecx)
			     : "memory");
}

// Leaf `op`, sub-leaf 0.
static inline void cpuid(u32 op, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = 0;
	native_cpuid(eax, ebx, ecx, edx);
}

static inline void cpuid_count(u32 op, u32 count, u32 *eax, u32 *ebx, u32 *ecx, u32 *edx)
{
	*eax = op;
	*ecx = count;
	native_cpuid(eax, ebx, ecx, edx);
}

static inline u32 cpuid_eax(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return a;
}
static inline u32 cpuid_ebx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return b;
}
static inline u32 cpuid_ecx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return c;
}
static inline u32 cpuid_edx(u32 op)
{
	u32 a, b, c, d;
	cpuid(op, &a, &b, &c, &d);
	return d;
}

// Whether the given EFLAGS bits can be toggled; the flags are restored.
static inline bool flag_is_changeable_p(u32 flag)
{
	u32 f1, f2;
	__asm__ __volatile__("pushfl\n\t"
			     "pushfl\n\t"
			     "popl %0\n\t"
			     "movl %0, %1\n\t"
			     "xorl %2, %0\n\t"
			     "pushl %0\n\t"
			     "popfl\n\t"
			     "pushfl\n\t"
			     "popl %0\n\t"
			     "popfl\n\t"
			     : "=&r"(f1), "=&r"(f2)
			     : "ir"(flag));
	return ((f1 ^ f2) & flag) != 0;
}

// CPUID exists when the ID flag (EFLAGS bit 21) can be toggled.
static inline bool have_cpuid_p(void) { return flag_is_changeable_p(0x00200000); }

// Processor signature (CPUID 1 EAX) decoding: the family adds the extended
// family for family 0xf, the model adds the extended model from family 6 on.
unsigned int x86_family(unsigned int sig);
unsigned int x86_model(unsigned int sig);
unsigned int x86_stepping(unsigned int sig);
