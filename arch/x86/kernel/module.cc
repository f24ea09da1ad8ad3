// Module memory and relocation on i386.
#include <omvek/elf.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/module.h>
#include <omvek/printk.h>
#include <omvek/vmalloc.h>
#include <asm/module.h>
#include <asm/set_memory.h>

void *module_alloc(unsigned long size)
{
	if (PAGE_ALIGN(size) > MODULES_END - MODULES_VADDR)
		return nullptr;
	return __vmalloc_node_range(size, PAGE_SIZE, MODULES_VADDR, MODULES_END,
				    GFP_KERNEL | __GFP_ZERO, __PAGE_KERNEL, VM_FLUSH_RESET_PERMS,
				    NUMA_NO_NODE, __builtin_return_address(0));
}

void module_memfree(void *base)
{
	if (!base)
		return;
	// The pages go back to the page allocator: hand them back writable
	// and not executable, whatever the region was.
	vm_struct *area = find_vm_area(base);
	if (area) {
		int pages = (int)area->nr_pages;
		(void)set_memory_nx((unsigned long)base, pages);
		(void)set_memory_rw((unsigned long)base, pages);
	}
	vfree(base);
}

int apply_relocate(elf32_shdr *sechdrs, const char *strtab, unsigned int symindex,
		   unsigned int relsec, module *me)
{
	const elf32_shdr &rs = sechdrs[relsec];
	const elf32_shdr &target = sechdrs[rs.sh_info];
	const elf32_rel *rel = (const elf32_rel *)rs.sh_addr;
	const elf32_sym *symtab = (const elf32_sym *)sechdrs[symindex].sh_addr;
	unsigned int nsyms = sechdrs[symindex].sh_size / sizeof(elf32_sym);

	for (unsigned int i = 0; i < rs.sh_size / sizeof(*rel); i++) {
		u32 type = ELF32_R_TYPE(rel[i].r_info), symi = ELF32_R_SYM(rel[i].r_info);
		// A relocation may only patch its own target section with a
		// symbol of the module's table.
		if (rel[i].r_offset > target.sh_size || target.sh_size - rel[i].r_offset < 4) {
			pr_err("module: %s: relocation offset %#x outside its section (size %#x)\n",
			       me->name, rel[i].r_offset, target.sh_size);
			return -ENOEXEC;
		}
		if (symi >= nsyms) {
			pr_err("module: %s: relocation symbol %u outside the symbol table\n", me->name,
			       symi);
			return -ENOEXEC;
		}
		u32 *loc = (u32 *)(target.sh_addr + rel[i].r_offset);
		u32 value = symtab[symi].st_value;
		switch (type) {
		case R_386_NONE:
			break;
		case R_386_32:
			*loc += value;
			break;
		case R_386_PC32:
		case R_386_PLT32:
			*loc += value - (u32)loc;
			break;
		default:
			pr_err("module: %s: Unknown relocation: %u\n", me->name, type);
			return -ENOEXEC;
		}
	}
	return 0;
}
