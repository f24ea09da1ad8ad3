// The kernel's symbol table and exported symbols: address to name with
// offset and size, name to address, the backtrace form, addresses without a
// symbol, start-up against permanent text, and the export tables.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/export.h>
#include <omvek/extable.h>
#include <omvek/init.h>
#include <omvek/kallsyms.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/extable.h>
#include "../modules/internal.h"

// A name too long for a one-byte length in the table.
#define KTEST_LONG_NAME                                                           \
	"ktest_ksym_long_name_0123456789abcdef0123456789abcdef0123456789abcdef"   \
	"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"

// Functions of known sizes, in a row: first (32 bytes), second (5 bytes, a
// call that ends the function, so its return address is third's first
// byte), third (11 bytes), the end mark (1 byte), then the long name and
// one after it. Third's first instruction has an exception-table entry that
// continues at the end mark.
asm(".pushsection .text.ktest_ksym, \"ax\"\n"
    "\t.balign 16\n"
    "\t.globl ktest_ksym_first\n"
    "\t.type ktest_ksym_first, @function\n"
    "ktest_ksym_first:\n"
    "\tret\n"
    "\t.fill 31, 1, 0xcc\n"
    "\t.size ktest_ksym_first, 32\n"
    "\t.globl ktest_ksym_second\n"
    "\t.type ktest_ksym_second, @function\n"
    "ktest_ksym_second:\n"
    "\tcall ktest_ksym_first\n"
    "\t.size ktest_ksym_second, 5\n"
    "\t.globl ktest_ksym_third\n"
    "\t.type ktest_ksym_third, @function\n"
    "ktest_ksym_third:\n"
    "\tret\n"
    "\t.fill 10, 1, 0xcc\n"
    "\t.size ktest_ksym_third, 11\n"
    "\t.globl ktest_ksym_end\n"
    "\t.type ktest_ksym_end, @function\n"
    "ktest_ksym_end:\n"
    "\tret\n"
    "\t.size ktest_ksym_end, 1\n"
    "\t.type " KTEST_LONG_NAME ", @function\n"
    KTEST_LONG_NAME ":\n"
    "\tret\n"
    "\t.size " KTEST_LONG_NAME ", 1\n"
    "\t.type ktest_ksym_after_long, @function\n"
    "ktest_ksym_after_long:\n"
    "\tret\n"
    "\t.size ktest_ksym_after_long, 1\n"
    ".popsection\n"
    _ASM_EXTABLE_TYPE(ktest_ksym_third, ktest_ksym_end, EX_TYPE_FAULT));

extern "C" {
void ktest_ksym_first(void);
void ktest_ksym_second(void);
void ktest_ksym_third(void);
void ktest_ksym_end(void);
}

EXPORT_SYMBOL(ktest_ksym_first);
EXPORT_SYMBOL_GPL(ktest_ksym_second);
EXPORT_SYMBOL_NS(ktest_ksym_third, "KTEST_NS");

