// The scheduler core: class tables, weights, state letters, wait queues,
// bit waits and completions, and kernel threads handing the processor to
// each other. The runner (process 1, or the idle task) never sleeps: it
// lends the processor to the threads a case starts by calling schedule()
// until they are done.
#include <omvek/ktest.h>
#include <omvek/completion.h>
#include <omvek/wait.h>
#include <omvek/wait_bit.h>
#include <omvek/bitops.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/preempt.h>
#include <omvek/kernel.h>
#include <asm/msr.h>
#include "../sched.h"

namespace {

// Tasks queued on this processor besides the ones a case started: the
// runner itself, unless it is the idle task.
unsigned int runner_count(void)
{
	return is_idle_task(current) ? 0 : 1;
}

// Runs the other tasks until done says so. A return to the idle task with
// nothing runnable and the threads not done means a wake-up was lost.
template <typename F>
bool run_until(F done)
{
	unsigned int self = runner_count();
	while (!done()) {
		schedule();
		if (!done() && this_rq()->nr_running <= self)
			return false;
	}
	return true;
}

void tc_class_tables(ktest *t)
{
	static const struct {
		const sched_class_table *table;
		const char *name;
	} order[] = {
		{&stop_class, "stop"}, {&deadline_class, "deadline"}, {&realtime_class, "realtime"},
		{&fair_class, "fair"}, {&idle_class, "idle"},
	};
	unsigned int i = 0;
	for_each_class(c) {
		if (!KEXPECT_TRUE(t, i < ARRAY_SIZE(order)))
			break;
		if (c != order[i].table)
			ktest_fail(t, __FILE__, __LINE__, "class %u is not %s", i, order[i].name);
		if (i + 1 < ARRAY_SIZE(order))
			KEXPECT_TRUE(t, sched_class_above(order[i].table, order[i + 1].table));
		i++;
	}
	KEXPECT_EQ(t, i, 5);
	KEXPECT_EQ(t, (unsigned long)__sched_class_lowest - (unsigned long)__sched_class_highest,
		   5 * sizeof(sched_class_table));
	KEXPECT_FALSE(t, sched_class_above(&idle_class, &fair_class));
	KEXPECT_TRUE(t, idle_class.enqueue_task == nullptr && fair_class.yield_to_task != nullptr);
}

void tc_load_weights(ktest *t)
{
	static const struct {
		unsigned int policy;
		int nice;
		unsigned long weight;
		u32 inv;
	} cases[] = {
		{SCHED_NORMAL, 0, 1024, 4194304},
		{SCHED_NORMAL, 19, 15, 286331153},
		{SCHED_NORMAL, -20, 88761, 48388},
		{SCHED_BATCH, 5, 335, 12820798},
		{SCHED_IDLE, -20, 3, 0x55555555},
	};
	static task_struct p;
	for (const auto &c : cases) {
		p.policy = c.policy;
		p.nice_prio = NICE_TO_PRIO(c.nice);
		p.class_ptr = &fair_class;
		set_load_weight(&p, false);
		KEXPECT_EQ(t, p.se.load.weight, c.weight);
		KEXPECT_EQ(t, p.se.load.inv_weight, c.inv);
	}
}

void tc_state_letters(ktest *t)
{
	static const struct {
		unsigned int state;
		char letter;
	} cases[] = {
		{0, 'R'}, {0x1, 'S'}, {0x2, 'D'}, {0x4, 'T'}, {0x8, 't'}, {0x40, 'P'},
		{0x402, 'I'}, {0x1002, 'D'}, {0x8001, 'D'}, {0x102, 'D'},
	};
	static task_struct p;
	for (const auto &c : cases) {
		p.run_state = c.state;
		if (task_state_to_char(&p) != c.letter)
			ktest_fail(t, __FILE__, __LINE__, "state %#x shows %c, not %c", c.state, task_state_to_char(&p),
				   c.letter);
		t->checks++;
	}
}

// Run queues of their own for the clock, need-resched and locking rules;
// their processor number is this one's, so they read this processor's clock.
rq scratch_rqs[2];
task_struct scratch_curr[2];

rq *scratch_rq(int i)
{
	rq *r = &scratch_rqs[i];
	*r = rq{};
	scratch_curr[i] = task_struct{};
	r->cpu = (int)smp_processor_id() + i;
	r->curr = &scratch_curr[i];
	return r;
}

void tc_rq_clock(ktest *t)
{
	static const struct {
		const char *what;
		u64 clock_ns;
		unsigned int update_flags;
		bool moves;
	} cases[] = {
		{"clock behind the reading", 0, 0, true},
		{"clock source went back", ~0ull >> 2, 0, false},
		{"skip active", 0, RQCF_ACT_SKIP, false},
	};
	for (const auto &c : cases) {
		rq *r = scratch_rq(0);
		r->clock_ns = c.clock_ns;
		r->task_clock_ns = 5;
		r->clock_pelt = 7;
		r->clock_update_flags = c.update_flags;
		update_rq_clock(r);
		if ((r->clock_ns != c.clock_ns) != c.moves)
			ktest_fail(t, __FILE__, __LINE__, "%s: clock %llu", c.what, r->clock_ns);
		t->checks++;
		// Task time and, off the idle task, PELT time move by the same delta.
		KEXPECT_EQ(t, r->task_clock_ns - 5, r->clock_ns - c.clock_ns);
		KEXPECT_EQ(t, r->clock_pelt - 7, r->clock_ns - c.clock_ns);
	}
}

void tc_resched_curr(ktest *t)
{
	ktest_restore<unsigned int> count(this_cpu_ptr_of(__preempt_count));
	rq *r = scratch_rq(0);
	this_cpu_ptr_of(__preempt_count)[0] |= PREEMPT_NEED_RESCHED;
	raw_spin_rq_lock(r);
	resched_curr(r);
	KEXPECT_TRUE(t, test_tsk_need_resched(r->curr));
	KEXPECT_FALSE(t, this_cpu_read(__preempt_count) & PREEMPT_NEED_RESCHED);
	// Already set: nothing more happens.
	this_cpu_ptr_of(__preempt_count)[0] |= PREEMPT_NEED_RESCHED;
	resched_curr(r);
	KEXPECT_TRUE(t, this_cpu_read(__preempt_count) & PREEMPT_NEED_RESCHED);
	raw_spin_rq_unlock(r);
	// One lock for the same queue twice; both for two.
	rq *other = scratch_rq(1);
	double_rq_lock(r, r);
	KEXPECT_TRUE(t, spin_is_locked(&r->__lock));
	double_rq_unlock(r, r);
	KEXPECT_FALSE(t, spin_is_locked(&r->__lock));
	double_rq_lock(other, r);
	KEXPECT_TRUE(t, spin_is_locked(&r->__lock) && spin_is_locked(&other->__lock));
	double_rq_unlock(other, r);
	KEXPECT_FALSE(t, spin_is_locked(&r->__lock) || spin_is_locked(&other->__lock));
}

// Wake functions that record their calls instead of waking tasks.
struct probe_entry {
	wait_entry wq;
	int calls;
	int ret;
};

int probe_wake(wait_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	probe_entry *p = container_of(wq_entry, probe_entry, wq);
	p->calls++;
	return p->ret;
}

void probe_init(probe_entry *p, int ret)
{
	init_waitqueue_func_entry(&p->wq, probe_wake);
	p->calls = 0;
	p->ret = ret;
}

void tc_wake_walk(ktest *t)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	static probe_entry e[5];
	// Three plain and two exclusive waiters: a wake-up of one wakes all
	// plain ones and the first exclusive one.
	for (int i = 0; i < 5; i++)
		probe_init(&e[i], 1);
	add_wait_queue_exclusive(&wq, &e[3].wq);
	add_wait_queue_exclusive(&wq, &e[4].wq);
	for (int i = 0; i < 3; i++)
		add_wait_queue(&wq, &e[i].wq);
	KEXPECT_EQ(t, __wake_up(&wq, TASK_NORMAL, 1, nullptr), 1);
	static const int expect[5] = {1, 1, 1, 1, 0};
	for (int i = 0; i < 5; i++)
		KEXPECT_EQ(t, e[i].calls, expect[i]);
	// A negative answer ends the walk.
	e[1].ret = -1;
	__wake_up(&wq, TASK_NORMAL, 0, nullptr);
	KEXPECT_EQ(t, e[2].calls, 2);
	KEXPECT_EQ(t, e[1].calls, 2);
	KEXPECT_EQ(t, e[0].calls, 1);
	for (int i = 0; i < 5; i++)
		remove_wait_queue(&wq, &e[i].wq);
	KEXPECT_FALSE(t, waitqueue_active(&wq));
}

