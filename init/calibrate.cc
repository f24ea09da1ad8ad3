// The delay-loop calibration: how many iterations of the delay loop fit into
// one tick. Only the first processor's result is printed; every processor
// keeps its own value, since their clocks need not agree.
#include <omvek/delay.h>
#include <omvek/export.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/smp.h>
#include <asm/tsc.h>

unsigned long loops_per_jiffy = 1 << 12;
EXPORT_SYMBOL(loops_per_jiffy);
unsigned long lpj_from_timer;
unsigned long lpj_preset_value;

static DEFINE_PER_CPU(unsigned long, cpu_lpj_cache);
static bool lpj_reported;

static int __init lpj_setup(char *str)
{
	unsigned long v;
	if (kstrtoul(str, 0, &v))
		return 0;
	lpj_preset_value = v;
	return 1;
}
__setup("lpj=", lpj_setup);

static constexpr int DELAY_CALIBRATION_TICKS = 1;
static constexpr int MAX_DIRECT_CALIBRATION_RETRIES = 5;

// Counts timer cycles over one tick, bracketed from both sides; five
// measurements are cut down to agreeing ones by dropping the outlier
// farther from their mean.
static unsigned long calibrate_delay_direct(void)
{
	unsigned long timer_rate_min, timer_rate_max;
	unsigned long good_timer_sum = 0, good_timer_count = 0;
	unsigned long measured_times[MAX_DIRECT_CALIBRATION_RETRIES];
	int max = -1, min = -1;
	unsigned long start;
	if (read_current_timer(&start) < 0)
		return 0;

	for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
		unsigned long pre_start = 0, post_start, pre_end = 0, post_end, end;
		(void)read_current_timer(&start);
		unsigned long jiffy = jiffies;
		while (time_before_eq(jiffies, jiffy + 1)) {
			pre_start = start;
			(void)read_current_timer(&start);
		}
		(void)read_current_timer(&post_start);
		end = post_start;
		while (time_before_eq(jiffies, jiffy + 1 + DELAY_CALIBRATION_TICKS)) {
			pre_end = end;
			(void)read_current_timer(&end);
		}
		(void)read_current_timer(&post_end);

		timer_rate_max = post_end - pre_start;
		timer_rate_min = pre_end - post_start;
		if (start >= post_end)
			pr_notice("calibrate_delay_direct() ignoring timer_rate as we had a TSC wrap around "
				  "start=%lu >=post_end=%lu\n", start, post_end);
		if (start < post_end && pre_start != 0 && pre_end != 0 &&
		    (timer_rate_max - timer_rate_min) < (timer_rate_max >> 3)) {
			good_timer_count++;
			good_timer_sum += timer_rate_max;
			measured_times[i] = timer_rate_max;
			if (max < 0 || timer_rate_max > measured_times[max])
				max = i;
			if (min < 0 || timer_rate_max < measured_times[min])
				min = i;
		} else {
			measured_times[i] = 0;
		}
	}

	while (good_timer_count > 1) {
		unsigned long estimate = good_timer_sum / good_timer_count;
		unsigned long maxdiff = estimate >> 3;
		if (measured_times[max] - measured_times[min] < maxdiff)
			return estimate;
		good_timer_sum = 0;
		good_timer_count = 0;
		if (measured_times[max] - estimate < estimate - measured_times[min]) {
			pr_notice("calibrate_delay_direct() dropping min bogoMips estimate %d = %lu\n", min,
				  measured_times[min]);
			measured_times[min] = 0;
			min = max;
		} else {
			pr_notice("calibrate_delay_direct() dropping max bogoMips estimate %d = %lu\n", max,
				  measured_times[max]);
			measured_times[max] = 0;
			max = min;
		}
		for (int i = 0; i < MAX_DIRECT_CALIBRATION_RETRIES; i++) {
			if (measured_times[i] == 0)
				continue;
			good_timer_count++;
			good_timer_sum += measured_times[i];
			if (measured_times[i] < measured_times[min])
				min = i;
			if (measured_times[i] > measured_times[max])
				max = i;
		}
	}
	pr_notice("calibrate_delay_direct() failed to get a good estimate for loops_per_jiffy.\n"
		  "Probably due to long platform interrupts. Consider using \"lpj=\" boot option.\n");
	return 0;
}

// Doubles the step until one run of the delay loop spans a tick edge, then
// adds halving steps to an underestimate while they still fit in a tick.
static unsigned long calibrate_delay_converge(void)
{
	unsigned long lpj, lpj_base, loopadd, loopadd_base;
	unsigned long trials = 0, band = 0, trial_in_band = 0;
	lpj = (1 << 12);

	unsigned long ticks = jiffies;
	while (ticks == jiffies)
		;
	ticks = jiffies;
	do {
		if (++trial_in_band == (1ul << band)) {
			++band;
			trial_in_band = 0;
		}
		__delay(lpj * band);
		trials += band;
	} while (ticks == jiffies);

	trials -= band;
	loopadd_base = lpj * band;
	lpj_base = lpj * trials;

	for (;;) {
		lpj = lpj_base;
		loopadd = loopadd_base;
		unsigned long chop_limit = lpj >> 8;
		while (loopadd > chop_limit) {
			lpj += loopadd;
			ticks = jiffies;
			while (ticks == jiffies)
				;
			ticks = jiffies;
			__delay(lpj);
			if (jiffies != ticks)
				lpj -= loopadd;
			loopadd >>= 1;
		}
		if (lpj + loopadd * 2 != lpj_base + loopadd_base * 2)
			return lpj;
		// Every addition fitted: the start was far too low.
		lpj_base = lpj;
		loopadd_base <<= 2;
	}
}

void calibration_delay_done(void) {}

void calibrate_delay(void)
{
	const unsigned int this_cpu = smp_processor_id();
	unsigned long lpj;

	if (per_cpu(cpu_lpj_cache, this_cpu)) {
		lpj = per_cpu(cpu_lpj_cache, this_cpu);
		if (!lpj_reported)
			pr_info("Calibrating delay loop (skipped) already calibrated this CPU");
	} else if (lpj_preset_value) {
		lpj = lpj_preset_value;
		if (!lpj_reported)
			pr_info("Calibrating delay loop (skipped) preset value.. ");
	} else if (!lpj_reported && lpj_from_timer) {
		lpj = lpj_from_timer;
		pr_info("Calibrating delay loop (skipped), value calculated using timer frequency.. ");
	} else if ((lpj = calibrate_delay_is_known())) {
		;
	} else if ((lpj = calibrate_delay_direct()) != 0) {
		if (!lpj_reported)
			pr_info("Calibrating delay using timer specific routine.. ");
	} else {
		if (!lpj_reported)
			pr_info("Calibrating delay loop... ");
		lpj = calibrate_delay_converge();
	}
	per_cpu(cpu_lpj_cache, this_cpu) = lpj;
	if (!lpj_reported)
		pr_cont("%lu.%02lu BogoMIPS (lpj=%lu)\n", lpj / (500000 / HZ), (lpj / (5000 / HZ)) % 100, lpj);

	loops_per_jiffy = lpj;
	lpj_reported = true;
	calibration_delay_done();
}
