// Model-specific registers and the time-stamp counter.
#pragma once

#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <asm/extable.h>

#define MSR_IA32_TSC 0x00000010
#define MSR_IA32_PLATFORM_ID 0x00000017
#define MSR_PPIN_CTL 0x0000004e
#define MSR_PPIN 0x0000004f
#define MSR_IA32_UCODE_WRITE 0x00000079
#define MSR_IA32_UCODE_REV 0x0000008b
#define MSR_IA32_ARCH_CAPABILITIES 0x0000010a
#define MSR_IA32_BBL_CR_CTL 0x00000119
#define MSR_IA32_SYSENTER_CS 0x00000174
#define MSR_IA32_SYSENTER_ESP 0x00000175
#define MSR_IA32_SYSENTER_EIP 0x00000176
#define MSR_IA32_MISC_ENABLE 0x000001a0
#define MSR_IA32_DEBUGCTLMSR 0x000001d9
#define DEBUGCTLMSR_BTF (1ul << 1) // single-step on branches
#define MSR_MISC_FEATURES_ENABLES 0x00000140
#define MSR_MISC_FEATURES_ENABLES_CPUID_FAULT (1ull << 0)
#define MSR_TSC_AUX 0xc0000103
#define MSR_AMD_PPIN_CTL 0xc00102f0
#define MSR_AMD_PPIN 0xc00102f1

static __always_inline u64 native_read_msr(u32 msr)
{
	u32 lo, hi;
	__asm__ __volatile__("rdmsr" : "=a"(lo), "=d"(hi) : "c"(msr));
	return lo | (u64)hi << 32;
}

static __always_inline void native_write_msr(u32 msr, u32 lo, u32 hi)
{
	__asm__ __volatile__("wrmsr" : : "c"(msr), "a"(lo), "d"(hi) : "memory");
}

// Guarded accesses: a fault at the instruction continues at the fix-up
// through the exception table and yields -EIO (and zeros for a read).
static __always_inline int native_read_msr_safe(u32 msr, u64 *val)
{
	u32 lo, hi;
	int err;
	__asm__ __volatile__("1:	rdmsr\n"
			     "	xorl %[err], %[err]\n"
			     "2:\n"
			     "	.pushsection .fixup, \"ax\"\n"
			     "3:	movl %[fault], %[err]\n"
			     "	xorl %%eax, %%eax\n"
			     "	xorl %%edx, %%edx\n"
			     "	jmp 2b\n"
			     "	.popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : [err] "=r"(err), "=a"(lo), "=d"(hi)
			     : "c"(msr), [fault] "i"(-EIO));
	*val = lo | (u64)hi << 32;
	return err;
}

static __always_inline int native_write_msr_safe(u32 msr, u32 lo, u32 hi)
{
	int err;
	__asm__ __volatile__("1:	wrmsr\n"
			     "	xorl %[err], %[err]\n"
			     "2:\n"
			     "	.pushsection .fixup, \"ax\"\n"
			     "3:	movl %[fault], %[err]\n"
			     "	jmp 2b\n"
			     "	.popsection\n"
			     _ASM_EXTABLE(1b, 3b)
			     : [err] "=r"(err)
			     : "c"(msr), "a"(lo), "d"(hi), [fault] "i"(-EIO)
			     : "memory");
	return err;
}

#define rdmsr(msr, lo, hi) do { \
	u64 __val = native_read_msr(msr); \
	(lo) = (u32)__val; \
	(hi) = (u32)(__val >> 32); \
} while (0)
#define rdmsrl(msr, val) ((val) = native_read_msr(msr))
#define wrmsr(msr, lo, hi) native_write_msr((msr), (lo), (hi))
static inline void wrmsrl(u32 msr, u64 val) { native_write_msr(msr, (u32)val, (u32)(val >> 32)); }

static inline int rdmsrl_safe(u32 msr, u64 *val) { return native_read_msr_safe(msr, val); }
static inline int wrmsr_safe(u32 msr, u32 lo, u32 hi) { return native_write_msr_safe(msr, lo, hi); }
static inline int wrmsrl_safe(u32 msr, u64 val) { return native_write_msr_safe(msr, (u32)val, (u32)(val >> 32)); }
#define rdmsr_safe(msr, lo, hi) ({ \
	u64 __val; \
	int __err = native_read_msr_safe((msr), &__val); \
	*(lo) = (u32)__val; \
	*(hi) = (u32)(__val >> 32); \
	__err; \
})

static __always_inline u64 rdtsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return lo | (u64)hi << 32;
}

#include <asm/cpufeature.h>

// Reads the counter only after every earlier instruction has completed, where
// the processor makes LFENCE order RDTSC.
static __always_inline u64 rdtsc_ordered(void)
{
	if (boot_cpu_has(cap_lfence_rdtsc))
		__asm__ __volatile__("lfence" ::: "memory");
	return rdtsc();
}

// --- Accesses on other processors (arch/x86/lib/msr-smp.cc) ---------------

struct cpumask;

// One {low, high} pair per processor, for the mask variants.
struct msr {
	union {
		struct {
			u32 l;
			u32 h;
		};
		u64 q;
	};
};
static_assert(sizeof(msr) == 8);

// What the access on the target gets and gives back.
struct msr_call_record {
	u32 msr_no;
	msr reg;
	msr *msrs; // per-processor array of the mask variants, else null
	int err;
};

// Written in assembly.
extern "C" {
// Register block of the full-register accesses: EAX, ECX, EDX, EBX, (ESP,
// untouched), EBP, ESI, EDI. 0, or -EIO when the instruction faulted; the
// block holds the registers after the instruction either way.
[[nodiscard]] int rdmsr_safe_regs(u32 regs[8]);
[[nodiscard]] int wrmsr_safe_regs(u32 regs[8]);
}

// Each runs the access on processor cpu and waits for it; the result is
// the cross-processor call's error, or (safe forms) the access's 0 or -EIO.
int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
[[nodiscard]] int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h);
[[nodiscard]] int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q);
[[nodiscard]] int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h);
[[nodiscard]] int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q);
[[nodiscard]] int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);
[[nodiscard]] int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8]);

// The access on every processor of mask, each with its own slot of msrs
// (indexed by processor number); the caller's own runs first, directly.
void rdmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs);
void wrmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs);
// A per-processor array for the mask variants, or null (with a warning).
msr *msrs_alloc(void);
void msrs_free(msr *msrs);

// Write back and invalidate the caches of one or of every online processor.
int wbinvd_on_cpu(int cpu);
int wbinvd_on_all_cpus(void);

// On this processor: set or clear one bit (0..63). 1 when the register
// changed, 0 when the bit already had the value, -EINVAL for a bit above
// 63, or the safe access's error.
[[nodiscard]] int msr_set_bit(u32 msr_no, u8 bit);
[[nodiscard]] int msr_clear_bit(u32 msr_no, u8 bit);
// Safe read; *value is written only on success.
[[nodiscard]] int msr_read(u32 msr_no, u64 *value);
