// Futex costs: a wake on a futex nobody waits on (no lock taken), and a
// wait/wake round trip between two threads, on whatever processors they
// run (one in the in-kernel run). Under -icount shift=0 the time-stamp
// counter counts instructions.
#include "../lib/futex.h"
#include "../lib/bench.h"

namespace {

u_thread partner;
volatile u32 ping, pong;
volatile u32 idle_word;
constexpr int rounds = 2000;

// Answers every ping with a pong of the same number.
int answer(void *)
{
	for (u32 n = 1; n <= (u32)rounds; n++) {
		while (ping != n)
			futex_wait(&ping, n - 1);
		pong = n;
		futex_wake(&pong, 1);
	}
	return 0;
}

} // namespace

int main(int, char **)
{
	u64 wake = best_of(1000, [] { futex_wake(&idle_word, 1); });

	static u32 main_tls[4];
	int entry = tls_setup(main_tls);
	if (entry < 0 || thread_start(&partner, entry, answer, nullptr) <= 0)
		return 1;
	u64 start = rdtsc();
	for (u32 n = 1; n <= (u32)rounds; n++) {
		ping = n;
		futex_wake(&ping, 1);
		while (pong != n)
			futex_wait(&pong, n - 1);
	}
	ulong trip = (ulong)(rdtsc() - start) / rounds;
	thread_join(&partner);

	put("BENCH user.futex_wake_no_waiters: ");
	put_num((long)wake);
	put(" instructions per FUTEX_WAKE (best of 1000)\n");
	put("BENCH user.futex_round_trip: ");
	put_num((long)trip);
	put(" instructions per wait/wake round trip between two threads (mean of 2000)\n");
	return 0;
}
