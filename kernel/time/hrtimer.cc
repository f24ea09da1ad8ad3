// High-resolution timers: per-CPU queues ordered by expiry, their expiry from
// the clock-event interrupt (high-resolution mode) or from the tick
// (low-resolution mode) and from the HRTIMER softirq, and the spreading of
// clock steps to every CPU's queues.
#include <omvek/sched/debug.h>
#include <omvek/hrtimer.h>
#include <omvek/timerfd.h>
#include <omvek/bug.h>
#include <omvek/clockchips.h>
#include <omvek/cpu.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/kstrtox.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/test_hooks.h>
#include <omvek/tick.h>
#include <omvek/timekeeping.h>
#include <omvek/workqueue.h>
#include <omvek/syscalls.h>
#include <omvek/time.h>
#include <omvek/restart_block.h>
#include <asm/ptrace.h>
#include <asm/vdso/processor.h>
#include "tick-sched.h"

DEFINE_PER_CPU(hrtimer_cpu_bases, hrtimer_bases);

unsigned int hrtimer_resolution = (unsigned int)TICK_NSEC;

#ifdef OMVEK_TEST_HOOKS
void (*hrtimer_cancel_wait_hook)(hrtimer *timer);
#endif

// "highres=": whether the switch to high-resolution mode is allowed.
static bool hrtimer_hres_enabled = true;

static int __init setup_hrtimer_hres(char *str)
{
	return kstrtobool(str, &hrtimer_hres_enabled) == 0;
}
__setup("highres=", setup_hrtimer_hres);

// Where a timer points while it moves between CPUs: lockers that find it
// wait until the move is done.
static hrtimer_cpu_bases migration_cpu_base = {
	.clock_base = {{.cpu_base = &migration_cpu_base}},
};
#define migration_base (&migration_cpu_base.clock_base[0])

static constexpr unsigned int hrtimer_clock_to_base(int clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return HRTIMER_BASE_REALTIME;
	case CLOCK_BOOTTIME:
		return HRTIMER_BASE_BOOTTIME;
	case CLOCK_TAI:
		return HRTIMER_BASE_TAI;
	default:
		return HRTIMER_BASE_MONOTONIC;
	}
}

static inline bool hrtimer_hres_active(const hrtimer_cpu_bases *cpu_base)
{
	return cpu_base->state & HRTIMER_HRES_ACTIVE;
}

static inline bool hrtimer_state(const hrtimer_cpu_bases *cpu_base, unsigned int bit)
{
	return cpu_base->state & bit;
}

static inline void hrtimer_set_state(hrtimer_cpu_bases *cpu_base, unsigned int bit, bool on)
{
	if (on)
		cpu_base->state |= bit;
	else
		cpu_base->state &= ~bit;
}

// Locks the record of the queue timer is on; retries while the timer moves.
static hrtimer_clock_queue *lock_hrtimer_base(const hrtimer *timer, unsigned long *flags)
{
	for (;;) {
		hrtimer_clock_queue *base = READ_ONCE(timer->base);
		if (likely(base != migration_base)) {
			*flags = _raw_spin_lock_irqsave(&base->cpu_base->lock);
			if (likely(base == timer->base))
				return base;
			_raw_spin_unlock_irqrestore(&base->cpu_base->lock, *flags);
		}
		cpu_relax();
	}
}

static inline void unlock_hrtimer_base(const hrtimer *timer, unsigned long *flags)
{
	_raw_spin_unlock_irqrestore(&timer->base->cpu_base->lock, *flags);
}

// ---- the running timer's sequence ----

// Readers of a queue's running timer retry while the count is odd or moved.
static inline unsigned int queue_seq_begin(const hrtimer_clock_queue *base)
{
	for (;;) {
		unsigned int seq = READ_ONCE(base->seq);
		if (!(seq & 1)) {
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			return seq;
		}
		cpu_relax();
	}
}

static inline bool queue_seq_retry(const hrtimer_clock_queue *base, unsigned int seq)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return READ_ONCE(base->seq) != seq;
}

// Two increments around a barrier: readers in between see an odd count.
static inline void queue_seq_barrier(hrtimer_clock_queue *base)
{
	WRITE_ONCE(base->seq, base->seq + 1);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	WRITE_ONCE(base->seq, base->seq + 1);
}

bool hrtimer_active(const hrtimer *timer)
{
	hrtimer_clock_queue *base;
	unsigned int seq;
	do {
		base = READ_ONCE(timer->base);
		seq = queue_seq_begin(base);
		if (READ_ONCE(timer->state) != HRTIMER_STATE_INACTIVE || READ_ONCE(base->running) == timer)
			return true;
	} while (queue_seq_retry(base, seq) || base != READ_ONCE(timer->base));
	return false;
}

// ---- next event ----

