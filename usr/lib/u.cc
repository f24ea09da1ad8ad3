// The runtime behind u.h.
#include "u.h"

ulong vsyscall_entry;
ulong vdso_base;
int failures;

void start_main(ulong *sp)
{
	int argc = (int)sp[0];
	char **argv = (char **)(sp + 1);
	ulong *p = sp + 1 + argc + 1;
	while (*p)
		p++;
	for (p++; p[0] != AT_NULL; p += 2) {
		if (p[0] == AT_SYSINFO)
			vsyscall_entry = p[1];
		else if (p[0] == AT_SYSINFO_EHDR)
			vdso_base = p[1];
	}
	exit(main(argc, argv));
}

static void flush_line(void);

void exit(int status)
{
	flush_line();
	for (;;)
		sys_int80(NR_exit_group, status);
}

// Output gathers into whole lines, each written with one call, so that the
// console never shows half a line between someone else's.
static char line[256];
static ulong line_len;

static void flush_line(void)
{
	if (line_len)
		sys_int80(NR_write, 1, (long)line, (long)line_len);
	line_len = 0;
}

void put(const char *s)
{
	for (; *s; s++) {
		line[line_len++] = *s;
		if (*s == '\n' || line_len == sizeof(line))
			flush_line();
	}
}

void put_num(long v)
{
	char buf[16];
	char *p = buf + sizeof(buf) - 1;
	*p = 0;
	unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
	do {
		*--p = (char)('0' + u % 10);
		u /= 10;
	} while (u);
	if (v < 0)
		*--p = '-';
	put(p);
}

void put_hex(ulong v)
{
	char buf[16];
	char *p = buf + sizeof(buf) - 1;
	*p = 0;
	do {
		*--p = "0123456789abcdef"[v & 15];
		v >>= 4;
	} while (v);
	*--p = 'x';
	*--p = '0';
	put(p);
}

// The return from a handler (u_sigreturn, declared in u.h): rt_sigreturn
// with the frame the kernel built.
__asm__(".text\n\t.globl u_sigreturn\nu_sigreturn:\n\tmovl $173, %eax\n\tint $0x80\n\thlt\n");

long sigaction3(int sig, void (*handler)(int, siginfo_rec *, void *), ulong flags, u64 mask)
{
	sigaction_rec sa = {handler, flags | SA_SIGINFO | SA_RESTORER, u_sigreturn, mask};
	return sys_int80(NR_rt_sigaction, sig, (long)&sa, 0, 8);
}

long sigqueue(long pid, int sig, int value)
{
	siginfo_rec info = {};
	info.signo = sig;
	info.code = SI_QUEUE;
	info.pid = (int)getpid();
	info.uid = (u32)sys_int80(NR_getuid32);
	info.status = value;
	return sys_int80(NR_rt_sigqueueinfo, pid, sig, (long)&info);
}

// u_clone_thread: the child starts on its own stack, where fn and arg wait.
__asm__(".text\n\t.globl u_clone_thread\nu_clone_thread:\n"
	"\tpushl %ebx\n\tpushl %esi\n\tpushl %edi\n"
	"\tmovl 16(%esp), %ebx\n\tmovl 20(%esp), %ecx\n\tmovl 24(%esp), %edx\n\tmovl 28(%esp), %esi\n"
	"\tsubl $16, %ecx\n\tmovl %edx, (%ecx)\n\tmovl %esi, 4(%ecx)\n"
	"\txorl %edx, %edx\n\txorl %esi, %esi\n\txorl %edi, %edi\n"
	"\tmovl $120, %eax\n\tint $0x80\n"
	"\ttestl %eax, %eax\n\tjz 1f\n"
	"\tpopl %edi\n\tpopl %esi\n\tpopl %ebx\n\tret\n"
	"1:\tpopl %eax\n\tcall *%eax\n"
	"\tmovl %eax, %ebx\n\tmovl $1, %eax\n\tint $0x80\n\thlt\n");
long mmap_anon(ulong addr, ulong len, ulong prot, ulong flags)
{
	return sys_int80(NR_mmap2, (long)addr, (long)len, (long)prot, (long)(flags | MAP_ANONYMOUS), -1, 0);
}

long munmap(ulong addr, ulong len)
{
	return sys_int80(NR_munmap, (long)addr, (long)len);
}

ulong brk(ulong addr)
{
	return (ulong)sys_int80(NR_brk, (long)addr);
}

long wait_for(long pid)
{
	int status = 0;
	long r = sys_int80(NR_wait4, pid, (long)&status, 0, 0);
	return r < 0 ? r : status;
}

long in_child(int (*fn)(ulong), ulong arg)
{
	long pid = fork();
	if (pid == 0)
		exit(fn(arg));
	if (pid < 0)
		return pid;
	return wait_for(pid);
}

long u_read_file(const char *path, void *buf, long size)
{
	long fd = u_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long total = 0;
	for (long n; total < size && (n = u_read(fd, (u8 *)buf + total, (ulong)(size - total))) > 0;)
		total += n;
	u_close(fd);
	return total;
}
