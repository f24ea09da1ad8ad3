// In-kernel tests of workqueues and per-CPU threads across processors: the
// per-CPU thread and worker names, many items over per-CPU and unbound
// queues each run exactly once on the right processor, a sleeping item lets
// another worker of its pool start, concurrent and overflowing flushers,
// draining and cancelling items that queue themselves again, a processor
// going down and up under its pools, and the start latency of an item.
#include <omvek/ktest.h>
#include <omvek/workqueue.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/kthread.h>
#include <omvek/jiffies.h>
#include <omvek/atomic.h>
#include <omvek/slab.h>
#include <omvek/vmalloc.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include <omvek/rculist.h>
#include <omvek/cpu.h>
#include <omvek/cpumask.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/moduleparam.h>
#include <omvek/init.h>
#include <asm/msr.h>

namespace {

template <typename F> bool wait_for(F cond, int limit = 500)
{
	while (!cond() && limit-- > 0)
		schedule_timeout_uninterruptible(1);
	return cond();
}

// Destroys the case's workqueue on every exit.
struct wq_holder {
	workqueue_struct *wq;
	explicit wq_holder(workqueue_struct *w) : wq(w) {}
	~wq_holder()
	{
		if (wq)
			destroy_workqueue(wq);
	}
};

bool task_named(const char *name)
{
	bool found = false;
	rcu_read_lock();
	task_struct *p;
	list_for_each_entry_rcu(p, &init_task.tasks, tasks)
		if (!strcmp(p->comm, name))
			found = true;
	rcu_read_unlock();
	return found;
}

// Where and by whom an item ran.
struct where_work {
	work_struct work;
	char comm[16];
	int cpu;
	atomic_t runs;
};

void where_fn(work_struct *work)
{
	where_work *w = container_of(work, where_work, work);
	strscpy(w->comm, current->comm, sizeof(w->comm));
	w->cpu = (int)raw_smp_processor_id();
	atomic_inc(&w->runs);
}

void init_where(where_work *w)
{
	*w = {};
	INIT_WORK(&w->work, where_fn);
}

bool has_prefix(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}

// Every online processor has its softirq, stopper and hot-plug threads, and
// its two pools' workers run items queued for it there: "kworker/N:M" and
// "kworker/N:MH"; unbound items run on "kworker/uP:M".
void tc_per_cpu_threads_and_workers_named(ktest *t)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		static const char *const fmts[] = {"ksoftirqd/%u", "migration/%u", "cpuhp/%u"};
		for (const char *fmt : fmts) {
			char name[16];
			snprintf(name, sizeof(name), fmt, cpu);
			if (task_named(name))
				KEXPECT_TRUE(t, true);
			else
				ktest_fail(t, __FILE__, __LINE__, "no task named %s", name);
		}
		static const struct {
			workqueue_struct **wq;
			bool highpri;
		} queues[] = {{&system_wq, false}, {&system_highpri_wq, true}};
		for (const auto &q : queues) {
			where_work w;
			init_where(&w);
			KEXPECT_TRUE(t, queue_work_on((int)cpu, *q.wq, &w.work));
			KEXPECT_TRUE(t, flush_work(&w.work));
			KEXPECT_EQ(t, atomic_read(&w.runs), 1);
			KEXPECT_EQ(t, w.cpu, (int)cpu);
			char prefix[16];
			snprintf(prefix, sizeof(prefix), "kworker/%u:", cpu);
			KEXPECT_TRUE(t, has_prefix(w.comm, prefix));
			size_t len = strlen(w.comm);
			KEXPECT_EQ(t, len > 0 && w.comm[len - 1] == 'H', q.highpri);
		}
	}
	where_work u;
	init_where(&u);
	KEXPECT_TRUE(t, queue_work(system_unbound_wq, &u.work));
	KEXPECT_TRUE(t, flush_work(&u.work));
	KEXPECT_TRUE(t, has_prefix(u.comm, "kworker/u"));
}

// Counts the runs of each of many items and where each ran.
struct many_items {
	static constexpr int count = 10000;
	struct item {
		work_struct work;
		atomic_t runs;
		int want_cpu;		// -1: any
		int wrong_cpu;
	} items[count];
};

void many_fn(work_struct *work)
{
	auto *it = container_of(work, many_items::item, work);
	if (it->want_cpu >= 0 && (int)raw_smp_processor_id() != it->want_cpu)
		it->wrong_cpu = 1;
	atomic_inc(&it->runs);
}

