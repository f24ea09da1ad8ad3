// The line-discipline semaphore: its count layout on the fast paths, a
// reader's time-out that leaves the count as it was, a timed-out writer
// that grants the readers queued behind it, and a writer woken by the last
// reader.
#include <omvek/ktest.h>
#include <omvek/tty_ldsem.h>
#include <omvek/completion.h>
#include <omvek/sched.h>
#include "lock_threads.h"

using namespace lock_test;

namespace {

int count_of(ld_semaphore *sem) { return atomic_read(&sem->count); }

void fast_paths_keep_the_count_layout(ktest *t)
{
	ld_semaphore sem;
	init_ldsem(&sem);
	KEXPECT_EQ(t, ldsem_down_read(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	KEXPECT_EQ(t, ldsem_down_read_trylock(&sem), 1);
	KEXPECT_EQ(t, count_of(&sem), 2 * LDSEM_READ_BIAS);
	KEXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
	ldsem_up_read(&sem);
	ldsem_up_read(&sem);
	KEXPECT_EQ(t, count_of(&sem), LDSEM_UNLOCKED);

	KEXPECT_EQ(t, ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	KEXPECT_EQ(t, count_of(&sem), -0xffff);
	KEXPECT_EQ(t, ldsem_down_read_trylock(&sem), 0);
	KEXPECT_EQ(t, ldsem_down_write_trylock(&sem), 0);
	KEXPECT_EQ(t, count_of(&sem), -0xffff);
	ldsem_up_write(&sem);
	KEXPECT_EQ(t, count_of(&sem), LDSEM_UNLOCKED);
}

// Time-out 0 against a writer: no sleep, nothing queued, the count as
// before; the same for a second writer.
void zero_timeout_leaves_the_count_as_it_was(ktest *t)
{
	ld_semaphore sem;
	init_ldsem(&sem);
	KASSERT_EQ(t, ldsem_down_write(&sem, MAX_SCHEDULE_TIMEOUT), 1);
	int before = count_of(&sem);
	KEXPECT_EQ(t, ldsem_down_read(&sem, 0), 0);
	KEXPECT_EQ(t, count_of(&sem), before);
	KEXPECT_EQ(t, ldsem_down_write(&sem, 0), 0);
	KEXPECT_EQ(t, count_of(&sem), before);
	KEXPECT_TRUE(t, list_empty(&sem.read_wait) && list_empty(&sem.write_wait));
	KEXPECT_EQ(t, sem.wait_readers, 0u);
	ldsem_up_write(&sem);
	KEXPECT_EQ(t, count_of(&sem), LDSEM_UNLOCKED);
}

struct ldsem_run {
	ld_semaphore sem;
	long timeout;
	int result;
	int done;
};

int ldsem_writer(void *arg)
{
	ldsem_run *r = (ldsem_run *)arg;
	r->result = ldsem_down_write(&r->sem, r->timeout);
	if (r->result)
		ldsem_up_write(&r->sem);
	WRITE_ONCE(r->done, 1);
	do_exit(0);
}

struct reader_arg {
	ldsem_run *run;
	int result;
	int done;
};

int ldsem_reader(void *arg)
{
	reader_arg *a = (reader_arg *)arg;
	a->result = ldsem_down_read(&a->run->sem, MAX_SCHEDULE_TIMEOUT);
	WRITE_ONCE(a->done, 1);
	// Holds the read lock until the case releases it.
	do_exit(0);
}

// current reads; a writer queues with a time-out and a reader queues behind
// it. When the writer gives up, the reader is granted although current
// still holds its read lock.
void timed_out_writer_grants_the_readers_behind_it(ktest *t)
{
	thread_set ts;
	ldsem_run r = {};
	init_ldsem(&r.sem);
	r.timeout = 5;
	reader_arg ra = {&r, -1, 0};
	KASSERT_EQ(t, ldsem_down_read(&r.sem, MAX_SCHEDULE_TIMEOUT), 1);
	struct up_guard {
		ld_semaphore *sem;
		~up_guard() { ldsem_up_read(sem); }
	} g{&r.sem};
	KASSERT_TRUE(t, ts.start(ldsem_writer, &r, "ldsem-writer"));
	KASSERT_TRUE(t, yield_until([&] { return !list_empty(&r.sem.write_wait); }));
	KASSERT_TRUE(t, ts.start(ldsem_reader, &ra, "ldsem-reader"));
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(r.done) && READ_ONCE(ra.done); }));
	KEXPECT_EQ(t, r.result, 0);
	KEXPECT_EQ(t, ra.result, 1);
	// current's read lock and the granted reader's.
	KEXPECT_EQ(t, count_of(&r.sem), 2 * LDSEM_READ_BIAS);
	KEXPECT_EQ(t, r.sem.wait_readers, 0u);
	ldsem_up_read(&r.sem);
}

// The last reader's release wakes the waiting writer, which takes the lock.
void last_reader_wakes_the_writer(ktest *t)
{
	thread_set ts;
	ldsem_run r = {};
	init_ldsem(&r.sem);
	r.timeout = MAX_SCHEDULE_TIMEOUT;
	KASSERT_EQ(t, ldsem_down_read(&r.sem, MAX_SCHEDULE_TIMEOUT), 1);
	bool held = true;
	struct up_guard {
		ld_semaphore *sem;
		bool *held;
		~up_guard()
		{
			if (*held)
				ldsem_up_read(sem);
		}
	} g{&r.sem, &held};
	KASSERT_TRUE(t, ts.start(ldsem_writer, &r, "ldsem-writer"));
	task_struct *w = ts.tasks[0];
	KASSERT_TRUE(t, yield_until([&] { return sleeping(w) && !list_empty(&r.sem.write_wait); }));
	KEXPECT_EQ(t, count_of(&r.sem), LDSEM_READ_BIAS + LDSEM_WAIT_BIAS);
	held = false;
	ldsem_up_read(&r.sem);
	KASSERT_TRUE(t, yield_until([&] { return READ_ONCE(r.done); }));
	KEXPECT_EQ(t, r.result, 1);
	KEXPECT_EQ(t, count_of(&r.sem), LDSEM_UNLOCKED);
}

} // namespace

KTEST_SUITE(ldsem,
	    KTEST_CASE(fast_paths_keep_the_count_layout),
	    KTEST_CASE(zero_timeout_leaves_the_count_as_it_was),
	    KTEST_CASE(timed_out_writer_grants_the_readers_behind_it),
	    KTEST_CASE(last_reader_wakes_the_writer));
