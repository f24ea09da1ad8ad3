// Loading and unloading modules: the image checks, the layout of sections
// into the seven regions, symbol resolution and relocation, the module
// list, the init path, references and delete_module.
#include <omvek/capability.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/llist.h>
#include <omvek/workqueue.h>
#include <omvek/preempt.h>
#include <omvek/cpumask.h>
#include <omvek/elf.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/extable.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kernel_read_file.h>
#include <omvek/module.h>
#include <omvek/moduleparam.h>
#include <omvek/notifier.h>
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sprintf.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/vmalloc.h>
#include <asm/module.h>
#include <asm/ptrace.h>
#include <asm/set_memory.h>
#include "internal.h"

DEFINE_MUTEX(module_mutex);
LIST_HEAD(modules);
DECLARE_WAIT_QUEUE_HEAD(module_wq);
int modules_disabled;

static BLOCKING_NOTIFIER_HEAD(module_notifier_chain);

// The last module removed, for the reports.
static char last_unloaded_module_name[MODULE_NAME_LEN];
static char last_unloaded_module_taints[TAINT_FLAGS_COUNT + 1];

// A parameter string longer than this is refused (-E2BIG): it is kept in
// kernel memory for the module's lifetime.
static constexpr long MODULE_ARGS_MAX = 64 * 1024;

int register_module_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_register(&module_notifier_chain, nb);
}

int unregister_module_notifier(notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&module_notifier_chain, nb);
}

// ---- references ------------------------------------------------------------

// The base reference: a module is removable only while the count is
// exactly this, and delete_module takes it from 1 to 0.
static constexpr int MODULE_REF_BASE = 1;

void __module_get(module *mod)
{
	if (mod)
		atomic_inc(&mod->refcnt);
}
EXPORT_SYMBOL(__module_get);

bool try_module_get(module *mod)
{
	if (!mod)
		return true;
	if (READ_ONCE(mod->state) == MODULE_STATE_GOING)
		return false;
	return atomic_inc_not_zero(&mod->refcnt);
}
EXPORT_SYMBOL(try_module_get);

void module_put(module *mod)
{
	if (!mod)
		return;
	for (;;) {
		int old = atomic_read(&mod->refcnt);
		if (WARN_ON(old <= 0))
			return;
		if (atomic_cmpxchg(&mod->refcnt, old, old - 1) == old)
			return;
	}
}
EXPORT_SYMBOL(module_put);

int module_refcount(module *mod)
{
	return atomic_read(&mod->refcnt) - MODULE_REF_BASE;
}
EXPORT_SYMBOL(module_refcount);

void __module_put_and_kthread_exit(module *mod, long code)
{
	module_put(mod);
	do_exit(code);
}
EXPORT_SYMBOL(__module_put_and_kthread_exit);

// ---- image checks ----------------------------------------------------------

static constexpr u16 EM_386_MACHINE = 3;

static bool section_in_image(const load_info *info, const elf32_shdr *sh)
{
	return sh->sh_offset <= info->len && sh->sh_size <= info->len - sh->sh_offset;
}

