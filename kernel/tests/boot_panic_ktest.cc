// Start-up ends the kernel on request, for the boot tests: "ktest_panic="
// names what to do once the initialisation calls ran ("panic", "oops",
// "warn", "taint"). The "ktest_param." options are module-style parameters
// whose values the panic message shows.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/string.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "ktest_param."
#include <omvek/moduleparam.h>

namespace {

char *ktest_panic;
int number;
char *name;
int list[2];
unsigned int list_count;

} // namespace

core_param(ktest_panic, ktest_panic, charp, 0444);
module_param(number, int, 0444);
module_param(name, charp, 0444);
module_param_array(list, int, &list_count, 0444);

namespace {

// Output that shows how the log joins continuations and cuts long records.
void show_log_forms(void)
{
	static char line[1101];

	pr_info("ktest_panic: cont");
	pr_cont(" joined\n");
	memset(line, 'x', 1100);
	line[1100] = 0;
	printk(KERN_DEFAULT "%s\n", line);
}

int __init ktest_panic_init(void)
{
	if (!ktest_panic)
		return 0;

	show_log_forms();
	if (!strcmp(ktest_panic, "oops"))
		BUG();
	if (!strcmp(ktest_panic, "warn"))
		WARN(1, "ktest_panic: warning\n");
	if (!strcmp(ktest_panic, "taint")) {
		add_taint(TAINT_WARN, LOCKDEP_STILL_OK);
		add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
		pr_info("ktest_panic: %s\n", print_tainted());
	}
	panic("ktest_panic: %s number=%d name=%s list=%d,%d (%u)\n", ktest_panic, number,
	      name ?: "(none)", list[0], list[1], list_count);
}
late_initcall(ktest_panic_init);

} // namespace
