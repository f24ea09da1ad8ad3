// Asynchronous calls: cookies in order, waiting for the calls before a
// cookie while later ones still run, domains kept apart, and
// current_is_async inside a call.
#include <omvek/ktest.h>
#include <omvek/async.h>
#include <omvek/kthread.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/delay.h>

namespace {

struct probe {
	volatile bool block;
	volatile bool started;
	volatile bool done;
	bool was_async;
};

void probe_fn(void *data, async_cookie_t)
{
	probe *p = (probe *)data;
	p->was_async = current_is_async();
	p->started = true;
	while (p->block)
		schedule_timeout_uninterruptible(1);
	p->done = true;
}

ASYNC_DOMAIN_EXCLUSIVE(test_domain);

void wait_started(probe *p)
{
	for (int i = 0; i < 1000 && !p->started; i++)
		schedule_timeout_uninterruptible(1);
}

void tc_waits_for_earlier_calls_only(ktest *t)
{
	probe a = {}, b = {};
	b.block = true;
	async_cookie_t ca = async_schedule_domain(probe_fn, &a, &test_domain);
	async_cookie_t cb = async_schedule_domain(probe_fn, &b, &test_domain);
	KEXPECT_TRUE(t, cb > ca);
	wait_started(&b);
	// Everything below b's cookie is a, so this returns while b still runs.
	async_synchronize_cookie_domain(cb, &test_domain);
	KEXPECT_TRUE(t, a.done);
	KEXPECT_FALSE(t, b.done);
	KEXPECT_TRUE(t, a.was_async);
	KEXPECT_FALSE(t, current_is_async());
	b.block = false;
	async_synchronize_full_domain(&test_domain);
	KEXPECT_TRUE(t, b.done);
}

struct waiter_arg {
	async_cookie_t cookie;
	volatile bool returned;
};

int waiter_fn(void *data)
{
	waiter_arg *w = (waiter_arg *)data;
	async_synchronize_cookie_domain(w->cookie, &test_domain);
	w->returned = true;
	while (!kthread_should_stop())
		schedule_timeout_interruptible(1);
	return 0;
}

void tc_a_blocked_earlier_call_holds_later_waiters(ktest *t)
{
	probe x = {}, y = {};
	x.block = true;
	async_schedule_domain(probe_fn, &x, &test_domain);
	async_cookie_t cy = async_schedule_domain(probe_fn, &y, &test_domain);
	waiter_arg w = {cy + 1, false};
	task_struct *k = kthread_run(waiter_fn, &w, "async_waiter");
	KASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	wait_started(&x);
	for (int i = 0; i < 200 && !y.done; i++)
		schedule_timeout_uninterruptible(1);
	// y finished, but x came first and blocks: the waiter must still sleep.
	KEXPECT_TRUE(t, y.done);
	schedule_timeout_uninterruptible(5);
	KEXPECT_FALSE(t, w.returned);
	x.block = false;
	for (int i = 0; i < 1000 && !w.returned; i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_TRUE(t, w.returned);
	KEXPECT_TRUE(t, x.done);
	kthread_stop_put(k);
}

void tc_full_wait_skips_exclusive_domains(ktest *t)
{
	probe p = {};
	p.block = true;
	async_schedule_domain(probe_fn, &p, &test_domain);
	wait_started(&p);
	async_synchronize_full();
	KEXPECT_FALSE(t, p.done);
	p.block = false;
	async_synchronize_full_domain(&test_domain);
	KEXPECT_TRUE(t, p.done);
}

} // namespace

KTEST_SUITE(async, KTEST_CASE(tc_waits_for_earlier_calls_only),
	    KTEST_CASE(tc_a_blocked_earlier_call_holds_later_waiters),
	    KTEST_CASE(tc_full_wait_skips_exclusive_domains));
