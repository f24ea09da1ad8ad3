// Per-CPU counters. An update touches only the processor's own slot until
// the slot reaches the batch; then the slot is folded into the shared total
// under the counter's lock.
#include <omvek/percpu_counter.h>
#include <omvek/percpu.h>
#include <omvek/slab.h>
#include <omvek/irqflags.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/cpu.h>
#include <omvek/cpuhotplug.h>

int percpu_counter_batch = 32;

static LIST_HEAD(percpu_counters);
static DEFINE_SPINLOCK(percpu_counters_lock);

int __percpu_counter_init_many(percpu_counter *fbc, s64 amount, gfp_t gfp, u32 nr_counters, lock_class_key *key)
{
	// One per-CPU array holds the slots of all the counters.
	auto *slots = (s32 *)__alloc_percpu_gfp((size_t)nr_counters * sizeof(s32), __alignof__(s32), gfp & ~__GFP_ZERO);
	if (!slots) {
		fbc[0].counters = nullptr;
		return -ENOMEM;
	}
	for (u32 i = 0; i < nr_counters; i++) {
		spin_lock_init(&fbc[i].lock);
		fbc[i].count = amount;
		fbc[i].counters = slots + i;
		INIT_LIST_HEAD(&fbc[i].list);
	}
	unsigned long flags;
	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_add(&fbc[i].list, &percpu_counters);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

void percpu_counter_destroy_many(percpu_counter *fbc, u32 nr_counters)
{
	if (WARN_ON_ONCE(!fbc))
		return;
	if (!fbc[0].counters)
		return;
	unsigned long flags;
	spin_lock_irqsave(&percpu_counters_lock, flags);
	for (u32 i = 0; i < nr_counters; i++)
		list_del(&fbc[i].list);
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	free_percpu(fbc[0].counters);
	for (u32 i = 0; i < nr_counters; i++)
		fbc[i].counters = nullptr;
}

void percpu_counter_set(percpu_counter *fbc, s64 amount)
{
	unsigned long flags;
	spin_lock_irqsave(&fbc->lock, flags);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*per_cpu_ptr(fbc->counters, cpu) = 0;
	fbc->count = amount;
	spin_unlock_irqrestore(&fbc->lock, flags);
}

void percpu_counter_add_batch(percpu_counter *fbc, s64 amount, s32 batch)
{
	unsigned long flags;
	local_irq_save(flags);
	s32 *slot = this_cpu_ptr(fbc->counters);
	s64 count = *slot + amount;
	if (count >= batch || count <= -batch) {
		spin_lock(&fbc->lock);
		fbc->count += count;
		*slot = 0;
		spin_unlock(&fbc->lock);
	} else {
		*slot = (s32)count;
	}
	local_irq_restore(flags);
}

void percpu_counter_sync(percpu_counter *fbc)
{
	unsigned long flags;
	spin_lock_irqsave(&fbc->lock, flags);
	s32 *slot = this_cpu_ptr(fbc->counters);
	fbc->count += *slot;
	*slot = 0;
	spin_unlock_irqrestore(&fbc->lock, flags);
}

s64 __percpu_counter_sum(percpu_counter *fbc)
{
	unsigned long flags;
	spin_lock_irqsave(&fbc->lock, flags);
	s64 ret = fbc->count;
	// A processor on its way down is still counted: its slot is folded only
	// once it is dead, and until then it may still be updated.
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		if (cpu_online(cpu) || cpu_dying(cpu))
			ret += *per_cpu_ptr(fbc->counters, cpu);
	spin_unlock_irqrestore(&fbc->lock, flags);
	return ret;
}

int __percpu_counter_compare(percpu_counter *fbc, s64 rhs, s32 batch)
{
	s64 count = percpu_counter_read(fbc);
	s64 diff = count - rhs;
	if ((diff < 0 ? -diff : diff) > (s64)batch * num_online_cpus())
		return count > rhs ? 1 : -1;
	count = percpu_counter_sum(fbc);
	if (count > rhs)
		return 1;
	if (count < rhs)
		return -1;
	return 0;
}

static int compute_batch_value(unsigned int)
{
	int nr = (int)num_online_cpus();
	percpu_counter_batch = nr * 2 > 32 ? nr * 2 : 32;
	return 0;
}

int percpu_counter_cpu_dead(unsigned int cpu)
{
	compute_batch_value(cpu);
	unsigned long flags;
	spin_lock_irqsave(&percpu_counters_lock, flags);
	percpu_counter *fbc;
	list_for_each_entry(fbc, &percpu_counters, list) {
		spin_lock(&fbc->lock);
		fbc->count += *per_cpu_ptr(fbc->counters, cpu);
		*per_cpu_ptr(fbc->counters, cpu) = 0;
		spin_unlock(&fbc->lock);
	}
	spin_unlock_irqrestore(&percpu_counters_lock, flags);
	return 0;
}

static int __init percpu_counter_startup(void)
{
	compute_batch_value(0);
	int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "lib/percpu_cnt:online", compute_batch_value,
					    nullptr);
	WARN_ON(ret < 0);
	ret = cpuhp_setup_state_nocalls(CPUHP_PERCPU_CNT_DEAD, "lib/percpu_cnt:dead", nullptr,
					percpu_counter_cpu_dead);
	WARN_ON(ret < 0);
	return 0;
}
device_initcall(percpu_counter_startup);
