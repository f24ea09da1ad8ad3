// Module memory and symbols, as the kernel's own lookups ask for them: which
// module an address lies in, its exception table, and the names of its
// symbols.
//
// The regions are found by walking the module list: modules are few, and
// the walk needs no lock beyond what the callers hold (module_mutex, or
// preemption disabled against the grace period a removal waits for).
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
	module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (within_module(addr, mod))
			return mod;
	}
	return nullptr;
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

// The function or object symbol of mod that contains addr (the nearest one
// at or below it), or null. Symbols of freed init regions are not offered.
static const elf32_sym *find_kallsyms_symbol(module *mod, unsigned long addr,
					     unsigned long *size, unsigned long *offset)
{
	const mod_kallsyms *ks = mod->kallsyms;
	const elf32_sym *best = nullptr;
	unsigned long nextval = 0;

	if (!ks)
		return nullptr;
	for (unsigned int i = 1; i < ks->num_symtab; i++) {
		const elf32_sym *sym = &ks->symtab[i];
		u8 type = ELF32_ST_TYPE(sym->st_info);
		if (sym->st_shndx == SHN_UNDEF || sym->st_shndx >= SHN_LORESERVE ||
		    (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) ||
		    !ks->strtab[sym->st_name] || !within_module(sym->st_value, mod))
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
	(void)strscpy(namebuf, mod->kallsyms->strtab + sym->st_name, KSYM_NAME_LEN);
	return namebuf;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	module *mod = __module_address(addr);
	const elf32_sym *sym = mod ? find_kallsyms_symbol(mod, addr, nullptr, nullptr) : nullptr;
	if (!sym)
		return -ERANGE;
	(void)strscpy(symname, mod->kallsyms->strtab + sym->st_name, KSYM_NAME_LEN);
	return 0;
}

static unsigned long find_kallsyms_symbol_value(module *mod, const char *name)
{
	const mod_kallsyms *ks = mod->kallsyms;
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
