// The EFI stub's text paths: console output with levels, the formatter's
// UTF-16 strings, the options it reads from the command line, and the
// command line it makes from the UEFI load options.
#include "efi_fake.h"

using fw::firmware_test;

namespace {

class efi_console : public firmware_test {};

TEST_F(efi_console, levels_prefixes_and_quiet)
{
	static const struct {
		int loglevel;
		const char *msg;
		const char *shown;
	} cases[] = {
		{ 7, STUB_ERR "ERROR: broken\n", "EFI stub: ERROR: broken\r\n" },
		{ 7, STUB_WARNING "WARNING: odd\n", "EFI stub: WARNING: odd\r\n" },
		{ 7, STUB_INFO "fine\n", "EFI stub: fine\r\n" },
		{ 7, STUB_DEBUG "chatty\n", "" },
		{ 10, STUB_DEBUG "chatty\n", "EFI stub: chatty\r\n" },
		{ 4, STUB_ERR "ERROR: broken\n", "EFI stub: ERROR: broken\r\n" },
		{ 4, STUB_WARNING "WARNING: odd\n", "" },
		{ 4, "plain\n", "plain\r\n" },
		{ 0, STUB_CONT "more\n", "more\r\n" },
	};
	for (const auto &c : cases) {
		fw_state.console.clear();
		stub_opts.loglevel = c.loglevel;
		stub_printk(c.msg);
		EXPECT_EQ(c.shown, fw_state.printed()) << c.msg << " at " << c.loglevel;
	}
}

TEST_F(efi_console, long_message_is_cut_and_marked)
{
	std::string word(300, 'x');
	EXPECT_EQ(-1, stub_printk(STUB_INFO "%s\n", word.c_str()));
	std::string out = fw_state.printed();
	std::string expect = "EFI stub: " + std::string(255 - 10, 'x') + "[Message truncated]\r\n";
	EXPECT_EQ(expect, out);
	fw_state.console.clear();
	EXPECT_EQ(10 + 3, stub_printk(STUB_INFO "abc"));
}

TEST_F(efi_console, utf8_becomes_utf16_and_bad_bytes_stand_for_themselves)
{
	static const struct {
		const char *in;
		std::u16string out;
	} cases[] = {
		{ "a\nb", u"a\r\nb" },
		{ "\xc3\xa9", u"\u00e9" },
		{ "\xe2\x82\xac", u"\u20ac" },
		{ "\xf0\x9f\x98\x80", u"\xd83d\xde00" },
		{ "\xc0\xaf", u"\u00c0\u00af" },                 // overlong
		{ "\xed\xa0\x80", u"\u00ed\u00a0\u0080" },       // a surrogate
		{ "\xe2\x82", u"\u00e2\u0082" },                 // cut short
		{ "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080" }, // beyond U+10FFFF
		{ "\x80z", u"\u0080z" },
	};
	for (const auto &c : cases) {
		fw_state.console.clear();
		stub_puts(c.in);
		EXPECT_EQ(c.out, fw_state.console) << c.in;
	}
}

TEST_F(efi_console, long_text_is_flushed_in_pieces)
{
	std::string text;
	for (int i = 0; i < 100; i++)
		text += "line " + std::to_string(i) + "\n\xf0\x9f\x98\x80";
	stub_puts(text.c_str());
	EXPECT_GT(fw_state.output_calls.size(), 1u);
	for (size_t n : fw_state.output_calls)
		EXPECT_LE(n, 128u);
	std::string expect;
	for (char c : text)
		expect += c == '\n' ? std::string("\r\n") : std::string(1, c);
	EXPECT_EQ(expect, fw_state.printed());
}

TEST_F(efi_console, wide_strings_in_the_formatter)
{
	static const struct {
		const char *fmt;
		const char16_t *arg;
		int prec;
		const char *out;
	} cases[] = {
		{ "[%ls]", u"plain", -1, "[plain]" },
		{ "[%ls]", nullptr, -1, "[(null)]" },
		{ "[%8ls]", u"ab", -1, "[      ab]" },
		{ "[%.*ls]", u"\u00e9\u20ac", 4, "[\xc3\xa9]" },           // the euro does not fit
		{ "[%.*ls]", u"\u00e9\u20ac", 5, "[\xc3\xa9\xe2\x82\xac]" },
		{ "[%.*ls]", u"a\xd83d\xde00", 4, "[a]" },                 // never half a pair
		{ "[%.*ls]", u"a\xd83d\xde00", 5, "[a\xf0\x9f\x98\x80]" },
		{ "[%.*ls]", u"\xdc00x", 10, "[\xef\xbf\xbdx]" },          // lone low surrogate
		{ "[%.*ls]", u"\xd800x", 10, "[\xef\xbf\xbdx]" },          // lone high surrogate
	};
	for (const auto &c : cases) {
		char buf[64];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
		if (c.prec >= 0) {
			stub_snprintf(buf, sizeof(buf), c.fmt, c.prec, c.arg);
		} else {
			stub_snprintf(buf, sizeof(buf), c.fmt, c.arg);
		}
#pragma GCC diagnostic pop
		EXPECT_STREQ(c.out, buf) << c.fmt;
	}
}

// ---- Options ------------------------------------------------------------------

TEST_F(efi_console, options_set_the_stub_flags)
{
	static const struct {
		const char *line;
		int loglevel, mem_encrypt;
		bool noinitrd, nochunk, novamap, pci_dma;
	} cases[] = {
		{ "root=/dev/sda quiet", 4, 0, false, false, false, false },
		{ "\"quiet\" noinitrd nokaslr", 4, 0, true, false, false, false },
		{ "noinitrd=1", 7, 0, true, false, false, false },
		{ "-- quiet noinitrd", 7, 0, false, false, false, false },
		{ "a=\"-- x\" quiet", 4, 0, false, false, false, false },
		{ "mem_encrypt=on", 7, 1, false, false, false, false },
		{ "mem_encrypt=off,on", 7, 1, false, false, false, false },
		{ "mem_encrypt=off", 7, -1, false, false, false, false },
		{ "mem_encrypt=onx mem_encrypt", 7, 0, false, false, false, false },
		{ "efi=debug,nochunk", 10, 0, false, true, false, false },
		{ "efi=nochunk efi=novamap", 7, 0, false, false, true, false },
		{ "efi=novamap efi=nochunk", 7, 0, false, true, true, false },
		{ "efi=disable_early_pci_dma", 7, 0, false, false, false, true },
		{ "efi=disable_early_pci_dma,no_disable_early_pci_dma", 7, 0, false, false, false, false },
		{ "efi=nochunky,xdebug", 7, 0, false, false, false, false },
		{ "efi=debug quiet", 4, 0, false, false, false, false },
	};
	for (const auto &c : cases) {
		stub_reset_state();
		stub_systab = &fw_state.st;
		ASSERT_EQ(EFI_SUCCESS, stub_parse_options(c.line)) << c.line;
		EXPECT_EQ(c.loglevel, stub_opts.loglevel) << c.line;
		EXPECT_EQ(c.mem_encrypt, stub_opts.mem_encrypt) << c.line;
		EXPECT_EQ(c.noinitrd, stub_opts.noinitrd) << c.line;
		EXPECT_EQ(c.nochunk, stub_opts.nochunk) << c.line;
		EXPECT_EQ(c.novamap, stub_opts.novamap) << c.line;
		EXPECT_EQ(c.pci_dma, stub_opts.disable_pci_dma) << c.line;
	}
	EXPECT_EQ(0u, live_pools());
}

TEST_F(efi_console, options_without_memory_fail)
{
	fw_state.fail_pool_after = 0;
	EXPECT_EQ(EFI_OUT_OF_RESOURCES, stub_parse_options("quiet"));
	EXPECT_EQ(STUB_LOGLEVEL_DEFAULT, stub_opts.loglevel);
}

TEST_F(efi_console, only_the_first_2047_characters_are_options)
{
	std::string line(2047 - 5, 'x');
	line += " quiet noinitrd";
	ASSERT_EQ(EFI_SUCCESS, stub_parse_options(line.c_str()));
	EXPECT_EQ(STUB_LOGLEVEL_DEFAULT, stub_opts.loglevel) << "\"quiet\" lies past the limit";
	EXPECT_FALSE(stub_opts.noinitrd);
}

TEST_F(efi_console, word_splitter_handles_quotes)
{
	static const struct {
		const char *in, *param, *val, *rest;
	} cases[] = {
		{ "a=b c", "a", "b", "c" },
		{ "a=\"b c\" d", "a", "b c", "d" },
		{ "\"x y\"   z", "x y", nullptr, "z" },
		{ "\"k=v w\" z", "k", "v w", "z" },
		{ "k==v", "k", "=v", "" },
		{ "word\tnext", "word", nullptr, "next" },
	};
	for (const auto &c : cases) {
		std::vector<char> buf(c.in, c.in + strlen(c.in) + 1);
		char *param, *val;
		char *rest = stub_next_arg(buf.data(), &param, &val);
		EXPECT_STREQ(c.param, param) << c.in;
		if (c.val) {
			EXPECT_STREQ(c.val, val) << c.in;
		} else {
			EXPECT_EQ(nullptr, val) << c.in;
		}
		EXPECT_STREQ(c.rest, rest) << c.in;
	}
}

TEST_F(efi_console, graphics_requests)
{
	static const struct {
		const char *value;
		stub_gop_request option;
		u32 mode, width, height;
		int format;
		u8 depth;
	} cases[] = {
		{ "mode=0x10", GOP_REQ_MODE, 16, 0, 0, -1, 0 },
		{ "mode=7,", GOP_REQ_MODE, 7, 0, 0, -1, 0 },
		{ "1024x768", GOP_REQ_RES, 0, 1024, 768, -1, 0 },
		{ "1024x768-rgb", GOP_REQ_RES, 0, 1024, 768, 0, 0 },
		{ "800x600-bgr", GOP_REQ_RES, 0, 800, 600, 1, 0 },
		{ "800x600-24", GOP_REQ_RES, 0, 800, 600, -1, 24 },
		{ "800x600-300", GOP_REQ_RES, 0, 800, 600, -1, 44 },
		{ "auto", GOP_REQ_AUTO, 0, 0, 0, -1, 0 },
		{ "list", GOP_REQ_LIST, 0, 0, 0, -1, 0 },
		{ "bogus,auto", GOP_REQ_AUTO, 0, 0, 0, -1, 0 },
		{ "auto,640x480", GOP_REQ_RES, 0, 640, 480, -1, 0 },
		{ "640x480,bogus", GOP_REQ_RES, 0, 640, 480, -1, 0 },
		{ "mode=5x", GOP_REQ_NONE, 0, 0, 0, -1, 0 },
		{ "800x", GOP_REQ_NONE, 0, 0, 0, -1, 0 },
		{ "800x600-xyz", GOP_REQ_NONE, 0, 0, 0, -1, 0 },
		{ "autox,listy", GOP_REQ_NONE, 0, 0, 0, -1, 0 },
	};
	for (const auto &c : cases) {
		stub_gop_config cfg = {};
		cfg.format = -1;
		std::vector<char> buf(c.value, c.value + strlen(c.value) + 1);
		stub_parse_gop_option(buf.data(), &cfg);
		EXPECT_EQ(c.option, cfg.option) << c.value;
		if (c.option == GOP_REQ_MODE) {
			EXPECT_EQ(c.mode, cfg.mode) << c.value;
		}
		if (c.option == GOP_REQ_RES) {
			EXPECT_EQ(c.width, cfg.width) << c.value;
			EXPECT_EQ(c.height, cfg.height) << c.value;
			EXPECT_EQ(c.format, cfg.format) << c.value;
			EXPECT_EQ(c.depth, cfg.depth) << c.value;
		}
	}

	ASSERT_EQ(EFI_SUCCESS, stub_parse_options("video=efifb:1024x768-rgb video=vesafb:list"));
	EXPECT_EQ(GOP_REQ_RES, stub_opts.gop.option);
	EXPECT_EQ(1024u, stub_opts.gop.width);
}

// ---- Command line from the load options -------------------------------------------

struct image_options {
	efi_loaded_image image = {};
	std::vector<uint8_t> bytes;

