#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include <omvek/cmdline.h>
#include <omvek/slab.h>

#include "guarded_buffer.h"
#include "host_support.h"

namespace {

// Splits the whole line with next_arg; a missing value shows as "<none>".
std::vector<std::pair<std::string, std::string>> split_line(const std::string &line)
{
	host::guarded_buffer buf(line.c_str(), line.size() + 1);
	std::vector<std::pair<std::string, std::string>> words;
	char *rest = buf.chars();
	while (*rest) {
		char *param, *val;
		char *next = next_arg(rest, &param, &val);
		EXPECT_GT(next, rest);
		EXPECT_LE(next, buf.chars() + line.size());
		words.emplace_back(param, val ? val : "<none>");
		rest = next;
	}
	return words;
}

} // namespace

TEST(cmdline, next_arg_words_quotes_and_values)
{
	using words = std::vector<std::pair<std::string, std::string>>;
	struct {
		const char *line;
		words expect;
	} cases[] = {
		{"foo=\"bar baz\" bar", {{"foo", "bar baz"}, {"bar", "<none>"}}},
		{"\"quoted word\" next", {{"quoted word", "<none>"}, {"next", "<none>"}}},
		{"\"foo=bar baz\"", {{"foo", "bar baz"}}},
		{"a=b=c", {{"a", "b=c"}}},
		{"=x y", {{"=x", "<none>"}, {"y", "<none>"}}},
		{"x=\"\" y=", {{"x", ""}, {"y", ""}}},
		{"tab\tsep   many\n", {{"tab", "<none>"}, {"sep", "<none>"}, {"many", "<none>"}}},
		{"ro root=/dev/sda1 console=ttyS0,115200 quiet",
		 {{"ro", "<none>"}, {"root", "/dev/sda1"}, {"console", "ttyS0,115200"}, {"quiet", "<none>"}}},
		// An unterminated quote runs to the end of the line.
		{"a=\"open b c", {{"a", "open b c"}}},
		{"\"", {{"", "<none>"}}},
		{"k=\"v\"x y", {{"k", "v\"x"}, {"y", "<none>"}}},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.expect, split_line(c.line)) << c.line;
}

TEST(cmdline, get_option_results_and_cursor)
{
	struct {
		const char *text;
		int res;
		int value;
		const char *rest;
	} cases[] = {
		{"", 0, 99, ""},
		{"abc", 0, 99, "abc"},
		{"-", 0, 99, "-"},
		{"-x", 0, 99, "-x"},
		{"42", 1, 42, ""},
		{"42 rest", 1, 42, " rest"},
		{"0x1f,7", 2, 31, "7"},
		{"010,", 2, 8, ""},
		{"-5,", 2, -5, ""},
		{"3-9", 3, 3, "-9"},
	};
	for (auto &c : cases) {
		char *cur = (char *)c.text;
		int v = 99;
		EXPECT_EQ(c.res, get_option(&cur, &v)) << c.text;
		EXPECT_EQ(c.value, v) << c.text;
		EXPECT_STREQ(c.rest, cur) << c.text;
	}
	char *null_cursor = nullptr;
	EXPECT_EQ(0, get_option(&null_cursor, nullptr));
	char text[] = "12,";
	char *cur = text;
	EXPECT_EQ(2, get_option(&cur, nullptr));
}

TEST(cmdline, get_options_lists_and_ranges)
{
	struct {
		const char *text;
		int nints;
		std::vector<int> expect; // ints[0] first
		const char *rest;
	} cases[] = {
		{"1,3-5,9", 10, {5, 1, 3, 4, 5, 9}, ""},
		{"1,3-5,9", 0, {5}, ""},
		{"7", 4, {1, 7}, ""},
		{"7 ,8", 4, {1, 7}, " ,8"},
		{"", 4, {0}, ""},
		{"0x10,-3,010", 5, {3, 16, -3, 8}, ""},
		// A backward range ends the list without its lower bound.
		{"2,10-5,3", 6, {1, 2}, "5,3"},
		{"2,10-5,3", 0, {1}, "5,3"},
		// Room runs out inside a range: the count is what was stored.
		{"1-100", 5, {4, 1, 2, 3, 4}, "100"},
		{"1-100", 0, {100}, ""},
		// Room runs out on a plain list.
		{"1,2,3,4", 3, {2, 1, 2}, "3,4"},
		{"4-4,6", 5, {2, 4, 6}, ""},
	};
	for (auto &c : cases) {
		std::vector<int> ints(c.nints ? c.nints + 4 : 5, -777);
		char *rest = get_options(c.text, c.nints, ints.data());
		std::vector<int> got(ints.begin(), ints.begin() + c.expect.size());
		EXPECT_EQ(c.expect, got) << c.text << " / " << c.nints;
		EXPECT_STREQ(c.rest, rest) << c.text << " / " << c.nints;
		// Nothing is written beyond the array the caller gave.
		for (size_t i = c.nints ? c.nints : 1; i < ints.size(); i++)
			EXPECT_EQ(-777, ints[i]) << c.text << " slot " << i;
	}
}

