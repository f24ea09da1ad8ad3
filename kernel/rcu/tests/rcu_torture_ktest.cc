// RCU torture: readers on every processor follow pointers that writers
// keep replacing, freeing the old objects through every freeing form
// (callbacks, blocking waits normal and expedited, polled cookies, batched
// kfree_rcu of slab and vmalloc'ed objects, and SRCU's forms). A freed
// object is poisoned first, so a reader that still sees it counts an error;
// a vmalloc'ed one is unmapped, so a late reader faults. The run lasts until
// the normal grace-period counter has wrapped past zero.
#include <omvek/ktest.h>
#include <omvek/rcutree.h>
#include <omvek/rcupdate.h>
#include <omvek/srcu.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/jiffies.h>
#include <omvek/atomic.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>
#include <omvek/smp.h>
#include <omvek/cpumask.h>
#include <omvek/err.h>
#include <omvek/printk.h>

namespace {

constexpr unsigned long obj_alive = 0x600df00dul;
constexpr unsigned long obj_poison = 0xdeadbeeful;

struct torture_obj {
	unsigned long magic;
	unsigned long seq;
	rcu_head rh;
	unsigned long pad[4];
};

DEFINE_STATIC_SRCU(torture_srcu);

torture_obj *cur_rcu;
torture_obj *cur_srcu;
bool torture_stop;
atomic_t torture_errors;
atomic_t torture_reads;
atomic_t torture_frees;
atomic_t torture_forms[10];

torture_obj *obj_alloc(unsigned long seq)
{
	torture_obj *p = (seq % 7 == 3) ? (torture_obj *)vmalloc(PAGE_SIZE)
					: (torture_obj *)kmalloc(sizeof(torture_obj), GFP_KERNEL);
	if (p) {
		p->seq = seq;
		p->magic = obj_alive;
	}
	return p;
}

void obj_poison_free(torture_obj *p)
{
	WRITE_ONCE(p->magic, obj_poison);
	atomic_inc(&torture_frees);
	kvfree(p);
}

void poison_free_cb(rcu_head *h)
{
	obj_poison_free(container_of(h, torture_obj, rh));
}

void check_obj(const torture_obj *p)
{
	if (p && READ_ONCE(p->magic) != obj_alive)
		atomic_inc(&torture_errors);
}

int torture_reader(void *unused)
{
	(void)unused;
	unsigned long n = 0;
	while (!READ_ONCE(torture_stop) && !kthread_should_stop()) {
		rcu_read_lock();
		torture_obj *p = rcu_dereference(cur_rcu);
		check_obj(p);
		for (int i = 0; i < 64; i++)
			cpu_relax();
		check_obj(p);
		rcu_read_unlock();

		int idx = srcu_read_lock(&torture_srcu);
		torture_obj *q = srcu_dereference(cur_srcu, &torture_srcu);
		check_obj(q);
		// Now and then a sleeping SRCU reader.
		if ((n & 1023) == 512)
			schedule_timeout_uninterruptible(1);
		check_obj(q);
		srcu_read_unlock(&torture_srcu, idx);

		atomic_inc(&torture_reads);
		if ((++n & 255) == 0)
			schedule_timeout_uninterruptible(1);
	}
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

int torture_rcu_writer(void *unused)
{
	(void)unused;
	for (unsigned long seq = 1; !READ_ONCE(torture_stop); seq++) {
		torture_obj *n = obj_alloc(seq);
		if (!n) {
			schedule_timeout_uninterruptible(1);
			continue;
		}
		torture_obj *old = rcu_dereference_protected(cur_rcu, 1);
		rcu_assign_pointer(cur_rcu, n);
		if (!old)
			continue;
		int form = (int)(seq % 6);
		atomic_inc(&torture_forms[form]);
		switch (form) {
		case 0:
			call_rcu(&old->rh, poison_free_cb);
			break;
		case 1:
			synchronize_rcu();
			obj_poison_free(old);
			break;
		case 2:
			synchronize_rcu_expedited();
			obj_poison_free(old);
			break;
		case 3: {
			unsigned long c = start_poll_synchronize_rcu();
			while (!poll_state_synchronize_rcu(c))
				schedule_timeout_uninterruptible(1);
			obj_poison_free(old);
			break;
		}
		case 4:
			// Freed without poisoning: vmalloc'ed ones are unmapped.
			kfree_rcu(old, rh);
			atomic_inc(&torture_frees);
			break;
		default: {
			rcu_gp_oldstate full;
			get_state_synchronize_rcu_full(&full);
			call_rcu(&old->rh, poison_free_cb);
			while (!poll_state_synchronize_rcu_full(&full))
				schedule_timeout_uninterruptible(1);
			break;
		}
		}
		if ((seq & 15) == 0)
			schedule_timeout_uninterruptible(1);
	}
	torture_obj *last = rcu_dereference_protected(cur_rcu, 1);
	rcu_assign_pointer(cur_rcu, (torture_obj *)nullptr);
	if (last)
		call_rcu(&last->rh, poison_free_cb);
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

int torture_srcu_writer(void *unused)
{
	(void)unused;
	for (unsigned long seq = 1; !READ_ONCE(torture_stop); seq++) {
		torture_obj *n = obj_alloc(seq);
		if (!n) {
			schedule_timeout_uninterruptible(1);
			continue;
		}
		torture_obj *old = READ_ONCE(cur_srcu);
		smp_store_release(&cur_srcu, n);
		if (!old)
			continue;
		int form = (int)(seq % 4);
		atomic_inc(&torture_forms[6 + form]);
		switch (form) {
		case 0:
			call_srcu(&torture_srcu, &old->rh, poison_free_cb);
			break;
		case 1:
			synchronize_srcu(&torture_srcu);
			obj_poison_free(old);
			break;
		case 2:
			synchronize_srcu_expedited(&torture_srcu);
			obj_poison_free(old);
			break;
		default: {
			unsigned long c = start_poll_synchronize_srcu(&torture_srcu);
			while (!poll_state_synchronize_srcu(&torture_srcu, c))
				schedule_timeout_uninterruptible(1);
			obj_poison_free(old);
			break;
		}
		}
		if ((seq & 7) == 0)
			schedule_timeout_uninterruptible(1);
	}
	torture_obj *last = READ_ONCE(cur_srcu);
	smp_store_release(&cur_srcu, (torture_obj *)nullptr);
	if (last)
		call_srcu(&torture_srcu, &last->rh, poison_free_cb);
	while (!kthread_should_stop())
		schedule_timeout_idle(1);
	return 0;
}

int stop_and_reap(task_struct *k)
{
	get_task_struct(k);
	int ret = kthread_stop(k);
	while (READ_ONCE(k->run_state) != TASK_DEAD || READ_ONCE(k->running_now))
		schedule();
	put_task_struct(k);
	return ret;
}

// Normal grace periods during the run: the boot's expediting is lifted,
// and put back however the case ends.
struct normal_gp_fixture {
	normal_gp_fixture() { rcu_unexpedite_gp(); }
	~normal_gp_fixture() { rcu_expedite_gp(); }
};

// Whether the counter has passed zero since its start before the wrap.
bool gp_seq_wrapped(void)
{
	return rcu_get_gp_seq() - RCU_SEQ_BOOT >= (300ul << RCU_SEQ_CTR_SHIFT) + 8;
}

void readers_never_see_freed_objects(ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs several processors");
	normal_gp_fixture normal;
	WRITE_ONCE(torture_stop, false);
	atomic_set(&torture_errors, 0);
	atomic_set(&torture_reads, 0);
	atomic_set(&torture_frees, 0);
	for (atomic_t &f : torture_forms)
		atomic_set(&f, 0);

	task_struct *threads[NR_CPUS + 2];
	int nthreads = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		task_struct *k = kthread_create_on_cpu(torture_reader, nullptr, cpu, "rcu_torture_r/%u");
		KEXPECT_TRUE(t, !IS_ERR(k));
		if (IS_ERR(k))
			continue;
		wake_up_process(k);
		threads[nthreads++] = k;
	}
	task_struct *w1 = kthread_run(torture_rcu_writer, nullptr, "rcu_torture_w");
	KEXPECT_TRUE(t, !IS_ERR(w1));
	if (!IS_ERR(w1))
		threads[nthreads++] = w1;
	task_struct *w2 = kthread_run(torture_srcu_writer, nullptr, "rcu_torture_s");
	KEXPECT_TRUE(t, !IS_ERR(w2));
	if (!IS_ERR(w2))
		threads[nthreads++] = w2;

	unsigned long start = jiffies;
	unsigned long gp_start = rcu_get_gp_seq();
	// At least two seconds, and on until the counter has wrapped.
	while (time_before(jiffies, start + 2 * HZ) ||
	       (!gp_seq_wrapped() && time_before(jiffies, start + 120 * HZ)))
		schedule_timeout_uninterruptible(HZ / 10);
	WRITE_ONCE(torture_stop, true);
	for (int i = 0; i < nthreads; i++)
		KEXPECT_EQ(t, stop_and_reap(threads[i]), 0);
	rcu_barrier();
	srcu_barrier(&torture_srcu);
	unsigned long gps = rcu_seq_ctr(rcu_get_gp_seq() - gp_start);

	KEXPECT_EQ(t, atomic_read(&torture_errors), 0);
	KEXPECT_TRUE(t, gp_seq_wrapped());
	KEXPECT_TRUE(t, atomic_read(&torture_reads) > 1000);
	for (atomic_t &f : torture_forms)
		KEXPECT_TRUE(t, atomic_read(&f) > 0);
	KEXPECT_TRUE(t, gps > 10);
	pr_info("rcu torture: %d reads, %d frees, %lu grace periods in %lu jiffies\n", atomic_read(&torture_reads),
		atomic_read(&torture_frees), gps, jiffies - start);
}

} // namespace

KTEST_SUITE(rcu_torture,
	    KTEST_CASE(readers_never_see_freed_objects));
