// The context switch, a new task's first run, the TLS descriptors and the
// register dump, on hand-made task records with stacks of their own.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/sched/task.h>
#include <asm/current.h>
#include <asm/desc.h>
#include <asm/msr.h>
#include <asm/page_32.h>
#include <asm/processor.h>
#include <asm/stacktrace.h>
#include <asm/step.h>
#include <asm/switch_to.h>
#include <asm/thread_info.h>
#include <asm/tls.h>

namespace {

// A task record of the run-time size with a kernel stack, prepared as a
// kernel thread that starts in fn(arg).
struct test_task {
	task_struct *p = nullptr;
	void *stack = nullptr;

	test_task(int (*fn)(void *), void *arg)
	{
		p = (task_struct *)kzalloc(arch_task_struct_size, GFP_KERNEL);
		stack = kzalloc(THREAD_SIZE, GFP_KERNEL);
		if (!p || !stack)
			return;
		arch_dup_task_struct(p, current);
		p->flags = PF_KTHREAD;
		p->stack = stack;
		p->thread_info.flags = 0;
		clone_request args = {.fn = fn, .fn_arg = arg};
		if (copy_thread(p, &args))
			p = nullptr;
	}
	~test_task()
	{
		kfree(p);
		kfree(stack);
	}
	bool ok() const { return p && stack; }
};

// Switches with ebx, esi, edi and ebp holding seed .. seed + 3 and returns
// what they held when this task ran again, in out[0..3].
task_struct *switch_checked(task_struct *prev, task_struct *next, unsigned long seed, unsigned long out[4])
{
	unsigned long bx, si, di, bp = seed;

	__asm__ __volatile__("pushl %%ebp\n\t"
			     "movl %%ecx, %%ebx\n\t"
			     "leal 1(%%ecx), %%esi\n\t"
			     "leal 2(%%ecx), %%edi\n\t"
			     "leal 3(%%ecx), %%ebp\n\t"
			     "call __switch_to_asm\n\t"
			     "movl %%ebp, %%ecx\n\t"
			     "popl %%ebp"
			     : "+a"(prev), "+d"(next), "+c"(bp), "=b"(bx), "=S"(si), "=D"(di)
			     :
			     : "memory", "cc");
	out[0] = bx;
	out[1] = si;
	out[2] = di;
	out[3] = bp;
	return prev;
}

bool regs_intact(const unsigned long out[4], unsigned long seed)
{
	return out[0] == seed && out[1] == seed + 1 && out[2] == seed + 2 && out[3] == seed + 3;
}

// Two tasks a and b pass the processor back and forth; a starts from the
// test's own task and returns to it at the end. b runs with RDTSC faulting
// in user mode, so every switch toggles CR4.TSD.
struct pingpong {
	static constexpr unsigned int ROUNDS = 500;
	task_struct *origin, *a, *b;
	int a_arg_seen, b_arg_seen;
	bool a_current, b_current;
	unsigned int a_rounds, b_rounds;
	unsigned int bad_regs, bad_stack, bad_last, bad_tsd, bad_top;
};

constexpr unsigned long STACK_FILL = 0x5a5a0000;

bool stack_intact(const unsigned long *buf, unsigned int n, unsigned long tag)
{
	for (unsigned int i = 0; i < n; i++)
		if (buf[i] != (STACK_FILL | tag | i))
			return false;
	return true;
}

void pingpong_check(pingpong *s, task_struct *self, unsigned long seed, task_struct *next,
		    task_struct *expect_last, bool want_tsd)
{
	unsigned long out[4], buf[16];

	for (unsigned int i = 0; i < 16; i++)
		buf[i] = STACK_FILL | (seed & 0xff00) | i;
	task_struct *last = switch_checked(self, next, seed, out);
	s->bad_regs += !regs_intact(out, seed);
	s->bad_stack += !stack_intact(buf, 16, seed & 0xff00);
	s->bad_last += last != expect_last;
	s->bad_tsd += !!(native_read_cr4() & X86_CR4_TSD) != want_tsd;
	s->bad_top += this_cpu_read(pcpu_hot).top_of_stack != (unsigned long)self->stack + THREAD_SIZE ||
		      this_cpu_read(cpu_tss_rw).x86_tss.sp1 != self->thread.sp0;
}

int pingpong_a(void *arg)
{
	pingpong *s = (pingpong *)arg;

	s->a_arg_seen++;
	s->a_current = current == s->a;
	for (unsigned int i = 0; i < pingpong::ROUNDS; i++, s->a_rounds++)
		pingpong_check(s, s->a, 0x1000 + (i << 8), s->b, s->b, false);
	unsigned long out[4];
	switch_checked(s->a, s->origin, 0, out);
	return 0; // not reached: nobody switches back to a
}

int pingpong_b(void *arg)
{
	pingpong *s = (pingpong *)arg;

	s->b_arg_seen++;
	s->b_current = current == s->b;
	for (;; s->b_rounds++)
		pingpong_check(s, s->b, 0x2000 + (s->b_rounds << 8), s->a, s->a, true);
	return 0;
}

void switch_pingpong(ktest *t)
{
	static pingpong s;
	memset(&s, 0, sizeof(s));
	test_task a(pingpong_a, &s), b(pingpong_b, &s);
	KASSERT_TRUE(t, a.ok() && b.ok());
	set_tsk_thread_flag(b.p, tf_no_tsc);
	s.origin = current;
	s.a = a.p;
	s.b = b.p;

	unsigned long flags = native_save_fl();
	unsigned long out[4];
	task_struct *last = switch_checked(current, a.p, 0x77770000, out);

	KEXPECT_TRUE(t, current == s.origin);
	KEXPECT_TRUE(t, last == a.p);
	KEXPECT_TRUE(t, regs_intact(out, 0x77770000));
	KEXPECT_EQ(t, native_save_fl() & (X86_EFLAGS_IF | X86_EFLAGS_AC), flags & (X86_EFLAGS_IF | X86_EFLAGS_AC));
	KEXPECT_EQ(t, s.a_arg_seen, 1);
	KEXPECT_EQ(t, s.b_arg_seen, 1);
	KEXPECT_TRUE(t, s.a_current && s.b_current);
	KEXPECT_EQ(t, s.a_rounds, pingpong::ROUNDS);
	KEXPECT_EQ(t, s.b_rounds, pingpong::ROUNDS - 1);
	KEXPECT_EQ(t, s.bad_regs, 0);
	KEXPECT_EQ(t, s.bad_stack, 0);
	KEXPECT_EQ(t, s.bad_last, 0);
	KEXPECT_EQ(t, s.bad_tsd, 0);
	KEXPECT_EQ(t, s.bad_top, 0);
	KEXPECT_FALSE(t, native_read_cr4() & X86_CR4_TSD);
	KEXPECT_EQ(t, this_cpu_read(pcpu_hot).top_of_stack, (unsigned long)current->stack + THREAD_SIZE);
}

// The frames copy_thread leaves: kernel threads start with a zeroed
// register frame and the function in the switch frame; user copies get the
// parent's registers with ax = 0 and the new stack.
void copy_thread_frames(ktest *t)
{
	test_task k(pingpong_a, (void *)0x1234);
	KASSERT_TRUE(t, k.ok());

	entry_register_frame *regs = task_pt_regs(k.p);
	switch_frame *frame = (switch_frame *)k.p->thread.sp;
	KEXPECT_EQ(t, (unsigned long)(frame + 1), (unsigned long)regs);
	KEXPECT_EQ(t, k.p->thread.sp0, (unsigned long)(regs + 1));
	KEXPECT_EQ(t, (unsigned long)k.stack + THREAD_SIZE - k.p->thread.sp0, 8);
	KEXPECT_EQ(t, frame->ret_addr, (unsigned long)ret_from_fork_asm);
	KEXPECT_EQ(t, frame->flags, 0x2);
	KEXPECT_EQ(t, frame->bp, (unsigned long)regs & 0x7fffffff);
	KEXPECT_EQ(t, frame->bx, (unsigned long)pingpong_a);
	KEXPECT_EQ(t, frame->di, 0x1234);
	KEXPECT_EQ(t, regs->ip | regs->sp | regs->ax | regs->cs, 0);
	KEXPECT_TRUE(t, test_tsk_thread_flag(k.p, tf_need_fpu_load));

	// A user copy of a parent whose frame is known.
	test_task parent(pingpong_a, nullptr), child(pingpong_a, nullptr);
	KASSERT_TRUE(t, parent.ok() && child.ok());
	entry_register_frame *pregs = task_pt_regs(parent.p);
	for (unsigned int i = 0; i < sizeof(*pregs) / 4; i++)
		((unsigned long *)pregs)[i] = 0x100 + i;
	task_struct *saved = current;
	this_cpu_ptr_of(pcpu_hot)->current_task = parent.p;
	child.p->flags = 0;
	clone_request args = {.stack = 0xbfff0000};
	int err = copy_thread(child.p, &args);
	this_cpu_ptr_of(pcpu_hot)->current_task = saved;
	KEXPECT_EQ(t, err, 0);
	entry_register_frame *cregs = task_pt_regs(child.p);
	KEXPECT_EQ(t, cregs->ax, 0);
	KEXPECT_EQ(t, cregs->sp, 0xbfff0000);
	KEXPECT_EQ(t, cregs->ip, pregs->ip);
	KEXPECT_EQ(t, cregs->bx, pregs->bx);
	KEXPECT_EQ(t, ((switch_frame *)child.p->thread.sp)->bx, 0);

	// A TLS argument that is not a user address fails the clone.
	clone_request tls_args = {.flags = CLONE_SETTLS, .tls = (unsigned long)&args};
	this_cpu_ptr_of(pcpu_hot)->current_task = parent.p;
	err = copy_thread(child.p, &tls_args);
	this_cpu_ptr_of(pcpu_hot)->current_task = saved;
	KEXPECT_EQ(t, err, -EFAULT);
}

// ---- TLS descriptors --------------------------------------------------------

// Flag-word bits of a user_desc record.
constexpr unsigned int F32 = 0x01, FEXPDOWN = 1 << 1, FCODE = 2 << 1, FRO = 0x08, FPAGES = 0x10, FNP = 0x20,
		       FUSE = 0x40;

user_desc make_desc(int entry, unsigned int base, unsigned int limit, unsigned int flags)
{
	user_desc d;
	unsigned int w[4] = {(unsigned int)entry, base, limit, flags};
	memcpy(&d, w, sizeof(d));
	return d;
}

u64 raw_slot(const task_struct *p, int idx)
{
	u64 v;
	memcpy(&v, &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN], sizeof(v));
	return v;
}

