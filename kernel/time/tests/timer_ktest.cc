// The timer wheel, driven by hand: cases set jiffies and call the TIMER
// softirq handler directly, as the tick will.
#include <omvek/ktest.h>
#include <omvek/hrtimer.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/preempt.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/timer.h>
#include <asm/msr.h>

namespace {

constexpr unsigned long START = 0x12345;	// deliberately not aligned to any level

timer_wheel_base *std_base(unsigned int cpu = 0) { return &per_cpu(timer_bases, cpu)[BASE_STD]; }
timer_wheel_base *def_base(unsigned int cpu = 0) { return &per_cpu(timer_bases, cpu)[BASE_DEF]; }

// Other code's timers, kept aside while a case owns the wheels. They stay
// linked, so they stay pending and their owners may still delete them;
// what is left is queued again afterwards, on the processor it was on.
hlist_head stashed[NR_CPUS][NR_BASES];

// Puts every CPU's wheel at clk = start for the case, and on exit unlinks
// whatever the case left queued, puts jiffies and the wheels back and
// queues the set-aside timers again.
//
// Interrupts stay off meanwhile, so that the tick neither moves jiffies nor
// expires the case's timers behind its back.
struct wheel_fixture {
	unsigned long saved_jiffies;
	unsigned long irqflags;
	explicit wheel_fixture(unsigned long start = START) : saved_jiffies(jiffies)
	{
		local_irq_save(irqflags);
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			for (unsigned int b = 0; b < NR_BASES; b++) {
				timer_wheel_base &base = per_cpu(timer_bases, cpu)[b];
				hlist_head *keep = &stashed[cpu][b];
				spin_lock(&base.lock);
				INIT_HLIST_HEAD(keep);
				for (hlist_head &h : base.vectors) {
					while (h.first) {
						hlist_node *n = h.first;
						h.first = n->next;
						if (n->next)
							n->next->pprev = &h.first;
						hlist_add_head(n, keep);
					}
				}
				memset(base.pending_map, 0, sizeof(base.pending_map));
				spin_unlock(&base.lock);
			}
		}
		jiffies = start;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			timers_prepare_cpu(cpu);
	}
	~wheel_fixture()
	{
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			for (timer_wheel_base &base : per_cpu(timer_bases, cpu)) {
				for (hlist_head &h : base.vectors) {
					while (h.first) {
						hlist_node *n = h.first;
						h.first = n->next;
						n->pprev = nullptr;
					}
				}
				memset(base.pending_map, 0, sizeof(base.pending_map));
				base.running_timer = nullptr;
			}
		}
		jiffies = saved_jiffies;
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
			timers_prepare_cpu(cpu);
		for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
			for (unsigned int b = 0; b < NR_BASES; b++) {
				timer_wheel_base &base = per_cpu(timer_bases, cpu)[b];
				hlist_head *keep = &stashed[cpu][b];
				for (;;) {
					spin_lock(&base.lock);
					hlist_node *n = keep->first;
					if (n) {
						keep->first = n->next;
						if (n->next)
							n->next->pprev = &keep->first;
						n->next = nullptr;
						WRITE_ONCE(n->pprev, nullptr);
					}
					spin_unlock(&base.lock);
					if (!n)
						break;
					add_timer_on(hlist_entry(n, timer_list, entry), (int)cpu);
				}
			}
		}
		local_irq_restore(irqflags);
	}
	wheel_fixture(const wheel_fixture &) = delete;
	wheel_fixture &operator=(const wheel_fixture &) = delete;
};

// A timer that counts its calls and notes the jiffies of the last one.
struct counted {
	timer_list t;
	unsigned int fired;
	unsigned long at;
	int (*in_callback)(counted *c);	// optional extra work
	int callback_result;
};

void counted_fn(timer_list *t)
{
	counted *c = from_timer(c, t, t);
	c->fired++;
	c->at = jiffies;
	if (c->in_callback)
		c->callback_result = c->in_callback(c);
}

void counted_init(counted *c, unsigned int flags = 0)
{
	memset(c, 0, sizeof(*c));
	timer_setup(&c->t, counted_fn, flags);
}

// kfree on scope exit; declared before the wheel fixture, so the wheel lets
// go of the timers before their memory goes.
struct kfree_on_exit {
	void *p;
	~kfree_on_exit() { kfree(p); }
};

