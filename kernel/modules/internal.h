// What the module code shares between its files: symbol resolution and
// the reading of ".modinfo" entries.
#pragma once

#include <omvek/elf.h>
#include <omvek/export.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/types.h>
#include <omvek/wait.h>

// Serialises the module list, loads' duplicate checks, export checks and
// removal.
extern mutex module_mutex;
// All modules, newest first. Walked under RCU or module_mutex.
extern list_head modules;
// Woken whenever a module finishes loading or is removed.
extern waitqueue_head module_wq;

// A section's place, computed by the layout and kept in its sh_entsize:
// the region in the top bits, the offset in it below; SH_UNPLACED for a
// section that is not copied.
inline constexpr u32 SH_ENTSIZE_TYPE_SHIFT = 28;
inline constexpr u32 SH_ENTSIZE_OFFSET_MASK = (1u << SH_ENTSIZE_TYPE_SHIFT) - 1;
inline constexpr u32 SH_UNPLACED = ~0u;

// One load, from the image copy to the formed module.
struct load_info {
	const char *name;		// from ".modinfo", else the record's
	elf32_hdr *hdr;			// the image copy
	unsigned long len;
	elf32_shdr *sechdrs;
	char *secstrings, *strtab;
	// Where layout_symtab put the kallsyms tables: the core copies at
	// these offsets in the data region, the full table's type letters and
	// its mod_kallsyms record at these offsets in the init data.
	unsigned long symoffs, stroffs, core_typeoffs;
	unsigned long init_typeoffs, mod_kallsyms_init_off;
	unsigned int num_debug;
	struct {
		unsigned int sym, str, mod, vers, info, pcpu;
	} index;
};

// One export table: its entries, sorted by name.
struct symsearch {
	const exported_symbol_entry *start, *stop;
};

// A lookup: the name asked for, and the answer: the table's owner (null
// for the kernel) and the entry. Symbol checksums are never checked, so
// there is no checksum slot.
struct symbol_query {
	const char *name;
	module *owner;
	const exported_symbol_entry *sym;
};

// Searches the kernel's export table, then its second (GPL) table, then
// those of every formed module; the first match wins. Every table serves
// every user: a module's licence does not limit what it may use.
[[nodiscard]] bool find_symbol(symbol_query *fsa);
// Bisection of one sorted table, by plain string comparison of the names.
[[nodiscard]] bool find_exported_symbol_in_section(const symsearch *syms, module *owner,
						   symbol_query *fsa);

// ".modinfo" holds NUL-terminated "tag=value" texts, maybe with runs of NUL
// bytes between them. module_next_tag_pair skips to the next text (or
// returns null when *secsize bytes run out), counting down *secsize.
const char *module_next_tag_pair(const char *string, unsigned long *secsize);
// The value of the first "tag=value" entry after prev (a value this
// returned before; null for the first) of the size bytes at info, or null.
const char *next_modinfo_value(const char *info, unsigned long size, const char *tag,
			       const char *prev);
// Whether a module (name modname, ".modinfo" at info) may use sym: a
// namespaced symbol needs an "import_ns" entry naming its namespace.
// 0, or -EINVAL after logging the missing import.
[[nodiscard]] int verify_namespace_is_imported(const char *modname, const char *info,
					       unsigned long size, const exported_symbol_entry *sym);

// The symbol-table reference name as exported: a C++ function's symbol
// carries its signature ("_Z" length identifier ...); the export tables
// name it by its identifier. Writes that identifier into buf (size bytes)
// and returns buf, or returns name itself when it is not such a symbol.
const char *export_name_of(const char *name, char *buf, size_t size);

// What a module that uses another holds: one link per pair, on both
// modules' lists, with a reference on the used one.
struct module_use_link {
	list_head source_list;	// on the used module's source_list
	list_head target_list;	// on the user's target_list
	module *source, *target;	// the user, the used
};

// The undefined symbol name of module mod, resolved from the export tables
// under module_mutex: the entry (recording the use of its owner), or null
// (unknown), or an ERR_PTR: -EBUSY while the owner initialises, -ENOENT
// while it goes, -EINVAL for a namespace not imported, -ENOMEM. ownername
// receives the owner's name, or "kernel".
const exported_symbol_entry *resolve_symbol(module *mod, const load_info *info, const char *name,
					    char ownername[MODULE_NAME_LEN]);
// Whether a uses b (module_mutex held).
bool already_uses(module *a, module *b);
// Releases mod's use links and the references they hold.
void module_unload_free(module *mod);
// 0, or -ENOEXEC when one of mod's exports is already exported (by the
// kernel or a module); module_mutex held.
[[nodiscard]] int verify_exported_symbols(module *mod);

// The module's region containing addr.
bool within_module_mem_type(unsigned long addr, const module *mod, mod_mem_type type);
bool within_module(unsigned long addr, const module *mod);
bool within_module_init(unsigned long addr, const module *mod);
bool within_module_core(unsigned long addr, const module *mod);

// Loads a module from an image in kernel memory with a parameter string in
// kernel memory: init_module without the user copies.
[[nodiscard]] int load_module_image(const void *image, unsigned long len, const char *args);
// delete_module after its privilege and name checks.
[[nodiscard]] int delete_module_by_name(const char *name);

// The content of the information file attr of /sys/module/<name> (buf of
// a page), or -ENOENT when the module has no such file.
ssize_t module_sysfs_show(module *mod, const char *attr, char *buf);
// A "sections" file: the section's address, zeros for a reader who may
// not see kernel addresses.
ssize_t module_sect_show(unsigned long addr, bool show_addrs, char *buf);

// "module_blacklist=": comma-separated names refused at load (-EPERM).
extern char *module_blacklist;

// The kallsyms tables of a module. layout_symtab (after the sections are
// laid out) places the full symbol and string tables and their type
// letters in the init data, and reserves the core copies (the empty first
// symbol, then every named symbol of a core section) in the data region;
// add_kallsyms (after relocation) fills both and points mod->kallsyms at
// the full view. Initialisation's end switches the view to the core copy.
void layout_symtab(module *mod, load_info *info);
void add_kallsyms(module *mod, const load_info *info);

// The module address tree; updates under module_mutex. mod_tree_insert
// adds every region of a module being listed, mod_tree_remove_init its
// init regions (before they are cleared), mod_tree_remove what is left.
void mod_tree_insert(module *mod);
void mod_tree_remove_init(module *mod);
void mod_tree_remove(module *mod);
// The module one of whose regions contains addr, or null; lock-free.
module *mod_find(unsigned long addr);
