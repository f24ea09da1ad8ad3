// Restart, halt and power-off: the reboot system call, the orderly paths
// that tell interested parties first, and the handler chains through which
// platforms restart or switch off the machine.
#include <omvek/reboot.h>
#include <omvek/pid.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kmsg_dump.h>
#include <omvek/mutex.h>
#include <omvek/notifier.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <asm/ptrace.h>

#undef pr_fmt
#define pr_fmt(fmt) "reboot: " fmt

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;
int C_A_D = 1;
struct pid *cad_pid;

static DEFINE_MUTEX(system_transition_mutex);
static BLOCKING_NOTIFIER_HEAD(reboot_notifier_list);
static BLOCKING_NOTIFIER_HEAD(power_off_prep_handler_list);
static BLOCKING_NOTIFIER_HEAD(restart_prep_handler_list);
static ATOMIC_NOTIFIER_HEAD(power_off_handler_list);
static ATOMIC_NOTIFIER_HEAD(restart_handler_list);

int register_reboot_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&reboot_notifier_list, nb);
}

int unregister_reboot_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&reboot_notifier_list, nb);
}

struct sys_off_handler {
	notifier_block nb;
	int (*sys_off_cb)(sys_off_data *data);
	void *cb_data;
	enum sys_off_mode mode;
	bool blocking;
	void *list;
};

// The platform's handler lives here: it must work before allocation does.
static sys_off_handler platform_sys_off_handler;

static int sys_off_notify(notifier_block *nb, unsigned long mode, void *cmd)
{
	sys_off_handler *h = container_of(nb, sys_off_handler, nb);
	sys_off_data data = {(int)mode, h->cb_data, (const char *)cmd};
	return h->sys_off_cb(&data);
}

sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
					  int (*callback)(sys_off_data *data), void *cb_data)
{
	sys_off_handler *h;
	if (priority == SYS_OFF_PRIO_PLATFORM) {
		h = &platform_sys_off_handler;
		if (h->cb_data || h->sys_off_cb)
			return (sys_off_handler *)ERR_PTR(-EBUSY);
	} else {
		h = (sys_off_handler *)kzalloc(sizeof(*h), system_state > SYSTEM_RUNNING ? GFP_ATOMIC : GFP_KERNEL);
		if (!h)
			return (sys_off_handler *)ERR_PTR(-ENOMEM);
	}
	switch (mode) {
	case SYS_OFF_MODE_POWER_OFF_PREPARE:
		h->list = &power_off_prep_handler_list;
		h->blocking = true;
		break;
	case SYS_OFF_MODE_POWER_OFF:
		h->list = &power_off_handler_list;
		break;
	case SYS_OFF_MODE_RESTART_PREPARE:
		h->list = &restart_prep_handler_list;
		h->blocking = true;
		break;
	case SYS_OFF_MODE_RESTART:
		h->list = &restart_handler_list;
		break;
	default:
		if (h != &platform_sys_off_handler)
			kfree(h);
		return (sys_off_handler *)ERR_PTR(-EINVAL);
	}
	h->nb.notifier_call = sys_off_notify;
	h->nb.priority = priority;
	h->sys_off_cb = callback;
	h->cb_data = cb_data;
	h->mode = mode;
	int err;
	if (priority == SYS_OFF_PRIO_DEFAULT)
		err = h->blocking ? blocking_notifier_chain_register((blocking_notifier_chain_head *)h->list, &h->nb)
				  : atomic_notifier_chain_register((atomic_notifier_chain_head *)h->list, &h->nb);
	else
		err = h->blocking ? blocking_notifier_chain_register_unique_prio(
					    (blocking_notifier_chain_head *)h->list, &h->nb)
				  : atomic_notifier_chain_register_unique_prio(
					    (atomic_notifier_chain_head *)h->list, &h->nb);
	if (err) {
		if (h == &platform_sys_off_handler)
			*h = {};
		else
			kfree(h);
		return (sys_off_handler *)ERR_PTR(err);
	}
	return h;
}

void unregister_sys_off_handler(sys_off_handler *h)
{
	if (IS_ERR_OR_NULL(h))
		return;
	if (h->blocking)
		blocking_notifier_chain_unregister((blocking_notifier_chain_head *)h->list, &h->nb);
	else
		atomic_notifier_chain_unregister((atomic_notifier_chain_head *)h->list, &h->nb);
	if (h == &platform_sys_off_handler)
		*h = {};
	else
		kfree(h);
}

static void (*platform_power_off_handler)(void);

static int platform_power_off_notify(sys_off_data *data)
{
	(void)data;
	platform_power_off_handler();
	return NOTIFY_DONE;
}

int register_platform_power_off(void (*power_off)(void))
{
	if (platform_power_off_handler)
		return -EBUSY;
	sys_off_handler *h = register_sys_off_handler(SYS_OFF_MODE_POWER_OFF, SYS_OFF_PRIO_PLATFORM,
						      platform_power_off_notify, nullptr);
	if (IS_ERR(h))
		return (int)PTR_ERR(h);
	platform_power_off_handler = power_off;
	return 0;
}

