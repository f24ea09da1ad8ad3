// The owner of a PI futex runs at the priority of a real-time waiter while
// the waiter blocks: the main thread (normal policy) takes the futex, a
// SCHED_FIFO thread of priority 50 blocks on it, the main thread holds it
// for a while, then unlocks and lingers at its own priority again. The
// in-kernel suite that starts this program watches the main thread's
// effective priority; the program itself checks the hand-over.
#include "../lib/futex.h"

namespace {

u_thread waiter;
volatile u32 pi_word;
volatile long waiter_result = 1;
volatile u32 waiter_seen;

int realtime_locker(void *)
{
	if (u_sched_setscheduler(0, SCHED_FIFO, 50) != 0) {
		waiter_result = 100;
		return 0;
	}
	waiter_result = u_futex(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0);
	waiter_seen = pi_word;
	u_futex(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0);
	return 0;
}

} // namespace

int main(int, char **)
{
	static u32 main_tls[4];
	int entry = tls_setup(main_tls);
	CHECK_EQ(entry >= 0, 1);
	CHECK_EQ(u_futex(&pi_word, FUTEX_LOCK_PI | FUTEX_PRIVATE, 0), 0);
	long tid = thread_start(&waiter, entry, realtime_locker, nullptr);
	CHECK_EQ(tid > 0, 1);
	for (int i = 0; i < 2000 && !(pi_word & FUTEX_WAITERS) && waiter_result == 1; i++)
		nanosleep_ms(1);
	CHECK_EQ(pi_word, (u32)gettid() | FUTEX_WAITERS);
	// Held while the watcher looks.
	nanosleep_ms(200);
	CHECK_EQ(u_futex(&pi_word, FUTEX_UNLOCK_PI | FUTEX_PRIVATE, 0), 0);
	thread_join(&waiter);
	CHECK_EQ(waiter_result, 0);
	CHECK_EQ(waiter_seen, (u32)tid | FUTEX_WAITERS);
	nanosleep_ms(100);
	return failures;
}