struct tls_case {
	const char *name;
	int idx;	  // the call's index argument
	int entry;	  // the record's entry number
	unsigned int base, limit, flags;
	int can_allocate;
	unsigned int used; // slots (bit 0 = entry 6) in use beforehand
	int ret;
	int slot;	   // the entry that must change (0: none)
	u64 raw;	   // its descriptor afterwards
};

constexpr tls_case tls_cases[] = {
	{"data", 6, 0, 0x12345678, 0xfffff, F32 | FPAGES | FUSE, 0, 0, 0, 6, 0x12dff3345678ffffull},
	{"record entry", -1, 8, 0x1000, 0xff, F32, 0, 0, 0, 8, 0x0040f300100000ffull},
	{"expand-down read-only", 7, 0, 0, 0x10, F32 | FEXPDOWN | FRO, 0, 0, 0, 7, 0x0040f50000000010ull},
	{"limit above 20 bits", 6, 0, 0, 0xfff12345, F32, 0, 0, 0, 6, 0x0041f30000002345ull},
	{"zero record clears", 7, 0, 0, 0, 0, 0, 0x7, 0, 7, 0},
	{"empty record clears", 8, 0, 0, 0, FRO | FNP, 0, 0x7, 0, 8, 0},
	{"empty, bit 7 ignored", 6, 0, 0, 0, FRO | FNP | 0x80, 0, 0x7, 0, 6, 0},
	{"16-bit", 6, 0, 0x1000, 0xff, 0, 0, 0, -EINVAL, 0, 0},
	{"code", 6, 0, 0x1000, 0xff, F32 | FCODE, 0, 0, -EINVAL, 0, 0},
	{"not present", 6, 0, 0x1000, 0xff, F32 | FNP, 0, 0, -EINVAL, 0, 0},
	{"empty base non-zero", 6, 0, 0x1000, 0, FRO | FNP, 0, 0, -EINVAL, 0, 0},
	{"entry below", 5, 0, 0, 0xff, F32, 0, 0, -EINVAL, 0, 0},
	{"entry above", 9, 0, 0, 0xff, F32, 0, 0, -EINVAL, 0, 0},
	{"record entry bad", -1, 12, 0, 0xff, F32, 0, 0, -EINVAL, 0, 0},
	{"choose without allocation", -1, -1, 0, 0xff, F32, 0, 0, -EINVAL, 0, 0},
	{"choose first free", -1, -1, 0, 0xff, F32, 1, 0x1, 0, 7, 0x0040f300000000ffull},
	{"choose last free", -1, -1, 0, 0xff, F32, 1, 0x3, 0, 8, 0x0040f300000000ffull},
	{"choose, all in use", -1, -1, 0, 0xff, F32, 1, 0x7, -ESRCH, 0, 0},
};

