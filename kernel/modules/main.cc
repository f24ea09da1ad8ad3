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
