// The start-up sequence: from the architecture's first C++ code to the
// initialisation calls and the first program.
#include <omvek/cgroup.h>
#include <omvek/proc_fs.h>
#include <omvek/sysctl.h>
#include <omvek/vmalloc.h>
#include <omvek/dcache.h>
#include <omvek/async.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/device.h>
#include <omvek/percpu.h>
#include <omvek/mman.h>
#include <omvek/initrd.h>
#include <asm/pgtable.h>
#include <omvek/jump_label.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include <omvek/memblock.h>
#include <omvek/slab.h>
#include <omvek/vmstat.h>
#include <omvek/radix-tree.h>
#include <omvek/maple_tree.h>
#include <omvek/irqdesc.h>
#include <omvek/mm.h>
#include <omvek/ktest.h>
#include <omvek/test_hooks.h>
#include <omvek/module.h>
#include <omvek/moduleparam.h>
#include <omvek/cmdline.h>
#include <omvek/console.h>
#include <omvek/fs.h>
#include <omvek/pagemap.h>
#include <omvek/random.h>
#include <asm/setup.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/processor.h>
#include <asm/traps.h>
#include <asm/text-patching.h>
#include <asm/pti.h>
#include <omvek/extable.h>
#include <omvek/preempt.h>
#include <omvek/irqflags.h>
#include <omvek/ktime.h>
#include <omvek/time.h>
#include <omvek/timer.h>
#include <omvek/tick.h>
#include <omvek/timekeeping.h>
#include <omvek/interrupt.h>
#include <omvek/sched/task.h>
#include <omvek/sched/signal.h>
#include <omvek/cred.h>
#include <omvek/kthread.h>
#include <omvek/workqueue.h>
#include <omvek/pid.h>
#include <omvek/completion.h>
#include <omvek/cpu.h>
#include <omvek/rcutree.h>
#include <omvek/smp.h>
#include <omvek/panic.h>
#include <omvek/err.h>
#include <omvek/kstrtox.h>
#include <omvek/file.h>
#include <omvek/fcntl.h>
#include <omvek/init_syscalls.h>
#include <omvek/binfmts.h>
#include <omvek/might_sleep.h>

char *saved_command_line;
int system_state = SYSTEM_BOOTING;
bool initcall_debug;

core_param(initcall_debug, initcall_debug, bool, 0644);

