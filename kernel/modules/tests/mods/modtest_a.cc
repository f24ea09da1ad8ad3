// A test module: its init reports through its return value (the parameter
// "init_ret", after checking that the loader holds one reference on it
// while init runs)
// and it exports a function another module uses.
#include <omvek/errno.h>
#include <omvek/export.h>
#include <omvek/module.h>
#include <omvek/moduleparam.h>
#include <asm/extable.h>
#include "modtest.h"

static int init_ret;
module_param(init_ret, int, 0444);
static int value = 42;
module_param(value, int, 0444);

int modtest_a_value(void)
{
	return value;
}
EXPORT_SYMBOL(modtest_a_value);

int modtest_a_ns_value(void)
{
	return value + 1;
}
EXPORT_SYMBOL_NS(modtest_a_ns_value, "MODTEST_NS");

int modtest_a_probe(const int *addr)
{
	int val = 0;
	asm volatile("1:	movl (%[addr]), %[val]\n"
		     "	jmp 3f\n"
		     "2:	movl $-14, %[val]\n"
		     "3:\n" _ASM_EXTABLE(1b, 2b)
		     : [val] "+r"(val)
		     : [addr] "r"(addr)
		     : "memory");
	return val;
}
EXPORT_SYMBOL(modtest_a_probe);

static int modtest_a_init(void)
{
	if (module_refcount(THIS_MODULE) != 1)
		return -EPROTO;
	return init_ret;
}

static void modtest_a_exit(void)
{
}

MODULE_RECORD("modtest_a", modtest_a_init, modtest_a_exit);
MODULE_INFO(name, "modtest_a");
MODULE_INFO(version, "1.0");
MODULE_INFO(intree, "Y");
