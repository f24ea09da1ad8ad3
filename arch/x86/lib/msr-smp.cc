// Model-specific registers of other processors, reached through
// cross-processor calls, and single-bit changes on this one.
#include <asm/msr.h>
#include <omvek/smp.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/slab.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <omvek/errno.h>

static void __rdmsr_on_cpu(void *info)
{
	msr_call_record *rv = (msr_call_record *)info;
	msr *reg = rv->msrs ? &rv->msrs[smp_processor_id()] : &rv->reg;
	rdmsr(rv->msr_no, reg->l, reg->h);
}

static void __wrmsr_on_cpu(void *info)
{
	msr_call_record *rv = (msr_call_record *)info;
	msr *reg = rv->msrs ? &rv->msrs[smp_processor_id()] : &rv->reg;
	wrmsr(rv->msr_no, reg->l, reg->h);
}

int rdmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single((int)cpu, __rdmsr_on_cpu, &rv, 1);
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single((int)cpu, __rdmsr_on_cpu, &rv, 1);
	*q = rv.reg.q;
	return err;
}

int wrmsr_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	return smp_call_function_single((int)cpu, __wrmsr_on_cpu, &rv, 1);
}

int wrmsrl_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	rv.reg.q = q;
	return smp_call_function_single((int)cpu, __wrmsr_on_cpu, &rv, 1);
}

static void __rwmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs, smp_call_func_t func)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	rv.msrs = msrs;

	__preempt_count_add(PREEMPT_OFFSET);
	unsigned int this_cpu = smp_processor_id();
	if (cpumask_test_cpu(this_cpu, mask))
		func(&rv);
	smp_call_function_many(mask, func, &rv, true);
	__preempt_count_sub(PREEMPT_OFFSET);
}

void rdmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __rdmsr_on_cpu);
}

void wrmsr_on_cpus(const cpumask *mask, u32 msr_no, msr *msrs)
{
	__rwmsr_on_cpus(mask, msr_no, msrs, __wrmsr_on_cpu);
}

msr *msrs_alloc(void)
{
	msr *msrs = (msr *)kcalloc(NR_CPUS, sizeof(msr), GFP_KERNEL);
	if (!msrs)
		pr_warn("%s: error allocating msrs\n", __func__);
	return msrs;
}

void msrs_free(msr *msrs)
{
	kfree(msrs);
}

static void __rdmsr_safe_on_cpu(void *info)
{
	msr_call_record *rv = (msr_call_record *)info;
	rv->err = rdmsr_safe(rv->msr_no, &rv->reg.l, &rv->reg.h);
}

static void __wrmsr_safe_on_cpu(void *info)
{
	msr_call_record *rv = (msr_call_record *)info;
	rv->err = wrmsr_safe(rv->msr_no, rv->reg.l, rv->reg.h);
}

// The read is sent asynchronously and the caller waits for the target to
// report back.
// stand-in(kernel/sched): the asynchronous call with a completion the
// caller sleeps on; a waiting call gives the same result.
int rdmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 *l, u32 *h)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	int err = smp_call_function_single((int)cpu, __rdmsr_safe_on_cpu, &rv, 1);
	if (!err)
		err = rv.err;
	*l = rv.reg.l;
	*h = rv.reg.h;
	return err;
}

int rdmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 *q)
{
	u32 low, high;
	int err = rdmsr_safe_on_cpu(cpu, msr_no, &low, &high);
	*q = (u64)high << 32 | low;
	return err;
}

int wrmsr_safe_on_cpu(unsigned int cpu, u32 msr_no, u32 l, u32 h)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	rv.reg.l = l;
	rv.reg.h = h;
	int err = smp_call_function_single((int)cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsrl_safe_on_cpu(unsigned int cpu, u32 msr_no, u64 q)
{
	msr_call_record rv = {};
	rv.msr_no = msr_no;
	rv.reg.q = q;
	int err = smp_call_function_single((int)cpu, __wrmsr_safe_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

struct msr_regs_info {
	u32 *regs;
	int err;
};

static void __rdmsr_safe_regs_on_cpu(void *info)
{
	msr_regs_info *rv = (msr_regs_info *)info;
	rv->err = rdmsr_safe_regs(rv->regs);
}

static void __wrmsr_safe_regs_on_cpu(void *info)
{
	msr_regs_info *rv = (msr_regs_info *)info;
	rv->err = wrmsr_safe_regs(rv->regs);
}

int rdmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single((int)cpu, __rdmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

int wrmsr_safe_regs_on_cpu(unsigned int cpu, u32 regs[8])
{
	msr_regs_info rv = {regs, -EIO};
	int err = smp_call_function_single((int)cpu, __wrmsr_safe_regs_on_cpu, &rv, 1);
	return err ? err : rv.err;
}

static void __wbinvd(void *)
{
	__asm__ __volatile__("wbinvd" ::: "memory");
}

int wbinvd_on_cpu(int cpu)
{
	return smp_call_function_single(cpu, __wbinvd, nullptr, 1);
}

int wbinvd_on_all_cpus(void)
{
	on_each_cpu(__wbinvd, nullptr, 1);
	return 0;
}

int msr_read(u32 msr_no, u64 *value)
{
	u64 v;
	int err = rdmsrl_safe(msr_no, &v);
	if (!err)
		*value = v;
	return err;
}

static int __flip_bit(u32 msr_no, u8 bit, bool set)
{
	if (bit > 63)
		return -EINVAL;
	u64 old;
	int err = msr_read(msr_no, &old);
	if (err)
		return err;
	u64 m = 1ull << bit;
	u64 val = set ? old | m : old & ~m;
	if (val == old)
		return 0;
	err = wrmsrl_safe(msr_no, val);
	return err ? err : 1;
}

int msr_set_bit(u32 msr_no, u8 bit)
{
	return __flip_bit(msr_no, bit, true);
}

int msr_clear_bit(u32 msr_no, u8 bit)
{
	return __flip_bit(msr_no, bit, false);
}
