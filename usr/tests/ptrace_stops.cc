// A tracer and its tracee: TRACEME and the first stop, memory and registers
// of the stopped tracee, the user area's bounds, resuming with a bad
// signal, system-call entry and exit stops with their information record
// and a changed result, single steps, the exec trap and PTRACE_KILL.
#include "../lib/ptrace.h"

namespace {

enum : long {
	EIO_ = 5,
};
constexpr int sig_trap = 5;
constexpr long opt_tracesysgood = 1, opt_traceexec = 0x10, opt_traceexit = 0x40;

// The user register record.
struct user_regs {
	u32 bx, cx, dx, si, di, bp, ax, ds, es, fs, gs, orig_ax, ip, cs, flags, sp, ss;
};
static_assert(sizeof(user_regs) == 68);

struct syscall_info {
	u8 op, pad[3];
	u32 arch;
	u64 ip, sp;
	u64 nr_or_rval;
	u64 args[6];
	u32 ret_data;
	u32 pad2;
};
static_assert(sizeof(syscall_info) == 88);

volatile long shared_word = 1111;

// The child side: traced by its parent, stopped once before fn runs.
long traced_child(int (*fn)())
{
	long pid = fork();
	if (pid == 0) {
		if (ptrace(PT_TRACEME, 0) != 0)
			exit(100);
		kill(getpid(), SIGSTOP);
		exit(fn());
	}
	long status = wait_for(pid);
	CHECK_EQ(stopped_by(status, SIGSTOP), 1);
	return pid;
}

int report_word() { return (int)shared_word; }

void traceme_twice()
{
	long st = in_child([](ulong) -> int {
		if (ptrace(PT_TRACEME, 0) != 0)
			return 1;
		return ptrace(PT_TRACEME, 0) == -EPERM ? 0 : 2;
	}, 0);
	CHECK_EQ(st, exited_with(0));
}

void memory_and_registers()
{
	long pid = traced_child(report_word);
	long word = 0;
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&shared_word, (long)&word), 0);
	CHECK_EQ(word, 1111);
	CHECK_EQ(ptrace(PT_POKEDATA, pid, (long)&shared_word, 77), 0);
	// An unmapped address gives -EIO.
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, 16, (long)&word), -EIO_);
	CHECK_EQ(shared_word, 1111);

	user_regs r = {};
	CHECK_EQ(ptrace(PT_GETREGS, pid, 0, (long)&r), 0);
	CHECK_EQ(r.cs, 0x73u);
	CHECK_EQ(r.ss, 0x7bu);
	CHECK_EQ(r.orig_ax, (u32)NR_kill);
	CHECK_EQ(r.ax, 0u);
	// PEEKUSR agrees with GETREGS word for word.
	for (long off = 0; off < 68; off += 4) {
		long v = -1;
		CHECK_EQ(ptrace(PT_PEEKUSR, pid, off, (long)&v), 0);
		if (off != 40)
			CHECK_EQ((u32)v, ((u32 *)&r)[off / 4]);
	}
	// The user area's bounds and its silent middle.
	struct { long addr; long ret; long value; } peeks[] = {
		{2, -EIO_, -1}, {284, -EIO_, -1}, {100, 0, 0}, {248, 0, 0},
	};
	for (auto &c : peeks) {
		long v = -1;
		CHECK_EQ(ptrace(PT_PEEKUSR, pid, c.addr, (long)&v), c.ret);
		CHECK_EQ(v, c.value);
	}
	// Selectors: null cs, kernel-privilege ds, and a write to the middle.
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 52, 0), -EIO_);
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 28, 0x78), -EIO_);
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 100, 1), -EIO_);
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 28, 0x7b), 0);
	// DR6 reads back what was written; DR4 cannot be written.
	long dr6 = 0;
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 252 + 6 * 4, 0x4001), 0);
	CHECK_EQ(ptrace(PT_PEEKUSR, pid, 252 + 6 * 4, (long)&dr6), 0);
	CHECK_EQ(dr6, 0x4001);
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 252 + 4 * 4, 0), -EIO_);
	// A tracer's own TF reads back; flags outside the mask stay.
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 56, (long)(r.flags | 0x100)), 0);
	long fl = 0;
	CHECK_EQ(ptrace(PT_PEEKUSR, pid, 56, (long)&fl), 0);
	CHECK_EQ(fl & 0x100, 0x100);
	CHECK_EQ(fl & 0x200, (long)(r.flags & 0x200));
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 56, (long)r.flags), 0);
	// SETREGS of what GETREGS gave changes nothing.
	CHECK_EQ(ptrace(PT_SETREGS, pid, 0, (long)&r), 0);
	user_regs r2 = {};
	CHECK_EQ(ptrace(PT_GETREGS, pid, 0, (long)&r2), 0);
	CHECK_EQ(u_same(&r, &r2, sizeof(r)), 1);
	// GETREGSET of the general set shortens a long buffer to 68 bytes;
	// a length that is not a multiple of 4 is refused.
	u32 big[20];
	struct { u32 base, len; } iov = {(u32)(ulong)big, sizeof(big)};
	CHECK_EQ(ptrace(PT_GETREGSET, pid, 1, (long)&iov), 0);
	CHECK_EQ(iov.len, 68u);
	CHECK_EQ(u_same(big, &r, 68), 1);
	iov.len = 6;
	CHECK_EQ(ptrace(PT_GETREGSET, pid, 1, (long)&iov), -EINVAL);
	iov.len = 8;
	CHECK_EQ(ptrace(PT_GETREGSET, pid, 0x999, (long)&iov), -EINVAL);
	// The FPU sets: a fresh task's control word is the default one.
	u32 fp[27];
	CHECK_EQ(ptrace(PT_GETFPREGS, pid, 0, (long)fp), 0);
	CHECK_EQ(fp[0] & 0xffff, 0x37fu);
	u8 fx[512];
	CHECK_EQ(ptrace(PT_GETFPXREGS, pid, 0, (long)fx), 0);
	CHECK_EQ(fx[0] | fx[1] << 8, 0x37f);

	// The stop's signal information, the mask and the queue.
	siginfo_rec si = {};
	CHECK_EQ(ptrace(PT_GETSIGINFO, pid, 0, (long)&si), 0);
	CHECK_EQ(si.signo, SIGSTOP);
	u64 mask = 0;
	CHECK_EQ(ptrace(PT_GETSIGMASK, pid, 4, (long)&mask), -EINVAL);
	CHECK_EQ(ptrace(PT_GETSIGMASK, pid, 8, (long)&mask), 0);
	u64 want = (1ull << (SIGUSR1 - 1)) | (1ull << (SIGKILL - 1));
	CHECK_EQ(ptrace(PT_SETSIGMASK, pid, 8, (long)&want), 0);
	CHECK_EQ(ptrace(PT_GETSIGMASK, pid, 8, (long)&mask), 0);
	CHECK_EQ(mask == (1ull << (SIGUSR1 - 1)), 1);
	u64 zero = 0;
	CHECK_EQ(ptrace(PT_SETSIGMASK, pid, 8, (long)&zero), 0);
	struct { u64 off; u32 flags; s32 nr; } args = {0, 0, 0};
	CHECK_EQ(ptrace(PT_PEEKSIGINFO, pid, (long)&args, (long)&si), 0);
	args.flags = 2;
	CHECK_EQ(ptrace(PT_PEEKSIGINFO, pid, (long)&args, (long)&si), -EINVAL);
	args.flags = 0;
	args.nr = -1;
	CHECK_EQ(ptrace(PT_PEEKSIGINFO, pid, (long)&args, (long)&si), -EINVAL);
	// Outside a system-call stop the record has only its head.
	syscall_info info;
	CHECK_EQ(ptrace(PT_GET_SYSCALL_INFO, pid, 0, (long)&info), 24);
	CHECK_EQ(ptrace(PT_GET_SYSCALL_INFO, pid, sizeof(info), (long)&info), 24);
	CHECK_EQ(info.op, 0);
	CHECK_EQ(info.arch, 0x40000003u);
	CHECK_EQ((u32)info.ip, r.ip);

	// A signal above 64 is refused and the tracee stays stopped.
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 65), -EIO_);
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&shared_word, (long)&word), 0);
	CHECK_EQ(word, 77);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(77));
	// Gone: nothing to trace.
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), -ESRCH);
}

