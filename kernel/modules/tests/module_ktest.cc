// The module core from inside: the address lookups of a loaded module, its
// symbols, the /proc/modules line, references against removal, the
// notifier events in order, unformed modules staying invisible, and the
// memory count back at its start after loads that fail and loads that are
// removed.
#include <omvek/errno.h>
#include <omvek/extable.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/preempt.h>
#include <omvek/sprintf.h>
#include <asm/msr.h>
#include <omvek/ktest.h>
#include <omvek/kallsyms.h>
#include <omvek/proc_fs.h>
#include <omvek/module.h>
#include <omvek/notifier.h>
#include <omvek/seq_file.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/vmalloc.h>
#include <asm/ptrace.h>
#include <omvek/cred.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/slab.h>

#include "../internal.h"
#include "../../kallsyms_internal.h"
#include "images.h"

namespace {

const test_module_image *image(const char *name)
{
	for (const test_module_image *i = test_module_images; i->name; i++)
		if (!strcmp(i->name, name))
			return i;
	return nullptr;
}

int load(const char *name, const char *args = "")
{
	const test_module_image *i = image(name);
	if (!i)
		return -ENOENT;
	return load_module_image(i->start, (unsigned long)(i->end - i->start), args);
}

// Removes the test modules a failed case left loaded.
struct unload_fixture {
	~unload_fixture()
	{
		(void)delete_module_by_name("modtest_b");
		(void)delete_module_by_name("modtest_a");
	}
};

module *lookup(const char *name)
{
	mutex_guard g(&module_mutex);
	return find_module(name);
}

char text_buf[4096];

// The /proc/modules line of mod, as a reader who may or may not see
// addresses gets it.
const char *proc_line(module *mod, bool show_addrs)
{
	seq_file m{};
	m.buffer = text_buf;
	m.size = sizeof(text_buf);
	{
		mutex_guard g(&module_mutex);
		module_proc_show(&m, mod, show_addrs);
	}
	text_buf[m.count < m.size ? m.count : m.size - 1] = 0;
	return text_buf;
}

void addresses_and_symbols(ktest *t)
{
	unload_fixture f;
	KASSERT_EQ(t, load("modtest_a"), 0);
	module *mod = lookup("modtest_a");
	KASSERT_TRUE(t, mod != nullptr);
	KEXPECT_EQ(t, mod->state, MODULE_STATE_LIVE);
	// The init regions are gone once initialisation succeeded.
	KEXPECT_TRUE(t, !mod->mem[MOD_INIT_TEXT].base && !mod->mem[MOD_INIT_TEXT].size);

	unsigned long fn = module_kallsyms_lookup_name("_Z15modtest_a_valuev");
	KASSERT_TRUE(t, fn != 0);
	KEXPECT_EQ(t, module_kallsyms_lookup_name("modtest_a:_Z15modtest_a_valuev"), fn);
	KEXPECT_EQ(t, module_kallsyms_lookup_name("modtest_b:_Z15modtest_a_valuev"), 0ul);
	// The export resolves to the same function, and the function works.
	void *sym = __symbol_get("modtest_a_value");
	KEXPECT_EQ(t, (unsigned long)sym, fn);
	KEXPECT_EQ(t, module_refcount(mod), 1);
	if (sym) {
		KEXPECT_EQ(t, ((int (*)(void))sym)(), 42);
		symbol_put_addr(sym);
	}
	KEXPECT_EQ(t, module_refcount(mod), 0);

	preempt_disable();
	KEXPECT_EQ(t, __module_address(fn + 1), mod);
	KEXPECT_EQ(t, __module_text_address(fn + 1), mod);
	unsigned long data = (unsigned long)mod;	// the record is in the data region
	KEXPECT_EQ(t, __module_address(data), mod);
	KEXPECT_EQ(t, __module_text_address(data), (module *)nullptr);
	KEXPECT_FALSE(t, is_module_address((unsigned long)&text_buf));
	KEXPECT_TRUE(t, kernel_text_address(fn));
	char name[KSYM_NAME_LEN];
	KEXPECT_EQ(t, lookup_module_symbol_name(fn + 2, name), 0);
	KEXPECT_STREQ(t, name, "_Z15modtest_a_valuev");
	KEXPECT_EQ(t, lookup_module_symbol_name((unsigned long)&text_buf, name), -ERANGE);
	preempt_enable();

	// A fault at a module's exception-table site is fixed up.
	using probe_fn = int (*)(const int *);
	probe_fn probe = (probe_fn)__symbol_get("modtest_a_probe");
	KEXPECT_TRUE(t, probe != nullptr);
	if (probe) {
		static const int forty = 40;
		KEXPECT_EQ(t, mod->num_exentries, 1u);
		KEXPECT_EQ(t, probe(&forty), 40);
		KEXPECT_EQ(t, probe((const int *)16), -EFAULT);
		symbol_put_addr((void *)probe);
	}

	// Module text is executable and read-only: a write would fault; the
	// protection shows in the regions being whole pages of their own.
	KEXPECT_EQ(t, (unsigned long)mod->mem[MOD_TEXT].base % PAGE_SIZE, 0ul);
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
	KEXPECT_EQ(t, lookup("modtest_a"), (module *)nullptr);
}

void proc_modules_lines(ktest *t)
{
	unload_fixture f;
	KASSERT_EQ(t, load("modtest_a"), 0);
	KASSERT_EQ(t, load("modtest_b"), 0);
	module *a = lookup("modtest_a"), *b = lookup("modtest_b");
	KASSERT_TRUE(t, a && b);
	unsigned int size = 0;
	for (const module_memory &m : a->mem)
		size += m.size;
	char want[128];
	// A reader who may not see addresses gets zeros.
	snprintf(want, sizeof(want), "modtest_a %u 1 modtest_b, Live 0x00000000\n", size);
	KEXPECT_STREQ(t, proc_line(a, false), want);
	snprintf(want, sizeof(want), "modtest_a %u 1 modtest_b, Live 0x%08lx\n", size,
		 (unsigned long)a->mem[MOD_TEXT].base);
	KEXPECT_STREQ(t, proc_line(a, true), want);
	size = 0;
	for (const module_memory &m : b->mem)
		size += m.size;
	snprintf(want, sizeof(want), "modtest_b %u 0 - Live 0x00000000\n", size);
	KEXPECT_STREQ(t, proc_line(b, false), want);
	// The user pins the used module.
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), -EWOULDBLOCK);
	KEXPECT_EQ(t, delete_module_by_name("modtest_b"), 0);
	KEXPECT_EQ(t, module_refcount(a), 0);
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
}

