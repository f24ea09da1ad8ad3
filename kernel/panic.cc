// Panic, taint and warnings.
//
// stand-in(kernel): other processors (stopping them, their backtraces, the NMI
// path), crash kernels (switching to a loaded one), the task, memory and timer
// reports of "panic_print", the "panic_sysctls" table and the debugfs
// "clear_warn_once" control; none of them exists yet.
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/sched.h>
#include <omvek/console.h>
#include <omvek/debug_locks.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/kmsg_dump.h>
#include <omvek/kstrtox.h>
#include <omvek/module.h>
#include <omvek/moduleparam.h>
#include <omvek/notifier.h>
#include <omvek/reboot.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/kdebug.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>

#define PANIC_TIMER_STEP 100	// milliseconds
#define PANIC_BLINK_SPD 18	// 3600 / 18: a blink every 200 ms

atomic_t panic_owner_cpu = ATOMIC_INIT(PANIC_CPU_INVALID);
int panic_timeout = 1;
int panic_on_oops = 1;
int panic_on_warn;
unsigned int warn_limit;
unsigned long panic_print;
int pause_on_oops;
int oops_all_cpu_backtrace;
bool crash_kexec_post_notifiers;
unsigned long panic_on_taint;
bool panic_on_taint_nousertaint;
int oops_in_progress;
ATOMIC_NOTIFIER_HEAD(panic_notifier_list);
long (*panic_blink)(int state);

// Report letters, in bit order: set, clear, recorded on a module too.
const taint_flag taint_flags[TAINT_FLAGS_COUNT] = {
	{'P', 'G', true},  {'F', ' ', true},  {'S', ' ', false}, {'R', ' ', false},
	{'M', ' ', false}, {'B', ' ', false}, {'U', ' ', false}, {'D', ' ', false},
	{'A', ' ', false}, {'W', ' ', false}, {'C', ' ', true},  {'I', ' ', false},
	{'O', ' ', true},  {'E', ' ', true},  {'L', ' ', false}, {'K', ' ', true},
	{'X', ' ', true},  {'T', ' ', true},  {'N', ' ', true},
};

static unsigned long tainted_mask;
static atomic_t warn_count = ATOMIC_INIT(0);

core_param(panic, panic_timeout, int, 0644);
core_param(panic_print, panic_print, ulong, 0644);
core_param(pause_on_oops, pause_on_oops, int, 0644);
core_param(panic_on_warn, panic_on_warn, int, 0644);
core_param(crash_kexec_post_notifiers, crash_kexec_post_notifiers, bool, 0644);

static int panic_this_cpu(void)
{
	return (int)raw_smp_processor_id();
}

static int panic_current_pid(void)
{
	return current->pid;
}

static long no_blink(int state)
{
	return 0;
}

// A processor that lost the race for the panic stops here for good.
static __noreturn void panic_smp_self_stop(void)
{
	halt_forever();
}

void panic_print_sys_info(bool console_flush)
{
	if (console_flush) {
		if (panic_print & PANIC_PRINT_ALL_PRINTK_MSG)
			console_flush_on_panic(1);
		return;
	}
	// stand-in(kernel): the task list, memory and timer reports
	// (PANIC_PRINT_TASK_INFO, PANIC_PRINT_MEM_INFO and
	// PANIC_PRINT_TIMER_INFO); their owners do not exist yet.
}

// Waits ms_total milliseconds (for ever when negative) in steps, blinking
// at the start and every 200 ms of counted time.
static void panic_wait(long long ms_total)
{
	long long i_next = 0;
	int state = 0;

	for (long long i = 0; ms_total < 0 || i < ms_total; i += PANIC_TIMER_STEP) {
		if (i >= i_next) {
			i += panic_blink(state ^= 1);
			i_next = i + 3600 / PANIC_BLINK_SPD;
		}
		mdelay(PANIC_TIMER_STEP);
	}
}