// The earliest expiry, in monotonic time, of the queues in active, below
// expires_next. Unless a timer is excluded, the winner is remembered as the
// record's next (soft or hard) timer.
static ktime_t __hrtimer_next_event_base(hrtimer_cpu_bases *cpu_base, const hrtimer *exclude,
					 unsigned int active, ktime_t expires_next)
{
	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		active &= ~(1u << idx);
		hrtimer_clock_queue *base = &cpu_base->clock_base[idx];
		timerqueue_node *next = timerqueue_getnext(&base->active);
		if (!next)
			continue;
		hrtimer *timer = container_of(next, hrtimer, node);
		if (timer == exclude) {
			next = timerqueue_iterate_next(next);
			if (!next)
				continue;
			timer = container_of(next, hrtimer, node);
		}
		ktime_t expires = timer->node.expires - base->offset;
		if (expires < expires_next) {
			expires_next = expires;
			if (exclude)
				continue;
			if (timer->is_soft)
				cpu_base->softirq_next_timer = timer;
			else
				cpu_base->next_timer = timer;
		}
	}
	// An offset change can leave the first expiry before zero.
	return expires_next < 0 ? 0 : expires_next;
}

static ktime_t __hrtimer_get_next_event(hrtimer_cpu_bases *cpu_base, unsigned int active_mask)
{
	ktime_t expires_next = KTIME_MAX;
	hrtimer *next_timer = nullptr;

	if (!hrtimer_state(cpu_base, HRTIMER_SOFTIRQ_ACTIVATED) && (active_mask & HRTIMER_ACTIVE_SOFT)) {
		cpu_base->softirq_next_timer = nullptr;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr,
							 cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, KTIME_MAX);
		next_timer = cpu_base->softirq_next_timer;
	}
	if (active_mask & HRTIMER_ACTIVE_HARD) {
		cpu_base->next_timer = next_timer;
		expires_next = __hrtimer_next_event_base(cpu_base, nullptr,
							 cpu_base->active_bases & HRTIMER_ACTIVE_HARD, expires_next);
	}
	return expires_next;
}

// Recomputes the soft and hard minimum; the result is the earlier one.
static ktime_t hrtimer_update_next_event(hrtimer_cpu_bases *cpu_base)
{
	ktime_t soft = KTIME_MAX;
	// While the softirq is pending it will look at the soft queues itself.
	if (!hrtimer_state(cpu_base, HRTIMER_SOFTIRQ_ACTIVATED)) {
		soft = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT);
		cpu_base->softirq_expires_next = soft;
	}
	ktime_t expires_next = __hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_HARD);
	if (expires_next > soft) {
		cpu_base->next_timer = cpu_base->softirq_next_timer;
		expires_next = soft;
	}
	return expires_next;
}

// Refreshes the realtime, boot-time and TAI offsets of the record from the
// timekeeper; the monotonic time now.
static ktime_t hrtimer_update_base(hrtimer_cpu_bases *cpu_base)
{
	ktime_t *offs_real = &cpu_base->clock_base[HRTIMER_BASE_REALTIME].offset;
	ktime_t *offs_boot = &cpu_base->clock_base[HRTIMER_BASE_BOOTTIME].offset;
	ktime_t *offs_tai = &cpu_base->clock_base[HRTIMER_BASE_TAI].offset;
	ktime_t now = ktime_get_update_offsets_now(&cpu_base->clock_was_set_seq, offs_real, offs_boot, offs_tai);
	cpu_base->clock_base[HRTIMER_BASE_REALTIME_SOFT].offset = *offs_real;
	cpu_base->clock_base[HRTIMER_BASE_BOOTTIME_SOFT].offset = *offs_boot;
	cpu_base->clock_base[HRTIMER_BASE_TAI_SOFT].offset = *offs_tai;
	return now;
}

// The device programming of high-resolution mode, on the CPU's own tick
// device; nothing to program when no timer is queued.
static int hrtimer_program_event(ktime_t expires, bool force)
{
	if (expires == KTIME_MAX)
		return 0;
	clockevents_device *dev = this_cpu_ptr_of(tick_cpu_device)->event_device;
	if (!dev)
		return -ENODEV;
	return clockevents_program_event(dev, expires, force);
}

static void __hrtimer_reprogram(hrtimer_cpu_bases *cpu_base, hrtimer *next_timer, ktime_t expires_next)
{
	cpu_base->expires_next = expires_next;
	cpu_base->next_timer = next_timer;
	// After a hang the interrupt has pushed the next event out on purpose;
	// the next successful interrupt takes programming back.
	if (!hrtimer_hres_active(cpu_base) || hrtimer_state(cpu_base, HRTIMER_HANG_DETECTED))
		return;
	(void)hrtimer_program_event(expires_next, true);
}

static void hrtimer_force_reprogram(hrtimer_cpu_bases *cpu_base, bool skip_equal)
{
	ktime_t expires_next = hrtimer_update_next_event(cpu_base);
	if (skip_equal && expires_next == cpu_base->expires_next)
		return;
	__hrtimer_reprogram(cpu_base, cpu_base->next_timer, expires_next);
}

