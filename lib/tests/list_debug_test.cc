#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>

#include "host_support.h"
#include <omvek/list.h>
#include <omvek/sprintf.h>

namespace {

// Pointers in the messages are printed raw (%px) by the log's formatter.

std::string fmt(const char *f, ...)
{
	char buf[64];
	va_list ap;
	va_start(ap, f);
	vscnprintf(buf, sizeof(buf), f, ap);
	va_end(ap);
	return buf;
}

std::string hex(const void *p) { return fmt("%px", p); }

// A three-entry list h <-> a <-> b <-> h, rebuilt for every case.
struct fixture {
	list_head h, a, b, n;
	fixture()
	{
		INIT_LIST_HEAD(&h);
		list_add_tail(&a, &h);
		list_add_tail(&b, &h);
		n.next = n.prev = nullptr;
	}
	// The links of the list as they are, to compare before and after.
	std::string snapshot() const
	{
		return hex(h.next) + hex(h.prev) + hex(a.next) + hex(a.prev) + hex(b.next) + hex(b.prev);
	}
};

TEST(list_debug, valid_operations_do_not_warn)
{
	host::clear_warnings();
	fixture f;
	list_add(&f.n, &f.a);
	list_del(&f.n);
	EXPECT_EQ(f.n.next, LIST_POISON1);
	EXPECT_EQ(f.n.prev, LIST_POISON2);
	list_move_tail(&f.a, &f.h);
	EXPECT_EQ(f.h.next, &f.b);
	list_del_init(&f.b);
	EXPECT_TRUE(list_empty(&f.b));
	EXPECT_EQ(host::warnings(), 0u);
}

TEST(list_debug, bad_add_is_refused)
{
	struct add_case {
		const char *name;
		void (*corrupt)(fixture &f, list_head **prev, list_head **next);
		std::string (*expect)(fixture &f);
	} cases[] = {
		{"prev null", [](fixture &, list_head **p, list_head **) { *p = nullptr; },
		 [](fixture &) { return std::string("list_add corruption. prev is NULL.\n"); }},
		{"next null", [](fixture &, list_head **, list_head **n) { *n = nullptr; },
		 [](fixture &) { return std::string("list_add corruption. next is NULL.\n"); }},
		{"next->prev wrong", [](fixture &f, list_head **p, list_head **n) { *p = &f.h; *n = &f.b; },
		 [](fixture &f) {
			 return "list_add corruption. next->prev should be prev (" + hex(&f.h) + "), but was " +
				hex(&f.a) + ". (next=" + hex(&f.b) + ").\n";
		 }},
		{"prev->next wrong", [](fixture &f, list_head **p, list_head **n) { f.b.prev = &f.h; *p = &f.h; *n = &f.b; },
		 [](fixture &f) {
			 return "list_add corruption. prev->next should be next (" + hex(&f.b) + "), but was " +
				hex(&f.a) + ". (prev=" + hex(&f.h) + ").\n";
		 }},
		{"double add", [](fixture &f, list_head **p, list_head **n) { *p = &f.a; *n = &f.b; f.n = f.a; },
		 nullptr},
	};
	for (auto &c : cases) {
		fixture f;
		list_head *prev = &f.a, *next = &f.b;
		c.corrupt(f, &prev, &next);
		list_head *added = &f.n;
		if (!c.expect)
			added = &f.a; // the entry is already prev
		std::string before = f.snapshot();
		host::clear_log();
		host::clear_warnings();
		__list_add(added, prev, next);
		EXPECT_EQ(host::warnings(), 1u) << c.name;
		EXPECT_EQ(f.snapshot(), before) << c.name << ": list changed";
		std::string want = c.expect ? c.expect(f)
					    : "list_add double add: new=" + hex(&f.a) + ", prev=" + hex(&f.a) +
						      ", next=" + hex(&f.b) + ".\n";
		EXPECT_NE(host::log().find(want), std::string::npos) << c.name << ": log was " << host::log();
	}
}

TEST(list_debug, bad_del_is_refused)
{
	struct del_case {
		const char *name;
		void (*corrupt)(fixture &f);
		std::string (*expect)(fixture &f);
	} cases[] = {
		{"next null", [](fixture &f) { f.a.next = nullptr; },
		 [](fixture &f) { return "list_del corruption, " + hex(&f.a) + "->next is NULL\n"; }},
		{"prev null", [](fixture &f) { f.a.prev = nullptr; },
		 [](fixture &f) { return "list_del corruption, " + hex(&f.a) + "->prev is NULL\n"; }},
		{"poison1", [](fixture &f) { f.a.next = LIST_POISON1; },
		 [](fixture &f) { return "list_del corruption, " + hex(&f.a) + "->next is LIST_POISON1 (" + hex(LIST_POISON1) + ")\n"; }},
		{"poison2", [](fixture &f) { f.a.prev = LIST_POISON2; },
		 [](fixture &f) { return "list_del corruption, " + hex(&f.a) + "->prev is LIST_POISON2 (" + hex(LIST_POISON2) + ")\n"; }},
		{"prev->next wrong", [](fixture &f) { f.h.next = &f.b; },
		 [](fixture &f) {
			 return "list_del corruption. prev->next should be " + hex(&f.a) + ", but was " + hex(&f.b) +
				". (prev=" + hex(&f.h) + ")\n";
		 }},
		{"next->prev wrong", [](fixture &f) { f.b.prev = &f.h; },
		 [](fixture &f) {
			 return "list_del corruption. next->prev should be " + hex(&f.a) + ", but was " + hex(&f.h) +
				". (next=" + hex(&f.b) + ")\n";
		 }},
	};
	for (auto &c : cases) {
		fixture f;
		c.corrupt(f);
		std::string before = f.snapshot();
		host::clear_log();
		host::clear_warnings();
		__list_del_entry(&f.a);
		EXPECT_EQ(host::warnings(), 1u) << c.name;
		EXPECT_EQ(f.snapshot(), before) << c.name << ": list changed";
		EXPECT_NE(host::log().find(c.expect(f)), std::string::npos) << c.name << ": log was " << host::log();
	}
}

TEST(list_debug, deleting_twice_hits_poison)
{
	fixture f;
	list_del(&f.a);
	host::clear_log();
	host::clear_warnings();
	list_del(&f.a);
	EXPECT_EQ(host::warnings(), 1u);
	EXPECT_NE(host::log().find("->next is LIST_POISON1"), std::string::npos);
	EXPECT_EQ(f.h.next, &f.b);
	EXPECT_EQ(f.b.prev, &f.h);
}

} // namespace