void tc_wait_list_order(ktest *t)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	static probe_entry plain1, plain2, excl, prio1, prio2;
	probe_init(&plain1, 0);
	probe_init(&plain2, 0);
	probe_init(&excl, 0);
	probe_init(&prio1, 0);
	probe_init(&prio2, 0);
	add_wait_queue_exclusive(&wq, &excl.wq);
	add_wait_queue(&wq, &plain1.wq);
	add_wait_queue_priority(&wq, &prio1.wq);
	add_wait_queue(&wq, &plain2.wq);
	add_wait_queue_priority(&wq, &prio2.wq);
	const probe_entry *expect[] = {&prio1, &prio2, &plain2, &plain1, &excl};
	unsigned int i = 0;
	wait_entry *pos;
	list_for_each_entry(pos, &wq.head, entry) {
		if (i < ARRAY_SIZE(expect))
			KEXPECT_TRUE(t, pos == &expect[i]->wq);
		i++;
	}
	KEXPECT_EQ(t, i, ARRAY_SIZE(expect));
	KEXPECT_EQ(t, prio1.wq.flags, WQ_FLAG_EXCLUSIVE | WQ_FLAG_PRIORITY);
	for (const probe_entry *p : expect)
		remove_wait_queue(&wq, (wait_entry *)&p->wq);
}

