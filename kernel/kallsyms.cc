// Symbol lookup for code addresses: the kernel's own table, written into
// the image by the build, searched by address and by name; then the
// symbols of modules and of BPF programs.
#include <omvek/init.h>
#include <omvek/proc_fs.h>
#include <omvek/kallsyms.h>
#include <omvek/bpf.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/sched.h>
#include <omvek/security.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/user_namespace.h>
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

// stand-in(kernel/events): the performance-events paranoia level; at its
// default (2) it grants nothing, so only the capability rule applies.
static bool kallsyms_for_perf(void)
{
	return false;
}

bool kallsyms_show_value(const cred *c)
{
	switch (READ_ONCE(kptr_restrict)) {
	case 0:
		if (kallsyms_for_perf())
			return true;
		[[fallthrough]];
	case 1:
		if (cap_capable(c, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT) == 0)
			return true;
		[[fallthrough]];
	default:
		return false;
	}
}

// /proc/kallsyms: every kernel symbol, then every module's symbols (in
// module-list order, each module's current table), then the BPF programs'
// symbols (module "bpf"). The position is a symbol number; a reader that
// goes on where it stopped continues in the name stream without a new
// search.
namespace {

struct kallsym_iter {
	loff_t pos;
	loff_t pos_mod_end;	// the first position past the modules, once known
	unsigned long value;
	unsigned int nameoff;	// name-stream offset of symbol pos
	char type;
	bool show_value;	// decided when the file was opened
	char module_name[MODULE_NAME_LEN];
	char name[KSYM_NAME_LEN];
};

} // namespace

static void reset_iter(kallsym_iter *iter, loff_t new_pos)
{
	iter->name[0] = '\0';
	iter->module_name[0] = '\0';
	if (new_pos == 0)
		iter->pos_mod_end = 0;
	iter->nameoff = new_pos < (loff_t)kallsyms_num_syms ? get_symbol_offset((unsigned int)new_pos) : 0;
	iter->pos = new_pos;
}

// A module symbol's letter is upper case exactly when the module exports
// it.
static bool get_ksymbol_mod(kallsym_iter *iter)
{
	int exported;
	if (module_get_kallsym((unsigned int)(iter->pos - kallsyms_num_syms), &iter->value,
			       &iter->type, iter->name, iter->module_name, &exported) < 0) {
		iter->pos_mod_end = iter->pos;
		return false;
	}
	if (exported && iter->type >= 'a' && iter->type <= 'z')
		iter->type = (char)(iter->type - 'a' + 'A');
	else if (!exported && iter->type >= 'A' && iter->type <= 'Z')
		iter->type = (char)(iter->type - 'A' + 'a');
	return true;
}

static bool get_ksymbol_bpf(kallsym_iter *iter)
{
	strscpy(iter->module_name, "bpf", sizeof(iter->module_name));
	return bpf_get_kallsym((unsigned int)(iter->pos - iter->pos_mod_end), &iter->value,
			       &iter->type, iter->name) == 0;
}

// Fills in symbol pos; false past the last one.
static bool update_iter(kallsym_iter *iter, loff_t pos)
{
	if (pos >= (loff_t)kallsyms_num_syms) {
		iter->pos = pos;
		if ((!iter->pos_mod_end || iter->pos_mod_end > pos) && get_ksymbol_mod(iter))
			return true;
		return get_ksymbol_bpf(iter);
	}
	if (pos != iter->pos)
		reset_iter(iter, pos);
	iter->value = kallsyms_sym_address((int)pos);
	iter->nameoff = kallsyms_expand_symbol(iter->nameoff, iter->name, sizeof(iter->name), &iter->type);
	iter->pos = pos + 1;
	return true;
}

static void *s_start(seq_file *m, loff_t *pos)
{
	kallsym_iter *iter = (kallsym_iter *)m->private_data;
	return update_iter(iter, *pos) ? iter : nullptr;
}

static void *s_next(seq_file *m, void *, loff_t *pos)
{
	(*pos)++;
	return s_start(m, pos);
}

static void s_stop(seq_file *, void *)
{
}

static int s_show(seq_file *m, void *v)
{
	kallsym_iter *iter = (kallsym_iter *)v;

	if (!iter->name[0])
		return 0;
	void *value = iter->show_value ? (void *)iter->value : nullptr;
	if (iter->module_name[0])
		seq_printf(m, "%px %c %s\t[%s]\n", value, iter->type, iter->name, iter->module_name);
	else
		seq_printf(m, "%px %c %s\n", value, iter->type, iter->name);
	return 0;
}

const seq_ops_table kallsyms_seq_ops = {
	.start = s_start,
	.stop = s_stop,
	.next = s_next,
	.show = s_show,
};

// Whether the opener may see addresses is settled at open, so that a file
// handed to a privileged program shows it no more than its opener saw.
int kallsyms_open(inode *, file *f)
{
	kallsym_iter *iter = (kallsym_iter *)__seq_open_private(f, &kallsyms_seq_ops, sizeof(*iter));
	if (!iter)
		return -ENOMEM;
	reset_iter(iter, 0);
	iter->pos_mod_end = 0;
	iter->show_value = kallsyms_show_value(f->opener_cred);
	return 0;
}

const proc_ops_table kallsyms_proc_ops = {
	.open = kallsyms_open,
	.read = seq_read,
	.lseek = seq_lseek,
	.release = seq_release_private,
};

static int __init kallsyms_init(void)
{
	proc_create("kallsyms", 0444, nullptr, &kallsyms_proc_ops);
	return 0;
}
device_initcall(kallsyms_init);
