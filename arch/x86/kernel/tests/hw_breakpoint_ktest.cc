// Hardware breakpoints: the DR7 encoding both ways, the checks of a request
// (a table of lengths, kinds and alignments), and a real watchpoint on a
// kernel variable that fires through the debug exception into its handler
// and leaves the processor's registers as they were once removed.
#include <omvek/errno.h>
#include <omvek/hw_breakpoint.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/percpu.h>
#include <asm/cpufeature.h>
#include <asm/debugreg.h>

static void dr7_encoding(ktest *t)
{
	// Slot 2, 4-byte write: field 0xd at bit 24, global enable 0x20, and
	// the exact-match bit.
	KEXPECT_EQ(t, encode_dr7(2, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE), 0x0d000220ul);
	KEXPECT_EQ(t, encode_dr7(0, X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_EXECUTE), 0x202ul);
	unsigned int len, type;
	KEXPECT_EQ(t, decode_dr7(0x0d000220ul, 2, &len, &type), 2);
	KEXPECT_EQ(t, len, (unsigned)X86_BREAKPOINT_LEN_4);
	KEXPECT_EQ(t, type, (unsigned)X86_BREAKPOINT_WRITE);
	// Local enable of slot 1, 2-byte read/write.
	KEXPECT_EQ(t, decode_dr7(0x7ul << 20 | 0x4ul, 1, &len, &type), 1);
	KEXPECT_EQ(t, len, (unsigned)X86_BREAKPOINT_LEN_2);
	KEXPECT_EQ(t, type, (unsigned)X86_BREAKPOINT_RW);
	int glen, gtype;
	KEXPECT_EQ(t, arch_bp_generic_fields(X86_BREAKPOINT_LEN_1, X86_BREAKPOINT_EXECUTE, &glen, &gtype), 0);
	KEXPECT_EQ(t, glen, 4);
	KEXPECT_EQ(t, gtype, HW_BREAKPOINT_X);
	KEXPECT_EQ(t, arch_bp_generic_fields(X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_EXECUTE, &glen, &gtype), -EINVAL);
	KEXPECT_EQ(t, arch_bp_generic_fields(X86_BREAKPOINT_LEN_8, X86_BREAKPOINT_WRITE, &glen, &gtype), -EINVAL);
	KEXPECT_EQ(t, arch_bp_generic_fields(X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_RW, &glen, &gtype), 0);
	KEXPECT_EQ(t, glen, 2);
	KEXPECT_EQ(t, gtype, HW_BREAKPOINT_RW);
}

static void parse_rules(ktest *t)
{
	bool ext = boot_cpu_has(cap_bpext);
	const struct {
		u64 addr, len;
		u32 kind;
		int err;
		u8 x86_len;
		unsigned long mask;
	} cases[] = {
		{0x1000, 1, HW_BREAKPOINT_W, 0, X86_BREAKPOINT_LEN_1, 0},
		{0x1002, 2, HW_BREAKPOINT_RW, 0, X86_BREAKPOINT_LEN_2, 0},
		{0x1001, 2, HW_BREAKPOINT_W, -EINVAL, 0, 0},
		{0x1002, 4, HW_BREAKPOINT_W, -EINVAL, 0, 0},
		{0x1004, 4, HW_BREAKPOINT_W, 0, X86_BREAKPOINT_LEN_4, 0},
		{0x1000, 4, HW_BREAKPOINT_R, -EINVAL, 0, 0},
		{0x1000, 1, HW_BREAKPOINT_X, -EINVAL, 0, 0},
		{0x1001, 4, HW_BREAKPOINT_X, 0, X86_BREAKPOINT_LEN_1, 0},
		{0xc0001000, 4, HW_BREAKPOINT_X, -EINVAL, 0, 0},
		{0xfffffffe, 4, HW_BREAKPOINT_W, -EINVAL, 0, 0},
		{0x100000000ull, 1, HW_BREAKPOINT_W, -EINVAL, 0, 0},
		{0x1000, 3, HW_BREAKPOINT_W, -EINVAL, 0, 0},
		{0x1008, 16, HW_BREAKPOINT_W, -EINVAL, 0, 0},
		{0x1000, 8, HW_BREAKPOINT_W, ext ? 0 : -EOPNOTSUPP, X86_BREAKPOINT_LEN_1, 7},
		{0x1010, 16, HW_BREAKPOINT_RW, ext ? 0 : -EOPNOTSUPP, X86_BREAKPOINT_LEN_1, 15},
	};
	for (auto &c : cases) {
		perf_event_attr attr = {};
		attr.bp_addr = c.addr;
		attr.bp_len = c.len;
		attr.bp_type = c.kind;
		arch_hw_breakpoint hw = {};
		int err = hw_breakpoint_arch_parse(nullptr, &attr, &hw);
		if (!KEXPECT_EQ(t, err, c.err))
			ktest_fail(t, __FILE__, __LINE__, "case addr %llx len %llu kind %u", c.addr, c.len, c.kind);
		if (err || c.err)
			continue;
		KEXPECT_EQ(t, hw.len, c.x86_len);
		KEXPECT_EQ(t, hw.mask, c.mask);
		KEXPECT_EQ(t, hw.address, (unsigned long)c.addr);
	}
	// The kernel's half, as the breakpoint layer checks it.
	arch_hw_breakpoint hw = {0xbffffffe, 0, X86_BREAKPOINT_LEN_4, X86_BREAKPOINT_WRITE};
	KEXPECT_TRUE(t, arch_check_bp_in_kernelspace(&hw));
	hw.address = 0xbffffffc;
	KEXPECT_FALSE(t, arch_check_bp_in_kernelspace(&hw));
}