void run_at(unsigned long j)
{
	jiffies = j;
	run_timer_softirq();
}

// The level's distance range, granularity, and boundaries on both sides.
void tc_wheel_level_table(ktest *t)
{
	static constexpr struct {
		unsigned long delta;
		unsigned int level;
	} cases[] = {
		{0, 0}, {1, 0}, {62, 0}, {63, 1}, {503, 1}, {504, 2}, {4031, 2}, {4032, 3},
		{32255, 3}, {32256, 4}, {258047, 4}, {258048, 5}, {2064383, 5}, {2064384, 6},
		{16515071, 6}, {16515072, 7}, {0x7dfffff, 7},
	};
	for (const auto &c : cases) {
		wheel_fixture fx;
		unsigned long expires = START + c.delta;
		unsigned long gran = lvl_gran(c.level);
		wheel_slot s = calc_wheel_index(expires, START);
		KEXPECT_EQ(t, s.idx / LVL_SIZE, c.level);
		// The first boundary of the level strictly after the expiry.
		KEXPECT_EQ(t, s.bucket_expiry % gran, 0);
		KEXPECT_TRUE(t, s.bucket_expiry > expires && s.bucket_expiry - expires <= gran);

		counted a;
		counted_init(&a);
		KEXPECT_EQ(t, mod_timer(&a.t, expires), 0);
		KEXPECT_EQ(t, (a.t.flags & TIMER_ARRAYMASK) >> TIMER_ARRAYSHIFT, s.idx);
		KEXPECT_EQ(t, std_base()->next_expiry, s.bucket_expiry);
		run_at(s.bucket_expiry - 1);
		KEXPECT_EQ(t, a.fired, 0u);
		run_at(s.bucket_expiry);
		KEXPECT_EQ(t, a.fired, 1u);
		KEXPECT_FALSE(t, timer_pending(&a.t));
		KEXPECT_TRUE(t, a.t.entry.next == (hlist_node *)0x122);
	}
}

// Expiry now, in the past, and too far ahead for the wheel.
void tc_wheel_edges(ktest *t)
{
	static constexpr struct {
		unsigned long expires;
		unsigned long fires_at;
	} cases[] = {
		{START, START + 1},
		{START - 5, START},
		// Cut to clk + 0x7c00000, then the next level-7 boundary.
		{START + 0x7fffffff, (((START + 0x7c00000) >> 21) + 1) << 21},
	};
	for (const auto &c : cases) {
		wheel_fixture fx;
		counted a;
		counted_init(&a);
		mod_timer(&a.t, c.expires);
		run_at(c.fires_at - 1);
		KEXPECT_EQ(t, a.fired, 0u);
		run_at(c.fires_at);
		KEXPECT_EQ(t, a.fired, 1u);
		// Nothing left: the wheel reports an empty base.
		KEXPECT_FALSE(t, std_base()->timers_pending);
	}
}

void tc_arm_modify_cancel(ktest *t)
{
	wheel_fixture fx;
	counted a;
	counted_init(&a);

	KEXPECT_EQ(t, mod_timer_pending(&a.t, START + 10), 0);
	KEXPECT_FALSE(t, timer_pending(&a.t));
	KEXPECT_EQ(t, mod_timer(&a.t, START + 10), 0);
	KEXPECT_TRUE(t, timer_pending(&a.t));
	KEXPECT_EQ(t, mod_timer(&a.t, START + 10), 1);

	// Moved later: silent at the old time, fires at the new bucket.
	KEXPECT_EQ(t, mod_timer(&a.t, START + 100), 1);
	KEXPECT_EQ(t, a.t.expires, START + 100);
	run_at(START + 11);
	KEXPECT_EQ(t, a.fired, 0u);

	// timer_reduce only ever moves it earlier.
	KEXPECT_EQ(t, timer_reduce(&a.t, START + 200), 1);
	KEXPECT_EQ(t, a.t.expires, START + 100);
	KEXPECT_EQ(t, timer_reduce(&a.t, START + 20), 1);
	KEXPECT_EQ(t, a.t.expires, START + 20);
	KEXPECT_EQ(t, mod_timer_pending(&a.t, START + 30), 1);
	run_at(START + 30);
	KEXPECT_EQ(t, a.fired, 0u);
	run_at(START + 31);
	KEXPECT_EQ(t, a.fired, 1u);
	KEXPECT_EQ(t, a.at, START + 31);

	// Cancelled before it is due: never fires.
	a.t.expires = START + 40;
	add_timer(&a.t);
	KEXPECT_TRUE(t, timer_pending(&a.t));
	KEXPECT_EQ(t, timer_delete(&a.t), 1);
	KEXPECT_EQ(t, timer_delete(&a.t), 0);
	KEXPECT_EQ(t, del_timer_sync(&a.t), 0);
	run_at(START + 1000);
	KEXPECT_EQ(t, a.fired, 1u);
	KEXPECT_FALSE(t, std_base()->timers_pending);

	// Invalid initial flags are dropped.
	counted b;
	counted_init(&b, 0x400000 | TIMER_FLAG_PINNED);
	KEXPECT_EQ(t, b.t.flags, TIMER_FLAG_PINNED);
}

