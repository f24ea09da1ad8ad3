// Command-line lookups, the serial console chosen from them, the memory
// encryption request, and the number parsing they rely on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include "boot_test_support.h"

#include "arch/x86/boot/compressed/cmdline.cc"
#include "arch/x86/boot/compressed/number.cc"
#include "arch/x86/boot/compressed/early_serial.cc"
#include "arch/x86/boot/compressed/console.cc"
#include "arch/x86/boot/compressed/printf.cc"

namespace {

// A UART model behind the port-I/O operations: it keeps the registers,
// latches the divisor while DLAB is set and records transmitted bytes.
struct fake_uart {
	u16 base = 0;
	u8 lcr = 0, ier = 0, fcr = 0, mcr = 0;
	u16 divisor = 0;
	std::string sent;
	std::vector<std::pair<u16, u8>> crt; // writes to CRT controller ports
};
fake_uart uart;

u8 fake_inb(u16 port)
{
	u16 reg = port - uart.base;
	switch (reg) {
	case 0: return (uart.lcr & 0x80) ? uart.divisor & 0xff : 0;
	case 1: return (uart.lcr & 0x80) ? uart.divisor >> 8 : uart.ier;
	case 3: return uart.lcr;
	case 5: return 0x20; // transmitter empty
	default: return 0xff;
	}
}

void fake_outb(u8 v, u16 port)
{
	if (port >= 0x3b4 && port <= 0x3d5 && (port & 0xf) >= 4 && (port & 0xf) <= 5) {
		uart.crt.push_back({ port, v });
		return;
	}
	u16 reg = port - uart.base;
	switch (reg) {
	case 0:
		if (uart.lcr & 0x80)
			uart.divisor = (uart.divisor & 0xff00) | v;
		else
			uart.sent += (char)v;
		break;
	case 1:
		if (uart.lcr & 0x80)
			uart.divisor = (uart.divisor & 0xff) | v << 8;
		else
			uart.ier = v;
		break;
	case 2: uart.fcr = v; break;
	case 3: uart.lcr = v; break;
	case 4: uart.mcr = v; break;
	}
}

void fake_outw(u16 v, u16 port) {}

struct boot_params bp;
std::string cmdline_storage;

void use_cmdline(const std::string &line, u16 uart_base = 0, u16 preset_divisor = 0)
{
	memset(&bp, 0, sizeof(bp));
	cmdline_storage = line;
	bp.hdr.cmd_line_ptr = (u32)(uintptr_t)cmdline_storage.c_str();
	boot::boot_params_ptr = &bp;
	boot::console_reset();
	boot::pio_ops = { fake_inb, fake_outb, fake_outw };
	uart = fake_uart();
	uart.base = uart_base;
	uart.divisor = preset_divisor;
}

} // namespace

TEST(boot32_cmdline, option_lookup_takes_last_match_and_truncates)
{
	const char *line = "root=/dev/sda foo=bar\tquiet foobar=no foo=qux-long";
	char buf[64];

	EXPECT_EQ(8, boot::cmdline_find_option_in(line, "foo", buf, sizeof(buf)));
	EXPECT_STREQ("qux-long", buf);

	char small[4];
	EXPECT_EQ(8, boot::cmdline_find_option_in(line, "foo", small, sizeof(small)));
	EXPECT_STREQ("qux", small);

	EXPECT_EQ(8, boot::cmdline_find_option_in(line, "root", buf, sizeof(buf)));
	EXPECT_STREQ("/dev/sda", buf);

	// "quiet" has no value and "foob" is only a prefix of a name.
	EXPECT_EQ(-1, boot::cmdline_find_option_in(line, "quiet", buf, sizeof(buf)));
	EXPECT_STREQ("", buf);
	EXPECT_EQ(-1, boot::cmdline_find_option_in(line, "foob", buf, sizeof(buf)));
	EXPECT_EQ(-1, boot::cmdline_find_option_in(nullptr, "foo", buf, sizeof(buf)));
}

TEST(boot32_cmdline, flag_lookup_gives_word_position)
{
	struct {
		const char *line;
		const char *flag;
		int expect;
	} cases[] = {
		{ "quiet debug", "debug", 7 },
		{ "debug", "debug", 1 },
		{ "  debug  ", "debug", 3 },
		{ "debugx debug", "debug", 8 },
		{ "xdebug", "debug", 0 },
		{ "debug=1", "debug", 0 },
		{ "", "debug", 0 },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expect, boot::cmdline_find_option_bool_in(c.line, c.flag)) << c.line;
	EXPECT_EQ(-1, boot::cmdline_find_option_bool_in(nullptr, "debug"));
}