static int elf_validity_cache_copy(load_info *info)
{
	elf32_hdr *hdr = info->hdr;

	if (info->len < sizeof(*hdr)) {
		pr_err("Invalid ELF header len %lu\n", info->len);
		return -ENOEXEC;
	}
	if (memcmp(hdr->e_ident, ELFMAG, sizeof(ELFMAG))) {
		pr_err("Invalid ELF header magic: != \\177ELF\n");
		return -ENOEXEC;
	}
	if (hdr->e_type != ET_REL) {
		pr_err("Invalid ELF header type: %u != %u\n", hdr->e_type, ET_REL);
		return -ENOEXEC;
	}
	if (hdr->e_machine != EM_386_MACHINE) {
		pr_err("Invalid architecture in ELF header: %u\n", hdr->e_machine);
		return -ENOEXEC;
	}
	if (hdr->e_shentsize != sizeof(elf32_shdr)) {
		pr_err("Invalid ELF section header size\n");
		return -ENOEXEC;
	}
	if (hdr->e_shoff >= info->len ||
	    (unsigned long)hdr->e_shnum * sizeof(elf32_shdr) > info->len - hdr->e_shoff) {
		pr_err("Invalid ELF section header overflow\n");
		return -ENOEXEC;
	}
	info->sechdrs = (elf32_shdr *)((char *)hdr + hdr->e_shoff);

	if (hdr->e_shstrndx == SHN_UNDEF || hdr->e_shstrndx >= hdr->e_shnum) {
		pr_err("Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n",
		       hdr->e_shstrndx, hdr->e_shstrndx, hdr->e_shnum);
		return -ENOEXEC;
	}
	elf32_shdr *strhdr = &info->sechdrs[hdr->e_shstrndx];
	if (!section_in_image(info, strhdr)) {
		pr_err("Invalid ELF section hdr(type %u)\n", strhdr->sh_type);
		return -ENOEXEC;
	}
	info->secstrings = (char *)hdr + strhdr->sh_offset;
	if (strhdr->sh_size == 0) {
		pr_err("empty section name table\n");
		return -ENOEXEC;
	}
	if (info->secstrings[strhdr->sh_size - 1] != '\0') {
		pr_err("ELF Spec violation: section name table isn't null terminated\n");
		return -ENOEXEC;
	}
	if (info->sechdrs[0].sh_type != SHT_NULL || info->sechdrs[0].sh_size ||
	    info->sechdrs[0].sh_addr) {
		pr_err("ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n",
		       info->sechdrs[0].sh_type);
		return -ENOEXEC;
	}

	unsigned int num_sym_secs = 0, num_mod_secs = 0, num_info_secs = 0;
	unsigned int info_idx = 0, mod_idx = 0, sym_idx = 0;
	for (unsigned int i = 1; i < hdr->e_shnum; i++) {
		elf32_shdr *sh = &info->sechdrs[i];
		if (sh->sh_type == SHT_NULL || sh->sh_type == SHT_NOBITS)
			continue;
		if (sh->sh_type == SHT_SYMTAB) {
			if (sh->sh_link == SHN_UNDEF || sh->sh_link >= hdr->e_shnum) {
				pr_err("Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n",
				       sh->sh_link, sh->sh_link, hdr->e_shnum);
				return -ENOEXEC;
			}
			num_sym_secs++;
			sym_idx = i;
		}
		if (!section_in_image(info, sh)) {
			pr_err("Invalid ELF section in module (section %u type %u)\n", i, sh->sh_type);
			return -ENOEXEC;
		}
		if (sh->sh_flags & SHF_ALLOC) {
			if (sh->sh_name >= strhdr->sh_size) {
				pr_err("Invalid ELF section name in module (section %u type %u)\n", i,
				       sh->sh_type);
				return -ENOEXEC;
			}
			const char *secname = info->secstrings + sh->sh_name;
			if (!strcmp(secname, ".gnu.linkonce.this_module")) {
				num_mod_secs++;
				mod_idx = i;
			} else if (!strcmp(secname, ".modinfo")) {
				num_info_secs++;
				info_idx = i;
			}
		} else if (sh->sh_name < strhdr->sh_size &&
			   !strcmp(info->secstrings + sh->sh_name, ".modinfo")) {
			num_info_secs++;
			info_idx = i;
		}
	}

	if (num_info_secs > 1) {
		pr_err("Only one .modinfo section must exist.\n");
		return -ENOEXEC;
	}
	info->index.info = info_idx;
	info->name = nullptr;
	if (info_idx) {
		const elf32_shdr &is = info->sechdrs[info_idx];
		info->name = next_modinfo_value((const char *)hdr + is.sh_offset, is.sh_size, "name",
						nullptr);
		// The value must end inside the section.
		if (info->name && !memchr(info->name, 0,
					  (const char *)hdr + is.sh_offset + is.sh_size - info->name))
			info->name = nullptr;
	}
	const char *shown = info->name ?: "(missing .modinfo section or name field)";

	if (num_sym_secs != 1) {
		pr_warn("%s: module has no symbols (stripped?)\n", shown);
		return -ENOEXEC;
	}
	info->index.sym = sym_idx;
	info->index.str = info->sechdrs[sym_idx].sh_link;
	info->strtab = (char *)hdr + info->sechdrs[info->index.str].sh_offset;
	const elf32_shdr &strsec = info->sechdrs[info->index.str];
	if (strsec.sh_type != SHT_STRTAB || !strsec.sh_size ||
	    info->strtab[strsec.sh_size - 1] != '\0' ||
	    info->sechdrs[sym_idx].sh_size % sizeof(elf32_sym)) {
		pr_err("%s: invalid symbol or string table\n", shown);
		return -ENOEXEC;
	}

	if (num_mod_secs != 1) {
		pr_err("module %s: Only one .gnu.linkonce.this_module section must exist.\n", shown);
		return -ENOEXEC;
	}
	elf32_shdr *ms = &info->sechdrs[mod_idx];
	if (ms->sh_type == SHT_NOBITS) {
		pr_err("module %s: .gnu.linkonce.this_module section must have a size set\n", shown);
		return -ENOEXEC;
	}
	if (!(ms->sh_flags & SHF_ALLOC)) {
		pr_err("module %s: .gnu.linkonce.this_module must occupy memory during process execution\n",
		       shown);
		return -ENOEXEC;
	}
	if (ms->sh_size != sizeof(module)) {
		pr_err("module %s: .gnu.linkonce.this_module section size must match the kernel's built struct module size at run time\n",
		       shown);
		return -ENOEXEC;
	}
	info->index.mod = mod_idx;
	module *rec = (module *)((char *)hdr + ms->sh_offset);
	if (!info->name) {
		// The record's name must be terminated within its field.
		if (!memchr(rec->name, 0, sizeof(rec->name))) {
			pr_err("module: name in the record is not terminated\n");
			return -ENOEXEC;
		}
		info->name = rec->name;
	}
	return 0;
}

static unsigned int find_sec(const load_info *info, const char *name)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const elf32_shdr &sh = info->sechdrs[i];
		if ((sh.sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + sh.sh_name, name))
			return i;
	}
	return 0;
}

// The section's contents and its count of size-byte entries.
static void *section_objs(const load_info *info, const char *name, size_t object_size,
			  unsigned int *num)
{
	unsigned int sec = find_sec(info, name);
	*num = sec ? info->sechdrs[sec].sh_size / object_size : 0;
	return sec ? (void *)info->sechdrs[sec].sh_addr : nullptr;
}

static const char *get_modinfo(const load_info *info, const char *tag)
{
	if (!info->index.info)
		return nullptr;
	const elf32_shdr &is = info->sechdrs[info->index.info];
	return next_modinfo_value((const char *)is.sh_addr, is.sh_size, tag, nullptr);
}

char *module_blacklist;
static int __init module_blacklist_setup(char *str)
{
	module_blacklist = str;
	return 0;
}
__setup("module_blacklist=", module_blacklist_setup);

static bool blacklisted(const char *name)
{
	if (!module_blacklist)
		return false;
	size_t len = strlen(name);
	for (const char *p = module_blacklist; *p;) {
		const char *end = strchr(p, ',');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		if (n == len && !strncmp(p, name, len))
			return true;
		if (!end)
			break;
		p = end + 1;
	}
	return false;
}

// Whether the load of name may go on: no module of that name, or one that
// finished loading. Waits (interruptibly) for one that is still loading.
static bool finished_loading(const char *name)
{
	mutex_lock(&module_mutex);
	module *mod = find_module_all(name, strlen(name), true);
	bool ret = !mod || mod->state == MODULE_STATE_LIVE || mod->state == MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);
	return ret;
}