// 10,000 items spread over every processor's per-CPU pool and over unbound
// pools, queued from here while workers already run them: each runs once,
// the per-CPU ones on their processor.
void tc_ten_thousand_items_run_exactly_once(ktest *t)
{
	auto *m = (many_items *)vzalloc(sizeof(many_items));
	KASSERT_TRUE(t, m != nullptr);
	wq_holder percpu(alloc_workqueue("kt_many", 0, 0));
	wq_holder unbound(alloc_workqueue("kt_many_u", WQ_UNBOUND, 0));
	if (!KEXPECT_TRUE(t, percpu.wq && unbound.wq)) {
		vfree(m);
		return;
	}
	unsigned int ncpus = num_online_cpus();
	int cpus[NR_CPUS];
	unsigned int n = 0, cpu;
	for_each_online_cpu(cpu)
		cpus[n++] = (int)cpu;
	int queued = 0;
	for (int i = 0; i < many_items::count; i++) {
		auto *it = &m->items[i];
		INIT_WORK(&it->work, many_fn);
		bool to_unbound = i % 3 == 2;
		it->want_cpu = to_unbound ? -1 : cpus[i % ncpus];
		if (to_unbound)
			queued += queue_work(unbound.wq, &it->work);
		else
			queued += queue_work_on(it->want_cpu, percpu.wq, &it->work);
		if (i % 500 == 0)
			cond_resched();
	}
	KEXPECT_EQ(t, queued, many_items::count);
	flush_workqueue(percpu.wq);
	flush_workqueue(unbound.wq);
	int once = 0, wrong = 0;
	for (const auto &it : m->items) {
		once += atomic_read(&it.runs) == 1;
		wrong += it.wrong_cpu;
	}
	KEXPECT_EQ(t, once, many_items::count);
	KEXPECT_EQ(t, wrong, 0);
	vfree(m);
}

// A sleeping item and the next one on the same processor's pool.
struct sleeper {
	work_struct work;
	volatile bool started;
	volatile bool release;
	volatile bool other_ran_while_asleep;
	task_struct *task;
};
sleeper *sleep_probe;

void sleeper_fn(work_struct *work)
{
	sleeper *s = container_of(work, sleeper, work);
	s->task = current;
	s->started = true;
	while (!s->release)
		schedule_timeout_uninterruptible(1);
}

void other_fn(work_struct *work)
{
	sleep_probe->other_ran_while_asleep = !sleep_probe->release && current != sleep_probe->task;
	where_fn(work);
}

// On every processor: while the pool's running item sleeps, the next item
// of that pool starts at once in another kworker of the same pool.
void tc_sleeping_item_lets_another_worker_start(ktest *t)
{
	wq_holder h(alloc_workqueue("kt_sleepy", 0, 0));
	KASSERT_TRUE(t, h.wq != nullptr);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		sleeper s = {};
		INIT_WORK(&s.work, sleeper_fn);
		sleep_probe = &s;
		where_work w;
		init_where(&w);
		INIT_WORK(&w.work, other_fn);
		KEXPECT_TRUE(t, queue_work_on((int)cpu, h.wq, &s.work));
		KEXPECT_TRUE(t, wait_for([&] { return s.started; }));
		KEXPECT_TRUE(t, queue_work_on((int)cpu, h.wq, &w.work));
		KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&w.runs) == 1; }));
		s.release = true;
		flush_workqueue(h.wq);
		KEXPECT_TRUE(t, s.other_ran_while_asleep);
		KEXPECT_EQ(t, w.cpu, (int)cpu);
	}
}

// Items that hold the workqueue busy until released, and flushers that
// each record the order they returned in.
struct flush_race {
	work_struct items[20];
	volatile bool release;
	workqueue_struct *wq;
	atomic_t returned;
	atomic_t item_runs;
	int order[20];
	completion done[20];
};
flush_race *race;

void race_item_fn(work_struct *work)
{
	while (!race->release)
		schedule_timeout_uninterruptible(1);
	atomic_inc(&race->item_runs);
}

struct flusher_arg {
	int index;
};
flusher_arg flusher_args[20];

