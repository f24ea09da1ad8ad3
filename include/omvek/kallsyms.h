// The kernel's symbol table: code addresses to names and back.
//
// The build links the kernel twice and puts the table of every code symbol
// (permanent and start-up text) into the second image; module and BPF
// symbols join the lookups once they exist.
#pragma once

#include <omvek/types.h>
#include <asm/sections.h>

struct cred;
struct file;
struct proc_ops_table;
struct inode;
struct seq_ops_table;

#define KSYM_NAME_LEN 512
// Name, "+offset/size", " [module build-id]" and the NUL.
#define KSYM_SYMBOL_LEN (KSYM_NAME_LEN + 128)

// The permanent code [_stext, _etext) and the start-up code
// [_sinittext, _einittext), whether or not the latter was freed yet.
static inline bool is_kernel_text(unsigned long addr)
{
	return addr >= (unsigned long)_stext && addr < (unsigned long)_etext;
}

static inline bool is_kernel_inittext(unsigned long addr)
{
	return addr >= (unsigned long)_sinittext && addr < (unsigned long)_einittext;
}

// The symbol containing addr: its name (copied into namebuf, KSYM_NAME_LEN
// bytes), its size and addr's offset in it, and the name of the module it
// belongs to (null for the kernel). Null when addr has no symbol. No build
// id is recorded in this system; *modbuildid is always set to null.
const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf);
const char *kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize,
				    unsigned long *offset, char **modname,
				    const unsigned char **modbuildid, char *namebuf);
bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				 unsigned long *offset);
// The name of the symbol containing addr into symname (KSYM_NAME_LEN
// bytes): 0, or -ERANGE when there is none.
[[nodiscard]] int lookup_symbol_name(unsigned long addr, char *symname);

// The address of the first symbol called name, kernel first, or 0.
unsigned long kallsyms_lookup_name(const char *name);
// The range [*start, *end] of name-index positions of the kernel symbols
// called name: 0, or -ESRCH.
[[nodiscard]] int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end);
// Calls fn(data, name, address) for every kernel symbol in address order
// until it returns non-zero, and returns that value (0 after the last).
int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, unsigned long addr),
			    void *data);
// Calls fn(data, address) for every kernel symbol called name until it
// returns non-zero, and returns that value.
int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name,
				  void *data);
// The address of symbol number idx of the table (address order).
unsigned long kallsyms_sym_address(int idx);

// Each writes the symbol text of address into buffer (KSYM_SYMBOL_LEN
// bytes) and returns its length: "name+0xoffset/0xsize", " [module]" for
// module symbols, "0x" and the address in hexadecimal without a symbol.
// The no_offset form leaves out "+offset/size". The backtrace forms take a
// return address: they look up address - 1, so that a call that ends its
// function (and never returns) names that function, and print the offset
// of address itself.
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

// Whether a reader with credentials c may see symbol addresses: with
// kptr_restrict 0 or 1 when it holds CAP_SYSLOG, never with 2.
bool kallsyms_show_value(const cred *c);

// /proc/kallsyms: "%px %c %s\n" per kernel symbol, "%px %c %s\t[%s]\n" for
// the others; addresses are zeros for an opener that may not see them.
extern const seq_ops_table kallsyms_seq_ops;
extern const proc_ops_table kallsyms_proc_ops;
int kallsyms_open(inode *ino, file *f);
