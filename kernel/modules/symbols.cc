// Exported-symbol lookup: the kernel's two export tables and those of the
// formed modules, the use links between modules, the run-time
// __symbol_get/__symbol_put, and the namespace imports read from a
// module's ".modinfo".
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/slab.h>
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
	module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		const symsearch tables[] = {
			{ mod->syms, mod->syms + mod->num_syms },
			{ mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms },
		};
		for (const symsearch &syms : tables)
			if (syms.start && find_exported_symbol_in_section(&syms, mod, fsa))
				return true;
	}
	return false;
}

const char *export_name_of(const char *name, char *buf, size_t size)
{
	if (name[0] != '_' || name[1] != 'Z' || name[2] < '1' || name[2] > '9')
		return name;
	size_t len = 0;
	const char *p = name + 2;
	while (*p >= '0' && *p <= '9')
		len = len * 10 + (size_t)(*p++ - '0');
	if (len >= size || strnlen(p, len) < len)
		return name;
	memcpy(buf, p, len);
	buf[len] = 0;
	return buf;
}

module *find_module_all(const char *name, size_t len, bool even_unformed)
{
	module *mod;
	list_for_each_entry_rcu(mod, &modules, list) {
		if (!even_unformed && mod->state == MODULE_STATE_UNFORMED)
			continue;
		if (strlen(mod->name) == len && !memcmp(mod->name, name, len))
			return mod;
	}
	return nullptr;
}

module *find_module(const char *name)
{
	return find_module_all(name, strlen(name), false);
}

bool already_uses(module *a, module *b)
{
	module_use_link *use;
	list_for_each_entry(use, &b->source_list, source_list)
		if (use->source == a)
			return true;
	return false;
}

// a uses b: one link, one reference on b.
static int ref_module(module *a, module *b)
{
	if (!b || already_uses(a, b))
		return 0;
	if (b->state == MODULE_STATE_COMING)
		return -EBUSY;
	if (!try_module_get(b))
		return -ENOENT;
	module_use_link *use = (module_use_link *)kmalloc(sizeof(*use), GFP_ATOMIC);
	if (!use) {
		module_put(b);
		return -ENOMEM;
	}
	use->source = a;
	use->target = b;
	list_add(&use->source_list, &b->source_list);
	list_add(&use->target_list, &a->target_list);
	return 0;
}

void module_unload_free(module *mod)
{
	mutex_lock(&module_mutex);
	module_use_link *use, *tmp;
	list_for_each_entry_safe(use, tmp, &mod->target_list, target_list) {
		list_del(&use->source_list);
		list_del(&use->target_list);
		module_put(use->target);
		kfree(use);
	}
	mutex_unlock(&module_mutex);
}

const exported_symbol_entry *resolve_symbol(module *mod, const load_info *info, const char *name,
					    char ownername[MODULE_NAME_LEN])
{
	char buf[MODULE_NAME_LEN * 2];
	symbol_query fsa = { .name = export_name_of(name, buf, sizeof(buf)), .owner = nullptr,
			     .sym = nullptr };

	if (!find_symbol(&fsa))
		return nullptr;
	const elf32_shdr &infosec = info->sechdrs[info->index.info];
	int err = verify_namespace_is_imported(mod->name,
					       info->index.info ? (const char *)infosec.sh_addr : "",
					       info->index.info ? infosec.sh_size : 0, fsa.sym);
	if (!err)
		err = ref_module(mod, fsa.owner);
	if (err)
		return (const exported_symbol_entry *)ERR_PTR(err);
	(void)strscpy(ownername, fsa.owner ? fsa.owner->name : "kernel", MODULE_NAME_LEN);
	return fsa.sym;
}

int verify_exported_symbols(module *mod)
{
	const symsearch tables[] = {
		{ mod->syms, mod->syms + mod->num_syms },
		{ mod->gpl_syms, mod->gpl_syms + mod->num_gpl_syms },
	};
	for (const symsearch &syms : tables) {
		for (const exported_symbol_entry *s = syms.start; s && s < syms.stop; s++) {
			symbol_query fsa = { .name = kernel_symbol_name(s), .owner = nullptr,
					     .sym = nullptr };
			if (find_symbol(&fsa)) {
				pr_err("%s: exports duplicate symbol %s (owned by %s)\n", mod->name,
				       kernel_symbol_name(s), fsa.owner ? fsa.owner->name : "kernel");
				return -ENOEXEC;
			}
		}
	}
	return 0;
}

void *__symbol_get(const char *symbol)
{
	symbol_query fsa = { .name = symbol, .owner = nullptr, .sym = nullptr };

	preempt_disable();
	void *addr = nullptr;
	// A module still in its init function, or one that is going, is not
	// asked for.
	if (find_symbol(&fsa) && !(fsa.owner && fsa.owner->state == MODULE_STATE_COMING) &&
	    try_module_get(fsa.owner))
		addr = (void *)kernel_symbol_value(fsa.sym);
	preempt_enable();
	return addr;
}
EXPORT_SYMBOL(__symbol_get);

void __symbol_put(const char *symbol)
{
	symbol_query fsa = { .name = symbol, .owner = nullptr, .sym = nullptr };

	preempt_disable();
	if (!find_symbol(&fsa))
		BUG();
	module_put(fsa.owner);
	preempt_enable();
}
EXPORT_SYMBOL(__symbol_put);

void symbol_put_addr(void *addr)
{
	// The kernel's own code holds no reference.
	if (core_kernel_text((unsigned long)addr))
		return;
	preempt_disable();
	module *owner = __module_text_address((unsigned long)addr);
	if (!owner)
		BUG();
	module_put(owner);
	preempt_enable();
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
