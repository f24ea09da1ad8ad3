// The report of every high-resolution timer and tick device: the text of
// /proc/timer_list, and the same on the kernel log for the magic key.
#include <omvek/proc_fs.h>
#include <omvek/hrtimer.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/smp.h>
#include <omvek/timekeeping.h>
#include <omvek/timer_list.h>
#include "tick-internal.h"
#include "tick-sched.h"

// Prints to the seq file, or to the log when there is none.
__printf(2, 3) static void SEQ_printf(seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	if (m)
		seq_vprintf(m, fmt, args);
	else
		vprintk(fmt, args);
	va_end(args);
}

static void print_name_offset(seq_file *m, void *sym)
{
	SEQ_printf(m, "<%p>", sym);
}

// The n-th queued timer of base copied out under the lock: false past the
// end. The lock is never held while printing.
static bool copy_nth_timer(hrtimer_clock_queue *base, int n, hrtimer *tmp)
{
	unsigned long flags = _raw_spin_lock_irqsave(&base->cpu_base->lock);
	timerqueue_node *curr = timerqueue_getnext(&base->active);
	while (curr && n-- > 0)
		curr = timerqueue_iterate_next(curr);
	bool found = curr != nullptr;
	if (found)
		*tmp = *container_of(curr, hrtimer, node);
	_raw_spin_unlock_irqrestore(&base->cpu_base->lock, flags);
	return found;
}

static void print_active_timers(seq_file *m, hrtimer_clock_queue *base, u64 now)
{
	hrtimer tmp;
	for (int n = 0; copy_nth_timer(base, n, &tmp); n++) {
		SEQ_printf(m, " #%d: ", n);
		print_name_offset(m, &tmp);
		SEQ_printf(m, ", %ps", (void *)tmp.function);
		SEQ_printf(m, ", S:%02x", (unsigned int)tmp.state);
		SEQ_printf(m, "\n");
		s64 base_now = (s64)now + base->offset;
		SEQ_printf(m, " # expires at %Lu-%Lu nsecs [in %Ld to %Ld nsecs]\n",
			   (unsigned long long)hrtimer_get_softexpires(&tmp), (unsigned long long)hrtimer_get_expires(&tmp),
			   (long long)(hrtimer_get_softexpires(&tmp) - base_now),
			   (long long)(hrtimer_get_expires(&tmp) - base_now));
	}
}

static void print_base(seq_file *m, hrtimer_clock_queue *base, u64 now)
{
	SEQ_printf(m, "  .base:       %p\n", (void *)base);
	SEQ_printf(m, "  .index:      %d\n", (int)base->index);
	SEQ_printf(m, "  .resolution: %u nsecs\n", hrtimer_resolution);
	SEQ_printf(m, "  .get_time:   %ps\n", (void *)base->get_time);
	SEQ_printf(m, "  .offset:     %Lu nsecs\n", (unsigned long long)base->offset);
	SEQ_printf(m, "active timers:\n");
	print_active_timers(m, base, now + (u64)base->offset);
}

