// The log readers: syslog(2), /proc/kmsg and /dev/kmsg.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

struct file_ops_table;
struct sysctl_entry;

// The actions of syslog(2) and of /proc/kmsg.
#define SYSLOG_ACTION_CLOSE 0
#define SYSLOG_ACTION_OPEN 1
#define SYSLOG_ACTION_READ 2		// destructive, waits for data
#define SYSLOG_ACTION_READ_ALL 3	// every record since the clear point
#define SYSLOG_ACTION_READ_CLEAR 4	// as 3, then clear what was returned
#define SYSLOG_ACTION_CLEAR 5
#define SYSLOG_ACTION_CONSOLE_OFF 6
#define SYSLOG_ACTION_CONSOLE_ON 7
#define SYSLOG_ACTION_CONSOLE_LEVEL 8
#define SYSLOG_ACTION_SIZE_UNREAD 9
#define SYSLOG_ACTION_SIZE_BUFFER 10

// Who asks: a syslog(2) caller, or the /proc/kmsg file (checked at open).
#define SYSLOG_FROM_READER 0
#define SYSLOG_FROM_PROC 1

// 1: reading the log needs CAP_SYSLOG (sysctl "dmesg_restrict").
extern int dmesg_restrict;

// /dev/kmsg write policy: 0 rate-limited, or these bits; "printk.devkmsg="
// locks the policy against the sysctl.
#define DEVKMSG_LOG_MASK_ON (1 << 0)
#define DEVKMSG_LOG_MASK_OFF (1 << 1)
#define DEVKMSG_LOG_MASK_LOCK (1 << 2)
extern unsigned int kmsg_write_policy;
// "ratelimit", "on" or "off": the text of the sysctl "printk_devkmsg".
extern char kmsg_write_policy_text[10];

// Bytes copied, a count, 0 or a negative error; buf is a user address.
[[nodiscard]] int do_syslog(int type, char __user *buf, int len, int source);
// 0 or -EPERM: whether the current task may take the action.
[[nodiscard]] int check_syslog_permissions(int type, int source);

// The character device (1, 11): one structured record per read.
extern const file_ops_table devkmsg_file_ops;
// The operations of /proc/kmsg.
extern const file_ops_table kmsg_proc_ops;

// The handler of the sysctl "printk_devkmsg" (data: kmsg_write_policy_text).
int devkmsg_sysctl_set_loglvl(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			      loff_t *ppos);
