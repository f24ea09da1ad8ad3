// The timer wheel: arming, cancelling and expiring low-resolution timers.
//
// stand-in(kernel/time): the timer-migration key of tick-less mode
// (timers_update_nohz and the "timer_migration" sysctl); until it exists
// timers stay on the CPU that arms them.
#include <omvek/timer.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/hrtimer.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/irq_work.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/ktime.h>
#include <omvek/math64.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/sched/cputime.h>
#include <omvek/posix-timers.h>
#include <omvek/smp.h>
#include <omvek/rcupdate.h>
#include <asm/vdso/processor.h>

DEFINE_PER_CPU(timer_wheel_base[NR_BASES], timer_bases);

namespace {

// Bucket links of a removed timer's next pointer.
hlist_node *const TIMER_ENTRY_POISON = (hlist_node *)0x122;

// __mod_timer options.
constexpr unsigned int MOD_TIMER_PENDING_ONLY = 0x01;
constexpr unsigned int MOD_TIMER_REDUCE = 0x02;
constexpr unsigned int MOD_TIMER_NOTPENDING = 0x04;

timer_wheel_base *get_timer_cpu_base(u32 tflags, unsigned int cpu)
{
	return &per_cpu(timer_bases, cpu)[(tflags & TIMER_FLAG_DEFERRABLE) ? BASE_DEF : BASE_STD];
}

timer_wheel_base *get_timer_base(u32 tflags)
{
	return get_timer_cpu_base(tflags, tflags & TIMER_CPUMASK);
}

// The base named by the timer's flags, locked, re-checked against the flags
// after locking; waits while the timer moves between bases.
timer_wheel_base *lock_timer_base(timer_list *timer, unsigned long *irqflags)
{
	for (;;) {
		u32 tf = READ_ONCE(timer->flags);
		if (!(tf & TIMER_FLAG_MIGRATING)) {
			timer_wheel_base *base = get_timer_base(tf);
			spin_lock_irqsave(&base->lock, *irqflags);
			if (READ_ONCE(timer->flags) == tf)
				return base;
			spin_unlock_irqrestore(&base->lock, *irqflags);
		}
		cpu_relax();
	}
}

// A locked timer base, dropped on every path out of the scope.
struct locked_base {
	timer_wheel_base *base;
	unsigned long irqflags;
	explicit locked_base(timer_list *timer) : base(lock_timer_base(timer, &irqflags)) {}
	~locked_base() { spin_unlock_irqrestore(&base->lock, irqflags); }
	locked_base(const locked_base &) = delete;
	locked_base &operator=(const locked_base &) = delete;