// The first program's argument and environment vectors; options that no
// one claims are passed on to it.
const char *init_argument_vector[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *init_environment[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=omvek", nullptr};

static char saved_command_line_buf[COMMAND_LINE_SIZE];
static char early_scan_buf[COMMAND_LINE_SIZE] __initdata;
// Parameters of type charp and the "console=" options point into it, so it
// is kept after start-up.
static char static_command_line[COMMAND_LINE_SIZE];

// Handlers registered as "name=" take the word "name=value" only: a bare
// "name" is not theirs (they all read the value), and goes on like any
// unclaimed word.
static bool setup_matches(const char *param, const char *val, const char *str)
{
	size_t n = strlen(str);
	if (n && str[n - 1] == '=') {
		if (!val)
			return false;
		char name[64];
		if (n > sizeof(name))
			return false;
		memcpy(name, str, n - 1);
		name[n - 1] = '\0';
		return parameq(param, name);
	}
	return parameq(param, str);
}

// The early options: only the early handlers run; everything else waits for
// the full parse.
static int __init do_early_param(char *param, char *val, const char *unused, void *arg)
{
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (p->early && setup_matches(param, val, p->str)) {
			if (p->setup_func(val) != 0)
				pr_warn("Malformed early option '%s'\n", param);
		}
	}
	return 0;
}

// Runs the early option handlers over a command line (the text is cut up).
void __init parse_early_options(char *cmdline)
{
	parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void __init parse_early_param(void)
{
	static bool done __initdata;
	if (done)
		return;
	strscpy(early_scan_buf, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(early_scan_buf);
	done = true;
}

// next_arg cut "name=value" at the "=": put it back for the environment.
// A quoted value ("name=\"v a l\"") lost its opening quote as well.
static void __init repair_env_string(char *param, char *val)
{
	if (!val)
		return;
	size_t len = strlen(param);
	if (val == param + len + 1) {
		val[-1] = '=';
	} else if (val == param + len + 2) {
		val[-2] = '=';
		memmove(val - 1, val, strlen(val) + 1);
	}
}

// A boot option handled by a function of its own; early ones ran already.
static bool __init checksetup(char *param, char *val)
{
	bool claimed = false;
	for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
		if (!setup_matches(param, val, p->str))
			continue;
		claimed = true;
		if (!p->early && p->setup_func(val) != 0)
			pr_warn("Malformed option '%s'\n", param);
	}
	return claimed;
}

// Appends to a null-terminated vector of at most max entries; one more
// than that does not fit and is dropped.
static void __init vector_append(const char **vec, unsigned int max, const char *s)
{
	unsigned int i;
	for (i = 0; vec[i]; i++)
		;
	if (i < max) {
		vec[i] = s;
		vec[i + 1] = nullptr;
	}
}

// Options no parameter claims: handled by their function, dropped when they
// name a component's parameter ("component.name"), otherwise passed to the
// first program, "name=value" in its environment (the last value of a name
// wins) and the rest as its arguments.
int __init unknown_bootoption(char *param, char *val, const char *unused, void *arg)
{
	size_t len = strlen(param);

	if (checksetup(param, val))
		return 0;
	if (strnchr(param, len, '.'))
		return 0;

	repair_env_string(param, val);
	if (val) {
		for (unsigned int i = 0; init_environment[i]; i++) {
			if (!strncmp(param, init_environment[i], len + 1)) {
				init_environment[i] = param;
				return 0;
			}
		}
		vector_append(init_environment, MAX_INIT_ENVS, param);
	} else {
		vector_append(init_argument_vector, MAX_INIT_ARGS, param);
	}
	return 0;
}

// Everything after "--" belongs to the first program's arguments.
int __init set_init_arg(char *param, char *val, const char *unused, void *arg)
{
	repair_env_string(param, val);
	vector_append(init_argument_vector, MAX_INIT_ARGS, param);
	return 0;
}

// Parameters of every level (-1) are set before the initialisation calls;
// those of a level are set again right before that level runs.
void __init parse_boot_params(char *cmdline)
{
	char *after_dashes = parse_args("Booting kernel", cmdline, __start___param,
					__stop___param - __start___param, -1, -1, nullptr,
					unknown_bootoption);
	if (!IS_ERR_OR_NULL(after_dashes))
		parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr,
			   set_init_arg);
}

// Blacklisted initcalls, newest first.
struct blacklist_entry {
	list_head next;
	char *buf;
};
static LIST_HEAD(blacklisted_initcalls);

static int __init initcall_blacklist(char *str)
{
	char *str_entry;
	if (!str)
		return 0;
	do {
		str_entry = strsep(&str, ",");
		if (str_entry) {
			pr_debug("blacklisting initcall %s\n", str_entry);
			blacklist_entry *entry = (blacklist_entry *)memblock_alloc(sizeof(*entry), 4);
			if (!entry)
				panic("%s: Failed to allocate %zu bytes\n", __func__, sizeof(*entry));
			size_t len = strlen(str_entry) + 1;
			entry->buf = (char *)memblock_alloc(len, 1);
			if (!entry->buf)
				panic("%s: Failed to allocate %zu bytes\n", __func__, len);
			strcpy(entry->buf, str_entry);
			list_add(&entry->next, &blacklisted_initcalls);
		}
	} while (str_entry);
	return 0;
}
__setup("initcall_blacklist=", initcall_blacklist);

bool __init initcall_blacklisted(initcall_t fn)
{
	if (list_empty(&blacklisted_initcalls))
		return false;
	char fn_name[512];
	snprintf(fn_name, sizeof(fn_name), "%ps", (void *)fn);
	char *blank = strchr(fn_name, ' ');
	if (blank)
		*blank = '\0';
	blacklist_entry *entry;
	list_for_each_entry(entry, &blacklisted_initcalls, next) {
		if (!strcmp(fn_name, entry->buf)) {
			pr_debug("initcall %s blacklisted\n", fn_name);
			return true;
		}
	}
	return false;
}

int __init do_one_initcall(initcall_t fn)
{
	unsigned int count = preempt_count_raw();
	int locks_held = 0;
	if constexpr (test_hooks)
		locks_held = this_cpu_read(spinlocks_held);
	// Interrupts stay off until the interrupt controllers are set up; only
	// an initcall that turns them off behind its caller's back is reported.
	bool irqs_were_enabled = !irqs_disabled();
	char msgbuf[64];

	if (initcall_blacklisted(fn))
		return -EPERM;

	ktime_t calltime = 0;
	if (initcall_debug) {
		printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)fn, 1);
		calltime = ktime_get();
	}
	int ret = fn();
	if (initcall_debug) {
		long long delta = ktime_get() - calltime;
		printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)fn, ret,
		       delta / 1000);
	}

	msgbuf[0] = 0;
	if (preempt_count_raw() != count) {
		strscpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		preempt_count_set(count);
	}
	// The test build's count of held spinlocks is put back like the
	// preemption count, so that one faulty initcall does not make every
	// later sleeping call a report.
	if constexpr (test_hooks)
		this_cpu_ptr_of(spinlocks_held)[0] = locks_held;
	if (irqs_were_enabled && irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		local_irq_enable();
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", (void *)fn, msgbuf);
	add_device_randomness(nullptr, 0);
	return ret;
}