void references_and_removal(ktest *t)
{
	unload_fixture f;
	KASSERT_EQ(t, load("modtest_a"), 0);
	module *mod = lookup("modtest_a");
	KASSERT_TRUE(t, mod != nullptr);
	KEXPECT_TRUE(t, try_module_get(mod));
	KEXPECT_EQ(t, module_refcount(mod), 1);
	// An open reference: the module stays live.
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), -EWOULDBLOCK);
	KEXPECT_EQ(t, mod->state, MODULE_STATE_LIVE);
	KEXPECT_EQ(t, module_refcount(mod), 1);
	module_put(mod);
	// A going module gives no new references, but puts still work.
	{
		mutex_guard g(&module_mutex);
		mod->state = MODULE_STATE_GOING;
	}
	KEXPECT_FALSE(t, try_module_get(mod));
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), -EBUSY);
	{
		mutex_guard g(&module_mutex);
		mod->state = MODULE_STATE_LIVE;
	}
	// An unformed module is invisible to find_module only.
	{
		mutex_guard g(&module_mutex);
		mod->state = MODULE_STATE_UNFORMED;
		KEXPECT_EQ(t, find_module("modtest_a"), (module *)nullptr);
		KEXPECT_EQ(t, find_module_all("modtest_a", 9, true), mod);
		KEXPECT_EQ(t, __module_address((unsigned long)mod), (module *)nullptr);
		mod->state = MODULE_STATE_LIVE;
	}
	KEXPECT_TRUE(t, try_module_get(nullptr));
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
}

unsigned long events[8];
int nevents;

int record_event(notifier_block *, unsigned long event, void *data)
{
	module *mod = (module *)data;
	if (!strncmp(mod->name, "modtest_", 8) && nevents < 8)
		events[nevents++] = event;
	return NOTIFY_DONE;
}

notifier_block recorder = {record_event, nullptr, 0};

struct notifier_fixture {
	notifier_fixture()
	{
		nevents = 0;
		(void)register_module_notifier(&recorder);
	}
	~notifier_fixture() { (void)unregister_module_notifier(&recorder); }
};

