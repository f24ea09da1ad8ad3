// The setup program's command-line lookups and its serial-console choice.
#include <gtest/gtest.h>
#include <string>

#include "arch/x86/boot/tests/setup_fake.h"

#include "arch/x86/boot/cmdline.cc"
#include "arch/x86/boot/early_serial_console.cc"
#include "arch/x86/boot/printf.cc"
#include "arch/x86/boot/regs.cc"
#include "arch/x86/boot/strtox.cc"
#include "arch/x86/boot/tty.cc"

namespace {

constexpr u32 cmdline_addr = 0x20000;

void set_cmdline(const std::string &s, u32 addr = cmdline_addr)
{
	reset_setup_state();
	early_serial_base = 0;
	fake::put_string(addr, s);
	boot_params.hdr.cmd_line_ptr = addr;
}

struct option_case {
	const char *cmdline;
	const char *option;
	int bufsize;
	int ret;
	const char *value;
};

TEST(SetupCmdline, OptionLookup)
{
	const option_case cases[] = {
		{ "earlyprintk=ttyS0,115200 quiet", "earlyprintk", 32, 12, "ttyS0,115200" },
		{ "quiet earlyprintk=ttyS0", "earlyprintk", 32, 5, "ttyS0" },
		// the last matching word wins
		{ "console=tty0 console=uart,io,0x3f8", "console", 64, 13, "uart,io,0x3f8" },
		// the value is truncated, the full length is returned
		{ "console=abcdefghij", "console", 4, 10, "abc" },
		// a prefix or a longer word does not match, nor a bare word
		{ "consoles=x console", "console", 64, -1, "" },
		{ "earlyprintk", "earlyprintk", 32, -1, "" },
		// any control character separates words
		{ "a=1\tconsole=x\ny", "console", 64, 1, "x" },
		{ "console=", "console", 64, 0, "" },
		{ "", "console", 64, -1, "" },
	};
	for (const auto &c : cases) {
		set_cmdline(c.cmdline);
		char buf[80];
		memset(buf, 'Z', sizeof(buf));
		EXPECT_EQ(cmdline_find_option(c.option, buf, c.bufsize), c.ret) << c.cmdline;
		EXPECT_STREQ(buf, c.value) << c.cmdline;
		EXPECT_EQ(buf[c.bufsize], 'Z') << "wrote past the buffer: " << c.cmdline;
	}
}

struct flag_case {
	const char *cmdline;
	int pos;
};

TEST(SetupCmdline, FlagLookup)
{
	const flag_case cases[] = {
		{ "debug", 1 },
		{ "quiet debug", 7 },
		{ "debugx debug", 8 },
		{ "de debug", 4 },     // a shorter word ended by a blank
		{ "debug=1", 0 },      // an option is not the flag
		{ "nodebug xdebug", 0 },
		{ "  debug  ", 3 },
		{ "", 0 },
	};
	for (const auto &c : cases) {
		set_cmdline(c.cmdline);
		EXPECT_EQ(__cmdline_find_option_bool(boot_params.hdr.cmd_line_ptr, "debug"), c.pos)
			<< c.cmdline;
		EXPECT_EQ(cmdline_has_flag("debug"), c.pos > 0) << c.cmdline;
	}
}

TEST(SetupCmdline, NoCommandLine)
{
	reset_setup_state();
	boot_params.hdr.cmd_line_ptr = 0;
	char buf[8];
	EXPECT_EQ(cmdline_find_option("console", buf, sizeof(buf)), -1);
	EXPECT_EQ(__cmdline_find_option_bool(0, "debug"), -1);
	EXPECT_FALSE(cmdline_has_flag("debug"));
}

// Above 1 MiB real mode cannot read the line: options read as absent,
// flags as present.
TEST(SetupCmdline, UnreachableCommandLine)
{
	reset_setup_state();
	boot_params.hdr.cmd_line_ptr = 0x100000;
	char buf[8] = "keep";
	EXPECT_EQ(cmdline_find_option("console", buf, sizeof(buf)), -1);
	EXPECT_STREQ(buf, "keep");
	EXPECT_TRUE(cmdline_has_flag("debug"));
	EXPECT_TRUE(cmdline_has_flag("forcepae"));
}

// A line without terminator before the end of its segment window must not
// be read past that end.
TEST(SetupCmdline, ScanStopsAtSegmentEnd)
{
	reset_setup_state();
	const u32 addr = 0x30005;
	memset(&fake::mem[addr], 'a', 0x10000);
	memcpy(&fake::mem[0x40000 - 6], " debug", 6); // ends exactly at the window end
	boot_params.hdr.cmd_line_ptr = addr;
	char buf[4];
	EXPECT_EQ(cmdline_find_option("console", buf, sizeof(buf)), -1);
	EXPECT_EQ(__cmdline_find_option_bool(addr, "debug"), 0x10000 - 5 - 5 + 1);
	EXPECT_FALSE(HasFailure());
}

struct serial_case {
	const char *value;
	int port;
	int baud;
};

TEST(SetupSerial, EarlyprintkValues)
{
	const serial_case cases[] = {
		{ "serial", 0x3f8, 9600 },
		{ "serial,0x2e8,115200", 0x2e8, 115200 },
		{ "serial,0x0,19200", 0x3f8, 19200 },
		{ "serial,0xffffffff,19200", 0x3f8, 19200 }, // no 16-bit port: the default
		{ "serial,0x10000", 0x3f8, 9600 },
		{ "serial,ttyS1,38400", 0x2f8, 38400 },
		{ "serial,ttyS0", 0x3f8, 9600 },
		{ "ttyS1", 0x2f8, 9600 },
		{ "ttyS0,115200", 0x3f8, 115200 },
		{ ",ttyS1,57600", 0x2f8, 57600 },
		{ "ttyS", 0x3f8, 9600 }, // no unit digit: nothing read past the end
		{ "ttyS1,0", 0x2f8, 9600 },
		{ "ttyS0,abc", 0x3f8, 9600 },
		{ "vga", 0, 9600 },
		{ "", 0, 9600 },
	};
	for (const auto &c : cases) {
		int baud = -1;
		EXPECT_EQ(parse_earlyprintk(c.value, &baud), c.port) << c.value;
		EXPECT_EQ(baud, c.baud) << c.value;
	}
}

TEST(SetupSerial, ConsoleValues)
{
	const serial_case cases[] = {
		{ "uart,io,0x3f8,115200", 0x3f8, 115200 },
		{ "uart8250,io,0x2f8,9600", 0x2f8, 9600 },
		{ "uart8250,io,760,0", 760, 9600 },
		{ "uart,io,0x3f8,", 0x3f8, 9600 },
		{ "uart,mmio,0xfe000000", 0, -1 },
		{ "ttyS0,115200", 0, -1 },
		{ "uart,io,", 0, -1 },
	};
	for (const auto &c : cases) {
		reset_setup_state();
		int baud = -1;
		EXPECT_EQ(parse_console_uart(c.value, &baud), c.port) << c.value;
		EXPECT_EQ(baud, c.baud) << c.value;
	}
}

// Without a rate in the value the UART's current divisor is read back.
TEST(SetupSerial, ConsoleRateReadBack)
{
	struct {
		u8 dll, dlh;
		int baud;
	} cases[] = {
		{ 1, 0, 115200 },
		{ 12, 0, 9600 },
		{ 0x80, 0x01, 300 },
		{ 0, 0, 9600 }, // a divisor of 0 is no rate
	};
	for (const auto &c : cases) {
		reset_setup_state();
		u8 lcr = 0x03;
		fake::port_written = [&](u16 port, u8 v) {
			if (port == 0x2f8 + 3)
				lcr = v;
		};
		fake::port_read = [&](u16 port) -> u8 {
			if (port == 0x2f8 + 3)
				return lcr;
			if (port == 0x2f8 && (lcr & 0x80))
				return c.dll;
			if (port == 0x2f9 && (lcr & 0x80))
				return c.dlh;
			return 0;
		};
		int baud = 0;
		EXPECT_EQ(parse_console_uart("uart8250,io,0x2f8", &baud), 0x2f8);
		EXPECT_EQ(baud, c.baud);
		EXPECT_EQ(lcr, 0x03) << "line control not restored";
	}
}

// The whole set-up from the command line: the UART is programmed and the
// console output goes to it as well as to the BIOS.
TEST(SetupSerial, ConsoleInitProgramsUart)
{
	set_cmdline("quiet earlyprintk=serial,0x2e8,57600");
	fake::port_read = [](u16 port) -> u8 { return port == 0x2e8 + 5 ? 0x20 : 0; };
	console_init();
	ASSERT_EQ(early_serial_base, 0x2e8);
	const std::vector<std::pair<u16, u8>> init = {
		{ 0x2eb, 0x03 }, { 0x2e9, 0x00 }, { 0x2ea, 0x00 }, { 0x2ec, 0x03 },
		{ 0x2eb, 0x80 }, { 0x2e8, 0x02 }, { 0x2e9, 0x00 }, { 0x2eb, 0x00 },
	};
	EXPECT_EQ(fake::port_writes, init);

	fake::port_writes.clear();
	boot_puts("ok\n");
	const std::vector<std::pair<u16, u8>> sent = {
		{ 0x2e8, 'o' }, { 0x2e8, 'k' }, { 0x2e8, '\r' }, { 0x2e8, '\n' },
	};
	EXPECT_EQ(fake::port_writes, sent);
	EXPECT_EQ(fake::screen, "ok\r\n");
}

TEST(SetupSerial, ConsoleOptionWhenEarlyprintkHasNoPort)
{
	set_cmdline("earlyprintk=vga console=uart,io,0x3f8,115200");
	console_init();
	EXPECT_EQ(early_serial_base, 0x3f8);

	set_cmdline("console=ttyS0");
	console_init();
	EXPECT_EQ(early_serial_base, 0);
	EXPECT_TRUE(fake::port_writes.empty());
}

// A UART that never becomes ready costs a bounded wait, not the boot.
TEST(SetupSerial, StuckTransmitterDoesNotHang)
{
	set_cmdline("earlyprintk=ttyS0");
	fake::port_read = [](u16) -> u8 { return 0; };
	console_init();
	boot_putchar('x');
	EXPECT_EQ(fake::port_writes.back(), (std::pair<u16, u8>{ 0x3f8, 'x' }));
}

TEST(SetupPrintf, Conversions)
{
	char buf[64];
	boot_snprintf(buf, sizeof(buf), "%c %03X %4dx%-7s %-6s|", '0', 0xf01, 80, "50", "VGA");
	EXPECT_STREQ(buf, "0 F01   80x50      VGA   |");
	boot_snprintf(buf, sizeof(buf), "%d:%d %x %u %s", 16, -3, 0xdeadbeefu, 4000000000u, "s");
	EXPECT_STREQ(buf, "16:-3 deadbeef 4000000000 s");
	boot_snprintf(buf, sizeof(buf), "%05d|%-5d|%5s|%.2s|%%", -42, 7, "ab", "xyz");
	EXPECT_STREQ(buf, "-0042|7    |   ab|xy|%");
	// bounded: never more than the buffer, always terminated
	EXPECT_EQ(boot_snprintf(buf, 5, "%s", "abcdefgh"), 8);
	EXPECT_STREQ(buf, "abcd");
}

} // namespace