constexpr u64 USED_SLOT = 0x00cff3000000ffffull;

void tls_set_table(ktest *t)
{
	test_task task(pingpong_a, nullptr);
	KASSERT_TRUE(t, task.ok());
	task_struct *p = task.p;

	for (const tls_case &c : tls_cases) {
		for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++) {
			u64 v = c.used >> i & 1 ? USED_SLOT : 0;
			memcpy(&p->thread.tls_array[i], &v, sizeof(v));
		}
		user_desc info = make_desc(c.entry, c.base, c.limit, c.flags);
		int ret = set_thread_area_desc(p, c.idx, &info, c.can_allocate);
		if (!KEXPECT_EQ(t, ret, c.ret))
			printk(KERN_ERR "case %s\n", c.name);
		for (int idx = GDT_ENTRY_TLS_MIN; idx <= GDT_ENTRY_TLS_MAX; idx++) {
			u64 before = c.used >> (idx - GDT_ENTRY_TLS_MIN) & 1 ? USED_SLOT : 0;
			u64 want = idx == c.slot ? c.raw : before;
			if (!KEXPECT_EQ(t, raw_slot(p, idx), want))
				printk(KERN_ERR "case %s, entry %d\n", c.name, idx);
		}
		if (c.idx == -1 && c.entry == -1 && c.ret == 0)
			KEXPECT_EQ(t, info.entry_number, c.slot);
	}
}

