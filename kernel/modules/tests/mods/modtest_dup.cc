// A test module that exports a name the kernel already exports.
#include <omvek/export.h>
#include <omvek/module.h>

int module_refcount(module *mod)
{
	return 0;
}
EXPORT_SYMBOL(module_refcount);

MODULE_RECORD("modtest_dup", nullptr, nullptr);
MODULE_INFO(name, "modtest_dup");
MODULE_INFO(intree, "Y");