static void print_cpu(seq_file *m, int cpu, u64 now)
{
	hrtimer_cpu_bases *cpu_base = &per_cpu(hrtimer_bases, cpu);
	SEQ_printf(m, "cpu: %d\n", cpu);
	for (int i = 0; i < (int)HRTIMER_MAX_CLOCK_BASES; i++) {
		SEQ_printf(m, " clock %d:\n", i);
		print_base(m, &cpu_base->clock_base[i], now);
	}
#define P(x) SEQ_printf(m, "  .%-15s: %Lu\n", #x, (unsigned long long)(x))
#define P_ns(x) SEQ_printf(m, "  .%-15s: %Lu nsecs\n", #x, (unsigned long long)(x))
	{
		ktime_t expires_next = cpu_base->expires_next;
		unsigned long hres_active = (cpu_base->state & HRTIMER_HRES_ACTIVE) ? 1 : 0;
		unsigned int nr_events = cpu_base->nr_events;
		unsigned int nr_retries = cpu_base->nr_retries;
		unsigned int nr_hangs = cpu_base->nr_hangs;
		unsigned int max_hang_time = cpu_base->max_hang_time;
		P_ns(expires_next);
		P(hres_active);
		P(nr_events);
		P(nr_retries);
		P(nr_hangs);
		P(max_hang_time);
	}
	{
		tick_sched_state *ts = tick_get_tick_sched(cpu);
		int nohz_mode = ts->nohz_mode;
		ktime_t last_tick = ts->last_tick;
		int tick_stopped = ts->tick_stopped;
		unsigned long idle_jiffies = ts->idle_jiffies;
		unsigned long idle_calls = ts->idle_calls;
		unsigned long idle_sleeps = ts->idle_sleeps;
		ktime_t idle_entrytime = ts->idle_entrytime;
		ktime_t idle_waketime = ts->idle_waketime;
		ktime_t idle_exittime = ts->idle_exittime;
		ktime_t idle_sleeptime = ts->idle_sleeptime;
		ktime_t iowait_sleeptime = ts->iowait_sleeptime;
		unsigned long last_jiffies = ts->last_jiffies;
		u64 next_timer = ts->next_timer;
		ktime_t idle_expires = ts->idle_expires;
		P(nohz_mode);
		P_ns(last_tick);
		P(tick_stopped);
		P(idle_jiffies);
		P(idle_calls);
		P(idle_sleeps);
		P_ns(idle_entrytime);
		P_ns(idle_waketime);
		P_ns(idle_exittime);
		P_ns(idle_sleeptime);
		P_ns(iowait_sleeptime);
		P(last_jiffies);
		P(next_timer);
		P_ns(idle_expires);
	}
#undef P
#undef P_ns
	SEQ_printf(m, "jiffies: %Lu\n", (unsigned long long)get_jiffies_64());
	SEQ_printf(m, "\n");
}

static void print_tickdevice(seq_file *m, cpu_tick_device *td, int cpu)
{
	clockevents_device *dev = td->event_device;
	SEQ_printf(m, "Tick Device: mode:     %d\n", (int)td->mode);
	if (cpu < 0)
		SEQ_printf(m, "Broadcast device\n");
	else
		SEQ_printf(m, "Per CPU device: %d\n", cpu);
	SEQ_printf(m, "Clock Event Device: ");
	if (!dev) {
		SEQ_printf(m, "<NULL>\n");
		return;
	}
	SEQ_printf(m, "%s\n", dev->name);
	SEQ_printf(m, " max_delta_ns:   %llu\n", (unsigned long long)dev->max_delta_ns);
	SEQ_printf(m, " min_delta_ns:   %llu\n", (unsigned long long)dev->min_delta_ns);
	SEQ_printf(m, " mult:           %u\n", dev->mult);
	SEQ_printf(m, " shift:          %u\n", dev->shift);
	SEQ_printf(m, " mode:           %d\n", (int)dev->state);
	SEQ_printf(m, " next_event:     %Ld nsecs\n", (long long)dev->next_event);
	SEQ_printf(m, " set_next_event: %ps\n", (void *)dev->set_next_event);
	if (dev->set_state_shutdown)
		SEQ_printf(m, " shutdown:       %ps\n", (void *)dev->set_state_shutdown);
	if (dev->set_state_periodic)
		SEQ_printf(m, " periodic:       %ps\n", (void *)dev->set_state_periodic);
	if (dev->set_state_oneshot)
		SEQ_printf(m, " oneshot:        %ps\n", (void *)dev->set_state_oneshot);
	if (dev->set_oneshot_stopped)
		SEQ_printf(m, " oneshot stopped: %ps\n", (void *)dev->set_oneshot_stopped);
	if (dev->tick_resume)
		SEQ_printf(m, " resume:         %ps\n", (void *)dev->tick_resume);
	SEQ_printf(m, " event_handler:  %ps\n", (void *)dev->event_handler);
	SEQ_printf(m, "\n");
	SEQ_printf(m, " retries:        %lu\n", dev->retries);
	if (cpu >= 0) {
		clockevents_device *wd = tick_get_wakeup_device(cpu);
		SEQ_printf(m, "Wakeup Device: %s\n", wd ? wd->name : "<NULL>");
	}
	SEQ_printf(m, "\n");
}

