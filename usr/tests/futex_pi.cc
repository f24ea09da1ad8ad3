// Priority-inheriting futexes and robust lists: the word carries the
// owner's id, a waiter sets the waiters bit and is handed the lock at
// unlock, a condition waiter is requeued onto a PI futex and given it, a
// thread that dies holding robust futexes leaves them marked owner-died
// with one waiter woken, and cyclic or overlong robust lists end without
// hanging the exiting thread.
#include "../lib/futex.h"

namespace {

u_thread threads[4];
int tls_entry;

long lock_pi(volatile u32 *w) { return u_futex(w, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0); }
long unlock_pi(volatile u32 *w) { return u_futex(w, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0); }

volatile u32 pi_word;
volatile long t_result = 1, t_tid;
volatile u32 t_seen;
volatile int t_started;

int lock_then_unlock(void *)
{
	t_tid = gettid();
	t_started = 1;
	t_result = lock_pi(&pi_word);
	t_seen = pi_word;
	unlock_pi(&pi_word);
	return 0;
}

int unlock_foreign(void *)
{
	t_result = unlock_pi(&pi_word);
	return 0;
}

void lock_and_unlock()
{
	u32 me = (u32)gettid();
	pi_word = 0;
	// Uncontended: the id lands in the word.
	CHECK_EQ(lock_pi(&pi_word), 0);
	CHECK_EQ(pi_word, me);
	CHECK_EQ(lock_pi(&pi_word), -EDEADLK);
	CHECK_EQ(u_futex(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0), -EDEADLK);
	// Only the owner unlocks.
	CHECK_EQ(thread_start(&threads[0], tls_entry, unlock_foreign, nullptr) > 0, 1);
	thread_join(&threads[0]);
	CHECK_EQ(t_result, -EPERM);
	// Without waiters the word goes to 0, the owner-died bit with it.
	pi_word = me | FUTEX_OWNER_DIED;
	CHECK_EQ(unlock_pi(&pi_word), 0);
	CHECK_EQ(pi_word, 0);

	// A second locker sets the waiters bit and sleeps; the unlock hands
	// it the lock with the waiters bit.
	CHECK_EQ(lock_pi(&pi_word), 0);
	t_result = 1;
	CHECK_EQ(thread_start(&threads[0], tls_entry, lock_then_unlock, nullptr) > 0, 1);
	while (!(pi_word & FUTEX_WAITERS))
		nanosleep_ms(1);
	CHECK_EQ(pi_word, me | FUTEX_WAITERS);
	CHECK_EQ(t_result, 1);
	// A try-lock from the owner still refuses.
	CHECK_EQ(u_futex(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0), -EDEADLK);
	CHECK_EQ(unlock_pi(&pi_word), 0);
	thread_join(&threads[0]);
	CHECK_EQ(t_result, 0);
	CHECK_EQ(t_seen, (u32)t_tid | FUTEX_WAITERS);
	CHECK_EQ(pi_word, 0);
}

// Lockers that give up: a try-lock of a held futex, and timed locks on the
// realtime clock (lock-PI) and the monotonic clock (lock-PI-2).
volatile long giving_up[3];

timespec64_rec in_ms(int clock, long ms)
{
	timespec_rec now = {0, 0};
	u_clock_gettime(clock, &now);
	timespec64_rec t = {now.sec, now.nsec + ms * 1000000ll};
	while (t.nsec >= 1000000000ll) {
		t.nsec -= 1000000000ll;
		t.sec++;
	}
	return t;
}

int give_up(void *)
{
	giving_up[0] = u_futex(&pi_word, FUTEX_TRYLOCK_PI | FUTEX_PRIVATE, 0);
	timespec64_rec rt = in_ms(CLOCK_REALTIME, 20);
	giving_up[1] = u_futex(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0, (long)&rt);
	timespec64_rec mono = in_ms(CLOCK_MONOTONIC, 20);
	giving_up[2] = u_futex(&pi_word, FUTEX_LOCK_PI2 | FUTEX_PRIVATE, 0, (long)&mono);
	return 0;
}

void lockers_give_up()
{
	u32 me = (u32)gettid();
	pi_word = 0;
	CHECK_EQ(lock_pi(&pi_word), 0);
	CHECK_EQ(thread_start(&threads[0], tls_entry, give_up, nullptr) > 0, 1);
	thread_join(&threads[0]);
	CHECK_EQ(giving_up[0], -EAGAIN);
	CHECK_EQ(giving_up[1], -ETIMEDOUT);
	CHECK_EQ(giving_up[2], -ETIMEDOUT);
	// Still ours; the waiters bit tells the unlock to enter the kernel.
	CHECK_EQ(pi_word & FUTEX_TID_MASK, me);
	CHECK_EQ(unlock_pi(&pi_word), 0);
	CHECK_EQ(pi_word, 0);
}

// A PI mutex as a C library builds it: user-space compare-exchange when
// free or uncontended, the kernel otherwise. Four threads keep a counter
// exact through it.
volatile u32 pi_mutex;
volatile long pi_counter;
volatile long pi_errors;

void pi_mutex_lock()
{
	u32 me = (u32)gettid();
	if (u_cmpxchg(&pi_mutex, 0, me) == 0)
		return;
	if (lock_pi(&pi_mutex) != 0)
		pi_errors = pi_errors + 1;
}

void pi_mutex_unlock()
{
	u32 me = (u32)gettid();
	if (u_cmpxchg(&pi_mutex, me, 0) == me)
		return;
	if (unlock_pi(&pi_mutex) != 0)
		pi_errors = pi_errors + 1;
}

int count_under_pi(void *)
{
	for (int i = 0; i < 5000; i++) {
		pi_mutex_lock();
		pi_counter = pi_counter + 1;
		pi_mutex_unlock();
	}
	return 0;
}

void pi_mutex_keeps_a_counter()
{
	for (int i = 0; i < 4; i++)
		CHECK_EQ(thread_start(&threads[i], tls_entry, count_under_pi, nullptr) > 0, 1);
	for (int i = 0; i < 4; i++)
		thread_join(&threads[i]);
	CHECK_EQ(pi_counter, 20000);
	CHECK_EQ(pi_errors, 0);
	CHECK_EQ(pi_mutex, 0);
}

// ---- Requeue to a PI futex ------------------------------------------------------

volatile u32 cond_word;
struct rq_waiter {
	volatile long result;
	volatile u32 seen;
	volatile int started;
	volatile long tid;
};
rq_waiter rq[2];

int wait_requeue_pi(void *p)
{
	rq_waiter *w = (rq_waiter *)p;
	w->tid = gettid();
	w->result = 1;
	w->started = 1;
	w->result = u_futex(&cond_word, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, 0, 0, &pi_word);
	w->seen = pi_word;
	if (w->result == 0)
		unlock_pi(&pi_word);
	return 0;
}

void requeue_to_pi()
{
	cond_word = 0;
	pi_word = 0;
	// One waiter, free PI futex, nothing to requeue: it gets the lock.
	CHECK_EQ(thread_start(&threads[0], tls_entry, wait_requeue_pi, &rq[0]) > 0, 1);
	while (!rq[0].started)
		nanosleep_ms(1);
	nanosleep_ms(30);
	CHECK_EQ(u_futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 0, &pi_word, 1), -EAGAIN);
	CHECK_EQ(u_futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 2, 0, &pi_word, 0), -EINVAL);
	CHECK_EQ(u_futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 0, &pi_word, 0), 1);
	thread_join(&threads[0]);
	CHECK_EQ(rq[0].result, 0);
	CHECK_EQ(rq[0].seen, (u32)rq[0].tid);
	CHECK_EQ(pi_word, 0);

	// Two waiters, requeue count 1: the first gets the lock with the
	// waiters bit, the second queues on the rt-mutex and gets it at the
	// first one's unlock.
	rq[0] = {};
	rq[1] = {};
	for (int i = 0; i < 2; i++) {
		CHECK_EQ(thread_start(&threads[i], tls_entry, wait_requeue_pi, &rq[i]) > 0, 1);
		while (!rq[i].started)
			nanosleep_ms(1);
		nanosleep_ms(30);
	}
	CHECK_EQ(u_futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 1, &pi_word, 0), 2);
	thread_join(&threads[0]);
	thread_join(&threads[1]);
	CHECK_EQ(rq[0].result, 0);
	CHECK_EQ(rq[1].result, 0);
	CHECK_EQ(rq[0].seen, (u32)rq[0].tid | FUTEX_WAITERS);
	CHECK_EQ(rq[1].seen & FUTEX_TID_MASK, (u32)rq[1].tid);
	CHECK_EQ(pi_word, 0);
}

