// Module memory and symbols, as the kernel's own lookups ask for them: which
// module an address lies in, its exception table, and the names of its
// symbols.
//
// The regions are found through the module address tree (tree.cc), which
// needs no lock; the symbol tables are read with preemption disabled
// against the grace period a removal or the end of initialisation waits
// for before freeing them.
#include <omvek/elf.h>
#include <omvek/errno.h>
#include <omvek/extable.h>
#include <omvek/kallsyms.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/preempt.h>
#include <omvek/rculist.h>
#include <omvek/string.h>
#include "internal.h"

bool within_module_mem_type(unsigned long addr, const module *mod, mod_mem_type type)
{
	unsigned long base = (unsigned long)mod->mem[type].base;
	return base && addr - base < mod->mem[type].size;
}

bool within_module_core(unsigned long addr, const module *mod)
{
	for (int t = MOD_TEXT; t < MOD_INIT_TEXT; t++)
		if (within_module_mem_type(addr, mod, (mod_mem_type)t))
			return true;
	return false;
}

bool within_module_init(unsigned long addr, const module *mod)
{
	for (int t = MOD_INIT_TEXT; t < MOD_MEM_NUM_TYPES; t++)
		if (within_module_mem_type(addr, mod, (mod_mem_type)t))
			return true;
	return false;
}

bool within_module(unsigned long addr, const module *mod)
{
	return within_module_core(addr, mod) || within_module_init(addr, mod);
}

module *__module_address(unsigned long addr)
{
	module *mod = mod_find(addr);
	if (!mod)
		return nullptr;
	BUG_ON(!within_module(addr, mod));
	if (READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
		return nullptr;
	return mod;
}

bool is_module_address(unsigned long addr)
{
	return __module_address(addr) != nullptr;
}

module *__module_text_address(unsigned long addr)
{
	module *mod = __module_address(addr);
	if (mod && !within_module_mem_type(addr, mod, MOD_TEXT) &&
	    !within_module_mem_type(addr, mod, MOD_INIT_TEXT))
		return nullptr;
	return mod;
}

bool is_module_text_address(unsigned long addr)
{
	return __module_text_address(addr) != nullptr;
}

const exception_table_entry *search_module_extables(unsigned long addr)
{
	module *mod = __module_address(addr);
	if (!mod || !mod->num_exentries)
		return nullptr;
	return search_extable(mod->extable, mod->num_exentries, addr);
}

// Assembler-local and mapping symbols: never the name an address is given.
static bool is_mapping_symbol(const char *name)
{
	return !name[0] || name[0] == '$' || !strncmp(name, ".L", 2) || !strncmp(name, "L0", 2);
}

// The function or object symbol of mod that contains addr (the nearest one
// at or below it), or null. Symbols of freed init regions are not offered.
static const elf32_sym *find_kallsyms_symbol(module *mod, unsigned long addr,
					     unsigned long *size, unsigned long *offset)
{
	const mod_kallsyms *ks = rcu_dereference(mod->kallsyms);
	const elf32_sym *best = nullptr;
	unsigned long nextval = 0;

	if (!ks)
		return nullptr;
	for (unsigned int i = 1; i < ks->num_symtab; i++) {
		const elf32_sym *sym = &ks->symtab[i];
		u8 type = ELF32_ST_TYPE(sym->st_info);
		if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= SHN_LORESERVE ||
		    (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) ||
		    is_mapping_symbol(ks->strtab + sym->st_name) ||
		    !within_module(sym->st_value, mod))
			continue;
		if (sym->st_value <= addr && (!best || sym->st_value > best->st_value))
			best = sym;
		if (sym->st_value > addr && (!nextval || sym->st_value < nextval))
			nextval = sym->st_value;
	}
	if (!best)
		return nullptr;
	unsigned long end = best->st_size ? best->st_value + best->st_size : nextval;
	if (end && addr >= end)
		return nullptr;
	if (size)
		*size = end ? end - best->st_value : 0;
	if (offset)
		*offset = addr - best->st_value;
	return best;
}

const char *module_address_lookup(unsigned long addr, unsigned long *symbolsize,
				  unsigned long *offset, char **modname,
				  const unsigned char **modbuildid, char *namebuf)
{
	module *mod = __module_address(addr);
	if (!mod)
		return nullptr;
	const elf32_sym *sym = find_kallsyms_symbol(mod, addr, symbolsize, offset);
	if (!sym)
		return nullptr;
	if (modname)
		*modname = mod->name;
	if (modbuildid)
		*modbuildid = nullptr;
	(void)strscpy(namebuf, rcu_dereference(mod->kallsyms)->strtab + sym->st_name,
		      KSYM_NAME_LEN);
	return namebuf;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	module *mod = __module_address(addr);
	const elf32_sym *sym = mod ? find_kallsyms_symbol(mod, addr, nullptr, nullptr) : nullptr;
	if (!sym)
		return -ERANGE;
	(void)strscpy(symname, rcu_dereference(mod->kallsyms)->strtab + sym->st_name,
		      KSYM_NAME_LEN);
	return 0;
}

