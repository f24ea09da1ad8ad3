// Loading kernbody: ELF segment placement, the relocation walk and the
// heap that both draw on.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot_test_support.h"

#include "arch/x86/boot/compressed/heap.cc"
#include "arch/x86/boot/compressed/elf.cc"
#include "arch/x86/boot/compressed/relocate.cc"

namespace {

std::string printed;

std::vector<u8> heap_area(0x10000);

void reset_heaps(size_t boot_size = 0x10000)
{
	boot::heap_init(&boot::boot_heap, (uintptr_t)heap_area.data(), boot_size);
	boot::heap_init(&boot::big_heap, 0, 0);
	boot::big_heap.end = 0;
	printed.clear();
}

} // namespace

void boot::putstr(const char *s)
{
	printed += s;
}

// ---- Heap -------------------------------------------------------------------

TEST(boot32_heap, bump_allocation_rounds_counts_and_resets)
{
	alignas(8) static u8 area[64];
	boot::heap_region h;
	boot::heap_init(&h, (uintptr_t)area, sizeof(area));

	u8 *a = (u8 *)boot::heap_alloc(&h, 3);
	u8 *b = (u8 *)boot::heap_alloc(&h, 5);
	ASSERT_EQ(area, a);
	EXPECT_EQ(area + 8, b) << "blocks start on 8-byte boundaries";
	EXPECT_EQ(2, h.count);

	// 16 bytes used; a block reaching the end exactly fails, one byte less fits.
	EXPECT_EQ(nullptr, boot::heap_alloc(&h, 48));
	u8 *c = (u8 *)boot::heap_alloc(&h, 47);
	EXPECT_EQ(area + 16, c);
	EXPECT_EQ(nullptr, boot::heap_alloc(&h, 0));
	EXPECT_EQ(nullptr, boot::heap_alloc(&h, (size_t)-8)) << "negative size";

	boot::heap_free(&h, a);
	boot::heap_free(&h, b);
	EXPECT_EQ(area + 16 + 47, (u8 *)h.ptr) << "space is reused only when all blocks are freed";
	boot::heap_free(&h, c);
	EXPECT_EQ(0, h.count);
	EXPECT_EQ(area, boot::heap_alloc(&h, 8));
	boot::heap_free(&h, nullptr);
	boot::heap_free(&h, nullptr);
	EXPECT_EQ(0, h.count);
	boot::heap_free(&h, nullptr);
	EXPECT_EQ(0, h.count) << "an extra free does not drive the count negative";
}

TEST(boot32_heap, big_blocks_go_to_the_big_region)
{
	static std::vector<u8> big(1 << 20);
	reset_heaps(0x1000);
	boot::heap_init(&boot::big_heap, (uintptr_t)big.data(), big.size());

	void *small = boot::malloc(100);
	void *large = boot::malloc(0x40000);
	void *spill = boot::malloc(0x1000); // boot heap has no room left for it
	EXPECT_TRUE(boot::heap_owns(&boot::boot_heap, small));
	EXPECT_TRUE(boot::heap_owns(&boot::big_heap, large));
	EXPECT_TRUE(boot::heap_owns(&boot::big_heap, spill));
	EXPECT_EQ(nullptr, boot::malloc(2 << 20));

	boot::free(large);
	boot::free(spill);
	EXPECT_EQ(0, boot::big_heap.count);
	EXPECT_EQ(1, boot::boot_heap.count);
	boot::free(small);
	EXPECT_EQ(0, boot::boot_heap.count);
}

// ---- ELF loading -------------------------------------------------------------

