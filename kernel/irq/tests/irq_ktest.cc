// The generic interrupt core driven by hand: flow handlers are called
// directly with interrupts off on descriptors of a fake controller that
// records its callbacks, so the order of mask, ack and end-of-interrupt
// steps, the handler runs and the core's bookkeeping can be checked.
#include "../internals.h"
#include "call_trace.h"

#include <omvek/workqueue.h>
#include <omvek/bitops.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/ktest.h>
#include <omvek/sched/task.h>
#include <omvek/sched.h>
#include <omvek/completion.h>
#include <omvek/rcupdate.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

// The fake controller: every callback appends one letter to the trace,
// handlers append "h".
call_trace<64> trace;
int retrigger_result;
int affinity_result;
cpumask chip_seen_mask;
unsigned int set_type_calls;

void fake_ack(irq_data *) { trace.note('A'); }
void fake_mask(irq_data *) { trace.note('M'); }
void fake_unmask(irq_data *) { trace.note('U'); }
void fake_eoi(irq_data *) { trace.note('E'); }
void fake_mask_ack(irq_data *) { trace.note('K'); }
int fake_retrigger(irq_data *)
{
	trace.note('R');
	return retrigger_result;
}
int fake_set_type(irq_data *, unsigned int)
{
	set_type_calls++;
	return 0;
}
int fake_set_affinity(irq_data *d, const cpumask *mask, bool)
{
	chip_seen_mask = *mask;
	if (affinity_result >= 0 && affinity_result != IRQ_SET_MASK_OK_NOCOPY)
		irq_data_update_effective_affinity(d, mask);
	return affinity_result;
}

// Separate mask and ack, lazy disable (no disable slot).
const irq_chip fake_chip = {
	.name = "fake",
	.ack = fake_ack,
	.mask = fake_mask,
	.unmask = fake_unmask,
	.eoi = fake_eoi,
	.set_affinity = fake_set_affinity,
	.retrigger = fake_retrigger,
	.set_type = fake_set_type,
	.flags = CHIPF_NO_SET_WAKE,
};

const irq_chip fake_mask_ack_chip = {
	.name = "fake-mack",
	.ack = fake_ack,
	.mask = fake_mask,
	.mask_ack = fake_mask_ack,
	.unmask = fake_unmask,
	.eoi = fake_eoi,
};

const irq_chip fake_eoi_handled_only_chip = {
	.name = "fake-eho",
	.mask = fake_mask,
	.unmask = fake_unmask,
	.eoi = fake_eoi,
	.flags = CHIPF_EOI_HANDLED_ONLY,
};

// Retriggers nothing: events are replayed in software.
const irq_chip fake_sw_resend_chip = {
	.name = "fake-sw",
	.ack = fake_ack,
	.mask = fake_mask,
	.unmask = fake_unmask,
};

int nmi_setup_result;
int fake_nmi_setup(irq_data *)
{
	trace.note('N');
	return nmi_setup_result;
}
void fake_nmi_teardown(irq_data *) { trace.note('T'); }

const irq_chip fake_nmi_chip = {
	.name = "fake-nmi",
	.mask = fake_mask,
	.unmask = fake_unmask,
	.eoi = fake_eoi,
	.nmi_setup = fake_nmi_setup,
	.nmi_teardown = fake_nmi_teardown,
	.flags = CHIPF_NMI_CAPABLE,
};

unsigned int handler_runs;
irqreturn_t handler_result = IRQ_SERVED;

irqreturn_t test_handler(int, void *)
{
	handler_runs++;
	trace.note('h');
	return handler_result;
}

irqreturn_t thread_handler_fn(int, void *)
{
	trace.note('t');
	return IRQ_SERVED;
}

// Descriptors of the tests live above every number the kernel hands out.
constexpr unsigned int TEST_IRQ_BASE = 2000;

// A line of its own with the given chip and flow handler; its actions and
// descriptor are freed again when the case ends.
struct test_line {
	unsigned int irq;
	irq_desc *desc;
	void *cookies[40];
	unsigned int ncookies;

	test_line(unsigned int n, const irq_chip *chip, irq_flow_handler_t flow) : irq(TEST_IRQ_BASE + n), ncookies(0)
	{
		trace.reset();
		handler_runs = 0;
		handler_result = IRQ_SERVED;
		retrigger_result = 1;
		affinity_result = IRQ_SET_MASK_OK;
		set_type_calls = 0;
		desc = alloc_desc(irq, -1, 0, nullptr, nullptr);
		if (!desc)
			return;
		irq_lock_sparse();
		if (irq_insert_desc(irq, desc)) {
			irq_unlock_sparse();
			desc = nullptr;
			return;
		}
		irq_unlock_sparse();
		irq_set_chip_and_handler(irq, chip, flow);
	}
	~test_line()
	{
		if (!desc)
			return;
		for (unsigned int i = 0; i < ncookies; i++)
			if (irq_desc_has_action(desc))
				(void)free_irq(irq, cookies[i]);
		{
			spin_lock_irqsave_guard g(&desc->lock);
			clear_irq_resend(desc);
		}
		irq_free_descs(irq, 1);
		rcu_barrier();
	}
	// Requests a handler whose cookie is remembered for the clean-up.
	int request(irq_handler_t handler, irq_handler_t thread, unsigned long flags, const char *name, void *cookie)
	{
		int ret = request_threaded_irq(irq, handler, thread, flags, name, cookie);
		if (!ret && ncookies < ARRAY_SIZE(cookies))
			cookies[ncookies++] = cookie;
		return ret;
	}
	// One event, delivered as the vector code would: interrupts off.
	void fire()
	{
		unsigned long flags;
		local_irq_save(flags);
		desc->handle_irq(desc);
		local_irq_restore(flags);
	}
};

int cookie_a, cookie_b, cookie_c;
char buf[4096];	// one page of a /sys/kernel/irq file

