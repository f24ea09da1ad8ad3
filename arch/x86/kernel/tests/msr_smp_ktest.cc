// Model-specific registers reached through cross-processor calls, and the
// single-bit changes, on the registers QEMU provides.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <omvek/cpumask.h>
#include <omvek/errno.h>
#include <asm/msr.h>

namespace {

constexpr u32 MSR_APICBASE = 0x1b;
// A register nothing else uses while the tests run, so the cases may write
// it; the fixture puts the old value back.
constexpr u32 MSR_SCRATCH = MSR_IA32_SYSENTER_CS;
// No processor implements this one, so accesses fault on hardware; QEMU's
// emulation reads 0 and ignores writes instead. The cases expect whichever
// of the two the machine does, as the guarded access reports it.
constexpr u32 MSR_NONE = 0xc0ff0123;

bool msr_none_faults()
{
	u64 v;
	return rdmsrl_safe(MSR_NONE, &v) != 0;
}

struct scratch_msr {
	u64 saved;
	scratch_msr() { rdmsrl(MSR_SCRATCH, saved); }
	~scratch_msr() { wrmsrl(MSR_SCRATCH, saved); }
};

void tc_on_this_cpu(ktest *t)
{
	scratch_msr f;
	u64 direct;
	rdmsrl(MSR_APICBASE, direct);
	u32 l = 1, h = 1;
	KEXPECT_EQ(t, rdmsr_on_cpu(0, MSR_APICBASE, &l, &h), 0);
	KEXPECT_EQ(t, ((u64)h << 32 | l), direct);
	u64 q = 0;
	KEXPECT_EQ(t, rdmsrl_on_cpu(0, MSR_APICBASE, &q), 0);
	KEXPECT_EQ(t, q, direct);

	KEXPECT_EQ(t, wrmsrl_on_cpu(0, MSR_SCRATCH, 0x1234), 0);
	rdmsrl(MSR_SCRATCH, q);
	KEXPECT_EQ(t, q, 0x1234ull);
	KEXPECT_EQ(t, wrmsr_safe_on_cpu(0, MSR_SCRATCH, 0x20, 0), 0);
	KEXPECT_EQ(t, rdmsrl_safe_on_cpu(0, MSR_SCRATCH, &q), 0);
	KEXPECT_EQ(t, q, 0x20ull);
}

void tc_faults_and_offline(ktest *t)
{
	int err = msr_none_faults() ? -EIO : 0;
	u32 l = 7, h = 7;
	// A faulting read reports -EIO with zeros.
	KEXPECT_EQ(t, rdmsr_safe_on_cpu(0, MSR_NONE, &l, &h), err);
	KEXPECT_EQ(t, l, 0u);
	KEXPECT_EQ(t, h, 0u);
	KEXPECT_EQ(t, wrmsrl_safe_on_cpu(0, MSR_NONE, 1), err);
	// An offline processor: the call's own error, outputs zeroed.
	unsigned int off = NR_CPUS - 1;
	KASSERT_TRUE(t, !cpu_online(off));
	l = h = 7;
	KEXPECT_EQ(t, rdmsr_on_cpu(off, MSR_APICBASE, &l, &h), -ENXIO);
	KEXPECT_EQ(t, l, 0u);
	KEXPECT_EQ(t, h, 0u);
	KEXPECT_EQ(t, rdmsr_safe_on_cpu(off, MSR_APICBASE, &l, &h), -ENXIO);
	KEXPECT_EQ(t, wrmsr_on_cpu(off, MSR_SCRATCH, 0, 0), -ENXIO);
	KEXPECT_EQ(t, wbinvd_on_cpu((int)off), -ENXIO);
	KEXPECT_EQ(t, wbinvd_on_cpu(0), 0);
	KEXPECT_EQ(t, wbinvd_on_all_cpus(), 0);
}

void tc_mask_variants(ktest *t)
{
	scratch_msr f;
	msr *msrs = msrs_alloc();
	KASSERT_TRUE(t, msrs != nullptr);
	cpumask only_me = cpumask_of_bits(1);
	msrs[0].q = 0x55;
	msrs[1].q = 0x66; // not in the mask: untouched
	wrmsr_on_cpus(&only_me, MSR_SCRATCH, msrs);
	u64 q;
	rdmsrl(MSR_SCRATCH, q);
	KEXPECT_EQ(t, q, 0x55ull);
	msrs[0].q = 0;
	rdmsr_on_cpus(&only_me, MSR_SCRATCH, msrs);
	KEXPECT_EQ(t, msrs[0].q, 0x55ull);
	KEXPECT_EQ(t, msrs[1].q, 0x66ull);
	msrs_free(msrs);
}

void tc_bits(ktest *t)
{
	scratch_msr f;
	wrmsrl(MSR_SCRATCH, 0x8);
	static const struct {
		bool set;
		u8 bit;
		int ret;
		u64 after;
	} cases[] = {
		{true, 3, 0, 0x8},     // already set: nothing written
		{true, 4, 1, 0x18},
		{false, 3, 1, 0x10},
		{false, 3, 0, 0x10},   // already clear
		{true, 64, -EINVAL, 0x10},
	};
	for (const auto &c : cases) {
		int ret = c.set ? msr_set_bit(MSR_SCRATCH, c.bit) : msr_clear_bit(MSR_SCRATCH, c.bit);
		KEXPECT_EQ(t, ret, c.ret);
		u64 q;
		rdmsrl(MSR_SCRATCH, q);
		KEXPECT_EQ(t, q, c.after);
	}
	// A failed read writes nothing.
	if (msr_none_faults()) {
		KEXPECT_EQ(t, msr_set_bit(MSR_NONE, 1), -EIO);
		u64 none = 99;
		KEXPECT_EQ(t, msr_read(MSR_NONE, &none), -EIO);
		KEXPECT_EQ(t, none, 99ull);
	}
	u64 v = 99;
	KEXPECT_EQ(t, msr_read(MSR_SCRATCH, &v), 0);
	KEXPECT_EQ(t, v, 0x10ull);
}

void tc_register_blocks(ktest *t)
{
	// EAX, ECX, EDX, EBX, (ESP), EBP, ESI, EDI.
	u32 regs[8] = {0xaaaa, MSR_APICBASE, 0xdddd, 0xbbbb, 0x5555, 0xeeee, 0x5151, 0xd1d1};
	u64 direct;
	rdmsrl(MSR_APICBASE, direct);
	KEXPECT_EQ(t, rdmsr_safe_regs_on_cpu(0, regs), 0);
	KEXPECT_EQ(t, regs[0], (u32)direct);
	KEXPECT_EQ(t, regs[2], (u32)(direct >> 32));
	KEXPECT_EQ(t, regs[1], (u32)MSR_APICBASE);
	KEXPECT_EQ(t, regs[3], 0xbbbbu);
	KEXPECT_EQ(t, regs[4], 0x5555u);
	KEXPECT_EQ(t, regs[5], 0xeeeeu);
	KEXPECT_EQ(t, regs[6], 0x5151u);
	KEXPECT_EQ(t, regs[7], 0xd1d1u);

	// A faulting number: -EIO, the registers come back as the faulting
	// instruction left them, that is unchanged; without a fault EAX and
	// EDX hold the value read (0).
	bool faults = msr_none_faults();
	u32 bad[8] = {1, MSR_NONE, 2, 3, 0x5555, 5, 6, 7};
	KEXPECT_EQ(t, rdmsr_safe_regs(bad), faults ? -EIO : 0);
	const u32 want[8] = {faults ? 1u : 0u, MSR_NONE, faults ? 2u : 0u, 3, 0x5555, 5, 6, 7};
	for (int i = 0; i < 8; i++)
		KEXPECT_EQ(t, bad[i], want[i]);
	KEXPECT_EQ(t, wrmsr_safe_regs_on_cpu(0, bad), faults ? -EIO : 0);
	KEXPECT_EQ(t, rdmsr_safe_regs_on_cpu(NR_CPUS - 1, regs), -ENXIO);
}

} // namespace

KTEST_SUITE(msr_smp, KTEST_CASE(tc_on_this_cpu), KTEST_CASE(tc_faults_and_offline), KTEST_CASE(tc_mask_variants),
	    KTEST_CASE(tc_bits), KTEST_CASE(tc_register_blocks));
