// Read-write semaphores between real kernel threads: the count layout of
// the fast paths, reader/writer exclusion under contention, writers waiting
// behind readers, downgrade granting the queued readers, and the per-CPU
// variant.
#include <omvek/ktest.h>
#include <omvek/rwsem.h>
#include <omvek/percpu-rwsem.h>
#include <omvek/completion.h>
#include <omvek/string.h>
#include <asm/msr.h>
#include "lock_threads.h"

using namespace lock_test;

namespace {

long count_of(rw_semaphore *sem) { return atomic_long_read(&sem->count); }
unsigned long owner_of(rw_semaphore *sem) { return (unsigned long)atomic_long_read(&sem->owner); }

void fast_paths_keep_the_count_layout(ktest *t)
{
	DECLARE_RWSEM(sem);
	const unsigned long me = (unsigned long)current;

	down_read(&sem);
	KEXPECT_EQ(t, count_of(&sem), RWSEM_READER_BIAS);
	KEXPECT_EQ(t, owner_of(&sem), me | RWSEM_READER_OWNED);
	KEXPECT_EQ(t, down_read_trylock(&sem), 1);
	KEXPECT_EQ(t, count_of(&sem), 2 * RWSEM_READER_BIAS);
	KEXPECT_EQ(t, down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	KEXPECT_EQ(t, count_of(&sem), 0);
	// A reader-owned lock keeps its last reader's name.
	KEXPECT_EQ(t, owner_of(&sem), me | RWSEM_READER_OWNED);

	down_write(&sem);
	KEXPECT_EQ(t, count_of(&sem), RWSEM_WRITER_LOCKED);
	KEXPECT_EQ(t, owner_of(&sem), me);
	KEXPECT_EQ(t, down_read_trylock(&sem), 0);
	KEXPECT_EQ(t, down_write_trylock(&sem), 0);
	downgrade_write(&sem);
	KEXPECT_EQ(t, count_of(&sem), RWSEM_READER_BIAS);
	KEXPECT_EQ(t, owner_of(&sem), me | RWSEM_READER_OWNED);
	up_read(&sem);
	KEXPECT_EQ(t, count_of(&sem), 0);

	KEXPECT_EQ(t, down_write_killable(&sem), 0);
	up_write(&sem);
	KEXPECT_EQ(t, owner_of(&sem), 0);
	KEXPECT_EQ(t, down_read_interruptible(&sem), 0);
	up_read(&sem);
	KEXPECT_FALSE(t, rwsem_is_locked(&sem));
}

// --- Exclusion under contention ----------------------------------------------

struct rw_run {
	rw_semaphore sem;
	unsigned int readers_inside, writers_inside;
	unsigned int faults;
	unsigned int reads, writes;
	unsigned int max_readers;
	unsigned int iterations;
	completion done;
};

int reading_thread(void *arg)
{
	rw_run *r = (rw_run *)arg;
	for (unsigned int i = 0; i < r->iterations; i++) {
		down_read(&r->sem);
		unsigned int n = ++r->readers_inside;
		if (n > r->max_readers)
			r->max_readers = n;
		if (r->writers_inside)
			r->faults++;
		schedule();
		if (r->writers_inside)
			r->faults++;
		r->readers_inside--;
		r->reads++;
		up_read(&r->sem);
		if (i % 2)
			schedule();
	}
	complete(&r->done);
	do_exit(0);
}

int writing_thread(void *arg)
{
	rw_run *r = (rw_run *)arg;
	for (unsigned int i = 0; i < r->iterations; i++) {
		down_write(&r->sem);
		if (++r->writers_inside != 1 || r->readers_inside)
			r->faults++;
		schedule();
		if (r->writers_inside != 1 || r->readers_inside)
			r->faults++;
		r->writers_inside--;
		r->writes++;
		up_write(&r->sem);
		schedule();
	}
	complete(&r->done);
	do_exit(0);
}

void readers_and_writers_exclude_each_other(ktest *t)
{
	rw_run r = {};
	init_rwsem(&r.sem);
	init_completion(&r.done);
	r.iterations = 200;
	unsigned int started = 0;
	{
		thread_set ts;
		for (unsigned int i = 0; i < 3; i++)
			started += ts.start(reading_thread, &r, "rwsem-reader");
		for (unsigned int i = 0; i < 2; i++)
			started += ts.start(writing_thread, &r, "rwsem-writer");
		for (unsigned int i = 0; i < started; i++)
			wait_for_completion(&r.done);
	}
	KASSERT_EQ(t, started, 5);
	KEXPECT_EQ(t, r.faults, 0);
	KEXPECT_EQ(t, r.reads, 3 * r.iterations);
	KEXPECT_EQ(t, r.writes, 2 * r.iterations);
	// Readers did share the lock.
	KEXPECT_TRUE(t, r.max_readers > 1);
	KEXPECT_EQ(t, count_of(&r.sem), 0);
	KEXPECT_TRUE(t, list_empty(&r.sem.wait_list));
}

// --- Queued writers and readers -----------------------------------------------

struct one_shot {
	rw_semaphore *sem;
	bool writer;
	bool got;
	bool released;		// cleared by the case to let the holder go
	completion done;
};

int one_shot_thread(void *arg)
{
	one_shot *o = (one_shot *)arg;
	if (o->writer)
		down_write(o->sem);
	else
		down_read(o->sem);
	WRITE_ONCE(o->got, true);
	while (!READ_ONCE(o->released))
		schedule();
	if (o->writer)
		up_write(o->sem);
	else
		up_read(o->sem);
	complete(&o->done);
	do_exit(0);
}

// A writer waits behind a reader; meanwhile a new reader may not join (the
// waiters bit stops the read fast path and the trylock).
void waiting_writer_stops_new_readers(ktest *t)
{
	DECLARE_RWSEM(sem);
	one_shot w = {&sem, true, false, true, {}};
	init_completion(&w.done);
	thread_set ts;
	down_read(&sem);
	if (!KEXPECT_TRUE(t, ts.start(one_shot_thread, &w, "rwsem-writer"))) {
		up_read(&sem);
		return;
	}
	KEXPECT_TRUE(t, yield_until([&] { return sleeping(ts.tasks[0]); }));
	KEXPECT_EQ(t, count_of(&sem), RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
	KEXPECT_EQ(t, down_read_trylock(&sem), 0);
	KEXPECT_FALSE(t, READ_ONCE(w.got));
	up_read(&sem);
	wait_for_completion(&w.done);
	KEXPECT_TRUE(t, w.got);
	KEXPECT_EQ(t, count_of(&sem), 0);
}

// Readers queued behind the writer are all granted by downgrade_write, with
// a writer queued between them skipped; the writer comes after them.
void downgrade_grants_every_queued_reader(ktest *t)
{
	DECLARE_RWSEM(sem);
	constexpr unsigned int nreaders = 3;
	one_shot o[nreaders + 1];
	for (unsigned int i = 0; i <= nreaders; i++) {
		o[i] = {&sem, i == 1, false, false, {}};
		init_completion(&o[i].done);
	}
	thread_set ts;
	down_write(&sem);
	bool ok = true;
	for (unsigned int i = 0; i <= nreaders && ok; i++) {
		ok = KEXPECT_TRUE(t, ts.start(one_shot_thread, &o[i], "rwsem-queued"));
		ok = ok && KEXPECT_TRUE(t, yield_until([&] { return sleeping(ts.tasks[i]); }));
	}
	if (ok) {
		downgrade_write(&sem);
		// Count: this reader, the three granted readers, the waiters
		// bit for the writer still queued.
		KEXPECT_EQ(t, count_of(&sem), (long)(nreaders + 1) * RWSEM_READER_BIAS | RWSEM_FLAG_WAITERS);
		KEXPECT_TRUE(t, yield_until([&] { return o[0].got && o[2].got && o[3].got; }));
		KEXPECT_FALSE(t, READ_ONCE(o[1].got));
		up_read(&sem);
	} else {
		up_write(&sem);
	}
	for (unsigned int i = 0; i <= nreaders; i++)
		WRITE_ONCE(o[i].released, true);
	for (unsigned int i = 0; i < ts.n; i++)
		wait_for_completion(&o[i].done);
	KEXPECT_TRUE(t, o[1].got);
	KEXPECT_EQ(t, count_of(&sem), 0);
}

// --- Per-CPU read-write semaphores --------------------------------------------

struct percpu_run {
	percpu_rw_semaphore *sem;
	bool got;
	completion done;
};

int percpu_reader_thread(void *arg)
{
	percpu_run *r = (percpu_run *)arg;
	percpu_down_read(r->sem);
	WRITE_ONCE(r->got, true);
	percpu_up_read(r->sem);
	complete(&r->done);
	do_exit(0);
}

void percpu_writer_holds_readers_off(ktest *t)
{
	percpu_rw_semaphore zeroed;
	memset(&zeroed, 0, sizeof(zeroed));
	percpu_free_rwsem(&zeroed);
	KEXPECT_TRUE(t, zeroed.read_count == nullptr);

	percpu_rw_semaphore sem;
	KASSERT_EQ(t, percpu_init_rwsem(&sem), 0);
	percpu_down_read(&sem);
	KEXPECT_TRUE(t, percpu_is_read_locked(&sem));
	KEXPECT_TRUE(t, percpu_down_read_trylock(&sem));
	percpu_up_read(&sem);
	percpu_up_read(&sem);
	KEXPECT_FALSE(t, percpu_is_read_locked(&sem));

	percpu_down_write(&sem);
	KEXPECT_FALSE(t, percpu_down_read_trylock(&sem));
	{
		percpu_run r = {&sem, false, {}};
		init_completion(&r.done);
		thread_set ts;
		if (KEXPECT_TRUE(t, ts.start(percpu_reader_thread, &r, "percpu-reader"))) {
			KEXPECT_TRUE(t, yield_until([&] { return sleeping(ts.tasks[0]); }));
			KEXPECT_FALSE(t, READ_ONCE(r.got));
			// A reader counted while block is set is not a holder.
			(*this_cpu_ptr(sem.read_count))++;
			KEXPECT_FALSE(t, percpu_is_read_locked(&sem));
			(*this_cpu_ptr(sem.read_count))--;
		}
		percpu_up_write(&sem);
		if (ts.n)
			wait_for_completion(&r.done);
		KEXPECT_EQ(t, r.got, ts.n == 1);
	}
	percpu_free_rwsem(&sem);
	percpu_free_rwsem(&sem);
	KEXPECT_TRUE(t, sem.read_count == nullptr);
}

void bench_read_lock_unlock(ktest *t)
{
	constexpr unsigned int pairs = 20000;
	DECLARE_RWSEM(sem);
	for (unsigned int i = 0; i < 100; i++) {
		down_read(&sem);
		up_read(&sem);
	}
	u64 start = rdtsc_ordered();
	for (unsigned int i = 0; i < pairs; i++) {
		down_read(&sem);
		up_read(&sem);
	}
	u64 per = (rdtsc_ordered() - start) / pairs;
	KEXPECT_TRUE(t, per > 0);
	ktest_bench_report(t, "rwsem read lock+unlock, uncontended: %llu instructions per pair", per);
}

} // namespace

KTEST_SUITE(rwsem,
	    KTEST_CASE(fast_paths_keep_the_count_layout),
	    KTEST_CASE(readers_and_writers_exclude_each_other),
	    KTEST_CASE(waiting_writer_stops_new_readers),
	    KTEST_CASE(downgrade_grants_every_queued_reader),
	    KTEST_CASE(percpu_writer_holds_readers_off),
	    KTEST_BENCH(bench_read_lock_unlock));