namespace {

constexpr u32 load = 0x1000000;

struct phdr_desc {
	u32 type, offset, dest, filesz;
};

u8 pattern(u32 i)
{
	return (u8)(i * 7 + 3);
}

void put32(std::vector<u8> &b, size_t off, u32 v)
{
	memcpy(&b[off], &v, 4);
}

void put16(std::vector<u8> &b, size_t off, u16 v)
{
	memcpy(&b[off], &v, 2);
}

// An ELF file of `size` bytes filled with a position pattern, with the
// given program headers right after the ELF header.
std::vector<u8> make_elf(u32 size, u32 entry, const std::vector<phdr_desc> &phdrs)
{
	std::vector<u8> b(size);
	for (u32 i = 0; i < size; i++)
		b[i] = pattern(i);
	memset(b.data(), 0, 52 + 32 * phdrs.size());
	memcpy(b.data(), "\x7f" "ELF\x01\x01\x01", 7);
	put16(b, 16, 2);       // executable
	put16(b, 18, 3);       // i386
	put32(b, 20, 1);
	put32(b, 24, entry);
	put32(b, 28, 52);      // program headers
	put16(b, 40, 52);
	put16(b, 42, 32);
	put16(b, 44, (u16)phdrs.size());
	for (size_t i = 0; i < phdrs.size(); i++) {
		size_t o = 52 + 32 * i;
		put32(b, o + 0, phdrs[i].type);
		put32(b, o + 4, phdrs[i].offset);
		put32(b, o + 8, phdrs[i].dest + load + __PAGE_OFFSET);
		put32(b, o + 12, phdrs[i].dest + load);
		put32(b, o + 16, phdrs[i].filesz);
		put32(b, o + 20, phdrs[i].filesz);
	}
	return b;
}

std::string load_error(std::vector<u8> &file, u32 room)
{
	file.resize(std::max<size_t>(file.size(), room));
	try {
		boot::parse_elf(file.data(), file.size(), room);
	} catch (const boot_error &e) {
		return e.what();
	}
	return "";
}

} // namespace

// Segments move in header order: B lands above its own source (an
// overlapping move upwards), A below its own (overlapping downwards), and C
// overwrites B's source area, which is correct only because B came first.
TEST(boot32_elf, segments_move_in_header_order)
{
	reset_heaps();
	std::vector<phdr_desc> ph = {
		{ 1, 0x1000, 0x1100, 0x300 }, // B
		{ 4, 0x0000, 0x9000, 0x100 }, // not loadable: ignored
		{ 1, 0x0800, 0x0600, 0x400 }, // A
		{ 1, 0x1400, 0x1000, 0x100 }, // C
	};
	std::vector<u8> file = make_elf(0x1600, load + 0x640, ph);
	std::vector<u8> orig = file;

	EXPECT_EQ(0x640u, boot::parse_elf(file.data(), file.size(), file.size()));
	EXPECT_EQ("Parsing ELF... ", printed);
	for (const auto &p : { ph[0], ph[2], ph[3] })
		for (u32 k = 0; k < p.filesz; k++)
			ASSERT_EQ(orig[p.offset + k], file[p.dest + k])
				<< "segment at 0x" << std::hex << p.dest << " byte 0x" << k;
	EXPECT_EQ(0, boot::boot_heap.count) << "program-header copy freed";
}

TEST(boot32_elf, malformed_files_are_rejected)
{
	const std::string invalid = "Kernel is not a valid ELF file";
	struct {
		const char *what;
		std::vector<phdr_desc> ph;
		u32 entry;
		void (*damage)(std::vector<u8> &);
		std::string error;
	} cases[] = {
		{ "bad magic", {}, load, [](std::vector<u8> &b) { b[1] = 'e'; }, invalid },
		{ "program headers past the data", {}, load,
		  [](std::vector<u8> &b) { put32(b, 28, 0x7fff0); put16(b, 44, 1); }, invalid },
		{ "odd program-header size", { { 1, 0x100, 0, 0x10 } }, load,
		  [](std::vector<u8> &b) { put16(b, 42, 40); }, invalid },
		{ "segment source past the data", { { 1, 0x1f00, 0, 0x200 } }, load, nullptr, invalid },
		{ "segment beyond the room", { { 1, 0x100, 0x1f80, 0x100 } }, load, nullptr, invalid },
		{ "segment below the load address", { { 1, 0x100, 0, 0x10 } }, load,
		  [](std::vector<u8> &b) { put32(b, 52 + 12, load - 0x1000); }, invalid },
		{ "entry outside the kernel", { { 1, 0x100, 0, 0x10 } }, load - 4, nullptr, invalid },
	};
	for (auto &c : cases) {
		reset_heaps();
		std::vector<u8> file = make_elf(0x2000, c.entry, c.ph);
		if (c.damage)
			c.damage(file);
		EXPECT_EQ(c.error, load_error(file, 0x2000)) << c.what;
	}

	// The program-header copy needs heap space.
	reset_heaps(64);
	std::vector<u8> file = make_elf(0x2000, load, { { 1, 0x100, 0, 0x10 }, { 1, 0x200, 0x10, 0x10 },
							 { 1, 0x300, 0x20, 0x10 } });
	EXPECT_EQ("Failed to allocate space for phdrs", load_error(file, 0x2000));
}

