// Execution domains: the personality word of a task and the list of the
// domains this system knows, which is its native one only.
#include <omvek/init.h>
#include <omvek/proc_fs.h>
#include <omvek/personality.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>

int execdomains_proc_show(seq_file *m, void *v)
{
	(void)v;
	seq_puts(m, "0-0\tOmvek           \t[kernel]\n");
	return 0;
}

// The old word is the answer; any value but the query one replaces it,
// bits unchecked.
long __ia32_sys_personality(entry_register_frame *regs)
{
	unsigned int personality = (unsigned int)regs->bx;
	unsigned int old = current->personality;
	if (personality != PERSONALITY_QUERY)
		current->personality = personality;
	return (long)old;
}

static int __init proc_execdomains_init(void)
{
	proc_create_single("execdomains", 0, nullptr, execdomains_proc_show);
	return 0;
}
device_initcall(proc_execdomains_init);