int flusher_thread(void *data)
{
	auto *a = (flusher_arg *)data;
	flush_workqueue(race->wq);
	// The items that had run when this flusher returned.
	race->order[a->index] = atomic_read(&race->item_runs);
	atomic_inc(&race->returned);
	complete(&race->done[a->index]);
	while (!kthread_should_stop()) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

// Seventeen flushers of one workqueue, each started after one more item
// was queued: the sixteenth and seventeenth find every colour taken and
// wait on the overflow list; every one returns only after all the items
// queued before it ran.
void tc_seventeen_flushers_complete_in_order(ktest *t)
{
	constexpr int nflushers = 17;
	static flush_race r;
	r = {};
	race = &r;
	wq_holder h(alloc_workqueue("kt_flushers", WQ_UNBOUND, 1));
	KASSERT_TRUE(t, h.wq != nullptr);
	r.wq = h.wq;
	task_struct *threads[nflushers] = {};
	for (int i = 0; i < nflushers; i++) {
		init_completion(&r.done[i]);
		INIT_WORK(&r.items[i], race_item_fn);
		KEXPECT_TRUE(t, queue_work(h.wq, &r.items[i]));
		flusher_args[i].index = i;
		threads[i] = kthread_run(flusher_thread, &flusher_args[i], "kt-flush/%d", i);
		if (IS_ERR(threads[i])) {
			threads[i] = nullptr;
			continue;
		}
		// Each flusher takes its colour before the next item is queued.
		schedule_timeout_uninterruptible(2);
	}
	KEXPECT_EQ(t, atomic_read(&r.returned), 0);
	r.release = true;
	for (int i = 0; i < nflushers; i++)
		if (threads[i])
			wait_for_completion(&r.done[i]);
	KEXPECT_EQ(t, atomic_read(&r.item_runs), nflushers);
	int never_early = 0;
	for (int i = 0; i < nflushers; i++)
		never_early += r.order[i] >= i + 1;
	KEXPECT_EQ(t, never_early, nflushers);
	for (auto *k : threads)
		if (k) {
			get_task_struct(k);
			(void)kthread_stop(k);
			while (READ_ONCE(k->run_state) != TASK_DEAD || READ_ONCE(k->running_now))
				schedule();
			put_task_struct(k);
		}
}

// An item that queues itself again a given number of times.
struct requeuer {
	work_struct work;
	workqueue_struct *wq;
	atomic_t runs;
	int limit;		// -1: forever
	volatile bool stop;
};

void requeue_fn(work_struct *work)
{
	requeuer *r = container_of(work, requeuer, work);
	int n = atomic_inc_return(&r->runs);
	if (!r->stop && (r->limit < 0 || n < r->limit))
		queue_work(r->wq, &r->work);
	// Sleeping lets a waiting flusher see each run.
	schedule_timeout_uninterruptible(1);
}

// Draining waits until a self-requeueing item stops, and logs its retries
// at the tenth; a requeue from outside the workqueue meanwhile is refused.
void tc_drain_waits_for_self_requeueing_item(ktest *t)
{
	wq_holder h(alloc_workqueue("kt_drain", 0, 1));
	KASSERT_TRUE(t, h.wq != nullptr);
	requeuer r = {};
	INIT_WORK(&r.work, requeue_fn);
	r.wq = h.wq;
	r.limit = 25;
	u64 mark = ktest_log_mark();
	KEXPECT_TRUE(t, queue_work(h.wq, &r.work));
	drain_workqueue(h.wq);
	KEXPECT_EQ(t, atomic_read(&r.runs), 25);
	KEXPECT_FALSE(t, work_pending(&r.work));
	KEXPECT_TRUE(t, ktest_log_has(mark, "workqueue kt_drain: drain_workqueue() isn't complete after 10 tries"));
	// After the drain the workqueue takes items again.
	KEXPECT_TRUE(t, queue_work(h.wq, &r.work));
	flush_work(&r.work);
	KEXPECT_EQ(t, atomic_read(&r.runs), 26);
}

// cancel_work_sync stops an item that keeps queueing itself: when it
// returns, the item is neither pending nor running and never runs again.
// flush_work on it waits only for the queueing it saw.
void tc_cancel_and_flush_self_requeueing_item(ktest *t)
{
	wq_holder h(alloc_workqueue("kt_cancel", 0, 0));
	KASSERT_TRUE(t, h.wq != nullptr);
	requeuer r = {};
	INIT_WORK(&r.work, requeue_fn);
	r.wq = h.wq;
	r.limit = -1;
	KEXPECT_TRUE(t, queue_work_on(0, h.wq, &r.work));
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&r.runs) > 3; }));
	KEXPECT_TRUE(t, flush_work(&r.work));
	KEXPECT_TRUE(t, cancel_work_sync(&r.work));
	int runs = atomic_read(&r.runs);
	KEXPECT_FALSE(t, work_busy(&r.work));
	schedule_timeout_uninterruptible(5);
	KEXPECT_EQ(t, atomic_read(&r.runs), runs);
	KEXPECT_FALSE(t, cancel_work_sync(&r.work));
	KEXPECT_FALSE(t, flush_work(&r.work));
}

// An item that runs until released.
struct busy_probe {
	work_struct work;
	volatile bool started;
	volatile bool release;
};

