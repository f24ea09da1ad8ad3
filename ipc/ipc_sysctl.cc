// The System V IPC limits under /proc/sys/kernel. Each entry names a field
// of the initial namespace; the handlers redirect it to the same field of
// the caller's IPC namespace, so every namespace has its own limits.
#include <omvek/ipc.h>
#include <omvek/ipc_namespace.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/sysctl.h>

// The entry with its data moved from the initial namespace to the
// caller's.
static sysctl_entry ipc_entry_for_current(const sysctl_entry *table)
{
	sysctl_entry e = *table;
	ipc_namespace *ns = current_ipc_ns();
	e.data = (char *)ns + ((char *)table->data - (char *)&init_ipc_ns);
	return e;
}

static int proc_ipc_dointvec_minmax(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
				    loff_t *ppos)
{
	sysctl_entry e = ipc_entry_for_current(table);
	return proc_dointvec_minmax(&e, write, buffer, lenp, ppos);
}

static int proc_ipc_doulongvec_minmax(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
				      loff_t *ppos)
{
	sysctl_entry e = ipc_entry_for_current(table);
	return proc_doulongvec_minmax(&e, write, buffer, lenp, ppos);
}

// After any successful access that leaves the switch on, the segments of
// exited creators without attaches go.
static int proc_ipc_dointvec_minmax_orphans(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
					    loff_t *ppos)
{
	sysctl_entry e = ipc_entry_for_current(table);
	int err = proc_dointvec_minmax(&e, write, buffer, lenp, ppos);
	if (err < 0)
		return err;
	ipc_namespace *ns = current_ipc_ns();
	if (ns->shm_rmid_forced)
		shm_destroy_orphaned(ns);
	return err;
}

// Kept for old tools: reads 0, writes change nothing.
static int proc_ipc_auto_msgmni(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	static bool warned;
	int dummy = 0;
	sysctl_entry e = *table;
	e.data = &dummy;
	if (write && !warned) {
		warned = true;
		pr_info("writing to auto_msgmni has no effect");
	}
	return proc_dointvec_minmax(&e, write, buffer, lenp, ppos);
}

// The four semaphore limits; the arrays limit must stay within the largest
// number of objects, and only it is put back when a write is refused.
static int proc_ipc_sem_dointvec(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_entry e = ipc_entry_for_current(table);
	int *sem = (int *)e.data;
	int semmni = sem[3];
	int ret = proc_dointvec(&e, write, buffer, lenp, ppos);
	if (write && !ret && (sem[3] < 0 || sem[3] > ipc_mni))
		ret = -ERANGE;
	if (write && ret)
		sem[3] = semmni;
	return ret;
}

static sysctl_entry ipc_sysctls[] = {
	{"shmmax", &init_ipc_ns.shm_ctlmax, sizeof(init_ipc_ns.shm_ctlmax), 0644, 0, proc_ipc_doulongvec_minmax,
	 nullptr, nullptr, nullptr},
	{"shmall", &init_ipc_ns.shm_ctlall, sizeof(init_ipc_ns.shm_ctlall), 0644, 0, proc_ipc_doulongvec_minmax,
	 nullptr, nullptr, nullptr},
	{"shmmni", &init_ipc_ns.shm_ctlmni, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 &ipc_mni},
	{"shm_rmid_forced", &init_ipc_ns.shm_rmid_forced, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax_orphans,
	 nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"msgmax", &init_ipc_ns.msg_ctlmax, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_INT_MAX},
	{"msgmni", &init_ipc_ns.msg_ctlmni, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 &ipc_mni},
	{"auto_msgmni", nullptr, sizeof(int), 0644, 0, proc_ipc_auto_msgmni, nullptr, SYSCTL_ZERO, SYSCTL_ONE},
	{"msgmnb", &init_ipc_ns.msg_ctlmnb, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_INT_MAX},
	{"sem", &init_ipc_ns.sem_ctls, 4 * sizeof(int), 0644, 0, proc_ipc_sem_dointvec, nullptr, nullptr, nullptr},
};

// Bounds of the POSIX queue limits.
static const int msg_max_limit_min = 1;
static const int msg_max_limit_max = 65536;
static const int msg_maxsize_limit_min = 128;
static const int msg_maxsize_limit_max = 16777216;

static int proc_ipc_dointvec(const sysctl_entry *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
	sysctl_entry e = ipc_entry_for_current(table);
	return proc_dointvec(&e, write, buffer, lenp, ppos);
}

static sysctl_entry mq_sysctls[] = {
	{"queues_max", &init_ipc_ns.mq_queues_max, sizeof(int), 0644, 0, proc_ipc_dointvec, nullptr, nullptr,
	 nullptr},
	{"msg_max", &init_ipc_ns.mq_msg_max, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax, nullptr,
	 (void *)&msg_max_limit_min, (void *)&msg_max_limit_max},
	{"msgsize_max", &init_ipc_ns.mq_msgsize_max, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax, nullptr,
	 (void *)&msg_maxsize_limit_min, (void *)&msg_maxsize_limit_max},
	{"msg_default", &init_ipc_ns.mq_msg_default, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax, nullptr,
	 (void *)&msg_max_limit_min, (void *)&msg_max_limit_max},
	{"msgsize_default", &init_ipc_ns.mq_msgsize_default, sizeof(int), 0644, 0, proc_ipc_dointvec_minmax,
	 nullptr, (void *)&msg_maxsize_limit_min, (void *)&msg_maxsize_limit_max},
};

static int __init ipc_sysctl_init(void)
{
	if (!register_sysctl("kernel", ipc_sysctls)) {
		pr_warn("ipc sysctl registration failed\n");
		return -ENOMEM;
	}
	if (!register_sysctl("fs/mqueue", mq_sysctls)) {
		pr_warn("sysctl registration failed\n");
		return -ENOMEM;
	}
	return 0;
}
device_initcall(ipc_sysctl_init);
