#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <asm/cmdline.h>
#include <asm/cpuid.h>

#include "guarded_buffer.h"

namespace {

// Every line lives right before an inaccessible page, so a scan that reads
// past its terminator faults.
int find_bool(const char *line, const char *option)
{
	host::guarded_buffer buf(line, strlen(line) + 1);
	return cmdline_find_option_bool(buf.chars(), option);
}

int find_value(const char *line, const char *option, std::string *value, int bufsize = 64)
{
	host::guarded_buffer buf(line, strlen(line) + 1);
	char out[128];
	memset(out, 'X', sizeof(out));
	int ret = cmdline_find_option(buf.chars(), option, out, bufsize);
	*value = bufsize > 0 ? std::string(out) : std::string();
	return ret;
}

} // namespace

TEST(early_cmdline, boolean_option_positions)
{
	static const struct {
		const char *line;
		const char *option;
		int pos;
	} cases[] = {
		{"quiet nosmp", "smp", 0},
		{"quiet nosmp", "nosmp", 7},
		{"quiet nosmp", "quiet", 1},
		{"nosmp", "nosmp", 1},
		{"", "nosmp", 0},
		{"   ", "quiet", 0},
		// A prefix or an extension of the word is no match.
		{"nosmpx nosmp", "nosmp", 8},
		{"nosm nosmp", "nosmp", 6},
		{"nosmp=1", "nosmp", 0},
		// The byte that breaks a comparison can end the word: the next
		// word is still examined.
		{"ab abc", "abc", 4},
		{"ab", "abc", 0},
		// Any byte at or below 0x20 separates words.
		{"a\tquiet", "quiet", 3},
		{"a\nquiet\x01z", "quiet", 3},
		{"\x1fquiet", "quiet", 2},
		// Only the first occurrence counts.
		{"x quiet quiet", "quiet", 3},
		// An empty option never matches a word.
		{"quiet", "", 0},
		// Bytes above 0x7f are word characters.
		{"\xc3\xa9t\xc3\xa9 quiet", "quiet", 7},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.pos, find_bool(c.line, c.option)) << '"' << c.line << "\" / " << c.option;
}

TEST(early_cmdline, valued_option_table)
{
	static const struct {
		const char *line;
		const char *option;
		int bufsize;
		int ret;
		const char *value;
	} cases[] = {
		{"a=1 a=22", "a", 64, 2, "22"},
		// A short buffer keeps a terminated prefix; the length is the whole value.
		{"a=1 a=22", "a", 2, 2, "2"},
		{"a=1 a=22", "a", 1, 2, ""},
		{"console=ttyS0,115200 quiet", "console", 64, 12, "ttyS0,115200"},
		{"quiet", "console", 64, -1, ""},
		{"", "a", 64, -1, ""},
		// "option=" alone gives an empty value.
		{"root= quiet", "root", 64, 0, ""},
		// A later empty value replaces an earlier one.
		{"root=/dev/sda root=", "root", 64, 0, ""},
		// The last occurrence wins even after unrelated words.
		{"mem=1 x=2 mem=333 y", "mem", 64, 3, "333"},
		// A word is only an option when it starts with the name.
		{"xmem=5", "mem", 64, -1, ""},
		{"memx=5", "mem", 64, -1, ""},
		{"mem", "mem", 64, -1, ""},
		// The break of a comparison can be the separator before the option.
		{"me mem=7", "mem", 64, 1, "7"},
		// Names may contain '='; values may too.
		{"a=b=c", "a=b", 64, 1, "c"},
		{"a==x", "a", 64, 2, "=x"},
		{"a=\x01tail", "a", 64, 0, ""},
		{"opt=v1\topt=v2\nrest", "opt", 64, 2, "v2"},
	};
	for (const auto &c : cases) {
		std::string value;
		EXPECT_EQ(c.ret, find_value(c.line, c.option, &value, c.bufsize))
			<< '"' << c.line << "\" / " << c.option << " / " << c.bufsize;
		EXPECT_EQ(c.value, value) << '"' << c.line << "\" / " << c.option << " / " << c.bufsize;
	}
}

TEST(early_cmdline, missing_line_and_buffer)
{
	char out[8] = "keep";
	EXPECT_EQ(-1, cmdline_find_option_bool(nullptr, "quiet"));
	EXPECT_EQ(-1, cmdline_find_option(nullptr, "a", out, sizeof(out)));
	// A size of 0 never writes, not even the terminator.
	host::guarded_buffer line("a=12", 5);
	EXPECT_EQ(2, cmdline_find_option(line.chars(), "a", out, 0));
	EXPECT_STREQ("keep", out);
	EXPECT_EQ(2, cmdline_find_option(line.chars(), "a", nullptr, 16));
	EXPECT_EQ(2, cmdline_find_option(line.chars(), "a", out, -3));
	EXPECT_STREQ("keep", out);
}

// A full 2048-byte buffer without a terminator: the scans stop at its end
// (the guard page right behind it would catch one byte more).
TEST(early_cmdline, unterminated_line_stops_at_2048_bytes)
{
	host::guarded_buffer buf(2048);
	char *line = buf.chars();
	memset(line, 'y', 2048);
	memcpy(line, "v=abc ", 6);

	// The option ends with the buffer: no byte says the word ends there.
	memcpy(line + 2042, " quiet", 6);
	EXPECT_EQ(0, cmdline_find_option_bool(line, "quiet"));
	EXPECT_EQ(0, cmdline_find_option_bool(line, "missing"));
	// One byte earlier, the last byte ends the word.
	memcpy(line + 2041, " quiet ", 7);
	EXPECT_EQ(2043, cmdline_find_option_bool(line, "quiet"));

	// A value running to the end of the buffer ends there.
	memcpy(line + 2041, " last=9", 7);
	char out[16];
	EXPECT_EQ(1, cmdline_find_option(line, "last", out, sizeof(out)));
	EXPECT_STREQ("9", out);
	EXPECT_EQ(3, cmdline_find_option(line, "v", out, sizeof(out)));
	EXPECT_STREQ("abc", out);
	EXPECT_EQ(-1, cmdline_find_option(line, "missing", out, sizeof(out)));
	EXPECT_STREQ("", out);
}

TEST(cpu_signature, family_model_stepping)
{
	static const struct {
		unsigned int sig, family, model, stepping;
	} cases[] = {
		{0x00a20f10, 0x19, 0x21, 0x0},
		{0x000306c3, 0x6, 0x3c, 0x3},
		{0x00000663, 0x6, 0x6, 0x3},
		// Below family 6 the extended model is ignored.
		{0x000f0543, 0x5, 0x4, 0x3},
		// Family 0xf adds the extended family and uses the extended model.
		{0x00000f29, 0xf, 0x2, 0x9},
		{0x0ff00f00, 0x10e, 0x0, 0x0},
		{0x00800f82, 0x17, 0x8, 0x2},
		// Bits 12-15 and 28-31 play no part.
		{0xf000f4a1, 0x4, 0xa, 0x1},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(c.family, x86_family(c.sig)) << std::hex << c.sig;
		EXPECT_EQ(c.model, x86_model(c.sig)) << std::hex << c.sig;
		EXPECT_EQ(c.stepping, x86_stepping(c.sig)) << std::hex << c.sig;
	}
}