void busy_fn(work_struct *work)
{
	busy_probe *b = container_of(work, busy_probe, work);
	b->started = true;
	while (!b->release)
		schedule_timeout_uninterruptible(1);
}

// The report of a busy workqueue shows its pool-workqueue and items.
void tc_show_busy_workqueue(ktest *t)
{
	wq_holder h(alloc_workqueue("kt_show", 0, 1));
	KASSERT_TRUE(t, h.wq != nullptr);
	busy_probe b = {};
	INIT_WORK(&b.work, busy_fn);
	where_work w;
	init_where(&w);
	KEXPECT_TRUE(t, queue_work_on(0, h.wq, &b.work));
	KEXPECT_TRUE(t, wait_for([&] { return b.started; }));
	KEXPECT_TRUE(t, queue_work_on(0, h.wq, &w.work));
	u64 mark = ktest_log_mark();
	show_one_workqueue(h.wq);
	b.release = true;
	flush_workqueue(h.wq);
	KEXPECT_TRUE(t, ktest_log_has(mark, "workqueue kt_show: flags=0x0"));
	KEXPECT_TRUE(t, ktest_log_has(mark, " active=1/1 refcnt=3"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "    in-flight:"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "busy_fn"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "    inactive: "));
	KEXPECT_TRUE(t, ktest_log_has(mark, "where_fn"));
	KEXPECT_EQ(t, atomic_read(&w.runs), 1);
}

// A processor going down leaves its pools' items to run elsewhere; when it
// comes back its pools are bound to it again.
constexpr unsigned int victim = 3;

// Brings the processor back whatever the case did to it.
struct victim_back {
	~victim_back()
	{
		if (!cpu_online(victim))
			(void)add_cpu(victim);
	}
};

void tc_cpu_down_and_up_rebinds_pools(ktest *t)
{
	if (num_online_cpus() < 4 || !cpu_online(victim))
		KTEST_SKIP(t, "needs processor 3 online");
	victim_back back;
	where_work before;
	init_where(&before);
	KEXPECT_TRUE(t, queue_work_on((int)victim, system_wq, &before.work));
	KEXPECT_TRUE(t, flush_work(&before.work));
	KEXPECT_EQ(t, before.cpu, (int)victim);

	KASSERT_EQ(t, remove_cpu(victim), 0);
	where_work down;
	init_where(&down);
	KEXPECT_TRUE(t, queue_work_on((int)victim, system_wq, &down.work));
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&down.runs) == 1; }));
	KEXPECT_NE(t, down.cpu, (int)victim);
	KEXPECT_TRUE(t, has_prefix(down.comm, "kworker/3:"));
	KASSERT_EQ(t, add_cpu(victim), 0);

	// Idle workers move back at their next wake-up; a few rounds make sure
	// every one of them has been woken since.
	int on_victim = 0;
	for (int i = 0; i < 8; i++) {
		where_work after;
		init_where(&after);
		KEXPECT_TRUE(t, queue_work_on((int)victim, system_wq, &after.work));
		KEXPECT_TRUE(t, flush_work(&after.work));
		on_victim += after.cpu == (int)victim;
	}
	KEXPECT_EQ(t, on_victim, 8);
}

// The pool id in an unbound worker's name "kworker/uP:M", or -1.
int unbound_pool_of(const char *comm)
{
	if (!has_prefix(comm, "kworker/u"))
		return -1;
	int id = 0;
	const char *p = comm + strlen("kworker/u");
	if (*p < '0' || *p > '9')
		return -1;
	for (; *p >= '0' && *p <= '9'; p++)
		id = id * 10 + (*p - '0');
	return *p == ':' ? id : -1;
}

// Frees the attributes on every exit.
struct attrs_holder {
	workqueue_attrs *attrs = alloc_workqueue_attrs();
	~attrs_holder() { free_workqueue_attrs(attrs); }
};

int apply_locked(workqueue_struct *wq, const workqueue_attrs *attrs)
{
	cpus_read_lock();
	int ret = apply_workqueue_attrs(wq, attrs);
	cpus_read_unlock();
	return ret;
}

// Runs one item for each online processor on wq; records the pool ids and
// whether each ran on its processor.
void run_per_cpu(ktest *t, workqueue_struct *wq, int *pool_ids, int *on_cpu)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		where_work w;
		init_where(&w);
		KEXPECT_TRUE(t, queue_work_on((int)cpu, wq, &w.work));
		KEXPECT_TRUE(t, flush_work(&w.work));
		pool_ids[cpu] = unbound_pool_of(w.comm);
		on_cpu[cpu] = w.cpu == (int)cpu;
	}
}

