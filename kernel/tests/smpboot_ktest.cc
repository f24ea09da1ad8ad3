// In-kernel tests of per-CPU hot-plug threads: the callbacks a registered
// descriptor sees through registration, parking, unparking and
// unregistration, self-parking descriptors, and ksoftirqd.
#include <omvek/ktest.h>
#include <omvek/smpboot.h>
#include <omvek/kthread.h>
#include <omvek/interrupt.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/atomic.h>
#include <omvek/string.h>
#include <omvek/cpumask.h>

namespace {

struct hp_counts {
	atomic_t create, setup, cleanup, park, unpark, runs;
	atomic_t want;			// pending runs
};
hp_counts counts;
task_struct *hp_tasks[NR_CPUS];

// Only processor 0's thread has work to do; the others stay asleep.
int hp_should_run(unsigned int cpu) { return cpu == 0 && atomic_read(&counts.want) > 0; }
void hp_fn(unsigned int cpu)
{
	atomic_dec(&counts.want);
	atomic_inc(&counts.runs);
}
void hp_create(unsigned int cpu) { atomic_inc(&counts.create); }
void hp_setup(unsigned int cpu) { atomic_inc(&counts.setup); }
void hp_cleanup(unsigned int cpu, bool online) { atomic_inc(&counts.cleanup); }
void hp_park(unsigned int cpu) { atomic_inc(&counts.park); }
void hp_unpark(unsigned int cpu) { atomic_inc(&counts.unpark); }

template <typename F> bool wait_for(F cond, int limit = 300)
{
	while (!cond() && limit-- > 0)
		schedule_timeout_uninterruptible(1);
	return cond();
}

// Unregisters on every exit and waits until the threads are gone.
struct hp_fixture {
	smp_hotplug_thread ht = {};
	bool registered = false;
	explicit hp_fixture(bool selfparking)
	{
		counts = {};
		for (auto &p : hp_tasks)
			p = nullptr;
		ht.store = hp_tasks;
		ht.thread_should_run = hp_should_run;
		ht.thread_fn = hp_fn;
		ht.create = hp_create;
		ht.setup = hp_setup;
		ht.cleanup = hp_cleanup;
		ht.park = hp_park;
		ht.unpark = hp_unpark;
		ht.selfparking = selfparking;
		ht.thread_comm = "kt-hp/%u";
	}
	~hp_fixture()
	{
		if (!registered)
			return;
		task_struct *held[NR_CPUS] = {};
		for (int cpu = 0; cpu < NR_CPUS; cpu++)
			if (hp_tasks[cpu])
				held[cpu] = get_task_struct(hp_tasks[cpu]);
		smpboot_unregister_percpu_thread(&ht);
		for (auto *p : held) {
			if (!p)
				continue;
			while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
				schedule();
			put_task_struct(p);
		}
	}
};

void tc_callbacks_follow_the_thread(ktest *t)
{
	hp_fixture f(false);
	KASSERT_EQ(t, smpboot_register_percpu_thread(&f.ht), 0);
	f.registered = true;
	task_struct *tsk = hp_tasks[0];
	KASSERT_TRUE(t, tsk != nullptr);
	KEXPECT_STREQ(t, tsk->comm, "kt-hp/0");
	KEXPECT_TRUE(t, kthread_is_per_cpu(tsk));
	KEXPECT_EQ(t, tsk->allowed_cpus, 1ul);
	// One thread per online processor.
	const int ncpus = (int)num_online_cpus();
	KEXPECT_EQ(t, atomic_read(&counts.create), ncpus);
	// Unparked by registration: the first pass runs setup, not unpark.
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&counts.setup) == ncpus; }));
	KEXPECT_EQ(t, atomic_read(&counts.unpark), 0);

	atomic_set(&counts.want, 2);
	wake_up_process(tsk);
	KEXPECT_TRUE(t, wait_for([] { return atomic_read(&counts.runs) == 2; }));

	KEXPECT_EQ(t, smpboot_park_threads(0), 0);
	KEXPECT_EQ(t, READ_ONCE(tsk->run_state), TASK_PARKED);
	KEXPECT_EQ(t, atomic_read(&counts.park), 1);
	KEXPECT_EQ(t, smpboot_unpark_threads(0), 0);
	KEXPECT_TRUE(t, wait_for([] { return atomic_read(&counts.unpark) == 1; }));
	KEXPECT_EQ(t, atomic_read(&counts.setup), ncpus);
}

void tc_selfparking_left_parked(ktest *t)
{
	{
		hp_fixture f(true);
		KASSERT_EQ(t, smpboot_register_percpu_thread(&f.ht), 0);
		f.registered = true;
		KASSERT_TRUE(t, hp_tasks[0] != nullptr);
		KEXPECT_EQ(t, READ_ONCE(hp_tasks[0]->run_state), TASK_PARKED);
		KEXPECT_EQ(t, smpboot_unpark_threads(0), 0);
		KEXPECT_EQ(t, READ_ONCE(hp_tasks[0]->run_state), TASK_PARKED);
		KEXPECT_EQ(t, atomic_read(&counts.setup), 0);
	}
	// Stopped before it ever ran its loop: no cleanup to do.
	KEXPECT_EQ(t, atomic_read(&counts.cleanup), 0);
}

void tc_ksoftirqd_runs_raised_softirqs(ktest *t)
{
	task_struct *k = per_cpu(ksoftirqd, 0);
	KASSERT_TRUE(t, k != nullptr);
	KEXPECT_STREQ(t, k->comm, "ksoftirqd/0");
	// Raised from task context, the vector is run by ksoftirqd.
	unsigned int before = per_cpu(softirq_counts, 0)[TASKLET_SOFTIRQ];
	raise_softirq(TASKLET_SOFTIRQ);
	KEXPECT_TRUE(t, wait_for([&] { return per_cpu(softirq_counts, 0)[TASKLET_SOFTIRQ] != before; }));
}

} // namespace

KTEST_SUITE(smpboot, KTEST_CASE(tc_callbacks_follow_the_thread), KTEST_CASE(tc_selfparking_left_parked),
	    KTEST_CASE(tc_ksoftirqd_runs_raised_softirqs));
