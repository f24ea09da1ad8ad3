#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <omvek/buildid.h>
#include <omvek/errno.h>

#include "guarded_buffer.h"

namespace {

void put32(std::string &s, uint32_t v)
{
	for (int i = 0; i < 4; i++)
		s += (char)(v >> (8 * i));
}

// One ELF note with its padding.
std::string note(uint32_t type, const std::string &name, const std::string &desc,
		 uint32_t namesz = ~0u, uint32_t descsz = ~0u)
{
	std::string n;
	put32(n, namesz == ~0u ? (uint32_t)name.size() : namesz);
	put32(n, descsz == ~0u ? (uint32_t)desc.size() : descsz);
	put32(n, type);
	n += name;
	while (n.size() % 4)
		n += '\0';
	n += desc;
	while (n.size() % 4)
		n += '\0';
	return n;
}

const std::string gnu("GNU", 4);
const std::string id20 = "0123456789abcdefghij";

int parse(const std::string &area, unsigned char *out)
{
	host::guarded_buffer buf(area.data(), area.size());
	return build_id_parse_buf(buf.data(), out, (uint32_t)area.size());
}

} // namespace

TEST(buildid, note_scan)
{
	struct {
		const char *what;
		std::string area;
		int res;
		std::string id;
	} cases[] = {
		{"plain", note(3, gnu, id20), 0, id20},
		{"short id is zero-padded", note(3, gnu, "12345678"), 0, "12345678"},
		{"after another note", note(1, gnu, "abcdefghijklmnop") + note(3, gnu, "xyz"), 0, "xyz"},
		{"first of two ids", note(3, gnu, "one") + note(3, gnu, "two"), 0, "one"},
		{"id too long", note(3, gnu, id20 + "k"), -EINVAL, ""},
		{"empty id", note(3, gnu, ""), -EINVAL, ""},
		{"other owner", note(3, std::string("GNX", 4), id20), -EINVAL, ""},
		{"owner without NUL", note(3, "GNUX", id20), -EINVAL, ""},
		{"other type", note(4, gnu, id20), -EINVAL, ""},
		{"descriptor past the area", note(3, gnu, id20).substr(0, 30), -EINVAL, ""},
		{"descriptor size past the area", note(3, gnu, "abcd", ~0u, 8), -EINVAL, ""},
		{"name size wraps", note(1, gnu, "", 0xfffffffd) + note(3, gnu, id20), -EINVAL, ""},
		{"descriptor size wraps", note(1, gnu, "", ~0u, 0xfffffffc) + note(3, gnu, id20), -EINVAL, ""},
		{"header only", note(3, "", "").substr(0, 12), -EINVAL, ""},
		{"nothing", "", -EINVAL, ""},
	};
	for (auto &c : cases) {
		unsigned char out[BUILD_ID_SIZE_MAX];
		memset(out, 0xee, sizeof(out));
		EXPECT_EQ(c.res, parse(c.area, out)) << c.what;
		if (c.res == 0) {
			std::string want = c.id + std::string(BUILD_ID_SIZE_MAX - c.id.size(), '\0');
			EXPECT_EQ(want, std::string((char *)out, sizeof(out))) << c.what;
		}
	}
}

TEST(buildid, random_note_areas_stay_in_bounds)
{
	std::mt19937 rng(99);
	std::string base = note(1, gnu, "abcdefgh") + note(3, gnu, id20);
	for (int round = 0; round < 5000; round++) {
		std::string a = base.substr(0, rng() % (base.size() + 1));
		for (int h = rng() % 4; h > 0 && !a.empty(); h--)
			a[rng() % a.size()] = (char)(rng() % 4 == 0 ? 0xff : rng() % 24);
		unsigned char out[BUILD_ID_SIZE_MAX];
		int r = parse(a, out);
		ASSERT_TRUE(r == 0 || r == -EINVAL);
	}
}

namespace {

// A first page of an ELF file with program headers right after the ELF
// header and a note segment at the given offset.
struct elf_page {
	std::vector<uint8_t> page = std::vector<uint8_t>(4096, 0);

	template <typename T> void put(size_t off, T v) { memcpy(page.data() + off, &v, sizeof(v)); }