// A command line without a terminator must not be scanned past the 64 KiB
// window that starts at its 16-byte-aligned base: the page after the window
// is made unreadable, and text there must not match.
TEST(boot32_cmdline, scan_stops_at_window_end)
{
	long page = sysconf(_SC_PAGESIZE);
	size_t window = 0x10000;
	u8 *map = (u8 *)mmap(nullptr, window + page, PROT_READ | PROT_WRITE,
			      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, (void *)map);
	memset(map, 'x', window);
	const char tail[] = " opt=v debug";
	memcpy(map + window - strlen(tail), tail, strlen(tail));
	ASSERT_EQ(0, mprotect(map + window, page, PROT_NONE));

	// The line starts 8 bytes into the window's first 16 bytes.
	const char *line = (const char *)map + 8;
	char buf[16];
	EXPECT_EQ(1, boot::cmdline_find_option_in(line, "opt", buf, sizeof(buf)));
	EXPECT_STREQ("v", buf);
	EXPECT_EQ(-1, boot::cmdline_find_option_in(line, "nothere", buf, sizeof(buf)));
	EXPECT_EQ((int)(window - 8 - 5 + 1), boot::cmdline_find_option_bool_in(line, "debug"));
	EXPECT_EQ(0, boot::cmdline_find_option_bool_in(line, "nothere"));
	munmap(map, window + page);
}

TEST(boot32_cmdline, record_pointer_and_high_half)
{
	use_cmdline("debug");
	EXPECT_EQ(1, boot::cmdline_find_option_bool("debug"));
	bp.ext_cmd_line_ptr = 1; // above 4 GiB: out of reach
	EXPECT_EQ(-1, boot::cmdline_find_option_bool("debug"));
	bp.ext_cmd_line_ptr = 0;
	bp.hdr.cmd_line_ptr = 0;
	EXPECT_EQ(-1, boot::cmdline_find_option_bool("debug"));
}

TEST(boot32_cmdline, mem_encrypt_request_follows_last_word)
{
	struct {
		const char *line;
		bool requested;
	} cases[] = {
		{ "mem_encrypt=on", true },
		{ "mem_encrypt=off", false },
		{ "mem_encrypt=off mem_encrypt=on", true },
		{ "mem_encrypt=on mem_encrypt=off", false },
		{ "quiet", false },
		{ "mem_encrypt=onx xmem_encrypt=on", false },
		{ "mem_encrypt=on mem_encrypt=off mem_encrypt=on", false },
	};
	for (const auto &c : cases) {
		use_cmdline(c.line);
		EXPECT_EQ(c.requested, boot::mem_encrypt_requested()) << c.line;
	}
}

TEST(boot32_console, serial_port_and_rate_from_command_line)
{
	struct {
		const char *line;
		u16 port;          // 0: no serial console
		u16 divisor;       // divisor programmed
		u16 preset;        // divisor the UART had before
	} cases[] = {
		{ "earlyprintk=serial,0x2f8,115200", 0x2f8, 1 },
		{ "earlyprintk=serial,0x3e8", 0x3e8, 12 },
		{ "earlyprintk=serial", 0x3f8, 12 },
		{ "earlyprintk=serial,0x0,57600", 0x3f8, 2 },
		{ "earlyprintk=serial,0xffffffff,57600", 0x3f8, 2 },
		{ "earlyprintk=serial,ttyS1,57600", 0x2f8, 2 },
		{ "earlyprintk=ttyS1", 0x2f8, 12 },
		{ "earlyprintk=,ttyS1", 0x2f8, 12 },
		{ "earlyprintk=ttyS0,38400", 0x3f8, 3 },
		{ "earlyprintk=ttyS", 0x3f8, 12 },
		{ "earlyprintk=serial,0x3f8,230400", 0x3f8, 1 },
		{ "earlyprintk=vga", 0 },
		{ "console=uart8250,io,0x2e8,57600", 0x2e8, 2 },
		{ "console=uart,io,0x3e8,0", 0x3e8, 12 },
		{ "console=uart,io,1000,19200", 1000, 6 },
		{ "console=uart8250,io,0x2f8", 0x2f8, 3, 3 },
		{ "console=uart8250,io,0x2f8,", 0x2f8, 4, 4 },
		{ "console=uart8250,io,0x2f8", 0x2f8, 12, 0 },
		{ "console=ttyS0,115200", 0 },
		{ "console=uart,io,0x10000,9600", 0 },
		{ "earlyprintk=vga console=uart,io,0x2f8,115200", 0x2f8, 1 },
		{ "earlyprintk=serial,0x2f8 console=uart,io,0x3e8,115200", 0x2f8, 12 },
		{ "quiet", 0 },
	};
	for (const auto &c : cases) {
		use_cmdline(c.line, c.port ? c.port : 0x3f8, c.preset);
		boot::console_init();
		EXPECT_EQ(c.port, boot::early_serial_base) << c.line;
		if (!c.port) {
			EXPECT_EQ(0u, uart.mcr) << c.line;
			continue;
		}
		EXPECT_EQ(c.divisor, uart.divisor) << c.line;
		EXPECT_EQ(3, uart.lcr) << c.line << ": 8N1 with the divisor latch closed";
		EXPECT_EQ(3, uart.mcr) << c.line;
		EXPECT_EQ(0, uart.ier) << c.line;
	}
}

TEST(boot32_console, serial_output_turns_newline_into_crlf)
{
	use_cmdline("earlyprintk=ttyS0", 0x3f8);
	boot::console_init();
	boot::putstr("a\nb");
	boot::puthex(0xdeadBEEF);
	boot::warn("w");
	EXPECT_EQ("a\r\nbdeadbeef\r\n\r\nw\r\n\r\n", uart.sent);
}

