// Hierarchical statistics: per-CPU trees of groups with unflushed data,
// flushed bottom-up on read, and the base CPU-time lines of cpu.stat.
#include "cgroup-internal.h"

#include <omvek/bug.h>
#include <omvek/cpumask.h>
#include <omvek/irqflags.h>
#include <omvek/errno.h>
#include <omvek/kernel_stat.h>
#include <omvek/kernfs.h>
#include <omvek/math64.h>
#include <omvek/percpu.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/smp.h>

static DEFINE_SPINLOCK(cgroup_rstat_lock);
// One per possible CPU; guards that CPU's updated tree.
static spinlock_t *cgroup_rstat_cpu_locks;

static rstat_cpu_record *rstat_cpu(cgroup *cgrp, int cpu) { return &cgrp->rstat_cpu[cpu]; }

void cgroup_rstat_boot(void)
{
	cgroup_rstat_cpu_locks = (spinlock_t *)kcalloc(nr_cpu_ids, sizeof(spinlock_t), GFP_KERNEL);
	BUG_ON(!cgroup_rstat_cpu_locks);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		spin_lock_init(&cgroup_rstat_cpu_locks[cpu]);
}

int cgroup_rstat_init(cgroup *cgrp)
{
	if (!cgrp->rstat_cpu) {
		cgrp->rstat_cpu = (rstat_cpu_record *)kcalloc(nr_cpu_ids, sizeof(rstat_cpu_record), GFP_KERNEL);
		if (!cgrp->rstat_cpu)
			return -ENOMEM;
	}
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		rstat_cpu(cgrp, (int)cpu)->updated_child_list = cgrp;
	return 0;
}

void cgroup_rstat_exit(cgroup *cgrp)
{
	if (!cgrp->rstat_cpu)
		return;
	cgroup_rstat_flush(cgrp);
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		rstat_cpu_record *rc = rstat_cpu(cgrp, (int)cpu);
		if (WARN_ON_ONCE(rc->updated_child_list != cgrp) || WARN_ON_ONCE(rc->updated_sibling))
			return;
	}
	kfree(cgrp->rstat_cpu);
	cgrp->rstat_cpu = nullptr;
}

void cgroup_rstat_updated(cgroup *cgrp, int cpu)
{
	if (READ_ONCE(rstat_cpu(cgrp, cpu)->updated_sibling))
		return;
	spin_lock_irqsave_guard g(&cgroup_rstat_cpu_locks[cpu]);
	for (;;) {
		rstat_cpu_record *rc = rstat_cpu(cgrp, cpu);
		if (rc->updated_sibling)
			break;
		cgroup *parent = cgroup_parent(cgrp);
		if (!parent) {
			rc->updated_sibling = cgrp;
			break;
		}
		rstat_cpu_record *prc = rstat_cpu(parent, cpu);
		rc->updated_sibling = prc->updated_child_list;
		prc->updated_child_list = cgrp;
		cgrp = parent;
	}
}

// The next group of root's subtree to flush on cpu, children before
// parents; null at the end. The CPU's lock held.
static cgroup *cgroup_rstat_cpu_pop_updated(cgroup *pos, cgroup *root, int cpu)
{
	if (pos == root)
		return nullptr;
	if (!pos) {
		if (!rstat_cpu(root, cpu)->updated_sibling)
			return nullptr;
		pos = root;
	} else {
		pos = cgroup_parent(pos);
	}
	// Down to a group without pending children.
	for (;;) {
		rstat_cpu_record *rc = rstat_cpu(pos, cpu);
		if (rc->updated_child_list == pos)
			break;
		pos = rc->updated_child_list;
	}
	rstat_cpu_record *rc = rstat_cpu(pos, cpu);
	cgroup *parent = cgroup_parent(pos);
	if (parent) {
		rstat_cpu_record *prc = rstat_cpu(parent, cpu);
		cgroup **nextp = &prc->updated_child_list;
		while (*nextp != pos) {
			rstat_cpu_record *nrc = rstat_cpu(*nextp, cpu);
			WARN_ON_ONCE(*nextp == parent);
			nextp = &nrc->updated_sibling;
		}
		*nextp = rc->updated_sibling;
	}
	rc->updated_sibling = nullptr;
	return pos;
}

static void cputime_add(cgroup_cpu_sums *dst, const cgroup_cpu_sums *src)
{
	dst->stime += src->stime;
	dst->utime += src->utime;
	dst->sum_exec_runtime += src->sum_exec_runtime;
}

static void cputime_sub(cgroup_cpu_sums *dst, const cgroup_cpu_sums *src)
{
	dst->stime -= src->stime;
	dst->utime -= src->utime;
	dst->sum_exec_runtime -= src->sum_exec_runtime;
}