static void timer_list_show_tickdevices_header(seq_file *m)
{
	print_tickdevice(m, tick_get_broadcast_device(), -1);
	SEQ_printf(m, "tick_broadcast_mask: %*pb\n", (int)nr_cpu_ids, tick_get_broadcast_mask()->bits);
	SEQ_printf(m, "tick_broadcast_oneshot_mask: %*pb\n", (int)nr_cpu_ids,
		   tick_get_broadcast_oneshot_mask()->bits);
	SEQ_printf(m, "\n");
}

static void timer_list_header(seq_file *m, u64 now)
{
	SEQ_printf(m, "Timer List Version: v0.9\n");
	SEQ_printf(m, "HRTIMER_MAX_CLOCK_BASES: %d\n", (int)HRTIMER_MAX_CLOCK_BASES);
	SEQ_printf(m, "now at %Ld nsecs\n", (unsigned long long)now);
	SEQ_printf(m, "\n");
}

void sysrq_timer_list_show(void)
{
	u64 now = (u64)ktime_get();
	timer_list_header(nullptr, now);
	unsigned int cpu;
	for_each_online_cpu(cpu)
		print_cpu(nullptr, (int)cpu, now);
	timer_list_show_tickdevices_header(nullptr);
	for_each_online_cpu(cpu)
		print_tickdevice(nullptr, tick_get_device((int)cpu), (int)cpu);
}

static int timer_list_show(seq_file *m, void *v)
{
	timer_list_iter *iter = (timer_list_iter *)v;
	if (iter->cpu == -1 && !iter->second_pass)
		timer_list_header(m, iter->now);
	else if (!iter->second_pass)
		print_cpu(m, iter->cpu, iter->now);
	else if (iter->cpu == -1)
		timer_list_show_tickdevices_header(m);
	else
		print_tickdevice(m, tick_get_device(iter->cpu), iter->cpu);
	return 0;
}

// The first online CPU above cpu, or nr_cpu_ids.
static int next_online_cpu(int cpu)
{
	for (unsigned int c = (unsigned int)(cpu + 1); c < nr_cpu_ids; c++)
		if (cpu_online(c))
			return (int)c;
	return (int)nr_cpu_ids;
}

static void *move_iter(timer_list_iter *iter, loff_t offset)
{
	for (; offset; offset--) {
		iter->cpu = next_online_cpu(iter->cpu);
		if (iter->cpu >= (int)nr_cpu_ids) {
			if (!iter->second_pass) {
				iter->cpu = -1;
				iter->second_pass = true;
			} else {
				return nullptr;
			}
		}
	}
	return iter;
}

static void *timer_list_start(seq_file *file, loff_t *offset)
{
	timer_list_iter *iter = (timer_list_iter *)file->private_data;
	if (!*offset)
		iter->now = (u64)ktime_get();
	iter->cpu = -1;
	iter->second_pass = false;
	return move_iter(iter, *offset);
}

static void *timer_list_next(seq_file *file, void *v, loff_t *offset)
{
	timer_list_iter *iter = (timer_list_iter *)file->private_data;
	++*offset;
	return move_iter(iter, 1);
}

static void timer_list_stop(seq_file *, void *)
{
}

const seq_ops_table timer_list_sops = {
	.start = timer_list_start,
	.stop = timer_list_stop,
	.next = timer_list_next,
	.show = timer_list_show,
};

static int __init init_timer_list_procfs(void)
{
	if (!proc_create_seq_private("timer_list", 0400, nullptr, &timer_list_sops,
				     sizeof(timer_list_iter), nullptr))
		return -ENOMEM;
	return 0;
}
device_initcall(init_timer_list_procfs);
