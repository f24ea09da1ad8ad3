// The log's "kernel" sysctl entries.
#include "internal.h"

#include <omvek/init.h>
#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/syslog.h>

// Who may read the log and see kernel pointers is the administrator's
// choice alone.
static int proc_dointvec_minmax_sysadmin(const sysctl_entry *table, int write, void *buffer,
					 size_t *lenp, loff_t *ppos)
{
	if (write && !capable(CAP_SYS_ADMIN))
		return -EPERM;
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

static const int ten_thousand = 10000;

const sysctl_entry printk_sysctls[PRINTK_SYSCTL_COUNT] = {
	{"printk", console_printk, sizeof(console_printk), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"printk_ratelimit", &printk_limit_state.interval, sizeof(int), 0644, 0, proc_dointvec_jiffies,
	 nullptr, nullptr, nullptr},
	{"printk_ratelimit_burst", &printk_limit_state.burst, sizeof(int), 0644, 0, proc_dointvec,
	 nullptr, nullptr, nullptr},
	{"printk_delay", &printk_delay_ms, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr,
	 SYSCTL_ZERO, (void *)&ten_thousand},
	{"printk_devkmsg", kmsg_write_policy_text, sizeof(kmsg_write_policy_text), 0644, 0,
	 devkmsg_sysctl_set_loglvl, nullptr, nullptr, nullptr},
	{"dmesg_restrict", &dmesg_restrict, sizeof(int), 0644, 0, proc_dointvec_minmax_sysadmin,
	 nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"kptr_restrict", &kptr_restrict, sizeof(int), 0644, 0, proc_dointvec_minmax_sysadmin, nullptr,
	 SYSCTL_ZERO, SYSCTL_TWO},
};

static int __init printk_sysctl_init(void)
{
	register_sysctl_init("kernel", printk_sysctls);
	return 0;
}
late_initcall(printk_sysctl_init);
