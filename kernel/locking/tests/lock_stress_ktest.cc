// Sleeping locks under contention from more threads than processors: every
// critical section must run alone, and none may be lost or doubled, through
// optimistic spinning, sleeping, hand-off and wake-ups on four processors.
#include <omvek/ktest.h>
#include <omvek/mutex.h>
#include <omvek/rtmutex.h>
#include <omvek/completion.h>
#include <omvek/cpumask.h>
#include "lock_threads.h"

using namespace lock_test;

namespace {

constexpr unsigned int threads = 8;
constexpr unsigned int rounds = 100000;

struct stress_run {
	mutex lock;
	rt_mutex rtlock;
	bool use_rt;
	unsigned int rounds;
	unsigned int inside;
	unsigned int overlaps;
	unsigned int count;
	completion done;

	void take() { use_rt ? rt_mutex_lock(&rtlock) : mutex_lock(&lock); }
	void drop() { use_rt ? rt_mutex_unlock(&rtlock) : mutex_unlock(&lock); }
};

// A read-modify-write of count with a short window, which two holders at
// once would spoil.
int stress_thread(void *arg)
{
	stress_run *r = (stress_run *)arg;
	for (unsigned int i = 0; i < r->rounds; i++) {
		r->take();
		if (++r->inside != 1)
			r->overlaps++;
		unsigned int c = READ_ONCE(r->count);
		for (int k = 0; k < 4; k++)
			barrier();
		WRITE_ONCE(r->count, c + 1);
		r->inside--;
		r->drop();
	}
	complete(&r->done);
	do_exit(0);
}

void run_stress(ktest *t, bool use_rt, unsigned int n_rounds)
{
	if (num_online_cpus() < 4)
		KTEST_SKIP(t, "needs four processors");
	stress_run r;
	mutex_init(&r.lock);
	rt_mutex_init(&r.rtlock);
	r.use_rt = use_rt;
	r.rounds = n_rounds;
	r.inside = r.overlaps = r.count = 0;
	init_completion(&r.done);
	unsigned int started = 0;
	{
		thread_set ts;
		for (unsigned int i = 0; i < threads; i++)
			if (ts.start(stress_thread, &r, use_rt ? "rt-stress" : "mutex-stress"))
				started++;
		for (unsigned int i = 0; i < started; i++)
			wait_for_completion(&r.done);
	}
	KASSERT_EQ(t, started, threads);
	KEXPECT_EQ(t, r.overlaps, 0u);
	KEXPECT_EQ(t, r.count, threads * n_rounds);
	KEXPECT_FALSE(t, mutex_is_locked(&r.lock) || rt_mutex_is_locked(&r.rtlock));
}

// 8 threads x 100,000 critical sections.
void mutex_eight_threads_on_four_processors(ktest *t) { run_stress(t, false, rounds); }

// The same for the priority-inheriting lock, with a tenth of the rounds:
// every contended release goes through the wait lock.
void rt_mutex_eight_threads_on_four_processors(ktest *t) { run_stress(t, true, rounds / 10); }

} // namespace

KTEST_SUITE(lock_stress,
	    KTEST_CASE(mutex_eight_threads_on_four_processors),
	    KTEST_CASE(rt_mutex_eight_threads_on_four_processors));