// Every flow handler does the controller steps in its own order around the
// handlers, for handled events and for events on a disabled line.
void flow_order(ktest *t)
{
	static const struct {
		const char *what;
		const irq_chip *chip;
		irq_flow_handler_t flow;
		bool disabled;
		const char *expect;
		u32 pending;
	} cases[] = {
		{"level", &fake_chip, handle_level_irq, false, "MAhU", 0},
		{"level mask_ack", &fake_mask_ack_chip, handle_level_irq, false, "KhU", 0},
		{"level disabled", &fake_chip, handle_level_irq, true, "MA", IRQS_PENDING},
		{"edge", &fake_chip, handle_edge_irq, false, "Ah", 0},
		{"edge disabled", &fake_chip, handle_edge_irq, true, "MA", IRQS_PENDING},
		{"fasteoi", &fake_chip, handle_fasteoi_irq, false, "hE", 0},
		{"fasteoi disabled", &fake_chip, handle_fasteoi_irq, true, "ME", IRQS_PENDING},
		{"fasteoi disabled eoi-handled-only", &fake_eoi_handled_only_chip, handle_fasteoi_irq, true, "M",
		 IRQS_PENDING},
		{"simple", &fake_chip, handle_simple_irq, false, "h", 0},
		{"simple disabled", &fake_chip, handle_simple_irq, true, "", IRQS_PENDING},
		{"percpu", &fake_chip, handle_percpu_irq, false, "AhE", 0},
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		const auto &c = cases[i];
		test_line line(i, c.chip, c.flow);
		KASSERT_TRUE(t, line.desc);
		KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "flow", &cookie_a), 0);
		if (c.disabled)
			KEXPECT_EQ(t, disable_irq_nosync(line.irq), 0);
		trace.reset();
		line.fire();
		if (!KEXPECT_STREQ(t, trace.text, c.expect))
			ktest_fail(t, __FILE__, __LINE__, "case %s", c.what);
		KEXPECT_EQ(t, line.desc->core_state & IRQS_PENDING, c.pending);
		KEXPECT_EQ(t, handler_runs, c.disabled ? 0u : 1u);
		if (c.disabled)
			enable_irq(line.irq);
	}
}

// A one-shot threaded handler keeps a fasteoi line masked until its thread
// has run; the thread's finishing step unmasks it.
void oneshot_masked_until_thread(ktest *t)
{
	test_line line(20, &fake_chip, handle_fasteoi_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(nullptr, thread_handler_fn, IRQR_ONESHOT, "oneshot", &cookie_a), 0);
	KEXPECT_TRUE(t, line.desc->core_state & IRQS_ONESHOT_MODE);
	trace.reset();
	line.fire();
	KEXPECT_STREQ(t, trace.text, "ME");
	KEXPECT_TRUE(t, irqd_irq_masked(&line.desc->irq_data));
	KEXPECT_EQ(t, atomic_read(&line.desc->active_threads), 1);
	KEXPECT_NE(t, line.desc->oneshot_pending, 0ul);

	trace.reset();
	KEXPECT_TRUE(t, irq_thread_run_once(line.desc->action));
	KEXPECT_STREQ(t, trace.text, "tU");
	KEXPECT_FALSE(t, irqd_irq_masked(&line.desc->irq_data));
	KEXPECT_EQ(t, line.desc->oneshot_pending, 0ul);
	KEXPECT_EQ(t, atomic_read(&line.desc->active_threads), 0);
	KEXPECT_FALSE(t, irq_thread_run_once(line.desc->action));
}

// The handler thread runs the threaded handler in its own task, named after
// the line, unmasks a one-shot line, and is stopped by free_irq.
struct thread_seen {
	completion ran;
	char comm[TASK_COMM_LEN];
	task_struct *task;
	int cpu;
};
thread_seen seen_by_thread;

irqreturn_t recording_thread_fn(int, void *)
{
	strscpy(seen_by_thread.comm, current->comm, sizeof(seen_by_thread.comm));
	seen_by_thread.task = current;
	seen_by_thread.cpu = smp_processor_id();
	complete(&seen_by_thread.ran);
	return IRQ_SERVED;
}

void handler_thread_serves_requests(ktest *t)
{
	test_line line(21, &fake_chip, handle_fasteoi_irq);
	KASSERT_TRUE(t, line.desc);
	init_completion(&seen_by_thread.ran);
	seen_by_thread.task = nullptr;
	KASSERT_EQ(t, line.request(nullptr, recording_thread_fn, IRQR_ONESHOT, "ktthr", &cookie_a), 0);
	task_struct *thread = line.desc->action->thread;
	KASSERT_TRUE(t, thread != nullptr);
	KEXPECT_TRUE(t, test_bit(IRQTF_READY, &line.desc->action->thread_bits));
	char want[TASK_COMM_LEN];
	snprintf(want, sizeof(want), "irq/%u-ktthr", line.irq);
	KEXPECT_STREQ(t, thread->comm, want);

	line.fire();
	KEXPECT_TRUE(t, irqd_irq_masked(&line.desc->irq_data));
	KEXPECT_NE(t, wait_for_completion_timeout(&seen_by_thread.ran, 10 * HZ), 0ul);
	synchronize_irq(line.irq);
	KEXPECT_TRUE(t, seen_by_thread.task == thread);
	KEXPECT_STREQ(t, seen_by_thread.comm, want);
	KEXPECT_EQ(t, atomic_read(&line.desc->active_threads), 0);
	KEXPECT_FALSE(t, irqd_irq_masked(&line.desc->irq_data));

	get_task_struct(thread);
	(void)free_irq(line.irq, &cookie_a);
	line.ncookies = 0;
	// The stopped thread ends: it switches out for the last time.
	for (int i = 0; i < 1000 && (READ_ONCE(thread->run_state) != TASK_DEAD || READ_ONCE(thread->running_now)); i++)
		schedule();
	KEXPECT_EQ(t, READ_ONCE(thread->run_state), TASK_DEAD);
	put_task_struct(thread);
}

// The handler thread follows its line: once the line's effective target
// changes, the thread's next wake-up runs it on that processor.
void handler_thread_follows_line_affinity(ktest *t)
{
	if (!cpu_online(1))
		KTEST_SKIP(t, "needs a second processor");
	test_line line(48, &fake_chip, handle_fasteoi_irq);
	KASSERT_TRUE(t, line.desc);
	init_completion(&seen_by_thread.ran);
	KASSERT_EQ(t, line.request(nullptr, recording_thread_fn, IRQR_ONESHOT, "ktaff", &cookie_a), 0);
	static constexpr int targets[] = {1, 0};
	for (int cpu : targets) {
		cpumask target = {{1ul << cpu}};
		unsigned long flags;
		spin_lock_irqsave(&line.desc->lock, flags);
		irq_data_update_effective_affinity(&line.desc->irq_data, &target);
		irq_set_thread_affinity(line.desc);
		spin_unlock_irqrestore(&line.desc->lock, flags);
		reinit_completion(&seen_by_thread.ran);
		seen_by_thread.cpu = -1;
		line.fire();
		KEXPECT_NE(t, wait_for_completion_timeout(&seen_by_thread.ran, 10 * HZ), 0ul);
		synchronize_irq(line.irq);
		KEXPECT_EQ(t, seen_by_thread.cpu, cpu);
	}
}