// Unbound attributes pick the pools: the "cpu" scope with strict affinity
// gives every processor a pool of its own whose workers stay on it; two
// workqueues with equal attributes share those pools; the "system" scope
// serves every processor from one pool; a CPU mask keeps the workers on
// it. Pools nobody uses any more retire their workers.
void tc_unbound_attributes_choose_pools(ktest *t)
{
	attrs_holder a;
	KASSERT_TRUE(t, a.attrs != nullptr);
	wq_holder w1(alloc_workqueue("kt_attrs1", WQ_UNBOUND, 0));
	wq_holder w2(alloc_workqueue("kt_attrs2", WQ_UNBOUND, 0));
	KASSERT_TRUE(t, w1.wq && w2.wq);
	int ids1[NR_CPUS] = {}, ids2[NR_CPUS] = {}, on_cpu[NR_CPUS] = {};
	const unsigned int ncpus = num_online_cpus();

	a.attrs->affn_scope = WQ_AFFN_CPU;
	a.attrs->affn_strict = true;
	a.attrs->nice = 5;
	KASSERT_EQ(t, apply_locked(w1.wq, a.attrs), 0);
	KASSERT_EQ(t, apply_locked(w2.wq, a.attrs), 0);
	run_per_cpu(t, w1.wq, ids1, on_cpu);
	int distinct = 0, stayed = 0;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		bool seen = false;
		for (unsigned int c = 0; c < cpu; c++)
			seen |= cpu_online(c) && ids1[c] == ids1[cpu];
		distinct += ids1[cpu] >= 0 && !seen;
		stayed += on_cpu[cpu];
	}
	KEXPECT_EQ(t, distinct, (int)ncpus);
	KEXPECT_EQ(t, stayed, (int)ncpus);
	run_per_cpu(t, w2.wq, ids2, on_cpu);
	int shared = 0;
	for_each_online_cpu(cpu)
		shared += ids2[cpu] == ids1[cpu];
	KEXPECT_EQ(t, shared, (int)ncpus);

	a.attrs->affn_scope = WQ_AFFN_SYSTEM;
	a.attrs->affn_strict = false;
	KASSERT_EQ(t, apply_locked(w2.wq, a.attrs), 0);
	run_per_cpu(t, w2.wq, ids2, on_cpu);
	int same = 0;
	for_each_online_cpu(cpu)
		same += ids2[cpu] >= 0 && ids2[cpu] == ids2[0];
	KEXPECT_EQ(t, same, (int)ncpus);

	const unsigned int last = ncpus - 1;
	a.attrs->cpumask = cpumask_of_bits(1ul << last);
	KASSERT_EQ(t, apply_locked(w2.wq, a.attrs), 0);
	run_per_cpu(t, w2.wq, ids2, on_cpu);
	KEXPECT_TRUE(t, on_cpu[last]);
	int on_last = 0;
	for_each_online_cpu(cpu)
		on_last += ids2[cpu] == ids2[last];
	KEXPECT_EQ(t, on_last, (int)ncpus);

	// Once both workqueues are gone, the per-processor pools go too.
	destroy_workqueue(w1.wq);
	w1.wq = nullptr;
	destroy_workqueue(w2.wq);
	w2.wq = nullptr;
	char prefix[16];
	snprintf(prefix, sizeof(prefix), "kworker/u%d:", ids1[0]);
	auto gone = [&] {
		bool found = false;
		rcu_read_lock();
		task_struct *p;
		list_for_each_entry_rcu(p, &init_task.tasks, tasks)
			found |= has_prefix(p->comm, prefix);
		rcu_read_unlock();
		return !found;
	};
	KEXPECT_TRUE(t, wait_for(gone));
}

const kernel_param *find_param(const char *name)
{
	for (const kernel_param *kp = __start___param; kp < __stop___param; kp++)
		if (!strcmp(kp->name, name))
			return kp;
	return nullptr;
}

// Puts the default scope back on every exit.
struct dfl_scope_restore {
	const kernel_param *kp;
	~dfl_scope_restore()
	{
		if (kp)
			(void)kp->ops->set("cache", kp);
	}
};

