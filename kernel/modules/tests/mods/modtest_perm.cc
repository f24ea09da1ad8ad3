// A test module with an init function and no exit function: it cannot be
// removed. Built without "intree", so loading it taints the kernel.
#include <omvek/module.h>

static int modtest_perm_init(void)
{
	return 0;
}

MODULE_RECORD("modtest_perm", modtest_perm_init, nullptr);
MODULE_INFO(name, "modtest_perm");