static unsigned long find_kallsyms_symbol_value(module *mod, const char *name)
{
	const mod_kallsyms *ks = rcu_dereference(mod->kallsyms);
	if (!ks)
		return 0;
	for (unsigned int i = 1; i < ks->num_symtab; i++) {
		const elf32_sym *sym = &ks->symtab[i];
		if (sym->st_shndx != SHN_UNDEF && !strcmp(ks->strtab + sym->st_name, name) &&
		    within_module(sym->st_value, mod))
			return sym->st_value;
	}
	return 0;
}

unsigned long module_kallsyms_lookup_name(const char *name)
{
	const char *colon = strchr(name, ':');
	unsigned long ret = 0;
	module *mod;

	preempt_disable();
	if (colon) {
		mod = find_module_all(name, (size_t)(colon - name), false);
		if (mod)
			ret = find_kallsyms_symbol_value(mod, colon + 1);
	} else {
		list_for_each_entry_rcu(mod, &modules, list) {
			if (mod->state == MODULE_STATE_UNFORMED)
				continue;
			ret = find_kallsyms_symbol_value(mod, name);
			if (ret)
				break;
		}
	}
	preempt_enable();
	return ret;
}

// ---- the symbol tables kept for kallsyms ---------------------------------

// Kept after initialisation: named, defined symbols of core sections (and
// of the per-CPU section, whose values point at the module's area).
static bool is_core_symbol(const elf32_sym *sym, const load_info *info)
{
	if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= info->hdr->e_shnum || !sym->st_name)
		return false;
	if (info->index.pcpu && sym->st_shndx == info->index.pcpu)
		return true;
	const elf32_shdr &sec = info->sechdrs[sym->st_shndx];
	if (!(sec.sh_flags & SHF_ALLOC) || sec.sh_entsize == SH_UNPLACED)
		return false;
	return !mod_mem_type_is_init((mod_mem_type)(sec.sh_entsize >> SH_ENTSIZE_TYPE_SHIFT));
}

// The length a kept name has in the core string table: names are cut to
// what a kallsyms name buffer holds.
static size_t kept_name_len(const char *name)
{
	return strnlen(name, KSYM_NAME_LEN - 1);
}

// Places sec at the end of region type of mod; the sh_entsize encoding.
static u32 place_section(module *mod, mod_mem_type type, const elf32_shdr *sec)
{
	u32 align = sec->sh_addralign ?: 1;
	u32 offset = ALIGN(mod->mem[type].size, align);
	mod->mem[type].size = offset + sec->sh_size;
	return ((u32)type << SH_ENTSIZE_TYPE_SHIFT) | offset;
}

void layout_symtab(module *mod, load_info *info)
{
	elf32_shdr *symsect = &info->sechdrs[info->index.sym];
	elf32_shdr *strsect = &info->sechdrs[info->index.str];
	const elf32_sym *src = (const elf32_sym *)((const char *)info->hdr + symsect->sh_offset);
	unsigned int nsrc = symsect->sh_size / sizeof(*src);

	symsect->sh_flags |= SHF_ALLOC;
	symsect->sh_entsize = place_section(mod, MOD_INIT_DATA, symsect);

	unsigned int ndst = 1;
	unsigned long strtab_size = 1;
	for (unsigned int i = 1; i < nsrc; i++) {
		if (src[i].st_name >= strsect->sh_size || !is_core_symbol(&src[i], info))
			continue;
		ndst++;
		strtab_size += kept_name_len(info->strtab + src[i].st_name) + 1;
	}
	module_memory &data = mod->mem[MOD_DATA];
	info->symoffs = ALIGN(data.size, alignof(elf32_sym));
	info->stroffs = info->symoffs + ndst * sizeof(elf32_sym);
	info->core_typeoffs = info->stroffs + strtab_size;
	data.size = info->core_typeoffs + ndst;

	strsect->sh_flags |= SHF_ALLOC;
	strsect->sh_entsize = place_section(mod, MOD_INIT_DATA, strsect);
	module_memory &init = mod->mem[MOD_INIT_DATA];
	info->init_typeoffs = init.size;
	info->mod_kallsyms_init_off = ALIGN(info->init_typeoffs + nsrc, alignof(mod_kallsyms));
	init.size = info->mod_kallsyms_init_off + sizeof(mod_kallsyms);
}