	// Moves a timer that is not queued over to new_base, keeping
	// interrupts disabled; lockers of the timer wait while it moves.
	void move_timer(timer_list *timer, timer_wheel_base *new_base)
	{
		timer->flags |= TIMER_FLAG_MIGRATING;
		spin_unlock(&base->lock);
		base = new_base;
		spin_lock(&base->lock);
		WRITE_ONCE(timer->flags, (timer->flags & ~(TIMER_FLAG_MIGRATING | TIMER_CPUMASK)) | base->cpu);
	}
};

unsigned int timer_get_idx(const timer_list *timer)
{
	return (timer->flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT;
}

void timer_set_idx(timer_list *timer, unsigned int idx)
{
	timer->flags = (timer->flags & ~TIMER_ARRAYMASK) | (idx << TIMER_ARRAYSHIFT);
}

// Brings a base that has been idle up to date, so that timers armed after a
// long pause get the fine granularity their distance deserves.
void forward_timer_base(timer_wheel_base *base)
{
	unsigned long jnow = READ_ONCE(jiffies);
	if ((long)(jnow - base->clk) < 1)
		return;
	if (time_after(base->next_expiry, jnow)) {
		base->clk = jnow;
	} else {
		if (WARN_ON_ONCE(time_before(base->next_expiry, base->clk)))
			return;
		base->clk = base->next_expiry;
	}
}

void enqueue_timer(timer_wheel_base *base, timer_list *timer, unsigned int idx, unsigned long bucket_expiry)
{
	hlist_add_head(&timer->entry, &base->vectors[idx]);
	__set_bit(idx, base->pending_map);
	timer_set_idx(timer, idx);
	if (time_before(bucket_expiry, base->next_expiry)) {
		base->next_expiry = bucket_expiry;
		base->timers_pending = true;
		base->next_expiry_recalc = false;
		// A CPU asleep with its tick stopped must look at its wheel
		// again; its own idle loop does that after any interrupt.
		if (base->is_idle && base->cpu != smp_processor_id())
			smp_send_reschedule((int)base->cpu);
	}
}

void internal_add_timer(timer_wheel_base *base, timer_list *timer)
{
	wheel_slot s = calc_wheel_index(timer->expires, base->clk);
	enqueue_timer(base, timer, s.idx, s.bucket_expiry);
}

void detach_timer(timer_list *timer, bool clear_pending)
{
	__hlist_del(&timer->entry);
	timer->entry.next = TIMER_ENTRY_POISON;
	if (clear_pending)
		timer->entry.pprev = nullptr;
}

int detach_if_pending(timer_list *timer, timer_wheel_base *base, bool clear_pending)
{
	if (!timer_pending(timer))
		return 0;
	unsigned int idx = timer_get_idx(timer);
	// Only when the timer is the bucket's last entry (and not sitting in
	// an expiry run's private list) does the bucket become empty.
	if (!timer->entry.next && timer->entry.pprev == &base->vectors[idx].first) {
		__clear_bit(idx, base->pending_map);
		base->next_expiry_recalc = true;
	}
	detach_timer(timer, clear_pending);
	return 1;
}

timer_wheel_base *get_target_base(timer_wheel_base *base, u32 tflags)
{
	(void)base;
	// stand-in(kernel/time): with the migration key on and the timer not
	// pinned, the CPU that get_nohz_timer_target names; the key is off
	// until tick-less mode exists.
	return get_timer_cpu_base(tflags, smp_processor_id());
}

int __mod_timer(timer_list *timer, unsigned long expires, unsigned int options)
{
	unsigned long clk = 0;
	wheel_slot slot = {~0u, 0};
	bool have_slot = false;
	bool was_pending = !(options & MOD_TIMER_NOTPENDING) && timer_pending(timer);

	if (was_pending) {
		// Re-arming to the same expiry is common enough (networking
		// timeouts) to be answered without the lock.
		long diff = (long)(timer->expires - expires);
		if (!diff)
			return 1;
		if ((options & MOD_TIMER_REDUCE) && diff <= 0)
			return 1;
	}

	locked_base lb(timer);
	if (!timer->function)
		return 0;
	forward_timer_base(lb.base);

	if (was_pending) {
		if (timer_pending(timer) && (options & MOD_TIMER_REDUCE) && time_before_eq(timer->expires, expires))
			return 1;
		clk = lb.base->clk;
		slot = calc_wheel_index(expires, clk);
		have_slot = true;
		// Same bucket: only the recorded expiry changes.
		if (timer_pending(timer) && slot.idx == timer_get_idx(timer)) {
			if (!(options & MOD_TIMER_REDUCE) || time_after(timer->expires, expires))
				timer->expires = expires;
			return 1;
		}
	}

	// The back-pointer stays set: the timer is linked again below.
	int ret = detach_if_pending(timer, lb.base, false);
	if (!ret && (options & MOD_TIMER_PENDING_ONLY))
		return 0;

	timer_wheel_base *new_base = get_target_base(lb.base, timer->flags);
	// A timer whose callback runs stays where it is, so that synchronous
	// deletion sees it running.
	if (lb.base != new_base && lb.base->running_timer != timer) {
		lb.move_timer(timer, new_base);
		forward_timer_base(lb.base);
	}

	timer->expires = expires;
	if (have_slot && clk == lb.base->clk)
		enqueue_timer(lb.base, timer, slot.idx, slot.bucket_expiry);
	else
		internal_add_timer(lb.base, timer);
	return ret;
}

// The first pending bucket of a level at or after position clk (wrapping
// within the level), as a distance from clk; -1 if the level is empty.
int next_pending_bucket(const timer_wheel_base *base, unsigned int offset, unsigned int clk)
{
	unsigned long bit = find_next_bit_wrap(&base->pending_map[offset / BITS_PER_LONG], LVL_SIZE, clk);
	if (bit == LVL_SIZE)
		return -1;
	return (int)((bit - clk) & LVL_MASK);
}

// The expiry of the earliest non-empty bucket, found through the pending
// bitmap; clk + NEXT_TIMER_DELTA when nothing is queued.
unsigned long __next_timer_interrupt(timer_wheel_base *base)
{
	unsigned long clk = base->clk;
	unsigned long next = clk + NEXT_TIMER_DELTA;
	unsigned int offset = 0;

	for (unsigned int lvl = 0; lvl < LVL_DEPTH; lvl++, offset += LVL_SIZE) {
		int pos = next_pending_bucket(base, offset, clk & LVL_MASK);
		unsigned long lvl_clk = clk & LVL_CLK_MASK;
		if (pos >= 0) {
			unsigned long tmp = (clk + (unsigned long)pos) << lvl_shift(lvl);
			if (time_before(tmp, next))
				next = tmp;
			// The next expiry comes before this level's clock
			// advances the next level's: nothing further out can
			// be earlier.
			if ((unsigned int)pos <= ((LVL_CLK_DIV - lvl_clk) & LVL_CLK_MASK))
				break;
		}
		clk = (clk >> LVL_CLK_SHIFT) + (lvl_clk ? 1 : 0);
	}
	base->next_expiry_recalc = false;
	base->timers_pending = next != base->clk + NEXT_TIMER_DELTA;
	return next;
}

// Moves the due buckets (one per level at most) into heads; returns how
// many were found. Outer levels are looked at only when the lower one wraps.
unsigned int collect_expired_timers(timer_wheel_base *base, hlist_head *heads)
{
	unsigned long clk = base->clk = base->next_expiry;
	unsigned int levels = 0;

	for (unsigned int i = 0; i < LVL_DEPTH; i++) {
		unsigned int idx = (clk & LVL_MASK) + i * LVL_SIZE;
		if (test_bit(idx, base->pending_map)) {
			__clear_bit(idx, base->pending_map);
			hlist_head *vec = &base->vectors[idx];
			hlist_head *h = &heads[levels++];
			h->first = vec->first;
			if (h->first)
				h->first->pprev = &h->first;
			vec->first = nullptr;
		}
		if (clk & LVL_CLK_MASK)
			break;
		clk >>= LVL_CLK_SHIFT;
	}
	return levels;
}

void call_timer_fn(timer_list *timer, void (*fn)(timer_list *))
{
	unsigned int count = preempt_count_raw();
	fn(timer);
	if (WARN_ONCE(count != preempt_count_raw(), "timer: %pS preempt leak: %08x -> %08x\n", (void *)fn,
		      count, preempt_count_raw()))
		preempt_count_set(count);
}

// Runs one collected bucket with the base locked; the lock is dropped around
// each callback. Interrupts go back to the state the expiry run was entered
// with (enabled, in a softirq) except for irq-safe timers, which keep them
// disabled.
void expire_timers(timer_wheel_base *base, hlist_head *head, unsigned long *irqflags)
{
	while (head->first) {
		timer_list *timer = hlist_entry(head->first, timer_list, entry);
		base->running_timer = timer;
		detach_timer(timer, true);
		void (*fn)(timer_list *) = timer->function;
		if (WARN_ON_ONCE(!fn)) {
			base->running_timer = nullptr;
			continue;
		}
		if (timer->flags & TIMER_FLAG_IRQSAFE) {
			spin_unlock(&base->lock);
			call_timer_fn(timer, fn);
			spin_lock(&base->lock);
		} else {
			spin_unlock_irqrestore(&base->lock, *irqflags);
			call_timer_fn(timer, fn);
			spin_lock_irqsave(&base->lock, *irqflags);
		}
		base->running_timer = nullptr;
	}
}

void __run_timers(timer_wheel_base *base)
{
	hlist_head heads[LVL_DEPTH];
	unsigned long irqflags;

	spin_lock_irqsave(&base->lock, irqflags);
	while (time_after_eq(jiffies, base->clk) && time_after_eq(jiffies, base->next_expiry)) {
		unsigned int levels = collect_expired_timers(base, heads);
		WARN_ON_ONCE(!levels && !base->next_expiry_recalc && base->timers_pending);
		// One ahead while callbacks run: a callback re-arming for the
		// current jiffy lands in a later bucket.
		base->clk++;
		base->next_expiry = __next_timer_interrupt(base);
		while (levels--)
			expire_timers(base, &heads[levels], &irqflags);
	}
	spin_unlock_irqrestore(&base->lock, irqflags);
}

int __try_to_del_timer_sync(timer_list *timer, bool shutdown)
{
	unsigned long irqflags;
	timer_wheel_base *base = lock_timer_base(timer, &irqflags);
	int ret = -1;
	if (base->running_timer != timer) {
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
	}
	spin_unlock_irqrestore(&base->lock, irqflags);
	return ret;
}

int __timer_delete_sync(timer_list *timer, bool shutdown)
{
	WARN_ON(in_hardirq() && !(timer->flags & TIMER_FLAG_IRQSAFE));
	for (;;) {
		int ret = __try_to_del_timer_sync(timer, shutdown);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

int __timer_delete(timer_list *timer, bool shutdown)
{
	int ret = 0;
	// A shutdown takes the lock even for an idle timer, so that a
	// concurrent re-arm cannot leave a queued timer without a function.
	if (timer_pending(timer) || shutdown) {
		unsigned long irqflags;
		timer_wheel_base *base = lock_timer_base(timer, &irqflags);
		ret = detach_if_pending(timer, base, true);
		if (shutdown)
			timer->function = nullptr;
		spin_unlock_irqrestore(&base->lock, irqflags);
	}
	return ret;
}

void init_timer_base(timer_wheel_base *base, unsigned int cpu)
{
	base->cpu = cpu;
	spin_lock_init(&base->lock);
	base->running_timer = nullptr;
	for (hlist_head &h : base->vectors)
		INIT_HLIST_HEAD(&h);
	for (unsigned long &w : base->pending_map)
		w = 0;
}

unsigned long round_jiffies_common(unsigned long j, int cpu, bool force_up)
{
	unsigned long original = j;
	// Spread the CPUs' whole-second timers 3 jiffies apart.
	j += (unsigned long)cpu * 3;
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		j = j - rem;
	else
		j = j - rem + HZ;
	j -= (unsigned long)cpu * 3;
	return time_is_after_jiffies(j) ? j : original;
}

} // namespace

void init_timer_key(timer_list *timer, void (*func)(timer_list *), unsigned int flags, const char *name,
		    void *key)
{
	(void)name;
	(void)key;
	if (WARN_ON_ONCE(flags & ~TIMER_INIT_FLAGS))
		flags &= TIMER_INIT_FLAGS;
	timer->entry.pprev = nullptr;
	timer->function = func;
	timer->flags = flags | raw_smp_processor_id();
}

int mod_timer(timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, 0);
}

int mod_timer_pending(timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_PENDING_ONLY);
}

int timer_reduce(timer_list *timer, unsigned long expires)
{
	return __mod_timer(timer, expires, MOD_TIMER_REDUCE);
}

void add_timer(timer_list *timer)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	__mod_timer(timer, timer->expires, MOD_TIMER_NOTPENDING);
}