// An edge that arrives while the handlers run is handled once more by the
// same CPU, after the line is unmasked again.
irq_desc *reentry_desc;
irqreturn_t reentering_handler(int, void *)
{
	handler_runs++;
	trace.note('h');
	if (handler_runs == 1)
		handle_edge_irq(reentry_desc);	// the second edge, as another CPU sees it
	return IRQ_SERVED;
}

void edge_during_handler_runs_again(ktest *t)
{
	test_line line(21, &fake_chip, handle_edge_irq);
	KASSERT_TRUE(t, line.desc);
	reentry_desc = line.desc;
	KASSERT_EQ(t, line.request(reentering_handler, nullptr, 0, "edge", &cookie_a), 0);
	trace.reset();
	line.fire();
	KEXPECT_EQ(t, handler_runs, 2u);
	// first ack, handler; the racing edge masks and acks; unmask, handler
	KEXPECT_STREQ(t, trace.text, "AhMAUh");
	KEXPECT_EQ(t, line.desc->core_state & IRQS_PENDING, 0u);
}

// 100,000 events of which more than 99,900 go unclaimed disable the line
// with the report; 99,900 do not.
void spurious_window(ktest *t)
{
	static const struct {
		unsigned int unhandled;
		bool disabled;
	} cases[] = {{99900, false}, {99901, true}};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		test_line line(22 + i, &fake_chip, handle_simple_irq);
		KASSERT_TRUE(t, line.desc);
		KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "spurious", &cookie_a), 0);
		u64 mark = ktest_log_mark();
		char nobody[80], disabling[40];
		snprintf(nobody, sizeof(nobody), "irq %u: nobody cared (try booting with the \"irqpoll\" option)",
			 line.irq);
		snprintf(disabling, sizeof(disabling), "Disabling IRQ #%u", line.irq);

		handler_result = IRQ_UNHANDLED;
		for (unsigned int n = 0; n < SPURIOUS_WINDOW; n++) {
			if (n == cases[i].unhandled)
				handler_result = IRQ_SERVED;
			trace.reset();
			line.fire();
		}
		KEXPECT_EQ(t, handler_runs, SPURIOUS_WINDOW);
		KEXPECT_EQ(t, !!(line.desc->core_state & IRQS_SPURIOUS_OFF), cases[i].disabled);
		KEXPECT_EQ(t, irqd_irq_disabled(&line.desc->irq_data), cases[i].disabled);
		KEXPECT_EQ(t, ktest_log_has(mark, nobody), cases[i].disabled);
		KEXPECT_EQ(t, ktest_log_has(mark, disabling), cases[i].disabled);
		KEXPECT_EQ(t, line.desc->unhandled, 0u);
	}
}

// Handlers of a spuriously disabled shared line, run by the poller: a
// misrouted poll started meanwhile (it gives up, the poll is busy) leaves
// the poller's ownership alone.
irq_desc *polled_desc;
unsigned int polled_runs;
bool poll_owner_lost;
unsigned long first_poll, last_poll;

irqreturn_t polled_handler(int, void *)
{
	if (READ_ONCE(polled_desc->core_state) & IRQS_POLLING) {
		if (!polled_runs++)
			first_poll = jiffies;
		last_poll = jiffies;
		int owner = irq_poll_cpu;
		(void)misrouted_irq(polled_desc->irq_data.irq);
		if (irq_poll_cpu != owner || owner != (int)smp_processor_id())
			poll_owner_lost = true;
	}
	return IRQ_UNHANDLED;
}

// Once a shared line is disabled as spurious, the poll timer still runs its
// handlers every 10 jiffies, forced although the line is disabled.
void spurious_line_polled(ktest *t)
{
	test_line line(26, &fake_chip, handle_simple_irq);
	KASSERT_TRUE(t, line.desc);
	polled_desc = line.desc;
	polled_runs = 0;
	poll_owner_lost = false;
	KASSERT_EQ(t, line.request(polled_handler, nullptr, IRQR_SHARED, "polled-a", &cookie_a), 0);
	KASSERT_EQ(t, line.request(test_handler, nullptr, IRQR_SHARED, "polled-b", &cookie_b), 0);
	handler_result = IRQ_UNHANDLED;
	for (unsigned int n = 0; n < SPURIOUS_WINDOW; n++)
		line.fire();
	KASSERT_TRUE(t, line.desc->core_state & IRQS_SPURIOUS_OFF);
	KASSERT_TRUE(t, irqd_irq_disabled(&line.desc->irq_data));
	unsigned int runs_before = handler_runs;

	unsigned long start = jiffies;
	while (READ_ONCE(polled_runs) < 4 && time_before(jiffies, start + 200))
		schedule_timeout_uninterruptible(1);
	unsigned int polls = READ_ONCE(polled_runs);
	KEXPECT_TRUE(t, polls >= 4);
	// Every poll runs the other handler too.
	KEXPECT_TRUE(t, handler_runs - runs_before >= polls);
	// At least one period between polls (a busy timer softirq may make
	// it longer).
	if (polls >= 4)
		KEXPECT_TRUE(t, last_poll - first_poll >= (polls - 1) * POLL_SPURIOUS_IRQ_INTERVAL);
	KEXPECT_FALSE(t, poll_owner_lost);
	// The line goes away with this case: stop the poller touching it first.
	line.desc->core_state &= ~IRQS_SPURIOUS_OFF;
	synchronize_rcu();
}

