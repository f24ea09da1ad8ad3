// What the module code shares between its files: symbol resolution and
// the reading of ".modinfo" entries.
#pragma once

#include <omvek/export.h>
#include <omvek/module.h>
#include <omvek/types.h>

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