// timer became the first of its queue: program the device (or the soft
// expiry) if it is now the earliest of this CPU.
static void hrtimer_reprogram(hrtimer *timer, bool reprogram)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	hrtimer_clock_queue *base = timer->base;
	WARN_ON_ONCE(timer->node.expires < 0);
	ktime_t expires = timer->node.expires - base->offset;
	if (expires < 0)
		expires = 0;

	if (timer->is_soft) {
		hrtimer_cpu_bases *timer_cpu_base = base->cpu_base;
		if (hrtimer_state(timer_cpu_base, HRTIMER_SOFTIRQ_ACTIVATED))
			return;
		if (expires >= timer_cpu_base->softirq_expires_next)
			return;
		timer_cpu_base->softirq_next_timer = timer;
		timer_cpu_base->softirq_expires_next = expires;
		if (!(expires < timer_cpu_base->expires_next) || !reprogram)
			return;
	}
	// Another CPU's device cannot be programmed from here.
	if (base->cpu_base != cpu_base)
		return;
	if (expires >= cpu_base->expires_next)
		return;
	// The interrupt re-evaluates the queues when it is done.
	if (hrtimer_state(cpu_base, HRTIMER_IN_HRTIRQ))
		return;
	__hrtimer_reprogram(cpu_base, timer, expires);
}

// ---- queueing ----

static bool enqueue_hrtimer(hrtimer *timer, hrtimer_clock_queue *base)
{
	WARN_ON_ONCE(!hrtimer_state(base->cpu_base, HRTIMER_ONLINE));
	base->cpu_base->active_bases |= 1u << base->index;
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	return timerqueue_add(&base->active, &timer->node);
}

static void __remove_hrtimer(hrtimer *timer, hrtimer_clock_queue *base, u8 newstate, bool reprogram)
{
	hrtimer_cpu_bases *cpu_base = base->cpu_base;
	u8 state = timer->state;
	WRITE_ONCE(timer->state, newstate);
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return;
	if (!timerqueue_del(&base->active, &timer->node))
		cpu_base->active_bases &= ~(1u << base->index);
	// Removing the first timer need not reprogram at once: at worst the
	// device fires early and finds nothing. Only the record's own next
	// timer is worth the recomputation.
	if (reprogram && timer == cpu_base->next_timer)
		hrtimer_force_reprogram(cpu_base, true);
}

static bool remove_hrtimer(hrtimer *timer, hrtimer_clock_queue *base, bool restart, bool keep_local)
{
	u8 state = timer->state;
	if (!(state & HRTIMER_STATE_ENQUEUED))
		return false;
	bool reprogram = base->cpu_base == this_cpu_ptr_of(hrtimer_bases) && !keep_local;
	// A timer about to be queued again keeps its state, so that
	// hrtimer_active never sees it inactive in between.
	if (!restart)
		state = HRTIMER_STATE_INACTIVE;
	__remove_hrtimer(timer, base, state, reprogram);
	return true;
}

// ---- choosing the CPU ----

// stand-in(kernel/time): the timer-migration key of tick-less mode; while it
// is off an unpinned timer stays on the CPU that arms it, like a pinned one.
static hrtimer_cpu_bases *get_target_base(hrtimer_cpu_bases *base, bool pinned)
{
	(void)pinned;
	if (!hrtimer_state(base, HRTIMER_ONLINE)) {
		unsigned int cpu;
		for_each_online_cpu(cpu)
			return &per_cpu(hrtimer_bases, cpu);
	}
	return base;
}

// A remote CPU's device cannot be programmed from here, so a timer may go
// there only if it does not expire before that CPU's next event.
static bool hrtimer_suitable_target(const hrtimer *timer, hrtimer_clock_queue *new_base,
				    hrtimer_cpu_bases *new_cpu_base, hrtimer_cpu_bases *this_cpu_base)
{
	if (!hrtimer_state(this_cpu_base, HRTIMER_ONLINE))
		return true;
	ktime_t expires = timer->node.expires - new_base->offset;
	return expires >= new_cpu_base->expires_next;
}

// Moves timer to the chosen CPU's queue of the same index; called and
// returns with the lock of the returned queue's record held.
static hrtimer_clock_queue *switch_hrtimer_base(hrtimer *timer, hrtimer_clock_queue *base, bool pinned)
{
	hrtimer_cpu_bases *this_cpu_base = this_cpu_ptr_of(hrtimer_bases);
	hrtimer_cpu_bases *new_cpu_base = get_target_base(this_cpu_base, pinned);
	for (;;) {
		hrtimer_clock_queue *new_base = &new_cpu_base->clock_base[base->index];
		if (base == new_base) {
			if (new_cpu_base != this_cpu_base &&
			    !hrtimer_suitable_target(timer, new_base, new_cpu_base, this_cpu_base)) {
				new_cpu_base = this_cpu_base;
				continue;
			}
			return base;
		}
		// A running callback keeps its timer where it is: the expiry
		// loop re-queues it there.
		if (hrtimer_callback_running(timer))
			return base;
		WRITE_ONCE(timer->base, migration_base);
		spin_unlock(&base->cpu_base->lock);
		spin_lock(&new_base->cpu_base->lock);
		if (new_cpu_base != this_cpu_base &&
		    !hrtimer_suitable_target(timer, new_base, new_cpu_base, this_cpu_base)) {
			spin_unlock(&new_base->cpu_base->lock);
			spin_lock(&base->cpu_base->lock);
			WRITE_ONCE(timer->base, base);
			new_cpu_base = this_cpu_base;
			continue;
		}
		WRITE_ONCE(timer->base, new_base);
		return new_base;
	}
}