static volatile u32 watched_word;
static volatile int hits;

static void count_hit(perf_event *bp, entry_register_frame *regs)
{
	hits = hits + 1;
}

// Takes the breakpoints of the fixture out again, whatever the case did,
// and gives the processor its debug registers back as they were, so that
// register dumps of later cases find them idle.
struct installed_bps {
	perf_event bps[HBP_NUM] = {};
	bool in[HBP_NUM] = {};
	unsigned long flags;
	unsigned long dr[HBP_NUM];
	unsigned long dr7, copy7;
	installed_bps()
	{
		local_irq_save(flags);
		for (int i = 0; i < HBP_NUM; i++)
			dr[i] = get_debugreg_addr(i);
		dr7 = get_debugreg7();
		copy7 = this_cpu_read(cpu_dr7);
	}
	~installed_bps()
	{
		for (int i = 0; i < HBP_NUM; i++)
			if (in[i])
				arch_uninstall_hw_breakpoint(&bps[i]);
		for (int i = 0; i < HBP_NUM; i++)
			set_debugreg_addr(i, dr[i]);
		*this_cpu_ptr_of(cpu_dr7) = copy7;
		set_debugreg7(dr7);
		local_irq_restore(flags);
	}
};

static void watchpoint_fires(ktest *t)
{
	unsigned long dr7_before = this_cpu_read(cpu_dr7);
	{
		installed_bps f;
		for (int i = 0; i < HBP_NUM; i++) {
			perf_event_attr attr = {};
			attr.bp_addr = (unsigned long)&watched_word;
			attr.bp_len = 4;
			attr.bp_type = HW_BREAKPOINT_W;
			f.bps[i].overflow_handler = count_hit;
			KASSERT_EQ(t, hw_breakpoint_arch_parse(&f.bps[i], &attr, &f.bps[i].info), 0);
			if (i < 3)
				f.bps[i].info.address += 0x1000; // elsewhere: never hit
			KASSERT_EQ(t, arch_install_hw_breakpoint(&f.bps[i]), 0);
			f.in[i] = true;
		}
		// Four slots armed, globally enabled.
		KEXPECT_EQ(t, this_cpu_read(cpu_dr7) & DR_GLOBAL_ENABLE_MASK, DR_GLOBAL_ENABLE_MASK);
		KEXPECT_EQ(t, get_debugreg7() & ~0x400ul, this_cpu_read(cpu_dr7));
		hits = 0;
		watched_word = 1;
		KEXPECT_EQ(t, hits, 1);
		(void)watched_word;
		KEXPECT_EQ(t, hits, 1);
		arch_uninstall_hw_breakpoint(&f.bps[3]);
		f.in[3] = false;
		watched_word = 2;
		KEXPECT_EQ(t, hits, 1);
	}
	KEXPECT_EQ(t, this_cpu_read(cpu_dr7), dr7_before);
}

// Removing every breakpoint clears the enable bits and fields of DR7 and
// its copy; the exact-match bit stays.
static void uninstall_clears_slots(ktest *t)
{
	installed_bps f;
	perf_event_attr attr = {};
	attr.bp_addr = 0x1000;
	attr.bp_len = 2;
	attr.bp_type = HW_BREAKPOINT_RW;
	KASSERT_EQ(t, hw_breakpoint_arch_parse(&f.bps[0], &attr, &f.bps[0].info), 0);
	KASSERT_EQ(t, arch_install_hw_breakpoint(&f.bps[0]), 0);
	f.in[0] = true;
	KEXPECT_EQ(t, get_debugreg_addr(0), 0x1000ul);
	unsigned long armed = this_cpu_read(cpu_dr7);
	unsigned long slot0 = encode_dr7(0, X86_BREAKPOINT_LEN_2, X86_BREAKPOINT_RW);
	KEXPECT_EQ(t, armed & 0xffff00fful, (f.copy7 | slot0) & 0xffff00fful);
	arch_uninstall_hw_breakpoint(&f.bps[0]);
	f.in[0] = false;
	KEXPECT_EQ(t, this_cpu_read(cpu_dr7) & 0xffff00fful, f.copy7 & 0xffff00fful);
	KEXPECT_EQ(t, this_cpu_read(cpu_dr7) & DR_GLOBAL_SLOWDOWN, DR_GLOBAL_SLOWDOWN);
	KEXPECT_EQ(t, get_debugreg7() & 0xffff00fful, f.copy7 & 0xffff00fful);
}

KTEST_SUITE(hw_breakpoint,
	    KTEST_CASE(dr7_encoding),
	    KTEST_CASE(parse_rules),
	    KTEST_CASE(watchpoint_fires),
	    KTEST_CASE(uninstall_clears_slots));
