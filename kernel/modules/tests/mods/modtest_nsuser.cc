// A test module that uses a namespaced export without importing its
// namespace: refused.
#include <omvek/module.h>
#include "modtest.h"

static int modtest_nsuser_init(void)
{
	return modtest_a_ns_value() > 0 ? 0 : -1;
}

static void modtest_nsuser_exit(void)
{
}

MODULE_RECORD("modtest_nsuser", modtest_nsuser_init, modtest_nsuser_exit);
MODULE_INFO(name, "modtest_nsuser");
MODULE_INFO(intree, "Y");
MODULE_INFO(import_ns, "OTHER_NS");