// Reading back: the decoded record of a set entry equals the request, an
// empty slot reads as read/execute-only and not present.
void tls_get_roundtrip(ktest *t)
{
	test_task task(pingpong_a, nullptr);
	KASSERT_TRUE(t, task.ok());
	task_struct *p = task.p;

	user_desc in = make_desc(7, 0xc0ffee00, 0xabcde, F32 | FEXPDOWN | FPAGES | FUSE), out;
	KASSERT_EQ(t, set_thread_area_desc(p, -1, &in, 0), 0);
	fill_user_desc(&out, 7, &p->thread.tls_array[1]);
	KEXPECT_EQ(t, memcmp(&in, &out, sizeof(in)), 0);

	fill_user_desc(&out, 8, &p->thread.tls_array[2]);
	KEXPECT_EQ(t, out.entry_number, 8);
	KEXPECT_EQ(t, user_desc_flags(&out), FRO | FNP);
	KEXPECT_EQ(t, out.base_addr | out.limit, 0);

	KEXPECT_EQ(t, regset_tls_active(p), 2);
	user_desc all[3];
	KEXPECT_EQ(t, regset_tls_get(p, 0, sizeof(all), all), 0);
	KEXPECT_EQ(t, memcmp(&all[1], &in, sizeof(in)), 0);
	KEXPECT_EQ(t, all[2].entry_number, 8);
	KEXPECT_EQ(t, regset_tls_set(p, 8, 16, &in, nullptr), -EINVAL);
	user_desc bad = make_desc(0, 0, 1, 0);
	KEXPECT_EQ(t, regset_tls_set(p, 32, 16, &bad, nullptr), -EINVAL);
	KEXPECT_EQ(t, regset_tls_set(p, 16, 16, &bad, nullptr), -EINVAL);
	user_desc zero = make_desc(0, 0, 0, 0);
	KEXPECT_EQ(t, regset_tls_set(p, 16, 16, &zero, nullptr), 0);
	KEXPECT_EQ(t, regset_tls_active(p), 0);

	// Kernel addresses are no user records.
	KEXPECT_EQ(t, do_set_thread_area(p, -1, &in, 1), -EFAULT);
	KEXPECT_EQ(t, do_get_thread_area(p, -1, &in), -EFAULT);
	KEXPECT_EQ(t, do_get_thread_area(p, 9, &in), -EINVAL);
}