__noreturn void panic(const char *fmt, ...)
{
	static char buf[1024];
	va_list args;

	// A warning on the way down must not panic again.
	if (panic_on_warn)
		panic_on_warn = 0;

	local_irq_disable();

	int this_cpu = panic_this_cpu();
	int old_cpu = PANIC_CPU_INVALID;
	if (!atomic_try_cmpxchg(&panic_owner_cpu, &old_cpu, this_cpu) && old_cpu != this_cpu)
		panic_smp_self_stop();

	console_verbose();
	bust_spinlocks(1);
	va_start(args, fmt);
	int len = vscnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';

	pr_emerg("Kernel panic - not syncing: %s\n", buf);

	atomic_notifier_call_chain(&panic_notifier_list, 0, buf);
	panic_print_sys_info(false);
	kmsg_dump(KMSG_DUMP_PANIC);

	console_unblank();
	debug_locks_off();
	console_flush_on_panic(0);
	panic_print_sys_info(true);

	if (!panic_blink)
		panic_blink = no_blink;

	if (panic_timeout > 0) {
		pr_emerg("Rebooting in %d seconds..\n", panic_timeout);
		panic_wait((long long)panic_timeout * 1000);
	}
	if (panic_timeout != 0) {
		if (panic_reboot_mode != REBOOT_UNDEFINED)
			reboot_mode = panic_reboot_mode;
		emergency_restart();
	}

	pr_emerg("---[ end Kernel panic - not syncing: %s ]---\n", buf);

	// Nothing may scroll the report away now.
	WRITE_ONCE(log_suppress_all, 1);
	console_flush_on_panic(0);

	// stand-in(kernel/irq): interrupt controllers; interrupts stay
	// off until they are set up, so they are not enabled for the endless
	// wait.
	panic_wait(-1);
	panic_smp_self_stop();
}

// stand-in(arch/x86/kernel): stopping this processor from NMI context, which
// arrives with NMI handling; it never returns.
static __noreturn void nmi_panic_self_stop(entry_register_frame *regs)
{
	panic_smp_self_stop();
}

void nmi_panic(entry_register_frame *regs, const char *msg)
{
	int this_cpu = panic_this_cpu();
	int old_cpu = PANIC_CPU_INVALID;

	if (atomic_try_cmpxchg(&panic_owner_cpu, &old_cpu, this_cpu))
		panic("%s", msg);
	else if (old_cpu != this_cpu)
		nmi_panic_self_stop(regs);
}

void add_taint(unsigned int flag, int lockdep_ok)
{
	if (flag >= TAINT_FLAGS_COUNT)
		return;
	if (lockdep_ok == LOCKDEP_NOW_UNRELIABLE && debug_locks_off())
		pr_warn("Disabling lock debugging due to kernel taint\n");

	__atomic_fetch_or(&tainted_mask, 1UL << flag, __ATOMIC_SEQ_CST);

	// Cleared first, so that the panic path's own taints do not recurse.
	if (tainted_mask & panic_on_taint) {
		panic_on_taint = 0;
		panic("panic_on_taint set ...");
	}
}

bool test_taint(unsigned int flag)
{
	return flag < TAINT_FLAGS_COUNT && (READ_ONCE(tainted_mask) & (1UL << flag));
}

unsigned long get_taint(void)
{
	return READ_ONCE(tainted_mask);
}

const char *taint_mask_text(unsigned long mask, char *buf)
{
	if (!mask) {
		strscpy(buf, "Not tainted", TAINT_TEXT_SIZE);
		return buf;
	}
	char *s = buf + sprintf(buf, "Tainted: ");
	for (unsigned int i = 0; i < TAINT_FLAGS_COUNT; i++)
		*s++ = (mask & (1UL << i)) ? taint_flags[i].c_true : taint_flags[i].c_false;
	*s = 0;
	return buf;
}

const char *print_tainted(void)
{
	static char buf[TAINT_TEXT_SIZE];
	return taint_mask_text(READ_ONCE(tainted_mask), buf);
}

void check_panic_on_warn(const char *origin)
{
	if (panic_on_warn)
		panic("%s: panic_on_warn set ...\n", origin);

	unsigned int limit = READ_ONCE(warn_limit);
	if ((unsigned int)atomic_inc_return(&warn_count) >= limit && limit)
		panic("%s: system warned too often (kernel.warn_limit is %d)", origin, limit);
}

