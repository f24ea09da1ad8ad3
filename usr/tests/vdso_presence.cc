// Whether the program was handed the vDSO: exit status 1 with, 0 without
// ("vdso32=0"). With it, the image is the shared object "omvek-gate.so.1"
// whose dynamic symbol __kernel_vsyscall is the trampoline AT_SYSINFO names;
// without it, system calls still go through INT 0x80.
#include "../lib/u.h"

struct elf_ehdr {
	u8 ident[16];
	unsigned short type, machine;
	u32 version, entry, phoff, shoff, flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};
struct elf_sym {
	u32 name, value, size;
	u8 info, other;
	unsigned short shndx;
};
enum : u32 { PT_DYNAMIC = 2, DT_NULL = 0, DT_HASH = 4, DT_STRTAB = 5, DT_SYMTAB = 6, DT_SONAME = 14 };

static bool same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

static void check_image(void)
{
	const elf_ehdr *eh = (const elf_ehdr *)vdso_base;
	CHECK_EQ(eh->ident[0] == 0x7f && eh->ident[1] == 'E' && eh->ident[2] == 'L' && eh->ident[3] == 'F', 1);
	CHECK_EQ(eh->type, 3);		// a shared object
	CHECK_EQ(eh->machine, 3);	// i386
	CHECK_EQ(eh->entry, 0x560);
	const elf_phdr *ph = (const elf_phdr *)(vdso_base + eh->phoff);
	const u32 *dyn = nullptr;
	for (unsigned int i = 0; i < eh->phnum; i++)
		if (ph[i].type == PT_DYNAMIC)
			dyn = (const u32 *)(vdso_base + ph[i].vaddr);
	CHECK_EQ(dyn != nullptr, 1);
	if (!dyn)
		return;
	const u32 *hash = nullptr;
	const char *str = nullptr;
	const elf_sym *sym = nullptr;
	u32 soname = 0;
	for (; dyn[0] != DT_NULL; dyn += 2) {
		if (dyn[0] == DT_HASH)
			hash = (const u32 *)(vdso_base + dyn[1]);
		else if (dyn[0] == DT_STRTAB)
			str = (const char *)(vdso_base + dyn[1]);
		else if (dyn[0] == DT_SYMTAB)
			sym = (const elf_sym *)(vdso_base + dyn[1]);
		else if (dyn[0] == DT_SONAME)
			soname = dyn[1];
	}
	CHECK_EQ(hash && str && sym, 1);
	if (!hash || !str || !sym)
		return;
	CHECK_EQ(same(str + soname, "omvek-gate.so.1"), 1);
	ulong found = 0;
	for (u32 i = 0; i < hash[1]; i++)
		if (same(str + sym[i].name, "__kernel_vsyscall"))
			found = vdso_base + sym[i].value;
	CHECK_EQ(found, vsyscall_entry);
}

int main(int, char **)
{
	long pid = sys_int80(NR_getpid);
	CHECK_EQ(sys(NR_getpid), pid);
	CHECK_EQ(!vdso_base, !vsyscall_entry);
	if (vdso_base)
		check_image();
	if (failures)
		return 2 + failures;
	return vsyscall_entry ? 1 : 0;
}