TEST(boot32_console, panic_formats_and_drops_one_newline)
{
	auto message = [](auto... args) {
		try {
			boot::panic(args...);
		} catch (const boot_error &e) {
			return std::string(e.what());
		}
		return std::string("returned");
	};
	EXPECT_EQ("Out of memory at 0x1f00", message("Out of memory at 0x%x\n", 0x1f00));
	EXPECT_EQ("two\n", message("two\n\n"));
	std::string longer(2000, 'a');
	EXPECT_EQ(std::string(1023, 'a'), message("%s", longer.c_str()));
}

TEST(boot32_console, text_screen_placement_and_scrolling)
{
	use_cmdline("");
	bp.screen_info.orig_video_mode = 7;
	bp.screen_info.orig_video_lines = 25;
	bp.screen_info.orig_video_cols = 80;
	boot::console_screen_init(&bp);
	EXPECT_EQ((u8 *)0xb0000, boot::vidmem);
	EXPECT_EQ(0x3b4, boot::vidport);
	bp.screen_info.orig_video_mode = 3;
	boot::console_screen_init(&bp);
	EXPECT_EQ((u8 *)0xb8000, boot::vidmem);
	EXPECT_EQ(0x3d4, boot::vidport);

	std::vector<u8> screen(80 * 25 * 2, 0);
	screen[(0 + 80 * 24) * 2] = 'L'; // last row, first column
	boot::vidmem = screen.data();
	boot::vidport = 0x3b4;
	bp.screen_info.orig_x = 78;
	bp.screen_info.orig_y = 24;
	boot::putstr("xyz");

	// "xy" filled the last row, which then scrolled up by one; "z" opens the
	// new last row.
	EXPECT_EQ('L', screen[(0 + 80 * 23) * 2]);
	EXPECT_EQ('x', screen[(78 + 80 * 23) * 2]);
	EXPECT_EQ('y', screen[(79 + 80 * 23) * 2]);
	EXPECT_EQ('z', screen[(0 + 80 * 24) * 2]);
	EXPECT_EQ(' ', screen[(1 + 80 * 24) * 2]);
	EXPECT_EQ(1, bp.screen_info.orig_x);
	EXPECT_EQ(24, bp.screen_info.orig_y);

	u32 pos = (1 + 80 * 24) * 2;
	std::vector<std::pair<u16, u8>> expect = {
		{ 0x3b4, 14 }, { 0x3b5, (u8)(pos >> 9) }, { 0x3b4, 15 }, { 0x3b5, (u8)(pos >> 1) },
	};
	EXPECT_EQ(expect, uart.crt);

	// A cursor the loader left outside the screen stays inside video memory.
	bp.screen_info.orig_x = 200;
	bp.screen_info.orig_y = 90;
	boot::putstr("\n");
	EXPECT_EQ(0, bp.screen_info.orig_x);
	EXPECT_EQ(24, bp.screen_info.orig_y);
}

TEST(boot32_numbers, strict_and_lenient_parsing)
{
	struct {
		const char *s;
		unsigned base;
		int ret;
		unsigned long long value;
	} strict[] = {
		{ "10", 0, 0, 10 },
		{ "0x1F", 0, 0, 31 },
		{ "010", 0, 0, 8 },
		{ "0", 0, 0, 0 },
		{ "+7", 10, 0, 7 },
		{ "ff", 16, 0, 255 },
		{ "0xff", 16, 0, 255 },
		{ "42\n", 10, 0, 42 },
		{ "42\n\n", 10, -22, 0 },
		{ "", 10, -22, 0 },
		{ "\n", 10, -22, 0 },
		{ "12a", 10, -22, 0 },
		{ "0x", 0, -22, 0 },
		{ "-1", 10, -22, 0 },
		{ "18446744073709551615", 10, 0, 18446744073709551615ULL },
		{ "18446744073709551616", 10, -34, 0 },
		{ "0x10000000000000000", 0, -34, 0 },
	};
	for (const auto &c : strict) {
		unsigned long long v = 0;
		EXPECT_EQ(c.ret, boot::kstrtoull(c.s, c.base, &v)) << c.s;
		if (!c.ret) {
			EXPECT_EQ(c.value, v) << c.s;
		}
	}

	unsigned long ul;
	EXPECT_EQ(0, boot::kstrtoul("4294967295", 10, &ul));
	EXPECT_EQ(4294967295UL, ul);
	EXPECT_EQ(-34, boot::kstrtoul("4294967296", 10, &ul));

	char *end;
	EXPECT_EQ(0x1fULL, boot::simple_strtoull("0x1fz", &end, 0));
	EXPECT_EQ('z', *end);
	EXPECT_EQ(-12, boot::simple_strtoll("-12,", &end, 0));
	EXPECT_EQ(',', *end);
	EXPECT_EQ(0ULL, boot::simple_strtoull("z", &end, 0));
	EXPECT_EQ('z', *end);
	EXPECT_EQ(123, boot::atoi("123abc"));
}
