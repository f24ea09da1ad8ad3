// Non-maskable interrupts: the handler chains, the duration report, the
// nesting state machine and back-to-back detection, driven through the
// handler with made-up frames, and one real NMI sent through the APIC.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/percpu.h>
#include <omvek/string.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/nmi.h>
#include <asm/ptrace.h>
#include <asm/segment.h>
#include <asm/traps.h>
#include <asm/tsc.h>
#include <asm/x86_init.h>

namespace {

// What the test handlers saw, in call order.
char order[8];
unsigned int calls;
int claim_a, claim_b;

int handler_a(unsigned int type, entry_register_frame *regs)
{
	if (calls < sizeof(order))
		order[calls] = 'a';
	calls++;
	return claim_a;
}

int handler_b(unsigned int type, entry_register_frame *regs)
{
	if (calls < sizeof(order))
		order[calls] = 'b';
	calls++;
	return claim_b;
}

int emergency(unsigned int type, entry_register_frame *regs)
{
	return 7;
}

// Registers actions on one chain and takes them all off again at the end
// of a case, also when a check failed half-way.
struct chain_fixture {
	unsigned int type;
	nmi_handler_record a = {{nullptr, nullptr}, handler_a, 0, 0, "ktest_a"};
	nmi_handler_record b = {{nullptr, nullptr}, handler_b, 0, 0, "ktest_b"};
	explicit chain_fixture(unsigned int chain) : type(chain)
	{
		memset(order, 0, sizeof(order));
		calls = 0;
		claim_a = claim_b = 0;
	}
	~chain_fixture()
	{
		unregister_nmi_handler(type, "ktest_a");
		unregister_nmi_handler(type, "ktest_b");
	}
};

entry_register_frame frame_at(unsigned long ip)
{
	entry_register_frame regs;
	memset(&regs, 0, sizeof(regs));
	regs.ip = ip;
	regs.cs = __KERNEL_CS;
	return regs;
}

void tc_chain_order_and_registration(ktest *t)
{
	chain_fixture f(NMI_UNKNOWN);
	f.b.flags = NMI_FLAG_FIRST;
	KASSERT_EQ(t, __register_nmi_handler(NMI_UNKNOWN, &f.a), 0);
	KASSERT_EQ(t, __register_nmi_handler(NMI_UNKNOWN, &f.b), 0);
	// The same action twice is refused while it is linked.
	KEXPECT_EQ(t, __register_nmi_handler(NMI_UNKNOWN, &f.a), -EINVAL);
	nmi_handler_record empty = {{nullptr, nullptr}, nullptr, 0, 0, "ktest_empty"};
	KEXPECT_EQ(t, __register_nmi_handler(NMI_UNKNOWN, &empty), -EINVAL);

	entry_register_frame regs = frame_at(0x1000);
	claim_a = 1;
	claim_b = 2;
	KEXPECT_EQ(t, nmi_handle(NMI_UNKNOWN, &regs), 3);
	KEXPECT_STREQ(t, order, "ba");

	// Removed, it can be registered again.
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_b");
	calls = 0;
	KEXPECT_EQ(t, nmi_handle(NMI_UNKNOWN, &regs), 1);
	KEXPECT_EQ(t, calls, 1u);
	KEXPECT_EQ(t, __register_nmi_handler(NMI_UNKNOWN, &f.b), 0);
}

void tc_emergency_handler_replaces_chain(ktest *t)
{
	chain_fixture f(NMI_UNKNOWN);
	KASSERT_EQ(t, __register_nmi_handler(NMI_UNKNOWN, &f.a), 0);
	claim_a = 1;
	entry_register_frame regs = frame_at(0x1000);
	set_emergency_nmi_handler(NMI_UNKNOWN, emergency);
	int handled = nmi_handle(NMI_UNKNOWN, &regs);
	set_emergency_nmi_handler(NMI_UNKNOWN, nullptr);
	KEXPECT_EQ(t, handled, 7);
	KEXPECT_EQ(t, calls, 0u);
	KEXPECT_EQ(t, nmi_handle(NMI_UNKNOWN, &regs), 1);
}

u64 spin_ns;
int slow_handler(unsigned int type, entry_register_frame *regs)
{
	u64 start = sched_clock();
	while (sched_clock() - start < spin_ns)
		cpu_relax();
	return 0;
}

void tc_slow_handler_reported_once(ktest *t)
{
	nmi_handler_record slow = {{nullptr, nullptr}, slow_handler, 0, 0, "ktest_slow"};
	KASSERT_EQ(t, __register_nmi_handler(NMI_UNKNOWN, &slow), 0);
	entry_register_frame regs = frame_at(0x1000);

	u64 mark = ktest_log_mark();
	spin_ns = 2500000;
	nmi_handle(NMI_UNKNOWN, &regs);
	// Shorter than the recorded longest: not reported again.
	spin_ns = 2000000;
	nmi_handle(NMI_UNKNOWN, &regs);
	unregister_nmi_handler(NMI_UNKNOWN, "ktest_slow");

	KEXPECT_EQ(t, ktest_log_count(mark, "took too long to run"), 1);
	KEXPECT_TRUE(t, ktest_log_has(mark, "INFO: NMI handler ("));
	KEXPECT_TRUE(t, ktest_log_has(mark, "took too long to run: 2.50"));
	KEXPECT_TRUE(t, slow.max_duration >= 2500000 && slow.max_duration < 2600000);
}

// A handler that, the first time round, takes a second NMI on top of
// itself: that one must be latched, not nested.
entry_register_frame *nested_regs;
int nesting_handler(unsigned int type, entry_register_frame *regs)
{
	calls++;
	if (calls == 1)
		exc_nmi(nested_regs, 0);
	return 1;
}

void tc_nmi_during_nmi_runs_loop_again(ktest *t)
{
	nmi_handler_record n = {{nullptr, nullptr}, nesting_handler, 0, 0, "ktest_nest"};
	calls = 0;
	KASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &n), 0);
	entry_register_frame regs = frame_at(0x2000);
	nested_regs = &regs;
	unsigned int cpu = smp_processor_id();
	nmi_stats before = nmi_stats_of(cpu);

	exc_nmi(&regs, 0);
	unregister_nmi_handler(NMI_LOCAL, "ktest_nest");

	nmi_stats after = nmi_stats_of(cpu);
	KEXPECT_EQ(t, calls, 2u);
	KEXPECT_EQ(t, after.count - before.count, 2u);
	KEXPECT_EQ(t, after.normal - before.normal, 2u);
	// The second pass is a back-to-back NMI at the same address; it was
	// claimed, so nothing is swallowed or unknown.
	KEXPECT_EQ(t, after.unknown, before.unknown);
}