// module_mutex held; may drop and retake it while waiting.
static int module_patient_check_exists(const char *name)
{
	module *old = find_module_all(name, strlen(name), true);
	if (!old)
		return 0;
	if (old->state == MODULE_STATE_COMING || old->state == MODULE_STATE_UNFORMED) {
		mutex_unlock(&module_mutex);
		long err = wait_event_interruptible(module_wq, finished_loading(name));
		mutex_lock(&module_mutex);
		if (err)
			return (int)err;
		old = find_module_all(name, strlen(name), true);
		if (!old)
			return 0;
	}
	return old->state == MODULE_STATE_LIVE ? -EEXIST : -EBUSY;
}

// ---- layout ----------------------------------------------------------------

static constexpr u32 INIT_OFFSET_MASK = 1u << 31;	// unused: the region says it

static bool module_init_section(const char *name)
{
	return !strncmp(name, ".init", 5);
}

static void layout_sections(module *mod, load_info *info)
{
	struct pass {
		u32 required, refused;
		mod_mem_type core, init;
	};
	static constexpr pass passes[] = {
		{ SHF_EXECINSTR | SHF_ALLOC, 0, MOD_TEXT, MOD_INIT_TEXT },
		{ SHF_ALLOC, SHF_WRITE, MOD_RODATA, MOD_INIT_RODATA },
		{ SHF_RO_AFTER_INIT | SHF_ALLOC, 0, MOD_RO_AFTER_INIT, MOD_MEM_NUM_TYPES },
		{ SHF_WRITE | SHF_ALLOC, 0, MOD_DATA, MOD_INIT_DATA },
		{ SHF_ALLOC, 0, MOD_DATA, MOD_INIT_DATA },
	};
	(void)INIT_OFFSET_MASK;

	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		info->sechdrs[i].sh_entsize = SH_UNPLACED;
	for (int init = 0; init < 2; init++) {
		for (const pass &p : passes) {
			mod_mem_type type = init ? p.init : p.core;
			if (type == MOD_MEM_NUM_TYPES)
				continue;
			for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
				elf32_shdr *s = &info->sechdrs[i];
				const char *sname = info->secstrings + s->sh_name;
				if ((s->sh_flags & p.required) != p.required || (s->sh_flags & p.refused) ||
				    s->sh_entsize != SH_UNPLACED ||
				    module_init_section(sname) != (bool)init)
					continue;
				u32 align = s->sh_addralign ?: 1;
				u32 offset = ALIGN(mod->mem[type].size, align);
				mod->mem[type].size = offset + s->sh_size;
				s->sh_entsize = ((u32)type << SH_ENTSIZE_TYPE_SHIFT) | offset;
			}
		}
	}
}

static int move_module(module *mod, load_info *info)
{
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++) {
		if (!mod->mem[t].size) {
			mod->mem[t].base = nullptr;
			continue;
		}
		void *p = module_alloc(mod->mem[t].size);
		if (!p) {
			for (int u = 0; u < t; u++)
				module_memfree(mod->mem[u].base);
			return -ENOMEM;
		}
		memset(p, 0, mod->mem[t].size);
		mod->mem[t].base = p;
	}
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		elf32_shdr *s = &info->sechdrs[i];
		if (!(s->sh_flags & SHF_ALLOC) || s->sh_entsize == SH_UNPLACED)
			continue;
		mod_mem_type type = (mod_mem_type)(s->sh_entsize >> SH_ENTSIZE_TYPE_SHIFT);
		char *dest = (char *)mod->mem[type].base + (s->sh_entsize & SH_ENTSIZE_OFFSET_MASK);
		if (s->sh_type != SHT_NOBITS)
			memcpy(dest, (char *)info->hdr + s->sh_offset, s->sh_size);
		s->sh_addr = (u32)dest;
	}
	return 0;
}

static void free_mod_mem(module *mod)
{
	// The record lives in the data region: free that one last.
	module_memory mem[MOD_MEM_NUM_TYPES];
	memcpy(mem, mod->mem, sizeof(mem));
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		if (t != MOD_DATA)
			module_memfree(mem[t].base);
	module_memfree(mem[MOD_DATA].base);
}

static int module_set_mem(module *mod, mod_mem_type type, int (*fn)(unsigned long, int))
{
	if (!mod->mem[type].base)
		return 0;
	return fn((unsigned long)mod->mem[type].base, (int)(PAGE_ALIGN(mod->mem[type].size) >> PAGE_SHIFT));
}

// Text read-only and executable, read-only data read-only, everything
// else not executable.
static int module_enable_protections(module *mod)
{
	int err = 0;
	for (int t = 0; t < MOD_MEM_NUM_TYPES && !err; t++) {
		if (t == MOD_TEXT || t == MOD_INIT_TEXT) {
			err = module_set_mem(mod, (mod_mem_type)t, set_memory_ro);
			if (!err)
				err = module_set_mem(mod, (mod_mem_type)t, set_memory_x);
		} else {
			err = module_set_mem(mod, (mod_mem_type)t, set_memory_nx);
			if (!err && (t == MOD_RODATA || t == MOD_INIT_RODATA))
				err = module_set_mem(mod, (mod_mem_type)t, set_memory_ro);
		}
	}
	return err;
}

// ---- symbols and relocation ------------------------------------------------