// A signal before the requeue restarts the wait; after the requeue onto
// the rt-mutex it ends the wait with -EAGAIN (the waiter was moved and
// cannot wait on the condition again).
volatile int handled;
void on_usr1(int, siginfo_rec *, void *) { handled = handled + 1; }

void requeue_pi_and_signals()
{
	CHECK_EQ(sigaction3(SIGUSR1, on_usr1), 0);
	cond_word = 0;
	pi_word = 0;
	rq[0] = {};
	CHECK_EQ(thread_start(&threads[0], tls_entry, wait_requeue_pi, &rq[0]) > 0, 1);
	while (!rq[0].started)
		nanosleep_ms(1);
	nanosleep_ms(30);
	CHECK_EQ(sys_int80(NR_tgkill, getpid(), threads[0].tid, SIGUSR1), 0);
	nanosleep_ms(30);
	CHECK_EQ(handled, 1);
	CHECK_EQ(rq[0].result, 1);
	CHECK_EQ(u_futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 0, &pi_word, 0), 1);
	thread_join(&threads[0]);
	CHECK_EQ(rq[0].result, 0);

	// Requeued behind the owner, then interrupted.
	u32 me = (u32)gettid();
	CHECK_EQ(lock_pi(&pi_word), 0);
	rq[0] = {};
	CHECK_EQ(thread_start(&threads[0], tls_entry, wait_requeue_pi, &rq[0]) > 0, 1);
	while (!rq[0].started)
		nanosleep_ms(1);
	nanosleep_ms(30);
	CHECK_EQ(u_futex(&cond_word, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 1, &pi_word, 0), 1);
	CHECK_EQ(pi_word, me | FUTEX_WAITERS);
	nanosleep_ms(30);
	CHECK_EQ(rq[0].result, 1);
	CHECK_EQ(sys_int80(NR_tgkill, getpid(), threads[0].tid, SIGUSR1), 0);
	thread_join(&threads[0]);
	CHECK_EQ(rq[0].result, -EAGAIN);
	CHECK_EQ(handled, 2);
	CHECK_EQ(unlock_pi(&pi_word), 0);
	CHECK_EQ(pi_word, 0);
}

