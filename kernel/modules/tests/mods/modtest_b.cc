// A test module that uses modtest_a's exports (one of them namespaced, and
// imported): its init fails with -EDOM unless the value it reads through
// them equals the parameter "expect".
#include <omvek/errno.h>
#include <omvek/module.h>
#include <omvek/moduleparam.h>
#include "modtest.h"

static int expect = 42;
module_param(expect, int, 0444);

static int modtest_b_init(void)
{
	if (modtest_a_ns_value() != modtest_a_value() + 1)
		return -EDOM;
	return modtest_a_value() == expect ? 0 : -EDOM;
}

static void modtest_b_exit(void)
{
}

MODULE_RECORD("modtest_b", modtest_b_init, modtest_b_exit);
MODULE_INFO(name, "modtest_b");
MODULE_INFO(intree, "Y");
MODULE_INFO(import_ns, "OTHER_NS");
MODULE_INFO(import_ns, "MODTEST_NS");
