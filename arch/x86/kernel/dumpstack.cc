// Oops reports and call traces: the header, the registers, the code bytes
// around the faulting instruction and the stack of the context that died,
// then the end of the report, which kills the context or panics.
//
// stand-in(kernel): crash kernels (handing the registers to a loaded one),
// reading user code for a user-mode frame (no user tasks yet) and killing
// the current task, which needs tasks: the only context is the boot
// (idle) task, and killing it is itself a panic.
#include <omvek/atomic.h>
#include <omvek/extable.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/notifier.h>
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/kdebug.h>
#include <asm/page_32.h>
#include <asm/processor.h>
#include <asm/ptrace.h>
#include <asm/stacktrace.h>
#include <asm/traps.h>
#include <asm/unwind.h>

// One oops at a time; a nested oops on the owning processor goes on.
static atomic_t die_owner = ATOMIC_INIT(-1);
static unsigned int die_nest_count;
static int die_counter;

// The first oops's registers, printed again at the end of every report.
static entry_register_frame first_oops_regs;
static bool have_first_oops_regs;

#define OPCODE_BUFSIZE 64
#define PROLOGUE_SIZE 42
#define EPILOGUE_SIZE 21

static void printk_stack_address(unsigned long address, int reliable, const char *log_lvl)
{
	printk("%s %s%pBb\n", log_lvl, reliable ? "" : "? ", (void *)address);
}

// Where a walk starts when the caller gave no address.
static unsigned long *get_stack_pointer(task_struct *task, entry_register_frame *regs)
{
	if (regs)
		return (unsigned long *)regs->sp;
	return (unsigned long *)__builtin_frame_address(0);
}

void show_opcodes(entry_register_frame *regs, const char *log_lvl)
{
	u8 opcodes[OPCODE_BUFSIZE];
	unsigned long prologue = regs->ip - PROLOGUE_SIZE;

	// stand-in(arch/x86/lib): the user copy of a task's own code; no user
	// task exists yet, so a user-mode frame shows no code.
	if (user_mode(regs))
		return;

	if (copy_from_kernel_nofault(opcodes, (const void *)prologue, OPCODE_BUFSIZE))
		printk("%sCode: Unable to access opcode bytes at 0x%lx.\n", log_lvl, prologue);
	else
		printk("%sCode: %" __EX_XSTR(PROLOGUE_SIZE) "ph <%02x> %" __EX_XSTR(EPILOGUE_SIZE) "ph\n",
		       log_lvl, opcodes, opcodes[PROLOGUE_SIZE], opcodes + PROLOGUE_SIZE + 1);
}

void show_ip(entry_register_frame *regs, const char *log_lvl)
{
	printk("%sEIP: %pS\n", log_lvl, (void *)regs->ip);
	show_opcodes(regs, log_lvl);
}

void show_trace_log_lvl(task_struct *task, entry_register_frame *regs, unsigned long *stack,
			const char *log_lvl)
{
	unwind_state state;
	stack_info info = {};
	unsigned long visit_mask = 0;

	printk("%sCall Trace:\n", log_lvl);

	unwind_start(&state, task, regs, stack);
	stack = stack ? stack : get_stack_pointer(task, regs);
	regs = unwind_get_entry_regs(&state, nullptr);

	// Every word that could be a return address is shown; the ones the
	// unwinder confirms without "?".
	for (; stack; stack = info.next_sp) {
		stack = (unsigned long *)(((unsigned long)stack + sizeof(long) - 1) & ~(sizeof(long) - 1));
		if (get_stack_info(stack, task, &info, &visit_mask)) {
			// A stack pointer just past a stack's end may belong to the
			// next page's stack.
			stack = (unsigned long *)(((unsigned long)stack + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1));
			if (get_stack_info(stack, task, &info, &visit_mask))
				break;
		}

		const char *stack_name = stack_type_name(info.type);
		if (stack_name)
			printk("%s <%s>\n", log_lvl, stack_name);
		if (regs && on_stack(&info, regs, sizeof(*regs)))
			__show_regs(regs, SHOW_REGS_SHORT, log_lvl);

		for (; stack < info.end; stack++) {
			unsigned long addr = READ_ONCE(*stack);
			unsigned long *ret_addr_p = unwind_get_return_address_ptr(&state);

			if (!__kernel_text_address(addr))
				continue;
			// The interrupted ip was shown with its register frame.
			if (!(regs && stack == &regs->ip))
				printk_stack_address(addr, stack == ret_addr_p, log_lvl);

			if (stack == ret_addr_p) {
				unwind_next_frame(&state);
				regs = unwind_get_entry_regs(&state, nullptr);
				if (regs && on_stack(&info, regs, sizeof(*regs)))
					__show_regs(regs, SHOW_REGS_SHORT, log_lvl);
			}
		}

		if (stack_name)
			printk("%s </%s>\n", log_lvl, stack_name);
	}
}