void add_timer_on(timer_list *timer, int cpu)
{
	if (WARN_ON_ONCE(timer_pending(timer)))
		return;
	timer_wheel_base *new_base = get_timer_cpu_base(timer->flags, (unsigned int)cpu);
	locked_base lb(timer);
	// A shut-down timer is never armed again.
	if (!timer->function)
		return;
	if (lb.base != new_base)
		lb.move_timer(timer, new_base);
	forward_timer_base(lb.base);
	internal_add_timer(lb.base, timer);
}

int timer_delete(timer_list *timer)
{
	return __timer_delete(timer, false);
}

int timer_shutdown(timer_list *timer)
{
	return __timer_delete(timer, true);
}

int try_to_del_timer_sync(timer_list *timer)
{
	return __try_to_del_timer_sync(timer, false);
}

int timer_delete_sync(timer_list *timer)
{
	return __timer_delete_sync(timer, false);
}

int timer_shutdown_sync(timer_list *timer)
{
	return __timer_delete_sync(timer, true);
}

unsigned long __round_jiffies(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, false);
}

unsigned long __round_jiffies_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, false) - j0;
}

unsigned long __round_jiffies_up(unsigned long j, int cpu)
{
	return round_jiffies_common(j, cpu, true);
}

unsigned long __round_jiffies_up_relative(unsigned long j, int cpu)
{
	unsigned long j0 = jiffies;
	return round_jiffies_common(j + j0, cpu, true) - j0;
}