// ---- Relocation ---------------------------------------------------------------

namespace {

constexpr u32 kernel_size = 0x2000;
constexpr u32 span = 0x1ff0;
constexpr u32 virt = __PAGE_OFFSET + LOAD_PHYSICAL_ADDR;

// kernbody image of kernel_size bytes followed by the table: a 0 word and
// the virtual addresses of the fields.
std::vector<u8> make_relocatable(const std::vector<u32> &field_offsets, bool terminated = true)
{
	std::vector<u8> b(kernel_size);
	for (u32 i = 0; i < kernel_size; i++)
		b[i] = pattern(i);
	for (u32 off : field_offsets)
		if (off + 4 <= kernel_size)
			put32(b, off, virt + off * 3); // an address inside the kernel
	if (terminated)
		b.insert(b.end(), 4, 0);
	for (u32 off : field_offsets) {
		b.resize(b.size() + 4);
		put32(b, b.size() - 4, virt + off);
	}
	return b;
}

std::string reloc_error(std::vector<u8> &b, u32 phys)
{
	try {
		boot::handle_relocations(b.data(), phys, b.size(), span);
	} catch (const boot_error &e) {
		return e.what();
	}
	return "";
}

} // namespace

TEST(boot32_relocs, at_link_address_nothing_is_walked)
{
	reset_heaps();
	// A table that would fail if it were walked.
	std::vector<u8> b = make_relocatable({ 0x10, span + 0x100 }, false);
	std::vector<u8> orig = b;
	EXPECT_EQ("", reloc_error(b, load));
	EXPECT_EQ("No relocation needed... ", printed);
	EXPECT_EQ(orig, b);
}

TEST(boot32_relocs, every_listed_field_grows_by_the_delta)
{
	reset_heaps();
	std::vector<u32> fields = { 0x10, 0x103, 0x800, span }; // unaligned and last allowed
	std::vector<u8> b = make_relocatable(fields);
	std::vector<u8> expect = b;
	for (u32 off : fields) {
		u32 v;
		memcpy(&v, &expect[off], 4);
		put32(expect, off, v + 0x1000000);
	}
	EXPECT_EQ("", reloc_error(b, 0x2000000));
	EXPECT_EQ("Performing relocations... ", printed);
	EXPECT_EQ(expect, b);

	// Loaded below the link address the delta wraps around.
	std::vector<u8> c = make_relocatable({ 0x10 });
	EXPECT_EQ("", reloc_error(c, 0x800000));
	u32 v;
	memcpy(&v, &c[0x10], 4);
	EXPECT_EQ(virt + 0x30 - 0x800000, v);
}

TEST(boot32_relocs, fields_outside_the_kernel_halt)
{
	const std::string outside = "32-bit relocation outside of kernel!\n";
	struct {
		const char *what;
		std::vector<u8> table;
		std::string error;
	} cases[] = {
		{ "past the initialised data", make_relocatable({ 0x10, span + 1 }), outside },
		{ "below the kernel", make_relocatable({ 0x10 }), outside },
		{ "no end marker", std::vector<u8>(8), "Relocation table has no end marker" },
	};
	// "below the kernel": the field's address lies 4 bytes before _text.
	put32(cases[1].table, cases[1].table.size() - 4, virt - 4);
	// "no end marker": two valid words and then the start of the data.
	put32(cases[2].table, 0, virt + 4);
	put32(cases[2].table, 4, virt + 4);
	for (auto &c : cases) {
		reset_heaps();
		EXPECT_EQ(c.error, reloc_error(c.table, 0x2000000)) << c.what;
	}
}