// A long list is walked in batches with the lock dropped between them; the
// bookmark must neither skip nor repeat an entry.
void tc_wake_long_list(ktest *t)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	static probe_entry e[200];
	for (auto &p : e) {
		probe_init(&p, 0);
		add_wait_queue(&wq, &p.wq);
	}
	__wake_up(&wq, TASK_NORMAL, 0, nullptr);
	int wrong = 0;
	for (auto &p : e)
		wrong += p.calls != 1;
	KEXPECT_EQ(t, wrong, 0);
	unsigned int n = 0;
	wait_entry *pos;
	list_for_each_entry(pos, &wq.head, entry) {
		n++;
		KEXPECT_FALSE(t, pos->flags & WQ_FLAG_BOOKMARK);
	}
	KEXPECT_EQ(t, n, 200);
	for (auto &p : e)
		remove_wait_queue(&wq, &p.wq);
}

void tc_completion_counts(ktest *t)
{
	completion x;
	init_completion(&x);
	KEXPECT_FALSE(t, try_wait_for_completion(&x));
	KEXPECT_FALSE(t, completion_done(&x));
	complete(&x);
	complete(&x);
	wait_for_completion(&x);
	KEXPECT_EQ(t, wait_for_completion_timeout(&x, 5), 5);
	KEXPECT_EQ(t, x.done, 0);
	complete(&x);
	KEXPECT_EQ(t, wait_for_completion_timeout(&x, 0), 1);
	complete_all(&x);
	for (int i = 0; i < 3; i++)
		KEXPECT_TRUE(t, try_wait_for_completion(&x));
	wait_for_completion(&x);
	KEXPECT_EQ(t, x.done, UINT_MAX);
}

void tc_bit_wait_timeout_passed(ktest *t)
{
	static unsigned long word = 1ul << 4;
	KEXPECT_EQ(t, out_of_line_wait_on_bit_timeout(&word, 4, bit_wait_timeout, TASK_UNINTERRUPTIBLE, 0), -11);
	KEXPECT_EQ(t, current->run_state, TASK_RUNNING);
	KEXPECT_EQ(t, wait_on_bit(&word, 2, TASK_UNINTERRUPTIBLE), 0);
}

// --- Kernel threads -------------------------------------------------------

constexpr unsigned int ROUND_TRIPS = 100000;

// Two threads hand the processor back and forth: the first wakes the second
// through a completion, the second answers through a wait queue and a flag.
struct ping_pong {
	unsigned int rounds;
	completion to_b;
	waitqueue_head wq;
	int a_go;
	unsigned int a_seen, b_seen;
	int finished;
	completion both_done;
};

// The second thread to finish tells the runner, which sleeps meanwhile so
// that every switch is one between the pair.
void finish_one(ping_pong *pp)
{
	WRITE_ONCE(pp->finished, pp->finished + 1);
	if (pp->finished == 2)
		complete(&pp->both_done);
}

int ping(void *arg)
{
	ping_pong *pp = (ping_pong *)arg;
	for (unsigned int i = 0; i < pp->rounds; i++) {
		complete(&pp->to_b);
		wait_event(pp->wq, READ_ONCE(pp->a_go));
		WRITE_ONCE(pp->a_go, 0);
		pp->a_seen++;
	}
	finish_one(pp);
	do_exit(0);
}

