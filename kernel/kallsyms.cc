// Symbol lookup for code addresses: the kernel's own table, written into
// the image by the build, searched by address and by name; then the
// symbols of modules and of BPF programs.
//
// stand-in(fs/proc): /proc/kallsyms, which needs the sequential-file core.
#include <omvek/kallsyms.h>
#include <omvek/bpf.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/sched.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include "kallsyms_internal.h"

// Symbol names start with their type letter; the stream holds per symbol
// a one- or two-byte length and then the letter and the name.
static unsigned int entry_length(const u8 *p, unsigned int *header)
{
	if (p[0] & 0x80) {
		*header = 2;
		return ((unsigned int)p[1] << 7) | (p[0] & 0x7f);
	}
	*header = 1;
	return p[0];
}

// Copies the name (without the type letter) of the entry at off into
// result (maxlen bytes, cut if longer) and returns the offset of the next
// entry.
static unsigned int kallsyms_expand_symbol(unsigned int off, char *result, size_t maxlen,
					   char *type)
{
	unsigned int header;
	unsigned int len = entry_length(kallsyms_names + off, &header);
	const char *text = (const char *)kallsyms_names + off + header;

	if (type)
		*type = len ? text[0] : '?';
	if (maxlen) {
		size_t n = len ? len - 1 : 0;
		if (n > maxlen - 1)
			n = maxlen - 1;
		memcpy(result, text + 1, n);
		result[n] = '\0';
	}
	return off + header + len;
}

// The name-stream offset of symbol pos: the marker of its group of 256,
// then the entries before it.
static unsigned int get_symbol_offset(unsigned int pos)
{
	unsigned int off = kallsyms_markers[pos >> 8];

	for (unsigned int i = 0; i < (pos & 0xff); i++) {
		unsigned int header;
		unsigned int len = entry_length(kallsyms_names + off, &header);
		off += header + len;
	}
	return off;
}

unsigned long kallsyms_sym_address(int idx)
{
	return kallsyms_relative_base + kallsyms_offsets[idx];
}

// Symbol number of name-index position pos.
static unsigned int get_symbol_seq(unsigned int pos)
{
	const u8 *p = kallsyms_seqs_of_names + 3 * pos;

	return ((unsigned int)p[0] << 16) | ((unsigned int)p[1] << 8) | p[2];
}

// The symbol containing addr (which lies in kernel code): the first of the
// symbols at the highest address not above addr; its size runs to the next
// higher symbol address, at most to the end of the code region.
static unsigned int get_symbol_pos(unsigned long addr, unsigned long *symbolsize,
				   unsigned long *offset)
{
	unsigned int low = 0, high = kallsyms_num_syms;

	while (high - low > 1) {
		unsigned int mid = low + (high - low) / 2;
		if (kallsyms_sym_address(mid) <= addr)
			low = mid;
		else
			high = mid;
	}
	while (low && kallsyms_sym_address(low - 1) == kallsyms_sym_address(low))
		low--;

	unsigned long start = kallsyms_sym_address(low);
	unsigned long end = is_kernel_inittext(addr) ? (unsigned long)_einittext
						    : (unsigned long)_etext;
	for (unsigned int i = low + 1; i < kallsyms_num_syms; i++) {
		unsigned long next = kallsyms_sym_address(i);
		if (next > start) {
			if (next < end)
				end = next;
			break;
		}
	}
	if (symbolsize)
		*symbolsize = end - start;
	if (offset)
		*offset = addr - start;
	return low;
}

// Whether the table covers addr. Addresses below the first symbol (the
// entry head before _stext) have none.
static bool in_table(unsigned long addr)
{
	if (!kallsyms_num_syms || addr < kallsyms_sym_address(0))
		return false;
	return is_kernel_text(addr) || is_kernel_inittext(addr);
}

bool kallsyms_lookup_size_offset(unsigned long addr, unsigned long *symbolsize,
				 unsigned long *offset)
{
	if (in_table(addr)) {
		get_symbol_pos(addr, symbolsize, offset);
		return true;
	}
	return false;
}

