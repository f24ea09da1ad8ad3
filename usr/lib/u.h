// The small runtime of the user test programs: system-call stubs through
// INT 0x80 and through the vDSO's __kernel_vsyscall (SYSENTER), output to
// the console and a check macro. Freestanding: nothing from a C library.
#pragma once

typedef unsigned char u8;
typedef unsigned int u32;
typedef int s32;
typedef unsigned long long u64;
typedef unsigned long ulong;

// System-call numbers of the 32-bit table.
enum : long {
	NR_exit = 1,
	NR_write = 4,
	NR_getpid = 20,
	NR_getppid = 64,
	NR_gettid = 224,
	NR_exit_group = 252,
	NR_syscalls = 453,
	NR_fork = 2,
	NR_read = 3,
	NR_open = 5,
	NR_close = 6,
	NR_unlink = 10,
	NR_execve = 11,
	NR_time = 13,
	NR_chmod = 15,
	NR_mkdir = 39,
	NR_gettimeofday = 78,
	NR_wait4 = 114,
	NR_clock_gettime = 265,
	NR_clock_getres = 266,
};

// Error numbers the tests expect.
enum : long { EFAULT = 14, ENOSYS = 38 };
enum : long { ENOENT = 2, ENOEXEC = 8, EACCES = 13, EEXIST = 17, EINVAL = 22, ELOOP = 40, ELIBBAD = 80 };

// Auxiliary-vector types.
enum : ulong { AT_NULL = 0, AT_PAGESZ = 6, AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33 };

// The vDSO's trampoline, from AT_SYSINFO, and the image's address, from
// AT_SYSINFO_EHDR; 0 when the program has no vDSO.
extern ulong vsyscall_entry;
extern ulong vdso_base;

// Six arguments through INT 0x80. EBP (maybe the frame pointer) is saved by
// hand; the fifth and sixth arguments travel in a small array.
static inline long sys_int80(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0,
			     long a6 = 0)
{
	long ret;
	long args[2] = {a5, a6};
	long *p = args;
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "movl 4(%%edi), %%ebp\n\t"
			     "movl (%%edi), %%edi\n\t"
			     "int $0x80\n\t"
			     "popl %%ebp"
			     : "=a"(ret), "+D"(p), "+b"(a1), "+c"(a2), "+d"(a3), "+S"(a4)
			     : "0"(nr)
			     : "memory");
	return ret;
}

// The same through the vDSO's trampoline (SYSENTER where the processor has
// it).
static inline long sys_vsys(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0,
			    long a6 = 0)
{
	long ret;
	long args[2] = {a5, a6};
	long *p = args;
	__asm__ __volatile__("pushl %%ebp\n\t"
			     "movl 4(%%edi), %%ebp\n\t"
			     "movl (%%edi), %%edi\n\t"
			     "call *%[entry]\n\t"
			     "popl %%ebp"
			     : "=a"(ret), "+D"(p), "+b"(a1), "+c"(a2), "+d"(a3), "+S"(a4)
			     : "0"(nr), [entry] "m"(vsyscall_entry)
			     : "memory");
	return ret;
}

// Through the trampoline when there is one.
static inline long sys(long nr, long a1 = 0, long a2 = 0, long a3 = 0, long a4 = 0, long a5 = 0, long a6 = 0)
{
	return vsyscall_entry ? sys_vsys(nr, a1, a2, a3, a4, a5, a6) : sys_int80(nr, a1, a2, a3, a4, a5, a6);
}

[[noreturn]] void exit(int status);
void put(const char *s);
void put_num(long v);
void put_hex(ulong v);

// Counts failed checks; main returns it, so the exit status names how many
// failed and each failure prints the line that made it.
extern int failures;
#define CHECK_EQ(a, b)                                                              \
	do {                                                                        \
		long _a = (long)(a), _b = (long)(b);                                \
		if (_a != _b) {                                                     \
			put(__FILE__ ":");                                         \
			put_num(__LINE__);                                          \
			put(": " #a " is ");                                       \
			put_num(_a);                                                \
			put(", expected ");                                        \
			put_num(_b);                                                \
			put("\n");                                                  \
			failures++;                                                 \
		}                                                                   \
	} while (0)

int main(int argc, char **argv);
// The program's entry, in the start file.
extern "C" void _start();

// Called by the start file with the initial stack: finds the vDSO, runs
// main and exits with its result.
extern "C" [[noreturn]] void start_main(ulong *sp);