static void cgroup_base_stat_flush(cgroup *cgrp, int cpu)
{
	cgroup *parent = cgroup_parent(cgrp);
	if (!parent)
		return;
	rstat_cpu_record *rc = rstat_cpu(cgrp, cpu);
	cgroup_cpu_sums cur;
	u32 seq;
	do {
		seq = READ_ONCE(rc->seq);
		smp_rmb();
		cur = rc->cpu_sums;
		smp_rmb();
	} while ((seq & 1) || seq != READ_ONCE(rc->seq));

	cgroup_cpu_sums delta = cur;
	cputime_sub(&delta, &rc->last_cpu_sums);
	cputime_add(&cgrp->cpu_sums, &delta);
	cputime_add(&rc->last_cpu_sums, &delta);
	cputime_add(&rc->subtree_cpu_sums, &delta);

	if (cgroup_parent(parent)) {
		delta = cgrp->cpu_sums;
		cputime_sub(&delta, &cgrp->last_cpu_sums);
		cputime_add(&parent->cpu_sums, &delta);
		cputime_add(&cgrp->last_cpu_sums, &delta);
		delta = rc->subtree_cpu_sums;
		cputime_sub(&delta, &rc->last_subtree_cpu_sums);
		cputime_add(&rstat_cpu(parent, cpu)->subtree_cpu_sums, &delta);
		cputime_add(&rc->last_subtree_cpu_sums, &delta);
	}
}

static void cgroup_rstat_flush_locked(cgroup *cgrp)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cgroup *pos = nullptr;
		for (;;) {
			{
				spin_lock_irqsave_guard g(&cgroup_rstat_cpu_locks[cpu]);
				pos = cgroup_rstat_cpu_pop_updated(pos, cgrp, (int)cpu);
			}
			if (!pos)
				break;
			cgroup_base_stat_flush(pos, (int)cpu);
			cgroup_subsys_state *css;
			list_for_each_entry(css, &pos->rstat_css_list, rstat_css_node)
				css->ss->css_rstat_flush(css, (int)cpu);
		}
	}
}

void cgroup_rstat_flush(cgroup *cgrp)
{
	if (!cgrp->rstat_cpu)
		return;
	spin_lock_irqsave_guard g(&cgroup_rstat_lock);
	cgroup_rstat_flush_locked(cgrp);
}

static void cgroup_account_begin(rstat_cpu_record *rc)
{
	WRITE_ONCE(rc->seq, rc->seq + 1);
	smp_wmb();
}

static void cgroup_account_end(cgroup *cgrp, rstat_cpu_record *rc, int cpu)
{
	smp_wmb();
	WRITE_ONCE(rc->seq, rc->seq + 1);
	cgroup_rstat_updated(cgrp, cpu);
}

void __cgroup_account_cputime(cgroup *cgrp, u64 delta_exec)
{
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	rstat_cpu_record *rc = rstat_cpu(cgrp, cpu);
	cgroup_account_begin(rc);
	rc->cpu_sums.sum_exec_runtime += delta_exec;
	cgroup_account_end(cgrp, rc, cpu);
	local_irq_restore(flags);
}

void __cgroup_account_cputime_field(cgroup *cgrp, int index, u64 delta_exec)
{
	unsigned long flags;
	local_irq_save(flags);
	int cpu = smp_processor_id();
	rstat_cpu_record *rc = rstat_cpu(cgrp, cpu);
	cgroup_account_begin(rc);
	switch (index) {
	case CPUTIME_USER:
	case CPUTIME_NICE:
		rc->cpu_sums.utime += delta_exec;
		break;
	case CPUTIME_SYSTEM:
	case CPUTIME_IRQ:
	case CPUTIME_SOFTIRQ:
		rc->cpu_sums.stime += delta_exec;
		break;
	default:
		break;
	}
	cgroup_account_end(cgrp, rc, cpu);
	local_irq_restore(flags);
}

void root_cgroup_cputime(cgroup_cpu_sums *bstat)
{
	*bstat = {};
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		const u64 *cpustat = per_cpu(kstat, cpu).cpustat;
		u64 user = cpustat[CPUTIME_USER] + cpustat[CPUTIME_NICE];
		u64 sys = cpustat[CPUTIME_SYSTEM] + cpustat[CPUTIME_IRQ] + cpustat[CPUTIME_SOFTIRQ];
		bstat->utime += user;
		bstat->stime += sys;
		bstat->sum_exec_runtime += user + sys;
	}
}

void cgroup_base_stat_cputime_show(seq_file *seq)
{
	kernfs_open_file *of = (kernfs_open_file *)seq->private_data;
	cgroup *cgrp = of_css(of)->cgroup;
	u64 usage, utime, stime;
	if (cgroup_parent(cgrp)) {
		spin_lock_irqsave_guard g(&cgroup_rstat_lock);
		cgroup_rstat_flush_locked(cgrp);
		usage = cgrp->cpu_sums.sum_exec_runtime;
		// Reported times never go backwards.
		utime = cgrp->cpu_sums.utime > cgrp->prev_utime ? cgrp->cpu_sums.utime : cgrp->prev_utime;
		stime = cgrp->cpu_sums.stime > cgrp->prev_stime ? cgrp->cpu_sums.stime : cgrp->prev_stime;
		cgrp->prev_utime = utime;
		cgrp->prev_stime = stime;
	} else {
		cgroup_cpu_sums bstat;
		root_cgroup_cputime(&bstat);
		usage = bstat.sum_exec_runtime;
		utime = bstat.utime;
		stime = bstat.stime;
	}
	seq_printf(seq, "usage_usec %llu\n", (unsigned long long)div_u64(usage, 1000));
	seq_printf(seq, "user_usec %llu\n", (unsigned long long)div_u64(utime, 1000));
	seq_printf(seq, "system_usec %llu\n", (unsigned long long)div_u64(stime, 1000));
}