// Waits for a module still in its init function to finish, at most
// 30 seconds, retrying the resolution.
static const exported_symbol_entry *resolve_symbol_wait(module *mod, const load_info *info,
							 const char *name)
{
	char owner[MODULE_NAME_LEN];
	unsigned long deadline = jiffies + 30 * HZ;
	for (;;) {
		mutex_lock(&module_mutex);
		const exported_symbol_entry *ksym = resolve_symbol(mod, info, name, owner);
		mutex_unlock(&module_mutex);
		if (!IS_ERR(ksym) || PTR_ERR(ksym) != -EBUSY)
			return ksym;
		if (time_after_eq(jiffies, deadline)) {
			pr_warn("%s: gave up waiting for init of module %s.\n", mod->name, owner);
			return ksym;
		}
		if (signal_pending(current))
			return (const exported_symbol_entry *)ERR_PTR(-EINTR);
		schedule_timeout_interruptible(1);
	}
}

static int simplify_symbols(module *mod, const load_info *info)
{
	elf32_shdr *symsec = &info->sechdrs[info->index.sym];
	elf32_sym *sym = (elf32_sym *)symsec->sh_addr;
	unsigned int n = symsec->sh_size / sizeof(elf32_sym);
	const elf32_shdr &strsec = info->sechdrs[info->index.str];

	for (unsigned int i = 1; i < n; i++) {
		if (sym[i].st_name >= strsec.sh_size) {
			pr_err("%s: Symbol %u has an invalid name\n", mod->name, i);
			return -ENOEXEC;
		}
		const char *name = info->strtab + sym[i].st_name;
		switch (sym[i].st_shndx) {
		case SHN_COMMON:
			if (!strncmp(name, "__gnu_lto", 9))
				break;
			pr_warn("%s: please compile with -fno-common\n", mod->name);
			return -ENOEXEC;
		case SHN_ABS:
			break;
		case SHN_UNDEF: {
			const exported_symbol_entry *ksym = resolve_symbol_wait(mod, info, name);
			if (ksym && !IS_ERR(ksym)) {
				sym[i].st_value = kernel_symbol_value(ksym);
				break;
			}
			if (!ksym && (ELF32_ST_BIND(sym[i].st_info) == STB_WEAK ||
				      !strcmp(name, "_GLOBAL_OFFSET_TABLE_")))
				break;
			int err = ksym ? (int)PTR_ERR(ksym) : -ENOENT;
			pr_warn("%s: Unknown symbol %s (err %d)\n", mod->name, name, err);
			return err;
		}
		default:
			if (sym[i].st_shndx >= info->hdr->e_shnum) {
				pr_err("%s: Symbol %s has an invalid section index %u (max %u)\n",
				       mod->name, name, sym[i].st_shndx, info->hdr->e_shnum - 1);
				return -ENOEXEC;
			}
			if (sym[i].st_shndx == info->index.pcpu && info->index.pcpu)
				sym[i].st_value += (unsigned long)mod->percpu;
			else
				sym[i].st_value += info->sechdrs[sym[i].st_shndx].sh_addr;
			break;
		}
	}
	return 0;
}

static int apply_relocations(module *mod, const load_info *info)
{
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const elf32_shdr &rs = info->sechdrs[i];
		if (rs.sh_type != SHT_REL && rs.sh_type != SHT_RELA)
			continue;
		if (rs.sh_info >= info->hdr->e_shnum) {
			pr_err("%s: relocation section %u targets no section\n", mod->name, i);
			return -ENOEXEC;
		}
		if (!(info->sechdrs[rs.sh_info].sh_flags & SHF_ALLOC) ||
		    (rs.sh_flags & SHF_RELA_LIVEPATCH) || rs.sh_info == info->index.pcpu)
			continue;
		if (rs.sh_type == SHT_RELA) {
			pr_err("%s: relocations with addends are not supported\n", mod->name);
			return -ENOEXEC;
		}
		// The relocations are read from the image copy.
		elf32_shdr *sechdrs = info->sechdrs;
		u32 saved = sechdrs[i].sh_addr;
		sechdrs[i].sh_addr = (u32)info->hdr + rs.sh_offset;
		int err = apply_relocate(sechdrs, info->strtab, info->index.sym, i, mod);
		sechdrs[i].sh_addr = saved;
		if (err)
			return err;
	}
	return 0;
}

static bool within_module_init_cb(unsigned long addr, const void *mod)
{
	return within_module_mem_type(addr, (const module *)mod, MOD_INIT_TEXT);
}

// ---- load and unload -------------------------------------------------------

static int percpu_modalloc(module *mod, load_info *info)
{
	if (!info->index.pcpu)
		return 0;
	elf32_shdr &pcpusec = info->sechdrs[info->index.pcpu];
	unsigned long align = pcpusec.sh_addralign ?: 1;
	if (align > PAGE_SIZE) {
		pr_warn("%s: per-cpu alignment %li > %li\n", mod->name, (long)align, (long)PAGE_SIZE);
		align = PAGE_SIZE;
	}
	if (!pcpusec.sh_size)
		return 0;
	mod->percpu = __alloc_percpu(pcpusec.sh_size, align);
	if (!mod->percpu) {
		pr_warn("%s: Could not allocate %lu bytes percpu data\n", mod->name,
			(unsigned long)pcpusec.sh_size);
		return -ENOMEM;
	}
	mod->percpu_size = pcpusec.sh_size;
	return 0;
}

static void percpu_modcopy(module *mod, const load_info *info)
{
	if (!mod->percpu)
		return;
	const elf32_shdr &pcpusec = info->sechdrs[info->index.pcpu];
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memcpy(per_cpu_ptr((char *)mod->percpu, cpu), (char *)info->hdr + pcpusec.sh_offset,
		       pcpusec.sh_size);
}

static void module_taint(module *mod, unsigned int flag)
{
	mod->taints |= 1ul << flag;
	add_taint(flag, LOCKDEP_STILL_OK);
}