// ---- arming and cancelling ----

// Queues timer; true when the caller must program the device for it.
static bool __hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode,
				     hrtimer_clock_queue *base)
{
	hrtimer_cpu_bases *this_cpu_base = this_cpu_ptr_of(hrtimer_bases);
	// Re-arming this CPU's first timer: reprogram once, after the enqueue,
	// instead of on removal and again on insertion.
	bool force_local = base->cpu_base == this_cpu_base && hrtimer_state(this_cpu_base, HRTIMER_ONLINE) &&
			   this_cpu_base->next_timer == timer;
	remove_hrtimer(timer, base, true, force_local);

	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	hrtimer_set_expires_range_ns(timer, tim, delta_ns);

	hrtimer_clock_queue *new_base = force_local ? base : switch_hrtimer_base(timer, base, mode & HRTIMER_MODE_PINNED);
	bool first = enqueue_hrtimer(timer, new_base);
	hrtimer_cpu_bases *new_cpu_base = new_base->cpu_base;
	if (hrtimer_state(new_cpu_base, HRTIMER_IN_HRTIRQ))
		return false;
	if (!force_local) {
		if (hrtimer_state(this_cpu_base, HRTIMER_ONLINE))
			return first;
		// Going offline: the target reprograms itself.
		if (first)
			(void)smp_call_function_single_async((int)new_cpu_base->cpu, &new_cpu_base->csd);
		return false;
	}
	hrtimer_force_reprogram(new_cpu_base, true);
	return false;
}

void hrtimer_start_range_ns(hrtimer *timer, ktime_t tim, u64 delta_ns, hrtimer_mode mode)
{
	if (WARN_ON_ONCE(!timer->function))
		return;
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) ^ !timer->is_soft);
	unsigned long flags;
	hrtimer_clock_queue *base = lock_hrtimer_base(timer, &flags);
	if (__hrtimer_start_range_ns(timer, tim, delta_ns, mode, base))
		hrtimer_reprogram(timer, true);
	unlock_hrtimer_base(timer, &flags);
}

int hrtimer_try_to_cancel(hrtimer *timer)
{
	// Without the lock: an inactive timer whose callback does not run has
	// nothing to cancel, and a racing start is the caller's business.
	if (!hrtimer_active(timer))
		return 0;
	unsigned long flags;
	hrtimer_clock_queue *base = lock_hrtimer_base(timer, &flags);
	int ret = -1;
	if (!hrtimer_callback_running(timer))
		ret = remove_hrtimer(timer, base, false, false);
	unlock_hrtimer_base(timer, &flags);
	return ret;
}

// The pause between tries while a callback runs on another CPU.
static void hrtimer_cancel_wait_running(hrtimer *timer)
{
	if constexpr (test_hooks) {
		if (unlikely(hrtimer_cancel_wait_hook))
			hrtimer_cancel_wait_hook(timer);
	}
	cpu_relax();
}

int hrtimer_cancel(hrtimer *timer)
{
	for (;;) {
		int ret = hrtimer_try_to_cancel(timer);
		if (ret >= 0)
			return ret;
		hrtimer_cancel_wait_running(timer);
	}
}

u64 hrtimer_forward(hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	ktime_t delta = now - timer->node.expires;
	if (delta < 0)
		return 0;
	if (WARN_ON(timer->state & HRTIMER_STATE_ENQUEUED))
		return 0;
	if (interval < (ktime_t)hrtimer_resolution)
		interval = hrtimer_resolution;
	if (delta >= interval) {
		orun = (u64)__ktime_divns(delta, interval);
		ktime_t incr = (ktime_t)((u64)interval * orun);
		timer->node.expires += incr;
		timer->_softexpires += incr;
		if (timer->node.expires > now)
			return orun;
		// Integer division rounded down; one more interval gets past now.
		orun++;
	}
	timer->node.expires = ktime_add_safe(timer->node.expires, interval);
	timer->_softexpires = ktime_add_safe(timer->_softexpires, interval);
	return orun;
}

u64 hrtimer_forward_now(hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, hrtimer_cb_get_time(timer), interval);
}

ktime_t __hrtimer_get_remaining(const hrtimer *timer, bool adjust)
{
	(void)adjust;
	unsigned long flags;
	lock_hrtimer_base(timer, &flags);
	ktime_t rem = timer->node.expires - timer->base->get_time();
	unlock_hrtimer_base(timer, &flags);
	return rem;
}