int getpid_result() { return sys_int80(NR_getpid) == 12345 ? 0 : 1; }

void syscall_stops()
{
	long pid = traced_child(getpid_result);
	CHECK_EQ(ptrace(PT_SETOPTIONS, pid, 0, 0x400000), -EINVAL);
	CHECK_EQ(ptrace(PT_SETOPTIONS, pid, 0, opt_tracesysgood), 0);
	// Run to the entry of the next call: getpid.
	CHECK_EQ(ptrace(PT_SYSCALL, pid, 0, 0), 0);
	long st = wait_for(pid);
	CHECK_EQ(stopped_by(st, sig_trap | 0x80), 1);
	syscall_info info = {};
	CHECK_EQ(ptrace(PT_GET_SYSCALL_INFO, pid, sizeof(info), (long)&info), 80);
	CHECK_EQ(info.op, 1);
	CHECK_EQ((long)info.nr_or_rval, NR_getpid);
	// Its result at the exit stop, replaced by the tracer.
	CHECK_EQ(ptrace(PT_SYSCALL, pid, 0, 0), 0);
	st = wait_for(pid);
	CHECK_EQ(stopped_by(st, sig_trap | 0x80), 1);
	info = {};
	CHECK_EQ(ptrace(PT_GET_SYSCALL_INFO, pid, sizeof(info), (long)&info), 33);
	CHECK_EQ(info.op, 2);
	CHECK_EQ((long)info.nr_or_rval, pid);
	CHECK_EQ((u8)info.args[0], 0);
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 24, 12345), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(0));
}

