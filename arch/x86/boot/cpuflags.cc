// Feature detection: the flag tests, the FPU probe and the CPUID leaves the
// processor check needs.
#include "boot.h"
#include "cpuflags.h"

cpu_features cpu;
u32 cpu_vendor[3];

void get_cpuflags()
{
	u32 max_level, max_ext_level, tfms, eax, ebx, ecx, edx;

	if (has_fpu())
		set_cpu_flag(X86_FEATURE_FPU);

	if (!has_eflag(X86_EFLAGS_ID))
		return;

	cpuid_count(0, 0, &max_level, &cpu_vendor[0], &cpu_vendor[2], &cpu_vendor[1]);

	if (max_level >= 0x00000001 && max_level <= 0x0000ffff) {
		cpuid_count(1, 0, &tfms, &ebx, &cpu.flags[CPUID_1_ECX], &cpu.flags[CPUID_1_EDX]);
		cpu.level = (tfms >> 8) & 15;
		cpu.family = cpu.level;
		cpu.model = (tfms >> 4) & 15;
		if (cpu.level >= 6)
			cpu.model += ((tfms >> 16) & 0xf) << 4;
	}

	if (max_level >= 0x00000007)
		cpuid_count(7, 0, &eax, &ebx, &cpu.flags[CPUID_7_ECX], &edx);

	cpuid_count(0x80000000, 0, &max_ext_level, &ebx, &ecx, &edx);
	if (max_ext_level >= 0x80000001 && max_ext_level <= 0x8000ffff)
		cpuid_count(0x80000001, 0, &eax, &ebx, &cpu.flags[CPUID_8000_0001_ECX],
			    &cpu.flags[CPUID_8000_0001_EDX]);

	if (max_ext_level >= 0x8000001f && max_ext_level <= 0x8000ffff) {
		cpuid_count(0x8000001f, 0, &eax, &ebx, &ecx, &edx);
		if (ebx & (1u << 31))
			set_cpu_flag(X86_FEATURE_SEV);
	}
}

#ifndef OMVEK_HOST_TEST
bool has_eflag(u32 mask)
{
	u32 f0, f1;

	asm volatile("pushfl\n\t"
		     "pushfl\n\t"
		     "popl %0\n\t"
		     "movl %0,%1\n\t"
		     "xorl %2,%1\n\t"
		     "pushl %1\n\t"
		     "popfl\n\t"
		     "pushfl\n\t"
		     "popl %1\n\t"
		     "popfl"
		     : "=&r"(f0), "=&r"(f1)
		     : "ri"(mask));
	return (f0 ^ f1) & mask;
}

bool has_fpu()
{
	u16 fcw = 0xffff, fsw = 0xffff;
	u32 cr0;

	// With emulation or task-switched set, FNINIT would trap instead of
	// telling us whether a coprocessor is there.
	asm volatile("movl %%cr0,%0" : "=r"(cr0));
	if (cr0 & 0xc) {
		cr0 &= ~0xcu;
		asm volatile("movl %0,%%cr0" : : "r"(cr0));
	}
	asm volatile("fninit ; fnstsw %0 ; fnstcw %1" : "+m"(fsw), "+m"(fcw));
	return fsw == 0 && (fcw & 0x103f) == 0x003f;
}
#endif
