// System-call dispatch and the INT 0x80 gate: the six argument registers,
// the -ENOSYS rows and numbers, bad user pointers, and the cost of a null
// call through the gate.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/irqflags.h>
#include <omvek/pid.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/msr.h>
#include <asm/syscall.h>
#include <asm/user_space.h>

namespace {

// One call through the gate with all six argument registers loaded; EBP is
// saved by hand since it may be the frame pointer.
long int80(unsigned long nr, unsigned long a1, unsigned long a2, unsigned long a3,
	   unsigned long a4, unsigned long a5, unsigned long a6)
{
	long ret;
	unsigned long args[2] = {a5, a6};
	unsigned long *ap = args;
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "movl 4(%[args]), %%ebp\n\t"
			     "movl 0(%[args]), %%edi\n\t"
			     "int $0x80\n\t"
			     "popl %%ebp"
			     : "=a"(ret), "+b"(a1), "+c"(a2), "+d"(a3), "+S"(a4), [args] "+D"(ap)
			     : "0"(nr)
			     : "memory");
	(void)a1;
	return ret;
}

// A frame as the entry code hands it over.
entry_register_frame frame(unsigned long nr, unsigned long a1 = 0, unsigned long a2 = 0,
			   unsigned long a3 = 0)
{
	entry_register_frame r = {};
	r.orig_ax = nr;
	r.ax = (unsigned long)-ENOSYS;
	r.bx = a1;
	r.cx = a2;
	r.dx = a3;
	return r;
}

// The handler returns with interrupts off, as the entry code expects; the
// case goes on with the state it had.
void int80_c(entry_register_frame *r)
{
	bool was_off = irqs_disabled();
	do_int80_syscall_32(r);
	if (!was_off)
		local_irq_enable();
}

long call(entry_register_frame r)
{
	int80_c(&r);
	return (long)r.ax;
}

struct record_frames {
	record_frames() { syscall_record_frames = true; }
	~record_frames() { syscall_record_frames = false; }
};

// The six registers reach the frame in argument order, the number in
// orig_ax, and the call's result comes back in EAX.
void int80_six_arguments(ktest *t)
{
	record_frames rec;
	long r = int80(20, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666);
	KEXPECT_EQ(t, r, __task_pid_nr_ns(current, PIDTYPE_TGID, nullptr));
	const entry_register_frame &f = syscall_seen_frame;
	KEXPECT_EQ(t, f.orig_ax, 20);
	KEXPECT_EQ(t, f.bx, 0x11111111);
	KEXPECT_EQ(t, f.cx, 0x22222222);
	KEXPECT_EQ(t, f.dx, 0x33333333);
	KEXPECT_EQ(t, f.si, 0x44444444);
	KEXPECT_EQ(t, f.di, 0x55555555);
	KEXPECT_EQ(t, f.bp, 0x66666666);
	KEXPECT_EQ(t, f.ax, (unsigned long)-ENOSYS);
	KEXPECT_EQ(t, int80(224, 0, 0, 0, 0, 0, 0), __task_pid_nr_ns(current, PIDTYPE_PID, nullptr));
	task_struct *parent = current->real_parent;
	KEXPECT_EQ(t, int80(64, 0, 0, 0, 0, 0, 0),
		   parent ? __task_pid_nr_ns(parent, PIDTYPE_TGID, nullptr) : 0);
}