// The letter /proc/kallsyms shows for sym: what its section holds, upper
// case for a global symbol.
static char elf_type(const elf32_sym *sym, const load_info *info)
{
	char c;
	if (ELF32_ST_BIND(sym->st_info) == STB_WEAK)
		c = ELF32_ST_TYPE(sym->st_info) == STT_OBJECT ? 'v' : 'w';
	else if (sym->st_shndx == SHN_UNDEF)
		return 'U';
	else if (sym->st_shndx == SHN_ABS || (info->index.pcpu && sym->st_shndx == info->index.pcpu))
		c = 'a';
	else if (sym->st_shndx >= SHN_LORESERVE || sym->st_shndx >= info->hdr->e_shnum)
		return '?';
	else {
		const elf32_shdr &sec = info->sechdrs[sym->st_shndx];
		if (sec.sh_flags & SHF_EXECINSTR)
			c = 't';
		else if (sec.sh_type == SHT_NOBITS)
			c = 'b';
		else if (sec.sh_flags & SHF_ALLOC)
			c = (sec.sh_flags & SHF_WRITE) ? 'd' : 'r';
		else if (!strncmp(info->secstrings + sec.sh_name, ".debug", 6))
			c = 'n';
		else
			return '?';
	}
	if (ELF32_ST_BIND(sym->st_info) != STB_LOCAL && c != '?')
		c = (char)(c - 'a' + 'A');
	return c;
}

void add_kallsyms(module *mod, const load_info *info)
{
	char *init = (char *)mod->mem[MOD_INIT_DATA].base;
	char *data = (char *)mod->mem[MOD_DATA].base;
	mod_kallsyms *ks = (mod_kallsyms *)(init + info->mod_kallsyms_init_off);

	ks->symtab = (elf32_sym *)info->sechdrs[info->index.sym].sh_addr;
	ks->num_symtab = info->sechdrs[info->index.sym].sh_size / sizeof(elf32_sym);
	ks->strtab = (char *)info->sechdrs[info->index.str].sh_addr;
	ks->typetab = init + info->init_typeoffs;
	for (unsigned int i = 0; i < ks->num_symtab; i++)
		ks->typetab[i] = i ? elf_type(&ks->symtab[i], info) : 0;

	mod_kallsyms *core = &mod->core_kallsyms;
	core->symtab = (elf32_sym *)(data + info->symoffs);
	core->strtab = data + info->stroffs;
	core->typetab = data + info->core_typeoffs;
	char *s = core->strtab;
	unsigned int ndst = 0;
	for (unsigned int i = 0; i < ks->num_symtab; i++) {
		if (i && !is_core_symbol(&ks->symtab[i], info))
			continue;
		const char *name = ks->strtab + ks->symtab[i].st_name;
		size_t len = i ? kept_name_len(name) : 0;
		core->symtab[ndst] = ks->symtab[i];
		core->symtab[ndst].st_name = (u32)(s - core->strtab);
		core->typetab[ndst] = ks->typetab[i];
		memcpy(s, name, len);
		s[len] = 0;
		s += len + 1;
		ndst++;
	}
	core->num_symtab = ndst;
	rcu_assign_pointer(mod->kallsyms, ks);
}

// Whether mod exports the symbol called name (its symbol-table name).
static bool is_exported(const char *name, module *mod)
{
	char buf[KSYM_NAME_LEN];
	symbol_query fsa = { export_name_of(name, buf, sizeof(buf)), nullptr, nullptr };
	symsearch tabs[] = {
		{ mod->syms, mod->syms + mod->num_syms },
		{ mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms },
	};
	for (const symsearch &tab : tabs)
		if (tab.start && find_exported_symbol_in_section(&tab, mod, &fsa))
			return true;
	return false;
}

int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type, char *name,
		       char *module_name, int *exported)
{
	module *mod;
	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (READ_ONCE(mod->state) == MODULE_STATE_UNFORMED)
			continue;
		const mod_kallsyms *ks = rcu_dereference(mod->kallsyms);
		if (!ks)
			continue;
		if (symnum < ks->num_symtab) {
			const elf32_sym *sym = &ks->symtab[symnum];
			*value = sym->st_value;
			*type = ks->typetab[symnum];
			(void)strscpy(name, ks->strtab + sym->st_name, KSYM_NAME_LEN);
			(void)strscpy(module_name, mod->name, MODULE_NAME_LEN);
			*exported = name[0] && is_exported(name, mod);
			preempt_enable();
			return 0;
		}
		symnum -= ks->num_symtab;
	}
	preempt_enable();
	return -ERANGE;
}