const char *kallsyms_lookup_buildid(unsigned long addr, unsigned long *symbolsize,
				    unsigned long *offset, char **modname,
				    const unsigned char **modbuildid, char *namebuf)
{
	namebuf[KSYM_NAME_LEN - 1] = '\0';
	namebuf[0] = '\0';
	if (modname)
		*modname = nullptr;
	if (modbuildid)
		*modbuildid = nullptr;

	if (in_table(addr)) {
		unsigned int pos = get_symbol_pos(addr, symbolsize, offset);
		kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN, nullptr);
		return namebuf;
	}

	const char *name = module_address_lookup(addr, symbolsize, offset, modname, modbuildid,
						 namebuf);
	if (!name) {
		static char bpf_modname[] = "bpf";
		name = __bpf_address_lookup(addr, symbolsize, offset, namebuf);
		if (name && modname)
			*modname = bpf_modname;
	}
	return name;
}

const char *kallsyms_lookup(unsigned long addr, unsigned long *symbolsize, unsigned long *offset,
			    char **modname, char *namebuf)
{
	return kallsyms_lookup_buildid(addr, symbolsize, offset, modname, nullptr, namebuf);
}

int lookup_symbol_name(unsigned long addr, char *symname)
{
	symname[0] = '\0';
	symname[KSYM_NAME_LEN - 1] = '\0';
	if (!in_table(addr))
		return lookup_module_symbol_name(addr, symname);
	unsigned int pos = get_symbol_pos(addr, nullptr, nullptr);
	kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN, nullptr);
	return 0;
}

// strcmp of name against the name of the symbol at name-index position pos.
static int compare_symbol_name(const char *name, unsigned int pos)
{
	char buf[KSYM_NAME_LEN];

	kallsyms_expand_symbol(get_symbol_offset(get_symbol_seq(pos)), buf, sizeof(buf), nullptr);
	return strcmp(name, buf);
}

int kallsyms_lookup_names(const char *name, unsigned int *start, unsigned int *end)
{
	unsigned int low = 0, high = kallsyms_num_syms;

	// The first position whose name is not below name.
	while (low < high) {
		unsigned int mid = low + (high - low) / 2;
		if (compare_symbol_name(name, mid) > 0)
			low = mid + 1;
		else
			high = mid;
	}
	if (low >= kallsyms_num_syms || compare_symbol_name(name, low))
		return -ESRCH;
	unsigned int last = low;
	while (last + 1 < kallsyms_num_syms && !compare_symbol_name(name, last + 1))
		last++;
	if (start)
		*start = low;
	if (end)
		*end = last;
	return 0;
}

unsigned long kallsyms_lookup_name(const char *name)
{
	unsigned int start;

	if (!*name)
		return 0;
	if (!kallsyms_lookup_names(name, &start, nullptr))
		return kallsyms_sym_address(get_symbol_seq(start));
	return module_kallsyms_lookup_name(name);
}

int kallsyms_on_each_symbol(int (*fn)(void *data, const char *name, unsigned long addr),
			    void *data)
{
	char namebuf[KSYM_NAME_LEN];
	unsigned int off = 0;

	for (unsigned int i = 0; i < kallsyms_num_syms; i++) {
		off = kallsyms_expand_symbol(off, namebuf, sizeof(namebuf), nullptr);
		int ret = fn(data, namebuf, kallsyms_sym_address(i));
		if (ret)
			return ret;
		cond_resched();
	}
	return 0;
}

int kallsyms_on_each_match_symbol(int (*fn)(void *data, unsigned long addr), const char *name,
				  void *data)
{
	unsigned int start, end;

	if (kallsyms_lookup_names(name, &start, &end))
		return 0;
	for (unsigned int i = start; i <= end; i++) {
		int ret = fn(data, kallsyms_sym_address(get_symbol_seq(i)));
		if (ret)
			return ret;
		cond_resched();
	}
	return 0;
}

// Looks up address + symbol_offset and prints address's offset from the
// symbol found; without a symbol, address in hexadecimal.
static int __sprint_symbol(char *buffer, unsigned long address, int symbol_offset, bool add_offset)
{
	unsigned long size, offset;
	char *modname;

	address += symbol_offset;
	const char *name = kallsyms_lookup(address, &size, &offset, &modname, buffer);
	if (!name)
		return sprintf(buffer, "0x%lx", address - symbol_offset);

	int len = (int)strlen(buffer);
	offset -= symbol_offset;
	if (add_offset)
		len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
	if (modname)
		len += sprintf(buffer + len, " [%s]", modname);
	return len;
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, true);
}

int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, true);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, 0, false);
}

int sprint_backtrace(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, true);
}

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return __sprint_symbol(buffer, address, -1, true);
}