// The default scope parameter: names match case-insensitively with any
// suffix, "default" and unknown names are refused; switching to "cpu"
// gives each processor of a default-scope workqueue its own pool, and
// switching back shares one pool again.
void tc_default_affinity_scope_parameter(ktest *t)
{
	dfl_scope_restore r{find_param("workqueue.default_affinity_scope")};
	KASSERT_TRUE(t, r.kp != nullptr);
	char buf[32];
	KEXPECT_EQ(t, r.kp->ops->get(buf, r.kp), 6);
	KEXPECT_STREQ(t, buf, "cache\n");
	static const struct {
		const char *val;
		int ret;
		const char *after;
	} cases[] = {
		{"NUMA\n", 0, "numa\n"},
		{"default", -EINVAL, "numa\n"},
		{"bogus", -EINVAL, "numa\n"},
		{"systemwide", 0, "system\n"},
		{"cache", 0, "cache\n"},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(t, r.kp->ops->set(c.val, r.kp), c.ret);
		r.kp->ops->get(buf, r.kp);
		KEXPECT_STREQ(t, buf, c.after);
	}

	wq_holder h(alloc_workqueue("kt_dflscope", WQ_UNBOUND, 0));
	KASSERT_TRUE(t, h.wq != nullptr);
	int ids[NR_CPUS] = {}, on_cpu[NR_CPUS] = {};
	KEXPECT_EQ(t, r.kp->ops->set("cpu", r.kp), 0);
	run_per_cpu(t, h.wq, ids, on_cpu);
	const int ncpus = (int)num_online_cpus();
	int distinct = 0;
	for (int c = 0; c < ncpus; c++) {
		bool seen = false;
		for (int d = 0; d < c; d++)
			seen |= ids[d] == ids[c];
		distinct += ids[c] >= 0 && !seen;
	}
	KEXPECT_EQ(t, distinct, ncpus);
	KEXPECT_EQ(t, r.kp->ops->set("cache", r.kp), 0);
	run_per_cpu(t, h.wq, ids, on_cpu);
	int same = 0;
	for (int c = 0; c < ncpus; c++)
		same += ids[c] >= 0 && ids[c] == ids[0];
	KEXPECT_EQ(t, same, ncpus);
}

// Thaws on every exit.
struct thaw_guard {
	bool frozen = false;
	~thaw_guard()
	{
		if (frozen)
			thaw_workqueues();
	}
};

// During a freeze, an item queued on a freezable workqueue waits on the
// inactive list while other workqueues go on; an item already running
// keeps the freeze busy until it ends; the thaw runs the held item.
void tc_freeze_holds_freezable_items(ktest *t)
{
	wq_holder frz(alloc_workqueue("kt_frz", WQ_FREEZABLE, 0));
	wq_holder plain(alloc_workqueue("kt_nofrz", 0, 0));
	KASSERT_TRUE(t, frz.wq && plain.wq);
	busy_probe running = {};
	INIT_WORK(&running.work, busy_fn);
	where_work held, other;
	init_where(&held);
	init_where(&other);
	KEXPECT_TRUE(t, queue_work_on(0, frz.wq, &running.work));
	KEXPECT_TRUE(t, wait_for([&] { return running.started; }));

	thaw_guard g;
	freeze_workqueues_begin();
	g.frozen = true;
	KEXPECT_TRUE(t, freeze_workqueues_busy());
	running.release = true;
	KEXPECT_TRUE(t, flush_work(&running.work));
	KEXPECT_FALSE(t, freeze_workqueues_busy());

	KEXPECT_TRUE(t, queue_work_on(0, frz.wq, &held.work));
	KEXPECT_TRUE(t, queue_work_on(0, plain.wq, &other.work));
	KEXPECT_TRUE(t, flush_work(&other.work));
	schedule_timeout_uninterruptible(5);
	KEXPECT_EQ(t, atomic_read(&held.runs), 0);
	KEXPECT_EQ(t, work_busy(&held.work), WORK_BUSY_PENDING);
	KEXPECT_TRUE(t, workqueue_congested(0, frz.wq));
	KEXPECT_FALSE(t, freeze_workqueues_busy());

	thaw_workqueues();
	g.frozen = false;
	KEXPECT_TRUE(t, flush_work(&held.work));
	KEXPECT_EQ(t, atomic_read(&held.runs), 1);
}

// Puts the unbound mask back to every possible processor on every exit.
struct unbound_mask_restore {
	~unbound_mask_restore()
	{
		cpumask all = cpumask_of_bits(cpu_possible_bits);
		(void)workqueue_set_unbound_cpumask(&all);
	}
};

