// Malformed ELF files from user mode, built from a small valid one: header
// and table faults fail the exec with its error while the caller's image
// stays; segment faults found after the point of no return kill the
// process with SIGSEGV. The program first re-executes itself from a copy,
// so that its children are forked from an address space the ELF loader
// made. Exits 0 when every check held.
#include "../lib/u.h"
#include "../lib/exec_util.h"

using exec_util::elf_ehdr;
using exec_util::elf_phdr;
using exec_util::same;

namespace {

constexpr ulong BASE = 0x08048000;
constexpr int SIGSEGV_ = 11;

// Header, three program headers (load, stack, interpreter slot), the
// interpreter path and the code: exit_group(42).
struct mini_elf {
	elf_ehdr eh;
	elf_phdr ph[3];
	char interp[24];
	u8 code[12];
};

mini_elf make_mini(void)
{
	mini_elf m = {};
	const u8 magic[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
	for (unsigned int i = 0; i < sizeof(magic); i++)
		m.eh.ident[i] = magic[i];
	m.eh.type = 2;
	m.eh.machine = 3;
	m.eh.version = 1;
	m.eh.entry = BASE + __builtin_offsetof(mini_elf, code);
	m.eh.phoff = sizeof(elf_ehdr);
	m.eh.ehsize = sizeof(elf_ehdr);
	m.eh.phentsize = sizeof(elf_phdr);
	m.eh.phnum = 2;
	m.ph[0] = {exec_util::PT_LOAD, 0, BASE, BASE, sizeof(mini_elf), sizeof(mini_elf), 5, 0x1000};
	m.ph[1] = {exec_util::PT_GNU_STACK, 0, 0, 0, 0, 0, 6, 16};
	// movl $252, %eax; movl $42, %ebx; int $0x80
	const u8 code[] = {0xb8, 252, 0, 0, 0, 0xbb, 42, 0, 0, 0, 0xcd, 0x80};
	for (unsigned int i = 0; i < sizeof(code); i++)
		m.code[i] = code[i];
	return m;
}

// A PT_INTERP entry naming path (size bytes of the interp area).
void set_interp(mini_elf &m, const char *path, u32 size)
{
	for (unsigned int i = 0; path[i] && i < sizeof(m.interp); i++)
		m.interp[i] = path[i];
	m.ph[2] = {exec_util::PT_INTERP, __builtin_offsetof(mini_elf, interp), 0, 0, size, size, 4, 1};
	m.eh.phnum = 3;
}

enum class fault {
	none, phnum0, phnum129, phentsize, table_cut, header_cut, machine, type, interp_short,
	interp_unterminated, interp_missing, interp_not_elf, filesz_over_memsz, vaddr_kernel, memsz_kernel,
	entry_kernel,
};

struct elf_case {
	const char *name;
	fault f;
	long err;	// the exec's error, or 0 when it goes past the point of no return
	int status;	// then the wait status: exit 42, or a signal
};

const elf_case cases[] = {
	{"valid", fault::none, 0, 42 << 8},
	{"phnum0", fault::phnum0, -ENOEXEC, 0},
	{"phnum129", fault::phnum129, -ENOEXEC, 0},
	{"phentsize", fault::phentsize, -ENOEXEC, 0},
	{"table_cut", fault::table_cut, -ENOEXEC, 0},
	{"header_cut", fault::header_cut, -ENOEXEC, 0},
	{"machine", fault::machine, -ENOEXEC, 0},
	{"type", fault::type, -ENOEXEC, 0},
	{"interp_short", fault::interp_short, -ENOEXEC, 0},
	{"interp_unterminated", fault::interp_unterminated, -ENOEXEC, 0},
	{"interp_missing", fault::interp_missing, -ENOENT, 0},
	{"interp_not_elf", fault::interp_not_elf, -ELIBBAD, 0},
	{"filesz_over_memsz", fault::filesz_over_memsz, 0, SIGSEGV_},
	{"vaddr_kernel", fault::vaddr_kernel, 0, SIGSEGV_},
	{"memsz_kernel", fault::memsz_kernel, 0, SIGSEGV_},
	{"entry_kernel", fault::entry_kernel, 0, SIGSEGV_},
};

long write_case(const char *path, fault f)
{
	mini_elf m = make_mini();
	ulong size = sizeof(m);
	switch (f) {
	case fault::none: break;
	case fault::phnum0: m.eh.phnum = 0; break;
	case fault::phnum129: m.eh.phnum = 129; break;
	case fault::phentsize: m.eh.phentsize = 40; break;
	case fault::table_cut: m.eh.phoff = sizeof(m) - 40; break;
	case fault::header_cut: size = 30; break;
	case fault::machine: m.eh.machine = 62; break;
	case fault::type: m.eh.type = 4; break;
	case fault::interp_short: set_interp(m, "", 1); break;
	case fault::interp_unterminated: set_interp(m, "/exec_elf/valid", 15); break;
	case fault::interp_missing: set_interp(m, "/exec_elf/nothing", 18); break;
	case fault::interp_not_elf: set_interp(m, "/exec_elf/text", 15); break;
	case fault::filesz_over_memsz: m.ph[0].memsz = m.ph[0].filesz - 1; break;
	case fault::vaddr_kernel: m.ph[0].vaddr = 0xc0000000; break;
	case fault::memsz_kernel: m.ph[0].memsz = 0xc0000000; break;
	case fault::entry_kernel: m.eh.entry = 0xc0001000; break;
	}
	return exec_util::write_file(path, &m, size);
}

int run_cases(void)
{
	exec_util::make_dir("/exec_elf");
	static const char text[] = "not an ELF file at all, long enough for a header.......\n";
	CHECK_EQ(exec_util::write_file("/exec_elf/text", text, sizeof(text) - 1), 0);
	for (const elf_case &c : cases) {
		char path[48] = "/exec_elf/";
		ulong n = exec_util::len(path);
		for (const char *p = c.name; *p && n < sizeof(path) - 1; p++)
			path[n++] = *p;
		path[n] = 0;
		CHECK_EQ(write_case(path, c.f), 0);
	}
	const char *const env[] = {nullptr};
	for (const elf_case &c : cases) {
		char path[48] = "/exec_elf/";
		ulong n = exec_util::len(path);
		for (const char *p = c.name; *p && n < sizeof(path) - 1; p++)
			path[n++] = *p;
		path[n] = 0;
		const char *const argv[] = {path, nullptr};
		int before = failures;
		if (c.err) {
			// Refused before the point of no return: this image goes on.
			CHECK_EQ(exec_util::execve(path, argv, env), c.err);
		} else {
			// A death is judged by its signal alone (a core-dump bit may
			// come with it).
			long st = exec_util::run(path, argv, env);
			CHECK_EQ(c.status >= 256 || st < 0 ? st : st & 0x7f, c.status);
		}
		if (failures != before) {
			put("  in case ");
			put(c.name);
			put("\n");
		}
	}
	return failures;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc == 2 && same(argv[1], "cases"))
		return run_cases();
	exec_util::make_dir("/exec_elf");
	long err = exec_util::write_self("/exec_elf/self");
	if (err)
		return 100 + (int)-err;
	const char *const args[] = {"exec_elf", "cases", nullptr};
	return 100 + (int)-exec_util::execve("/exec_elf/self", args, args + 2);
}