int pong(void *arg)
{
	ping_pong *pp = (ping_pong *)arg;
	for (unsigned int i = 0; i < pp->rounds; i++) {
		wait_for_completion(&pp->to_b);
		pp->b_seen++;
		WRITE_ONCE(pp->a_go, 1);
		wake_up(&pp->wq);
	}
	finish_one(pp);
	do_exit(0);
}

// Starts the pair and runs it to the end; false if a wake-up was lost.
bool run_ping_pong(ping_pong *pp, unsigned int rounds)
{
	*pp = ping_pong{};
	pp->rounds = rounds;
	init_completion(&pp->to_b);
	init_waitqueue_head(&pp->wq);
	init_completion(&pp->both_done);
	if (kernel_thread(pong, pp, "pong", 0) < 0 || kernel_thread(ping, pp, "ping", 0) < 0)
		return false;
	// A lost wake-up leaves the pair asleep; a minute of virtual time is
	// far beyond any correct run.
	return wait_for_completion_timeout(&pp->both_done, 60 * HZ) != 0;
}

void tc_ping_pong(ktest *t)
{
	static ping_pong pp;
	u64 switches = this_rq()->nr_switches;
	if (!KEXPECT_TRUE(t, run_ping_pong(&pp, ROUND_TRIPS)))
		return;
	KEXPECT_EQ(t, pp.a_seen, ROUND_TRIPS);
	KEXPECT_EQ(t, pp.b_seen, ROUND_TRIPS);
	// Every round trip is two hand-overs between the threads.
	KEXPECT_TRUE(t, this_rq()->nr_switches - switches >= 2 * ROUND_TRIPS);
	KEXPECT_EQ(t, pp.to_b.done, 0);
	KEXPECT_FALSE(t, waitqueue_active(&pp.wq));
}

struct token_pool {
	waitqueue_head wq;
	int tokens;
	int sleeping;
	int served;
	task_struct *who[3];
	int order[3];
};

int token_taker(void *arg)
{
	token_pool *tp = (token_pool *)arg;
	int me = tp->sleeping++;
	tp->who[me] = current;
	wait_event_exclusive(tp->wq, READ_ONCE(tp->tokens) > 0);
	tp->tokens--;
	tp->order[tp->served++] = me;
	do_exit(0);
}

// Exclusive waiters wake one per wake-up, first come first served, and the
// others stay asleep.
struct sleeper {
	task_struct *task;
	int woken;
};

int sleep_once(void *arg)
{
	sleeper *sl = (sleeper *)arg;
	sl->task = current;
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	sl->woken++;
	do_exit(0);
}

