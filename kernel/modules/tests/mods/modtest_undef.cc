// A test module that refers to a symbol nobody exports.
#include <omvek/module.h>
#include "modtest.h"

static int modtest_undef_init(void)
{
	return modtest_missing();
}

MODULE_RECORD("modtest_undef", modtest_undef_init, nullptr);
MODULE_INFO(name, "modtest_undef");
MODULE_INFO(intree, "Y");
