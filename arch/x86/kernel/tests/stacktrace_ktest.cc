// Stack walks and the tracing tables beside them: the current task's walk
// starts at its caller, a register frame's ip comes first and a consumer
// that stops there gets nothing else, a sleeping task's walk starts at its
// switch frame; the register-name table both ways; the execution-domain line.
#include <omvek/ktest.h>
#include <omvek/compiler.h>
#include <omvek/completion.h>
#include <omvek/errno.h>
#include <omvek/kthread.h>
#include <omvek/personality.h>
#include <omvek/ptrace.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/seq_file.h>
#include <omvek/stacktrace.h>
#include <omvek/string.h>
#include <asm/ptrace.h>

namespace {

struct trace_buf {
	unsigned long addr[16];
	unsigned int n;
	unsigned int stop_after;	// 0: take all that fit
};

bool take(void *cookie, unsigned long addr)
{
	trace_buf *b = (trace_buf *)cookie;
	if (b->n < ARRAY_SIZE(b->addr))
		b->addr[b->n++] = addr;
	if (b->stop_after && b->n >= b->stop_after)
		return false;
	return b->n < ARRAY_SIZE(b->addr);
}

noinline void walk_here(trace_buf *b)
{
	arch_stack_walk(take, b, current, nullptr);
	barrier();
}

// A walk of the current task starts with the return into the walker's
// caller (walk_here), then the return into this case.
noinline void tc_current_walk_starts_at_caller(ktest *t)
{
	trace_buf b = {};
	walk_here(&b);
	KASSERT_TRUE(t, b.n >= 2);
	unsigned long here = (unsigned long)&walk_here;
	unsigned long self = (unsigned long)&tc_current_walk_starts_at_caller;
	KEXPECT_TRUE(t, b.addr[0] > here && b.addr[0] < here + 256);
	KEXPECT_TRUE(t, b.addr[1] > self && b.addr[1] < self + 512);
}

void tc_regs_ip_first_then_stop(ktest *t)
{
	entry_register_frame regs = {};
	regs.ip = 0x12345;
	regs.cs = 0x60;
	trace_buf b = {};
	b.stop_after = 1;
	arch_stack_walk(take, &b, current, &regs);
	KEXPECT_EQ(t, b.n, 1);
	KEXPECT_EQ(t, b.addr[0], 0x12345);
}

// A task asleep in a completion: its walk runs through the scheduler's
// frames, none of them zero, and stops inside the stack.
struct sleeper {
	completion go;
	completion done;
};

int sleeper_fn(void *arg)
{
	sleeper *s = (sleeper *)arg;
	wait_for_completion(&s->go);
	complete(&s->done);
	return 0;
}

void tc_sleeping_task_walk(ktest *t)
{
	sleeper s;
	init_completion(&s.go);
	init_completion(&s.done);
	task_struct *k = kthread_run(sleeper_fn, &s, "walk-sleeper");
	KASSERT_TRUE(t, !IS_ERR(k));
	get_task_struct(k);
	// Let it reach its sleep.
	while (!wait_task_inactive(k, TASK_UNINTERRUPTIBLE))
		schedule();
	trace_buf b = {};
	arch_stack_walk(take, &b, k, nullptr);
	KEXPECT_TRUE(t, b.n >= 2);
	for (unsigned int i = 0; i < b.n; i++)
		KEXPECT_NE(t, b.addr[i], 0ul);
	complete(&s.go);
	wait_for_completion(&s.done);
	(void)kthread_stop(k);
	put_task_struct(k);
}

void tc_register_names(ktest *t)
{
	static const struct {
		const char *name;
		int offset;
	} cases[] = {
		{"bx", 0}, {"ax", 24}, {"orig_ax", 44}, {"ip", 48}, {"flags", 56}, {"ss", 64},
		{"eax", -EINVAL}, {"", -EINVAL},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(t, regs_query_register_offset(c.name), c.offset);
		if (c.offset >= 0)
			KEXPECT_STREQ(t, regs_query_register_name((unsigned int)c.offset), c.name);
	}
	KEXPECT_TRUE(t, regs_query_register_name(2) == nullptr);
	KEXPECT_TRUE(t, regs_query_register_name(68) == nullptr);
}

void tc_execdomains_line(ktest *t)
{
	char text[64] = {};
	seq_file m = {};
	m.buffer = text;
	m.size = sizeof(text);
	KEXPECT_EQ(t, execdomains_proc_show(&m, nullptr), 0);
	KEXPECT_EQ(t, m.count, 30);
	KEXPECT_STREQ(t, text, "0-0\tOmvek           \t[kernel]\n");
}

// The i386 view: six sets with their note types, the general one 17 words.
void tc_regset_view(ktest *t)
{
	const user_regset_view *v = task_user_regset_view(current);
	KASSERT_EQ(t, v->n, 6);
	KEXPECT_STREQ(t, v->name, "i386");
	KEXPECT_EQ(t, v->e_machine, 3);
	static const unsigned int notes[] = {1, 2, 0x46e62b7f, 0x202, 0x200, 0x201};
	for (unsigned int i = 0; i < 6; i++)
		KEXPECT_EQ(t, v->regsets[i].core_note_type, notes[i]);
	KEXPECT_EQ(t, v->regsets[0].n * v->regsets[0].size, 68);
	KEXPECT_EQ(t, v->regsets[1].n * v->regsets[1].size, 108);
	KEXPECT_EQ(t, v->regsets[2].n * v->regsets[2].size, 512);
	KEXPECT_TRUE(t, v->regsets[3].n > 0);
	// The I/O bitmap set cannot be written.
	KEXPECT_TRUE(t, v->regsets[5].set == nullptr);
}

} // namespace

KTEST_SUITE(stacktrace, KTEST_CASE(tc_current_walk_starts_at_caller), KTEST_CASE(tc_regs_ip_first_then_stop),
	    KTEST_CASE(tc_sleeping_task_walk), KTEST_CASE(tc_register_names), KTEST_CASE(tc_execdomains_line),
	    KTEST_CASE(tc_regset_view));