u64 hrtimer_get_next_event(void)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	u64 expires = KTIME_MAX;
	spin_lock_irqsave_guard g(&cpu_base->lock);
	if (!hrtimer_hres_active(cpu_base))
		expires = (u64)__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_ALL);
	return expires;
}

u64 hrtimer_next_event_without(const hrtimer *exclude)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	ktime_t expires = KTIME_MAX;
	spin_lock_irqsave_guard g(&cpu_base->lock);
	if (hrtimer_hres_active(cpu_base)) {
		if (!hrtimer_state(cpu_base, HRTIMER_SOFTIRQ_ACTIVATED))
			expires = __hrtimer_next_event_base(cpu_base, exclude,
							    cpu_base->active_bases & HRTIMER_ACTIVE_SOFT, expires);
		expires = __hrtimer_next_event_base(cpu_base, exclude, cpu_base->active_bases & HRTIMER_ACTIVE_HARD,
						    expires);
	}
	return (u64)expires;
}

// ---- initialisation ----

static constexpr int hrtimer_base_clock[HRTIMER_MAX_CLOCK_BASES] = {
	CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
	CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME, CLOCK_TAI,
};
static ktime_t (*const hrtimer_base_get_time[HRTIMER_MAX_CLOCK_BASES])(void) = {
	ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai,
	ktime_get, ktime_get_real, ktime_get_boottime, ktime_get_clocktai,
};

static bool hrtimer_clock_valid(int clock_id)
{
	return clock_id == CLOCK_REALTIME || clock_id == CLOCK_MONOTONIC || clock_id == CLOCK_BOOTTIME ||
	       clock_id == CLOCK_TAI;
}

void hrtimer_init(hrtimer *timer, int clock_id, hrtimer_mode mode)
{
	bool softtimer = mode & HRTIMER_MODE_SOFT;
	unsigned int base = softtimer ? HRTIMER_MAX_CLOCK_BASES / 2 : 0;
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);

	memset(timer, 0, sizeof(*timer));
	// A relative realtime timer measures an interval: a step of the
	// realtime clock must not move it.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL)) {
		clock_id = CLOCK_MONOTONIC;
	} else if (!hrtimer_clock_valid(clock_id)) {
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		clock_id = CLOCK_MONOTONIC;
	}
	base += hrtimer_clock_to_base(clock_id);
	timer->is_soft = softtimer;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timer->base = &cpu_base->clock_base[base];
	timerqueue_init(&timer->node);
}