unsigned long round_jiffies(unsigned long j)
{
	return __round_jiffies(j, (int)raw_smp_processor_id());
}

unsigned long round_jiffies_relative(unsigned long j)
{
	return __round_jiffies_relative(j, (int)raw_smp_processor_id());
}

unsigned long round_jiffies_up(unsigned long j)
{
	return __round_jiffies_up(j, (int)raw_smp_processor_id());
}

unsigned long round_jiffies_up_relative(unsigned long j)
{
	return __round_jiffies_up_relative(j, (int)raw_smp_processor_id());
}

void process_timeout(timer_list *timer)
{
	wake_up_process(container_of(timer, process_timer, timer)->task);
}

u64 get_next_timer_interrupt(unsigned long basej, u64 basem)
{
	constexpr u64 TICK_NSEC = NSEC_PER_SEC / HZ;
	timer_wheel_base *base = &this_cpu_ptr_of(timer_bases)[0][BASE_STD];
	u64 expires = KTIME_MAX;

	if (!cpu_online(smp_processor_id()))
		return expires;
	{
		spin_lock_irqsave_guard g(&base->lock);
		if (base->next_expiry_recalc)
			base->next_expiry = __next_timer_interrupt(base);
		unsigned long nextevt = base->next_expiry;
		// Move the clock up so that timers armed while idle get the
		// granularity their distance deserves.
		if (time_after(basej, base->clk)) {
			if (time_after(nextevt, basej))
				base->clk = basej;
			else if (time_after(nextevt, base->clk))
				base->clk = nextevt;
		}
		if (time_before_eq(nextevt, basej)) {
			expires = basem;
			base->is_idle = false;
		} else {
			if (base->timers_pending)
				expires = basem + (u64)(nextevt - basej) * TICK_NSEC;
			if (expires - basem > TICK_NSEC)
				base->is_idle = true;
		}
	}

	u64 hr = hrtimer_get_next_event();
	if (expires <= hr)
		return expires;
	if (hr <= basem)
		return basem;
	u32 rem;
	div_u64_rem(hr, TICK_NSEC, &rem);
	return rem ? hr - rem + TICK_NSEC : hr;
}