int spin_then_exit()
{
	volatile int n = 0;
	for (int i = 0; i < 1000; i++)
		n = n + 1;
	return 3;
}

void single_steps()
{
	long pid = traced_child(spin_then_exit);
	user_regs before = {}, after = {};
	CHECK_EQ(ptrace(PT_GETREGS, pid, 0, (long)&before), 0);
	int moved = 0;
	for (int i = 0; i < 5; i++) {
		CHECK_EQ(ptrace(PT_SINGLESTEP, pid, 0, 0), 0);
		long st = wait_for(pid);
		CHECK_EQ(stopped_by(st, sig_trap), 1);
		CHECK_EQ(ptrace(PT_GETREGS, pid, 0, (long)&after), 0);
		// The kernel's own trap flag is hidden from the tracer.
		CHECK_EQ(after.flags & 0x100, 0u);
		moved += after.ip != before.ip;
		before = after;
	}
	CHECK_EQ(moved > 0, 1);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(3));
}

void exec_trap()
{
	long pid = fork();
	if (pid == 0) {
		if (ptrace(PT_TRACEME, 0) != 0)
			exit(100);
		const char *argv[] = {"exit_status", nullptr};
		const char *envp[] = {nullptr};
		sys_int80(NR_execve, (long)"/tests/exit_status", (long)argv, (long)envp);
		exit(101);
	}
	// An old-style tracer learns of the exec by a SIGTRAP stop.
	long st = wait_for(pid);
	CHECK_EQ(stopped_by(st, sig_trap), 1);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(44));

	// With the option, an event stop whose message is the pid.
	pid = traced_child([]() -> int {
		const char *argv[] = {"exit_status", nullptr};
		const char *envp[] = {nullptr};
		sys_int80(NR_execve, (long)"/tests/exit_status", (long)argv, (long)envp);
		return 101;
	});
	CHECK_EQ(ptrace(PT_SETOPTIONS, pid, 0, opt_traceexec), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	st = wait_for(pid);
	CHECK_EQ(st >> 8, sig_trap | 4 << 8);
	long msg = 0;
	CHECK_EQ(ptrace(PT_GETEVENTMSG, pid, 0, (long)&msg), 0);
	CHECK_EQ(msg, pid);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(44));
}

int exit_nine() { return 9; }

// The exit event stops the task before it lets go of anything; its message
// is the exit code.
void exit_event()
{
	long pid = traced_child(exit_nine);
	CHECK_EQ(ptrace(PT_SETOPTIONS, pid, 0, opt_traceexit), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	long st = wait_for(pid);
	CHECK_EQ(st >> 8, sig_trap | 6 << 8);
	long msg = 0;
	CHECK_EQ(ptrace(PT_GETEVENTMSG, pid, 0, (long)&msg), 0);
	CHECK_EQ(msg, 9 << 8);
	long word = 0;
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&shared_word, (long)&word), 0);
	CHECK_EQ(word, 1111);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(9));
}

int never_returns()
{
	for (;;)
		sys_int80(NR_sched_yield_);
}

void kill_and_signals()
{
	long pid = traced_child(never_returns);
	// A signal handed over at resume is delivered: SIGTERM kills it.
	CHECK_EQ(ptrace(PT_CONT, pid, 0, SIGTERM), 0);
	CHECK_EQ(wait_for(pid), killed_by(SIGTERM));

	pid = traced_child(never_returns);
	// A signal sent to the tracee stops it for the tracer first; the
	// tracer can cancel it.
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	kill(pid, SIGUSR1);
	long st = wait_for(pid);
	CHECK_EQ(stopped_by(st, SIGUSR1), 1);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(ptrace(PT_KILL, pid), 0);
	CHECK_EQ(wait_for(pid), killed_by(SIGKILL));
}

} // namespace

int main(int, char **)
{
	traceme_twice();
	memory_and_registers();
	syscall_stops();
	single_steps();
	exec_trap();
	exit_event();
	kill_and_signals();
	return failures;
}