void show_stack(task_struct *task, unsigned long *sp, const char *log_lvl)
{
	show_trace_log_lvl(task, nullptr, sp, log_lvl);
}

void show_stack_regs(entry_register_frame *regs)
{
	show_trace_log_lvl(nullptr, regs, nullptr, KERN_DEFAULT);
}

void show_regs(entry_register_frame *regs)
{
	show_regs_print_info(KERN_DEFAULT);
	if (!regs) {
		show_stack(nullptr, nullptr, KERN_DEFAULT);
		return;
	}
	__show_regs(regs, user_mode(regs) ? SHOW_REGS_USER : SHOW_REGS_ALL, KERN_DEFAULT);
	if (!user_mode(regs))
		show_trace_log_lvl(nullptr, regs, nullptr, KERN_DEFAULT);
}

unsigned long oops_begin(void)
{
	int cpu = smp_processor_id();

	oops_enter();
	unsigned long flags = arch_local_irq_save();
	for (;;) {
		int old = -1;
		if (atomic_try_cmpxchg(&die_owner, &old, cpu) || old == cpu)
			break;
		// Another processor prints its oops: wait with interrupts back
		// as they were.
		arch_local_irq_restore(flags);
		while (atomic_read(&die_owner) != -1)
			cpu_relax();
		flags = arch_local_irq_save();
	}
	die_nest_count++;
	console_verbose();
	bust_spinlocks(1);
	return flags;
}

void oops_end(unsigned long flags, entry_register_frame *regs, int signr)
{
	// stand-in(kernel): crash kernels, which take over here with regs.
	bust_spinlocks(0);
	add_taint(TAINT_DIE, LOCKDEP_NOW_UNRELIABLE);
	if (!--die_nest_count)
		atomic_set_release(&die_owner, -1);
	arch_local_irq_restore(flags);
	oops_exit();

	// The executive summary: the first oops is usually the one that
	// matters.
	if (have_first_oops_regs)
		__show_regs(&first_oops_regs, SHOW_REGS_ALL, KERN_DEFAULT);

	if (!signr)
		return;
	if (in_interrupt())
		panic("Fatal exception in interrupt");
	if (panic_on_oops)
		panic("Fatal exception");
	rewind_stack_and_make_dead(signr);
}

int __die(const char *str, entry_register_frame *regs, long err)
{
	if (!die_counter && regs) {
		first_oops_regs = *regs;
		have_first_oops_regs = true;
	}
	printk(KERN_DEFAULT "%s: %04lx [#%d]%s%s%s%s%s\n", str, err & 0xffff, ++die_counter, "", " SMP",
	       "", "", boot_cpu_has(cap_pti) ? " PTI" : " NOPTI");
	show_regs(regs);
	print_modules();
	if (notify_die(DIE_OOPS, str, regs, err, current->thread.trap_nr, SIGSEGV) == NOTIFY_STOP)
		return 1;
	return 0;
}

void die(const char *str, entry_register_frame *regs, long err)
{
	unsigned long flags = oops_begin();
	int sig = SIGSEGV;

	if (__die(str, regs, err))
		sig = 0;
	oops_end(flags, regs, sig);
}

// The address hint only matters with the address sanitizer, which is not
// built.
void die_addr(const char *str, entry_register_frame *regs, long err, long gp_addr)
{
	die(str, regs, err);
}
