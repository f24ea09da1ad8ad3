// Helpers of the exec test programs: files written from the program
// itself (its own image, scripts, small hand-made ELF files), so that the
// tests need nothing on the root file system beforehand; a program that
// re-executes itself from such a copy runs in an address space made by the
// kernel's own ELF loader whoever started it.
#pragma once

#include "u.h"

// The program's own ELF header, mapped with its first segment.
extern "C" const u8 __ehdr_start[];

// Starts fn on stack as a thread of this process (clone with the address
// space, descriptors, file-system context, signal handlers and thread
// group shared); the thread id, or a negative error. fn must not return.
extern "C" long thread_spawn(unsigned long flags, void *stack, void (*fn)(void));
__asm__(".text\n"
	".globl thread_spawn\n"
	"thread_spawn:\n"
	"\tpushl %ebx\n"
	"\tpushl %esi\n"
	"\tpushl %edi\n"
	"\tmovl 16(%esp), %ebx\n"
	"\tmovl 20(%esp), %ecx\n"
	"\tmovl 24(%esp), %esi\n"
	"\txorl %edx, %edx\n"
	"\txorl %edi, %edi\n"
	"\tmovl $120, %eax\n"
	"\tint $0x80\n"
	"\ttestl %eax, %eax\n"
	"\tjnz 1f\n"
	"\tcall *%esi\n"
	"\thlt\n"
	"1:\tpopl %edi\n"
	"\tpopl %esi\n"
	"\tpopl %ebx\n"
	"\tret\n");

namespace exec_util {

struct elf_ehdr {
	u8 ident[16];
	unsigned short type, machine;
	u32 version, entry, phoff, shoff, flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
static_assert(sizeof(elf_ehdr) == 52 && sizeof(elf_phdr) == 32);

constexpr long O_WRONLY = 1, O_CREAT = 0x40, O_TRUNC = 0x200;
constexpr u32 PT_LOAD = 1, PT_INTERP = 3, PT_GNU_STACK = 0x6474e551;

inline bool same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

inline ulong len(const char *s)
{
	ulong n = 0;
	while (s[n])
		n++;
	return n;
}

// A fresh file with the given bytes and mode: 0 or a negative error.
inline long write_file(const char *path, const void *data, ulong size, long mode = 0755)
{
	(void)sys_int80(NR_unlink, (long)path);
	long fd = sys_int80(NR_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return fd;
	long ret = size ? sys_int80(NR_write, fd, (long)data, (long)size) : 0;
	sys_int80(NR_close, fd);
	if (ret >= 0 && (ulong)ret != size)
		ret = -EINVAL;
	return ret < 0 ? ret : sys_int80(NR_chmod, (long)path, mode);
}

inline void make_dir(const char *path)
{
	(void)sys_int80(NR_mkdir, (long)path, 0755);
}

// The program's own executable, rebuilt from its loaded segments (their
// file parts are as the file had them: every changing variable lives in
// the zero-filled part), without section headers. 0 or a negative error.
inline long write_self(const char *path)
{
	const elf_ehdr *eh = (const elf_ehdr *)__ehdr_start;
	const elf_phdr *ph = (const elf_phdr *)(__ehdr_start + eh->phoff);
	(void)sys_int80(NR_unlink, (long)path);
	long fd = sys_int80(NR_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, 0755);
	if (fd < 0)
		return fd;
	elf_ehdr head = *eh;
	head.shoff = 0;
	head.shnum = 0;
	head.shstrndx = 0;
	head.shentsize = 0;
	long err = sys_int80(NR_write, fd, (long)&head, sizeof(head)) == sizeof(head) ? 0 : -EINVAL;
	ulong pos = sizeof(head);
	static const u8 zeros[256] = {};
	for (unsigned int i = 0; i < eh->phnum && !err; i++) {
		if (ph[i].type != PT_LOAD || !ph[i].filesz)
			continue;
		ulong off = ph[i].offset, end = ph[i].offset + ph[i].filesz;
		const u8 *mem = (const u8 *)ph[i].vaddr;
		if (end <= pos)
			continue;
		while (pos < off && !err) {
			ulong n = off - pos < sizeof(zeros) ? off - pos : sizeof(zeros);
			err = sys_int80(NR_write, fd, (long)zeros, (long)n) == (long)n ? 0 : -EINVAL;
			pos += n;
		}
		if (pos > off)
			mem += pos - off;
		ulong n = end - pos;
		if (!err)
			err = sys_int80(NR_write, fd, (long)mem, (long)n) == (long)n ? 0 : -EINVAL;
		pos = end;
	}
	sys_int80(NR_close, fd);
	return err;
}

inline long execve(const char *path, const char *const *argv, const char *const *envp)
{
	return sys_int80(NR_execve, (long)path, (long)argv, (long)envp);
}

// Runs path in a child and waits for it: the wait status, or a negative
// error of fork or wait. A failed exec ends the child with status 100 +
// its error number.
inline long run(const char *path, const char *const *argv, const char *const *envp)
{
	long pid = sys_int80(NR_fork);
	if (pid < 0)
		return pid;
	if (pid == 0) {
		long err = execve(path, argv, envp);
		sys_int80(NR_exit_group, 100 + (-err & 0xff));
	}
	int status = 0;
	long got = sys_int80(NR_wait4, pid, (long)&status, 0, 0);
	return got == pid ? status : (got < 0 ? got : -EINVAL);
}

// The value of an auxiliary-vector entry, 0 when absent.
inline ulong aux_value(char **argv, int argc, ulong type)
{
	char **p = argv + argc + 1;
	while (*p)
		p++;
	for (ulong *a = (ulong *)(p + 1); a[0] != AT_NULL; a += 2)
		if (a[0] == type)
			return a[1];
	return 0;
}

} // namespace exec_util