static hrtimer_restart hrtimer_wakeup(hrtimer *timer)
{
	hrtimer_sleeper *t = container_of(timer, hrtimer_sleeper, timer);
	task_struct *task = t->task;
	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

void hrtimer_init_sleeper(hrtimer_sleeper *sl, int clock_id, hrtimer_mode mode)
{
	hrtimer_init(&sl->timer, clock_id, mode);
	sl->timer.function = hrtimer_wakeup;
	sl->task = current;
}

void hrtimer_sleeper_start_expires(hrtimer_sleeper *sl, hrtimer_mode mode)
{
	hrtimer *timer = &sl->timer;
	hrtimer_start_range_ns(timer, timer->_softexpires, (u64)(timer->node.expires - timer->_softexpires), mode);
}

__sched int schedule_hrtimeout_range(ktime_t *expires, u64 delta, hrtimer_mode mode)
{
	// A zero timeout returns at once; no timeout sleeps until woken.
	if (expires && *expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	if (!expires) {
		schedule();
		return -EINTR;
	}
	hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, CLOCK_MONOTONIC, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);
	if (likely(READ_ONCE(t.task)))
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return READ_ONCE(t.task) ? -EINTR : 0;
}

__sched int schedule_hrtimeout(ktime_t *expires, hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

// ---- nanosleep ----

long nanosleep_copyout(restart_record *restart, timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_NATIVE:
		if (put_timespec64(ts, restart->nanosleep.rmtp))
			return -EFAULT;
		break;
	case TT_COMPAT:
		if (put_old_timespec32(ts, restart->nanosleep.compat_rmtp))
			return -EFAULT;
		break;
	default:
		break;
	}
	return -ERESTART_RESTARTBLOCK;
}

// Sleeps until the sleeper fires or a signal arrives: 0 when it expired,
// else the restart code (the time left already reported).
static long do_nanosleep(hrtimer_sleeper *t, hrtimer_mode mode)
{
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (likely(READ_ONCE(t->task)))
			schedule();
		hrtimer_cancel(&t->timer);
		mode = HRTIMER_MODE_ABS;
	} while (READ_ONCE(t->task) && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	if (!READ_ONCE(t->task))
		return 0;

	restart_record *restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = hrtimer_get_expires(&t->timer) - t->timer.base->get_time();
		if (rem <= 0)
			return 0;
		timespec64 rmt = ns_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

static long hrtimer_nanosleep_restart(restart_record *restart)
{
	hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	long ret = do_nanosleep(&t, HRTIMER_MODE_ABS);
	if (ret == -ERESTART_RESTARTBLOCK)
		restart->fn = hrtimer_nanosleep_restart;
	return ret;
}

long hrtimer_nanosleep(ktime_t rqtp, hrtimer_mode mode, int clockid)
{
	u64 slack = current->timer_slack_ns;
	hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, rqtp > KTIME_MAX - (ktime_t)slack ? 0 : slack);
	long ret = do_nanosleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep restarts as it was asked; a relative one resumes
	// at the expiry it had.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	restart_record *restart = &current->restart_block;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	restart->fn = hrtimer_nanosleep_restart;
	return ret;
}

long __ia32_sys_nanosleep_time32(entry_register_frame *regs)
{
	const old_timespec32 __user *rqtp = (const old_timespec32 __user *)regs->bx;
	old_timespec32 __user *rmtp = (old_timespec32 __user *)regs->cx;
	timespec64 tu;
	if (get_old_timespec32(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;
	restart_record *restart = &current->restart_block;
	restart->fn = do_no_restart_syscall;
	restart->nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
	restart->nanosleep.compat_rmtp = rmtp;
	return hrtimer_nanosleep(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}

long do_no_restart_syscall(restart_record *)
{
	return -EINTR;
}

long __ia32_sys_restart_syscall(entry_register_frame *)
{
	// A record resumes once: a call interrupted again records itself
	// anew, and a stray restart_syscall afterwards gets -EINTR.
	restart_record *restart = &current->restart_block;
	long (*fn)(restart_record *) = restart->fn;
	restart->fn = do_no_restart_syscall;
	return fn(restart);
}

// ---- expiry ----

// Runs one expired timer's callback with the record's lock released and
// the interrupt state the expiry was entered with.
static void __run_hrtimer(hrtimer_cpu_bases *cpu_base, hrtimer_clock_queue *base, hrtimer *timer,
			  unsigned long flags)
{
	base->running = timer;
	// hrtimer_active must see the timer running before it sees it
	// inactive, so that it never reports an expiring timer as idle.
	queue_seq_barrier(base);
	__remove_hrtimer(timer, base, HRTIMER_STATE_INACTIVE, false);
	hrtimer_restart (*fn)(hrtimer *) = timer->function;

	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
	hrtimer_restart restart = fn(timer);
	_raw_spin_lock_irq(&cpu_base->lock);

	// A start from inside the callback (or from elsewhere meanwhile) has
	// already queued it at its new time.
	if (restart != HRTIMER_NORESTART && !(timer->state & HRTIMER_STATE_ENQUEUED))
		enqueue_hrtimer(timer, base);
	queue_seq_barrier(base);
	WARN_ON_ONCE(base->running != timer);
	base->running = nullptr;
}

static void __hrtimer_run_queues(hrtimer_cpu_bases *cpu_base, ktime_t now, unsigned long flags,
				 unsigned int active_mask)
{
	unsigned int active = cpu_base->active_bases & active_mask;
	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		active &= ~(1u << idx);
		hrtimer_clock_queue *base = &cpu_base->clock_base[idx];
		ktime_t basenow = now + base->offset;
		timerqueue_node *node;
		while ((node = timerqueue_getnext(&base->active))) {
			hrtimer *timer = container_of(node, hrtimer, node);
			// Expire as soon as the soft expiry has passed: timers
			// that are due anyway go in this run, saving wake-ups.
			if (basenow < timer->_softexpires)
				break;
			__run_hrtimer(cpu_base, base, timer, flags);
		}
	}
}

// Raises the HRTIMER softirq when the first soft timer is due.
static void hrtimer_raise_softirq_if_due(hrtimer_cpu_bases *cpu_base, ktime_t now)
{
	if (now < cpu_base->softirq_expires_next)
		return;
	cpu_base->softirq_expires_next = KTIME_MAX;
	hrtimer_set_state(cpu_base, HRTIMER_SOFTIRQ_ACTIVATED, true);
	raise_softirq_irqoff(HRTIMER_SOFTIRQ);
}

static void hrtimer_run_softirq(softirq_action *)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t now = hrtimer_update_base(cpu_base);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_SOFT);
	hrtimer_set_state(cpu_base, HRTIMER_SOFTIRQ_ACTIVATED, false);
	if (__hrtimer_get_next_event(cpu_base, HRTIMER_ACTIVE_SOFT) != KTIME_MAX)
		hrtimer_reprogram(cpu_base->softirq_next_timer, true);
	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

#define HRTIMER_MAX_HANG_NS (100 * NSEC_PER_MSEC)

void hrtimer_interrupt(clockevents_device *dev)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	int retries = 0;

	WARN_ON_ONCE(!hrtimer_hres_active(cpu_base));
	cpu_base->nr_events++;
	dev->next_event = KTIME_MAX;

	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t entry_time, now;
	entry_time = now = hrtimer_update_base(cpu_base);
	for (;;) {
		hrtimer_set_state(cpu_base, HRTIMER_IN_HRTIRQ, true);
		// Starts from the callbacks must not program the device: it is
		// programmed below, once.
		cpu_base->expires_next = KTIME_MAX;
		hrtimer_raise_softirq_if_due(cpu_base, now);
		__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
		ktime_t expires_next = hrtimer_update_next_event(cpu_base);
		cpu_base->expires_next = expires_next;
		hrtimer_set_state(cpu_base, HRTIMER_IN_HRTIRQ, false);
		_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

		if (!hrtimer_program_event(expires_next, false)) {
			hrtimer_set_state(cpu_base, HRTIMER_HANG_DETECTED, false);
			return;
		}
		// The next event was already due: run again, three passes at most.
		flags = _raw_spin_lock_irqsave(&cpu_base->lock);
		now = hrtimer_update_base(cpu_base);
		cpu_base->nr_retries++;
		if (++retries < 3)
			continue;
		break;
	}
	// Give the system a pause as long as this interrupt took, so that a
	// flood of due timers cannot keep the CPU in here for ever.
	cpu_base->nr_hangs++;
	hrtimer_set_state(cpu_base, HRTIMER_HANG_DETECTED, true);
	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);

	ktime_t delta = now - entry_time;
	if ((u32)delta > cpu_base->max_hang_time)
		cpu_base->max_hang_time = (u32)delta;
	ktime_t expires_next = now + (delta > HRTIMER_MAX_HANG_NS ? HRTIMER_MAX_HANG_NS : delta);
	(void)hrtimer_program_event(expires_next, true);
	pr_warn_once("hrtimer: interrupt took %llu ns\n", (unsigned long long)delta);
}