void notifier_events(ktest *t)
{
	unload_fixture f;
	notifier_fixture n;
	KEXPECT_EQ(t, load("modtest_a", "init_ret=-19"), -ENODEV);
	KEXPECT_EQ(t, nevents, 2);
	KEXPECT_EQ(t, events[0], (unsigned long)MODULE_EVENT_COMING);
	KEXPECT_EQ(t, events[1], (unsigned long)MODULE_EVENT_GOING);
	nevents = 0;
	KEXPECT_EQ(t, load("modtest_a"), 0);
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
	KEXPECT_EQ(t, nevents, 3);
	KEXPECT_EQ(t, events[0], (unsigned long)MODULE_EVENT_COMING);
	KEXPECT_EQ(t, events[1], (unsigned long)MODULE_EVENT_LIVE);
	KEXPECT_EQ(t, events[2], (unsigned long)MODULE_EVENT_GOING);
}

void nothing_left_behind(ktest *t)
{
	unload_fixture f;
	// Settle init regions earlier loads released lazily.
	flush_module_init_free_work();
	unsigned long before = vmalloc_nr_pages();
	KEXPECT_EQ(t, load("modtest_undef"), -ENOENT);
	KEXPECT_EQ(t, load("modtest_dup"), -ENOEXEC);
	KEXPECT_EQ(t, load("modtest_a", "init_ret=-22"), -EINVAL);
	KEXPECT_EQ(t, load("modtest_b"), -ENOENT);
	// A namespaced export needs its namespace imported.
	KEXPECT_EQ(t, load("modtest_a"), 0);
	KEXPECT_EQ(t, load("modtest_nsuser"), -EINVAL);
	KEXPECT_EQ(t, module_refcount(lookup("modtest_a")), 0);
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
	flush_module_init_free_work();
	KEXPECT_EQ(t, vmalloc_nr_pages(), before);
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(t, load("modtest_a"), 0);
		KEXPECT_EQ(t, load("modtest_b"), 0);
		KEXPECT_EQ(t, delete_module_by_name("modtest_b"), 0);
		KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
	}
	flush_module_init_free_work();
	KEXPECT_EQ(t, vmalloc_nr_pages(), before);
	{
		mutex_guard g(&module_mutex);
		KEXPECT_EQ(t, find_module_all("modtest_undef", 13, true), (module *)nullptr);
		KEXPECT_EQ(t, find_module_all("modtest_dup", 11, true), (module *)nullptr);
	}
}

char page_buf[PAGE_SIZE];

void sysfs_files(ktest *t)
{
	unload_fixture f;
	KASSERT_EQ(t, load("modtest_a"), 0);
	KASSERT_EQ(t, load("modtest_b"), 0);
	module *a = lookup("modtest_a"), *b = lookup("modtest_b");
	KASSERT_TRUE(t, a && b);
	char want[64];
	struct file_case {
		module *mod;
		const char *attr;
		const char *text;	// null: no such file
	};
	snprintf(want, sizeof(want), "%u\n",
		 a->mem[MOD_TEXT].size + a->mem[MOD_DATA].size + a->mem[MOD_RODATA].size +
			 a->mem[MOD_RO_AFTER_INIT].size);
	const file_case cases[] = {
		{a, "version", "1.0\n"},
		{b, "version", nullptr},	// no "version" entry, no file
		{a, "srcversion", nullptr},
		{a, "initstate", "live\n"},
		{a, "refcnt", "1\n"},		// modtest_b uses it
		{b, "refcnt", "0\n"},
		{a, "taint", "\n"},
		{a, "initsize", "0\n"},	// freed after init
		{a, "coresize", want},
		{a, "holders", nullptr},
	};
	for (const file_case &c : cases) {
		ssize_t n = module_sysfs_show(c.mod, c.attr, page_buf);
		if (!c.text) {
			KEXPECT_EQ(t, n, (ssize_t)-ENOENT);
			continue;
		}
		KEXPECT_EQ(t, n, (ssize_t)strlen(c.text));
		if (n >= 0)
			KEXPECT_STREQ(t, page_buf, c.text);
	}
	KEXPECT_EQ(t, module_sect_show(0xd0001000, false, page_buf), 11);
	KEXPECT_STREQ(t, page_buf, "0x00000000\n");
	KEXPECT_EQ(t, module_sect_show(0xd0001000, true, page_buf), 11);
	KEXPECT_STREQ(t, page_buf, "0xd0001000\n");
	KEXPECT_EQ(t, delete_module_by_name("modtest_b"), 0);
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
}

