// Hardware breakpoints through the tracer's debug registers (the user
// area's DR0..DR7): a 4-byte write watchpoint stops the tracee after the
// write with SIGTRAP, si_code TRAP_HWBKPT and its slot's bit in DR6; an
// execute breakpoint stops it before the instruction and lets it go on; bad
// addresses, alignments and DR7 encodings are refused and leave every slot
// as it was.
#include "../lib/ptrace.h"

namespace {

enum : long {
	EIO_ = 5,
};
constexpr int sig_trap = 5;
constexpr int trap_hwbkpt = 4;
constexpr long u_dr = 252;
constexpr long u_eip = 48;

long set_dr(long pid, int n, ulong v) { return ptrace(PT_POKEUSR, pid, u_dr + n * 4, (long)v); }
ulong get_dr(long pid, int n)
{
	long v = -1;
	if (ptrace(PT_PEEKUSR, pid, u_dr + n * 4, (long)&v))
		return ~0ul;
	return (ulong)v;
}

volatile int watched[4];
volatile int calls;

__attribute__((noinline)) int target_fn()
{
	calls = calls + 1;
	return 7;
}

int tracee()
{
	watched[0] = 11;
	int r = target_fn();
	watched[0] = 12;
	return r + watched[0];
}

// A slot's DR7 bits: local enable, and the 4-bit field of kind and length.
constexpr ulong dr7_slot(int n, ulong kind, ulong len) { return (1ul << (n * 2)) | ((kind | len << 2) << (16 + n * 4)); }
constexpr ulong kind_exec = 0, kind_write = 1, len1 = 0, len2 = 1, len4 = 3;

long si_code_of(long pid)
{
	siginfo_rec si = {};
	if (ptrace(PT_GETSIGINFO, pid, 0, (long)&si))
		return -1;
	return ((const int *)&si)[2];
}

} // namespace

int main(int, char **)
{
	long pid = traced_child(tracee);

	// Refusals first: a kernel address; misaligned for the length; an
	// execute breakpoint longer than one byte. Nothing changes.
	CHECK_EQ(set_dr(pid, 0, (ulong)&watched[0]), 0);
	CHECK_EQ(get_dr(pid, 0), (ulong)&watched[0]);
	CHECK_EQ(set_dr(pid, 1, 0xc0001000ul), -EINVAL);
	CHECK_EQ(get_dr(pid, 1), 0ul);
	CHECK_EQ(set_dr(pid, 2, (ulong)&watched[1] + 1), 0);
	CHECK_EQ(set_dr(pid, 7, dr7_slot(2, kind_write, len2)), -EINVAL);
	CHECK_EQ(set_dr(pid, 7, dr7_slot(0, kind_write, len4) | dr7_slot(3, kind_exec, len4)), -EINVAL);
	CHECK_EQ(get_dr(pid, 7), 0ul);
	// DR4 and DR5 read as 0 and refuse writes.
	CHECK_EQ(get_dr(pid, 4), 0ul);
	CHECK_EQ(set_dr(pid, 5, 1), -EIO_);

	// A write watchpoint on watched[0]: the stop comes after the write.
	ulong dr7 = dr7_slot(0, kind_write, len4);
	CHECK_EQ(set_dr(pid, 7, dr7), 0);
	CHECK_EQ(get_dr(pid, 7), dr7);
	// A live 4-byte watchpoint cannot move to an odd address.
	CHECK_EQ(set_dr(pid, 0, (ulong)&watched[0] + 2), -EINVAL);
	CHECK_EQ(get_dr(pid, 0), (ulong)&watched[0]);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(stopped_by(wait_for(pid), sig_trap), 1);
	CHECK_EQ(si_code_of(pid), trap_hwbkpt);
	CHECK_EQ(get_dr(pid, 6) & 0xf, 1ul);
	long v = 0;
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&watched[0], (long)&v), 0);
	CHECK_EQ(v, 11);

	// Swap it for an execute breakpoint on target_fn: the stop is at its
	// first instruction, before it ran.
	CHECK_EQ(set_dr(pid, 1, (ulong)&target_fn), 0);
	dr7 = dr7_slot(1, kind_exec, len1);
	CHECK_EQ(set_dr(pid, 7, dr7), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(stopped_by(wait_for(pid), sig_trap), 1);
	CHECK_EQ(si_code_of(pid), trap_hwbkpt);
	CHECK_EQ(get_dr(pid, 6) & 0xf, 2ul);
	long eip = 0;
	CHECK_EQ(ptrace(PT_PEEKUSR, pid, u_eip, (long)&eip), 0);
	CHECK_EQ(eip, (long)&target_fn);
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&calls, (long)&v), 0);
	CHECK_EQ(v, 0);
	// Going on runs the instruction without a second stop; the second
	// write to watched[0] is no longer watched.
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(19));
	return failures;
}