void timer_clear_idle(void)
{
	WRITE_ONCE(this_cpu_ptr_of(timer_bases)[0][BASE_STD].is_idle, false);
}

static void run_timer_softirq_action(softirq_action *)
{
	run_timer_softirq();
}

void run_timer_softirq(void)
{
	timer_wheel_base *bases = this_cpu_ptr_of(timer_bases)[0];
	for (unsigned int i = 0; i < NR_BASES; i++) {
		if (time_after_eq(jiffies, READ_ONCE(bases[i].next_expiry)))
			__run_timers(&bases[i]);
	}
}

void run_local_timers(void)
{
	timer_wheel_base *bases = this_cpu_ptr_of(timer_bases)[0];
	hrtimer_run_queues();
	for (unsigned int i = 0; i < NR_BASES; i++) {
		if (time_after_eq(jiffies, READ_ONCE(bases[i].next_expiry))) {
			raise_softirq(TIMER_SOFTIRQ);
			return;
		}
	}
}

void update_process_times(int user_tick)
{
	account_process_tick(current, user_tick);
	run_local_timers();
	rcu_sched_clock_irq(user_tick);
	irq_work_tick();
	scheduler_tick();
	run_posix_cpu_timers();
}

int timers_prepare_cpu(unsigned int cpu)
{
	for (timer_wheel_base &base : per_cpu(timer_bases, cpu)) {
		base.clk = jiffies;
		base.next_expiry = base.clk + NEXT_TIMER_DELTA;
		base.next_expiry_recalc = false;
		base.timers_pending = false;
		base.is_idle = false;
	}
	return 0;
}

int timers_dead_cpu(unsigned int cpu)
{
	for (unsigned int b = 0; b < NR_BASES; b++) {
		timer_wheel_base *old_base = &per_cpu(timer_bases, cpu)[b];
		timer_wheel_base *new_base = &this_cpu_ptr_of(timer_bases)[0][b];
		spin_lock_irqsave_guard g(&new_base->lock);
		spin_lock_guard g2(&old_base->lock);
		forward_timer_base(new_base);
		WARN_ON_ONCE(old_base->running_timer);
		old_base->running_timer = nullptr;
		for (hlist_head &h : old_base->vectors) {
			while (h.first) {
				timer_list *timer = hlist_entry(h.first, timer_list, entry);
				detach_timer(timer, false);
				timer->flags = (timer->flags & ~TIMER_CPUMASK) | new_base->cpu;
				internal_add_timer(new_base, timer);
			}
		}
		for (unsigned long &w : old_base->pending_map)
			w = 0;
	}
	return 0;
}

void __init init_timers(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		for (unsigned int b = 0; b < NR_BASES; b++)
			init_timer_base(&per_cpu(timer_bases, cpu)[b], cpu);
		timers_prepare_cpu(cpu);
	}
	open_softirq(TIMER_SOFTIRQ, run_timer_softirq_action);
}
