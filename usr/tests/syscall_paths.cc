// System calls through INT 0x80 and through the vDSO's trampoline
// (SYSENTER): results, -ENOSYS rows and numbers, bad pointers, and every
// register but EAX surviving the call. The kernel's runner checks the six
// argument registers of the row-17 calls in the frames it recorded.
#include "../lib/u.h"

// call_and_save(nr, out, entry): makes call nr with fixed values in EBX,
// ECX, EDX, ESI, EDI and EBP, through INT 0x80 (entry 0) or by calling
// entry, and stores the six registers as the call left them.
extern "C" long call_and_save(long nr, ulong *out, ulong entry);
__asm__(R"(
	.text
	.globl call_and_save
call_and_save:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 24(%esp), %eax
	movl %eax, saved_out
	movl 28(%esp), %eax
	movl %eax, saved_entry
	movl 20(%esp), %eax
	movl $0x0b0b0b0b, %ebx
	movl $0x0c0c0c0c, %ecx
	movl $0x0d0d0d0d, %edx
	movl $0x05050505, %esi
	movl $0x0d1d1d1d, %edi
	movl $0x0bbbbbbb, %ebp
	cmpl $0, saved_entry
	je 1f
	call *saved_entry
	jmp 2f
1:	int $0x80
2:	pushl %eax
	movl saved_out, %eax
	movl %ebx, 0(%eax)
	movl %ecx, 4(%eax)
	movl %edx, 8(%eax)
	movl %esi, 12(%eax)
	movl %edi, 16(%eax)
	movl %ebp, 20(%eax)
	popl %eax
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
	.bss
	.p2align 2
saved_out: .long 0
saved_entry: .long 0
	.text
)");

// Through the trampoline where there is one, else through INT 0x80.
static long vs(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0)
{
	return sys(nr, a1, a2, a3, a4, a5, a6);
}

static void registers_survive(ulong entry)
{
	static const ulong want[6] = {0x0b0b0b0b, 0x0c0c0c0c, 0x0d0d0d0d, 0x05050505, 0x0d1d1d1d, 0x0bbbbbbb};
	ulong out[6] = {};
	long pid = call_and_save(NR_getpid, out, entry);
	CHECK_EQ(pid, sys_int80(NR_getpid));
	for (int i = 0; i < 6; i++)
		CHECK_EQ(out[i], want[i]);
	CHECK_EQ(call_and_save(NR_syscalls, out, entry), -ENOSYS);
	for (int i = 0; i < 6; i++)
		CHECK_EQ(out[i], want[i]);
}

int main(int, char **)
{
	// Without a vDSO ("vdso32=0") every call goes through INT 0x80.

	long pid = sys_int80(NR_getpid);
	CHECK_EQ(pid > 1, 1);
	CHECK_EQ(vs(NR_getpid), pid);
	CHECK_EQ(vs(NR_gettid), pid);
	long ppid = sys_int80(NR_getppid);
	CHECK_EQ(ppid >= 1, 1);
	CHECK_EQ(ppid != pid, 1);
	CHECK_EQ(vs(NR_getppid), ppid);

	// Row 17 is empty; the runner checks how the arguments arrived.
	CHECK_EQ(sys_int80(17, 0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666), -ENOSYS);
	if (vsyscall_entry)
		CHECK_EQ(vs(17, 0x71111111, 0x72222222, 0x73333333, 0x74444444, 0x75555555, 0x76666666), -ENOSYS);

	static const ulong beyond[] = {453, 454, 1000, 0x7fffffff, 0xfffffff0, 0xffffffff};
	for (ulong nr : beyond) {
		CHECK_EQ(sys_int80((long)nr), -ENOSYS);
		CHECK_EQ(vs((long)nr), -ENOSYS);
	}
	static const ulong unused[] = {31, 32, 35, 44, 53, 56, 58, 98, 112, 127, 130, 134, 137, 149, 167,
				       169, 188, 189, 222, 223, 251, 273, 285, 387, 392, 415, 51, 425};
	for (ulong nr : unused) {
		CHECK_EQ(sys_int80((long)nr), -ENOSYS);
		CHECK_EQ(vs((long)nr), -ENOSYS);
	}

	// Pointers the program may not hand over: unmapped, null, the kernel's.
	static const ulong bad[] = {0x1000, 0, 0xbffffffe, 0xc0000000, 0xc1000000, 0xfffff000};
	for (ulong p : bad) {
		CHECK_EQ(sys_int80(NR_write, 1, (long)p, 4), -EFAULT);
		CHECK_EQ(vs(NR_write, 1, (long)p, 4), -EFAULT);
	}
	static const char ok[] = "syscall_paths: writes go through\n";
	CHECK_EQ(vs(NR_write, 1, (long)ok, sizeof(ok) - 1), (long)sizeof(ok) - 1);

	registers_survive(0);
	if (vsyscall_entry)
		registers_survive(vsyscall_entry);
	return failures;
}