// Handlers of a shared line all run; sharing needs matching flags.
void shared_line(ktest *t)
{
	test_line line(24, &fake_chip, handle_fasteoi_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(test_handler, nullptr, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, "a", &cookie_a), 0);
	KASSERT_EQ(t, line.request(test_handler, nullptr, IRQR_SHARED | IRQ_TYPE_LEVEL_HIGH, "b", &cookie_b), 0);

	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, request_irq(line.irq, test_handler, IRQR_SHARED | IRQ_TYPE_EDGE_RISING, "c", &cookie_c), -EBUSY);
	KEXPECT_TRUE(t, ktest_log_has(mark, "genirq: Flags mismatch irq"));
	mark = ktest_log_mark();
	KEXPECT_EQ(t, request_irq(line.irq, test_handler, IRQR_SHARED | IRQR_SHARE_PROBE | IRQ_TYPE_EDGE_RISING, "c",
				  &cookie_c),
		   -EBUSY);
	KEXPECT_FALSE(t, ktest_log_has(mark, "Flags mismatch"));
	KEXPECT_EQ(t, request_irq(line.irq, test_handler, 0, "c", &cookie_c), -EBUSY);

	long n = irq_sysfs_attrs[IRQ_SYSFS_ACTIONS].show(line.desc, buf);
	KEXPECT_EQ(t, n, 4);
	KEXPECT_TRUE(t, !memcmp(buf, "a,b\n", 4));
	KEXPECT_EQ(t, irq_sysfs_attrs[IRQ_SYSFS_TYPE].show(line.desc, buf), 6);
	KEXPECT_TRUE(t, !memcmp(buf, "level\n", 6));

	line.fire();
	KEXPECT_EQ(t, handler_runs, 2u);
	KEXPECT_STREQ(t, free_irq(line.irq, &cookie_a), "a");
	handler_runs = 0;
	line.fire();
	KEXPECT_EQ(t, handler_runs, 1u);
	KEXPECT_STREQ(t, free_irq(line.irq, &cookie_b), "b");
	KEXPECT_EQ(t, irq_sysfs_attrs[IRQ_SYSFS_ACTIONS].show(line.desc, buf), 0);
	KEXPECT_FALSE(t, irq_has_action(line.irq));
	KEXPECT_TRUE(t, irqd_irq_disabled(&line.desc->irq_data));
	KEXPECT_EQ(t, line.desc->depth, 1u);
}

// Bad request flags and unusable lines get their error codes.
void request_errors(ktest *t)
{
	test_line line(25, &fake_chip, handle_level_irq);
	KASSERT_TRUE(t, line.desc);
	test_line bare(26, nullptr, nullptr);
	KASSERT_TRUE(t, bare.desc);
	irq_set_chip_and_handler(bare.irq, nullptr, nullptr);

	static const struct {
		bool use_bare;
		bool nowire;
		irq_handler_t handler, thread;
		unsigned long flags;
		bool cookie;
		int expect;
	} cases[] = {
		{false, true, test_handler, nullptr, 0, true, -ENOTCONN},
		{false, false, test_handler, nullptr, IRQR_SHARED, false, -EINVAL},
		{false, false, test_handler, nullptr, IRQR_SHARED | IRQR_NOAUTOEN, true, -EINVAL},
		{false, false, test_handler, nullptr, IRQR_COND_SLEEP, true, -EINVAL},
		{false, false, test_handler, nullptr, IRQR_SHARED | IRQR_COND_SLEEP | IRQR_NOSUSPEND, true, -EINVAL},
		{false, false, nullptr, nullptr, 0, true, -EINVAL},
		{false, false, nullptr, thread_handler_fn, 0, true, -EINVAL},
		{true, false, test_handler, nullptr, 0, true, -ENOSYS},
	};
	for (const auto &c : cases) {
		unsigned int irq = c.nowire ? IRQ_NOWIRE : c.use_bare ? bare.irq : line.irq;
		KEXPECT_EQ(t, request_threaded_irq(irq, c.handler, c.thread, c.flags, "bad", c.cookie ? &cookie_a : nullptr),
			   c.expect);
	}
	KEXPECT_FALSE(t, irq_has_action(line.irq));

	irq_set_status_flags(line.irq, IRQ_NOREQUEST);
	KEXPECT_EQ(t, request_irq(line.irq, test_handler, 0, "bad", &cookie_a), -EINVAL);
	KEXPECT_EQ(t, can_request_irq(line.irq, 0), 0);
	irq_clear_status_flags(line.irq, IRQ_NOREQUEST);
	KEXPECT_EQ(t, can_request_irq(line.irq, 0), 1);

	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, request_threaded_irq(line.irq, nullptr, thread_handler_fn, 0, "nos", &cookie_a), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Threaded irq requested with handler=NULL and !ONESHOT for nos"));

	// Freeing a cookie the line does not have changes nothing.
	KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "ok", &cookie_a), 0);
	KEXPECT_EQ(t, free_irq(line.irq, &cookie_b), nullptr);
	KEXPECT_TRUE(t, irq_has_action(line.irq));
}

// Thirty-two one-shot actions fill the one-shot mask; the next is refused.
void oneshot_mask_full(ktest *t)
{
	test_line line(27, &fake_chip, handle_fasteoi_irq);
	KASSERT_TRUE(t, line.desc);
	static int cookies[33];
	for (unsigned int i = 0; i < 32; i++)
		KASSERT_EQ(t, line.request(nullptr, thread_handler_fn, IRQR_SHARED | IRQR_ONESHOT, "os", &cookies[i]),
			   0);
	KEXPECT_EQ(t, line.desc->action->next->oneshot_bit, 2ul);
	KEXPECT_EQ(t, request_threaded_irq(line.irq, nullptr, thread_handler_fn, IRQR_SHARED | IRQR_ONESHOT, "os",
					   &cookies[32]),
		   -EBUSY);
}

// Disables nest; only the last enable starts delivery again; one enable
// too many is reported and changes nothing.
void disable_enable_depth(ktest *t)
{
	test_line line(28, &fake_chip, handle_level_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "depth", &cookie_a), 0);
	KEXPECT_EQ(t, line.desc->depth, 0u);

	disable_irq(line.irq);
	disable_irq(line.irq);
	KEXPECT_EQ(t, line.desc->depth, 2u);
	enable_irq(line.irq);
	KEXPECT_EQ(t, line.desc->depth, 1u);
	KEXPECT_TRUE(t, irqd_irq_disabled(&line.desc->irq_data));
	line.fire();
	KEXPECT_EQ(t, handler_runs, 0u);

	enable_irq(line.irq);
	KEXPECT_EQ(t, line.desc->depth, 0u);
	KEXPECT_FALSE(t, irqd_irq_disabled(&line.desc->irq_data));
	line.fire();
	KEXPECT_EQ(t, handler_runs, 1u);

	char text[48];
	snprintf(text, sizeof(text), "Unbalanced enable for IRQ %u", line.irq);
	u64 mark = ktest_log_mark();
	enable_irq(line.irq);
	KEXPECT_TRUE(t, ktest_log_has(mark, text));
	KEXPECT_EQ(t, line.desc->depth, 0u);

	// A line asleep for system suspend is not enabled by enable_irq.
	disable_irq(line.irq);
	line.desc->core_state |= IRQS_ASLEEP;
	mark = ktest_log_mark();
	enable_irq(line.irq);
	KEXPECT_TRUE(t, ktest_log_has(mark, text));
	KEXPECT_EQ(t, line.desc->depth, 1u);
	line.desc->core_state &= ~IRQS_ASLEEP;
	enable_irq(line.irq);
	KEXPECT_EQ(t, line.desc->depth, 0u);
}