// A wake-up for the wrong state leaves the sleeper alone; a task added to
// two wake queues is woken once; waking the caller itself only changes its
// state.
void tc_wake_rules(ktest *t)
{
	static sleeper sl;
	sl = sleeper{};
	if (!KEXPECT_TRUE(t, kernel_thread(sleep_once, &sl, "sleeper", 0) >= 0))
		return;
	run_until([] { return this_rq()->nr_running == 0; });
	if (!KEXPECT_TRUE(t, sl.task != nullptr))
		return;
	KEXPECT_EQ(t, try_to_wake_up(sl.task, TASK_INTERRUPTIBLE, 0), 0);
	KEXPECT_EQ(t, sl.task->run_state, TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(t, this_rq()->nr_running, runner_count());

	// A queued task holds one reference until its wake-up; a reference
	// handed over for a task that is queued already is dropped at once.
	DEFINE_WAKE_Q(q1);
	DEFINE_WAKE_Q(q2);
	const unsigned int refs = refcount_read(&sl.task->usage);
	wake_q_add(&q1, sl.task);
	wake_q_add(&q2, sl.task);
	KEXPECT_EQ(t, refcount_read(&sl.task->usage), refs + 1);
	wake_q_add_safe(&q2, get_task_struct(sl.task));
	KEXPECT_EQ(t, refcount_read(&sl.task->usage), refs + 1);
	KEXPECT_TRUE(t, wake_q_empty(&q2));
	wake_up_q(&q2);
	KEXPECT_EQ(t, this_rq()->nr_running, runner_count());
	wake_up_q(&q1);
	KEXPECT_EQ(t, refcount_read(&sl.task->usage), refs);
	KEXPECT_EQ(t, this_rq()->nr_running, runner_count() + 1);
	KEXPECT_TRUE(t, sl.task->wake_q.next == nullptr);
	KEXPECT_TRUE(t, run_until([] { return sl.woken == 1; }));
	KEXPECT_EQ(t, sl.woken, 1);

	ktest_restore<unsigned int> state(&current->run_state);
	current->run_state = TASK_RUNNING;
	KEXPECT_EQ(t, try_to_wake_up(current, TASK_INTERRUPTIBLE, 0), 0);
	current->run_state = TASK_INTERRUPTIBLE;
	KEXPECT_EQ(t, try_to_wake_up(current, TASK_INTERRUPTIBLE, 0), 1);
	KEXPECT_EQ(t, current->run_state, TASK_RUNNING);
}

// A thread that goes through the sleeping states of __schedule one by one;
// the case wakes it from the idle task between the steps.
struct sleep_steps {
	task_struct *task;
	int step;
	unsigned int state_after_signal;
	int queued_after_signal;
};

int walk_sleep_states(void *arg)
{
	sleep_steps *ss = (sleep_steps *)arg;
	ss->task = current;
	// Interruptible with a signal pending: stays queued and running.
	set_tsk_thread_flag(current, TIF_SIGPENDING);
	set_current_state(TASK_INTERRUPTIBLE);
	schedule();
	ss->state_after_signal = current->run_state;
	ss->queued_after_signal = current->queue_state;
	ss->step = 1;
	// Killable with only an ordinary signal pending: sleeps.
	set_current_state(TASK_KILLABLE);
	schedule();
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	ss->step = 2;
	// Idle sleep does not count toward load.
	set_current_state(TASK_IDLE);
	schedule();
	ss->step = 3;
	do_exit(0);
}

void tc_sleep_states(ktest *t)
{
	static sleep_steps ss;
	ss = sleep_steps{};
	rq *rq = this_rq();
	unsigned int uninterruptible = rq->nr_uninterruptible;
	if (!KEXPECT_TRUE(t, kernel_thread(walk_sleep_states, &ss, "sleepy", 0) >= 0))
		return;
	run_until([] { return this_rq()->nr_running == 0; });
	KEXPECT_EQ(t, ss.step, 1);
	KEXPECT_EQ(t, ss.state_after_signal, TASK_RUNNING);
	KEXPECT_EQ(t, ss.queued_after_signal, TASK_ON_RQ_QUEUED);
	KEXPECT_EQ(t, ss.task->run_state, TASK_KILLABLE);
	KEXPECT_EQ(t, rq->nr_uninterruptible, uninterruptible + 1);
	KEXPECT_EQ(t, wake_up_process(ss.task), 1);
	run_until([] { return this_rq()->nr_running == 0; });
	KEXPECT_EQ(t, ss.step, 2);
	KEXPECT_EQ(t, ss.task->run_state, TASK_IDLE);
	KEXPECT_EQ(t, rq->nr_uninterruptible, uninterruptible);
	KEXPECT_EQ(t, wake_up_process(ss.task), 1);
	KEXPECT_TRUE(t, run_until([] { return ss.step == 3; }));
}

// A pending signal cuts an interruptible completion wait short before it
// sleeps; a completion that is already done still wins.
void tc_completion_signal(ktest *t)
{
	struct sigpending_guard {
		sigpending_guard() { set_tsk_thread_flag(current, TIF_SIGPENDING); }
		~sigpending_guard() { clear_tsk_thread_flag(current, TIF_SIGPENDING); }
	} guard;
	completion x;
	init_completion(&x);
	KEXPECT_EQ(t, wait_for_completion_interruptible(&x), -512);
	KEXPECT_EQ(t, wait_for_completion_interruptible_timeout(&x, 3), -512);
	complete(&x);
	KEXPECT_EQ(t, wait_for_completion_interruptible(&x), 0);
	KEXPECT_EQ(t, x.done, 0);
	KEXPECT_EQ(t, current->run_state, TASK_RUNNING);
}

void tc_exclusive_one_at_a_time(ktest *t)
{
	static token_pool tp;
	tp = token_pool{};
	init_waitqueue_head(&tp.wq);
	for (int i = 0; i < 3; i++)
		if (!KEXPECT_TRUE(t, kernel_thread(token_taker, &tp, "taker", 0) >= 0))
			return;
	run_until([] { return tp.sleeping == 3 && this_rq()->nr_running == 0; });
	for (int round = 0; round < 3; round++) {
		tp.tokens++;
		KEXPECT_EQ(t, __wake_up(&tp.wq, TASK_NORMAL, 1, nullptr), 1);
		if (!KEXPECT_TRUE(t, run_until([round] { return tp.served == round + 1; })))
			return;
		KEXPECT_EQ(t, tp.order[round], round);
		for (int other = round + 1; other < 3; other++)
			KEXPECT_EQ(t, tp.who[other]->run_state, TASK_UNINTERRUPTIBLE);
	}
	KEXPECT_EQ(t, tp.tokens, 0);
	KEXPECT_FALSE(t, waitqueue_active(&tp.wq));
}

struct bit_waiter {
	unsigned long word;
	int passed;
	int locked;
	task_struct *task;
};

int wait_for_bit3(void *arg)
{
	bit_waiter *bw = (bit_waiter *)arg;
	bw->task = current;
	wait_on_bit(&bw->word, 3, TASK_UNINTERRUPTIBLE);
	bw->passed = 1;
	if (wait_on_bit_lock(&bw->word, 5, TASK_UNINTERRUPTIBLE) == 0)
		bw->locked = 1;
	do_exit(0);
}

void tc_bit_waits(ktest *t)
{
	static bit_waiter bw;
	bw = bit_waiter{};
	bw.word = (1ul << 3) | (1ul << 5);
	if (!KEXPECT_TRUE(t, kernel_thread(wait_for_bit3, &bw, "bitwait", 0) >= 0))
		return;
	run_until([] { return this_rq()->nr_running == 0; });
	KEXPECT_EQ(t, bw.task->run_state, TASK_UNINTERRUPTIBLE);
	// A wake-up for another bit of the same word leaves it asleep.
	wake_up_bit(&bw.word, 4);
	KEXPECT_EQ(t, this_rq()->nr_running, runner_count());
	// So does one for its bit while the bit is still set.
	wake_up_bit(&bw.word, 3);
	KEXPECT_EQ(t, this_rq()->nr_running, runner_count());
	clear_bit(3, &bw.word);
	smp_mb();
	wake_up_bit(&bw.word, 3);
	run_until([] { return this_rq()->nr_running == 0; });
	KEXPECT_EQ(t, bw.passed, 1);
	KEXPECT_EQ(t, bw.locked, 0);
	// The lock form takes the bit for the waiter once it is released.
	clear_bit(5, &bw.word);
	smp_mb();
	wake_up_bit(&bw.word, 5);
	run_until([] { return this_rq()->nr_running == 0; });
	KEXPECT_EQ(t, bw.locked, 1);
	KEXPECT_TRUE(t, test_bit(5, &bw.word));
}

// --- Benchmarks ---------------------------------------------------------------

void tc_bench_switch(ktest *t)
{
	static ping_pong pp;
	constexpr unsigned int rounds = 5000;
	u64 start = rdtsc();
	bool ok = run_ping_pong(&pp, rounds);
	u64 per_switch = (rdtsc() - start) / (2 * rounds);
	KEXPECT_TRUE(t, ok);
	ktest_bench_report(t, "wake + schedule + switch between two kernel threads: %llu instructions", per_switch);
}

void tc_bench_schedule_alone(ktest *t)
{
	constexpr unsigned int calls = 5000;
	KEXPECT_EQ(t, this_rq()->nr_running, runner_count());
	u64 start = rdtsc();
	for (unsigned int i = 0; i < calls; i++)
		schedule();
	u64 per_call = (rdtsc() - start) / calls;
	ktest_bench_report(t, "schedule() with nothing else to run: %llu instructions", per_call);
}

} // namespace

KTEST_SUITE(sched, KTEST_CASE(tc_class_tables), KTEST_CASE(tc_load_weights), KTEST_CASE(tc_state_letters),
	    KTEST_CASE(tc_rq_clock), KTEST_CASE(tc_resched_curr), KTEST_CASE(tc_wake_rules),
	    KTEST_CASE(tc_sleep_states), KTEST_CASE(tc_completion_signal),
	    KTEST_CASE(tc_wake_walk), KTEST_CASE(tc_wait_list_order), KTEST_CASE(tc_wake_long_list),
	    KTEST_CASE(tc_completion_counts), KTEST_CASE(tc_bit_wait_timeout_passed), KTEST_CASE(tc_ping_pong),
	    KTEST_CASE(tc_exclusive_one_at_a_time), KTEST_CASE(tc_bit_waits), KTEST_BENCH(tc_bench_switch),
	    KTEST_BENCH(tc_bench_schedule_alone));
