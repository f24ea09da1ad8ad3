// Exported-symbol lookup: the kernel's two export tables (and, once modules
// load, theirs), the run-time __symbol_get/__symbol_put, and the namespace
// imports read from a module's ".modinfo".
//
// stand-in(kernel/modules): the module list; until modules load, only the
// kernel's tables are searched and every symbol is owned by the kernel.
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <omvek/extable.h>
#include "internal.h"

static int cmp_name(const char *name, const exported_symbol_entry *sym)
{
	return strcmp(name, kernel_symbol_name(sym));
}

bool find_exported_symbol_in_section(const symsearch *syms, module *owner, symbol_query *fsa)
{
	const exported_symbol_entry *low = syms->start, *high = syms->stop;

	while (low < high) {
		const exported_symbol_entry *mid = low + (high - low) / 2;
		int c = cmp_name(fsa->name, mid);
		if (!c) {
			fsa->owner = owner;
			fsa->sym = mid;
			return true;
		}
		if (c < 0)
			high = mid;
		else
			low = mid + 1;
	}
	return false;
}

bool find_symbol(symbol_query *fsa)
{
	const symsearch kernel_tables[] = {
		{ __start___ksymtab, __stop___ksymtab },
		{ __start___ksymtab_gpl, __stop___ksymtab_gpl },
	};

	for (const symsearch &syms : kernel_tables)
		if (find_exported_symbol_in_section(&syms, nullptr, fsa))
			return true;
	// stand-in(kernel/modules): the tables of every formed module, in list
	// order, come next.
	return false;
}

void *__symbol_get(const char *symbol)
{
	symbol_query fsa = { .name = symbol, .owner = nullptr, .sym = nullptr };

	if (!find_symbol(&fsa))
		return nullptr;
	// A module still in its init function, or one that is going, is not
	// asked for (the reference fails).
	if (!try_module_get(fsa.owner))
		return nullptr;
	return (void *)kernel_symbol_value(fsa.sym);
}
EXPORT_SYMBOL(__symbol_get);

void __symbol_put(const char *symbol)
{
	symbol_query fsa = { .name = symbol, .owner = nullptr, .sym = nullptr };

	if (!find_symbol(&fsa))
		BUG();
	module_put(fsa.owner);
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void *addr)
{
	// The kernel's own code holds no reference.
	if (core_kernel_text((unsigned long)addr))
		return;
	module *owner = __module_text_address((unsigned long)addr);
	if (!owner)
		BUG();
	module_put(owner);
}
EXPORT_SYMBOL_GPL(symbol_put_addr);

const char *module_next_tag_pair(const char *string, unsigned long *secsize)
{
	// Skip the rest of the current text, then the NUL bytes after it.
	while (*secsize && string[0]) {
		string++;
		(*secsize)--;
	}
	while (*secsize && !string[0]) {
		string++;
		(*secsize)--;
	}
	return *secsize ? string : nullptr;
}

const char *next_modinfo_value(const char *info, unsigned long size, const char *tag,
			       const char *prev)
{
	size_t taglen = strlen(tag);
	const char *p = info;

	if (prev) {
		// Continue after the entry prev's value belongs to.
		size -= prev - info;
		p = module_next_tag_pair(prev, &size);
	} else {
		// The section may start with NUL bytes.
		while (size && !p[0]) {
			p++;
			size--;
		}
		if (!size)
			p = nullptr;
	}
	for (; p; p = module_next_tag_pair(p, &size))
		if (size > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=')
			return p + taglen + 1;
	return nullptr;
}

int verify_namespace_is_imported(const char *modname, const char *info, unsigned long size,
				 const exported_symbol_entry *sym)
{
	const char *ns = kernel_symbol_namespace(sym);

	if (!ns[0])
		return 0;
	for (const char *imported = next_modinfo_value(info, size, "import_ns", nullptr); imported;
	     imported = next_modinfo_value(info, size, "import_ns", imported))
		if (!strcmp(ns, imported))
			return 0;
	pr_err("%s: module uses symbol (%s) from namespace %s, but does not import it.\n", modname,
	       kernel_symbol_name(sym), ns);
	return -EINVAL;
}