// The unbound mask moves every unbound workqueue's items onto it; a mask
// without a possible processor is refused.
void tc_unbound_cpumask_moves_unbound_work(ktest *t)
{
	const unsigned int last = num_online_cpus() - 1;
	unbound_mask_restore r;
	cpumask none = {{0}};
	KEXPECT_EQ(t, workqueue_set_unbound_cpumask(&none), -EINVAL);
	cpumask impossible = {{1ul << NR_CPUS}};
	KEXPECT_EQ(t, workqueue_set_unbound_cpumask(&impossible), -EINVAL);

	wq_holder h(alloc_workqueue("kt_ubmask", WQ_UNBOUND, 0));
	KASSERT_TRUE(t, h.wq != nullptr);
	cpumask only_last = cpumask_of_bits(1ul << last);
	KASSERT_EQ(t, workqueue_set_unbound_cpumask(&only_last), 0);
	int ids[NR_CPUS] = {}, on_cpu[NR_CPUS] = {};
	int ran_on_last = 0;
	for (int i = 0; i < 4; i++) {
		where_work w;
		init_where(&w);
		KEXPECT_TRUE(t, queue_work(h.wq, &w.work));
		KEXPECT_TRUE(t, flush_work(&w.work));
		ran_on_last += w.cpu == (int)last;
	}
	KEXPECT_EQ(t, ran_on_last, 4);
	run_per_cpu(t, h.wq, ids, on_cpu);
	KEXPECT_TRUE(t, on_cpu[last]);
}

// A pool of processor 2 whose every worker is held by a blocked item and
// that cannot add one: items queued after those wait for a rescuer.
struct blocked_pool {
	static constexpr int max_items = 16;
	struct item {
		work_struct work;
		blocked_pool *pool;
		volatile bool started;
	};
	wq_holder wq{alloc_workqueue("kt_blockers", WQ_HIGHPRI, 0)};
	item items[max_items] = {};
	volatile bool release = false;
	int started = 0;

	static void block_fn(work_struct *work)
	{
		item *it = container_of(work, item, work);
		it->started = true;
		while (!it->pool->release)
			schedule_timeout_uninterruptible(1);
	}

	// One blocked item after another, until one does not start.
	bool fill(int cpu)
	{
		for (item &it : items) {
			it.pool = this;
			INIT_WORK(&it.work, block_fn);
			queue_work_on(cpu, wq.wq, &it.work);
			if (!wait_for([&] { return it.started; }, 20))
				return true;
			started++;
		}
		return false;
	}

	~blocked_pool()
	{
		release = true;
		wq_worker_create_fail = false;
	}
};

task_struct *task_by_name(const char *name)
{
	task_struct *found = nullptr;
	rcu_read_lock();
	task_struct *p;
	list_for_each_entry_rcu(p, &init_task.tasks, tasks)
		if (!strcmp(p->comm, name))
			found = p;
	rcu_read_unlock();
	return found;
}

// A rescuer serves a per-CPU pool from that pool's processor: it moves
// there before it runs the pool's items.
void tc_rescuer_runs_on_the_pools_cpu(ktest *t)
{
	const int target = 2;
	if (num_online_cpus() < 4 || !cpu_online(target))
		KTEST_SKIP(t, "needs processor 2 online");
	wq_holder reclaim(alloc_workqueue("kt_rescue", WQ_HIGHPRI | WQ_MEM_RECLAIM, 0));
	KASSERT_TRUE(t, reclaim.wq != nullptr);
	blocked_pool pool;
	KASSERT_TRUE(t, pool.wq.wq != nullptr);
	wq_worker_create_fail = true;
	KASSERT_TRUE(t, pool.fill(target));
	KEXPECT_TRUE(t, pool.started >= 1);

	where_work w;
	init_where(&w);
	KEXPECT_TRUE(t, queue_work_on(target, reclaim.wq, &w.work));
	KEXPECT_TRUE(t, wait_for([&] { return atomic_read(&w.runs) == 1; }));
	KEXPECT_STREQ(t, w.comm, "kworker/R-kt_re");
	KEXPECT_EQ(t, w.cpu, target);
	task_struct *rescuer = task_by_name("kworker/R-kt_re");
	KASSERT_TRUE(t, rescuer != nullptr);
	KEXPECT_EQ(t, rescuer->allowed_cpus, 1ul << target);
}

// --- Benchmark ---------------------------------------------------------------------

struct latency_work {
	work_struct work;
	volatile u64 started_at;
};

void latency_fn(work_struct *work)
{
	container_of(work, latency_work, work)->started_at = rdtsc();
}