// An entry of the current task reaches this processor's GDT at once and is
// usable: GS through it reads from the entry's base.
struct tls_current_fixture {
	desc_struct saved[GDT_ENTRY_TLS_ENTRIES];
	unsigned int gs = read_gs_index();
	tls_current_fixture() { memcpy(saved, current->thread.tls_array, sizeof(saved)); }
	~tls_current_fixture()
	{
		load_gs_index(gs);
		memcpy(current->thread.tls_array, saved, sizeof(saved));
		load_TLS(&current->thread, smp_processor_id());
	}
};

void tls_current_gdt(ktest *t)
{
	tls_current_fixture fx;
	static unsigned long target[2] = {0xfeedf00d, 0x600dcafe};

	user_desc d = make_desc(6, (unsigned int)(unsigned long)target, 0xfffff, F32 | FPAGES);
	KASSERT_EQ(t, set_thread_area_desc(current, -1, &d, 0), 0);
	u64 gdt6;
	memcpy(&gdt6, &gdt_page.desc[6], sizeof(gdt6));
	KEXPECT_EQ(t, gdt6, raw_slot(current, 6));

	load_gs_index(0x33);
	unsigned long v0, v1;
	__asm__ __volatile__("movl %%gs:0, %0\n\tmovl %%gs:4, %1" : "=r"(v0), "=r"(v1));
	KEXPECT_EQ(t, v0, 0xfeedf00d);
	KEXPECT_EQ(t, v1, 0x600dcafe);

	// Changing the entry GS holds reloads GS with the new base.
	d = make_desc(6, (unsigned int)(unsigned long)&target[1], 0xfffff, F32 | FPAGES);
	KASSERT_EQ(t, set_thread_area_desc(current, -1, &d, 0), 0);
	__asm__ __volatile__("movl %%gs:0, %0" : "=r"(v0));
	KEXPECT_EQ(t, v0, 0x600dcafe);
}

// ---- Per-task processor modes -----------------------------------------------

struct tsc_fixture {
	~tsc_fixture() { (void)set_tsc_mode(PR_TSC_ENABLE); }
};

void tsc_and_cpuid_modes(ktest *t)
{
	tsc_fixture fx;
	struct {
		unsigned int mode;
		int ret;
		bool no_tsc;
	} const cases[] = {
		{0, -EINVAL, false}, {3, -EINVAL, false}, {PR_TSC_SIGSEGV, 0, true},
		{0, -EINVAL, true},  {PR_TSC_ENABLE, 0, false},
	};
	for (const auto &c : cases) {
		KEXPECT_EQ(t, set_tsc_mode(c.mode), c.ret);
		KEXPECT_EQ(t, test_thread_flag(tf_no_tsc), c.no_tsc);
		KEXPECT_EQ(t, !!(native_read_cr4() & X86_CR4_TSD), c.no_tsc);
	}
	KEXPECT_EQ(t, do_arch_prctl_common(ARCH_GET_CPUID, 0), 1);
	if (!boot_cpu_has(cap_cpuid_fault))
		KEXPECT_EQ(t, do_arch_prctl_common(ARCH_SET_CPUID, 0), -ENODEV);
	KEXPECT_EQ(t, do_arch_prctl_common(0x1013, 0), -EINVAL);
	KEXPECT_EQ(t, get_tsc_mode(0xc0000000), -EFAULT);
}

