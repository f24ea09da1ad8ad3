// Started by exec with known arguments and environment (by the exec
// tests, or by itself when started alone): reads them back from the
// initial stack, with the auxiliary vector's entries in their order, and
// exits with the number of failed checks.
#include "../lib/u.h"
#include "../lib/exec_util.h"

namespace {

ulong len(const char *s)
{
	ulong n = 0;
	while (s[n])
		n++;
	return n;
}

bool same(const char *a, const char *b)
{
	ulong i = 0;
	for (; a[i] && a[i] == b[i]; i++)
		;
	return a[i] == b[i];
}

bool ends_with(const char *s, const char *tail)
{
	ulong n = len(s), m = len(tail);
	return n >= m && same(s + n - m, tail);
}

// The types every image gets, in their order; the vDSO's two come first
// when there is one.
const ulong aux_order[] = {51, 16, 6, 17, 3, 4, 5, 7, 8, 9, 11, 12, 13, 14, 23, 25, 26, 31, 15, 0};

struct phdr {
	u32 type, offset, vaddr, paddr, filesz, memsz, flags, align;
};

} // namespace

int main(int argc, char **argv)
{
	// Asked to, the program execs itself through the system call with the
	// arguments the checks below expect.
	// Started on its own (by a test loader or an init, not as another
	// program's interpreter), it writes itself out as the file the checks
	// expect and becomes that program.
	const char *self = (const char *)exec_util::aux_value(argv, argc, 31);
	if (argc == 1 && (!self || ends_with(self, "/exec_args"))) {
		exec_util::make_dir("/exec_ktest");
		long err = exec_util::write_self("/exec_ktest/exec_args");
		if (err)
			return 100 + (int)-err;
		const char *const args[] = {"exec_args", "one", "two words", nullptr};
		const char *const env[] = {"HOME=/", "EXECFN=/exec_ktest/exec_args", nullptr};
		return 100 + (int)-exec_util::execve("/exec_ktest/exec_args", args, env);
	}
	if (argc == 2 && same(argv[1], "again")) {
		const char *const args[] = {"exec_args", "one", "two words", nullptr};
		const char *const env[] = {"HOME=/", "EXECFN=/exec_ktest/exec_args", nullptr};
		long ret = sys_int80(11, (long)"/exec_ktest/exec_args", (long)args, (long)env);
		return 100 + (int)-ret;
	}
	CHECK_EQ(argc, 3);
	if (argc != 3)
		return failures;
	CHECK_EQ(same(argv[0], "exec_args"), 1);
	CHECK_EQ(same(argv[1], "one"), 1);
	CHECK_EQ(same(argv[2], "two words"), 1);
	CHECK_EQ((ulong)argv[3], 0);
	// The argument count sits at a 16-byte aligned stack pointer.
	CHECK_EQ(((ulong)argv - 4) % 16, 0);
	// The strings lie back to back: arguments, environment, the file name.
	CHECK_EQ((ulong)argv[1], (ulong)argv[0] + len(argv[0]) + 1);
	CHECK_EQ((ulong)argv[2], (ulong)argv[1] + len(argv[1]) + 1);
	char **envp = argv + argc + 1;
	CHECK_EQ(same(envp[0], "HOME=/"), 1);
	CHECK_EQ(same(envp[1], "EXECFN=/exec_ktest/exec_args"), 1);
	CHECK_EQ((ulong)envp[2], 0);
	CHECK_EQ((ulong)envp[0], (ulong)argv[2] + len(argv[2]) + 1);

	ulong *aux = (ulong *)(envp + 3);
	ulong i = 0;
	if (vdso_base) {
		CHECK_EQ(aux[0], AT_SYSINFO);
		CHECK_EQ(aux[2], AT_SYSINFO_EHDR);
		CHECK_EQ(aux[3], vdso_base);
		i = 4;
	}
	ulong k = 0;
	ulong phdr_addr = 0, phnum = 0, random = 0;
	const char *execfn = nullptr, *platform = nullptr;
	for (; k < sizeof(aux_order) / sizeof(aux_order[0]); k++, i += 2) {
		CHECK_EQ(aux[i], aux_order[k]);
		ulong v = aux[i + 1];
		switch (aux[i]) {
		case AT_PAGESZ: CHECK_EQ(v, 4096); break;
		case 4: CHECK_EQ(v, 32); break;
		case 17: CHECK_EQ(v, 100); break;
		case 3: phdr_addr = v; break;
		case 5: phnum = v; break;
		case 7: CHECK_EQ(v, 0); break;
		case 9: CHECK_EQ(v, (ulong)&_start); break;
		case 23: CHECK_EQ(v, 0); break;
		case 25: random = v; break;
		case 31: execfn = (const char *)v; break;
		case 15: platform = (const char *)v; break;
		}
	}
	CHECK_EQ(aux[i - 1], 0);
	// The program headers seen in memory: a loadable segment holds _start.
	bool found = false;
	CHECK_EQ(phnum > 0 && phnum <= 128, 1);
	for (ulong n = 0; phdr_addr && n < phnum; n++) {
		const phdr *ph = (const phdr *)phdr_addr + n;
		ulong entry = (ulong)&_start;
		if (ph->type == 1 && ph->vaddr <= entry && entry - ph->vaddr < ph->memsz)
			found = true;
	}
	CHECK_EQ(found, 1);
	CHECK_EQ(execfn && same(execfn, "/exec_ktest/exec_args"), 1);
	CHECK_EQ((ulong)execfn, (ulong)envp[1] + len(envp[1]) + 1);
	CHECK_EQ(platform && same(platform, "i686"), 1);
	// The 16 random bytes lie between the vector and the strings.
	CHECK_EQ(random > (ulong)&aux[i] && random + 16 <= (ulong)platform, 1);
	ulong nonzero = 0;
	for (ulong n = 0; random && n < 16; n++)
		nonzero |= ((const u8 *)random)[n];
	CHECK_EQ(nonzero != 0, 1);
	return failures;
}
