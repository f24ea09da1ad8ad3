// Choosing page-table isolation from the boot options.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <asm/pti.h>

namespace {

#define PTI "Kernel/User page tables isolation: "

void tc_boottime_choice(ktest *t)
{
	static const struct {
		const char *cmdline;
		bool flaw, on;
		const char *said;	// null: nothing logged
	} cases[] = {
		{"console=ttyS0", false, false, nullptr},
		{"console=ttyS0", true, true, nullptr},
		{"pti=off", true, false, PTI "disabled on command line."},
		{"pti=off", false, false, nullptr},
		{"pti=on", false, true, PTI "force enabled on command line."},
		{"pti=on", true, true, nullptr},
		{"pti=auto nopti", true, true, nullptr},
		{"pti=auto", false, false, nullptr},
		{"nopti", true, false, PTI "disabled on command line."},
		{"pti=maybe nopti", true, false, PTI "disabled on command line."},
		{"mitigations=off", true, false, PTI "disabled on command line."},
		{"mitigations=auto", true, true, nullptr},
	};
	for (const auto &c : cases) {
		u64 mark = ktest_log_mark();
		KEXPECT_EQ(t, pti_choose(c.cmdline, c.flaw), c.on);
		if (c.said)
			KEXPECT_TRUE(t, ktest_log_has(mark, c.said));
		else
			KEXPECT_FALSE(t, ktest_log_has(mark, PTI));
	}
}

} // namespace

KTEST_SUITE(pti, KTEST_CASE(tc_boottime_choice));