// Deleting one of two timers in a bucket keeps the bucket; deleting the
// last one leaves the base to find its next expiry afresh.
void tc_delete_recalculates_next_expiry(ktest *t)
{
	wheel_fixture fx;
	counted a, b, c;
	counted_init(&a);
	counted_init(&b);
	counted_init(&c);
	mod_timer(&a.t, START + 5);
	mod_timer(&b.t, START + 5);
	mod_timer(&c.t, START + 3000);
	timer_delete(&a.t);
	KEXPECT_FALSE(t, std_base()->next_expiry_recalc);
	timer_delete(&b.t);
	KEXPECT_TRUE(t, std_base()->next_expiry_recalc);
	run_at(START + 6);
	KEXPECT_EQ(t, a.fired + b.fired + c.fired, 0u);
	KEXPECT_EQ(t, std_base()->next_expiry, calc_wheel_index(START + 3000, START).bucket_expiry);
	run_at(std_base()->next_expiry);
	KEXPECT_EQ(t, c.fired, 1u);
}

// 100,000 random timers, some re-arming once from their callback; jiffies
// moves in random steps. Every arm fires exactly once, at the first jiffies
// value presented at or after its bucket's expiry (never earlier than the
// expiry itself; beyond the wheel's range, than its cut-off), and in order
// of bucket expiry.
struct rnd_item {
	timer_list t;
	unsigned long due;	// the expiry, or the wheel's cut-off for one too far out
	unsigned long bucket;
	unsigned short fires;
	unsigned short rearms;
	unsigned int bad;
};
static_assert(sizeof(rnd_item) == 36);	// 100,000 of them fit one 4 MiB kmalloc

struct rnd_state {
	ktest_rng rng;
	unsigned long prev_presented;
	unsigned long last_bucket;
	unsigned int order_faults;
	unsigned long calls;
};
constinit rnd_state rnd;

unsigned long random_delta(unsigned int max_level)
{
	unsigned int lvl = rnd.rng.below(max_level + 1);
	unsigned long lo = lvl ? lvl_start(lvl) : 0;
	unsigned long hi = lvl + 1 < LVL_DEPTH ? lvl_start(lvl + 1) : 0x7fffffff;
	return lo + rnd.rng.below((u32)(hi - lo));
}

void arm_random(rnd_item *it, unsigned long expires)
{
	mod_timer(&it->t, expires);
	// The clock the bucket was chosen against; read after the arm, which
	// may have moved it forward.
	unsigned long clk = std_base()->clk;
	it->bucket = calc_wheel_index(expires, clk).bucket_expiry;
	// (A callback re-arming for now arms behind the clock, which runs one
	// ahead during expiry.)
	it->due = (long)(expires - clk) < (long)WHEEL_TIMEOUT_CUTOFF ? expires : clk + WHEEL_TIMEOUT_MAX;
}

void rnd_fn(timer_list *t)
{
	rnd_item *it = from_timer(it, t, t);
	unsigned long now = jiffies;
	rnd.calls++;
	it->fires++;
	if (time_before(now, it->due) || time_before(now, it->bucket) ||
	    !time_before(rnd.prev_presented, it->bucket))
		it->bad++;
	if (time_before(it->bucket, rnd.last_bucket))
		rnd.order_faults++;
	rnd.last_bucket = it->bucket;
	if (it->rearms) {
		it->rearms--;
		arm_random(it, now + random_delta(3));
	}
}

