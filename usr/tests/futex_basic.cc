// The futex calls one by one: bad arguments get their errors, a timed
// wait ends no earlier than asked, a signal interrupts a wait (or the wait
// restarts under SA_RESTART), wakes and bitset wakes reach exactly the
// waiters they should, wake-op changes the second word and wakes there on
// its comparison, requeue moves waiters without waking them, and vectored
// waits report the entry that was woken.
#include "../lib/futex.h"

namespace {

volatile u32 word, word2;

timespec64_rec rel_ms(long ms) { return {ms / 1000, (ms % 1000) * 1000000ll}; }

// ms from now on clock, as an absolute time.
timespec64_rec after_ms(int clock, long ms)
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

long long ns_of(const timespec64_rec &t) { return t.sec * 1000000000ll + t.nsec; }

// ---- Errors -------------------------------------------------------------------

void bad_arguments()
{
	static futex_waitv_rec many[129];
	static futex_waitv_rec one[1];
	timespec64_rec bad_ns = {0, 1000000000ll}, neg = {-1, 0}, ok = {0, 1000};
	robust_head_rec head = {};
	volatile u32 *unaligned = (volatile u32 *)((ulong)&word + 1);
	volatile u32 *kernel = (volatile u32 *)0xc0000000ul;
	volatile u32 *unmapped = (volatile u32 *)0x1000ul;
	word = 5;
	struct row {
		const char *what;
		long got, want;
	} rows[] = {
		{"unaligned wait", u_futex(unaligned, FUTEX_WAIT, 5), -EINVAL},
		{"unaligned private wake", u_futex(unaligned, FUTEX_WAKE | FUTEX_PRIVATE, 1), -EINVAL},
		{"kernel-space wait", u_futex(kernel, FUTEX_WAIT, 0), -EFAULT},
		{"kernel-space private wait", u_futex(kernel, FUTEX_WAIT | FUTEX_PRIVATE, 0), -EFAULT},
		{"unmapped shared wait", u_futex(unmapped, FUTEX_WAIT, 0), -EFAULT},
		{"unmapped private wait", u_futex(unmapped, FUTEX_WAIT | FUTEX_PRIVATE, 0), -EFAULT},
		{"kernel-space lock-PI", u_futex(kernel, FUTEX_LOCK_PI, 0), -EFAULT},
		{"command 2", u_futex(&word, 2, 0), -ENOSYS},
		{"command 14", u_futex(&word, 14 | FUTEX_PRIVATE, 0), -ENOSYS},
		{"realtime flag on wait", u_futex(&word, FUTEX_WAIT | FUTEX_CLOCK_RT, 5), -ENOSYS},
		{"realtime flag on wake", u_futex(&word, FUTEX_WAKE | FUTEX_CLOCK_RT, 1), -ENOSYS},
		{"nanoseconds of a second", u_futex(&word, FUTEX_WAIT, 5, (long)&bad_ns), -EINVAL},
		{"negative seconds", u_futex(&word, FUTEX_WAIT, 5, (long)&neg), -EINVAL},
		{"unreadable time-out", u_futex(&word, FUTEX_WAIT, 5, 0x10), -EFAULT},
		{"value mismatch", u_futex(&word, FUTEX_WAIT | FUTEX_PRIVATE, 6, (long)&ok), -EAGAIN},
		{"wait with bitset 0", u_futex(&word, FUTEX_WAIT_BITSET, 5, 0, nullptr, 0), -EINVAL},
		{"wake with bitset 0", u_futex(&word, FUTEX_WAKE_BITSET, 1, 0, nullptr, 0), -EINVAL},
		{"negative requeue count", u_futex(&word, FUTEX_REQUEUE, 1, -1, &word2), -EINVAL},
		{"compare-requeue mismatch", u_futex(&word, FUTEX_CMP_REQUEUE, 1, 1, &word2, 4), -EAGAIN},
		{"requeue-PI to itself", u_futex(&word, FUTEX_CMP_REQUEUE_PI, 1, 0, &word, 5), -EINVAL},
		{"wake-op operation 5", u_futex(&word, FUTEX_WAKE_OP, 1, 1, &word2, futex_op(5, 0, 0, 0)), -ENOSYS},
		{"vector of 129", u_futex_waitv(many, 129, 0, nullptr, 0), -EINVAL},
		{"vector of 0", u_futex_waitv(one, 0, 0, nullptr, 0), -EINVAL},
		{"vector flags", u_futex_waitv(one, 1, 1, nullptr, 0), -EINVAL},
		{"null vector", u_futex_waitv(nullptr, 1, 0, nullptr, 0), -EINVAL},
		{"vector clock", u_futex_waitv(one, 1, 0, &ok, 2), -EINVAL},
		{"robust head of 16", set_robust_list(&head, 16), -EINVAL},
	};
	for (const row &r : rows) {
		if (r.got != r.want) {
			put("futex_basic: ");
			put(r.what);
			put(": ");
			put_num(r.got);
			put(", expected ");
			put_num(r.want);
			put("\n");
			failures++;
		}
	}
	// Entries of a vector: flags other than 32-bit and private, a missing
	// size flag, a reserved word.
	const futex_waitv_rec bad_entries[] = {
		{5, (u64)(ulong)&word, FUTEX_32 | 1, 0},
		{5, (u64)(ulong)&word, FUTEX_PRIVATE, 0},
		{5, (u64)(ulong)&word, FUTEX_32, 1},
	};
	for (const futex_waitv_rec &e : bad_entries) {
		one[0] = e;
		CHECK_EQ(u_futex_waitv(one, 1, 0, nullptr, 0), -EINVAL);
	}
	// The wake-op comparison is checked after the operation changed the
	// word.
	word2 = 5;
	CHECK_EQ(u_futex(&word, FUTEX_WAKE_OP, 1, 1, &word2, futex_op(4, 3, 6, 0) | 0x80000000u), -ENOSYS);
	CHECK_EQ(word2, 13);
	// A shift beyond 31 is logged and taken modulo 32: set 1 << (40 & 31).
	CHECK_EQ(u_futex(&word, FUTEX_WAKE_OP, 1, 1, &word2, futex_op(0, 40, 0, 0) | 0x80000000u), 0);
	CHECK_EQ(word2, 256);
}

// ---- Time-outs ----------------------------------------------------------------

void timeouts_end_no_earlier()
{
	word = 1;
	long long start = u_clock_ns(CLOCK_MONOTONIC);
	timespec64_rec rel = rel_ms(30);
	CHECK_EQ(u_futex(&word, FUTEX_WAIT | FUTEX_PRIVATE, 1, (long)&rel), -ETIMEDOUT);
	CHECK_EQ(u_clock_ns(CLOCK_MONOTONIC) - start >= 30000000ll, 1);

	// Absolute on the monotonic clock, and on the realtime clock.
	timespec64_rec abs = after_ms(CLOCK_MONOTONIC, 20);
	long long deadline = ns_of(abs);
	CHECK_EQ(u_futex(&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 1, (long)&abs, nullptr, 0xffffffffu),
		 -ETIMEDOUT);
	CHECK_EQ(u_clock_ns(CLOCK_MONOTONIC) >= deadline, 1);
	abs = after_ms(CLOCK_REALTIME, 20);
	deadline = ns_of(abs);
	CHECK_EQ(u_futex(&word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE | FUTEX_CLOCK_RT, 1, (long)&abs, nullptr,
			 0xffffffffu),
		 -ETIMEDOUT);
	CHECK_EQ(u_clock_ns(CLOCK_REALTIME) >= deadline, 1);

	// The old entry with a 32-bit time.
	start = u_clock_ns(CLOCK_MONOTONIC);
	timespec_rec rel32 = {0, 15000000};
	CHECK_EQ(u_futex_time32(&word, FUTEX_WAIT, 1, &rel32), -ETIMEDOUT);
	CHECK_EQ(u_clock_ns(CLOCK_MONOTONIC) - start >= 15000000ll, 1);

	// A vectored wait with a time-out.
	futex_waitv_rec v[2] = {{1, (u64)(ulong)&word, FUTEX_32 | FUTEX_PRIVATE, 0},
				{1, (u64)(ulong)&word, FUTEX_32, 0}};
	abs = after_ms(CLOCK_MONOTONIC, 10);
	deadline = ns_of(abs);
	CHECK_EQ(u_futex_waitv(v, 2, 0, &abs, CLOCK_MONOTONIC), -ETIMEDOUT);
	CHECK_EQ(u_clock_ns(CLOCK_MONOTONIC) >= deadline, 1);
}

// ---- Waiters in threads -------------------------------------------------------

constexpr int max_waiters = 6;
u_thread waiters[max_waiters];
int tls_entry;

struct waiter_arg {
	volatile u32 *addr;
	int op;
	u32 val;
	u32 bitset;
	volatile int started;
	volatile long result;	// 1 while waiting
};
waiter_arg args[max_waiters];

int wait_once(void *p)
{
	waiter_arg *a = (waiter_arg *)p;
	a->result = 1;
	a->started = 1;
	a->result = u_futex(a->addr, a->op, a->val, 0, nullptr, a->bitset);
	return 0;
}

// Starts n waiters on addr and gives them time to queue.
void start_waiters(int n, volatile u32 *addr, int op, u32 val, const u32 *bitsets = nullptr)
{
	for (int i = 0; i < n; i++) {
		args[i] = {addr, op, val, bitsets ? bitsets[i] : 0xffffffffu, 0, 1};
		CHECK_EQ(thread_start(&waiters[i], tls_entry, wait_once, &args[i]) > 0, 1);
	}
	for (int i = 0; i < n; i++)
		while (!args[i].started)
			nanosleep_ms(1);
	nanosleep_ms(30);
}

int still_waiting(int n)
{
	int c = 0;
	for (int i = 0; i < n; i++)
		c += args[i].result == 1;
	return c;
}

void join_waiters(int n)
{
	for (int i = 0; i < n; i++)
		thread_join(&waiters[i]);
}

void wakes_reach_the_right_waiters()
{
	word = 0;
	CHECK_EQ(futex_wake(&word, 1), 0);

	// A count of 0 still wakes one.
	start_waiters(2, &word, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	CHECK_EQ(futex_wake(&word, 0), 1);
	nanosleep_ms(20);
	CHECK_EQ(still_waiting(2), 1);
	CHECK_EQ(futex_wake(&word, 5), 1);
	join_waiters(2);
	CHECK_EQ(args[0].result, 0);
	CHECK_EQ(args[1].result, 0);

	// A private wake does not reach shared waiters of the same word.
	start_waiters(1, &word, FUTEX_WAIT, 0);
	CHECK_EQ(futex_wake(&word, 1), 0);
	CHECK_EQ(futex_wake(&word, 1, 0), 1);
	join_waiters(1);

	// Bitsets: a wake with 0x2 wakes only the waiter with 0x2.
	const u32 bits[2] = {0x1, 0x2};
	start_waiters(2, &word, FUTEX_WAIT_BITSET | FUTEX_PRIVATE, 0, bits);
	CHECK_EQ(u_futex(&word, FUTEX_WAKE_BITSET | FUTEX_PRIVATE, 2, 0, nullptr, 0x2), 1);
	nanosleep_ms(20);
	CHECK_EQ(args[0].result, 1);
	CHECK_EQ(args[1].result, 0);
	// A plain wake matches any bitset.
	CHECK_EQ(futex_wake(&word, 2), 1);
	join_waiters(2);

	// Wake-op: xor 1 << 3 into the second word, compare its old value
	// with 5: true, so one waiter of each word wakes.
	word2 = 5;
	args[0] = {&word, FUTEX_WAIT | FUTEX_PRIVATE, 0, 0xffffffffu, 0, 1};
	args[1] = {&word2, FUTEX_WAIT | FUTEX_PRIVATE, 5, 0xffffffffu, 0, 1};
	args[2] = {&word2, FUTEX_WAIT | FUTEX_PRIVATE, 5, 0xffffffffu, 0, 1};
	for (int i = 0; i < 3; i++)
		CHECK_EQ(thread_start(&waiters[i], tls_entry, wait_once, &args[i]) > 0, 1);
	for (int i = 0; i < 3; i++)
		while (!args[i].started)
			nanosleep_ms(1);
	nanosleep_ms(30);
	CHECK_EQ(u_futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &word2, futex_op(4, 3, 0, 5) | 0x80000000u), 2);
	CHECK_EQ(word2, 13);
	nanosleep_ms(20);
	CHECK_EQ(still_waiting(3), 1);
	// A false comparison wakes nobody on the second word.
	CHECK_EQ(u_futex(&word, FUTEX_WAKE_OP | FUTEX_PRIVATE, 1, 1, &word2, futex_op(0, 7, 0, 7)), 0);
	CHECK_EQ(word2, 7);
	CHECK_EQ(futex_wake(&word2, 1), 1);
	join_waiters(3);
}

void requeue_moves_without_waking()
{
	// Five waiters on word: wake one, move two to word2, leave two.
	word = 0;
	word2 = 0;
	start_waiters(5, &word, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	CHECK_EQ(u_futex(&word, FUTEX_CMP_REQUEUE | FUTEX_PRIVATE, 1, 2, &word2, 1), -EAGAIN);
	CHECK_EQ(u_futex(&word, FUTEX_REQUEUE | FUTEX_PRIVATE, 1, 2, &word2), 3);
	nanosleep_ms(20);
	CHECK_EQ(still_waiting(5), 4);
	CHECK_EQ(futex_wake(&word2, 10), 2);
	CHECK_EQ(futex_wake(&word, 10), 2);
	join_waiters(5);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(args[i].result, 0);
}

// A thread in an untimed wait is hit by a signal whose handler has
// SA_RESTART or not.
volatile int handled;
void on_usr1(int, siginfo_rec *, void *) { handled = handled + 1; }

void signals_interrupt_or_restart()
{
	word = 0;
	CHECK_EQ(sigaction3(SIGUSR1, on_usr1), 0);
	start_waiters(1, &word, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	CHECK_EQ(sys_int80(NR_tgkill, getpid(), waiters[0].tid, SIGUSR1), 0);
	join_waiters(1);
	CHECK_EQ(args[0].result, -EINTR);
	CHECK_EQ(handled, 1);

	CHECK_EQ(sigaction3(SIGUSR1, on_usr1, SA_RESTART), 0);
	start_waiters(1, &word, FUTEX_WAIT | FUTEX_PRIVATE, 0);
	CHECK_EQ(sys_int80(NR_tgkill, getpid(), waiters[0].tid, SIGUSR1), 0);
	nanosleep_ms(30);
	// Restarted: still waiting after the handler ran.
	CHECK_EQ(handled, 2);
	CHECK_EQ(args[0].result, 1);
	CHECK_EQ(futex_wake(&word, 1), 1);
	join_waiters(1);
	CHECK_EQ(args[0].result, 0);
}

// A timed wait of a process that is stopped and continued meanwhile is
// restarted with the deadline it had, not a fresh time-out.
volatile long long stopped_wait_ns;

int timed_wait_across_stop(void *)
{
	static volatile u32 w;
	long long start = u_clock_ns(CLOCK_MONOTONIC);
	timespec64_rec rel = rel_ms(200);
	long r = u_futex(&w, FUTEX_WAIT | FUTEX_PRIVATE, 0, (long)&rel);
	stopped_wait_ns = r == -ETIMEDOUT ? u_clock_ns(CLOCK_MONOTONIC) - start : -1;
	return 0;
}

int stop_and_continue_child(ulong)
{
	static u32 tls[4];
	u_thread *t = &waiters[0];
	if (thread_start(t, tls_setup(tls), timed_wait_across_stop, nullptr) <= 0)
		return 20;
	thread_join(t);
	if (stopped_wait_ns < 200000000ll)
		return 21;
	// A restart with the whole time-out again would end past 300 ms.
	return stopped_wait_ns < 280000000ll ? 0 : 22;
}

void restarted_wait_keeps_its_deadline()
{
	long pid = fork();
	if (pid == 0)
		exit(stop_and_continue_child(0));
	nanosleep_ms(50);
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	nanosleep_ms(50);
	CHECK_EQ(kill(pid, SIGCONT), 0);
	CHECK_EQ(wait_for(pid), exited_with(0));
}

// ---- Vectored waits -------------------------------------------------------------

futex_waitv_rec vec[3];
volatile long vec_result = 1;
volatile int vec_started;

int wait_vector(void *)
{
	vec_started = 1;
	vec_result = u_futex_waitv(vec, 3, 0, nullptr, 0);
	return 0;
}

void vectored_waits()
{
	static volatile u32 w[3];
	for (int i = 0; i < 3; i++) {
		w[i] = (u32)i;
		vec[i] = {(u64)i, (u64)(ulong)&w[i], FUTEX_32 | (i == 1 ? (u32)FUTEX_PRIVATE : 0u), 0};
	}
	// A value that differs: -EAGAIN at once.
	w[2] = 9;
	CHECK_EQ(u_futex_waitv(vec, 3, 0, nullptr, 0), -EAGAIN);
	w[2] = 2;
	// Woken on the second entry (private): its index.
	CHECK_EQ(thread_start(&waiters[0], tls_entry, wait_vector, nullptr) > 0, 1);
	while (!vec_started)
		nanosleep_ms(1);
	nanosleep_ms(30);
	CHECK_EQ(vec_result, 1);
	CHECK_EQ(futex_wake(&w[1], 1), 1);
	thread_join(&waiters[0]);
	CHECK_EQ(vec_result, 1);
	// Woken on the third (shared).
	vec_started = 0;
	vec_result = 1;
	CHECK_EQ(thread_start(&waiters[0], tls_entry, wait_vector, nullptr) > 0, 1);
	while (!vec_started)
		nanosleep_ms(1);
	nanosleep_ms(30);
	CHECK_EQ(futex_wake(&w[2], 1, 0), 1);
	thread_join(&waiters[0]);
	CHECK_EQ(vec_result, 2);
}

} // namespace

int main(int, char **)
{
	static u32 main_tls[4];
	tls_entry = tls_setup(main_tls);
	CHECK_EQ(tls_entry >= 0, 1);
	bad_arguments();
	timeouts_end_no_earlier();
	wakes_reach_the_right_waiters();
	requeue_moves_without_waking();
	signals_interrupt_or_restart();
	restarted_wait_keeps_its_deadline();
	vectored_waits();
	return failures;
}
