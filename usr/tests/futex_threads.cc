// Threads made the way a C library makes them, synchronised through
// futexes: a futex mutex keeps a counter that eight threads increment
// exact, a condition variable with requeue hands messages over in order,
// each thread sees its own TLS block, the clear-child-TID word joins, the
// child-TID words get the thread's id, exit_group ends every thread of a
// process however they sleep, and a process whose leader exits first ends
// with its last thread.
#include "../lib/futex.h"

namespace {

constexpr int nthreads = 8;
constexpr long increments = 1000000;

u_thread threads[nthreads + 2];
int tls_entry;
u_mutex counter_lock;
volatile long counter;
volatile int tls_mismatch;

int count_up(void *arg)
{
	u_thread *self = (u_thread *)arg;
	self->tls_block[0] = (u32)(ulong)self;
	if (tls_read0() != (u32)(ulong)self)
		tls_mismatch = tls_mismatch + 1;
	for (long i = 0; i < increments / nthreads; i++) {
		mutex_lock(&counter_lock);
		counter = counter + 1;
		mutex_unlock(&counter_lock);
	}
	return 0;
}

void counter_has_no_lost_update()
{
	for (int i = 0; i < nthreads; i++) {
		long tid = thread_start(&threads[i], tls_entry, count_up, &threads[i]);
		CHECK_EQ(tid > 0, 1);
		// CLONE_PARENT_SETTID stored the id before clone returned.
		CHECK_EQ((long)threads[i].ptid, tid);
	}
	for (int i = 0; i < nthreads; i++) {
		thread_join(&threads[i]);
		CHECK_EQ(threads[i].ctid, 0);
	}
	CHECK_EQ(counter, increments);
	CHECK_EQ(tls_mismatch, 0);
	// The main thread's own TLS block is untouched by the threads'.
	CHECK_EQ(tls_read0(), 0x600d7157u);
}

// A ring of slots between one producer and one consumer; both sleep on
// condition variables while it is full or empty.
constexpr long messages = 100000;
constexpr int slots = 16;
u_mutex ring_lock;
u_cond not_empty, not_full;
volatile long ring[slots];
volatile int ring_head, ring_count;
volatile long out_of_order;

int produce(void *)
{
	for (long m = 0; m < messages; m++) {
		mutex_lock(&ring_lock);
		while (ring_count == slots)
			cond_wait(&not_full, &ring_lock);
		ring[(ring_head + ring_count) % slots] = m;
		ring_count = ring_count + 1;
		// Broadcast requeues the sleepers onto the mutex.
		cond_broadcast(&not_empty, &ring_lock);
		mutex_unlock(&ring_lock);
	}
	return 0;
}

int consume(void *)
{
	for (long m = 0; m < messages; m++) {
		mutex_lock(&ring_lock);
		while (ring_count == 0)
			cond_wait(&not_empty, &ring_lock);
		if (ring[ring_head] != m)
			out_of_order = out_of_order + 1;
		ring_head = (ring_head + 1) % slots;
		ring_count = ring_count - 1;
		cond_signal(&not_full);
		mutex_unlock(&ring_lock);
	}
	return 0;
}

void messages_arrive_in_order()
{
	CHECK_EQ(thread_start(&threads[0], tls_entry, consume, nullptr) > 0, 1);
	CHECK_EQ(thread_start(&threads[1], tls_entry, produce, nullptr) > 0, 1);
	thread_join(&threads[1]);
	thread_join(&threads[0]);
	CHECK_EQ(out_of_order, 0);
	CHECK_EQ(ring_count, 0);
}

// CLONE_CHILD_SETTID: the child's id is in the word when it first runs;
// set_tid_address moves the word cleared at exit.
volatile u32 seen_settid;
volatile long seen_tid;
volatile u32 moved_clear_word = 1;
volatile long set_tid_result;

int look_at_ids(void *arg)
{
	u_thread *self = (u_thread *)arg;
	seen_settid = self->ctid;
	seen_tid = gettid();
	set_tid_result = set_tid_address(&moved_clear_word);
	return 0;
}

void child_tid_words()
{
	u_thread *t = &threads[2];
	long tid = thread_start(t, tls_entry, look_at_ids, t, THREAD_CLONE_FLAGS | CLONE_CHILD_SETTID);
	CHECK_EQ(tid > 0, 1);
	// The moved word is the one cleared and woken at exit.
	for (;;) {
		u32 v = moved_clear_word;
		if (!v)
			break;
		futex_wait(&moved_clear_word, v, nullptr, 0);
	}
	CHECK_EQ((long)seen_settid, tid);
	CHECK_EQ(seen_tid, tid);
	CHECK_EQ(set_tid_result, tid);
	// The old word was given up: it still holds the id.
	CHECK_EQ((long)t->ctid, tid);
}

// exit_group from a thread while the others sleep in futex waits, in
// nanosleep and in a busy loop: the process ends with its status.
volatile u32 never;

int sleep_in_futex(void *)
{
	for (;;)
		futex_wait(&never, 0);
}

int spin_forever(void *)
{
	for (;;)
		;
}

int end_group(void *)
{
	nanosleep_ms(20);
	sys_int80(NR_exit_group, 9);
	return 1;
}

int exit_group_child(ulong)
{
	int e = tls_setup(threads[0].tls_block);
	thread_start(&threads[0], e, sleep_in_futex, nullptr);
	thread_start(&threads[1], e, sleep_in_futex, nullptr);
	thread_start(&threads[2], e, spin_forever, nullptr);
	thread_start(&threads[3], e, end_group, nullptr);
	for (;;)
		futex_wait(&never, 0);
}

// The leader's own exit leaves the process running: it ends when its last
// thread does, with that thread's status.

int outlive_leader(void *)
{
	nanosleep_ms(50);
	sys_int80(NR_exit, 5);
	return 0;
}

int leader_exits_first(ulong)
{
	int e = tls_setup(threads[0].tls_block);
	if (thread_start(&threads[0], e, outlive_leader, nullptr) <= 0)
		return 1;
	sys_int80(NR_exit, 3);
	return 2;
}

void last_thread_ends_the_process()
{
	long long start = u_clock_ns(CLOCK_MONOTONIC);
	CHECK_EQ(in_child(leader_exits_first, 0), exited_with(5));
	CHECK_EQ(u_clock_ns(CLOCK_MONOTONIC) - start >= 50000000ll, 1);
}

} // namespace

int main(int, char **)
{
	static u32 main_tls[4] = {0x600d7157u};
	tls_entry = tls_setup(main_tls);
	CHECK_EQ(tls_entry >= 0, 1);
	if (tls_entry < 0)
		return failures;
	counter_has_no_lost_update();
	messages_arrive_in_order();
	child_tid_words();
	CHECK_EQ(in_child(exit_group_child, 0), exited_with(9));
	last_thread_ends_the_process();
	return failures;
}