static initcall_t *initcall_levels[] __initdata = {
#define INITCALL_LEVEL_START(n, name) __initcall##n##_start,
	INITCALL_LEVELS(INITCALL_LEVEL_START)
#undef INITCALL_LEVEL_START
	__initcall_end,
};

static void __init do_pre_smp_initcalls(void)
{
	for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(*fn);
}

static const char *initcall_level_names[] __initdata = {
#define INITCALL_LEVEL_NAME(n, name) name,
	INITCALL_LEVELS(INITCALL_LEVEL_NAME)
#undef INITCALL_LEVEL_NAME
};
static_assert(ARRAY_SIZE(initcall_level_names) == ARRAY_SIZE(initcall_levels) - 1);

static int __init ignore_unknown_bootoption(char *param, char *val, const char *doing, void *arg)
{
	return 0;
}

static void __init do_initcalls(void)
{
	static char level_command_line[COMMAND_LINE_SIZE] __initdata;

	for (unsigned int level = 0; level < ARRAY_SIZE(initcall_levels) - 1; level++) {
		strscpy(level_command_line, saved_command_line, COMMAND_LINE_SIZE);
		parse_args(initcall_level_names[level], level_command_line, __start___param,
			   __stop___param - __start___param, level, level, nullptr,
			   ignore_unknown_bootoption);
		for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
			do_one_initcall(*fn);
	}
}

// The first program: "/init" of the initial RAM file system unless
// "rdinit=" names another, and the program "init=" names.
static const char *ramdisk_execute_command = "/init";
static const char *execute_command;

static int __init init_setup(char *str)
{
	execute_command = str;
	// Words before "init=" were meant for the kernel, not the program.
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		init_argument_vector[i] = nullptr;
	return 1;
}
__setup("init=", init_setup);

static int __init rdinit_setup(char *str)
{
	ramdisk_execute_command = str;
	for (unsigned int i = 1; i < MAX_INIT_ARGS; i++)
		init_argument_vector[i] = nullptr;
	return 1;
}
__setup("rdinit=", rdinit_setup);

static bool rodata_enabled = true;

static int __init set_debug_rodata(char *str)
{
	return kstrtobool(str, &rodata_enabled) == 0 ? 1 : 0;
}
__setup("rodata=", set_debug_rodata);

// Test builds run their suites once start-up is done and end the QEMU run,
// unless "ktest_init" asks for the first program instead.
static bool ktest_init;

static int __init ktest_init_setup(char *)
{
	ktest_init = true;
	return 1;
}
__setup("ktest_init", ktest_init_setup);

static void run_kernel_tests(void)
{
	if constexpr (test_hooks) {
		if (ktest_init)
			return;
		unsigned int passed, failed;
		system_state = SYSTEM_RUNNING;
		ktest_run_all(&passed, &failed);
		pr_info("%u passed, %u failed\n", passed, failed);
		// QEMU's isa-debug-exit device ends the run.
		outb(failed ? 1 : 0, 0xf4);
	}
}

static DECLARE_COMPLETION(kthreadd_done);

// Descriptors 0, 1 and 2 of process 1, which its programs inherit.
static void __init console_on_rootfs(void)
{
	file *f = filp_open("/dev/console", O_RDWR, 0);
	if (IS_ERR(f)) {
		pr_err("Warning: unable to open an initial console.\n");
		return;
	}
	for (int i = 0; i < 3; i++)
		(void)init_dup(f);
	fput(f);
}

static void __init kernel_init_freeable(void)
{
	// stand-in(kernel/sched): waiting for the scheduler to be fully up.
	// From here allocations may sleep, reclaim and call the OOM killer.
	gfp_allowed_mask = __GFP_BITS_MASK;
	smp_prepare_cpus(setup_max_cpus);
	workqueue_init();
	kmem_cache_init_late();
	init_mm_internals();
	do_pre_smp_initcalls();
	smp_init();
	// stand-in(kernel/sched): the scheduler's SMP set-up, which would
	// widen process 1's affinity.
	workqueue_init_topology();
	driver_init();
	page_alloc_init_late();
	do_initcalls();
	wait_for_initramfs();
	console_on_rootfs();
	// Without a program in the initial RAM file system the root device
	// is mounted instead; process 1 still tries the program and reports
	// why it could not run.
	if (init_eaccess(ramdisk_execute_command) != 0) {
		// stand-in(block): mounting the root device that "root=" names.
	}
}

