// Loadable modules: the module record, the module list, references, and
// the lookups the rest of the kernel makes into module memory.
//
// A module is a relocatable i386 ELF object. Its record (struct module)
// travels inside the object in the section ".gnu.linkonce.this_module",
// which must be exactly sizeof(module) bytes: the loader copies the
// object's record into the module's data region and works on the copy.
#pragma once

#include <omvek/compiler.h>
#include <omvek/export.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/rbtree.h>
#include <omvek/types.h>

struct kernel_param;
struct exception_table_entry;
struct elf32_sym;
struct seq_file;
struct notifier_block;

#define MODULE_NAME_LEN 60

enum module_state : int {
	MODULE_STATE_LIVE = 0,		// initialised, usable
	MODULE_STATE_COMING = 1,	// its init function runs
	MODULE_STATE_GOING = 2,		// being removed (or its init failed)
	MODULE_STATE_UNFORMED = 3,	// still loading, or being freed: invisible
};

// The seven memory regions, each allocated on its own and protected as a
// whole. The init regions go once initialisation succeeded.
enum mod_mem_type : int {
	MOD_TEXT = 0,
	MOD_DATA,
	MOD_RODATA,
	MOD_RO_AFTER_INIT,
	MOD_INIT_TEXT,
	MOD_INIT_DATA,
	MOD_INIT_RODATA,
	MOD_MEM_NUM_TYPES,
};

static inline bool mod_mem_type_is_init(mod_mem_type type)
{
	return type >= MOD_INIT_TEXT;
}

struct module;

// A region's place in the module address tree: one link in each of the
// tree's two copies. Both links are unlinked while the region is not in
// the tree.
struct mod_tree_node {
	module *mod;
	rbtree_node node[2];
};

struct module_memory {
	void *base;
	unsigned int size;
	mod_tree_node mtn;
};

// A module's symbol table as kallsyms reads it: the ELF symbols, their
// strings and a type letter per symbol. During initialisation it is the
// full table (in the init data region); afterwards the copy of the kept
// symbols in the core data.
struct mod_kallsyms {
	elf32_sym *symtab;
	unsigned int num_symtab;
	char *strtab;
	char *typetab;
};

struct module {
	module_state state;
	list_head list;			// in `modules`, newest first
	char name[MODULE_NAME_LEN];

	// ".modinfo" "version" and "srcversion", copied at load (or null).
	const char *version;
	const char *srcversion;

	// The module's two export tables, sorted by name.
	const exported_symbol_entry *syms;
	const s32 *crcs;
	unsigned int num_syms;
	const exported_symbol_entry *gpl_syms;
	const s32 *gpl_crcs;
	unsigned int num_gpl_syms;

	// Its parameters ("__param") and the lock their handlers run under.
	kernel_param *kp;
	unsigned int num_kp;
	mutex param_lock;

	int (*init)(void);
	void (*exit)(void);

	module_memory mem[MOD_MEM_NUM_TYPES];

	unsigned long taints;		// the taint bits this module caused
	atomic_t refcnt;		// 1 (the base) while nobody else holds it
	list_head source_list;		// module_use_link: modules using this one
	list_head target_list;		// module_use_link: modules this one uses

	const exception_table_entry *extable;
	unsigned int num_exentries;

	void *percpu;
	unsigned int percpu_size;

	char *args;			// the parameter string it was loaded with

	mod_kallsyms *kallsyms;		// the table lookups read now
	mod_kallsyms core_kallsyms;	// the table kept after initialisation

	bool async_probe_requested;
	u8 reserved[15];		// room for the record to grow in place
};
static_assert(sizeof(module) == 472, "the record size is part of the module file format");

// The record of the module being compiled. Module objects are built with
// MODULE defined; in the kernel itself THIS_MODULE is null.
#ifdef MODULE
extern module __this_module;
#define THIS_MODULE (&__this_module)
// Defines this module's record: its name, init and exit functions (either
// may be null; no exit function makes the module permanent).
#define MODULE_RECORD(modname, initfn, exitfn)                                           \
	module __this_module __section(".gnu.linkonce.this_module") __used = {          \
		.state = MODULE_STATE_UNFORMED, .list = {}, .name = modname, .version = {}, \
		.srcversion = {}, .syms = {}, .crcs = {}, .num_syms = {}, .gpl_syms = {},  \
		.gpl_crcs = {}, .num_gpl_syms = {}, .kp = {}, .num_kp = {},                \
		.param_lock = {}, .init = (initfn), .exit = (exitfn),                      \
	}