static void module_augment_kernel_taints(module *mod, const load_info *info)
{
	if (!get_modinfo(info, "intree")) {
		if (!test_taint(TAINT_OOT_MODULE))
			pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
		module_taint(mod, TAINT_OOT_MODULE);
	}
	if (get_modinfo(info, "staging")) {
		module_taint(mod, TAINT_CRAP);
		pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
			mod->name);
	}
	if (get_modinfo(info, "test")) {
		if (!test_taint(TAINT_TEST))
			pr_warn("%s: loading test module taints kernel.\n", mod->name);
		module_taint(mod, TAINT_TEST);
	}
}

static int find_module_sections(module *mod, load_info *info)
{
	mod->kp = (kernel_param *)section_objs(info, "__param", sizeof(kernel_param), &mod->num_kp);
	mod->syms = (const exported_symbol_entry *)section_objs(
		info, "__ksymtab", sizeof(exported_symbol_entry), &mod->num_syms);
	unsigned int ncrc;
	mod->crcs = (const s32 *)section_objs(info, "__kcrctab", sizeof(s32), &ncrc);
	mod->gpl_syms = (const exported_symbol_entry *)section_objs(
		info, "__ksymtab_gpl", sizeof(exported_symbol_entry), &mod->num_gpl_syms);
	mod->gpl_crcs = (const s32 *)section_objs(info, "__kcrctab_gpl", sizeof(s32), &ncrc);
	mod->extable = (const exception_table_entry *)section_objs(
		info, "__ex_table", sizeof(exception_table_entry), &mod->num_exentries);
	unsigned int nobs;
	if (section_objs(info, "__obsparm", 1, &nobs))
		pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
	// The version texts are copied: ".modinfo" is not kept.
	const char *v = get_modinfo(info, "version");
	mod->version = v ? kasprintf(GFP_KERNEL, "%s", v) : nullptr;
	v = get_modinfo(info, "srcversion");
	mod->srcversion = v ? kasprintf(GFP_KERNEL, "%s", v) : nullptr;
	return 0;
}

static int unknown_module_param_cb(char *param, char *val, const char *modname, void *arg)
{
	module *mod = (module *)arg;
	if (!strcmp(param, "async_probe")) {
		bool on = true;
		if (val && kstrtobool(val, &on))
			on = true;
		mod->async_probe_requested = on;
		return 0;
	}
	if (!strcmp(param, "dyndbg")) {
		pr_warn("dyndbg param is supported only in builds with dynamic debug\n");
		return 0;
	}
	pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
	return 0;
}

static void free_module_strings(module *mod)
{
	kfree(mod->version);
	kfree(mod->srcversion);
	kfree(mod->args);
}

// Every region, the per-CPU area and the strings; the record goes with
// the data region.
static void module_deallocate(module *mod)
{
	if (mod->percpu)
		free_percpu(mod->percpu);
	free_module_strings(mod);
	free_mod_mem(mod);
}

static void free_module(module *mod)
{
	mutex_lock(&module_mutex);
	mod->state = MODULE_STATE_UNFORMED;
	mutex_unlock(&module_mutex);

	module_unload_free(mod);
	module_destroy_params(mod->kp, mod->num_kp);

	mutex_lock(&module_mutex);
	list_del_rcu(&mod->list);
	mod_tree_remove(mod);
	mutex_unlock(&module_mutex);
	synchronize_rcu();
	module_deallocate(mod);
}

// Init regions of modules that finished initialising, released by a work
// item after a grace period: symbol walkers may still look at init text.
struct mod_initfree {
	llist_link node;
	void *init_text, *init_data, *init_rodata;
};
static LLIST_HEAD(init_free_list);

static void do_free_init(work_struct *w)
{
	llist_link *list = llist_del_all(&init_free_list);
	synchronize_rcu();
	llist_link *pos, *next;
	llist_for_each_safe(pos, next, list) {
		mod_initfree *initfree = llist_entry(pos, mod_initfree, node);
		module_memfree(initfree->init_text);
		module_memfree(initfree->init_data);
		module_memfree(initfree->init_rodata);
		kfree(initfree);
	}
}

static work_struct init_free_wq = {
	{(int)WORK_STRUCT_NO_POOL}, LIST_HEAD_INIT(init_free_wq.entry), do_free_init,
};

void flush_module_init_free_work(void)
{
	flush_work(&init_free_wq);
}

static int do_init_module(module *mod)
{
	mod_initfree *freeinit = (mod_initfree *)kmalloc(sizeof(*freeinit), GFP_KERNEL);
	if (!freeinit) {
		mod->state = MODULE_STATE_GOING;
		synchronize_rcu();
		module_put(mod);
		blocking_notifier_call_chain(&module_notifier_chain, MODULE_EVENT_GOING, mod);
		free_module(mod);
		wake_up_all(&module_wq);
		return -ENOMEM;
	}
	freeinit->init_text = mod->mem[MOD_INIT_TEXT].base;
	freeinit->init_data = mod->mem[MOD_INIT_DATA].base;
	freeinit->init_rodata = mod->mem[MOD_INIT_RODATA].base;

	int ret = 0;

	if (mod->init)
		ret = mod->init();
	if (ret < 0) {
		kfree(freeinit);
		mod->state = MODULE_STATE_GOING;
		synchronize_rcu();
		module_put(mod);	// the hold of the init run
		blocking_notifier_call_chain(&module_notifier_chain, MODULE_EVENT_GOING, mod);
		free_module(mod);
		wake_up_all(&module_wq);
		return ret;
	}
	if (ret > 0) {
		pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
			"%s: loading module anyway...\n",
			__func__, mod->name, ret, __func__);
		dump_stack();
	}

	mod->state = MODULE_STATE_LIVE;
	blocking_notifier_call_chain(&module_notifier_chain, MODULE_EVENT_LIVE, mod);
	// stand-in(kernel/modules): the "add" uevent of the module's directory,
	// once the record carries one.

	mutex_lock(&module_mutex);
	module_put(mod);	// the hold of the init run
	trim_init_extable(&mod->extable, &mod->num_exentries, within_module_init_cb, mod);
	// The full symbol table lives in the init data: readers move to the
	// core copy before the grace period that precedes the freeing.
	rcu_assign_pointer(mod->kallsyms, &mod->core_kallsyms);
	if (mod->mem[MOD_RO_AFTER_INIT].base)
		(void)module_set_mem(mod, MOD_RO_AFTER_INIT, set_memory_ro);
	mod_tree_remove_init(mod);
	for (int t = MOD_INIT_TEXT; t < MOD_MEM_NUM_TYPES; t++) {
		mod->mem[t].base = nullptr;
		mod->mem[t].size = 0;
	}
	if (llist_add(&freeinit->node, &init_free_list))
		schedule_work(&init_free_wq);
	mutex_unlock(&module_mutex);
	wake_up_all(&module_wq);
	return 0;
}

