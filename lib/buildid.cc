// Reading the build id out of ELF notes. Everything here comes from files
// users can write, so every offset and size is checked against the area it
// claims to lie in before it is followed.
#include <omvek/elf.h>
#include <omvek/buildid.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/string.h>

namespace {

constexpr u32 nt_gnu_build_id = 3;
constexpr u32 elf_page_size = 4096;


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

	if (ident[4] == ELFCLASS32) {
		elf32_hdr eh;
		memcpy(&eh, page, sizeof(eh));
		if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
			return -EINVAL;
		// These bounds keep every program header inside the page.
		if (eh.e_phoff != sizeof(eh) || eh.e_phnum == 0 ||
		    eh.e_phnum > (elf_page_size - sizeof(eh)) / sizeof(elf32_phdr))
			return -EINVAL;
		for (unsigned int i = 0; i < eh.e_phnum; i++) {
			elf32_phdr ph;
			memcpy(&ph, page + sizeof(eh) + i * sizeof(ph), sizeof(ph));
			if (ph.p_type == PT_NOTE &&
			    !parse_segment(page, ph.p_offset, ph.p_filesz, build_id, size))
				return 0;
		}
		return -EINVAL;
	}
	if (ident[4] == ELFCLASS64) {
		elf64_hdr eh;
		memcpy(&eh, page, sizeof(eh));
		if (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)
			return -EINVAL;
		if (eh.e_phoff != sizeof(eh) || eh.e_phnum == 0 ||
		    eh.e_phnum > (elf_page_size - sizeof(eh)) / sizeof(elf64_phdr))
			return -EINVAL;
		for (unsigned int i = 0; i < eh.e_phnum; i++) {
			elf64_phdr ph;
			memcpy(&ph, page + sizeof(eh) + i * sizeof(ph), sizeof(ph));
			// Only the low halves count on this processor.
			if (ph.p_type == PT_NOTE &&
			    !parse_segment(page, (u32)ph.p_offset, (u32)ph.p_filesz, build_id, size))
				return 0;
		}
		return -EINVAL;
	}
	return -EINVAL;
}