// Puts the switches back whatever the case did.
struct switches_fixture {
	char *blacklist = module_blacklist;
	int disabled = modules_disabled;
	~switches_fixture()
	{
		module_blacklist = blacklist;
		modules_disabled = disabled;
	}
};

void blacklist_and_disabled(ktest *t)
{
	unload_fixture f;
	switches_fixture s;
	static char list[] = "modtest_x,modtest_a,other";
	module_blacklist = list;
	flush_module_init_free_work();
	unsigned long before = vmalloc_nr_pages();
	// Refused before any region is allocated.
	KEXPECT_EQ(t, load("modtest_a"), -EPERM);
	KEXPECT_EQ(t, vmalloc_nr_pages(), before);
	static char other[] = "modtest_,modtest_aa";
	module_blacklist = other;
	KEXPECT_EQ(t, load("modtest_a"), 0);
	// With loading disabled both calls refuse before reading anything.
	modules_disabled = 1;
	entry_register_frame regs{};
	KEXPECT_EQ(t, __ia32_sys_init_module(&regs), -EPERM);
	KEXPECT_EQ(t, __ia32_sys_finit_module(&regs), -EPERM);
	KEXPECT_EQ(t, __ia32_sys_delete_module(&regs), -EPERM);
	modules_disabled = 0;
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
}

void module_flags_text(ktest *t)
{
	module rec{};
	char buf[32];
	rec.state = MODULE_STATE_LIVE;
	KEXPECT_STREQ(t, module_flags(&rec, buf, true), "");
	rec.taints = (1ul << TAINT_OOT_MODULE) | (1ul << TAINT_UNSIGNED_MODULE);
	KEXPECT_STREQ(t, module_flags(&rec, buf, true), "(OE)");
	rec.state = MODULE_STATE_COMING;
	KEXPECT_STREQ(t, module_flags(&rec, buf, true), "(OE+)");
	KEXPECT_STREQ(t, module_flags(&rec, buf, false), "(OE)");
	rec.taints = 0;
	rec.state = MODULE_STATE_GOING;
	KEXPECT_STREQ(t, module_flags(&rec, buf, true), "(-)");
	KEXPECT_EQ(t, module_flags_taint(1ul << TAINT_WARN, buf), 0);
}

void bench_load_unload(ktest *t)
{
	unload_fixture f;
	u64 best_load = ~0ull, best_unload = ~0ull;
	for (int i = 0; i < 10; i++) {
		u64 t0 = rdtsc_ordered();
		int a = load("modtest_a");
		u64 t1 = rdtsc_ordered();
		int b = delete_module_by_name("modtest_a");
		u64 t2 = rdtsc_ordered();
		KASSERT_EQ(t, a, 0);
		KASSERT_EQ(t, b, 0);
		best_load = min(best_load, t1 - t0);
		best_unload = min(best_unload, t2 - t1);
	}
	ktest_bench_report(t, "load_module of modtest_a %llu instructions, delete %llu (best of 10)",
			   best_load, best_unload);
}

// What a module looked like while its init ran: its init data region and
// the symbol view lookups read then.
struct coming_view {
	unsigned long init_data;
	unsigned int full_syms;
	bool full_view;
	bool init_data_found;
};
coming_view coming;

int record_coming(notifier_block *, unsigned long event, void *data)
{
	module *mod = (module *)data;
	if (event != MODULE_EVENT_COMING || strcmp(mod->name, "modtest_a"))
		return NOTIFY_DONE;
	coming.init_data = (unsigned long)mod->mem[MOD_INIT_DATA].base;
	coming.full_view = mod->kallsyms && mod->kallsyms != &mod->core_kallsyms;
	coming.full_syms = mod->kallsyms ? mod->kallsyms->num_symtab : 0;
	preempt_disable();
	coming.init_data_found = __module_address(coming.init_data) == mod;
	preempt_enable();
	return NOTIFY_DONE;
}

notifier_block coming_recorder = {record_coming, nullptr, 0};

struct coming_fixture {
	coming_fixture()
	{
		coming = {};
		(void)register_module_notifier(&coming_recorder);
	}
	~coming_fixture() { (void)unregister_module_notifier(&coming_recorder); }
};