#define __MODINFO_ID(a, b) a##b
#define __MODINFO_UNIQUE(a, b) __MODINFO_ID(a, b)
// One "tag=value" entry of ".modinfo".
#define MODULE_INFO(tag, info)                                                          \
	static const char __MODINFO_UNIQUE(__modinfo_, __COUNTER__)[] __used              \
		__section(".modinfo") __aligned(1) = #tag "=" info
#else
#ifndef THIS_MODULE
#define THIS_MODULE ((module *)nullptr)
#endif
#endif

// Module list events on module_notifier_chain (the module is the data).
enum module_event : unsigned long {
	MODULE_EVENT_LIVE = 0,
	MODULE_EVENT_COMING = 1,
	MODULE_EVENT_GOING = 2,
};
[[nodiscard]] int register_module_notifier(notifier_block *nb);
[[nodiscard]] int unregister_module_notifier(notifier_block *nb);

// finit_module flags.
#define MODULE_INIT_IGNORE_MODVERSIONS 1
#define MODULE_INIT_IGNORE_VERMAGIC 2
#define MODULE_INIT_COMPRESSED_FILE 4

// Set once, never cleared: no module loads or unloads any more (-EPERM).
// The sysctl "modules_disabled" writes it.
extern int modules_disabled;

// Waits until the init regions of modules that finished initialising are
// really released (they are freed after a grace period, by a work item).
void flush_module_init_free_work(void);

// Logs "Modules linked in:" and the loaded modules.
void print_modules(void);
// References that keep a module loaded; try_module_get fails while it
// unloads. A null module is the kernel itself and always succeeds.
void __module_get(module *mod);
bool try_module_get(module *mod);
void module_put(module *mod);
// The references held beyond the base one.
int module_refcount(module *mod);
// Drops a reference on mod and ends the calling kernel thread.
[[noreturn]] void __module_put_and_kthread_exit(module *mod, long code);
// Asks user space to load the module named by fmt.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

// The address of the exported symbol called symbol, taking a reference on
// its owner, or null (unknown, or its module is not live). Each success is
// paired with __symbol_put(symbol) or symbol_put_addr(the address).
void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);

// The formed (not unformed) module called name, or null. Callers hold
// module_mutex or run with preemption disabled.
module *find_module(const char *name);
// The first module of that name (len bytes), unformed ones included when
// asked for.
module *find_module_all(const char *name, size_t len, bool even_unformed);

// Module memory and symbols, for the kernel's own lookups; callers hold the
// module mutex or run with preemption disabled. An unformed module counts
// as none.
// The module whose memory (any region) or text (core or init) contains
// addr, or null.
module *__module_address(unsigned long addr);
bool is_module_address(unsigned long addr);
module *__module_text_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
// The exception-table entry of the module containing addr, or null.
const exception_table_entry *search_module_extables(unsigned long addr);
// The module symbol containing addr, as kallsyms_lookup: the name copied
// into namebuf, its size, the offset and the module's name; null for none.
const char *module_address_lookup(unsigned long addr, unsigned long *symbolsize,
				  unsigned long *offset, char **modname,
				  const unsigned char **modbuildid, char *namebuf);
// 0 with the name of the module symbol containing addr, or -ERANGE.
[[nodiscard]] int lookup_module_symbol_name(unsigned long addr, char *symname);
// The address of the module symbol name ("module:symbol" limits the search
// to that module), or 0.
unsigned long module_kallsyms_lookup_name(const char *name);
// Module symbol symnum, counting through every formed module's current
// table in list order: its value, type letter, name (KSYM_NAME_LEN bytes),
// module name (MODULE_NAME_LEN bytes) and whether the module exports it.
// 0, or -ERANGE past the last one.
[[nodiscard]] int module_get_kallsym(unsigned int symnum, unsigned long *value, char *type,
				     char *name, char *module_name, int *exported);

// Texts of the module reports. module_flags_taint writes the module's
// taint letters into buf (no terminator) and returns their count;
// module_flags writes "(...)" with the letters and, when show_state, "+"
// for coming or "-" for going, or nothing, terminated.
int module_flags_taint(unsigned long taints, char *buf);
char *module_flags(module *mod, char *buf, bool show_state);
// One line of /proc/modules for mod; show_addrs says whether the reader
// may see kernel addresses (decided when the file was opened).
void module_proc_show(seq_file *m, module *mod, bool show_addrs);
// The whole of /proc/modules.
int modules_proc_show(seq_file *m, void *v);
