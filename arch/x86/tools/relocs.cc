// relocs: turns kernbody (ELF32, linked with --emit-relocs at virtual
// 0xC1000000, loaded at physical 0x1000000) into bootcrate's payload and
// describes its memory needs.
//
//   relocs <kernbody> <payload-out> <layout-header-out>
//
// The payload is kernbody's file followed by a 32-bit 0 and the kernel
// virtual address of every 32-bit field that holds an address of kernbody
// itself (R_386_32 against a symbol that is not absolute); the decompressor
// reads these words backwards from the end of the payload until the 0 and
// adds the load delta to each field. PC-relative references need nothing.
// Any relocation kind this tool does not understand stops the build, so a
// new kind of reference cannot slip through unrelocated.
//
// The layout header gives the decompressor and the image packer kernbody's
// numbers: payload length, memory needed from the load address, the span
// that relocations may touch, and the entry offset.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../include/asm/page_32_types.h"

namespace {

constexpr uint32_t load_physical_addr = LOAD_PHYSICAL_ADDR;
constexpr uint32_t kernel_virt_offset = __PAGE_OFFSET;
constexpr uint32_t kernel_virt_start = load_physical_addr + kernel_virt_offset;

// ELF32 records and numbers (the ELF format, i386 psABI).
struct elf32_ehdr {
	uint8_t e_ident[16];
	uint16_t e_type, e_machine;
	uint32_t e_version, e_entry, e_phoff, e_shoff, e_flags;
	uint16_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct elf32_phdr {
	uint32_t p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
struct elf32_shdr {
	uint32_t sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info,
		sh_addralign, sh_entsize;
};
struct elf32_sym {
	uint32_t st_name, st_value, st_size;
	uint8_t st_info, st_other;
	uint16_t st_shndx;
};
struct elf32_rel {
	uint32_t r_offset, r_info;
};
static_assert(sizeof(elf32_ehdr) == 52 && sizeof(elf32_phdr) == 32 && sizeof(elf32_shdr) == 40);
static_assert(sizeof(elf32_sym) == 16 && sizeof(elf32_rel) == 8);

constexpr uint16_t EM_386 = 3;
constexpr uint32_t PT_LOAD = 1;
constexpr uint32_t SHT_SYMTAB = 2, SHT_RELA = 4, SHT_REL = 9;
constexpr uint32_t SHF_ALLOC = 2;
constexpr uint16_t SHN_UNDEF = 0, SHN_ABS = 0xfff1;
constexpr uint8_t STB_WEAK = 2;

enum : uint32_t {
	R_386_NONE = 0,
	R_386_32 = 1,
	R_386_PC32 = 2,
	R_386_PLT32 = 4,
	R_386_GOTOFF = 9,
	R_386_GOTPC = 10,
	R_386_16 = 20,
	R_386_PC16 = 21,
	R_386_8 = 22,
	R_386_PC8 = 23,
};

const char *prog_file;

[[noreturn]] void die(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	fprintf(stderr, "relocs: %s: ", prog_file ? prog_file : "");
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
	va_end(ap);
	exit(1);
}

struct elf_file {
	std::vector<uint8_t> data;
	elf32_ehdr ehdr;
	std::vector<elf32_phdr> phdrs;
	std::vector<elf32_shdr> shdrs;

	template <typename T> T read(uint64_t off) const
	{
		T v;
		if (off + sizeof(T) > data.size())
			die("truncated file (read of %zu bytes at 0x%llx)", sizeof(T),
			    (unsigned long long)off);
		memcpy(&v, data.data() + off, sizeof(T));
		return v;
	}

	const char *section_name(const elf32_shdr &sh) const
	{
		if (ehdr.e_shstrndx >= shdrs.size())
			return "?";
		const elf32_shdr &str = shdrs[ehdr.e_shstrndx];
		if (sh.sh_name >= str.sh_size || (uint64_t)str.sh_offset + str.sh_size > data.size())
			return "?";
		const char *s = (const char *)data.data() + str.sh_offset + sh.sh_name;
		size_t max = str.sh_size - sh.sh_name;
		return strnlen(s, max) < max ? s : "?";
	}

	std::string symbol_name(const elf32_shdr &symtab, const elf32_sym &sym) const
	{
		if (symtab.sh_link >= shdrs.size())
			return "?";
		const elf32_shdr &str = shdrs[symtab.sh_link];
		if (sym.st_name >= str.sh_size || (uint64_t)str.sh_offset + str.sh_size > data.size())
			return "?";
		const char *s = (const char *)data.data() + str.sh_offset + sym.st_name;
		return std::string(s, strnlen(s, str.sh_size - sym.st_name));
	}
};

elf_file load(const char *path)
{
	elf_file f;
	FILE *fp = fopen(path, "rb");
	if (!fp)
		die("cannot open: %s", strerror(errno));
	uint8_t buf[65536];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), fp)) > 0)
		f.data.insert(f.data.end(), buf, buf + n);
	if (ferror(fp))
		die("read error");
	fclose(fp);

	f.ehdr = f.read<elf32_ehdr>(0);
	const uint8_t *id = f.ehdr.e_ident;
	if (memcmp(id, "\x7f" "ELF", 4))
		die("not an ELF file");
	if (id[4] != 1 || id[5] != 1 || f.ehdr.e_machine != EM_386)
		die("not a little-endian ELF32 i386 file");
	if (f.ehdr.e_phnum && f.ehdr.e_phentsize != sizeof(elf32_phdr))
		die("unexpected program-header size %u", f.ehdr.e_phentsize);
	if (f.ehdr.e_shnum && f.ehdr.e_shentsize != sizeof(elf32_shdr))
		die("unexpected section-header size %u", f.ehdr.e_shentsize);
	for (unsigned i = 0; i < f.ehdr.e_phnum; i++)
		f.phdrs.push_back(f.read<elf32_phdr>(f.ehdr.e_phoff + (uint64_t)i * sizeof(elf32_phdr)));
	for (unsigned i = 0; i < f.ehdr.e_shnum; i++)
		f.shdrs.push_back(f.read<elf32_shdr>(f.ehdr.e_shoff + (uint64_t)i * sizeof(elf32_shdr)));
	return f;
}