void unregister_platform_power_off(void (*power_off)(void))
{
	if (platform_power_off_handler && platform_power_off_handler == power_off) {
		unregister_sys_off_handler(&platform_sys_off_handler);
		platform_power_off_handler = nullptr;
	}
}

bool kernel_can_power_off(void)
{
	return READ_ONCE(power_off_handler_list.head) != nullptr;
}

void do_kernel_restart(const char *cmd)
{
	atomic_notifier_call_chain(&restart_handler_list, (unsigned long)reboot_mode, (void *)cmd);
}

void do_kernel_power_off(void)
{
	atomic_notifier_call_chain(&power_off_handler_list, SYS_OFF_MODE_POWER_OFF, nullptr);
}

void migrate_to_reboot_cpu(void)
{
	// stand-in(kernel): CPU hot-plug is not locked out and the caller is
	// not bound to the reboot processor; the architecture stops the
	// others.
}

// Common start of the orderly paths.
static void kernel_shutdown_prepare(unsigned long event, const char *cmd, int state)
{
	blocking_notifier_call_chain(&reboot_notifier_list, event, (void *)cmd);
	system_state = state;
	// stand-in(kernel): user-mode helpers are disabled here;
	// stand-in(drivers): devices are shut down (device_shutdown).
}

void kernel_restart(const char *cmd)
{
	kernel_shutdown_prepare(SYS_RESTART, cmd, SYSTEM_RESTART);
	blocking_notifier_call_chain(&restart_prep_handler_list, (unsigned long)reboot_mode, (void *)cmd);
	migrate_to_reboot_cpu();
	// stand-in(drivers): core services shutdown (syscore_shutdown).
	if (!cmd)
		pr_emerg("Restarting system\n");
	else
		pr_emerg("Restarting system with command '%s'\n", cmd);
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_restart(cmd);
}

void kernel_halt(void)
{
	kernel_shutdown_prepare(SYS_HALT, nullptr, SYSTEM_HALT);
	migrate_to_reboot_cpu();
	pr_emerg("System halted\n");
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_halt();
}

void kernel_power_off(void)
{
	kernel_shutdown_prepare(SYS_POWER_OFF, nullptr, SYSTEM_POWER_OFF);
	blocking_notifier_call_chain(&power_off_prep_handler_list, SYS_OFF_MODE_POWER_OFF_PREPARE, nullptr);
	migrate_to_reboot_cpu();
	pr_emerg("Power down\n");
	kmsg_dump(KMSG_DUMP_SHUTDOWN);
	machine_power_off();
}

// Saves the log for the dumpers, then restarts without notifiers or device
// shutdown.
void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}

long __ia32_sys_reboot(entry_register_frame *regs)
{
	u32 magic1 = (u32)regs->bx, magic2 = (u32)regs->cx, cmd = (u32)regs->dx;
	pid_namespace *pid_ns = task_active_pid_ns(current);
	if (!ns_capable(pid_ns->user_ns, CAP_SYS_BOOT))
		return -EPERM;
	if (magic1 != LINUX_REBOOT_MAGIC1 ||
	    (magic2 != LINUX_REBOOT_MAGIC2 && magic2 != LINUX_REBOOT_MAGIC2A && magic2 != LINUX_REBOOT_MAGIC2B &&
	     magic2 != LINUX_REBOOT_MAGIC2C))
		return -EINVAL;
	// Inside a PID namespace a reboot ends the namespace instead.
	if (long r = reboot_pid_ns(pid_ns, (int)cmd))
		return r;
	if (cmd == LINUX_REBOOT_CMD_POWER_OFF && !kernel_can_power_off())
		cmd = LINUX_REBOOT_CMD_HALT;
	long ret = 0;
	mutex_lock(&system_transition_mutex);
	switch (cmd) {
	case LINUX_REBOOT_CMD_RESTART:
		kernel_restart(nullptr);
		break;
	case LINUX_REBOOT_CMD_CAD_ON:
		C_A_D = 1;
		break;
	case LINUX_REBOOT_CMD_CAD_OFF:
		C_A_D = 0;
		break;
	case LINUX_REBOOT_CMD_HALT:
		kernel_halt();
		mutex_unlock(&system_transition_mutex);
		do_exit(0);
	case LINUX_REBOOT_CMD_POWER_OFF:
		kernel_power_off();
		mutex_unlock(&system_transition_mutex);
		do_exit(0);
	case LINUX_REBOOT_CMD_RESTART2: {
		char buf[256];
		if (strncpy_from_user(buf, (const char __user *)regs->si, sizeof(buf) - 1) < 0) {
			ret = -EFAULT;
			break;
		}
		buf[sizeof(buf) - 1] = '\0';
		kernel_restart(buf);
		break;
	}
	// stand-in(kernel): LINUX_REBOOT_CMD_KEXEC switches to a loaded
	// kernel once kexec exists; it is refused like an unknown command.
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&system_transition_mutex);
	return ret;
}