static int load_module(load_info *info, const char __user *uargs, const char *kargs, int flags)
{
	int err = elf_validity_cache_copy(info);
	if (err)
		return err;

	const char *name = info->name;
	if (blacklisted(name)) {
		pr_err("Module %s is blacklisted\n", name);
		return -EPERM;
	}

	for (unsigned int i = 0; i < info->hdr->e_shnum; i++)
		info->sechdrs[i].sh_addr = (u32)info->hdr + info->sechdrs[i].sh_offset;
	if (info->index.info)
		info->sechdrs[info->index.info].sh_flags &= ~SHF_ALLOC;
	unsigned int vers = find_sec(info, "__versions");
	if (vers)
		info->sechdrs[vers].sh_flags &= ~SHF_ALLOC;
	if (get_modinfo(info, "livepatch")) {
		pr_err("%s: module is marked as livepatch module, but livepatch support is disabled",
		       name);
		return -ENOEXEC;
	}

	mutex_lock(&module_mutex);
	err = module_patient_check_exists(name);
	mutex_unlock(&module_mutex);
	if (err)
		return err;

	// The image's record: the layout is computed in it, then the copy in
	// the data region takes over.
	module *rec = (module *)info->sechdrs[info->index.mod].sh_addr;
	info->index.pcpu = find_sec(info, ".data..percpu");
	if (info->index.pcpu)
		info->sechdrs[info->index.pcpu].sh_flags &= ~SHF_ALLOC;
	unsigned int sec = find_sec(info, ".data..ro_after_init");
	if (sec)
		info->sechdrs[sec].sh_flags |= SHF_RO_AFTER_INIT;
	sec = find_sec(info, "__jump_table");
	if (sec)
		info->sechdrs[sec].sh_flags |= SHF_RO_AFTER_INIT;
	for (int t = 0; t < MOD_MEM_NUM_TYPES; t++)
		rec->mem[t] = {};
	(void)strscpy(rec->name, name, sizeof(rec->name));
	for (unsigned int i = 1; i < info->hdr->e_shnum; i++) {
		const elf32_shdr &s = info->sechdrs[i];
		if ((s.sh_flags & (SHF_WRITE | SHF_EXECINSTR)) == (SHF_WRITE | SHF_EXECINSTR)) {
			pr_err("%s: section %s (index %d) has invalid WRITE|EXEC flags\n", name,
			       info->secstrings + s.sh_name, i);
			return -ENOEXEC;
		}
	}
	layout_sections(rec, info);
	layout_symtab(rec, info);
	err = move_module(rec, info);
	if (err)
		return err;
	module *mod = (module *)info->sechdrs[info->index.mod].sh_addr;
	info->name = mod->name;

	// Reserve the name: from here the module is listed (unformed).
	mod->state = MODULE_STATE_UNFORMED;
	mod->version = mod->srcversion = nullptr;
	mod->args = nullptr;
	mod->percpu = nullptr;
	mod->percpu_size = 0;
	mod->taints = 0;
	mod->kallsyms = nullptr;
	INIT_LIST_HEAD(&mod->source_list);
	INIT_LIST_HEAD(&mod->target_list);
	// The base reference, and one the loader holds while init runs.
	atomic_set(&mod->refcnt, MODULE_REF_BASE + 1);
	__mutex_init(&mod->param_lock, "&mod->param_lock", nullptr);
	mutex_lock(&module_mutex);
	err = module_patient_check_exists(mod->name);
	if (!err) {
		list_add_rcu(&mod->list, &modules);
		mod_tree_insert(mod);
	}
	mutex_unlock(&module_mutex);
	if (err) {
		free_mod_mem(mod);
		return err;
	}

	bool coming_sent = false;
	module_augment_kernel_taints(mod, info);
	err = percpu_modalloc(mod, info);
	if (!err)
		err = find_module_sections(mod, info);
	if (!err)
		err = simplify_symbols(mod, info);
	if (!err)
		err = apply_relocations(mod, info);
	if (!err) {
		if (mod->num_exentries)
			sort_extable((exception_table_entry *)mod->extable,
				     (exception_table_entry *)mod->extable + mod->num_exentries);
		percpu_modcopy(mod, info);
		add_kallsyms(mod, info);
		long len = kargs ? (long)strlen(kargs) + 1 : strnlen_user(uargs, MODULE_ARGS_MAX + 1);
		if (len <= 0)
			err = -EFAULT;
		else if (len > MODULE_ARGS_MAX)
			err = -E2BIG;
		else if (!(mod->args = (char *)kmalloc(len, GFP_KERNEL)))
			err = -ENOMEM;
		else if (kargs)
			memcpy(mod->args, kargs, len);
		else if (strncpy_from_user(mod->args, uargs, len) != len - 1)
			err = -EFAULT;
	}
	if (!err) {
		mutex_lock(&module_mutex);
		err = verify_exported_symbols(mod);
		if (!err)
			err = module_enable_protections(mod);
		if (!err)
			mod->state = MODULE_STATE_COMING;
		mutex_unlock(&module_mutex);
	}
	if (!err) {
		coming_sent = true;
		err = notifier_to_errno(blocking_notifier_call_chain_robust(
			&module_notifier_chain, MODULE_EVENT_COMING, MODULE_EVENT_GOING, mod));
		if (err)
			coming_sent = false;	// the robust call told "going" itself
	}
	bool params_parsed = false;
	if (!err) {
		params_parsed = true;
		char *after = parse_args(mod->name, mod->args, mod->kp, mod->num_kp, -32768, 32767,
					 mod, unknown_module_param_cb);
		if (IS_ERR(after)) {
			err = (int)PTR_ERR(after);
		} else if (after) {
			pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
		}
	}
	// stand-in(kernel/modules): the module's /sys/module directory, once
	// the record carries its directory object.
	if (err) {
		mutex_lock(&module_mutex);
		mod->state = MODULE_STATE_GOING;
		mutex_unlock(&module_mutex);
		if (coming_sent)
			blocking_notifier_call_chain(&module_notifier_chain, MODULE_EVENT_GOING, mod);
		if (params_parsed)
			module_destroy_params(mod->kp, mod->num_kp);
		module_unload_free(mod);
		mutex_lock(&module_mutex);
		list_del_rcu(&mod->list);
		mod_tree_remove(mod);
		mutex_unlock(&module_mutex);
		wake_up_all(&module_wq);
		synchronize_rcu();
		module_deallocate(mod);
		return err;
	}
	(void)flags;
	return do_init_module(mod);
}

