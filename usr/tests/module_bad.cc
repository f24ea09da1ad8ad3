// Bad module images are refused with the loader's errors and leave nothing
// behind: each is a copy of a good module with one fault put in (or a
// module built with the fault), and after every refusal the good module
// still loads and unloads under its name.
#include "../lib/u.h"

namespace {

enum : long { E2BIG = 7, ENODEV = 19, EDOM = 33, EWOULDBLOCK = EAGAIN };

struct elf_hdr {
	u8 ident[16];
	unsigned short type, machine;
	u32 version, entry, phoff, shoff, flags;
	unsigned short ehsize, phentsize, phnum, shentsize, shnum, shstrndx;
};
struct elf_shdr {
	u32 name, type, flags, addr, offset, size, link, info, addralign, entsize;
};
static_assert(sizeof(elf_hdr) == 52 && sizeof(elf_shdr) == 40);
constexpr u32 SHT_REL = 9, SHF_WRITE = 1, SHF_EXECINSTR = 4;

u8 good[64 * 1024], bad[64 * 1024];
long len;

bool same(const char *a, const char *b)
{
	while (*a && *a == *b)
		a++, b++;
	return *a == *b;
}

elf_hdr *hdr() { return (elf_hdr *)bad; }
elf_shdr *sections() { return (elf_shdr *)(bad + hdr()->shoff); }
// The section called name in the copy, or null.
elf_shdr *section(const char *name)
{
	const char *names = (const char *)bad + sections()[hdr()->shstrndx].offset;
	for (int i = 1; i < hdr()->shnum; i++)
		if (same(names + sections()[i].name, name))
			return &sections()[i];
	return nullptr;
}

void fresh()
{
	for (long i = 0; i < len; i++)
		bad[i] = good[i];
}

// The good module still loads: nothing of the refused one is left.
void good_loads()
{
	CHECK_EQ(u_delete_module("modtest_a"), -ENOENT);
	CHECK_EQ(u_init_module(good, (ulong)len, ""), 0);
	CHECK_EQ(u_delete_module("modtest_a"), 0);
}

void mutated_images()
{
	struct bad_case {
		const char *what;
		void (*fault)();
		long length;	// 0: the whole file
		long error;
	};
	static const bad_case cases[] = {
		{"shorter than a header", [] {}, 40, -ENOEXEC},
		{"cut in the middle", [] {}, -1, -ENOEXEC},
		{"bad magic", [] { bad[1] = 'X'; }, 0, -ENOEXEC},
		{"not relocatable", [] { hdr()->type = 2; }, 0, -ENOEXEC},
		{"other machine", [] { hdr()->machine = 62; }, 0, -ENOEXEC},
		{"section header size", [] { hdr()->shentsize = 44; }, 0, -ENOEXEC},
		{"section headers outside", [] { hdr()->shoff = 0x7ffffff0; }, 0, -ENOEXEC},
		{"name table index", [] { hdr()->shstrndx = hdr()->shnum; }, 0, -ENOEXEC},
		{"record size", [] { section(".gnu.linkonce.this_module")->size -= 4; }, 0, -ENOEXEC},
		{"no record", [] { section(".gnu.linkonce.this_module")->name = 0; }, 0, -ENOEXEC},
		{"section outside the file", [] { section(".text")->offset = 0x7ffffff0; }, 0, -ENOEXEC},
		{"writable text", [] { section(".text")->flags |= SHF_WRITE; }, 0, -ENOEXEC},
		{"relocation out of range", [] {
			 for (int i = 1; i < hdr()->shnum; i++) {
				 elf_shdr &s = sections()[i];
				 if (s.type == SHT_REL && s.size && (sections()[s.info].flags & SHF_EXECINSTR)) {
					 ((u32 *)(bad + s.offset))[0] = 0x100000;
					 return;
				 }
			 }
		 }, 0, -ENOEXEC},
		{"relocation kind", [] {
			 for (int i = 1; i < hdr()->shnum; i++) {
				 elf_shdr &s = sections()[i];
				 if (s.type == SHT_REL && s.size && (sections()[s.info].flags & SHF_EXECINSTR)) {
					 u32 &info = ((u32 *)(bad + s.offset))[1];
					 info = (info & ~0xffu) | 43;
					 return;
				 }
			 }
		 }, 0, -ENOEXEC},
		{"symbol section index", [] {
			 elf_shdr *symtab = section(".symtab");
			 // The last symbol is a defined global one.
			 u8 *sym = bad + symtab->offset + symtab->size - 16;
			 *(unsigned short *)(sym + 14) = 0xfe00;
		 }, 0, -ENOEXEC},
	};
	for (const bad_case &c : cases) {
		fresh();
		c.fault();
		long n = c.length > 0 ? c.length : c.length < 0 ? len / 2 : len;
		long got = u_init_module(bad, (ulong)n, "");
		if (got != c.error) {
			put("module_bad: ");
			put(c.what);
			put("\n");
		}
		CHECK_EQ(got, c.error);
		good_loads();
	}
}

void built_faults()
{
	static u8 image[64 * 1024];
	long n = u_read_file("/fixtures/modules/modtest_undef.ko", image, sizeof(image));
	CHECK_EQ(n > 0, 1);
	CHECK_EQ(u_init_module(image, (ulong)n, ""), -ENOENT);
	CHECK_EQ(u_delete_module("modtest_undef"), -ENOENT);
	// An export the kernel has already.
	n = u_read_file("/fixtures/modules/modtest_dup.ko", image, sizeof(image));
	CHECK_EQ(n > 0, 1);
	CHECK_EQ(u_init_module(image, (ulong)n, ""), -ENOEXEC);
	CHECK_EQ(u_delete_module("modtest_dup"), -ENOENT);
	// The parameter string is bounded.
	static char params[70 * 1024];
	for (ulong i = 0; i < sizeof(params) - 1; i++)
		params[i] = i % 2 ? ' ' : 'x';
	CHECK_EQ(u_init_module(good, (ulong)len, params), -E2BIG);
	good_loads();
}

} // namespace

int main(int, char **)
{
	len = u_read_file("/fixtures/modules/modtest_a.ko", good, sizeof(good));
	CHECK_EQ(len > 0 && len < (long)sizeof(good), 1);
	if (failures)
		return failures;
	mutated_images();
	built_faults();
	return failures;
}