void tc_random_timers_fire_once_in_order(ktest *t)
{
	constexpr unsigned int N = 100000;
	rnd_item *items = (rnd_item *)kmalloc(N * sizeof(rnd_item), GFP_KERNEL);
	kfree_on_exit keep{items};
	KASSERT_TRUE(t, items);
	wheel_fixture fx;
	memset(&rnd, 0, sizeof(rnd));
	rnd.rng.s = 0x7a11e7;
	rnd.prev_presented = START - 1;
	rnd.last_bucket = START;

	unsigned long total = 0;
	for (unsigned int i = 0; i < N; i++) {
		rnd_item *it = &items[i];
		memset(it, 0, sizeof(*it));
		timer_setup(&it->t, rnd_fn, 0);
		it->rearms = (i % 8 == 0) ? 1 : 0;
		total += 1 + it->rearms;
		arm_random(it, START + random_delta(LVL_DEPTH - 1));
	}

	// Small steps while the fine levels matter, larger ones further out.
	unsigned long j = START;
	unsigned int steps = 0;
	while (std_base()->timers_pending && steps < 2000000) {
		unsigned long elapsed = j - START;
		u32 max_step = elapsed < (1u << 18) ? 64 : elapsed < (1u << 24) ? 4096 : 65536;
		j += 1 + rnd.rng.below(max_step);
		run_at(j);
		rnd.prev_presented = j;
		steps++;
	}

	unsigned int bad = 0, wrong_count = 0;
	for (unsigned int i = 0; i < N; i++) {
		bad += items[i].bad;
		wrong_count += items[i].fires != 1 + (i % 8 == 0 ? 1 : 0);
	}
	KEXPECT_EQ(t, rnd.calls, total);
	KEXPECT_EQ(t, wrong_count, 0u);
	KEXPECT_EQ(t, bad, 0u);
	KEXPECT_EQ(t, rnd.order_faults, 0u);
	KEXPECT_FALSE(t, std_base()->timers_pending);
}

// A callback re-arming its timer for the current jiffy runs again only at
// the next processed jiffy; synchronous deletion then leaves it idle.
int rearm_now(counted *c)
{
	int running = std_base()->running_timer == &c->t;
	int r = try_to_del_timer_sync(&c->t);
	mod_timer(&c->t, jiffies);
	return running && r == -1;
}

void tc_rearm_from_callback_and_delete_sync(ktest *t)
{
	wheel_fixture fx;
	counted a;
	counted_init(&a);
	a.in_callback = rearm_now;
	mod_timer(&a.t, START + 3);
	run_at(START + 4);
	KEXPECT_EQ(t, a.fired, 1u);
	KEXPECT_EQ(t, a.callback_result, 1);
	KEXPECT_TRUE(t, timer_pending(&a.t));
	run_at(START + 4);
	KEXPECT_EQ(t, a.fired, 1u);
	run_at(START + 5);
	KEXPECT_EQ(t, a.fired, 2u);

	KEXPECT_EQ(t, timer_delete_sync(&a.t), 1);
	KEXPECT_FALSE(t, timer_pending(&a.t));
	KEXPECT_TRUE(t, std_base()->running_timer == nullptr);
	run_at(START + 100);
	KEXPECT_EQ(t, a.fired, 2u);
	// Deleted, not shut down: it can be armed again.
	KEXPECT_EQ(t, mod_timer(&a.t, START + 101), 0);
	KEXPECT_EQ(t, try_to_del_timer_sync(&a.t), 1);
}

int shutdown_self(counted *c)
{
	return timer_shutdown(&c->t);
}

void tc_shutdown_refuses_rearm(ktest *t)
{
	wheel_fixture fx;
	counted a;
	counted_init(&a);
	mod_timer(&a.t, START + 10);
	KEXPECT_EQ(t, timer_shutdown(&a.t), 1);
	KEXPECT_TRUE(t, a.t.function == nullptr);
	KEXPECT_EQ(t, mod_timer(&a.t, START + 20), 0);
	KEXPECT_FALSE(t, timer_pending(&a.t));
	a.t.expires = START + 20;
	add_timer(&a.t);
	add_timer_on(&a.t, 0);
	KEXPECT_FALSE(t, timer_pending(&a.t));
	KEXPECT_EQ(t, timer_shutdown_sync(&a.t), 0);

	// Shut down from its own callback: the re-arm that follows fails.
	counted b;
	counted_init(&b);
	b.in_callback = shutdown_self;
	mod_timer(&b.t, START + 1);
	run_at(START + 2);
	KEXPECT_EQ(t, b.fired, 1u);
	KEXPECT_EQ(t, mod_timer(&b.t, START + 5), 0);

	// Initialised again, it works again.
	counted_init(&b);
	KEXPECT_EQ(t, mod_timer(&b.t, START + 5), 0);
	run_at(START + 6);
	KEXPECT_EQ(t, b.fired, 1u);
}

