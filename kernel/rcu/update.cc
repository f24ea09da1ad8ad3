// Update-side controls shared by the RCU flavours: whether grace periods
// are expedited or normal, the end of the in-kernel boot, and the stall
// warning settings of the "rcupdate" parameters.
#include <omvek/rcupdate.h>
#include <omvek/rcutree.h>
#include <omvek/atomic.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/init.h>
#include <omvek/moduleparam.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "rcupdate."

int rcu_expedited;
module_param(rcu_expedited, int, 0444);
int rcu_normal;
module_param(rcu_normal, int, 0444);
static int rcu_normal_after_boot;
module_param(rcu_normal_after_boot, int, 0444);

int rcu_cpu_stall_timeout = CONFIG_RCU_CPU_STALL_TIMEOUT;
module_param(rcu_cpu_stall_timeout, int, 0644);
int rcu_exp_cpu_stall_timeout;
module_param(rcu_exp_cpu_stall_timeout, int, 0644);
int rcu_cpu_stall_suppress;
module_param(rcu_cpu_stall_suppress, int, 0644);
int rcu_cpu_stall_suppress_at_boot;
module_param(rcu_cpu_stall_suppress_at_boot, int, 0444);
static int rcu_cpu_stall_ftrace_dump;
module_param(rcu_cpu_stall_ftrace_dump, int, 0644);

// Every grace period is expedited until the in-kernel boot has ended.
static atomic_t rcu_expedited_nesting = ATOMIC_INIT(1);
static bool rcu_boot_ended;

bool rcu_gp_is_normal(void)
{
	return READ_ONCE(rcu_normal) && rcu_scheduler_active != RCU_SCHEDULER_INIT;
}

bool rcu_gp_is_expedited(void)
{
	return rcu_expedited || atomic_read(&rcu_expedited_nesting);
}

void rcu_expedite_gp(void)
{
	atomic_inc(&rcu_expedited_nesting);
}

void rcu_unexpedite_gp(void)
{
	atomic_dec(&rcu_expedited_nesting);
}

bool rcu_inkernel_boot_has_ended(void)
{
	return READ_ONCE(rcu_boot_ended);
}

void rcu_end_inkernel_boot(void)
{
	rcu_unexpedite_gp();
	if (rcu_normal_after_boot)
		WRITE_ONCE(rcu_normal, 1);
	WRITE_ONCE(rcu_boot_ended, true);
}

bool rcu_stall_is_suppressed(void)
{
	if (READ_ONCE(rcu_cpu_stall_suppress_at_boot) && !rcu_inkernel_boot_has_ended())
		return true;
	return READ_ONCE(rcu_cpu_stall_suppress) != 0;
}

int rcu_jiffies_till_stall_check(void)
{
	int till_stall_check = READ_ONCE(rcu_cpu_stall_timeout);
	// The value is clamped, and the clamped value kept, every time it is used.
	if (till_stall_check < 3) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 3);
		till_stall_check = 3;
	} else if (till_stall_check > 300) {
		WRITE_ONCE(rcu_cpu_stall_timeout, 300);
		till_stall_check = 300;
	}
	return till_stall_check * HZ;
}

static int __init rcupdate_announce(void)
{
	if (rcu_normal)
		pr_info("\tNo expedited grace period (rcu_normal).\n");
	else if (rcu_normal_after_boot)
		pr_info("\tNo expedited grace period (rcu_normal_after_boot).\n");
	else if (rcu_expedited)
		pr_info("\tAll grace periods are expedited (rcu_expedited).\n");
	if (rcu_cpu_stall_suppress)
		pr_info("\tRCU CPU stall warnings suppressed (rcu_cpu_stall_suppress).\n");
	if (rcu_cpu_stall_timeout != CONFIG_RCU_CPU_STALL_TIMEOUT)
		pr_info("\tRCU CPU stall warnings timeout set to %d (rcu_cpu_stall_timeout).\n", rcu_cpu_stall_timeout);
	(void)rcu_cpu_stall_ftrace_dump;
	return 0;
}
early_initcall(rcupdate_announce);