// An edge that fires while its line is lazily disabled masks the line and
// is replayed once when it is enabled: by the controller if it can
// retrigger, else in software.
void resend_edge_while_disabled(ktest *t)
{
	static const struct {
		const irq_chip *chip;
		const char *after_enable;
	} cases[] = {
		{&fake_chip, "UR"},		// the controller raises it again
		{&fake_sw_resend_chip, "U"},	// the software resend list
	};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		test_line line(29 + i, cases[i].chip, handle_edge_irq);
		KASSERT_TRUE(t, line.desc);
		KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "edge", &cookie_a), 0);
		KEXPECT_EQ(t, disable_irq_nosync(line.irq), 0);
		KEXPECT_FALSE(t, irqd_irq_masked(&line.desc->irq_data));	// lazy

		trace.reset();
		line.fire();
		KEXPECT_STREQ(t, trace.text, "MA");
		KEXPECT_TRUE(t, line.desc->core_state & IRQS_PENDING);
		KEXPECT_EQ(t, handler_runs, 0u);

		trace.reset();
		enable_irq(line.irq);
		KEXPECT_STREQ(t, trace.text, cases[i].after_enable);
		KEXPECT_TRUE(t, line.desc->core_state & IRQS_REPLAY);
		KEXPECT_FALSE(t, line.desc->core_state & IRQS_PENDING);
		// A second replay is refused while the first is on its way.
		line.desc->core_state |= IRQS_PENDING;
		KEXPECT_EQ(t, check_irq_resend(line.desc, false), -EBUSY);
		line.desc->core_state &= ~IRQS_PENDING;

		if (cases[i].chip == &fake_sw_resend_chip) {
			// The resend tasklet delivers it, once.
			for (int n = 0; n < 100 && !handler_runs; n++)
				schedule_timeout_uninterruptible(1);
			schedule_timeout_uninterruptible(2);
			KEXPECT_EQ(t, handler_runs, 1u);
			KEXPECT_FALSE(t, line.desc->core_state & IRQS_REPLAY);
		}
	}
}

// A level line is never resent.
void resend_level_refused(ktest *t)
{
	test_line line(31, &fake_chip, handle_level_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(test_handler, nullptr, IRQ_TYPE_LEVEL_LOW, "lvl", &cookie_a), 0);
	KEXPECT_EQ(t, set_type_calls, 1u);
	KEXPECT_TRUE(t, line.desc->settings & IRQ_LEVEL);
	line.desc->core_state |= IRQS_PENDING;
	KEXPECT_EQ(t, check_irq_resend(line.desc, false), -EINVAL);
	KEXPECT_FALSE(t, line.desc->core_state & IRQS_PENDING);
}

// Affinity: applied at once where the line can move in any context,
// deferred to the next interrupt otherwise; masks without an online CPU
// are refused unless forced.
void affinity_changes(ktest *t)
{
	test_line line(32, &fake_chip, handle_edge_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "aff", &cookie_a), 0);
	irq_data *d = &line.desc->irq_data;
	unsigned int boot_cpu = __builtin_ctzl(cpu_online_bits);
	cpumask online = cpumask_of_bits(1ul << boot_cpu);
	cpumask offline = cpumask_of_bits(~cpu_online_bits);
	KEXPECT_TRUE(t, irq_can_set_affinity(line.irq));

	irq_set_status_flags(line.irq, IRQ_MOVE_ANY_CONTEXT);
	KEXPECT_EQ(t, irq_set_affinity(line.irq, &online), 0);
	KEXPECT_EQ(t, d->common->affinity.bits[0], online.bits[0]);
	KEXPECT_EQ(t, d->common->effective_affinity.bits[0], online.bits[0]);

	if (offline.bits[0]) {
		KEXPECT_EQ(t, irq_set_affinity(line.irq, &offline), -EINVAL);
		KEXPECT_EQ(t, d->common->affinity.bits[0], online.bits[0]);
		KEXPECT_EQ(t, irq_force_affinity(line.irq, &offline), 0);
		KEXPECT_EQ(t, chip_seen_mask.bits[0], offline.bits[0]);
		KEXPECT_EQ(t, irq_set_affinity(line.irq, &online), 0);
	}

	// Deferred: only move_target changes until the next interrupt.
	irq_clear_status_flags(line.irq, IRQ_MOVE_ANY_CONTEXT);
	cpumask both = cpumask_of_bits(cpu_online_bits | 1ul);
	d->common->affinity = offline;
	KEXPECT_EQ(t, irq_set_affinity(line.irq, &both), 0);
	KEXPECT_TRUE(t, irqd_is_setaffinity_pending(d));
	KEXPECT_EQ(t, line.desc->move_target.bits[0], both.bits[0]);
	KEXPECT_EQ(t, d->common->affinity.bits[0], offline.bits[0]);

	// The vector code is busy: the move stays pending with the same mask.
	affinity_result = -EBUSY;
	{
		spin_lock_irqsave_guard g(&line.desc->lock);
		__irq_move_irq(d);
	}
	KEXPECT_TRUE(t, irqd_is_setaffinity_pending(d));
	KEXPECT_EQ(t, line.desc->move_target.bits[0], both.bits[0]);

	affinity_result = IRQ_SET_MASK_OK;
	trace.reset();
	{
		spin_lock_irqsave_guard g(&line.desc->lock);
		__irq_move_irq(d);
	}
	KEXPECT_STREQ(t, trace.text, "MU");
	KEXPECT_FALSE(t, irqd_is_setaffinity_pending(d));
	KEXPECT_EQ(t, d->common->affinity.bits[0], both.bits[0]);
	KEXPECT_EQ(t, line.desc->move_target.bits[0], 0ul);

	// No move without the chip slot; per-CPU lines cannot be balanced.
	irq_set_status_flags(line.irq, IRQ_PER_CPU);
	KEXPECT_FALSE(t, irq_can_set_affinity(line.irq));
}

