// Fork, exit and wait of a minimal child, and a signal sent to oneself,
// delivered to a handler and returned from. Under -icount shift=0 the
// time-stamp counter counts instructions.
#include "../lib/u.h"
#include "../lib/bench.h"

static volatile int handled;
static void on_usr1(int, siginfo_rec *, void *) { handled = handled + 1; }

int main(int, char **)
{
	u64 fork_cycle = best_of(50, [] {
		long pid = fork();
		if (pid == 0)
			exit(0);
		wait4(pid, nullptr, 0);
	});
	sigaction3(SIGUSR1, on_usr1);
	u64 delivery = best_of(200, [] { kill(getpid(), SIGUSR1); });
	put("BENCH user.fork_exit_wait: ");
	put_num((long)fork_cycle);
	put(" instructions (best of 50)\n");
	put("BENCH user.signal_delivery: ");
	put_num((long)delivery);
	put(" instructions for kill, handler and sigreturn (best of 200)\n");
	return handled == 200 ? 0 : 1;
}