// ---- Single-stepping ------------------------------------------------------------

void step_popf_scan(ktest *t)
{
	struct {
		const char *name;
		u8 insn[16];
		int len;
		bool sets_tf;
	} const cases[] = {
		{"popf", {0x9d}, 1, true},
		{"iret", {0xcf}, 1, true},
		{"prefixed popf", {0x66, 0x9d}, 2, true},
		{"segment and repeat prefixes", {0xf3, 0x2e, 0x65, 0xf0, 0x9d}, 5, true},
		{"nop", {0x90, 0x9d}, 2, false},
		{"two-byte opcode", {0x0f, 0x9d}, 2, false},
		{"prefixes only", {0x66, 0x66, 0x66}, 3, false},
		{"popf beyond what was read", {0x66, 0x9d}, 1, false},
		{"nothing read", {0x9d}, 0, false},
	};
	for (const auto &c : cases)
		if (!KEXPECT_EQ(t, insn_sets_trap_flag(c.insn, c.len), c.sets_tf))
			printk(KERN_ERR "case %s\n", c.name);
}

// Arming and dropping a step on a stopped task: the kernel's TF is removed
// again, the program's own stays; branch stepping only where the kernel set
// TF. The task's code cannot be read, so it is never POPF or IRET.
void step_arm_and_detach(ktest *t)
{
	struct {
		const char *name;
		bool program_tf;
		bool block;
		bool rearm; // a step trapped in the kernel and TF was cleared
		bool forced;
		bool block_step;
		bool tf_after_detach;
	} const cases[] = {
		{"single step", false, false, false, true, false, false},
		{"single step, program TF", true, false, false, false, false, true},
		{"block step", false, true, false, true, true, false},
		{"block step, program TF", true, true, false, false, false, true},
		{"re-armed step", false, false, true, true, false, false},
	};
	u64 debugctl = native_read_msr(MSR_IA32_DEBUGCTLMSR);

	for (const auto &c : cases) {
		test_task child(pingpong_a, nullptr);
		KASSERT_TRUE(t, child.ok());
		entry_register_frame *regs = task_pt_regs(child.p);
		regs->ip = 0x08048000;
		regs->flags = X86_EFLAGS_IF | (c.program_tf ? X86_EFLAGS_TF : 0);

		if (c.block)
			user_enable_block_step(child.p);
		else
			user_enable_single_step(child.p);
		if (c.rearm) {
			regs->flags &= ~X86_EFLAGS_TF;
			user_enable_single_step(child.p);
		}
		bool ok = KEXPECT_TRUE(t, regs->flags & X86_EFLAGS_TF);
		ok &= KEXPECT_TRUE(t, test_tsk_thread_flag(child.p, tf_single_step));
		ok &= KEXPECT_TRUE(t, child.p->thread.syscall_work & SYSCALL_WORK_SYSCALL_EXIT_TRAP);
		ok &= KEXPECT_EQ(t, test_tsk_thread_flag(child.p, tf_forced_tf), c.forced);
		ok &= KEXPECT_EQ(t, test_tsk_thread_flag(child.p, tf_block_step), c.block_step);

		user_disable_single_step(child.p);
		ok &= KEXPECT_EQ(t, !!(regs->flags & X86_EFLAGS_TF), c.tf_after_detach);
		ok &= KEXPECT_TRUE(t, regs->flags & X86_EFLAGS_IF);
		ok &= KEXPECT_FALSE(t, test_tsk_thread_flag(child.p, tf_single_step) ||
					       test_tsk_thread_flag(child.p, tf_forced_tf) ||
					       test_tsk_thread_flag(child.p, tf_block_step));
		ok &= KEXPECT_FALSE(t, child.p->thread.syscall_work & SYSCALL_WORK_SYSCALL_EXIT_TRAP);
		if (!ok)
			printk(KERN_ERR "case %s\n", c.name);
	}
	// Another task's branch stepping waits for its switch.
	KEXPECT_EQ(t, native_read_msr(MSR_IA32_DEBUGCTLMSR), debugctl);
}

