// /proc/modules: one line per formed module, in list order.
#include <omvek/init.h>
#include <omvek/proc_fs.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/kallsyms.h>
#include <omvek/module.h>
#include <omvek/panic.h>
#include <omvek/rculist.h>
#include <omvek/seq_file.h>
#include <omvek/sprintf.h>
#include "internal.h"

void module_proc_show(seq_file *m, module *mod, bool show_addrs)
{
	unsigned int size = 0;
	for (const module_memory &mem : mod->mem)
		size += mem.size;
	seq_printf(m, "%s %u", mod->name, size);
	seq_printf(m, " %i ", module_refcount(mod));

	bool printed = false;
	module_use_link *use;
	list_for_each_entry(use, &mod->source_list, source_list) {
		seq_printf(m, "%s,", use->source->name);
		printed = true;
	}
	if (mod->init && !mod->exit) {
		seq_puts(m, "[permanent],");
		printed = true;
	}
	if (!printed)
		seq_puts(m, "-");

	seq_printf(m, " %s", mod->state == MODULE_STATE_GOING ? "Unloading" :
			     mod->state == MODULE_STATE_COMING ? "Loading" : "Live");
	seq_printf(m, " 0x%px", show_addrs ? mod->mem[MOD_TEXT].base : nullptr);
	if (mod->taints) {
		char buf[TAINT_FLAGS_COUNT + 4];
		seq_printf(m, " %s", module_flags(mod, buf, true));
	}
	seq_puts(m, "\n");
}

int modules_proc_show(seq_file *m, void *v)
{
	bool show_addrs = kallsyms_show_value(current_cred());
	mutex_guard g(&module_mutex);
	module *mod;
	list_for_each_entry(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		module_proc_show(m, mod, show_addrs);
	}
	return 0;
}

static int __init proc_modules_init(void)
{
	proc_create_single("modules", 0, nullptr, modules_proc_show);
	return 0;
}
device_initcall(proc_modules_init);
