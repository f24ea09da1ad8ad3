// The start-up sequence: from the architecture's first C++ code to the
// initialisation calls and the first program.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/string.h>
#include <omvek/sprintf.h>
#include <omvek/memblock.h>
#include <omvek/ktest.h>
#include <asm/setup.h>
#include <asm/io.h>

extern "C" {
extern const char omvek_banner[];
extern const obs_kernel_param __setup_start[], __setup_end[];
extern initcall_t __initcall_start[], __initcall0_start[], __initcall1_start[], __initcall2_start[],
	__initcall3_start[], __initcall4_start[], __initcall5_start[], __initcall6_start[],
	__initcall7_start[], __initcall_end[];
}

char *saved_command_line;
int system_state = SYSTEM_BOOTING;
bool initcall_debug;

// The first program's argument and environment vectors; options that no
// one claims are passed on to it.
#define MAX_INIT_ARGS 32
#define MAX_INIT_ENVS 32
const char *init_argument_vector[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char *init_environment[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=omvek", nullptr};

static char saved_command_line_buf[COMMAND_LINE_SIZE];
static char early_scan_buf[COMMAND_LINE_SIZE] __initdata;

// "-" and "_" are the same character in option names.
static bool parameq(const char *a, const char *b)
{
	for (; *a || *b; a++, b++) {
		char ca = *a == '-' ? '_' : *a, cb = *b == '-' ? '_' : *b;
		if (ca != cb)
			return false;
	}
	return true;
}

// Handlers registered as "name=" take the word "name=value".
static bool setup_matches(const char *param, const char *str)
{
	size_t n = strlen(str);
	if (n && str[n - 1] == '=') {
		char name[64];
		if (n > sizeof(name))
			return false;
		memcpy(name, str, n - 1);
		name[n - 1] = '\0';
		return parameq(param, name);
	}
	return parameq(param, str);
}

// Splits off the next word of a command line: "param=value" or "param",
// where double quotes may enclose blanks. The word is cut in place.
static char *next_word(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false;

	while (*args == ' ' || *args == '\t' || *args == '\n')
		args++;
	if (*args == '"') {
		args++;
		in_quote = true;
	}
	for (i = 0; args[i]; i++) {
		if ((args[i] == ' ' || args[i] == '\t' || args[i] == '\n') && !in_quote)
			break;
		if (!equals && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}
	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (args[i] == '"' || (i && args[i - 1] == '"' && !equals))
		args[i - 1] = '\0';
	char *next = args + i;
	if (*next) {
		*next = '\0';
		next++;
	}
	return next;
}

// Runs the early option handlers over a command line (the text is cut up).
// Still missing: typed parameters and module parameters; the generic parser
// arrives with the kernel-parameter code.
extern "C" void __init parse_early_options(char *cmdline)
{
	char *param, *val;
	while (*cmdline) {
		cmdline = next_word(cmdline, &param, &val);
		if (!strcmp(param, "--"))
			break;
		for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
			if (p->early && setup_matches(param, p->str)) {
				if (p->setup_func(val) != 0)
					pr_warn("Malformed early option '%s'\n", param);
			}
		}
	}
}

extern "C" void __init parse_early_param(void)
{
	static bool done __initdata;
	if (done)
		return;
	strscpy(early_scan_buf, boot_command_line, COMMAND_LINE_SIZE);
	parse_early_options(early_scan_buf);
	done = true;
}

// Non-early handlers claim their words; the rest go to the first program:
// words with "=" into its environment, the others into its arguments.
static void __init parse_late_options(char *cmdline)
{
	char *param, *val;
	unsigned int argc = 1, envc = 2;
	bool after_dashes = false;

	while (*cmdline) {
		cmdline = next_word(cmdline, &param, &val);
		if (!after_dashes && !strcmp(param, "--") && !val) {
			after_dashes = true;
			continue;
		}
		bool claimed = false;
		if (!after_dashes) {
			for (const obs_kernel_param *p = __setup_start; p < __setup_end; p++) {
				if (setup_matches(param, p->str)) {
					claimed = true;
					if (!p->early && p->setup_func(val) != 0)
						pr_warn("Malformed option '%s'\n", param);
				}
			}
		}
		if (claimed || (!after_dashes && strchr(param, '.')))
			continue;
		if (val) {
			val[-1] = '=';
			if (envc < MAX_INIT_ENVS)
				init_environment[envc++] = param;
		} else if (argc < MAX_INIT_ARGS) {
			init_argument_vector[argc++] = param;
		}
	}
	init_argument_vector[argc] = nullptr;
	init_environment[envc] = nullptr;
}

static int __init set_initcall_debug(char *val)
{
	initcall_debug = true;
	return 0;
}
__setup("initcall_debug", set_initcall_debug);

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

extern "C" bool __init initcall_blacklisted(initcall_t fn)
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

static inline bool irqs_disabled(void)
{
	unsigned long flags;
	__asm__ __volatile__("pushfl; popl %0" : "=r"(flags));
	return !(flags & 0x200);
}

// Still missing: the per-CPU preemption count and the monotonic clock;
// until the scheduler and timekeeping exist the count is this variable and
// initcall times read as 0.
static unsigned int boot_preempt_count;
static inline unsigned int preempt_count(void) { return boot_preempt_count; }
static inline long long ktime_get_ns(void) { return 0; }

extern "C" int __init do_one_initcall(initcall_t fn)
{
	unsigned int count = preempt_count();
	// Interrupts stay off until the interrupt controllers are set up; only
	// an initcall that turns them off behind its caller's back is reported.
	bool irqs_were_enabled = !irqs_disabled();
	char msgbuf[64];

	if (initcall_blacklisted(fn))
		return -EPERM;

	long long calltime = 0;
	if (initcall_debug) {
		printk(KERN_DEBUG "calling  %pS @ %i\n", (void *)fn, 1);
		calltime = ktime_get_ns();
	}
	int ret = fn();
	if (initcall_debug) {
		long long delta = ktime_get_ns() - calltime;
		printk(KERN_DEBUG "initcall %pS returned %d after %lld usecs\n", (void *)fn, ret,
		       delta / 1000);
	}

	msgbuf[0] = 0;
	if ((preempt_count() & ~0x80000000u) != (count & ~0x80000000u)) {
		strscpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
		boot_preempt_count = (count & ~0x80000000u) | (preempt_count() & 0x80000000u);
	}
	if (irqs_were_enabled && irqs_disabled()) {
		strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
		__asm__ __volatile__("sti");
	}
	WARN(msgbuf[0], "initcall %pS returned with %s\n", (void *)fn, msgbuf);
	// Still missing: mixing latent entropy into the random pool.
	return ret;
}

static initcall_t *initcall_levels[] __initdata = {
	__initcall0_start, __initcall1_start, __initcall2_start, __initcall3_start,
	__initcall4_start, __initcall5_start, __initcall6_start, __initcall7_start,
	__initcall_end,
};

static void __init do_pre_smp_initcalls(void)
{
	for (initcall_t *fn = __initcall_start; fn < __initcall0_start; fn++)
		do_one_initcall(*fn);
}

static void __init do_initcalls(void)
{
	for (unsigned int level = 0; level < ARRAY_SIZE(initcall_levels) - 1; level++)
		for (initcall_t *fn = initcall_levels[level]; fn < initcall_levels[level + 1]; fn++)
			do_one_initcall(*fn);
}

static __noreturn void halt_forever(void)
{
	for (;;)
		__asm__ __volatile__("cli; hlt");
}

// Test builds run their suites once start-up is done and end the QEMU run.
extern "C" __attribute__((weak)) int ktest_run_all(unsigned int *passed, unsigned int *failed);

static void run_kernel_tests(void)
{
	if (!ktest_run_all)
		return;
	unsigned int passed, failed;
	ktest_run_all(&passed, &failed);
	pr_info("%u passed, %u failed\n", passed, failed);
	// QEMU's isa-debug-exit device ends the run.
	outb(failed ? 1 : 0, 0xf4);
}

// Still missing: process 1 and kthreadd. Until the scheduler exists the boot
// processor runs the initialisation calls itself and then stops.
static __noreturn void rest_init(void)
{
	system_state = SYSTEM_SCHEDULING;
	do_pre_smp_initcalls();
	do_initcalls();
	system_state = SYSTEM_RUNNING;
	run_kernel_tests();
	pr_info("Nothing to run as init yet: halting.\n");
	halt_forever();
}

extern "C" __init __noreturn void start_kernel(void)
{
	pr_notice("%s", omvek_banner);

	// Still missing: setup_arch with the memory map, ACPI, paging and EFI;
	// the early options are parsed here until it exists.
	parse_early_param();

	strscpy(saved_command_line_buf, boot_command_line, COMMAND_LINE_SIZE);
	saved_command_line = saved_command_line_buf;
	pr_notice("Kernel command line: %s\n", saved_command_line);

	static char late_scan_buf[COMMAND_LINE_SIZE] __initdata;
	strscpy(late_scan_buf, boot_command_line, COMMAND_LINE_SIZE);
	parse_late_options(late_scan_buf);

	rest_init();
}