void tc_deferrable_and_dead_cpu(ktest *t)
{
	wheel_fixture fx;
	counted d, r;
	counted_init(&d, TIMER_FLAG_DEFERRABLE);
	counted_init(&r);
	mod_timer(&d.t, START + 7);
	KEXPECT_TRUE(t, def_base()->timers_pending);
	KEXPECT_FALSE(t, std_base()->timers_pending);

	// Armed on CPU 1, taken over by CPU 0 when CPU 1 goes away.
	r.t.expires = START + 9;
	add_timer_on(&r.t, 1);
	KEXPECT_EQ(t, r.t.flags & TIMER_CPUMASK, 1u);
	KEXPECT_TRUE(t, std_base(1)->timers_pending);
	timers_dead_cpu(1);
	KEXPECT_EQ(t, r.t.flags & TIMER_CPUMASK, 0u);
	KEXPECT_TRUE(t, std_base()->timers_pending);

	run_at(START + 10);
	KEXPECT_EQ(t, d.fired, 1u);
	KEXPECT_EQ(t, r.fired, 1u);
}

// From a hard interrupt only irq-safe timers may be deleted synchronously;
// any other draws a warning, and the deletion still happens.
void tc_delete_sync_in_hardirq(ktest *t)
{
	wheel_fixture fx;
	static constexpr struct {
		unsigned int flags;
		bool warns;
	} cases[] = {{0, true}, {TIMER_FLAG_IRQSAFE, false}};
	for (const auto &c : cases) {
		counted a;
		counted_init(&a, c.flags);
		mod_timer(&a.t, START + 5);
		u64 mark = ktest_log_mark();
		int ret;
		{
			ktest_restore in_irq(&__preempt_count[0], __preempt_count[0] + HARDIRQ_OFFSET);
			ret = timer_delete_sync(&a.t);
		}
		KEXPECT_EQ(t, ret, 1);
		KEXPECT_FALSE(t, timer_pending(&a.t));
		KEXPECT_EQ(t, ktest_log_has(mark, "WARNING: CPU: 0"), c.warns);
	}
}

int leak_preempt(counted *c)
{
	(void)c;
	__preempt_count_add(1);
	return 0;
}

void tc_preempt_leak_is_repaired(ktest *t)
{
	wheel_fixture fx;
	counted a;
	counted_init(&a);
	a.in_callback = leak_preempt;
	unsigned int before = preempt_count_raw();
	u64 mark = ktest_log_mark();
	mod_timer(&a.t, START + 1);
	run_at(START + 2);
	KEXPECT_EQ(t, a.fired, 1u);
	KEXPECT_EQ(t, preempt_count_raw(), before);
	KEXPECT_TRUE(t, ktest_log_has(mark, "preempt leak: "));
}

// The tick-less query: when the next timer fires, in ns, and whether the
// CPU may sleep past the next tick.
void tc_next_timer_interrupt(ktest *t)
{
	constexpr u64 TICK = 10000000, BASEM = 5000000000ull;
	static constexpr struct {
		long arm;		// distance of the expiry from START, or -1: none
		long basej;		// distance of the query's jiffy from START
		u64 want;		// ns after BASEM, or ~0: KTIME_MAX
		bool idle;
	} cases[] = {
		{-1, 0, ~0ull, true},
		{50, 0, 51 * TICK, true},	// bucket START + 51
		{0, 0, TICK, false},		// due at the next tick
		{50, 60, 0, false},		// already due
		{50, 20, 31 * TICK, true},
	};
	for (const auto &c : cases) {
		wheel_fixture fx;
		counted a;
		counted_init(&a);
		if (c.arm >= 0)
			mod_timer(&a.t, START + c.arm);
		u64 got = get_next_timer_interrupt(START + c.basej, BASEM);
		KEXPECT_EQ(t, got, c.want == ~0ull ? (u64)KTIME_MAX : BASEM + c.want);
		KEXPECT_EQ(t, std_base()->is_idle, c.idle);
		// The clock moved up to the query's jiffy when nothing was due.
		if (c.want != 0)
			KEXPECT_EQ(t, std_base()->clk, START + c.basej);
		timer_clear_idle();
		KEXPECT_FALSE(t, std_base()->is_idle);
	}
}