static void retrigger_next_event(void *);

// From now on the tick is one of this CPU's timers and the device is
// programmed for the first expiry.
static void hrtimer_switch_to_hres(void)
{
	hrtimer_cpu_bases *base = this_cpu_ptr_of(hrtimer_bases);
	if (tick_init_highres()) {
		pr_warn("Could not switch to high resolution mode on CPU %u\n", base->cpu);
		return;
	}
	hrtimer_set_state(base, HRTIMER_HRES_ACTIVE, true);
	hrtimer_resolution = 1;
	tick_setup_sched_timer();
	retrigger_next_event(nullptr);
}

void hrtimer_run_queues(void)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	if (hrtimer_hres_active(cpu_base))
		return;
	if (tick_check_oneshot_change(!hrtimer_hres_enabled)) {
		hrtimer_switch_to_hres();
		return;
	}
	unsigned long flags = _raw_spin_lock_irqsave(&cpu_base->lock);
	ktime_t now = hrtimer_update_base(cpu_base);
	hrtimer_raise_softirq_if_due(cpu_base, now);
	__hrtimer_run_queues(cpu_base, now, flags, HRTIMER_ACTIVE_HARD);
	_raw_spin_unlock_irqrestore(&cpu_base->lock, flags);
}

// ---- clock steps ----

// Run on the CPU itself: its offsets changed, so its first expiry may have.
static void retrigger_next_event(void *)
{
	hrtimer_cpu_bases *base = this_cpu_ptr_of(hrtimer_bases);
	spin_lock_irqsave_guard g(&base->lock);
	hrtimer_update_base(base);
	if (hrtimer_hres_active(base))
		hrtimer_force_reprogram(base, false);
	else
		hrtimer_update_next_event(base);
}

// Whether the offset change makes a first timer of an affected queue of
// cpu_base expire before what its CPU has programmed. Lock held.
static bool update_needs_ipi(hrtimer_cpu_bases *cpu_base, unsigned int active)
{
	if (hrtimer_state(cpu_base, HRTIMER_IN_HRTIRQ))
		return false;
	unsigned int seq = cpu_base->clock_was_set_seq;
	hrtimer_update_base(cpu_base);
	if (seq == cpu_base->clock_was_set_seq)
		return false;
	active &= cpu_base->active_bases;
	while (active) {
		unsigned int idx = (unsigned int)__builtin_ctz(active);
		active &= ~(1u << idx);
		hrtimer_clock_queue *base = &cpu_base->clock_base[idx];
		timerqueue_node *next = timerqueue_getnext(&base->active);
		ktime_t expires = next->expires - base->offset;
		if (expires < cpu_base->expires_next)
			return true;
		if (idx < HRTIMER_BASE_MONOTONIC_SOFT)
			continue;
		if (hrtimer_state(cpu_base, HRTIMER_SOFTIRQ_ACTIVATED))
			continue;
		if (expires < cpu_base->softirq_expires_next)
			return true;
	}
	return false;
}

