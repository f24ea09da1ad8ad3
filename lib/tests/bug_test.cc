#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <omvek/bug.h>
#include <omvek/printk.h>
#include <asm/ptrace.h>

#include "host_support.h"

// The ELF records of a module image, as the module loader hands them over.
struct elf32_hdr {
	u8 e_ident[16];
	u16 e_type, e_machine;
	u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
struct elf32_shdr {
	u32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign,
		sh_entsize;
};
static_assert(sizeof(elf32_hdr) == 52 && sizeof(elf32_shdr) == 40);

namespace {

noinline bool warn_on(int x)
{
	return WARN_ON(x == 1);
}

noinline void warn_on_once(void)
{
	WARN_ON_ONCE(1);
}

noinline void warn_with_message(int n)
{
	WARN(1, "message %d\n", n);
}

noinline void warn_once_with_message(void)
{
	WARN_ONCE(1, "once\n");
}

noinline void bug_on(int x)
{
	BUG_ON(x);
}

struct bug_fixture : testing::Test {
	void SetUp() override
	{
		host::clear_log();
		host::clear_warnings();
	}
};

// A warning prints the cut line and the report and execution continues
// right after the trap.
TEST_F(bug_fixture, warning_resumes_after_the_trap)
{
	EXPECT_FALSE(warn_on(0));
	EXPECT_EQ(0u, host::warnings());
	EXPECT_TRUE(warn_on(1));
	EXPECT_TRUE(warn_on(1));
	EXPECT_EQ(2u, host::warnings());
	const std::string &log = host::log();
	size_t cut = log.find("------------[ cut here ]------------\n");
	ASSERT_NE(std::string::npos, cut);
	EXPECT_NE(std::string::npos, log.find("WARNING: at ", cut));
}

// A site with its own message printed the cut line itself (here: the
// stand-in prints only the message), so report_bug prints none.
TEST_F(bug_fixture, message_sites_print_no_second_cut_line)
{
	warn_with_message(5);
	EXPECT_EQ(1u, host::warnings());
	EXPECT_EQ(0u, host::log().find("message 5\nWARNING: at "));
	EXPECT_EQ(std::string::npos, host::log().find("cut here"));
}

TEST_F(bug_fixture, report_once_sites_report_again_after_clear_once)
{
	for (int i = 0; i < 3; i++)
		warn_on_once();
	EXPECT_EQ(1u, host::warnings());
	generic_bug_clear_once();
	for (int i = 0; i < 3; i++)
		warn_on_once();
	EXPECT_EQ(2u, host::warnings());

	for (int i = 0; i < 3; i++)
		warn_once_with_message();
	EXPECT_EQ(3u, host::warnings());
}

// Every record names a trap instruction and has one of the four kinds.
TEST(bug_table, records_name_trap_sites)
{
	ASSERT_LT(__start___bug_table, __stop___bug_table);
	for (bug_entry *b = __start___bug_table; b < __stop___bug_table; b++) {
		EXPECT_TRUE(is_valid_bugaddr(b->bug_addr)) << std::hex << b->bug_addr;
		unsigned int flags = b->flags & ~BUGFLAG_DONE;
		EXPECT_TRUE(flags == 0x901 || flags == 0x903 || flags == 0x909 || flags == 0) << flags;
		EXPECT_EQ(0, b->pad);
		EXPECT_EQ(b, find_bug(b->bug_addr));
	}
}

TEST_F(bug_fixture, non_sites_are_not_reported)
{
	static const u8 lone_ud2[] = {0x0f, 0x0b};
	entry_register_frame regs = {};

	EXPECT_EQ(BUG_TRAP_TYPE_NONE, report_bug((unsigned long)lone_ud2, &regs));
	EXPECT_EQ(BUG_TRAP_TYPE_NONE, report_bug((unsigned long)&warn_on, &regs));
	EXPECT_EQ(nullptr, find_bug((unsigned long)lone_ud2));
	EXPECT_EQ(0u, host::warnings());
	EXPECT_EQ("", host::log());
}

// A module image with a "__bug_table" section among others.
struct module_image {
	elf32_hdr hdr = {};
	elf32_shdr sh[4] = {};
	char strtab[64] = "\0.shstrtab\0.text\0__bug_table";
	u8 code[8] = {0x0f, 0x0b, 0x90, 0x90, 0x0f, 0x0b, 0x0f, 0x0b};
	bug_entry bugs[3] = {};
	module_bug_record rec = {};

