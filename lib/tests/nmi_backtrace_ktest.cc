// NMI backtraces on the one processor that runs the tests; the other
// processors' answers are simulated by the raise operation, which gets the
// live mask of processors still to print.
#include <omvek/bitops.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/ktest.h>
#include <omvek/nmi.h>
#include <omvek/string.h>

namespace {

int raises;
unsigned long raised_mask;

// Processor 1 "answers" at once; a second trigger meanwhile must return
// without doing anything.
void raise_and_answer(unsigned long *mask)
{
	static const unsigned long all = 0xf;

	raises++;
	raised_mask = *mask;
	nmi_trigger_cpumask_backtrace(&all, -1, raise_and_answer);
	clear_bit(1, mask);
}

void test_backtrace_masks(ktest *t)
{
	static const struct {
		unsigned long mask;
		int exclude;
		int raises;		// calls of the raise operation
		unsigned long raised;	// the mask it got
		int own_dumps;
	} cases[] = {
		{0x1, -1, 0, 0, 1},	// only this processor
		{0x3, -1, 1, 0x2, 1},	// and processor 1
		{0x3, 1, 0, 0, 1},	// processor 1 excluded
		{0x2, -1, 1, 0x2, 0},	// processor 1 alone
		{0x1, 0, 0, 0, 0},	// nothing left
	};

	for (const auto &c : cases) {
		u64 mark = ktest_log_mark();
		raises = 0;
		raised_mask = 0;
		nmi_trigger_cpumask_backtrace(&c.mask, c.exclude, raise_and_answer);
		KEXPECT_EQ(t, raises, c.raises);
		KEXPECT_EQ(t, raised_mask, c.raised);
		KEXPECT_EQ(t, ktest_log_count(mark, "NMI backtrace for cpu 0"), c.own_dumps);
		KEXPECT_EQ(t, ktest_log_count(mark, "Call Trace:"), c.own_dumps);
		KEXPECT_EQ(t, ktest_log_count(mark, "Sending NMI from CPU 0 to CPUs 1:"), c.raises);
	}
}

// Outside a backtrace an NMI handler's call prints nothing.
void test_unasked_cpu_prints_nothing(ktest *t)
{
	u64 mark = ktest_log_mark();
	KEXPECT_FALSE(t, nmi_cpu_backtrace(nullptr));
	KEXPECT_EQ(t, ktest_log_count(mark, "NMI backtrace"), 0);
}

} // namespace

KTEST_SUITE(nmi_backtrace,
	    KTEST_CASE(test_backtrace_masks),
	    KTEST_CASE(test_unasked_cpu_prints_nothing));
