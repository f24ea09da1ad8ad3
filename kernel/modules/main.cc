// The module list and its report.
//
// stand-in(kernel/modules): loading and unloading modules; until they exist the
// list is empty.
#include <omvek/module.h>
#include <omvek/printk.h>

void print_modules(void)
{
	printk(KERN_DEFAULT "Modules linked in:");
	pr_cont("\n");
}

// stand-in(kernel/modules): every module is built in, so a reference to
// one always succeeds and nothing needs counting.
void __module_get(module *mod)
{
	(void)mod;
}

bool try_module_get(module *mod)
{
	(void)mod;
	return true;
}

void module_put(module *mod)
{
	(void)mod;
}