	module_image()
	{
		hdr.e_shnum = 4;
		hdr.e_shstrndx = 1;
		sh[1].sh_name = 1;
		sh[1].sh_offset = (u32)((char *)strtab - (char *)&hdr);
		sh[2].sh_name = 11;
		sh[3].sh_name = 17;
		sh[3].sh_addr = (u32)(unsigned long)bugs;
		sh[3].sh_size = sizeof(bugs);
		bugs[0] = {(u32)(unsigned long)&code[0], BUGFLAG_WARNING | BUGFLAG_TAINT(9), 0};
		bugs[1] = {(u32)(unsigned long)&code[4], BUGFLAG_WARNING | BUGFLAG_ONCE | BUGFLAG_TAINT(9), 0};
		bugs[2] = {(u32)(unsigned long)&code[6], 0, 0};
	}
};

TEST_F(bug_fixture, module_tables_are_searched_until_cleanup)
{
	static_assert(offsetof(module_image, hdr) == 0);
	module_image m;
	entry_register_frame regs = {};
	unsigned long warn_site = (unsigned long)&m.code[0], once_site = (unsigned long)&m.code[4];
	unsigned long bug_site = (unsigned long)&m.code[6];

	module_bug_finalize(&m.hdr, m.sh, &m.rec);
	EXPECT_EQ(m.bugs, m.rec.bug_table);
	EXPECT_EQ(3u, m.rec.num_bugs);
	EXPECT_EQ(&m.bugs[2], find_bug(bug_site));

	EXPECT_EQ(BUG_TRAP_TYPE_WARN, report_bug(warn_site, &regs));
	EXPECT_EQ(BUG_TRAP_TYPE_WARN, report_bug(once_site, &regs));
	EXPECT_EQ(BUG_TRAP_TYPE_WARN, report_bug(once_site, &regs));
	EXPECT_EQ(2u, host::warnings());
	generic_bug_clear_once();
	EXPECT_EQ(BUG_TRAP_TYPE_WARN, report_bug(once_site, &regs));
	EXPECT_EQ(3u, host::warnings());

	host::clear_log();
	EXPECT_EQ(BUG_TRAP_TYPE_BUG, report_bug(bug_site, &regs));
	EXPECT_EQ(3u, host::warnings());
	EXPECT_NE(std::string::npos,
		  host::log().find(KERN_CRIT "Kernel BUG at "));
	EXPECT_NE(std::string::npos, host::log().find(" [verbose debug info unavailable]\n"));

	module_bug_cleanup(&m.rec);
	EXPECT_EQ(nullptr, find_bug(bug_site));
	EXPECT_EQ(BUG_TRAP_TYPE_NONE, report_bug(warn_site, &regs));
}

TEST(bug_table, module_without_bug_table)
{
	module_image m;
	m.strtab[17] = 'x'; // the section is now "x_bug_table"
	module_bug_finalize(&m.hdr, m.sh, &m.rec);
	EXPECT_EQ(nullptr, m.rec.bug_table);
	EXPECT_EQ(0u, m.rec.num_bugs);
	EXPECT_EQ(nullptr, find_bug((unsigned long)&m.code[6]));
	module_bug_cleanup(&m.rec);
}

TEST(bug_death, bug_site_stops_the_program)
{
	GTEST_FLAG_SET(death_test_style, "fast");
	EXPECT_DEATH(bug_on(1), "kernel BUG at");
	bug_on(0);
}

} // namespace
