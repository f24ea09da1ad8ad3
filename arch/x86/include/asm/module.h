// The architecture's part of module loading: the module area and the i386
// relocation kinds.
#pragma once

#include <omvek/types.h>

struct elf32_shdr;
struct module;

// Page-aligned memory in the module area (not executable; the loader sets
// the protections of each region), or null. module_memfree takes it back
// and restores ordinary protections first.
void *module_alloc(unsigned long size);
void module_memfree(void *base);

// Applies the REL relocations of section relsec to their target section:
// 0, or -ENOEXEC with a message (unknown kind, entry outside its section,
// symbol index outside the symbol table).
[[nodiscard]] int apply_relocate(elf32_shdr *sechdrs, const char *strtab, unsigned int symindex,
				 unsigned int relsec, module *me);
