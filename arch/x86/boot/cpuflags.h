// The processor record of the setup program: what CPUID and the flag tests
// tell about the processor, in the feature-word numbering kernbody uses.
#pragma once

#include <omvek/types.h>

#define NCAPINTS 22

// Feature words filled here.
#define CPUID_1_EDX 0
#define CPUID_8000_0001_EDX 1
#define CPUID_1_ECX 4
#define CPUID_8000_0001_ECX 6
#define CPUID_8000_001F_EBX 8
#define CPUID_7_ECX 16

#define X86_FEATURE_FPU (0 * 32 + 0)
#define X86_FEATURE_PAE (0 * 32 + 6)
#define X86_FEATURE_CX8 (0 * 32 + 8)
#define X86_FEATURE_CMOV (0 * 32 + 15)
#define X86_FEATURE_LM (1 * 32 + 29)
#define X86_FEATURE_SEV (8 * 32 + 4)

struct cpu_features {
	int level; // 3, 4, the CPUID family, or 64 with long mode
	int req_level;
	int family;
	int model;
	u32 flags[NCAPINTS];
};

extern cpu_features cpu;
// The vendor string of CPUID 0 (EBX, EDX, ECX).
extern u32 cpu_vendor[3];

static inline void set_cpu_flag(int nr) { cpu.flags[nr / 32] |= 1u << (nr % 32); }
static inline bool cpu_has(int nr) { return cpu.flags[nr / 32] & (1u << (nr % 32)); }

// Reads the processor's feature words, family and model into cpu.
void get_cpuflags();