void tc_round_jiffies(ktest *t)
{
	ktest_restore keep(&jiffies, 1000ul);
	static constexpr struct {
		unsigned long j;
		int cpu;
		bool up;
		unsigned long want;
	} cases[] = {
		{1124, 0, false, 1100}, {1125, 0, false, 1200}, {1101, 0, true, 1200},
		{1010, 0, false, 1010},	// rounding down would not be in the future
		{1121, 1, false, 1097}, {1124, 1, false, 1197},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, c.up ? __round_jiffies_up(c.j, c.cpu) : __round_jiffies(c.j, c.cpu), c.want);
	KEXPECT_EQ(t, round_jiffies_relative(124), 100);
	KEXPECT_EQ(t, round_jiffies_up_relative(1), 100);
	KEXPECT_EQ(t, round_jiffies(1124), 1100);
}

// Figures in time stamp counter ticks: instructions under -icount shift=0.
void tc_bench(ktest *t)
{
	constexpr unsigned int PAIRS = 10000, PENDING = 1000;
	counted *many = (counted *)kmalloc(PENDING * sizeof(counted), GFP_KERNEL);
	kfree_on_exit keep{many};
	KASSERT_TRUE(t, many);
	wheel_fixture fx;
	counted a;
	counted_init(&a);

	u64 t0 = rdtsc();
	for (unsigned int i = 0; i < PAIRS; i++) {
		mod_timer(&a.t, START + 1 + (i & 1023));
		timer_delete(&a.t);
	}
	u64 arm_cancel = (rdtsc() - t0) / PAIRS;

	t0 = rdtsc();
	for (unsigned int i = 1; i <= PAIRS; i++)
		run_at(START + i);
	u64 idle_tick = (rdtsc() - t0) / PAIRS;

	unsigned long base = START + PAIRS;
	for (unsigned int i = 0; i < PENDING; i++) {
		counted_init(&many[i]);
		mod_timer(&many[i].t, base + 1 + i);
	}
	// One expiry run per jiffy over 1,000 jiffies, a timer due in each.
	// (Timers further out sit in coarser buckets: run one granularity on.)
	constexpr unsigned int JIFFIES = PENDING + 64 + 1;
	t0 = rdtsc();
	for (unsigned int i = 1; i <= JIFFIES; i++)
		run_at(base + i);
	u64 spread = (rdtsc() - t0) / JIFFIES;

	base = jiffies;
	for (unsigned int i = 0; i < PENDING; i++)
		mod_timer(&many[i].t, base);
	// One expiry run firing all 1,000 at once.
	t0 = rdtsc();
	run_at(base + 1);
	u64 burst = (rdtsc() - t0) / PENDING;

	unsigned int fired = 0;
	for (unsigned int i = 0; i < PENDING; i++)
		fired += many[i].fired;
	KEXPECT_EQ(t, fired, 2 * PENDING);
	ktest_bench_report(t, "arm+cancel pair: %llu; expiry run, nothing pending: %llu per jiffy", arm_cancel,
			   idle_tick);
	ktest_bench_report(t, "1000 pending, one due per jiffy: %llu per jiffy; 1000 due in one jiffy: %llu per timer",
			   spread, burst);
}

} // namespace

KTEST_SUITE(timer_wheel,
	KTEST_CASE(tc_wheel_level_table),
	KTEST_CASE(tc_wheel_edges),
	KTEST_CASE(tc_arm_modify_cancel),
	KTEST_CASE(tc_delete_recalculates_next_expiry),
	KTEST_CASE(tc_random_timers_fire_once_in_order),
	KTEST_CASE(tc_rearm_from_callback_and_delete_sync),
	KTEST_CASE(tc_shutdown_refuses_rearm),
	KTEST_CASE(tc_deferrable_and_dead_cpu),
	KTEST_CASE(tc_delete_sync_in_hardirq),
	KTEST_CASE(tc_preempt_leak_is_repaired),
	KTEST_CASE(tc_next_timer_interrupt),
	KTEST_CASE(tc_round_jiffies),
	KTEST_BENCH(tc_bench));