// A condition variable over a PI mutex, as a C library builds one:
// waiters sleep with wait-requeue-PI, a broadcast requeues them onto the
// mutex's rt-mutex. Three consumers and a producer pass items through a
// small ring; every item arrives once.
struct pi_cond {
	volatile u32 seq;
};
constexpr int ring_slots = 4, items = 3000, consumers = 3;
pi_cond ring_not_empty, ring_not_full;
volatile int ring_n, ring_head;
volatile int ring[ring_slots];
volatile long consumed_sum, consumed_count, cond_errors;

void pi_cond_wait(pi_cond *c)
{
	u32 s = c->seq;
	pi_mutex_unlock();
	long r = u_futex(&c->seq, FUTEX_WAIT_REQUEUE_PI | FUTEX_PRIVATE, s, 0, &pi_mutex);
	if (r == 0)
		return;	// the requeue handed us the mutex
	if (r != -EAGAIN)
		cond_errors = cond_errors + 1;
	pi_mutex_lock();
}

void pi_cond_broadcast(pi_cond *c)
{
	u32 s = __sync_add_and_fetch(&c->seq, 1);
	long r = u_futex(&c->seq, FUTEX_CMP_REQUEUE_PI | FUTEX_PRIVATE, 1, 0x7fffffff, &pi_mutex, s);
	if (r < 0 && r != -EAGAIN)
		cond_errors = cond_errors + 1;
}

