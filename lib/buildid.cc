// Reading the build id out of ELF notes. Everything here comes from files
// users can write, so every offset and size is checked against the area it
// claims to lie in before it is followed.
#include <omvek/buildid.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/string.h>

namespace {

// Both ELF classes use the same note header: name size, descriptor size,
// type, each 32 bits, then the name and the descriptor padded to 4 bytes.
struct elf_note_header {
	u32 n_namesz;
	u32 n_descsz;
	u32 n_type;
};
static_assert(sizeof(elf_note_header) == 12);

constexpr u32 nt_gnu_build_id = 3;
constexpr u32 elf_page_size = 4096;

struct elf32_header {
	unsigned char e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u32 e_entry;
	u32 e_phoff;
	u32 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
};
static_assert(sizeof(elf32_header) == 52);

struct elf64_header {
	unsigned char e_ident[16];
	u16 e_type;
	u16 e_machine;
	u32 e_version;
	u64 e_entry;
	u64 e_phoff;
	u64 e_shoff;
	u32 e_flags;
	u16 e_ehsize;
	u16 e_phentsize;
	u16 e_phnum;
	u16 e_shentsize;
	u16 e_shnum;
	u16 e_shstrndx;
} __packed;
static_assert(sizeof(elf64_header) == 64);

struct elf32_phdr {
	u32 p_type;
	u32 p_offset;
	u32 p_vaddr;
	u32 p_paddr;
	u32 p_filesz;
	u32 p_memsz;
	u32 p_flags;
	u32 p_align;
};
static_assert(sizeof(elf32_phdr) == 32);

struct elf64_phdr {
	u32 p_type;
	u32 p_flags;
	u64 p_offset;
	u64 p_vaddr;
	u64 p_paddr;
	u64 p_filesz;
	u64 p_memsz;
	u64 p_align;
} __packed;
static_assert(sizeof(elf64_phdr) == 56);

constexpr u32 pt_note = 4;
constexpr u16 et_exec = 2;
constexpr u16 et_dyn = 3;
constexpr unsigned char elfclass32 = 1;
constexpr unsigned char elfclass64 = 2;

constexpr u64 align4(u64 v)
{
	return (v + 3) & ~(u64)3;
}

int parse_notes(const unsigned char *notes, u32 note_size, unsigned char *build_id, u32 *size)
{
	static const char gnu[4] = {'G', 'N', 'U', '\0'};

	if (note_size <= sizeof(elf_note_header))
		return -EINVAL;

	u64 off = 0;
	while (off + sizeof(elf_note_header) < note_size) {
		elf_note_header nh;
		memcpy(&nh, notes + off, sizeof(nh));
		// 64-bit arithmetic: no note can wrap the offset around.
		u64 end = off + sizeof(nh) + align4(nh.n_namesz) + align4(nh.n_descsz);
		if (end > note_size)
			break;
		if (nh.n_type == nt_gnu_build_id && nh.n_namesz == sizeof(gnu) &&
		    !memcmp(notes + off + sizeof(nh), gnu, sizeof(gnu)) && nh.n_descsz > 0 &&
		    nh.n_descsz <= BUILD_ID_SIZE_MAX) {
			memcpy(build_id, notes + off + sizeof(nh) + sizeof(gnu), nh.n_descsz);
			memset(build_id + nh.n_descsz, 0, BUILD_ID_SIZE_MAX - nh.n_descsz);
			if (size)
				*size = nh.n_descsz;
			return 0;
		}
		off = end;
	}
	return -EINVAL;
}

// A note segment must lie wholly inside the page we have.
int parse_segment(const unsigned char *page, u64 offset, u64 filesz, unsigned char *build_id,
		  u32 *size)
{
	if (offset > elf_page_size || filesz > elf_page_size - offset)
		return -EINVAL;
	return parse_notes(page + offset, (u32)filesz, build_id, size);
}

} // namespace

extern "C" {

int build_id_parse_buf(const void *buf, unsigned char *build_id, u32 buf_size)
{
	return parse_notes((const unsigned char *)buf, buf_size, build_id, nullptr);
}

int __build_id_parse_page(const void *page_addr, unsigned char *build_id, u32 *size)
{
	const unsigned char *page = (const unsigned char *)page_addr;
	const unsigned char *ident = page;

	if (ident[0] != 0x7f || ident[1] != 'E' || ident[2] != 'L' || ident[3] != 'F')
		return -EINVAL;

	if (ident[4] == elfclass32) {
		elf32_header eh;
		memcpy(&eh, page, sizeof(eh));
		if (eh.e_type != et_exec && eh.e_type != et_dyn)
			return -EINVAL;
		// These bounds keep every program header inside the page.
		if (eh.e_phoff != sizeof(eh) || eh.e_phnum == 0 ||
		    eh.e_phnum > (elf_page_size - sizeof(eh)) / sizeof(elf32_phdr))
			return -EINVAL;
		for (unsigned int i = 0; i < eh.e_phnum; i++) {
			elf32_phdr ph;
			memcpy(&ph, page + sizeof(eh) + i * sizeof(ph), sizeof(ph));
			if (ph.p_type == pt_note &&
			    !parse_segment(page, ph.p_offset, ph.p_filesz, build_id, size))
				return 0;
		}
		return -EINVAL;
	}
	if (ident[4] == elfclass64) {
		elf64_header eh;
		memcpy(&eh, page, sizeof(eh));
		if (eh.e_type != et_exec && eh.e_type != et_dyn)
			return -EINVAL;
		if (eh.e_phoff != sizeof(eh) || eh.e_phnum == 0 ||
		    eh.e_phnum > (elf_page_size - sizeof(eh)) / sizeof(elf64_phdr))
			return -EINVAL;
		for (unsigned int i = 0; i < eh.e_phnum; i++) {
			elf64_phdr ph;
			memcpy(&ph, page + sizeof(eh) + i * sizeof(ph), sizeof(ph));
			// Only the low halves count on this processor.
			if (ph.p_type == pt_note &&
			    !parse_segment(page, (u32)ph.p_offset, (u32)ph.p_filesz, build_id, size))
				return 0;
		}
		return -EINVAL;
	}
	return -EINVAL;
}

} // extern "C"