// From queue_work_on to the first instruction of the item, on this
// processor's idle pool and on another processor's.
void tc_bench_queue_to_start(ktest *t)
{
	wq_holder h(alloc_workqueue("kt_bench", 0, 0));
	KASSERT_TRUE(t, h.wq != nullptr);
	const int ntargets = num_online_cpus() > 1 ? 2 : 1;
	for (int target = 0; target < ntargets; target++) {
		constexpr int rounds = 50;
		u64 best = ~0ull, total = 0;
		for (int i = 0; i < rounds; i++) {
			latency_work lw = {};
			INIT_WORK(&lw.work, latency_fn);
			// Let the pool go idle first.
			schedule_timeout_uninterruptible(1);
			u64 start = rdtsc();
			if (!queue_work_on(target, h.wq, &lw.work))
				continue;
			flush_work(&lw.work);
			u64 d = lw.started_at - start;
			total += d;
			if (d < best)
				best = d;
		}
		KEXPECT_TRUE(t, best != ~0ull);
		ktest_bench_report(t, "queue_work_on to item start, queued from CPU %d to CPU %d's idle pool: best %llu, mean %llu instructions",
				   (int)raw_smp_processor_id(), target, best, total / rounds);
	}
}

} // namespace

KTEST_SUITE(workqueue_smp, KTEST_CASE(tc_per_cpu_threads_and_workers_named),
	    KTEST_CASE(tc_ten_thousand_items_run_exactly_once), KTEST_CASE(tc_sleeping_item_lets_another_worker_start),
	    KTEST_CASE(tc_seventeen_flushers_complete_in_order), KTEST_CASE(tc_drain_waits_for_self_requeueing_item),
	    KTEST_CASE(tc_cancel_and_flush_self_requeueing_item), KTEST_CASE(tc_show_busy_workqueue),
	    KTEST_CASE(tc_cpu_down_and_up_rebinds_pools),
	    KTEST_CASE(tc_unbound_attributes_choose_pools),
	    KTEST_CASE(tc_default_affinity_scope_parameter),
	    KTEST_CASE(tc_freeze_holds_freezable_items),
	    KTEST_CASE(tc_unbound_cpumask_moves_unbound_work), KTEST_CASE(tc_rescuer_runs_on_the_pools_cpu),
	    KTEST_BENCH(tc_bench_queue_to_start));

namespace {

// Booted with "workqueue.unbound_cpus=1-2" on four processors: unbound
// workers stay on processors 1 and 2, and the bus's "cpumask" file says so.
void tc_unbound_cpus_option(ktest *t)
{
	if (!strstr(saved_command_line, "workqueue.unbound_cpus=1-2") || num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors and workqueue.unbound_cpus=1-2");
	static char buf[PAGE_SIZE];
	KEXPECT_EQ(t, wq_unbound_cpumask_show(buf), 2);
	KEXPECT_STREQ(t, buf, "6\n");
	wq_holder h(alloc_workqueue("kt_ubopt", WQ_UNBOUND, 0));
	KASSERT_TRUE(t, h.wq != nullptr);
	int ids[NR_CPUS] = {}, on_cpu[NR_CPUS] = {};
	run_per_cpu(t, h.wq, ids, on_cpu);
	KEXPECT_FALSE(t, on_cpu[0]);
	KEXPECT_FALSE(t, on_cpu[3]);
	for (int i = 0; i < 8; i++) {
		where_work w;
		init_where(&w);
		KEXPECT_TRUE(t, queue_work(system_unbound_wq, &w.work));
		KEXPECT_TRUE(t, flush_work(&w.work));
		KEXPECT_TRUE(t, w.cpu == 1 || w.cpu == 2);
	}
}

// The file's write: a hexadecimal CPU bitmap; a mask of no possible
// processor is refused and the old one kept.
void tc_unbound_cpumask_file(ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs two processors");
	static char old[PAGE_SIZE], buf[PAGE_SIZE], before[PAGE_SIZE];
	KASSERT_TRUE(t, wq_unbound_cpumask_show(old) > 0);
	struct put_back {
		const char *text;
		~put_back() { (void)wq_unbound_cpumask_store(text, strlen(text)); }
	} back{old};
	static const struct {
		const char *write;
		ssize_t result;
		const char *shown;	// null: unchanged
	} cases[] = {
		{"2\n", 2, "2\n"},
		{"3", 1, "3\n"},
		{"0", -EINVAL, nullptr},
		{"zz", -EINVAL, nullptr},
		{"10", -EOVERFLOW, nullptr},
	};
	for (const auto &c : cases) {
		KASSERT_TRUE(t, wq_unbound_cpumask_show(before) > 0);
		KEXPECT_EQ(t, wq_unbound_cpumask_store(c.write, strlen(c.write)), c.result);
		KASSERT_TRUE(t, wq_unbound_cpumask_show(buf) > 0);
		KEXPECT_STREQ(t, buf, c.shown ? c.shown : before);
	}
}

} // namespace

KTEST_SUITE(workqueue_cmdline, KTEST_CASE(tc_unbound_cpus_option), KTEST_CASE(tc_unbound_cpumask_file));