static int run_init_process(const char *init_filename)
{
	init_argument_vector[0] = init_filename;
	pr_info("Run %s as init process\n", init_filename);
	pr_debug("  with arguments:\n");
	for (const char *const *p = init_argument_vector; *p; p++)
		pr_debug("    %s\n", *p);
	pr_debug("  with environment:\n");
	for (const char *const *p = init_environment; *p; p++)
		pr_debug("    %s\n", *p);
	return kernel_execve(init_filename, init_argument_vector, init_environment);
}

static int try_to_run_init_process(const char *init_filename)
{
	int ret = run_init_process(init_filename);
	if (ret && ret != -ENOENT)
		pr_err("Starting init: %s exists but couldn't execute it (error %d)\n", init_filename, ret);
	return ret;
}

// Process 1: the rest of start-up, then the first program.
static int kernel_init(void *unused)
{
	wait_for_completion(&kthreadd_done);
	kernel_init_freeable();
	async_synchronize_full();
	// The in-kernel suites call init code, so they run before it is freed.
	run_kernel_tests();
	system_state = SYSTEM_FREEING_INITMEM;
	free_initmem();
	if (rodata_enabled) {
		flush_module_init_free_work();
		mark_rodata_ro();
	} else {
		pr_info("Kernel memory protection disabled.\n");
	}
	pti_finalize();
	system_state = SYSTEM_RUNNING;
	rcu_end_inkernel_boot();
	do_sysctl_args();

	if (ramdisk_execute_command) {
		int ret = run_init_process(ramdisk_execute_command);
		if (!ret)
			return 0;
		pr_err("Failed to execute %s (error %d)\n", ramdisk_execute_command, ret);
	}
	if (execute_command) {
		int ret = run_init_process(execute_command);
		if (!ret)
			return 0;
		panic("Requested init %s failed (error %d).", execute_command, ret);
	}
	if (!try_to_run_init_process("/sbin/init") || !try_to_run_init_process("/etc/init") ||
	    !try_to_run_init_process("/bin/init") || !try_to_run_init_process("/bin/sh"))
		return 0;
	panic("No working init found.  Try passing init= option to kernel. "
	      "See Omvek Documentation/admin-guide/init.rst for guidance.");
}

// Process 1 gets the first pid; the boot task becomes this processor's idle
// task.
static __noreturn void rest_init(void)
{
	rcu_scheduler_starting();
	pid_t pid = user_mode_thread(kernel_init, nullptr, CLONE_FS);
	if (pid < 0)
		panic("Failed to create process 1 (%d)", pid);
	{
		rcu_read_lock();
		task_struct *tsk = find_task_by_pid_ns(pid, &init_pid_ns);
		// stand-in(kernel/sched): pinning it to the boot processor
		// until the scheduler's SMP set-up.
		tsk->flags |= PF_NO_SETAFFINITY;
		rcu_read_unlock();
	}
	pid = kernel_thread(kthreadd, nullptr, nullptr, CLONE_FS | CLONE_FILES);
	rcu_read_lock();
	kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
	rcu_read_unlock();
	system_state = SYSTEM_SCHEDULING;
	complete(&kthreadd_done);
	schedule_preempt_disabled();
	cpu_startup_entry(CPUHP_ONLINE);
}

__init __noreturn void start_kernel(void)
{
	set_task_stack_end_magic(&init_task);
	pr_notice("%s", omvek_banner);

	// stand-in(drivers/acpi): ACPI tables and EFI in setup_arch, which so
	// far sets up the memory map and paging; the early options are parsed
	// after it.
	early_cpu_init();
	cgroup_init_early();
	char *command_line;
	setup_arch(&command_line);
	parse_early_param();

	strscpy(saved_command_line_buf, boot_command_line, COMMAND_LINE_SIZE);
	saved_command_line = saved_command_line_buf;
	pr_notice("Kernel command line: %s\n", saved_command_line);

	strscpy(static_command_line, boot_command_line, COMMAND_LINE_SIZE);
	parse_boot_params(static_command_line);
	jump_label_init();
	random_init_early(command_line);
	sort_main_extable();
	trap_init();
	setup_log_buf(0);
	mm_core_init();
	kmem_cache_init();
	vmalloc_init();
	(void)pcpu_setup_first_chunk();
	mmap_init();
	poking_init();
	setup_per_cpu_pageset();
	sched_init();
	rcu_init();
	call_function_init();
	radix_tree_init();
	maple_tree_init();
	early_irq_init();
	init_IRQ();
	tick_init();
	init_timers();
	hrtimers_init();
	softirq_init();
	workqueue_init_early();
	timekeeping_init();
	time_init();
	random_init();
	sched_clock_init();
	local_irq_enable();
	console_init();
	calibrate_delay();
	vfs_caches_init();
	pagecache_init();

	arch_cpu_finalize_init();

	pid_idr_init();
	cred_init();
	fork_init();
	proc_caches_init();
	signals_init();
	proc_root_init();
	cgroup_init();
	rest_init();
}
