// The bug table: one record per warning or bug trap site, in the kernel's
// table and in every loaded module's. The trap handler asks report_bug
// what it met; a warning is reported and execution resumes after the trap,
// a bug is reported and the handler goes on to the oops path.
//
// stand-in(kernel/rcu): telling RCU to watch a processor that traps while RCU
// considers it quiescent; until RCU context tracking exists every processor
// is always watched.
#include <omvek/elf.h>
#include <omvek/bug.h>
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/string.h>


// Modules with a bug table, newest first. Changed under the module
// loader's mutex; the trap handler walks it under RCU from any context.
static LIST_HEAD(module_bug_list);

static bug_entry *module_find_bug(unsigned long bugaddr)
{
	module_bug_record *mod;
	bug_entry *found = nullptr;

	rcu_read_lock();
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list) {
		for (unsigned int i = 0; i < mod->num_bugs; i++) {
			if (mod->bug_table[i].bug_addr == (u32)bugaddr) {
				found = &mod->bug_table[i];
				goto out;
			}
		}
	}
out:
	rcu_read_unlock();
	return found;
}

void module_bug_finalize(const elf32_hdr *hdr, const elf32_shdr *sechdrs, module_bug_record *mod)
{
	const char *secstrings = (const char *)hdr + sechdrs[hdr->e_shstrndx].sh_offset;

	mod->bug_table = nullptr;
	mod->num_bugs = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
			continue;
		mod->bug_table = (bug_entry *)sechdrs[i].sh_addr;
		mod->num_bugs = sechdrs[i].sh_size / sizeof(bug_entry);
		break;
	}
	// Readers may be walking the list right now: publish fully linked.
	list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(module_bug_record *mod)
{
	list_del_rcu(&mod->bug_list);
}

bug_entry *find_bug(unsigned long bugaddr)
{
	for (bug_entry *bug = __start___bug_table; bug < __stop___bug_table; bug++)
		if (bug->bug_addr == (u32)bugaddr)
			return bug;
	return module_find_bug(bugaddr);
}

enum bug_trap_type report_bug(unsigned long bugaddr, entry_register_frame *regs)
{
	if (!is_valid_bugaddr(bugaddr))
		return BUG_TRAP_TYPE_NONE;

	bug_entry *bug = find_bug(bugaddr);
	if (!bug)
		return BUG_TRAP_TYPE_NONE;

	unsigned int flags = READ_ONCE(bug->flags);
	bool warning = flags & BUGFLAG_WARNING;

	if (warning && (flags & BUGFLAG_ONCE)) {
		if (flags & BUGFLAG_DONE)
			return BUG_TRAP_TYPE_WARN;
		// The trap handler is the only writer of this bit.
		WRITE_ONCE(bug->flags, (u16)(flags | BUGFLAG_DONE));
	}

	if (!(flags & BUGFLAG_NO_CUT_HERE))
		printk(KERN_DEFAULT "------------[ cut here ]------------\n");

	if (warning) {
		// The table carries no file names or line numbers.
		__warn(nullptr, 0, (void *)bugaddr, BUG_GET_TAINT(bug), regs, nullptr);
		return BUG_TRAP_TYPE_WARN;
	}

	printk(KERN_CRIT "Kernel BUG at %pB [verbose debug info unavailable]\n", (void *)bugaddr);
	return BUG_TRAP_TYPE_BUG;
}

static void clear_once_table(bug_entry *start, bug_entry *end)
{
	for (bug_entry *bug = start; bug < end; bug++)
		bug->flags &= ~BUGFLAG_DONE;
}

void generic_bug_clear_once(void)
{
	module_bug_record *mod;

	rcu_read_lock();
	list_for_each_entry_rcu(mod, &module_bug_list, bug_list)
		clear_once_table(mod->bug_table, mod->bug_table + mod->num_bugs);
	rcu_read_unlock();

	clear_once_table(__start___bug_table, __stop___bug_table);
}