static int may_init_module(void)
{
	if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled))
		return -EPERM;
	return 0;
}

static int copy_module_from_user(const void __user *umod, unsigned long len, load_info *info)
{
	info->len = len;
	if (info->len < sizeof(*info->hdr))
		return -ENOEXEC;
	// The caller picks the length: a size nothing could hold is its
	// mistake, answered with -ENOMEM and no allocation-failure report.
	info->hdr = (elf32_hdr *)__vmalloc(info->len, GFP_KERNEL | __GFP_NOWARN);
	if (!info->hdr)
		return -ENOMEM;
	for (unsigned long done = 0; done < len;) {
		unsigned long n = min(len - done, 64ul * 1024);
		if (copy_from_user((char *)info->hdr + done, (const char __user *)umod + done, n)) {
			vfree(info->hdr);
			return -EFAULT;
		}
		done += n;
		cond_resched();
	}
	return 0;
}

// init_module(image, length, parameters)
long __ia32_sys_init_module(entry_register_frame *regs)
{
	const void __user *umod = (const void __user *)regs->bx;
	unsigned long len = regs->cx;
	const char __user *uargs = (const char __user *)regs->dx;
	load_info info = {};

	int err = may_init_module();
	if (err)
		return err;
	err = copy_module_from_user(umod, len, &info);
	if (err)
		return err;
	err = load_module(&info, uargs, nullptr, 0);
	vfree(info.hdr);
	return err;
}

int load_module_image(const void *image, unsigned long len, const char *args)
{
	load_info info = {};
	info.len = len;
	if (len < sizeof(elf32_hdr))
		return -ENOEXEC;
	info.hdr = (elf32_hdr *)vmalloc(len);
	if (!info.hdr)
		return -ENOMEM;
	memcpy(info.hdr, image, len);
	int err = load_module(&info, nullptr, args, 0);
	vfree(info.hdr);
	return err;
}

// Loads of the same file at the same time: the first loads, the others
// wait for its result. One shared record per file being loaded, keyed by
// its inode, freed by whoever leaves it last.
struct idempotent_load {
	list_head entry;
	const void *cookie;
	int ret;
	bool done;
	int users;
};
static constexpr unsigned int IDEM_HASH_SIZE = 256;
static list_head idem_hash[IDEM_HASH_SIZE];
static DEFINE_SPINLOCK(idem_lock);
static DECLARE_WAIT_QUEUE_HEAD(idem_wq);

static list_head *idem_bucket(const void *cookie)
{
	list_head *head = &idem_hash[(((unsigned long)cookie >> 4) * 2654435761u) % IDEM_HASH_SIZE];
	if (!head->next)
		INIT_LIST_HEAD(head);
	return head;
}

// The record of an earlier load of cookie, joined (*first false), or a
// new one that the caller loads for (*first true); null without memory.
static idempotent_load *idempotent_join(const void *cookie, bool *first)
{
	idempotent_load *fresh = (idempotent_load *)kmalloc(sizeof(*fresh), GFP_KERNEL);
	spin_lock_guard g(&idem_lock);
	list_head *head = idem_bucket(cookie);
	idempotent_load *e;
	list_for_each_entry(e, head, entry) {
		if (e->cookie == cookie) {
			e->users++;
			kfree(fresh);
			*first = false;
			return e;
		}
	}
	if (!fresh)
		return nullptr;
	fresh->cookie = cookie;
	fresh->ret = 0;
	fresh->done = false;
	fresh->users = 1;
	list_add(&fresh->entry, head);
	*first = true;
	return fresh;
}

static void idempotent_leave(idempotent_load *e)
{
	bool last;
	{
		spin_lock_guard g(&idem_lock);
		last = --e->users == 0;
	}
	if (last)
		kfree(e);
}

static bool idempotent_done(idempotent_load *e)
{
	spin_lock_guard g(&idem_lock);
	return e->done;
}

