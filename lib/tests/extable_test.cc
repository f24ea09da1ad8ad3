#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include <omvek/extable.h>

namespace {

// What an entry names, independent of where it sits.
using target = std::tuple<unsigned long, unsigned long, int>;

// A table whose entries name addresses in a private area, so that the
// relative offsets stay small wherever the table lives.
struct table {
	std::vector<exception_table_entry> e;
	static char area[1 << 16];

	void add(unsigned long insn_off, unsigned long fixup_off, int data)
	{
		e.push_back({});
		set(e.size() - 1, insn_off, fixup_off, data);
	}
	void set(size_t i, unsigned long insn_off, unsigned long fixup_off, int data)
	{
		exception_table_entry &x = e[i];
		x.insn = (int)((unsigned long)(area + insn_off) - (unsigned long)&x.insn);
		x.fixup = (int)((unsigned long)(area + fixup_off) - (unsigned long)&x.fixup);
		x.data = data;
	}
	std::vector<target> targets() const
	{
		std::vector<target> t;
		for (const auto &x : e)
			t.emplace_back(ex_to_insn(&x), ex_fixup_addr(&x), x.data);
		return t;
	}
	unsigned long addr(unsigned long off) const { return (unsigned long)area + off; }
};
char table::area[1 << 16];

TEST(extable, sort_keeps_every_target)
{
	std::mt19937 rng(7);
	for (int round = 0; round < 20; round++) {
		table t;
		size_t n = rng() % 300;
		std::vector<target> want;
		t.e.reserve(n);
		for (size_t i = 0; i < n; i++)
			t.add(rng() % 60000, rng() % 60000, (int)rng());
		want = t.targets();

		sort_extable(t.e.data(), t.e.data() + t.e.size());

		std::vector<target> got = t.targets();
		for (size_t i = 1; i < got.size(); i++)
			ASSERT_LE(std::get<0>(got[i - 1]), std::get<0>(got[i])) << "round " << round;
		std::sort(want.begin(), want.end());
		std::sort(got.begin(), got.end());
		ASSERT_EQ(want, got) << "round " << round;
	}
}

TEST(extable, search_finds_exact_instructions_only)
{
	table t;
	t.e.reserve(8);
	const unsigned long insns[] = {100, 104, 200, 300, 301, 5000};
	for (unsigned long i : insns)
		t.add(i, i + 7, (int)i);
	sort_extable(t.e.data(), t.e.data() + t.e.size());

	for (unsigned long i : insns) {
		const exception_table_entry *e = search_extable(t.e.data(), t.e.size(), t.addr(i));
		ASSERT_NE(nullptr, e) << i;
		EXPECT_EQ(t.addr(i), ex_to_insn(e));
		EXPECT_EQ(t.addr(i + 7), ex_fixup_addr(e));
		EXPECT_EQ((int)i, e->data);
	}
	// Below the first, between two, past the last, and an empty table.
	for (unsigned long miss : {99ul, 102ul, 250ul, 5001ul, 60000ul})
		EXPECT_EQ(nullptr, search_extable(t.e.data(), t.e.size(), t.addr(miss))) << miss;
	EXPECT_EQ(nullptr, search_extable(t.e.data(), 0, t.addr(100)));
}

// Instructions at offsets below 1000 count as start-up code.
bool in_init(unsigned long addr, const void *area)
{
	return addr - (unsigned long)area < 1000;
}

TEST(extable, trim_drops_init_entries_at_both_ends_only)
{
	static const struct {
		std::vector<unsigned long> insns; // sorted
		size_t first, count;		  // the entries that stay
	} cases[] = {
		{{10, 20, 2000, 30, 3000, 40}, 2, 3}, // only the ends go (middle init entry stays)
		{{10, 20, 30}, 3, 0},		       // nothing but start-up code
		{{2000, 3000}, 0, 2},		       // no start-up code
		{{}, 0, 0},
		{{2000, 10}, 0, 1},
	};
	for (const auto &c : cases) {
		table t;
		t.e.reserve(c.insns.size());
		for (unsigned long i : c.insns)
			t.add(i, i, 0);
		const exception_table_entry *start = t.e.data();
		unsigned int num = t.e.size();

		trim_init_extable(&start, &num, in_init, table::area);

		EXPECT_EQ(t.e.data() + c.first, start);
		EXPECT_EQ(c.count, num);
	}
}

} // namespace
