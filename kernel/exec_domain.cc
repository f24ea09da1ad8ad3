// Execution domains: the personality word of a task and the list of the
// domains this system knows, which is its native one only.
#include <omvek/personality.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>

// stand-in(fs/proc): registering "execdomains" with this show function
// comes with the process file system.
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