int consume_items(void *)
{
	for (;;) {
		pi_mutex_lock();
		while (ring_n == 0 && consumed_count < items)
			pi_cond_wait(&ring_not_empty);
		if (consumed_count >= items) {
			pi_mutex_unlock();
			return 0;
		}
		consumed_sum = consumed_sum + ring[ring_head];
		consumed_count = consumed_count + 1;
		ring_head = (ring_head + 1) % ring_slots;
		ring_n = ring_n - 1;
		pi_cond_broadcast(&ring_not_full);
		// The last item also lets the other consumers see the end.
		if (consumed_count == items)
			pi_cond_broadcast(&ring_not_empty);
		pi_mutex_unlock();
	}
}

void pi_condition_variable_hands_items_over()
{
	for (int i = 0; i < consumers; i++)
		CHECK_EQ(thread_start(&threads[i], tls_entry, consume_items, nullptr) > 0, 1);
	long sum = 0;
	for (int item = 1; item <= items; item++) {
		pi_mutex_lock();
		while (ring_n == ring_slots)
			pi_cond_wait(&ring_not_full);
		ring[(ring_head + ring_n) % ring_slots] = item;
		ring_n = ring_n + 1;
		sum += item;
		pi_cond_broadcast(&ring_not_empty);
		pi_mutex_unlock();
	}
	for (int i = 0; i < consumers; i++)
		thread_join(&threads[i]);
	CHECK_EQ(consumed_count, items);
	CHECK_EQ(consumed_sum, sum);
	CHECK_EQ(cond_errors, 0);
	CHECK_EQ(pi_errors, 0);
	CHECK_EQ(pi_mutex, 0);
}

// ---- Robust lists -----------------------------------------------------------------

struct robust_entry {
	u32 next;
	volatile u32 lock;
};

constexpr int many = 2100;
robust_entry entries[many];
robust_entry pending_entry;
robust_head_rec heads[4];
volatile int holder_ready;

// Registers a list of n entries (or a cycle) with every lock held, and
// dies holding them.
struct robust_plan {
	int n;
	bool cycle;
	bool pi;
	bool pending;
};
robust_plan plan;

int hold_and_die(void *p)
{
	robust_head_rec *h = (robust_head_rec *)p;
	u32 me = (u32)gettid();
	h->futex_offset = 4;
	h->pending = 0;
	for (int i = 0; i < plan.n; i++) {
		entries[i].lock = me;
		u32 next = i + 1 < plan.n ? (u32)(ulong)&entries[i + 1] : (u32)(ulong)h;
		if (plan.cycle && i + 1 == plan.n)
			next = (u32)(ulong)&entries[0];
		entries[i].next = next | (plan.pi ? 1u : 0u);
	}
	if (plan.pi) {
		entries[0].lock = 0;
		if (u_futex(&entries[0].lock, FUTEX_LOCK_PI, 0) != 0)
			return 3;
	}
	h->next = (u32)(ulong)&entries[0] | (plan.pi ? 1u : 0u);
	if (plan.pending) {
		pending_entry.lock = me;
		h->pending = (u32)(ulong)&pending_entry;
	}
	if (set_robust_list(h) != 0)
		return 1;
	u32 got_head = 0, got_len = 0;
	if (get_robust_list(0, &got_head, &got_len) != 0 || got_head != (u32)(ulong)h || got_len != 12)
		return 2;
	holder_ready = 1;
	nanosleep_ms(60);
	return 0;	// exits holding every lock
}

volatile long robust_wait_result = 1;
volatile int robust_waiter_started;

