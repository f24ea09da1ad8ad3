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