void tc_back_to_back_swallowed_unknown_reported(ktest *t)
{
	chain_fixture f(NMI_LOCAL);
	KASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &f.a), 0);
	KASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &f.b), 0);
	unsigned int cpu = smp_processor_id();
	entry_register_frame regs = frame_at(0x3000);
	u64 mark = ktest_log_mark();
	nmi_stats before = nmi_stats_of(cpu);

	// Two events claimed at once: a following unclaimed NMI at the same
	// address is their leftover.
	claim_a = claim_b = 1;
	default_do_nmi(&regs);
	claim_a = claim_b = 0;
	default_do_nmi(&regs);
	nmi_stats mid = nmi_stats_of(cpu);
	KEXPECT_EQ(t, mid.swallow - before.swallow, 1u);
	KEXPECT_EQ(t, ktest_log_count(mark, "Uhhuh"), 0);

	// Elsewhere, an unclaimed NMI is reported and survived.
	entry_register_frame other = frame_at(0x4000);
	default_do_nmi(&other);
	nmi_stats after = nmi_stats_of(cpu);
	KEXPECT_EQ(t, after.unknown - mid.unknown, 1u);
	KEXPECT_TRUE(t, ktest_log_has(mark, "Uhhuh. NMI received for unknown reason"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "Dazed and confused, but trying to continue"));
	local_touch_nmi();
}

// A real NMI, sent to this processor through its APIC, arrives through the
// entry stub even with interrupts off.
void tc_apic_nmi_reaches_chain(ktest *t)
{
	if (!boot_cpu_has(cap_apic) || apic != &apic_default)
		KTEST_SKIP(t, "no local APIC");
	chain_fixture f(NMI_LOCAL);
	claim_a = 1;
	KASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &f.a), 0);
	unsigned int cpu = smp_processor_id();
	nmi_stats before = nmi_stats_of(cpu);

	unsigned long flags = arch_local_irq_save();
	apic->send_IPI((int)cpu, NMI_VECTOR);
	for (int i = 0; i < 1000000 && !READ_ONCE(calls); i++)
		cpu_relax();
	arch_local_irq_restore(flags);

	KEXPECT_EQ(t, calls, 1u);
	KEXPECT_EQ(t, nmi_stats_of(cpu).count - before.count, 1u);
}

// With "ktest_monitor_nmi" the test run injects an NMI through QEMU's
// monitor when asked; the registered chain must see it.
void tc_monitor_nmi_reaches_chain(ktest *t)
{
	if (!saved_command_line || !strstr(saved_command_line, "ktest_monitor_nmi"))
		KTEST_SKIP(t, "no NMI is injected in this run");
	chain_fixture f(NMI_LOCAL);
	claim_a = 1;
	KASSERT_EQ(t, __register_nmi_handler(NMI_LOCAL, &f.a), 0);
	pr_info("ktest: inject an NMI now\n");
	for (int ms = 0; ms < 20000 && !READ_ONCE(calls); ms++)
		mdelay(1);
	KEXPECT_TRUE(t, READ_ONCE(calls) >= 1);
}

void tc_isa_range(ktest *t)
{
	static const struct {
		u64 start, end;
		bool isa;
	} cases[] = {
		{0xa0000, 0x100000, true},
		{0xc0000, 0xc8000, true},
		{0x9f000, 0xa0000, false},
		{0xa0000, 0x100001, false},
	};
	for (const auto &c : cases)
		KEXPECT_EQ(t, is_ISA_range(c.start, c.end), c.isa);
}

} // namespace

KTEST_SUITE(nmi, KTEST_CASE(tc_chain_order_and_registration), KTEST_CASE(tc_emergency_handler_replaces_chain),
	    KTEST_CASE(tc_slow_handler_reported_once), KTEST_CASE(tc_nmi_during_nmi_runs_loop_again),
	    KTEST_CASE(tc_back_to_back_swallowed_unknown_reported), KTEST_CASE(tc_apic_nmi_reaches_chain),
	    KTEST_CASE(tc_monitor_nmi_reaches_chain),
	    KTEST_CASE(tc_isa_range));