	explicit image_options(const std::u16string &s)
	{
		bytes.resize(s.size() * 2);
		memcpy(bytes.data(), s.data(), bytes.size());
		fill();
	}
	explicit image_options(std::vector<uint8_t> b) : bytes(std::move(b)) { fill(); }
	void fill()
	{
		image.load_options = bytes.empty() ? nullptr : bytes.data();
		image.load_options_size = bytes.size();
	}
};

std::string convert(const std::u16string &opts, int *len = nullptr)
{
	image_options io(opts);
	int n = -1;
	char *line = stub_convert_cmdline(&io.image, &n);
	if (!line)
		return "(null)";
	std::string s(line);
	EXPECT_EQ((int)s.size() + 1, n);
	if (len)
		*len = n;
	stub_bs()->free_pool(line);
	return s;
}

TEST_F(efi_console, load_options_become_utf8)
{
	static const struct {
		std::u16string in;
		const char *out;
	} cases[] = {
		{ u"", "" },
		{ u"console=ttyS0 root=/dev/vda", "console=ttyS0 root=/dev/vda" },
		{ u"a\u00e9\u20ac\xd83d\xde00z", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80z" },
		{ std::u16string(u"first\nsecond", 12), "first" },
		{ std::u16string(u"ab\0cd", 5), "ab" },
		{ u"x\xd800", "x" },           // a lone high surrogate at the end
		{ u"x\xd800y", "x\xef\xbf\xbdy" },
		{ u"x\xdc00", "x\xef\xbf\xbd" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.out, convert(c.in)) << fw::utf8(c.in);
	EXPECT_EQ(0u, live_pools());
	EXPECT_EQ("", fw_state.printed());
}

TEST_F(efi_console, odd_sized_and_unaligned_options)
{
	std::vector<uint8_t> raw(1 + 2 * 5 + 1);
	const char16_t *s = u"hello";
	memcpy(raw.data() + 1, s, 10);
	raw[11] = 'Z'; // half a unit: not part of the options
	efi_loaded_image image = {};
	image.load_options = raw.data() + 1;
	image.load_options_size = 11;
	int n;
	char *line = stub_convert_cmdline(&image, &n);
	ASSERT_NE(nullptr, line);
	EXPECT_STREQ("hello", line);
	stub_bs()->free_pool(line);
	EXPECT_EQ(0u, live_pools());
}

TEST_F(efi_console, overlong_command_line_is_cut_at_a_blank)
{
	// No blank at all: nothing is left.
	EXPECT_EQ("", convert(std::u16string(4096, u'a')));
	EXPECT_EQ("EFI stub: ERROR: Command line is too long: truncated to 0 bytes\r\n",
		  fw_state.printed());

	// Words of 9 letters: cut at the last blank below 2048 bytes.
	fw_state.console.clear();
	std::u16string words;
	while (words.size() < 3000)
		words += u"abcdefghi ";
	std::string out = convert(words);
	EXPECT_EQ(2039u, out.size());
	EXPECT_EQ(std::string(fw::utf8(words), 0, 2039), out);

	// A blank inside quotes is no place to cut; 2047 bytes still fit.
	fw_state.console.clear();
	std::u16string quoted = u"a=\"" + std::u16string(2100, u' ') + u"\" b";
	EXPECT_EQ("", convert(quoted));
	std::u16string fits(2047, u'b');
	EXPECT_EQ(fw::utf8(fits), convert(fits));
	// Multi-byte characters count by their UTF-8 size.
	std::u16string wide = u"a " + std::u16string(1023, u'\u00e9');
	EXPECT_EQ("a", convert(wide)); // 2 + 2046 = 2048 bytes: one too many
}

// Builds a load-option descriptor: attributes, file-path-list length, a
// description, the list (a file node and the end node) and optional data.
std::vector<uint8_t> load_option(uint32_t attr, const std::u16string &optional,
				 int fpl_len_delta = 0, uint8_t end_type = 0x7f)
{
	std::vector<uint8_t> b;
	auto put16 = [&](uint16_t v) { b.push_back(v & 0xff); b.push_back(v >> 8); };
	auto put32 = [&](uint32_t v) { put16(v & 0xffff); put16(v >> 16); };
	std::u16string desc = u"Omvek";
	std::u16string path = u"\\EFI\\BOOT\\BOOTIA32.EFI";
	uint16_t file_node = 4 + 2 * (path.size() + 1);
	put32(attr);
	put16(file_node + 4 + fpl_len_delta);
	for (char16_t c : desc)
		put16(c);
	put16(0);
	b.push_back(4);
	b.push_back(4);
	put16(file_node);
	for (char16_t c : path)
		put16(c);
	put16(0);
	b.push_back(end_type);
	b.push_back(0xff);
	put16(4);
	for (char16_t c : optional)
		put16(c);
	return b;
}

TEST_F(efi_console, load_option_descriptor_is_repaired)
{
	static const char warnings[] =
		"EFI stub: WARNING: [Firmware Bug]: LoadOptions is an EFI_LOAD_OPTION descriptor\r\n"
		"EFI stub: WARNING: [Firmware Bug]: Using OptionalData as a workaround\r\n";
	image_options good(load_option(1, u"root=/dev/vda quiet"));
	int n;
	char *line = stub_convert_cmdline(&good.image, &n);
	ASSERT_NE(nullptr, line);
	EXPECT_STREQ("root=/dev/vda quiet", line);
	EXPECT_EQ(warnings, fw_state.printed());
	stub_bs()->free_pool(line);

	// Warned once per boot.
	image_options again(load_option(0x109, u"x"));
	line = stub_convert_cmdline(&again.image, &n);
	EXPECT_STREQ("x", line);
	EXPECT_EQ(warnings, fw_state.printed());
	stub_bs()->free_pool(line);

	// Not a descriptor: taken as it is.
	static const struct {
		const char *what;
		std::vector<uint8_t> bytes;
	} plain[] = {
		{ "unknown attribute", load_option(0x2, u"x") },
		{ "list length too long", load_option(1, u"x", 2) },
		{ "list length too short", load_option(1, u"x", -2) },
		{ "end node of another kind", load_option(1, u"x", 0, 0x01) },
	};
	for (const auto &p : plain) {
		image_options io(p.bytes);
		const void *opts = io.image.load_options;
		u32 size = io.image.load_options_size;
		stub_apply_loadopt_quirk(&opts, &size);
		EXPECT_EQ(io.bytes.data(), opts) << p.what;
		EXPECT_EQ(io.bytes.size(), size) << p.what;
	}
	EXPECT_EQ(0u, live_pools());
}

// A TPM that records what it was asked to measure.
struct fake_tcg2 {
	efi_tcg2_protocol proto = {};
	std::vector<std::vector<uint8_t>> events;
	std::vector<std::pair<uint64_t, uint64_t>> data;
	efi_status answer = EFI_SUCCESS;
};
fake_tcg2 *tcg2;

efi_status hash_log_extend(efi_tcg2_protocol *, u64 flags, efi_physical_addr_t addr, u64 len,
			   void *event)
{
	EXPECT_EQ(0u, flags);
	u32 size;
	memcpy(&size, event, 4);
	tcg2->events.emplace_back((uint8_t *)event, (uint8_t *)event + size);
	tcg2->data.push_back({ addr, len });
	return tcg2->answer;
}

TEST_F(efi_console, load_options_are_measured)
{
	fake_tcg2 t;
	tcg2 = &t;
	t.proto.hash_log_extend_event = hash_log_extend;
	fw_state.add_protocol((efi_handle)0x77, TCG2_PROTOCOL_GUID, &t.proto);

	image_options io(std::u16string(u"quiet"));
	EXPECT_EQ("quiet", convert(u"quiet"));
	ASSERT_EQ(1u, t.events.size());
	const std::vector<uint8_t> &e = t.events[0];
	static const uint8_t header[] = {
		52, 0, 0, 0,            // size: 26 + 26
		14, 0, 0, 0, 1, 0,      // header size, version
		9, 0, 0, 0, 6, 0, 0, 0, // PCR 9, tagged event
		0xed, 0x22, 0x3b, 0x8f, // event id
		26, 0, 0, 0,
	};
	ASSERT_EQ(52u, e.size());
	EXPECT_EQ(0, memcmp(header, e.data(), sizeof(header)));
	EXPECT_EQ(0, memcmp("LOADED_IMAGE::LoadOptions", e.data() + 26, 26));
	EXPECT_EQ(10u, t.data[0].second);

	// A failing TPM is reported and the command line still made.
	t.answer = EFI_DEVICE_ERROR;
	EXPECT_EQ("x", convert(u"x"));
	EXPECT_EQ("EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\r\n",
		  fw_state.printed());
	EXPECT_EQ(0u, live_pools());
}

} // namespace
