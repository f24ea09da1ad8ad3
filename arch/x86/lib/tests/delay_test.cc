#include <gtest/gtest.h>

#include <vector>

#include <omvek/delay.h>
#include <asm/msr.h>
#include <asm/processor.h>

// The kernel's processor records and global loops per tick, as the delay
// code reads them.
x86_cpu_record boot_cpu_data;
DEFINE_PER_CPU(x86_cpu_record, cpu_info);
unsigned long loops_per_jiffy;

namespace {

std::vector<u64> backend_calls;
void recording_backend(u64 loops) { backend_calls.push_back(loops); }

struct wait_call {
	u64 start, cycles;
};
std::vector<wait_call> wait_calls;
void recording_wait(u64 start, u64 cycles) { wait_calls.push_back({start, cycles}); }

// Restores the default back end after each test.
class delay : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_backend = delay_backend;
		saved_wait = delay_wait_primitive;
		backend_calls.clear();
		wait_calls.clear();
		cpu_data(0).lpj = 0;
		loops_per_jiffy = 0;
	}
	void TearDown() override
	{
		delay_backend = saved_backend;
		delay_wait_primitive = saved_wait;
	}
	void (*saved_backend)(u64);
	void (*saved_wait)(u64, u64);
};

} // namespace

// Loops for a wait: ((xloops * 4) * (lpj * 25)) >> 32, plus one, where xloops
// is the wait scaled by 2^32 per second (both products wrap at 32 bits).
TEST_F(delay, loop_counts_from_loops_per_jiffy)
{
	delay_backend = recording_backend;
	enum wait_unit { us, ns, xloops };
	static const struct {
		unsigned long cpu_lpj, global_lpj;
		wait_unit unit;
		unsigned long amount;
		u64 loops;
	} cases[] = {
		{0, 4000000, us, 1, 401},
		// The processor's own value wins over the global one.
		{4000000, 1, us, 1, 401},
		{0, 4000000, us, 0, 1},
		{0, 4000000, us, 1000, 400004},
		{0, 4000000, ns, 1000, 466},
		{0, 4000000, ns, 1, 1},
		{0, 4997000, us, 10, 4998},
		{0, 0, us, 1000, 1},
		// xloops * 4 wraps at 32 bits.
		{0, 4000000, xloops, 0x40000000, 1},
		{0, 4000000, xloops, 0x3fffffff, 99999999 + 1},
	};
	for (const auto &c : cases) {
		cpu_data(0).lpj = c.cpu_lpj;
		loops_per_jiffy = c.global_lpj;
		backend_calls.clear();
		if (c.unit == us)
			udelay(c.amount);
		else if (c.unit == ns)
			ndelay(c.amount);
		else
			__const_udelay(c.amount);
		ASSERT_EQ(1u, backend_calls.size());
		EXPECT_EQ(c.loops, backend_calls[0]) << c.amount << " lpj " << c.cpu_lpj << "/" << c.global_lpj;
	}
	backend_calls.clear();
	loops_per_jiffy = 4000000;
	mdelay(3);
	EXPECT_EQ(3u, backend_calls.size());
}

TEST_F(delay, backend_selection)
{
	unsigned long t;
	EXPECT_EQ(delay_loop, delay_backend);
	EXPECT_EQ(-1, read_current_timer(&t));

	use_tsc_delay();
	EXPECT_EQ(delay_tsc, delay_backend);
	u64 before = rdtsc();
	ASSERT_EQ(0, read_current_timer(&t));
	EXPECT_GE(t - (unsigned long)before, 0u);

	// A halting back end chosen by the processor set-up survives the
	// later switch to the counter.
	use_mwaitx_delay();
	EXPECT_EQ(delay_halt, delay_backend);
	EXPECT_EQ(delay_halt_mwaitx, delay_wait_primitive);
	use_tsc_delay();
	EXPECT_EQ(delay_halt, delay_backend);
	EXPECT_EQ(-1, read_current_timer(&t));

	use_tpause_delay();
	EXPECT_EQ(delay_halt, delay_backend);
	EXPECT_EQ(delay_halt_tpause, delay_wait_primitive);
}

TEST_F(delay, halt_waits_out_early_wakeups)
{
	delay_wait_primitive = recording_wait;
	// Zero cycles would arm a timer that never fires.
	delay_halt(0);
	EXPECT_TRUE(wait_calls.empty());

	// The recording primitive returns at once, like a wake-up: every round
	// waits for what is left, from where the last one ended.
	const u64 want = 200000;
	u64 t0 = rdtsc();
	delay_halt(want);
	u64 t1 = rdtsc();
	EXPECT_GE(t1 - t0, want);
	ASSERT_FALSE(wait_calls.empty());
	EXPECT_EQ(want, wait_calls[0].cycles);
	for (size_t i = 1; i < wait_calls.size(); i++) {
		u64 spent = wait_calls[i].start - wait_calls[i - 1].start;
		EXPECT_EQ(wait_calls[i - 1].cycles - spent, wait_calls[i].cycles);
	}
	const wait_call &last = wait_calls.back();
	EXPECT_GE(t1 - wait_calls[0].start, want);
	EXPECT_LT(last.start - wait_calls[0].start, want);
}

TEST_F(delay, loop_and_counter_back_ends_run)
{
	delay_loop(0);
	delay_loop(1);
	delay_loop(100000);
	u64 t0 = rdtsc();
	delay_tsc(300000);
	EXPECT_GE(rdtsc() - t0, 300000u);
	delay_tsc(0);
}
