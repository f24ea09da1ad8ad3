// The fair class in the kernel: two busy kernel threads of different nice
// values share one processor by weight.
#include <omvek/ktest.h>
#include <omvek/completion.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>

#include "../sched.h"

namespace {

constexpr u64 window_ns = 2000000000;	// 2 s of scheduler-clock time
// A gap between two looks at the clock longer than this was spent switched
// out, not running.
constexpr u64 max_run_gap_ns = 100000;

struct share_run {
	u64 window_start, window_end, stop_at;
	u64 ran[2];
	int finished;
	completion done;
};
share_run sr;

// Busy until stop_at, counting the time it runs inside the window and
// giving way at every reschedule point; the tick decides when.
int share_thread(void *arg)
{
	unsigned int idx = (unsigned int)(unsigned long)arg;
	set_user_nice(current, idx ? 5 : 0);
	u64 last = local_clock();
	for (;;) {
		u64 now = local_clock();
		if (now >= sr.stop_at)
			break;
		if (now - last < max_run_gap_ns && now > sr.window_start && now <= sr.window_end)
			sr.ran[idx] += now - last;
		last = now;
		cond_resched();
	}
	WRITE_ONCE(sr.finished, sr.finished + 1);
	complete(&sr.done);
	do_exit(0);
}

// Nice 0 (weight 1024) and nice 5 (weight 335) on one processor: shares of
// 1024 / 1359 and 335 / 1359, each within 5 %, over 2 s of virtual time.
void nice_0_and_nice_5_threads_share_1024_to_335(ktest *t)
{
	sr = share_run{};
	init_completion(&sr.done);
	u64 t0 = local_clock();
	sr.window_start = t0 + 50000000;
	sr.window_end = sr.window_start + window_ns;
	sr.stop_at = sr.window_end + 20000000;
	KASSERT_TRUE(t, kernel_thread(share_thread, (void *)0ul, "share0", 0) >= 0);
	KASSERT_TRUE(t, kernel_thread(share_thread, (void *)1ul, "share1", 0) >= 0);

	// Sleeping, the runner takes no share of the processor.
	wait_for_completion(&sr.done);
	wait_for_completion(&sr.done);
	KASSERT_TRUE(t, READ_ONCE(sr.finished) == 2);

	u64 total = sr.ran[0] + sr.ran[1];
	KEXPECT_TRUE(t, total >= window_ns - window_ns / 50);
	KASSERT_TRUE(t, total > 0);
	// In thousandths: 1024 / 1359 = 753.5 and 335 / 1359 = 246.5.
	u32 share0 = (u32)div64_u64(sr.ran[0] * 1000, total);
	u32 share1 = (u32)div64_u64(sr.ran[1] * 1000, total);
	KEXPECT_TRUE(t, share0 >= 716 && share0 <= 791);
	KEXPECT_TRUE(t, share1 >= 234 && share1 <= 259);
	pr_info("fair: nice 0 and nice 5 got %u and %u thousandths\n", share0, share1);
}

} // namespace

KTEST_SUITE(sched_fair,
	    KTEST_CASE(nice_0_and_nice_5_threads_share_1024_to_335));