// Wake-up nesting with a chip that needs no wake call.
void wake_nesting(ktest *t)
{
	test_line line(33, &fake_chip, handle_edge_irq);
	KASSERT_TRUE(t, line.desc);
	KEXPECT_EQ(t, irq_set_irq_wake(line.irq, 1), 0);
	KEXPECT_EQ(t, irq_set_irq_wake(line.irq, 1), 0);
	KEXPECT_TRUE(t, line.desc->irq_common.state & IRQC_WAKE_SOURCE);
	KEXPECT_EQ(t, irq_set_irq_wake(line.irq, 0), 0);
	KEXPECT_TRUE(t, line.desc->irq_common.state & IRQC_WAKE_SOURCE);
	KEXPECT_EQ(t, irq_set_irq_wake(line.irq, 0), 0);
	KEXPECT_FALSE(t, line.desc->irq_common.state & IRQC_WAKE_SOURCE);
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, irq_set_irq_wake(line.irq, 0), 0);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Unbalanced IRQ"));
	KEXPECT_EQ(t, line.desc->wake_nesting, 0u);
}

// Chained handlers make the line used and unrequestable; uninstalling one
// leaves it disabled without action.
unsigned int chained_runs;
void chained_flow(irq_desc *) { chained_runs++; }

void chained_handler(ktest *t)
{
	test_line line(34, &fake_chip, nullptr);
	KASSERT_TRUE(t, line.desc);
	KEXPECT_EQ(t, irq_set_irq_type(line.irq, IRQ_TYPE_EDGE_RISING), 0);
	irq_set_chained_handler_and_data(line.irq, chained_flow, &cookie_b);
	KEXPECT_TRUE(t, irq_has_action(line.irq));
	KEXPECT_EQ(t, line.desc->depth, 0u);
	KEXPECT_EQ(t, irq_desc_get_handler_data(line.desc), (void *)&cookie_b);
	KEXPECT_EQ(t, request_irq(line.irq, test_handler, 0, "x", &cookie_a), -EINVAL);
	chained_runs = 0;
	KEXPECT_EQ(t, generic_handle_irq(line.irq), 0);
	KEXPECT_EQ(t, chained_runs, 1u);

	__irq_set_handler(line.irq, nullptr, 1, nullptr);
	KEXPECT_FALSE(t, irq_has_action(line.irq));
	KEXPECT_EQ(t, line.desc->depth, 1u);
	KEXPECT_TRUE(t, irqd_irq_disabled(&line.desc->irq_data));
	KEXPECT_EQ(t, line.desc->handle_irq, handle_bad_irq);
}

// The entry points, statistics and descriptor bookkeeping.
void entry_and_statistics(ktest *t)
{
	test_line line(35, &fake_chip, handle_edge_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "stat", &cookie_a), 0);
	KEXPECT_EQ(t, generic_handle_irq_safe(line.irq), 0);
	KEXPECT_EQ(t, generic_handle_irq_safe(TEST_IRQ_BASE + 99), -EINVAL);
	KEXPECT_EQ(t, kstat_irqs_usr(line.irq), 1u);
	KEXPECT_EQ(t, kstat_irqs_cpu(line.irq, smp_processor_id()), 1u);

	// Only the serialised flow handlers count the total.
	line.desc->handle_irq = handle_percpu_irq;
	line.fire();
	KEXPECT_EQ(t, kstat_irqs_usr(line.irq), 1u);
	KEXPECT_EQ(t, kstat_irqs_cpu(line.irq, smp_processor_id()), 2u);
	line.desc->handle_irq = handle_edge_irq;

	// Lines that need hard-interrupt context refuse other callers.
	line.desc->irq_common.state |= IRQC_NEED_IRQ_CONTEXT;
	handler_runs = 0;
	KEXPECT_EQ(t, generic_handle_irq_safe(line.irq), -EPERM);
	KEXPECT_EQ(t, handler_runs, 0u);
	line.desc->irq_common.state &= ~IRQC_NEED_IRQ_CONTEXT;

	long n = irq_sysfs_attrs[IRQ_SYSFS_CHIP_NAME].show(line.desc, buf);
	KEXPECT_EQ(t, n, 5);
	KEXPECT_TRUE(t, !memcmp(buf, "fake\n", 5));
	KEXPECT_EQ(t, irq_sysfs_attrs[IRQ_SYSFS_HWIRQ].show(line.desc, buf), 0);

	// A range reaching past nr_irqs is ignored.
	irq_free_descs(nr_irqs - 1, 2);
	KEXPECT_EQ(t, irq_to_desc(line.irq), line.desc);
	KEXPECT_EQ(t, irq_get_next_irq(line.irq), line.irq);
}

void percpu_devid_partition(ktest *t)
{
	test_line line(36, &fake_chip, handle_percpu_devid_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, irq_set_percpu_devid(line.irq), 0);
	const cpumask *part = nullptr;
	KEXPECT_EQ(t, irq_get_percpu_devid_partition(line.irq, &part), 0);
	KEXPECT_NE(t, part, nullptr);
	KEXPECT_EQ(t, irq_set_percpu_devid(line.irq), -EINVAL);
	KEXPECT_TRUE(t, line.desc->settings & IRQ_NOAUTOEN);
	// Global operations do not see per-CPU-devid lines.
	KEXPECT_EQ(t, disable_irq_nosync(line.irq), -EINVAL);
	KEXPECT_EQ(t, request_irq(line.irq, test_handler, 0, "pcpu", &cookie_a), -EINVAL);

	// Without an action, an enabled CPU disables the line and reports it.
	enable_percpu_irq(line.irq, 0);
	KEXPECT_TRUE(t, irq_percpu_is_enabled(line.irq));
	u64 mark = ktest_log_mark();
	line.fire();
	KEXPECT_FALSE(t, irq_percpu_is_enabled(line.irq));
	KEXPECT_TRUE(t, ktest_log_has(mark, "Spurious and unmasked percpu IRQ"));
}