static int init_module_from_file(file *f, const char __user *uargs, int flags)
{
	load_info info = {};
	void *buf = nullptr;
	ssize_t len = kernel_read_file(f, 0, &buf, INT_MAX, nullptr, READING_MODULE);
	if (len < 0)
		return (int)len;
	info.hdr = (elf32_hdr *)buf;
	info.len = (unsigned long)len;
	int err;
	// No decompressor: a compressed image cannot be loaded.
	if (flags & MODULE_INIT_COMPRESSED_FILE)
		err = -EOPNOTSUPP;
	else if (info.len < sizeof(elf32_hdr))
		err = -ENOEXEC;
	else
		err = load_module(&info, uargs, nullptr, flags);
	vfree(buf);
	return err;
}

static int idempotent_init_module(file *f, const char __user *uargs, int flags)
{
	if (!(f->mode_bits & FILE_MODE_READ))
		return -EBADF;
	bool first;
	idempotent_load *e = idempotent_join(file_inode(f), &first);
	if (!e)
		return -ENOMEM;
	int ret;
	if (first) {
		ret = init_module_from_file(f, uargs, flags);
		{
			spin_lock_guard g(&idem_lock);
			e->ret = ret;
			e->done = true;
			list_del(&e->entry);
		}
		wake_up_all(&idem_wq);
	} else if (wait_event_interruptible(idem_wq, idempotent_done(e))) {
		ret = -EINTR;
	} else {
		spin_lock_guard g(&idem_lock);
		ret = e->ret;
	}
	idempotent_leave(e);
	return ret;
}

// finit_module(fd, parameters, flags)
long __ia32_sys_finit_module(entry_register_frame *regs)
{
	int fd = (int)regs->bx;
	const char __user *uargs = (const char __user *)regs->cx;
	int flags = (int)regs->dx;

	int err = may_init_module();
	if (err)
		return err;
	if (flags & ~(MODULE_INIT_IGNORE_MODVERSIONS | MODULE_INIT_IGNORE_VERMAGIC |
		      MODULE_INIT_COMPRESSED_FILE))
		return -EINVAL;
	fd_ref f = fdget((unsigned int)fd);
	if (fd_empty(f)) {
		fdput(f);
		return -EBADF;
	}
	err = idempotent_init_module(fd_file(f), uargs, flags);
	fdput(f);
	return err;
}

// Takes the count from the base to 0. When somebody holds a reference,
// the base one is given back, unless that holder let go meanwhile and the
// count reached 0 after all.
static bool try_release_module_ref(module *mod)
{
	if (atomic_sub_return(MODULE_REF_BASE, &mod->refcnt) == 0)
		return true;
	for (;;) {
		int old = atomic_read(&mod->refcnt);
		if (old == 0)
			return true;
		if (atomic_cmpxchg(&mod->refcnt, old, old + MODULE_REF_BASE) == old)
			return false;
	}
}

// delete_module(name, flags)
long __ia32_sys_delete_module(entry_register_frame *regs)
{
	const char __user *uname = (const char __user *)regs->bx;
	char name[MODULE_NAME_LEN];

	if (!capable(CAP_SYS_MODULE) || READ_ONCE(modules_disabled))
		return -EPERM;
	long len = strncpy_from_user(name, uname, MODULE_NAME_LEN);
	if (len < 0)
		return len;
	if (len == 0 || len == MODULE_NAME_LEN)
		return -ENOENT;
	return delete_module_by_name(name);
}

int delete_module_by_name(const char *name)
{
	if (mutex_lock_interruptible(&module_mutex))
		return -EINTR;

	module *mod = find_module(name);
	int ret = 0;
	if (!mod)
		ret = -ENOENT;
	else if (!list_empty(&mod->source_list))
		ret = -EWOULDBLOCK;
	else if (mod->state != MODULE_STATE_LIVE)
		ret = -EBUSY;
	else if (mod->init && !mod->exit)
		ret = -EBUSY;
	else if (!try_release_module_ref(mod))
		ret = -EWOULDBLOCK;
	else
		mod->state = MODULE_STATE_GOING;
	mutex_unlock(&module_mutex);
	if (ret)
		return ret;

	if (mod->exit)
		mod->exit();
	blocking_notifier_call_chain(&module_notifier_chain, MODULE_EVENT_GOING, mod);
	(void)strscpy(last_unloaded_module_name, mod->name, sizeof(last_unloaded_module_name));
	int n = module_flags_taint(mod->taints, last_unloaded_module_taints);
	last_unloaded_module_taints[n] = 0;
	free_module(mod);
	wake_up_all(&module_wq);
	return 0;
}

// ---- reports ---------------------------------------------------------------

int module_flags_taint(unsigned long taints, char *buf)
{
	int n = 0;
	for (int i = 0; i < TAINT_FLAGS_COUNT; i++)
		if (taint_flags[i].module && (taints & (1ul << i)))
			buf[n++] = taint_flags[i].c_true;
	return n;
}

char *module_flags(module *mod, char *buf, bool show_state)
{
	int n = 0;
	bool going = mod->state == MODULE_STATE_GOING, coming = mod->state == MODULE_STATE_COMING;
	if (mod->taints || (show_state && (going || coming))) {
		buf[n++] = '(';
		n += module_flags_taint(mod->taints, buf + n);
		if (show_state && going)
			buf[n++] = '-';
		if (show_state && coming)
			buf[n++] = '+';
		buf[n++] = ')';
	}
	buf[n] = 0;
	return buf;
}

void print_modules(void)
{
	char buf[TAINT_FLAGS_COUNT + 4];
	module *mod;

	printk(KERN_DEFAULT "Modules linked in:");
	preempt_disable();
	list_for_each_entry_rcu(mod, &modules, list) {
		if (mod->state == MODULE_STATE_UNFORMED)
			continue;
		pr_cont(" %s%s", mod->name, module_flags(mod, buf, true));
	}
	preempt_enable();
	if (last_unloaded_module_name[0])
		pr_cont(" [last unloaded: %s%s]", last_unloaded_module_name,
			last_unloaded_module_taints);
	pr_cont("\n");
}
