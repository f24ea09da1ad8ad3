// Test builds only: when the test runner boots the kernel (its "ktest"
// option, which is left for the first program as any unknown word), the
// log is printed without time stamps from the start-up calls on, so that
// the runner finds its "FAIL" and summary lines at the start of a line.
// Boots without "ktest" keep the default ("printk.time=1").
#include "../internal.h"

#include <omvek/cmdline.h>
#include <omvek/init.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>

namespace {

char scan[COMMAND_LINE_SIZE];

int __init ktest_log_plain(void)
{
	char *param, *val;
	char *args = skip_spaces(strcpy(scan, saved_command_line));

	while (*args) {
		args = next_arg(args, &param, &val);
		if (!val && !strcmp(param, "--"))
			break;
		if (!val && !strcmp(param, "ktest")) {
			printk_time = false;
			break;
		}
	}
	return 0;
}
early_initcall(ktest_log_plain);

} // namespace