// A line whose only handler is threaded is judged by what its thread
// claims: claimed events keep it alive, and unclaimed ones count from the
// second event on.
irqreturn_t thread_result = IRQ_SERVED;
irqreturn_t judged_thread(int, void *)
{
	return thread_result;
}

void threaded_spurious_detection(ktest *t)
{
	static const struct {
		irqreturn_t thread;
		bool disabled;
	} cases[] = {{IRQ_SERVED, false}, {IRQ_UNHANDLED, true}};
	for (unsigned int i = 0; i < ARRAY_SIZE(cases); i++) {
		test_line line(40 + i, &fake_chip, handle_fasteoi_irq);
		KASSERT_TRUE(t, line.desc);
		thread_result = cases[i].thread;
		KASSERT_EQ(t, line.request(nullptr, judged_thread, IRQR_ONESHOT, "thr", &cookie_a), 0);
		irq_action *action = line.desc->action;
		// The first event only starts the deferred verdict, so the window
		// fills one event later.
		for (unsigned int n = 0; n <= SPURIOUS_WINDOW; n++) {
			trace.reset();
			line.fire();
			irq_thread_run_once(action);
		}
		KEXPECT_EQ(t, !!(line.desc->core_state & IRQS_SPURIOUS_OFF), cases[i].disabled);
		KEXPECT_EQ(t, atomic_read(&line.desc->thread_handled_count),
			   cases[i].thread == IRQ_SERVED ? (int)SPURIOUS_WINDOW + 1 : 0);
	}
}

// A handler result above 3 is reported and not counted.
irqreturn_t bogus_handler(int, void *)
{
	return 4;
}

void bogus_result_reported(ktest *t)
{
	test_line line(42, &fake_chip, handle_edge_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(bogus_handler, nullptr, 0, "bogus", &cookie_a), 0);
	char text[48];
	snprintf(text, sizeof(text), "irq event %u: bogus return value 4", line.irq);
	u64 mark = ktest_log_mark();
	line.fire();
	KEXPECT_TRUE(t, ktest_log_has(mark, text));
	KEXPECT_EQ(t, line.desc->unhandled, 0u);
	KEXPECT_EQ(t, line.desc->window_count, 0u);
}

// Nested lines take thread functions only and run them in the parent's
// thread.
void nested_line(ktest *t)
{
	test_line line(43, &dummy_irq_chip, handle_simple_irq);
	KASSERT_TRUE(t, line.desc);
	irq_set_nested_thread(line.irq, true);
	KEXPECT_EQ(t, request_threaded_irq(line.irq, test_handler, nullptr, 0, "nest", &cookie_b), -EINVAL);
	int ret = request_any_context_irq(line.irq, thread_handler_fn, 0, "nest", &cookie_a);
	KASSERT_EQ(t, ret, 1);
	line.cookies[line.ncookies++] = &cookie_a;
	trace.reset();
	handle_nested_irq(line.irq);
	KEXPECT_STREQ(t, trace.text, "t");
	KEXPECT_EQ(t, kstat_irqs_usr(line.irq), 1u);
	KEXPECT_EQ(t, atomic_read(&line.desc->active_threads), 0);

	// A disabled nested line only marks the event pending.
	KEXPECT_EQ(t, disable_irq_nosync(line.irq), 0);
	trace.reset();
	handle_nested_irq(line.irq);
	KEXPECT_STREQ(t, trace.text, "");
	KEXPECT_TRUE(t, line.desc->core_state & IRQS_PENDING);
	enable_irq(line.irq);
}

// Replacing a notifier releases the old one exactly once.
unsigned int releases;
void count_release(struct kref *) { releases++; }

void notifier_replaced(ktest *t)
{
	test_line line(44, &fake_chip, handle_edge_irq);
	KASSERT_TRUE(t, line.desc);
	static irq_affinity_notify first, second;
	first.release = count_release;
	second.release = count_release;
	releases = 0;
	KEXPECT_EQ(t, irq_set_affinity_notifier(line.irq, &first), 0);
	KEXPECT_EQ(t, first.irq, line.irq);
	KEXPECT_EQ(t, irq_set_affinity_notifier(line.irq, &second), 0);
	KEXPECT_EQ(t, releases, 1u);
	KEXPECT_EQ(t, irq_set_affinity_notifier(line.irq, nullptr), 0);
	KEXPECT_EQ(t, releases, 2u);
	KEXPECT_EQ(t, line.desc->notifier, nullptr);
	KEXPECT_EQ(t, irq_set_affinity_notifier(TEST_IRQ_BASE + 99, &first), -EINVAL);
}

// A change of affinity tells the notifier, from a work item, the mask the
// line now has (its move target while the move is pending); a notifier
// replaced while its work waits is released once per reference.
unsigned int notified;
unsigned long notified_mask;
void count_notify(irq_affinity_notify *, const cpumask *mask)
{
	notified++;
	notified_mask = mask->bits[0];
}

void notifier_told_of_changes(ktest *t)
{
	test_line line(45, &fake_chip, handle_edge_irq);
	KASSERT_TRUE(t, line.desc);
	KASSERT_EQ(t, line.request(test_handler, nullptr, 0, "aff-notify", &cookie_a), 0);
	static irq_affinity_notify n;
	n.notify = count_notify;
	n.release = count_release;
	notified = releases = 0;
	KEXPECT_EQ(t, irq_set_affinity_notifier(line.irq, &n), 0);

	unsigned int boot_cpu = __builtin_ctzl(cpu_online_bits);
	cpumask online = cpumask_of_bits(1ul << boot_cpu);
	irq_set_status_flags(line.irq, IRQ_MOVE_ANY_CONTEXT);
	KEXPECT_EQ(t, irq_set_affinity(line.irq, &online), 0);
	flush_work(&n.work);
	KEXPECT_EQ(t, notified, 1u);
	KEXPECT_EQ(t, notified_mask, online.bits[0]);
	KEXPECT_EQ(t, releases, 0u);

	// Deferred: the notifier hears of the target.
	irq_clear_status_flags(line.irq, IRQ_MOVE_ANY_CONTEXT);
	cpumask both = cpumask_of_bits(cpu_online_bits | 1ul);
	KEXPECT_EQ(t, irq_set_affinity(line.irq, &both), 0);
	flush_work(&n.work);
	KEXPECT_EQ(t, notified, 2u);
	KEXPECT_EQ(t, notified_mask, both.bits[0]);
	irqd_clear(&line.desc->irq_data, IRQC_MOVE_PENDING);

	// Queued and then removed: the work is cancelled (or, on another
	// processor, has run), and the notifier is released exactly once.
	KEXPECT_EQ(t, irq_set_affinity(line.irq, &online), 0);
	KEXPECT_EQ(t, irq_set_affinity_notifier(line.irq, nullptr), 0);
	KEXPECT_FALSE(t, work_pending(&n.work));
	KEXPECT_TRUE(t, notified == 2u || notified == 3u);
	KEXPECT_EQ(t, releases, 1u);
}

