// Loading of kernbody's ELF segments inside the decompressed buffer.
#include "misc.h"

namespace boot {

struct elf32_ehdr {
	u8 e_ident[16];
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
static_assert(sizeof(elf32_ehdr) == 52);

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

static constexpr u32 PT_LOAD = 1;

static constexpr u32 ELF_FAILED = 0xFFFFFFFF;
static const char bad_elf[] = "Kernel is not a valid ELF file";

// Moves every loadable segment of the ELF file at output (data_len bytes of
// it are valid) from its file offset to its place relative to the link-time
// load address, in header order, and returns the entry offset. Nothing may
// be read past the data or written past room bytes from output.
u32 parse_elf(u8 *output, u32 data_len, u32 room, boot_error_fn fail)
{
	elf32_ehdr ehdr;

	if (data_len < sizeof(ehdr))
		goto bad;
	memcpy(&ehdr, output, sizeof(ehdr));
	if (ehdr.e_ident[0] != 0x7f || ehdr.e_ident[1] != 'E' || ehdr.e_ident[2] != 'L' ||
	    ehdr.e_ident[3] != 'F')
		goto bad;

	putstr("Parsing ELF... ");

	{
		u32 phsize = (u32)ehdr.e_phnum * sizeof(elf32_phdr);
		if (ehdr.e_phnum && ehdr.e_phentsize != sizeof(elf32_phdr))
			goto bad;
		if (ehdr.e_phoff > data_len || phsize > data_len - ehdr.e_phoff)
			goto bad;
		if (ehdr.e_entry < LOAD_PHYSICAL_ADDR || ehdr.e_entry - LOAD_PHYSICAL_ADDR >= room)
			goto bad;

		elf32_phdr *phdrs = (elf32_phdr *)malloc(phsize);
		if (!phdrs) {
			fail("Failed to allocate space for phdrs");
			return ELF_FAILED;
		}
		memcpy(phdrs, output + ehdr.e_phoff, phsize);

		for (u32 i = 0; i < ehdr.e_phnum; i++) {
			const elf32_phdr *ph = &phdrs[i];
			if (ph->p_type != PT_LOAD)
				continue;
			u32 dest = ph->p_paddr - LOAD_PHYSICAL_ADDR;
			if (ph->p_paddr < LOAD_PHYSICAL_ADDR || dest > room ||
			    ph->p_filesz > room - dest || ph->p_offset > data_len ||
			    ph->p_filesz > data_len - ph->p_offset) {
				free(phdrs);
				goto bad;
			}
			memmove(output + dest, output + ph->p_offset, ph->p_filesz);
		}

		free(phdrs);
	}
	return ehdr.e_entry - LOAD_PHYSICAL_ADDR;

bad:
	fail(bad_elf);
	return ELF_FAILED;
}

} // namespace boot