// Every region is found from its first to its last byte; the bytes just
// outside belong to no module or to another region of it; the init regions
// leave the tree when initialisation ends and the whole module when it is
// removed.
void address_tree(ktest *t)
{
	unload_fixture f;
	coming_fixture c;
	KASSERT_EQ(t, load("modtest_a"), 0);
	KEXPECT_TRUE(t, coming.init_data != 0);
	KEXPECT_TRUE(t, coming.init_data_found);
	// The freed init data is nobody's any more (asked before another load
	// may reuse the addresses).
	preempt_disable();
	KEXPECT_EQ(t, __module_address(coming.init_data), (module *)nullptr);
	preempt_enable();
	KASSERT_EQ(t, load("modtest_b"), 0);
	module *a = lookup("modtest_a"), *b = lookup("modtest_b");
	KASSERT_TRUE(t, a && b);

	module *const both[] = {a, b};
	preempt_disable();
	for (module *mod : both) {
		for (int r = 0; r < MOD_MEM_NUM_TYPES; r++) {
			unsigned long base = (unsigned long)mod->mem[r].base;
			unsigned long size = mod->mem[r].size;
			if (!base)
				continue;
			KEXPECT_EQ(t, __module_address(base), mod);
			KEXPECT_EQ(t, __module_address(base + size - 1), mod);
			module *after = __module_address(base + size);
			KEXPECT_TRUE(t, !after || !within_module_mem_type(base + size, mod, (mod_mem_type)r));
			KEXPECT_EQ(t, __module_text_address(base) == mod, r == MOD_TEXT);
		}
	}
	KEXPECT_EQ(t, __module_address(0), (module *)nullptr);
	KEXPECT_EQ(t, __module_address(~0ul), (module *)nullptr);
	preempt_enable();

	unsigned long b_text = (unsigned long)b->mem[MOD_TEXT].base;
	unsigned long b_data = (unsigned long)b->mem[MOD_DATA].base;
	KEXPECT_EQ(t, delete_module_by_name("modtest_b"), 0);
	preempt_disable();
	KEXPECT_EQ(t, __module_address(b_text), (module *)nullptr);
	KEXPECT_EQ(t, __module_address(b_data), (module *)nullptr);
	KEXPECT_EQ(t, __module_address((unsigned long)a), a);
	preempt_enable();
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
}

// The full table serves lookups while init runs; afterwards the core copy:
// the empty first entry and the named symbols of core sections only, with
// their values, names and type letters.
void symbol_table_copies(ktest *t)
{
	unload_fixture f;
	coming_fixture c;
	KASSERT_EQ(t, load("modtest_a"), 0);
	module *mod = lookup("modtest_a");
	KASSERT_TRUE(t, mod != nullptr);
	KEXPECT_TRUE(t, coming.full_view);
	const mod_kallsyms *ks = mod->kallsyms;
	KASSERT_TRUE(t, ks == &mod->core_kallsyms);
	KEXPECT_TRUE(t, ks->num_symtab > 1 && ks->num_symtab < coming.full_syms);
	KEXPECT_EQ(t, ks->symtab[0].st_name, 0u);
	KEXPECT_EQ(t, ks->strtab[0], 0);
	unsigned int bad = 0;
	for (unsigned int i = 1; i < ks->num_symtab; i++)
		if (!ks->strtab[ks->symtab[i].st_name] || !within_module_core(ks->symtab[i].st_value, mod) ||
		    !strncmp(ks->strtab + ks->symtab[i].st_name, "_ZL11__modinfo", 14))
			bad++;
	KEXPECT_EQ(t, bad, 0u);
	// The tables themselves live in the data region.
	KEXPECT_TRUE(t, within_module_mem_type((unsigned long)ks->symtab, mod, MOD_DATA));
	KEXPECT_TRUE(t, within_module_mem_type((unsigned long)ks->typetab + ks->num_symtab - 1, mod,
					       MOD_DATA));

	static const struct {
		const char *name;
		char type;
	} cases[] = {
		{"_Z15modtest_a_valuev", 'T'},
		{"_ZL14modtest_a_initv", 't'},
		{"_ZL5value", 'd'},
		{"_ZL8init_ret", 'b'},
		{"__this_module", 'D'},
	};
	for (const auto &k : cases) {
		unsigned int i = 1;
		while (i < ks->num_symtab && strcmp(ks->strtab + ks->symtab[i].st_name, k.name))
			i++;
		KEXPECT_TRUE(t, i < ks->num_symtab);
		if (i < ks->num_symtab) {
			KEXPECT_EQ(t, ks->typetab[i], k.type);
			KEXPECT_EQ(t, (unsigned long)ks->symtab[i].st_value,
				   module_kallsyms_lookup_name(k.name));
		}
	}
	KEXPECT_TRUE(t, module_kallsyms_lookup_name("_ZL8init_ret") != 0);
	KEXPECT_EQ(t, module_kallsyms_lookup_name("modtest_a:_ZL8init_ret"),
		   module_kallsyms_lookup_name("_ZL8init_ret"));
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
}