	elf_page(int cls, uint16_t type, uint16_t phnum, uint32_t note_off, uint32_t note_size,
		 uint32_t phoff = 0)
	{
		memcpy(page.data(), "\177ELF", 4);
		page[4] = (uint8_t)cls;
		put<uint16_t>(16, type);
		size_t ehsize = cls == 2 ? 64 : 52, phsize = cls == 2 ? 56 : 32;
		if (!phoff)
			phoff = ehsize;
		if (cls == 2) {
			put<uint64_t>(32, phoff);
			put<uint16_t>(56, phnum);
		} else {
			put<uint32_t>(28, phoff);
			put<uint16_t>(44, phnum);
		}
		// Program header 0 loads, the last one is the note segment.
		for (unsigned i = 0; i < phnum && ehsize + (i + 1) * phsize <= 4096; i++) {
			size_t ph = ehsize + i * phsize;
			bool is_note = i == phnum - 1u;
			put<uint32_t>(ph, is_note ? 4 : 1);
			if (cls == 2) {
				put<uint64_t>(ph + 8, is_note ? note_off | 0x100000000ull : 0);
				put<uint64_t>(ph + 32, is_note ? note_size : 0);
			} else {
				put<uint32_t>(ph + 4, is_note ? note_off : 0);
				put<uint32_t>(ph + 16, is_note ? note_size : 0);
			}
		}
	}
	void notes_at(size_t off, const std::string &n)
	{
		if (off + n.size() <= page.size())
			memcpy(page.data() + off, n.data(), n.size());
	}
};

} // namespace

TEST(buildid, elf_page_checks)
{
	std::string notes = note(1, gnu, "abcdefghijklmnop") + note(3, gnu, id20);
	uint32_t nsz = (uint32_t)notes.size();
	struct {
		const char *what;
		elf_page p;
		int res;
	} cases[] = {
		{"32-bit executable", elf_page(1, 2, 2, 0x200, nsz), 0},
		{"32-bit shared object", elf_page(1, 3, 1, 0x200, nsz), 0},
		{"64-bit executable", elf_page(2, 2, 3, 0x200, nsz), 0},
		{"relocatable", elf_page(1, 1, 2, 0x200, nsz), -EINVAL},
		{"core file", elf_page(2, 4, 2, 0x200, nsz), -EINVAL},
		{"no program headers", elf_page(1, 2, 0, 0x200, nsz), -EINVAL},
		{"127 32-bit headers", elf_page(1, 2, 127, 0x200, nsz), -EINVAL},
		{"73 64-bit headers", elf_page(2, 2, 73, 0x200, nsz), -EINVAL},
		{"headers elsewhere", elf_page(1, 2, 2, 0x200, nsz, 0x100), -EINVAL},
		{"notes run off the page", elf_page(1, 2, 2, 4096 - 40, nsz), -EINVAL},
		{"notes offset past the page", elf_page(1, 2, 2, 0xffffff00, nsz), -EINVAL},
		{"notes size wraps", elf_page(1, 2, 2, 0x200, 0xfffffff0), -EINVAL},
		{"unknown class", elf_page(3, 2, 2, 0x200, nsz), -EINVAL},
	};
	for (auto &c : cases) {
		c.p.notes_at(0x200, notes);
		c.p.notes_at(4096 - 40, notes);
		host::guarded_buffer buf(c.p.page.data(), 4096);
		unsigned char out[BUILD_ID_SIZE_MAX] = {};
		uint32_t size = 0;
		EXPECT_EQ(c.res, __build_id_parse_page(buf.data(), out, &size)) << c.what;
		if (c.res == 0) {
			EXPECT_EQ(20u, size) << c.what;
			EXPECT_EQ(id20, std::string((char *)out, 20)) << c.what;
		}
	}
	// Not ELF at all.
	host::guarded_buffer zero(4096);
	unsigned char out[BUILD_ID_SIZE_MAX];
	uint32_t size;
	EXPECT_EQ(-EINVAL, __build_id_parse_page(zero.data(), out, &size));
}

TEST(buildid, own_executable)
{
	std::ifstream in(std::string(BINARY_DIR) + "/host-tests/host_buildid_test", std::ios::binary);
	ASSERT_TRUE(in.good());
	std::vector<uint8_t> file(std::istreambuf_iterator<char>(in), {});
	ASSERT_GE(file.size(), 4096u);

	// The linker's note, found by its plain byte pattern.
	const uint8_t pattern[] = {4, 0, 0, 0, 20, 0, 0, 0, 3, 0, 0, 0, 'G', 'N', 'U', 0};
	auto at = std::search(file.begin(), file.begin() + 4096, std::begin(pattern), std::end(pattern));
	if (at == file.begin() + 4096)
		GTEST_SKIP() << "test program linked without a build id";
	std::string want((char *)&*(at + 16), 20);

	host::guarded_buffer page(file.data(), 4096);
	unsigned char out[BUILD_ID_SIZE_MAX];
	uint32_t size = 0;
	ASSERT_EQ(0, __build_id_parse_page(page.data(), out, &size));
	EXPECT_EQ(20u, size);
	EXPECT_EQ(want, std::string((char *)out, 20));
}