TEST(cmdline, memparse_suffixes)
{
	struct {
		const char *text;
		unsigned long long value;
		const char *rest;
	} cases[] = {
		{"64k", 65536, ""},
		{"1x", 1, "x"},
		{"2M,", 2ull << 20, ","},
		{"3g", 3ull << 30, ""},
		{"1T", 1ull << 40, ""},
		{"1p", 1ull << 50, ""},
		{"2E", 2ull << 60, ""},
		{"16E", 0, ""}, // the bits shifted out are lost
		{"0x10K", 16384, ""},
		{"010m", 8ull << 20, ""},
		{"kk", 0, "k"}, // no number: the suffix still scales zero
		{"", 0, ""},
	};
	for (auto &c : cases) {
		char *rest = nullptr;
		EXPECT_EQ(c.value, memparse(c.text, &rest)) << c.text;
		EXPECT_STREQ(c.rest, rest) << c.text;
	}
	EXPECT_EQ(4096ull, memparse("4K", nullptr));
}

TEST(cmdline, parse_option_str_matches_whole_items)
{
	struct {
		const char *list, *option;
		bool found;
	} cases[] = {
		{"a,bc", "bc", true}, {"a,bc", "b", false}, {"abc", "abc", true},
		{"abc,d", "ab", false}, {"", "a", false},   {"x,,y", "", true},
		{"off,nosmt", "nosmt", true}, {"nosmtx", "nosmt", false},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.found, parse_option_str(c.list, c.option)) << c.list << " / " << c.option;
}

TEST(cmdline, argv_split_words_and_failures)
{
	struct {
		const char *text;
		std::vector<std::string> words;
	} cases[] = {
		{"  ls   -l\t/tmp  ", {"ls", "-l", "/tmp"}},
		{"/sbin/hotplug", {"/sbin/hotplug"}},
		{"", {}},
		{" \t\n ", {}},
		// Quotes mean nothing here.
		{"sh -c \"a b\"", {"sh", "-c", "\"a", "b\""}},
	};
	long live = host::live_objects();
	for (auto &c : cases) {
		int argc = -1;
		char **argv = argv_split(GFP_KERNEL, c.text, &argc);
		ASSERT_NE(nullptr, argv);
		EXPECT_EQ((int)c.words.size(), argc) << c.text;
		std::vector<std::string> got;
		for (char **a = argv; *a; a++)
			got.push_back(*a);
		EXPECT_EQ(c.words, got) << c.text;
		argv_free(argv);
	}
	EXPECT_EQ(live, host::live_objects());

	// Either allocation failing leaves nothing behind.
	for (long n = 0; n < 2; n++) {
		host::fail_alloc_after(n);
		EXPECT_EQ(nullptr, argv_split(GFP_KERNEL, "a b", nullptr));
		EXPECT_EQ(live, host::live_objects());
	}
	host::reset_alloc_stats();
	argv_free(nullptr);
}

// Random text must never make the parsers read past the terminating NUL or
// loop for ever.
TEST(cmdline, random_text_stays_in_bounds)
{
	std::mt19937 rng(1216);
	const char alphabet[] = "ab=\" \t,-0x19kK";
	for (int round = 0; round < 3000; round++) {
		size_t len = rng() % 24;
		std::string s;
		for (size_t i = 0; i < len; i++)
			s += alphabet[rng() % (sizeof(alphabet) - 1)];

		host::guarded_buffer buf(s.c_str(), s.size() + 1);
		char *rest = buf.chars();
		int words = 0;
		while (*rest) {
			char *param, *val;
			char *next = next_arg(rest, &param, &val);
			ASSERT_GT(next, rest) << s;
			ASSERT_LE(next, buf.chars() + s.size()) << s;
			rest = next;
			ASSERT_LE(++words, 30) << s;
		}

		host::guarded_buffer text(s.c_str(), s.size() + 1);
		int ints[6];
		ints[5] = 12345;
		char *end = get_options(text.chars(), 5, ints);
		ASSERT_GE(ints[0], 0) << s;
		ASSERT_LE(ints[0], 4) << s;
		ASSERT_EQ(12345, ints[5]) << s;
		ASSERT_GE(end, text.chars());
		ASSERT_LE(end, text.chars() + s.size());
		int count;
		get_options(text.chars(), 0, &count);
		ASSERT_GE(count, 0) << s;

		char *mrest;
		memparse(text.chars(), &mrest);
		ASSERT_LE(mrest, text.chars() + s.size());
		parse_option_str(text.chars(), "a");
	}
}
