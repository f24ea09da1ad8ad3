#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"

#include <omvek/parser.h>
#include <omvek/errno.h>
#include <omvek/slab.h>

namespace {

enum { opt_uid = 1, opt_mode, opt_ro, opt_name, opt_pct, opt_pair, opt_many, opt_hex, opt_err };

pattern_table tokens = {
	{opt_uid, "uid=%u"},
	{opt_mode, "mode=%o"},
	{opt_ro, "ro"},
	{opt_name, "name=%3s"},
	{opt_pct, "a%%b"},
	{opt_pair, "size=%dx%d"},
	{opt_many, "v=%d,%d,%d,%d"},
	{opt_hex, "mask=%x"},
	{opt_err, nullptr},
};

std::string arg_text(const arg_span &a) { return std::string(a.start, a.end); }

TEST(match_token, picks_the_first_whole_match)
{
	struct {
		const char *word;
		int token;
		std::vector<std::string> args;
	} cases[] = {
		{"uid=1000", opt_uid, {"1000"}},
		{"uid=0x10", opt_uid, {"0x10"}},
		{"mode=0755", opt_mode, {"0755"}},
		{"ro", opt_ro, {}},
		{"name=abc", opt_name, {"abc"}},
		{"name=ab", opt_name, {"ab"}},
		{"a%b", opt_pct, {}},
		{"size=640x480", opt_pair, {"640", "480"}},
		{"size=-1x2", opt_pair, {"-1", "2"}},
		{"mask=fF", opt_hex, {"fF"}},
		{"mask=0x1f", opt_hex, {"0x1f"}},
		// No match: the table's last entry answers.
		{"rox", opt_err, {}},
		{"r", opt_err, {}},
		{"uid=", opt_err, {}},
		{"uid=12z", opt_err, {}},
		{"uid=x", opt_err, {}},
		{"mode=8", opt_err, {}},
		// The length bounds the argument; the word must still end there.
		{"name=abcdef", opt_err, {}},
		{"name=", opt_err, {}},
		{"a%%b", opt_err, {}},
		{"ab", opt_err, {}},
		{"size=640x", opt_err, {}},
		{"size=640y480", opt_err, {}},
		// A fourth argument is one too many.
		{"v=1,2,3,4", opt_err, {}},
		{"", opt_err, {}},
	};
	for (const auto &c : cases) {
		std::string word(c.word);
		arg_span args[max_opt_args] = {};
		EXPECT_EQ(c.token, match_token(word.data(), tokens, args)) << c.word;
		if (c.token == opt_err)
			continue;
		for (size_t i = 0; i < c.args.size(); i++) {
			EXPECT_GE(args[i].start, word.data());
			EXPECT_LE(args[i].end, word.data() + word.size());
			EXPECT_EQ(c.args[i], arg_text(args[i])) << c.word << " arg " << i;
		}
	}
}

TEST(match_token, bounded_string_argument_followed_by_more)
{
	const pattern_table_entry t[] = {{1, "%2s:%s"}, {2, "%4sz"}, {0, nullptr}};
	arg_span args[max_opt_args];
	char w1[] = "ab:cd";
	EXPECT_EQ(1, match_token(w1, t, args));
	EXPECT_EQ("ab", arg_text(args[0]));
	EXPECT_EQ("cd", arg_text(args[1]));
	// %s takes the rest of the word, so a literal after an unbounded one
	// can never match, and a bounded one takes its full length.
	char w2[] = "abcz";
	EXPECT_EQ(0, match_token(w2, t, args));
	char w3[] = "abcdz";
	EXPECT_EQ(2, match_token(w3, t, args));
	EXPECT_EQ("abcd", arg_text(args[0]));
}

// Builds an argument span over a copy of text.
struct arg_of {
	std::string text;
	arg_span span;
	explicit arg_of(const char *t) : text(t)
	{
		span.start = text.data();
		span.end = text.data() + text.size();
	}
};

TEST(match_number, conversions_and_errors)
{
	struct {
		const char *text;
		int (*conv)(arg_span *, int *);
		int err;
		int value;
	} cases[] = {
		{"1000", match_int, 0, 1000},
		{"-5", match_int, 0, -5},
		{"0x10", match_int, 0, 16},
		{"010", match_int, 0, 8},
		{"12abc", match_int, 0, 12},
		{"2147483647", match_int, 0, 2147483647},
		{"-2147483648", match_int, 0, INT32_MIN},
		{"0755", match_octal, 0, 0755},
		{"ff", match_hex, 0, 255},
		{"0x7fffffff", match_hex, 0, 0x7fffffff},
		{"-10", match_hex, 0, -16},
		{"x", match_int, -EINVAL, 0},
		{"", match_int, -EINVAL, 0},
		{"-", match_int, -EINVAL, 0},
		{"8", match_octal, -EINVAL, 0},
		{"0x", match_hex, -EINVAL, 0},
		{"123456789012345678901234567890", match_int, -ERANGE, 0},
		{"12345678901234567890123", match_int, -ERANGE, 0},
		// Values an int cannot hold are refused, not cut to 32 bits.
		{"2147483648", match_int, -ERANGE, 0},
		{"-2147483649", match_int, -ERANGE, 0},
		{"4294967296", match_int, -ERANGE, 0},
		{"ffffffff", match_hex, -ERANGE, 0},
		{"99999999999999999999", match_int, -ERANGE, 0},
	};
	for (const auto &c : cases) {
		arg_of a(c.text);
		int v = 4242;
		EXPECT_EQ(c.err, c.conv(&a.span, &v)) << c.text;
		EXPECT_EQ(c.err ? 4242 : c.value, v) << c.text;
	}

	unsigned int u = 7;
	arg_of big("4294967295"), over("4294967296"), junk("12a"), nl("12\n"), pre("0x10");
	EXPECT_EQ(0, match_uint(&big.span, &u));
	EXPECT_EQ(4294967295u, u);
	EXPECT_EQ(-ERANGE, match_uint(&over.span, &u));
	EXPECT_EQ(-EINVAL, match_uint(&junk.span, &u));
	EXPECT_EQ(-EINVAL, match_uint(&pre.span, &u));
	EXPECT_EQ(0, match_uint(&nl.span, &u));
	EXPECT_EQ(12u, u);

	u64 q = 9;
	arg_of hex("0x10"), max("18446744073709551615"), tooly("123456789012345678901234");
	EXPECT_EQ(0, match_u64(&hex.span, &q));
	EXPECT_EQ(16u, q);
	EXPECT_EQ(0, match_u64(&max.span, &q));
	EXPECT_EQ(~0ULL, q);
	EXPECT_EQ(-ERANGE, match_u64(&tooly.span, &q));
	EXPECT_EQ(-EINVAL, match_u64(&junk.span, &q));
	EXPECT_EQ(~0ULL, q);
}

// The argument is a span inside a longer word: conversion must stop at its
// end, not at the word's.
TEST(match_number, reads_only_the_span)
{
	std::string word = "1234567";
	arg_span s = {word.data(), word.data() + 3};
	int v;
	EXPECT_EQ(0, match_int(&s, &v));
	EXPECT_EQ(123, v);
	unsigned int u;
	EXPECT_EQ(0, match_uint(&s, &u));
	EXPECT_EQ(123u, u);
	char buf[8];
	EXPECT_EQ(3u, match_strlcpy(buf, &s, sizeof(buf)));
	EXPECT_STREQ("123", buf);
}

TEST(match_strings, copy_and_duplicate)
{
	arg_of a("hello");
	char buf[4] = {'x', 'x', 'x', 'x'};
	EXPECT_EQ(5u, match_strlcpy(buf, &a.span, sizeof(buf)));
	EXPECT_STREQ("hel", buf);
	buf[0] = 'Q';
	EXPECT_EQ(5u, match_strlcpy(buf, &a.span, 0));
	EXPECT_EQ('Q', buf[0]);
	EXPECT_EQ(5u, match_strlcpy(buf, &a.span, 1));
	EXPECT_EQ('\0', buf[0]);

	long live = host::live_objects();
	char *d = match_strdup(&a.span);
	ASSERT_NE(nullptr, d);
	EXPECT_STREQ("hello", d);
	kfree(d);
	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, match_strdup(&a.span));
	EXPECT_EQ(live, host::live_objects());
}

TEST(match_wildcard, stars_and_questions)
{
	struct {
		const char *pattern, *text;
		bool match;
	} cases[] = {
		{"a*c?e", "abbbcde", true},
		{"*.txt", "notes.txt", true},
		{"*.txt", "notes.txt.bak", false},
		{"a*", "b", false},
		{"*", "", true},
		{"", "", true},
		{"", "a", false},
		{"a", "", false},
		{"?", "", false},
		{"??", "ab", true},
		{"??", "abc", false},
		{"a*b*c", "aXbYbZc", true},
		{"a*b*c", "aXbYbZ", false},
		{"*a", "aaaa", true},
		{"ab*", "ab", true},
		{"a**b", "axxb", true},
		{"*?", "x", true},
		{"module_*", "module_init", true},
		{"Module_*", "module_init", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.match, match_wildcard(c.pattern, c.text))
			<< '"' << c.pattern << "\" on \"" << c.text << '"';
}

} // namespace
