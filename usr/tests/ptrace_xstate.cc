// The extended-state register set (note type 0x202) through GETREGSET and
// SETREGSET: without XSAVE both answer -ENODEV; with it a write must be the
// whole image at once (-EFAULT otherwise), a header with reserved bytes or
// an MXCSR with undefined bits is refused (-EINVAL), and a good image
// changes the tracee's SSE registers.
#include "../lib/ptrace.h"

namespace {

enum : long {
	ENODEV_ = 19,
	EFAULT_ = 14,
};
constexpr long nt_xstate = 0x202;

struct iovec_rec {
	u32 base, len;
};

alignas(64) u8 image[8192];
alignas(64) u8 bad[8192];

// Reports the low byte of XMM0 as its exit status.
int report_xmm0()
{
	u32 v;
	__asm__ __volatile__("movd %%xmm0, %0" : "=r"(v));
	return (int)(v & 0xff);
}

} // namespace

int main(int, char **)
{
	long pid = traced_child(report_xmm0);
	iovec_rec iov = {(u32)(ulong)image, sizeof(image)};
	long r = ptrace(PT_GETREGSET, pid, nt_xstate, (long)&iov);
	if (r == -ENODEV_) {
		iov.len = 576;
		CHECK_EQ(ptrace(PT_SETREGSET, pid, nt_xstate, (long)&iov), -ENODEV_);
		CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
		wait_for(pid);
		return failures;
	}
	CHECK_EQ(r, 0);
	u32 size = iov.len;
	CHECK_EQ(size >= 576 && size <= sizeof(image), 1);
	// Shorter than the image: refused.
	iov.len = 512 + 64;
	if (size > iov.len)
		CHECK_EQ(ptrace(PT_SETREGSET, pid, nt_xstate, (long)&iov), -EFAULT_);
	// XMM0's low byte := 0x5a, with the SSE component present.
	image[160] = 0x5a;
	*(u64 *)&image[512] |= 2;
	// A reserved header byte set; MXCSR with bit 31 set.
	for (u32 i = 0; i < size; i++)
		bad[i] = image[i];
	bad[512 + 20] = 1;
	iov = {(u32)(ulong)bad, size};
	CHECK_EQ(ptrace(PT_SETREGSET, pid, nt_xstate, (long)&iov), -EINVAL);
	bad[512 + 20] = 0;
	*(u32 *)&bad[24] |= 0x80000000u;
	CHECK_EQ(ptrace(PT_SETREGSET, pid, nt_xstate, (long)&iov), -EINVAL);
	iov = {(u32)(ulong)image, size};
	CHECK_EQ(ptrace(PT_SETREGSET, pid, nt_xstate, (long)&iov), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(0x5a));
	return failures;
}