// Auto-probing finds the one line that fired, the negated first of
// several, or none.
void autoprobe(ktest *t)
{
	static const struct {
		bool fire_a, fire_b;
		int expect;	// 1: line a, -1: minus line a, 0: none
	} cases[] = {{true, false, 1}, {true, true, -1}, {false, false, 0}, {false, true, 2}};
	for (const auto &c : cases) {
		test_line a(45, &fake_chip, handle_edge_irq);
		test_line b(46, &fake_chip, handle_edge_irq);
		KASSERT_TRUE(t, a.desc && b.desc);
		(void)probe_irq_on();
		KEXPECT_TRUE(t, a.desc->core_state & IRQS_AUTODETECT);
		KEXPECT_TRUE(t, set_type_calls >= 1);
		if (c.fire_a)
			a.fire();
		if (c.fire_b)
			b.fire();
		int want = c.expect == 1 ? (int)a.irq : c.expect == -1 ? -(int)a.irq : c.expect == 2 ? (int)b.irq : 0;
		KEXPECT_EQ(t, probe_irq_off(0), want);
		KEXPECT_FALSE(t, a.desc->core_state & IRQS_AUTODETECT);
		KEXPECT_FALSE(t, a.desc->irq_common.state & IRQC_STARTED);
		KEXPECT_EQ(t, a.desc->depth, 1u);
	}
}

// NMI requests: only unshared, per-CPU-marked lines that stay disabled,
// on chips that can deliver NMIs; the chip's set-up and tear-down frame
// the request.
void nmi_lines(ktest *t)
{
	test_line line(47, &fake_nmi_chip, handle_fasteoi_nmi);
	test_line plain(48, &fake_chip, handle_fasteoi_irq);
	KASSERT_TRUE(t, line.desc && plain.desc);
	static const struct {
		bool plain_chip;
		unsigned long flags;
		int expect;
	} refused[] = {
		{false, IRQR_PERCPU | IRQR_NOAUTOEN | IRQR_SHARED, -EINVAL},
		{false, IRQR_NOAUTOEN, -EINVAL},
		{false, IRQR_PERCPU, -EINVAL},	// would be enabled at once
		{true, IRQR_PERCPU | IRQR_NOAUTOEN, -EINVAL},
	};
	for (const auto &c : refused)
		KEXPECT_EQ(t, request_nmi(c.plain_chip ? plain.irq : line.irq, test_handler, c.flags, "nmi", &cookie_a),
			   c.expect);
	KEXPECT_EQ(t, request_nmi(IRQ_NOWIRE, test_handler, IRQR_PERCPU | IRQR_NOAUTOEN, "nmi", &cookie_a), -ENOTCONN);

	nmi_setup_result = -EIO;
	trace.reset();
	KEXPECT_EQ(t, request_nmi(line.irq, test_handler, IRQR_PERCPU | IRQR_NOAUTOEN, "nmi", &cookie_a), -EINVAL);
	KEXPECT_FALSE(t, irq_has_action(line.irq));
	KEXPECT_FALSE(t, line.desc->core_state & IRQS_NMILINE);

	nmi_setup_result = 0;
	trace.reset();
	KASSERT_EQ(t, request_nmi(line.irq, test_handler, IRQR_PERCPU | IRQR_NOAUTOEN, "nmi", &cookie_a), 0);
	KEXPECT_STREQ(t, trace.text, "N");
	KEXPECT_TRUE(t, line.desc->core_state & IRQS_NMILINE);
	KEXPECT_EQ(t, line.desc->depth, 1u);
	KEXPECT_EQ(t, request_nmi(line.irq, test_handler, IRQR_PERCPU | IRQR_NOAUTOEN, "nmi2", &cookie_b), -EINVAL);
	KEXPECT_EQ(t, irq_set_irq_wake(line.irq, 1), -EINVAL);

	enable_nmi(line.irq);
	trace.reset();
	line.fire();
	KEXPECT_STREQ(t, trace.text, "hE");
	KEXPECT_EQ(t, kstat_irqs_usr(line.irq), 1u);
	disable_nmi_nosync(line.irq);

	trace.reset();
	KEXPECT_STREQ(t, free_nmi(line.irq, &cookie_a), "nmi");
	KEXPECT_EQ(t, trace.text[0], 'T');
	KEXPECT_FALSE(t, irq_has_action(line.irq));
	KEXPECT_FALSE(t, line.desc->core_state & IRQS_NMILINE);
}

} // namespace

KTEST_SUITE(irq_core,
	    KTEST_CASE(flow_order),
	    KTEST_CASE(oneshot_masked_until_thread),
	    KTEST_CASE(handler_thread_serves_requests),
	    KTEST_CASE(handler_thread_follows_line_affinity),
	    KTEST_CASE(edge_during_handler_runs_again),
	    KTEST_CASE(spurious_window),
	    KTEST_CASE(spurious_line_polled),
	    KTEST_CASE(shared_line),
	    KTEST_CASE(request_errors),
	    KTEST_CASE(oneshot_mask_full),
	    KTEST_CASE(disable_enable_depth),
	    KTEST_CASE(resend_edge_while_disabled),
	    KTEST_CASE(resend_level_refused),
	    KTEST_CASE(affinity_changes),
	    KTEST_CASE(wake_nesting),
	    KTEST_CASE(chained_handler),
	    KTEST_CASE(entry_and_statistics),
	    KTEST_CASE(percpu_devid_partition),
	    KTEST_CASE(threaded_spurious_detection),
	    KTEST_CASE(bogus_result_reported),
	    KTEST_CASE(nested_line),
	    KTEST_CASE(notifier_replaced), KTEST_CASE(notifier_told_of_changes),
	    KTEST_CASE(autoprobe),
	    KTEST_CASE(nmi_lines));
