// The /proc/timer_list report driven through its sequence operations: the
// header, every CPU's queues with a queued timer, the tick devices, and a
// read resumed in the middle keeping the time of its start.
#include <omvek/ktest.h>
#include <omvek/hrtimer.h>
#include <omvek/seq_file.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>
#include <omvek/timer_list.h>

namespace {

char text[32768];

hrtimer_restart never_fires(hrtimer *)
{
	return HRTIMER_NORESTART;
}

// The text of positions [from, end) as one read from position from.
size_t render(timer_list_iter *iter, loff_t from)
{
	seq_file m = {};
	m.buffer = text;
	m.size = sizeof(text) - 1;
	m.private_data = iter;
	loff_t pos = from;
	void *v = timer_list_sops.start(&m, &pos);
	while (v && m.count < m.size) {
		timer_list_sops.show(&m, v);
		v = timer_list_sops.next(&m, v, &pos);
	}
	timer_list_sops.stop(&m, v);
	text[m.count] = 0;
	return m.count;
}

void tc_report_sections(ktest *t)
{
	hrtimer timer;
	hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	timer.function = never_fires;
	ktime_t expires = ktime_get() + 1000000000000LL;
	hrtimer_start(&timer, expires, HRTIMER_MODE_ABS);
	timer_list_iter iter = {};
	size_t n = render(&iter, 0);
	hrtimer_cancel(&timer);

	KASSERT_TRUE(t, n > 0 && n < sizeof(text) - 1);
	KEXPECT_TRUE(t, !strncmp(text, "Timer List Version: v0.9\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ", 59));
	KEXPECT_TRUE(t, strstr(text, "cpu: 0\n clock 0:\n  .base:       ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "active timers:\n") != nullptr);
	KEXPECT_TRUE(t, strstr(text, ", never_fires") != nullptr);
	KEXPECT_TRUE(t, strstr(text, " # expires at ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "  .hres_active    : ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "  .idle_sleeptime : ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "\njiffies: ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "Broadcast device\n") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "tick_broadcast_mask: ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "tick_broadcast_oneshot_mask: ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "Per CPU device: 0\nClock Event Device: ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, " event_handler:  ") != nullptr);
	KEXPECT_TRUE(t, strstr(text, "Wakeup Device: ") != nullptr);
	// One "cpu:" section and one per-CPU tick device per online CPU.
	unsigned int cpus = 0, devices = 0;
	for (const char *p = text; (p = strstr(p, "\ncpu: ")); p++)
		cpus++;
	for (const char *p = text; (p = strstr(p, "Per CPU device: ")); p++)
		devices++;
	KEXPECT_EQ(t, cpus, num_online_cpus());
	KEXPECT_EQ(t, devices, num_online_cpus());
}

// A read that continues at a later position keeps "now" from position 0.
void tc_resumed_read_keeps_now(ktest *t)
{
	timer_list_iter iter = {};
	render(&iter, 0);
	u64 now0 = iter.now;
	size_t n = render(&iter, 1);
	KEXPECT_EQ(t, iter.now, now0);
	KEXPECT_TRUE(t, n > 0 && !strncmp(text, "cpu: ", 5));
	// Past the last position nothing is shown.
	loff_t end = 2 + 2 * (loff_t)num_online_cpus();
	KEXPECT_EQ(t, render(&iter, end), 0u);
}

} // namespace

KTEST_SUITE(timer_list, KTEST_CASE(tc_report_sections), KTEST_CASE(tc_resumed_read_keeps_now));