// /proc/kallsyms: after the kernel's symbols, one line per named module
// symbol, upper case exactly for the module's exports, addresses hidden
// from readers who may not see them.
struct kallsyms_module_lines {
	unsigned int lines = 0;
	char found[6][128] = {};
};

void read_module_kallsyms(const char *const names[6], kallsyms_module_lines *out)
{
	file fl = {};
	fl.opener_cred = current_cred();
	if (kallsyms_open(nullptr, &fl))
		return;
	seq_file *m = (seq_file *)fl.private_data;
	m->size = 1024;
	m->buffer = (char *)kmalloc(m->size, GFP_KERNEL);
	if (m->buffer) {
		loff_t pos = kallsyms_num_syms;
		void *v = kallsyms_seq_ops.start(m, &pos);
		while (v) {
			m->count = 0;
			kallsyms_seq_ops.show(m, v);
			m->buffer[min(m->count, m->size - 1)] = 0;
			if (strstr(m->buffer, "\t[modtest_a]\n")) {
				out->lines++;
				for (int i = 0; i < 6; i++) {
					const char *sp = strchr(m->buffer + 9, ' ');
					if (sp && !strncmp(sp + 1, names[i], strlen(names[i])) &&
					    sp[1 + strlen(names[i])] == '\t')
						strscpy(out->found[i], m->buffer, sizeof(out->found[i]));
				}
			}
			v = kallsyms_seq_ops.next(m, v, &pos);
		}
		kallsyms_seq_ops.stop(m, v);
	}
	(void)kallsyms_proc_ops.release(nullptr, &fl);
}

void proc_kallsyms_module_symbols(ktest *t)
{
	unload_fixture f;
	struct saved_kptr {
		int value = kptr_restrict;
		~saved_kptr() { kptr_restrict = value; }
	} keep;
	KASSERT_EQ(t, load("modtest_a"), 0);
	module *mod = lookup("modtest_a");
	KASSERT_TRUE(t, mod != nullptr);
	static const char *const names[6] = {
		"_Z15modtest_a_valuev", "_Z18modtest_a_ns_valuev", "_ZL14modtest_a_initv",
		"_ZL5value", "__this_module", "_ZL8init_ret",
	};
	static const char letters[6] = {'T', 'T', 't', 'd', 'd', 'b'};

	// Kept off the stack: two listings of a page each.
	static kallsyms_module_lines shown, hidden;
	shown = {};
	hidden = {};
	kptr_restrict = 1;
	read_module_kallsyms(names, &shown);
	KEXPECT_EQ(t, shown.lines, mod->core_kallsyms.num_symtab - 1);
	char want[128];
	for (int i = 0; i < 6; i++) {
		snprintf(want, sizeof(want), "%08lx %c %s\t[modtest_a]\n",
			 module_kallsyms_lookup_name(names[i]), letters[i], names[i]);
		KEXPECT_STREQ(t, shown.found[i], want);
	}
	kptr_restrict = 2;
	read_module_kallsyms(names, &hidden);
	KEXPECT_EQ(t, hidden.lines, shown.lines);
	snprintf(want, sizeof(want), "00000000 T %s\t[modtest_a]\n", names[0]);
	KEXPECT_STREQ(t, hidden.found[0], want);
	KEXPECT_EQ(t, delete_module_by_name("modtest_a"), 0);
}

} // namespace

KTEST_SUITE(module,
	KTEST_CASE(addresses_and_symbols),
	KTEST_CASE(proc_modules_lines),
	KTEST_CASE(references_and_removal),
	KTEST_CASE(notifier_events),
	KTEST_CASE(nothing_left_behind),
	KTEST_CASE(sysfs_files),
	KTEST_CASE(blacklist_and_disabled),
	KTEST_CASE(module_flags_text),
	KTEST_CASE(address_tree),
	KTEST_CASE(symbol_table_copies),
	KTEST_CASE(proc_kallsyms_module_symbols),
	KTEST_BENCH(bench_load_unload));