unsigned int warn_count_read(void)
{
	return atomic_read(&warn_count);
}

// With "pause_on_oops", one processor prints its oops while the others
// wait, and after an oops the printer pauses that many seconds.
static DEFINE_SPINLOCK(pause_on_oops_lock);
static bool pause_on_oops_flag;
static int pause_on_oops_counter;

static void do_oops_enter_exit(void)
{
	if (!pause_on_oops)
		return;

	unsigned long flags = _raw_spin_lock_irqsave(&pause_on_oops_lock);
	if (!pause_on_oops_flag) {
		// This processor may now print its oops.
		pause_on_oops_flag = true;
	} else if (!pause_on_oops_counter) {
		// This processor does the counting.
		pause_on_oops_counter = pause_on_oops;
		do {
			_raw_spin_unlock(&pause_on_oops_lock);
			mdelay(1000);
			_raw_spin_lock(&pause_on_oops_lock);
		} while (--pause_on_oops_counter);
		pause_on_oops_flag = false;
	} else {
		// Another processor counts: wait for it.
		while (pause_on_oops_counter) {
			_raw_spin_unlock(&pause_on_oops_lock);
			mdelay(1);
			_raw_spin_lock(&pause_on_oops_lock);
		}
	}
	_raw_spin_unlock_irqrestore(&pause_on_oops_lock, flags);
}

static void print_oops_end_marker(void)
{
	pr_warn("---[ end trace %016llx ]---\n", 0ULL);
}

bool oops_may_print(void)
{
	return !READ_ONCE(pause_on_oops_flag);
}

// The kernel can no longer be trusted: lock reports are switched off.
void oops_enter(void)
{
	debug_locks_off();
	do_oops_enter_exit();
	// stand-in(kernel): the backtrace of the other processors
	// ("oops_all_cpu_backtrace"); there are none yet.
}

void oops_exit(void)
{
	do_oops_enter_exit();
	print_oops_end_marker();
	kmsg_dump(KMSG_DUMP_OOPS);
}

void __warn_printk(const char *fmt, ...)
{
	va_list args;

	pr_warn("------------[ cut here ]------------\n");
	va_start(args, fmt);
	vprintk(fmt, args);
	va_end(args);
}

// The warning report: where, the message, the modules, the registers or the
// stack; then the taint of the site.
void __warn(const char *file, int line, void *caller, unsigned taint, entry_register_frame *regs,
	    warn_args *args)
{
	if (file)
		pr_warn("WARNING: CPU: %d PID: %d at %s:%d %pS\n", panic_this_cpu(),
			panic_current_pid(), file, line, caller);
	else
		pr_warn("WARNING: CPU: %d PID: %d at %pS\n", panic_this_cpu(), panic_current_pid(),
			caller);

	if (args)
		vprintk(args->fmt, args->args);

	print_modules();

	if (regs)
		show_regs(regs);
	check_panic_on_warn("kernel");
	if (!regs)
		dump_stack();

	print_oops_end_marker();
	add_taint(taint, LOCKDEP_STILL_OK);
}

// "oops=panic": every oops ends in a panic.
static int __init oops_setup(char *s)
{
	if (!s)
		return -EINVAL;
	if (!strcmp(s, "panic"))
		panic_on_oops = 1;
	return 0;
}
early_param("oops", oops_setup);

// "panic_on_taint=<hex mask>[,nousertaint]".
static int __init panic_on_taint_setup(char *s)
{
	if (!s)
		return -EINVAL;

	char *taint_str = strsep(&s, ",");
	unsigned long mask;
	if (kstrtoul(taint_str, 16, &mask))
		return -EINVAL;
	mask &= TAINT_FLAGS_MAX;
	if (!mask)
		return -EINVAL;
	panic_on_taint = mask;
	if (s && !strcmp(s, "nousertaint"))
		panic_on_taint_nousertaint = true;

	pr_info("panic_on_taint: bitmask=0x%lx nousertaint_mode=%s\n", panic_on_taint,
		panic_on_taint_nousertaint ? "enabled" : "disabled");
	return 0;
}
early_param("panic_on_taint", panic_on_taint_setup);