void clock_was_set(unsigned int bases)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	// stand-in(kernel/time): the call for low-resolution tick-less mode
	// (highres=off), whose stopped ticks would see a realtime timer
	// moved earlier only at their next wake-up; with a periodic tick the
	// queues pick up the new offsets at the next tick.
	timerfd_clock_was_set();
	if (!hrtimer_hres_active(cpu_base))
		return;

	cpus_read_lock();
	cpumask mask;
	cpumask_clear(&mask);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		hrtimer_cpu_bases *b = &per_cpu(hrtimer_bases, cpu);
		spin_lock_irqsave_guard g(&b->lock);
		if (update_needs_ipi(b, bases))
			cpumask_set_cpu(cpu, &mask);
	}
	if (cpumask_test_cpu(smp_processor_id(), &mask)) {
		unsigned long flags;
		local_irq_save(flags);
		retrigger_next_event(nullptr);
		local_irq_restore(flags);
	}
	smp_call_function_many(&mask, retrigger_next_event, nullptr, true);
	cpus_read_unlock();
}

static void clock_was_set_work(work_struct *)
{
	clock_was_set(CLOCK_SET_WALL);
}

static work_struct hrtimer_work;

void clock_was_set_delayed(void)
{
	if (system_wq) {
		schedule_work(&hrtimer_work);
		return;
	}
	// Before the worker pools are up only this CPU runs; it picks up the
	// new offsets at once.
	unsigned long flags;
	local_irq_save(flags);
	retrigger_next_event(nullptr);
	local_irq_restore(flags);
}

void hrtimers_resume_local(void)
{
	unsigned long flags;
	local_irq_save(flags);
	retrigger_next_event(nullptr);
	local_irq_restore(flags);
}

// ---- CPU hot-plug ----

int hrtimers_prepare_cpu(unsigned int cpu)
{
	hrtimer_cpu_bases *cpu_base = &per_cpu(hrtimer_bases, cpu);
	for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++) {
		hrtimer_clock_queue *base = &cpu_base->clock_base[i];
		base->cpu_base = cpu_base;
		base->index = i;
		base->clockid = hrtimer_base_clock[i];
		base->get_time = hrtimer_base_get_time[i];
		base->seq = 0;
		base->running = nullptr;
		timerqueue_init_head(&base->active);
	}
	cpu_base->cpu = cpu;
	cpu_base->csd.func = retrigger_next_event;
	cpu_base->csd.info = nullptr;
	return 0;
}

int hrtimers_cpu_starting(unsigned int cpu)
{
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	(void)cpu;
	cpu_base->active_bases = 0;
	hrtimer_set_state(cpu_base, HRTIMER_HRES_ACTIVE | HRTIMER_HANG_DETECTED, false);
	cpu_base->next_timer = nullptr;
	cpu_base->softirq_next_timer = nullptr;
	cpu_base->expires_next = KTIME_MAX;
	cpu_base->softirq_expires_next = KTIME_MAX;
	hrtimer_set_state(cpu_base, HRTIMER_ONLINE, true);
	return 0;
}

static void migrate_hrtimer_list(hrtimer_clock_queue *old_base, hrtimer_clock_queue *new_base)
{
	timerqueue_node *node;
	while ((node = timerqueue_getnext(&old_base->active))) {
		hrtimer *timer = container_of(node, hrtimer, node);
		BUG_ON(hrtimer_callback_running(timer));
		// Kept "queued" while it moves, so hrtimer_active stays true.
		__remove_hrtimer(timer, old_base, HRTIMER_STATE_ENQUEUED, false);
		timer->base = new_base;
		enqueue_hrtimer(timer, new_base);
	}
}

int hrtimers_cpu_dying(unsigned int dying_cpu)
{
	unsigned int ncpu = dying_cpu, cpu;
	for_each_online_cpu(cpu) {
		if (cpu != dying_cpu) {
			ncpu = cpu;
			break;
		}
	}
	tick_cancel_sched_timer((int)dying_cpu);
	hrtimer_cpu_bases *old_base = this_cpu_ptr_of(hrtimer_bases);
	hrtimer_cpu_bases *new_base = &per_cpu(hrtimer_bases, ncpu);
	unsigned long flags = _raw_spin_lock_irqsave(&old_base->lock);
	if (new_base != old_base) {
		spin_lock(&new_base->lock);
		for (unsigned int i = 0; i < HRTIMER_MAX_CLOCK_BASES; i++)
			migrate_hrtimer_list(&old_base->clock_base[i], &new_base->clock_base[i]);
		(void)smp_call_function_single((int)ncpu, retrigger_next_event, nullptr, 0);
		spin_unlock(&new_base->lock);
	}
	hrtimer_set_state(old_base, HRTIMER_ONLINE, false);
	_raw_spin_unlock_irqrestore(&old_base->lock, flags);
	return 0;
}

void __init hrtimers_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		hrtimers_prepare_cpu(cpu);
	// The boot CPU never walks the hot-plug states that start the others.
	hrtimers_cpu_starting(smp_processor_id());
	INIT_WORK(&hrtimer_work, clock_was_set_work);
	open_softirq(HRTIMER_SOFTIRQ, hrtimer_run_softirq);
}

