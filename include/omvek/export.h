// Exported symbols: the functions and data the kernel offers to modules.
//
// EXPORT_SYMBOL(sym) (or _GPL, or _NS with a namespace string) adds an entry
// for sym to one of the kernel's two export tables, "__ksymtab" and
// "__ksymtab_gpl". Every entry has an input section named after its symbol,
// which the linker script sorts by name, so a table can be searched by
// bisection. The names and namespaces are in "__ksymtab_strings".
#pragma once

#include <omvek/types.h>

// An entry: three offsets, each from its own field, to the symbol, its
// name and its namespace (an empty string for none).
struct exported_symbol_entry {
	s32 value_offset;
	s32 name_offset;
	s32 namespace_offset;
};
static_assert(sizeof(exported_symbol_entry) == 12);

static inline unsigned long offset_to_ptr(const s32 *off)
{
	return (unsigned long)off + *off;
}

static inline unsigned long kernel_symbol_value(const exported_symbol_entry *sym)
{
	return offset_to_ptr(&sym->value_offset);
}

static inline const char *kernel_symbol_name(const exported_symbol_entry *sym)
{
	return (const char *)offset_to_ptr(&sym->name_offset);
}

static inline const char *kernel_symbol_namespace(const exported_symbol_entry *sym)
{
	return (const char *)offset_to_ptr(&sym->namespace_offset);
}

// The entry is written by an assembly block in a function of its own that
// the linker discards: only a function's asm can take the symbol's address
// as an operand, which names the symbol as the assembler knows it.
#define __EXPORT_SYMBOL(sym, sec, ns)                                                          \
	[[gnu::used, gnu::section(".discard.export")]] static void __export_symbol_##sym(void) \
	{                                                                                    \
		asm(".pushsection \"___ksymtab" sec "+" #sym "\", \"a\"\n\t"                 \
		    ".balign 4\n\t"                                                          \
		    ".long %c0 - .\n\t"                                                      \
		    ".long 1f - .\n\t"                                                       \
		    ".long 2f - .\n\t"                                                       \
		    ".popsection\n\t"                                                        \
		    ".pushsection __ksymtab_strings, \"a\"\n"                                \
		    "1:\t.asciz \"" #sym "\"\n"                                              \
		    "2:\t.asciz \"" ns "\"\n\t"                                              \
		    ".popsection"                                                            \
		    :                                                                        \
		    : "i"(&sym));                                                            \
	}

#define EXPORT_SYMBOL(sym) __EXPORT_SYMBOL(sym, "", "")
#define EXPORT_SYMBOL_GPL(sym) __EXPORT_SYMBOL(sym, "_gpl", "")
#define EXPORT_SYMBOL_NS(sym, ns) __EXPORT_SYMBOL(sym, "", ns)
#define EXPORT_SYMBOL_NS_GPL(sym, ns) __EXPORT_SYMBOL(sym, "_gpl", ns)

// The kernel's tables, bounded by the linker script. Weak: a host test
// program has none.
extern "C" {
extern const exported_symbol_entry __start___ksymtab[] __attribute__((weak));
extern const exported_symbol_entry __stop___ksymtab[] __attribute__((weak));
extern const exported_symbol_entry __start___ksymtab_gpl[] __attribute__((weak));
extern const exported_symbol_entry __stop___ksymtab_gpl[] __attribute__((weak));
}
