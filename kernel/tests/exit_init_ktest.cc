// Start-up ends process 1 on request, for the boot tests: with
// "ktest_init_exit=N" the last initialisation call makes process 1 exit as
// exit_group(N) would, which must panic naming the wait status.
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/sched/task.h>
#include <omvek/kstrtox.h>

namespace {

int init_exit_code = -1;

int __init init_exit_setup(char *value)
{
	int code;
	if (kstrtoint(value, 0, &code) == 0)
		init_exit_code = code;
	return 0;
}
__setup("ktest_init_exit=", init_exit_setup);

int __init ktest_init_exit(void)
{
	if (init_exit_code < 0)
		return 0;
	__ia32_sys_exit_group(init_exit_code);
}
late_initcall_sync(ktest_init_exit);

} // namespace