// The loadable segment holding virtual address addr (len bytes), or null.
const elf32_phdr *segment_of(const elf_file &f, uint32_t addr, uint32_t len)
{
	for (const elf32_phdr &ph : f.phdrs)
		if (ph.p_type == PT_LOAD && addr >= ph.p_vaddr &&
		    (uint64_t)addr + len <= (uint64_t)ph.p_vaddr + ph.p_memsz)
			return &ph;
	return nullptr;
}

bool find_symbol(const elf_file &f, const char *name, uint32_t *value)
{
	for (const elf32_shdr &sh : f.shdrs) {
		if (sh.sh_type != SHT_SYMTAB)
			continue;
		for (uint32_t off = 0; off + sizeof(elf32_sym) <= sh.sh_size; off += sizeof(elf32_sym)) {
			elf32_sym sym = f.read<elf32_sym>((uint64_t)sh.sh_offset + off);
			if (sym.st_shndx != SHN_UNDEF && f.symbol_name(sh, sym) == name) {
				*value = sym.st_value;
				return true;
			}
		}
	}
	return false;
}

uint32_t align_up(uint64_t v, uint32_t a)
{
	uint64_t r = (v + a - 1) & ~(uint64_t)(a - 1);
	if (r > 0xffffffffULL)
		die("size 0x%llx does not fit in 32 bits", (unsigned long long)r);
	return (uint32_t)r;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 4) {
		fprintf(stderr, "usage: relocs <kernbody> <payload-out> <layout-header-out>\n");
		return 2;
	}
	prog_file = argv[1];
	elf_file f = load(argv[1]);

	// Memory kernbody occupies from its load address, and the part of it
	// that comes from the file (where relocated fields may lie).
	uint64_t mem_end = 0, file_end = 0;
	bool any_load = false;
	for (const elf32_phdr &ph : f.phdrs) {
		if (ph.p_type != PT_LOAD || !ph.p_memsz)
			continue;
		any_load = true;
		if (ph.p_paddr < load_physical_addr)
			die("segment at physical 0x%x lies below the load address 0x%x", ph.p_paddr,
			    load_physical_addr);
		if (ph.p_vaddr - ph.p_paddr != kernel_virt_offset)
			die("segment at virtual 0x%x is not at physical + 0x%x", ph.p_vaddr,
			    kernel_virt_offset);
		if (ph.p_filesz > ph.p_memsz || (uint64_t)ph.p_offset + ph.p_filesz > f.data.size())
			die("segment at virtual 0x%x has a bad size", ph.p_vaddr);
		mem_end = std::max<uint64_t>(mem_end, (uint64_t)ph.p_paddr + ph.p_memsz);
		file_end = std::max<uint64_t>(file_end, (uint64_t)ph.p_paddr + ph.p_filesz);
	}
	if (!any_load)
		die("no loadable segments");
	uint32_t total_size = align_up(mem_end - load_physical_addr, 4096);

	uint32_t bss_start;
	uint32_t reloc_span;
	if (find_symbol(f, "__bss_start", &bss_start)) {
		if (bss_start < kernel_virt_start)
			die("__bss_start 0x%x lies below 0x%x", bss_start, kernel_virt_start);
		reloc_span = bss_start - kernel_virt_start;
	} else {
		reloc_span = (uint32_t)(file_end - load_physical_addr);
	}

	if (f.ehdr.e_entry < load_physical_addr || f.ehdr.e_entry - load_physical_addr >= total_size)
		die("entry 0x%x is not a physical address inside kernbody", f.ehdr.e_entry);

	std::vector<uint32_t> fields;
	for (const elf32_shdr &rel : f.shdrs) {
		if (rel.sh_type == SHT_RELA)
			die("RELA section %s: i386 objects carry REL relocations only", f.section_name(rel));
		if (rel.sh_type != SHT_REL)
			continue;
		if (rel.sh_info >= f.shdrs.size() || rel.sh_link >= f.shdrs.size())
			die("relocation section %s names a bad section", f.section_name(rel));
		const elf32_shdr &target = f.shdrs[rel.sh_info];
		if (!(target.sh_flags & SHF_ALLOC))
			continue;
		const elf32_shdr &symtab = f.shdrs[rel.sh_link];
		uint32_t nsyms = symtab.sh_size / sizeof(elf32_sym);

		for (uint32_t off = 0; off + sizeof(elf32_rel) <= rel.sh_size; off += sizeof(elf32_rel)) {
			elf32_rel r = f.read<elf32_rel>((uint64_t)rel.sh_offset + off);
			uint32_t type = r.r_info & 0xff;
			uint32_t sym_index = r.r_info >> 8;
			if (sym_index >= nsyms)
				die("relocation at 0x%x names symbol %u of %u", r.r_offset, sym_index, nsyms);
			elf32_sym sym = f.read<elf32_sym>((uint64_t)symtab.sh_offset +
							  (uint64_t)sym_index * sizeof(elf32_sym));
			bool weak_undef = sym.st_shndx == SHN_UNDEF && (sym.st_info >> 4) == STB_WEAK;
			bool absolute = sym_index == 0 || sym.st_shndx == SHN_ABS || weak_undef;

			switch (type) {
			case R_386_NONE:
			case R_386_PC32:
			case R_386_PLT32:
			case R_386_PC16:
			case R_386_PC8:
			// Distances to and from the global offset table of the linked
			// position-independent libraries: both ends move together.
			case R_386_GOTOFF:
			case R_386_GOTPC:
				continue;
			case R_386_16:
			case R_386_8:
				if (absolute)
					continue;
				die("%u-bit absolute reference at 0x%x to %s cannot be relocated",
				    type == R_386_16 ? 16 : 8, r.r_offset, f.symbol_name(symtab, sym).c_str());
			case R_386_32:
				break;
			default:
				die("unsupported relocation type %u at 0x%x in %s", type, r.r_offset,
				    f.section_name(target));
			}

			if (sym.st_shndx == SHN_UNDEF && !weak_undef)
				die("reference at 0x%x to undefined symbol %s", r.r_offset,
				    f.symbol_name(symtab, sym).c_str());
			if (absolute) {
				// An absolute symbol inside kernbody is almost certainly a
				// linker-script address that lost its section: it would
				// not move with the kernel.
				if (sym.st_shndx == SHN_ABS && segment_of(f, sym.st_value, 1))
					die("absolute symbol %s (0x%x) lies inside kernbody; define it "
					    "inside an output section",
					    f.symbol_name(symtab, sym).c_str(), sym.st_value);
				continue;
			}

			if (r.r_offset < kernel_virt_start || r.r_offset - kernel_virt_start > reloc_span ||
			    reloc_span - (r.r_offset - kernel_virt_start) < 4)
				die("relocated field at 0x%x lies outside kernbody's initialised data",
				    r.r_offset);
			if (!segment_of(f, r.r_offset, 4))
				die("relocated field at 0x%x lies outside the loadable segments", r.r_offset);
			fields.push_back(r.r_offset);
		}
	}
	std::sort(fields.begin(), fields.end());
	fields.erase(std::unique(fields.begin(), fields.end()), fields.end());

	std::vector<uint8_t> payload = f.data;
	auto put32 = [&](uint32_t v) {
		for (int i = 0; i < 4; i++)
			payload.push_back((v >> (8 * i)) & 0xff);
	};
	put32(0);
	for (uint32_t a : fields)
		put32(a);
	if (payload.size() > 0xffffffffULL)
		die("payload too large");
	uint32_t output_len = (uint32_t)payload.size();
	uint32_t needed = align_up(std::max(output_len, total_size), 4096);

	FILE *out = fopen(argv[2], "wb");
	if (!out || fwrite(payload.data(), 1, payload.size(), out) != payload.size() || fclose(out))
		die("cannot write %s", argv[2]);

	FILE *hdr = fopen(argv[3], "w");
	if (!hdr)
		die("cannot write %s", argv[3]);
	fprintf(hdr, "/* kernbody's numbers, made by relocs. */\n");
	fprintf(hdr, "#define KERNBODY_OUTPUT_LEN 0x%x\n", output_len);
	fprintf(hdr, "#define KERNBODY_TOTAL_SIZE 0x%x\n", total_size);
	fprintf(hdr, "#define KERNBODY_NEEDED_SIZE 0x%x\n", needed);
	fprintf(hdr, "#define KERNBODY_RELOC_SPAN 0x%x\n", reloc_span);
	fprintf(hdr, "#define KERNBODY_ENTRY_OFFSET 0x%x\n", f.ehdr.e_entry - load_physical_addr);
	fprintf(hdr, "#define KERNBODY_RELOC_COUNT %zu\n", fields.size());
	if (fclose(hdr))
		die("cannot write %s", argv[3]);
	return 0;
}