// ---- Register dump ------------------------------------------------------------

void show_regs_lines(ktest *t)
{
	entry_register_frame regs = {
		.bx = 0x22222222, .cx = 0x33333333, .dx = 0x44444444, .si = 0x55555555,
		.di = 0x66666666, .bp = 0x77777777, .ax = 0x11111111, .ds = 0x7b,
		.es = 0x7b, .fs = 0xd8, .ip = (unsigned long)show_regs_lines, .cs = 0x60,
		.flags = 0x246, .sp = 0x88888888, .ss = 0x68,
	};
	struct {
		show_regs_mode mode;
		bool control;
	} const modes[] = {{SHOW_REGS_SHORT, false}, {SHOW_REGS_USER, false}, {SHOW_REGS_ALL, true}};

	for (const auto &m : modes) {
		u64 mark = ktest_log_mark();
		__show_regs(&regs, m.mode, KERN_INFO);
		KEXPECT_EQ(t, ktest_log_count(mark, "EIP: "), 1);
		KEXPECT_EQ(t, ktest_log_count(mark, "EAX: 11111111 EBX: 22222222 ECX: 33333333 EDX: 44444444"), 1);
		KEXPECT_EQ(t, ktest_log_count(mark, "ESI: 55555555 EDI: 66666666 EBP: 77777777 ESP: 88888888"), 1);
		KEXPECT_EQ(t, ktest_log_count(mark, "DS: 007b ES: 007b FS: 00d8 GS: "), 1);
		KEXPECT_EQ(t, ktest_log_count(mark, "SS: 0068 EFLAGS: 00000246"), 1);
		KEXPECT_EQ(t, ktest_log_count(mark, "CR0: "), m.control);
		// The debug registers are idle: no DR lines.
		KEXPECT_EQ(t, ktest_log_count(mark, "DR0: "), 0);
		KEXPECT_EQ(t, ktest_log_count(mark, "DR6: "), 0);
	}
}

// ---- Benchmark ------------------------------------------------------------------

struct bench_state {
	task_struct *origin, *peer;
};

int bench_peer(void *arg)
{
	bench_state *s = (bench_state *)arg;
	for (;;)
		__switch_to_asm(s->peer, s->origin);
	return 0;
}

void bench_switch_round_trip(ktest *t)
{
	static bench_state s;
	test_task peer(bench_peer, &s);
	KASSERT_TRUE(t, peer.ok());
	s.origin = current;
	s.peer = peer.p;

	constexpr unsigned int N = 2000;
	__switch_to_asm(current, peer.p); // its first run goes through ret_from_fork
	u64 t0 = rdtsc();
	for (unsigned int i = 0; i < N; i++)
		__switch_to_asm(current, peer.p);
	u64 per = (rdtsc() - t0) / N;
	KEXPECT_TRUE(t, current == s.origin);
	ktest_bench_report(t, "switch_to round trip: %llu instructions", per);
}

} // namespace

KTEST_SUITE(process,
	    KTEST_CASE(switch_pingpong),
	    KTEST_CASE(copy_thread_frames),
	    KTEST_CASE(tls_set_table),
	    KTEST_CASE(tls_get_roundtrip),
	    KTEST_CASE(tls_current_gdt),
	    KTEST_CASE(tsc_and_cpuid_modes),
	    KTEST_CASE(step_popf_scan),
	    KTEST_CASE(step_arm_and_detach),
	    KTEST_CASE(show_regs_lines),
	    KTEST_BENCH(bench_switch_round_trip));