namespace {

unsigned long addr_of(void (*fn)(void))
{
	return (unsigned long)fn;
}

// A C++ function: its table name is the source name, without parameters.
noinline __attribute__((__noclone__)) int ktest_ksym_cxx(int x)
{
	asm volatile("" : "+r"(x));
	return x + 1;
}

int ktest_ksym_data;

void test_sprint_forms(ktest *t)
{
	const unsigned long first = addr_of(ktest_ksym_first);
	const unsigned long third = addr_of(ktest_ksym_third);
	const struct {
		int (*print)(char *buffer, unsigned long address);
		unsigned long address;
		const char *expect;
	} cases[] = {
		{sprint_symbol, first, "ktest_ksym_first+0x0/0x20"},
		{sprint_symbol, first + 0x1f, "ktest_ksym_first+0x1f/0x20"},
		{sprint_symbol, first + 0x20, "ktest_ksym_second+0x0/0x5"},
		{sprint_symbol, third, "ktest_ksym_third+0x0/0xb"},
		{sprint_symbol, addr_of(ktest_ksym_end), "ktest_ksym_end+0x0/0x1"},
		{sprint_symbol, addr_of(ktest_ksym_end) + 1, KTEST_LONG_NAME "+0x0/0x1"},
		{sprint_symbol, addr_of(ktest_ksym_end) + 2, "ktest_ksym_after_long+0x0/0x"},
		{sprint_symbol_build_id, first + 3, "ktest_ksym_first+0x3/0x20"},
		{sprint_symbol_no_offset, first + 3, "ktest_ksym_first"},
		// A return address just past a call that ends its function.
		{sprint_backtrace, third, "ktest_ksym_second+0x5/0x5"},
		{sprint_backtrace_build_id, first + 1, "ktest_ksym_first+0x1/0x20"},
		// No symbol: the address in hexadecimal.
		{sprint_symbol, 0x1234, "0x1234"},
		{sprint_backtrace, 0x1234, "0x1234"},
		{sprint_symbol_no_offset, (unsigned long)&ktest_ksym_data, nullptr},
	};
	char buf[KSYM_SYMBOL_LEN];
	char hex[32];

	for (const auto &c : cases) {
		const char *expect = c.expect;
		if (!expect) {
			snprintf(hex, sizeof(hex), "0x%lx", c.address);
			expect = hex;
		}
		int len = c.print(buf, c.address);
		// An expectation ending in "0x" leaves the size open.
		size_t n = strlen(expect);
		if (n > 2 && !strcmp(expect + n - 2, "0x")) {
			KEXPECT_TRUE(t, !strncmp(buf, expect, n));
			KEXPECT_EQ(t, len, strlen(buf));
			continue;
		}
		KEXPECT_STREQ(t, buf, expect);
		KEXPECT_EQ(t, len, n);
	}
}

void test_printk_pointer_forms(ktest *t)
{
	const unsigned long first = addr_of(ktest_ksym_first);
	char buf[128];

	snprintf(buf, sizeof(buf), "%pS|%ps|%pB", (void *)(first + 2), (void *)(first + 2),
		 (void *)addr_of(ktest_ksym_third));
	KEXPECT_STREQ(t, buf, "ktest_ksym_first+0x2/0x20|ktest_ksym_first|ktest_ksym_second+0x5/0x5");
}

void test_lookup(ktest *t)
{
	char name[KSYM_NAME_LEN];
	unsigned long size = 0, offset = 0;
	char *modname = (char *)1;
	const unsigned long second = addr_of(ktest_ksym_second);

	const char *found = kallsyms_lookup(second + 4, &size, &offset, &modname, name);
	KEXPECT_TRUE(t, found == name);
	KEXPECT_STREQ(t, name, "ktest_ksym_second");
	KEXPECT_EQ(t, size, 5);
	KEXPECT_EQ(t, offset, 4);
	KEXPECT_TRUE(t, modname == nullptr);

	KEXPECT_TRUE(t, kallsyms_lookup_size_offset(second, &size, &offset));
	KEXPECT_EQ(t, size, 5);
	KEXPECT_EQ(t, offset, 0);
	KEXPECT_FALSE(t, kallsyms_lookup_size_offset(0x1000, &size, &offset));

	KEXPECT_EQ(t, lookup_symbol_name(addr_of(ktest_ksym_third) + 10, name), 0);
	KEXPECT_STREQ(t, name, "ktest_ksym_third");
	KEXPECT_EQ(t, lookup_symbol_name((unsigned long)&ktest_ksym_data, name), -ERANGE);
	KEXPECT_TRUE(t, kallsyms_lookup((unsigned long)&ktest_ksym_data, &size, &offset, &modname,
					name) == nullptr);
}

void test_lookup_name(ktest *t)
{
	const struct {
		const char *name;
		unsigned long address;
	} cases[] = {
		{"ktest_ksym_first", addr_of(ktest_ksym_first)},
		{"ktest_ksym_third", addr_of(ktest_ksym_third)},
		{KTEST_LONG_NAME, addr_of(ktest_ksym_end) + 1},
		{"ktest_ksym_after_long", addr_of(ktest_ksym_end) + 2},
		{"ktest_ksym_cxx", (unsigned long)&ktest_ksym_cxx},
		{"sprint_symbol", (unsigned long)&sprint_symbol},
		{"start_kernel", (unsigned long)&start_kernel},
		{"ktest_ksym_firs", 0},
		{"ktest_ksym_first_", 0},
		{"ktest_ksym_data", 0},
		{"", 0},
	};

	for (const auto &c : cases) {
		KEXPECT_EQ(t, kallsyms_lookup_name(c.name), c.address);
		unsigned int start, end;
		int err = kallsyms_lookup_names(c.name, &start, &end);
		KEXPECT_EQ(t, err, c.address ? 0 : -ESRCH);
		if (!err)
			KEXPECT_EQ(t, start, end);
	}
	// Round trip through the name the address prints as.
	char buf[KSYM_SYMBOL_LEN];
	sprint_symbol_no_offset(buf, (unsigned long)&ktest_ksym_cxx);
	KEXPECT_STREQ(t, buf, "ktest_ksym_cxx");
	KEXPECT_EQ(t, ktest_ksym_cxx(1), 2);
}

struct walk_state {
	unsigned long last;
	unsigned int count;
	bool ordered;
	unsigned long first_address;
};

void test_on_each_symbol(ktest *t)
{
	walk_state w = {0, 0, true, 0};
	int r = kallsyms_on_each_symbol(
		[](void *data, const char *name, unsigned long addr) {
			walk_state *w = (walk_state *)data;
			if (addr < w->last)
				w->ordered = false;
			w->last = addr;
			w->count++;
			if (!strcmp(name, "ktest_ksym_first"))
				w->first_address = addr;
			return 0;
		},
		&w);
	KEXPECT_EQ(t, r, 0);
	KEXPECT_TRUE(t, w.ordered);
	KEXPECT_TRUE(t, w.count > 100);
	KEXPECT_EQ(t, w.first_address, addr_of(ktest_ksym_first));
	KEXPECT_TRUE(t, kallsyms_sym_address(0) >= (unsigned long)_stext);

	// A non-zero result stops the walk and is returned.
	unsigned int calls = 0;
	r = kallsyms_on_each_symbol(
		[](void *data, const char *, unsigned long) {
			return ++*(unsigned int *)data == 3 ? 7 : 0;
		},
		&calls);
	KEXPECT_EQ(t, r, 7);
	KEXPECT_EQ(t, calls, 3);

	unsigned long seen = 0;
	r = kallsyms_on_each_match_symbol(
		[](void *data, unsigned long addr) {
			*(unsigned long *)data = addr;
			return 0;
		},
		"ktest_ksym_third", &seen);
	KEXPECT_EQ(t, r, 0);
	KEXPECT_EQ(t, seen, addr_of(ktest_ksym_third));
}

void test_text_classification(ktest *t)
{
	const unsigned long init = (unsigned long)&start_kernel;
	const unsigned long core = addr_of(ktest_ksym_first);
	const unsigned long data = (unsigned long)&ktest_ksym_data;

	KASSERT_TRUE(t, is_kernel_inittext(init));
	KEXPECT_FALSE(t, is_kernel_text(init));
	KEXPECT_TRUE(t, is_kernel_text(core));
	KEXPECT_FALSE(t, is_kernel_inittext(core));
	KEXPECT_TRUE(t, func_ptr_is_kernel_text((void *)core));
	KEXPECT_FALSE(t, func_ptr_is_kernel_text(&ktest_ksym_data));

	const struct {
		int state;
		unsigned long addr;
		bool core_text, text_address, any_text_address;
	} cases[] = {
		{SYSTEM_BOOTING, init, true, true, true},
		{SYSTEM_SCHEDULING, init, true, true, true},
		{SYSTEM_FREEING_INITMEM, init, false, false, true},
		{SYSTEM_RUNNING, init, false, false, true},
		{SYSTEM_RUNNING, core, true, true, true},
		{SYSTEM_BOOTING, data, false, false, false},
		{SYSTEM_RUNNING, 0x1000, false, false, false},
	};
	for (const auto &c : cases) {
		ktest_restore<int> state(&system_state, c.state);
		KEXPECT_EQ(t, !!core_kernel_text(c.addr), c.core_text);
		KEXPECT_EQ(t, !!kernel_text_address(c.addr), c.text_address);
		KEXPECT_EQ(t, !!__kernel_text_address(c.addr), c.any_text_address);
	}

	// The table covers the start-up text, freed or not.
	char buf[KSYM_SYMBOL_LEN];
	sprint_symbol_no_offset(buf, init);
	KEXPECT_STREQ(t, buf, "start_kernel");
}

void test_kernel_exception_table(ktest *t)
{
	const exception_table_entry *start = __start___ex_table, *stop = __stop___ex_table;

	KASSERT_TRUE(t, stop - start >= 1);
	// Sorted by the build; every entry is found by bisection and names
	// kernel code.
	bool sorted = true, found = true, text = true;
	for (const exception_table_entry *e = start; e < stop; e++) {
		if (e + 1 < stop && ex_to_insn(e) >= ex_to_insn(e + 1))
			sorted = false;
		if (search_exception_tables(ex_to_insn(e)) != e)
			found = false;
		if (!__kernel_text_address(ex_to_insn(e)))
			text = false;
	}
	KEXPECT_TRUE(t, sorted);
	KEXPECT_TRUE(t, found);
	KEXPECT_TRUE(t, text);

	const exception_table_entry *e = search_exception_tables(addr_of(ktest_ksym_third));
	KASSERT_TRUE(t, e != nullptr);
	KEXPECT_EQ(t, ex_fixup_addr(e), addr_of(ktest_ksym_end));
	KEXPECT_EQ(t, e->data, EX_TYPE_FAULT);
	KEXPECT_TRUE(t, search_kernel_exception_table(addr_of(ktest_ksym_third)) == e);
	const unsigned long not_sites[] = {addr_of(ktest_ksym_third) + 1, addr_of(ktest_ksym_first),
					   (unsigned long)&ktest_ksym_data, 0};
	for (unsigned long a : not_sites)
		KEXPECT_TRUE(t, search_exception_tables(a) == nullptr);
}

void test_export_tables_sorted(ktest *t)
{
	const struct {
		const exported_symbol_entry *start, *stop;
	} tables[] = {
		{__start___ksymtab, __stop___ksymtab},
		{__start___ksymtab_gpl, __stop___ksymtab_gpl},
	};

	for (const auto &table : tables) {
		KEXPECT_TRUE(t, table.stop - table.start >= 2);
		for (const exported_symbol_entry *e = table.start; e + 1 < table.stop; e++)
			KEXPECT_TRUE(t, strcmp(kernel_symbol_name(e), kernel_symbol_name(e + 1)) < 0);
	}
}

void test_find_symbol(ktest *t)
{
	const struct {
		const char *name;
		unsigned long address;
		const char *ns;
		bool gpl_table;
	} cases[] = {
		{"ktest_ksym_first", addr_of(ktest_ksym_first), "", false},
		// Only a GPL export: found for every user all the same.
		{"ktest_ksym_second", addr_of(ktest_ksym_second), "", true},
		{"ktest_ksym_third", addr_of(ktest_ksym_third), "KTEST_NS", false},
		{"__symbol_get", (unsigned long)&__symbol_get, "", false},
		{"symbol_put_addr", (unsigned long)&symbol_put_addr, "", true},
		{"ktest_ksym_end", 0, nullptr, false},
		{"ktest_ksym_firs", 0, nullptr, false},
		{"", 0, nullptr, false},
	};

	for (const auto &c : cases) {
		symbol_query fsa = {.name = c.name, .owner = (module *)1, .sym = nullptr};
		bool found = find_symbol(&fsa);
		KEXPECT_EQ(t, found, c.address != 0);
		if (!found)
			continue;
		KEXPECT_TRUE(t, fsa.owner == nullptr);
		KEXPECT_EQ(t, kernel_symbol_value(fsa.sym), c.address);
		KEXPECT_STREQ(t, kernel_symbol_name(fsa.sym), c.name);
		KEXPECT_STREQ(t, kernel_symbol_namespace(fsa.sym), c.ns);
		bool in_gpl = fsa.sym >= __start___ksymtab_gpl && fsa.sym < __stop___ksymtab_gpl;
		KEXPECT_EQ(t, in_gpl, c.gpl_table);
	}
}

void test_symbol_get(ktest *t)
{
	void *p = __symbol_get("ktest_ksym_second");
	KEXPECT_TRUE(t, p == (void *)addr_of(ktest_ksym_second));
	if (p)
		__symbol_put("ktest_ksym_second");
	p = __symbol_get("ktest_ksym_first");
	KEXPECT_TRUE(t, p == (void *)addr_of(ktest_ksym_first));
	if (p)
		symbol_put_addr(p);
	KEXPECT_TRUE(t, __symbol_get("ktest_no_such_export") == nullptr);
}

// ".modinfo" text with NUL runs between entries and a tag that only starts
// like the one asked for.
const char modinfo[] = "\0\0import_ns=FIRST\0license=GPL\0\0\0import_nsx=NOT\0"
		       "import_ns=KTEST_NS\0import_ns=LAST";

void test_modinfo_values(ktest *t)
{
	const char *expect[] = {"FIRST", "KTEST_NS", "LAST"};
	const char *v = nullptr;

	for (const char *e : expect) {
		v = next_modinfo_value(modinfo, sizeof(modinfo), "import_ns", v);
		KASSERT_TRUE(t, v != nullptr);
		KEXPECT_STREQ(t, v, e);
	}
	KEXPECT_TRUE(t, next_modinfo_value(modinfo, sizeof(modinfo), "import_ns", v) == nullptr);
	const char *lic = next_modinfo_value(modinfo, sizeof(modinfo), "license", nullptr);
	KEXPECT_STREQ(t, lic, "GPL");
	KEXPECT_TRUE(t, next_modinfo_value(modinfo, sizeof(modinfo), "version", nullptr) == nullptr);
	KEXPECT_TRUE(t, next_modinfo_value(modinfo, 2, "import_ns", nullptr) == nullptr);
}

void test_namespace_imports(ktest *t)
{
	symbol_query ns = {.name = "ktest_ksym_third", .owner = nullptr, .sym = nullptr};
	symbol_query plain = {.name = "ktest_ksym_first", .owner = nullptr, .sym = nullptr};
	KASSERT_TRUE(t, find_symbol(&ns));
	KASSERT_TRUE(t, find_symbol(&plain));
	const char no_import[] = "license=GPL\0import_ns=KTEST_NSX\0import_ns=KTEST";

	const struct {
		const char *info;
		unsigned long size;
		const exported_symbol_entry *sym;
		int result;
	} cases[] = {
		{modinfo, sizeof(modinfo), ns.sym, 0},
		{no_import, sizeof(no_import), ns.sym, -EINVAL},
		{"", 0, ns.sym, -EINVAL},
		{"", 0, plain.sym, 0},
	};
	for (const auto &c : cases) {
		u64 mark = ktest_log_mark();
		KEXPECT_EQ(t, verify_namespace_is_imported("ktest_mod", c.info, c.size, c.sym), c.result);
		KEXPECT_EQ(t, ktest_log_has(mark, "ktest_mod: module uses symbol (ktest_ksym_third) from "
						  "namespace KTEST_NS, but does not import it."),
			   c.result != 0);
	}
}

} // namespace

KTEST_SUITE(kallsyms,
	    KTEST_CASE(test_sprint_forms),
	    KTEST_CASE(test_printk_pointer_forms),
	    KTEST_CASE(test_lookup),
	    KTEST_CASE(test_lookup_name),
	    KTEST_CASE(test_on_each_symbol),
	    KTEST_CASE(test_text_classification),
	    KTEST_CASE(test_kernel_exception_table),
	    KTEST_CASE(test_export_tables_sorted),
	    KTEST_CASE(test_find_symbol),
	    KTEST_CASE(test_symbol_get),
	    KTEST_CASE(test_modinfo_values),
	    KTEST_CASE(test_namespace_imports));