// Empty rows, unbuilt rows and numbers past the table give -ENOSYS; -1
// keeps the preset result.
void enosys_rows_and_numbers(ktest *t)
{
	static const unsigned int empty[] = {17, 31, 32, 35, 44, 53, 56, 58, 98, 112, 127, 130, 134,
					     137, 149, 167, 169, 188, 189, 222, 223, 251, 273, 285,
					     387, 388, 389, 390, 391, 392, 415};
	for (unsigned int nr : empty) {
		KEXPECT_TRUE(t, !syscall_name(nr));
		KEXPECT_EQ(t, call(frame(nr)), -ENOSYS);
	}
	static const unsigned int not_built[] = {51, 68, 113, 425, 447, 451};
	for (unsigned int nr : not_built)
		KEXPECT_EQ(t, call(frame(nr)), -ENOSYS);
	static const unsigned long beyond[] = {453, 454, 1000, 0x7fffffff, 0xfffffff0};
	for (unsigned long nr : beyond)
		KEXPECT_EQ(t, call(frame(nr)), -ENOSYS);
	KEXPECT_EQ(t, int80(453, 0, 0, 0, 0, 0, 0), -ENOSYS);
	KEXPECT_EQ(t, int80(17, 0, 0, 0, 0, 0, 0), -ENOSYS);
	entry_register_frame r = frame((unsigned long)-1);
	r.ax = 1234;
	int80_c(&r);
	KEXPECT_EQ(t, r.ax, 1234);
	KEXPECT_STREQ(t, syscall_name(452), "fchmodat2");
	KEXPECT_STREQ(t, syscall_name(4), "write");
	KEXPECT_TRUE(t, !syscall_name(453));
}

// Handlers read their arguments from the frame's registers in order.
void handlers_take_frame_arguments(ktest *t)
{
	KEXPECT_EQ(t, call(frame(434, 0, 0)), -EINVAL);
	KEXPECT_EQ(t, call(frame(434, 31000, 0)), -ESRCH);
	KEXPECT_EQ(t, call(frame(434, (unsigned long)current->pid, 1)), -EINVAL);
	KEXPECT_EQ(t, call(frame(435, 0, 63)), -EINVAL);
	KEXPECT_EQ(t, call(frame(4, 3, 0x10000, 1)), -EBADF);
}

// A write from a mapped user buffer goes through; bad buffers give -EFAULT,
// and so does one that runs off its mapping: descriptor 1 is the console
// terminal, which takes a chunk of the caller's bytes only whole.
void write_user_buffers(ktest *t)
{
	user_space us;
	KASSERT_EQ(t, user_space_init(&us), 0);
	char *k = (char *)user_space_map(&us, 0x10000);
	if (!KEXPECT_TRUE(t, k)) {
		user_space_destroy(&us);
		return;
	}
	memcpy(k + PAGE_SIZE - 3, "wr\n", 3);
	user_space_load(&us);
	long good = call(frame(4, 1, 0x10000 + PAGE_SIZE - 3, 3));
	long across = call(frame(4, 1, 0x10000 + PAGE_SIZE - 3, 5));
	long unmapped = call(frame(4, 1, 0x20000, 1));
	long kernel = call(frame(4, 1, (unsigned long)k, 1));
	long null = int80(4, 1, 0, 1, 0, 0, 0);
	user_space_destroy(&us);
	KEXPECT_EQ(t, good, 3);
	KEXPECT_EQ(t, across, -EFAULT);
	KEXPECT_EQ(t, unmapped, -EFAULT);
	KEXPECT_EQ(t, kernel, -EFAULT);
	KEXPECT_EQ(t, null, -EFAULT);
}

void bench_null_int80(ktest *t)
{
	constexpr unsigned int rounds = 200;
	u64 best = ~0ull;
	for (unsigned int i = 0; i < rounds; i++) {
		u64 start = rdtsc();
		(void)int80(17, 0, 0, 0, 0, 0, 0);
		u64 d = rdtsc() - start;
		if (d < best)
			best = d;
	}
	u64 start = rdtsc();
	for (unsigned int i = 0; i < rounds; i++)
		(void)int80(20, 0, 0, 0, 0, 0, 0);
	u64 avg = (rdtsc() - start) / rounds;
	ktest_bench_report(t, "INT 0x80 from kernel mode: empty row best %llu instructions, getpid mean %llu",
			   best, avg);
}

} // namespace

KTEST_SUITE(syscall,
	    KTEST_CASE(int80_six_arguments),
	    KTEST_CASE(enosys_rows_and_numbers),
	    KTEST_CASE(handlers_take_frame_arguments),
	    KTEST_CASE(write_user_buffers),
	    KTEST_BENCH(bench_null_int80));