int wait_on_first(void *)
{
	robust_waiter_started = 1;
	robust_wait_result = u_futex(&entries[0].lock, FUTEX_WAIT, entries[0].lock);
	return 0;
}

int lock_pi_first(void *)
{
	robust_waiter_started = 1;
	robust_wait_result = u_futex(&entries[0].lock, FUTEX_LOCK_PI, 0);
	return 0;
}

void robust_lists()
{
	// One non-PI lock with a waiter: owner-died with the waiters bit,
	// one waiter woken.
	plan = {1, false, false, false};
	holder_ready = 0;
	robust_waiter_started = 0;
	long tid = thread_start(&threads[0], tls_entry, hold_and_die, &heads[0]);
	CHECK_EQ(tid > 0, 1);
	while (!holder_ready)
		nanosleep_ms(1);
	// The waiter announces itself the way a C library would.
	__sync_fetch_and_or(&entries[0].lock, FUTEX_WAITERS);
	CHECK_EQ(thread_start(&threads[1], tls_entry, wait_on_first, nullptr) > 0, 1);
	thread_join(&threads[0]);
	thread_join(&threads[1]);
	CHECK_EQ(robust_wait_result, 0);
	CHECK_EQ(entries[0].lock, FUTEX_WAITERS | FUTEX_OWNER_DIED);

	// A PI lock held at death: the blocked locker gets it, with the
	// owner-died bit kept.
	plan = {1, false, true, false};
	holder_ready = 0;
	robust_wait_result = 1;
	CHECK_EQ(thread_start(&threads[0], tls_entry, hold_and_die, &heads[1]) > 0, 1);
	while (!holder_ready)
		nanosleep_ms(1);
	CHECK_EQ(thread_start(&threads[1], tls_entry, lock_pi_first, nullptr) > 0, 1);
	thread_join(&threads[0]);
	thread_join(&threads[1]);
	CHECK_EQ(robust_wait_result, 0);
	CHECK_EQ(entries[0].lock & FUTEX_OWNER_DIED, FUTEX_OWNER_DIED);
	CHECK_EQ(entries[0].lock & FUTEX_TID_MASK, (u32)threads[1].tid);

	// More entries than the walk handles: the first 2048 are marked, the
	// rest are not; the pending entry is handled as well.
	plan = {many, false, false, true};
	holder_ready = 0;
	tid = thread_start(&threads[0], tls_entry, hold_and_die, &heads[2]);
	thread_join(&threads[0]);
	CHECK_EQ(entries[0].lock, FUTEX_OWNER_DIED);
	CHECK_EQ(entries[2047].lock, FUTEX_OWNER_DIED);
	CHECK_EQ(entries[2048].lock, (u32)tid);
	CHECK_EQ(entries[many - 1].lock, (u32)tid);
	CHECK_EQ(pending_entry.lock, FUTEX_OWNER_DIED);

	// A cycle that never returns to the head ends too.
	plan = {3, true, false, false};
	holder_ready = 0;
	tid = thread_start(&threads[0], tls_entry, hold_and_die, &heads[3]);
	thread_join(&threads[0]);
	CHECK_EQ(entries[0].lock, FUTEX_OWNER_DIED);
	CHECK_EQ(entries[2].lock, FUTEX_OWNER_DIED);

	// get_robust_list of a thread that no longer exists.
	u32 h, l;
	CHECK_EQ(get_robust_list(tid, &h, &l), -ESRCH);
	CHECK_EQ(get_robust_list(0, &h, (u32 *)0xc0000000ul), -EFAULT);
}

} // namespace

int main(int, char **)
{
	static u32 main_tls[4];
	tls_entry = tls_setup(main_tls);
	CHECK_EQ(tls_entry >= 0, 1);
	lock_and_unlock();
	lockers_give_up();
	pi_mutex_keeps_a_counter();
	requeue_to_pi();
	requeue_pi_and_signals();
	pi_condition_variable_hands_items_over();
	robust_lists();
	return failures;
}
