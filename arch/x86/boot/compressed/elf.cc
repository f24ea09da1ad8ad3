// Loading of kernbody's ELF segments inside the decompressed buffer.
#include "misc.h"

#include <omvek/elf.h>

namespace boot {

static constexpr u32 ELF_FAILED = 0xFFFFFFFF;
static const char bad_elf[] = "Kernel is not a valid ELF file";

// Moves every loadable segment of the ELF file at output (data_len bytes of
// it are valid) from its file offset to its place relative to the link-time
// load address, in header order, and returns the entry offset. Nothing may
// be read past the data or written past room bytes from output.
u32 parse_elf(u8 *output, u32 data_len, u32 room, boot_error_fn fail)
{
	elf32_hdr ehdr;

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

		elf32_phdr *phdrs = (elf32_phdr *)boot::malloc(phsize);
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
				boot::free(phdrs);
				goto bad;
			}
			memmove(output + dest, output + ph->p_offset, ph->p_filesz);
		}

		boot::free(phdrs);
	}
	return ehdr.e_entry - LOAD_PHYSICAL_ADDR;

bad:
	fail(bad_elf);
	return ELF_FAILED;
}

} // namespace boot
