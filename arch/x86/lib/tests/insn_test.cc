// The instruction decoder: its behaviour case by case, and a differential
// test against objdump over random instruction streams of 16-, 32- and
// 64-bit code (fixtures made at build time by insn_fixture_gen).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "guarded_buffer.h"

#include <omvek/errno.h>
#include <asm/insn.h>
#include <asm/insn-eval.h>

// A stand-in descriptor table for the operand-evaluation code.
static uint64_t test_gdt[32];

// User-memory copies of the operand-evaluation code; the 16-bit decode
// below never fetches, so these only satisfy the link.
unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

bool insn_get_gdt_descriptor(u16 sel, u64 *desc)
{
	if ((sel >> 3) >= 32)
		return false;
	*desc = test_gdt[sel >> 3];
	return true;
}

// ---- Decoder behaviour ------------------------------------------------------

namespace {

std::string hex_bytes(const uint8_t *p, int n)
{
	std::string s;
	char b[4];
	for (int i = 0; i < n; i++) {
		snprintf(b, sizeof(b), "%02x ", p[i]);
		s += b;
	}
	return s;
}

std::vector<uint8_t> bytes_of(std::initializer_list<int> l)
{
	std::vector<uint8_t> v;
	for (int b : l)
		v.push_back((uint8_t)b);
	return v;
}

// Decode from a buffer that ends at an inaccessible page, so that any read
// past the given length faults.
int decode_guarded(const std::vector<uint8_t> &b, struct insn *insn, insn_mode mode = INSN_MODE_32,
		   int len = -1)
{
	static host::guarded_buffer *buf;
	delete buf;
	buf = new host::guarded_buffer(b.data(), b.size());
	return insn_decode(insn, buf->data(), len < 0 ? (int)b.size() : len, mode);
}

struct layout_case {
	const char *what;
	std::vector<uint8_t> bytes;
	insn_mode mode;
	int length;
	int prefixes;   // prefix byte count
	int opcode;     // opcode byte count
	int modrm, sib; // byte counts
	int disp;       // displacement byte count
	int imm, imm2;  // immediate byte counts
	int opnd, addr; // operand and address size
};

const layout_case layout_cases[] = {
	{"nop", bytes_of({0x90}), INSN_MODE_32, 1, 0, 1, 0, 0, 0, 0, 0, 4, 4},
	{"66 66 90: a repeated prefix toggles once", bytes_of({0x66, 0x66, 0x90}), INSN_MODE_32, 3, 2, 1, 0, 0,
	 0, 0, 0, 2, 4},
	{"67 with mod 0 rm 6: 16-bit displacement", bytes_of({0x67, 0x8b, 0x06, 0x34, 0x12}), INSN_MODE_32, 5,
	 1, 1, 1, 0, 2, 0, 0, 4, 2},
	{"SIB with base 5 and mod 0: 32-bit displacement", bytes_of({0x8b, 0x04, 0x25, 1, 2, 3, 4}),
	 INSN_MODE_32, 7, 0, 1, 1, 1, 4, 0, 0, 4, 4},
	{"mod 1: one displacement byte", bytes_of({0x89, 0x44, 0x24, 0x08}), INSN_MODE_32, 4, 0, 1, 1, 1, 1, 0,
	 0, 4, 4},
	{"F6 /0 tests with a byte", bytes_of({0xf6, 0xc1, 0x80}), INSN_MODE_32, 3, 0, 1, 1, 0, 0, 1, 0, 4, 4},
	{"F6 /2 has no immediate", bytes_of({0xf6, 0xd1}), INSN_MODE_32, 2, 0, 1, 1, 0, 0, 0, 0, 4, 4},
	{"66 F7 /0: a word immediate", bytes_of({0x66, 0xf7, 0xc1, 1, 2}), INSN_MODE_32, 5, 1, 1, 1, 0, 0, 2, 0,
	 2, 4},
	{"call far: offset and selector", bytes_of({0x9a, 1, 2, 3, 4, 5, 6}), INSN_MODE_32, 7, 0, 1, 0, 0, 0, 4,
	 2, 4, 4},
	{"66 call far: 16-bit offset", bytes_of({0x66, 0x9a, 1, 2, 5, 6}), INSN_MODE_32, 6, 1, 1, 0, 0, 0, 2, 2,
	 2, 4},
	{"enter: word and byte", bytes_of({0xc8, 0x10, 0x00, 0x01}), INSN_MODE_32, 4, 0, 1, 0, 0, 0, 2, 1, 4, 4},
	{"mov moffs with 67", bytes_of({0x67, 0xa1, 0x34, 0x12}), INSN_MODE_32, 4, 1, 1, 0, 0, 0, 2, 0, 4, 2},
	{"mov to CR0 reads ModRM as a register", bytes_of({0x0f, 0x22, 0x05}), INSN_MODE_32, 3, 0, 2, 1, 0, 0,
	 0, 0, 4, 4},
	{"three-byte opcode with immediate", bytes_of({0x66, 0x0f, 0x3a, 0x0f, 0xc1, 0x08}), INSN_MODE_32, 6, 1,
	 3, 1, 0, 0, 1, 0, 2, 4},
	{"C5 with mod != 3 is LDS", bytes_of({0xc5, 0x05, 0x34, 0x12, 0x00, 0x00}), INSN_MODE_32, 6, 0, 1, 1, 0,
	 4, 0, 0, 4, 4},
	{"62 with mod != 3 is BOUND", bytes_of({0x62, 0x03}), INSN_MODE_32, 2, 0, 1, 1, 0, 0, 0, 0, 4, 4},
	{"two-byte VEX", bytes_of({0xc5, 0xf9, 0x6f, 0xc1}), INSN_MODE_32, 4, 0, 1, 1, 0, 0, 0, 0, 4, 4},
	{"three-byte VEX, map 3, immediate", bytes_of({0xc4, 0xe3, 0x79, 0x0f, 0xc1, 0x08}), INSN_MODE_32, 6, 0,
	 1, 1, 0, 0, 1, 0, 4, 4},
	{"EVEX with a scaled byte displacement", bytes_of({0x62, 0xf1, 0x7c, 0x48, 0x10, 0x40, 0x01}),
	 INSN_MODE_32, 7, 0, 1, 1, 0, 1, 0, 0, 4, 4},
	{"a fifth distinct prefix is left as the opcode",
	 bytes_of({0x26, 0x2e, 0x36, 0x3e, 0x64, 0x90}), INSN_MODE_32, 5, 4, 1, 0, 0, 0, 0, 0, 4, 4},
	{"64-bit: REX.W mov with a quad immediate", bytes_of({0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}),
	 INSN_MODE_64, 10, 0, 1, 0, 0, 0, 4, 4, 8, 8},
	{"64-bit: 8-byte memory offset", bytes_of({0xa1, 1, 2, 3, 4, 5, 6, 7, 8}), INSN_MODE_64, 9, 0, 1, 0, 0,
	 0, 4, 4, 4, 8},
	{"64-bit: 67 makes addresses 32-bit", bytes_of({0x67, 0xa1, 1, 2, 3, 4}), INSN_MODE_64, 6, 1, 1, 0, 0, 0,
	 4, 0, 4, 4},
	{"64-bit: near call is forced to 64-bit operands", bytes_of({0x66, 0xe8, 1, 2, 3, 4}), INSN_MODE_64, 6,
	 1, 1, 0, 0, 0, 4, 0, 8, 8},
	{"64-bit: 66 push keeps a word immediate", bytes_of({0x66, 0x68, 1, 2}), INSN_MODE_64, 4, 1, 1, 0, 0, 0,
	 2, 0, 2, 8},
	{"64-bit: C5 with mod != 3 is still VEX", bytes_of({0xc5, 0x79, 0x6f, 0xc1}), INSN_MODE_64, 4, 0, 1, 1,
	 0, 0, 0, 0, 4, 8},
	{"64-bit: VEX.W makes operands 64-bit", bytes_of({0xc4, 0xe2, 0xf8, 0xf2, 0xc1}), INSN_MODE_64, 5, 0, 1,
	 1, 0, 0, 0, 0, 8, 8},
	{"64-bit: EVEX.W makes operands 64-bit", bytes_of({0x62, 0xf1, 0xfd, 0x08, 0x10, 0xc1}), INSN_MODE_64, 6,
	 0, 1, 1, 0, 0, 0, 0, 8, 8},
	{"64-bit: EVEX.z does not", bytes_of({0x62, 0xf1, 0x7c, 0x89, 0x10, 0xc1}), INSN_MODE_64, 6, 0, 1, 1, 0,
	 0, 0, 0, 4, 8},
};

} // namespace

TEST(insn_decode, layouts)
{
	for (const layout_case &c : layout_cases) {
		SCOPED_TRACE(c.what);
		struct insn insn;
		ASSERT_EQ(0, decode_guarded(c.bytes, &insn, c.mode));
		EXPECT_EQ(c.length, insn.length);
		EXPECT_EQ(c.prefixes, insn.prefixes.nbytes);
		EXPECT_EQ(c.opcode, insn.opcode.nbytes);
		EXPECT_EQ(c.modrm, insn.modrm.nbytes);
		EXPECT_EQ(c.sib, insn.sib.nbytes);
		EXPECT_EQ(c.disp, insn.displacement.nbytes);
		EXPECT_EQ(c.imm, insn.immediate.nbytes);
		EXPECT_EQ(c.imm2, insn.immediate2.nbytes);
		EXPECT_EQ(c.opnd, insn.opnd_bytes);
		EXPECT_EQ(c.addr, insn.addr_bytes);
		// The parts lie where the offsets say.
		EXPECT_EQ(c.length, insn_offset_immediate(&insn) + insn.immediate.nbytes + insn.immediate2.nbytes);
	}
}

TEST(insn_decode, values_are_sign_extended_and_split)
{
	struct insn insn;
	ASSERT_EQ(0, decode_guarded(bytes_of({0x8b, 0x80, 0xfc, 0xff, 0xff, 0xff}), &insn));
	EXPECT_EQ(-4, insn.displacement.value);
	ASSERT_EQ(0, decode_guarded(bytes_of({0x83, 0xc0, 0xff}), &insn));
	EXPECT_EQ(-1, insn.immediate.value);
	ASSERT_EQ(0, decode_guarded(bytes_of({0x48, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8}), &insn, INSN_MODE_64));
	EXPECT_EQ(0x04030201, insn.immediate1.value);
	EXPECT_EQ(0x08070605, insn.immediate2.value);
	ASSERT_EQ(0, decode_guarded(bytes_of({0xea, 0x78, 0x56, 0x34, 0x12, 0x73, 0x00}), &insn));
	EXPECT_EQ(0x12345678, insn.immediate1.value);
	EXPECT_EQ(0x73, insn.immediate2.value);
}

TEST(insn_decode, prefix_slots_keep_the_last_prefix_in_slot_3)
{
	struct insn insn;
	ASSERT_EQ(0, decode_guarded(bytes_of({0xf3, 0x66, 0x90}), &insn));
	EXPECT_EQ(0xf3, insn.prefixes.bytes[0]);
	EXPECT_EQ(0x66, insn.prefixes.bytes[1]);
	EXPECT_EQ(0x00, insn.prefixes.bytes[2]);
	EXPECT_EQ(0x66, insn.prefixes.bytes[3]);

	ASSERT_EQ(0, decode_guarded(bytes_of({0x66, 0xf2, 0xf3, 0x2e, 0x66, 0x90}), &insn));
	EXPECT_EQ(0x2e, insn.prefixes.bytes[0]);
	EXPECT_EQ(0xf2, insn.prefixes.bytes[1]);
	EXPECT_EQ(0xf3, insn.prefixes.bytes[2]);
	EXPECT_EQ(0x66, insn.prefixes.bytes[3]);
	EXPECT_EQ(5, insn.prefixes.nbytes);
	EXPECT_EQ(2, insn.opnd_bytes);
	EXPECT_EQ(1, insn_last_prefix_id(&insn));
	EXPECT_TRUE(insn_has_rep_prefix(&insn));

	ASSERT_EQ(0, decode_guarded(bytes_of({0x2e, 0x90}), &insn));
	EXPECT_FALSE(insn_has_rep_prefix(&insn));
}

TEST(insn_decode, emulation_prefixes_are_skipped)
{
	for (int third : {0x78, 0x6b}) {
		std::vector<uint8_t> b = third == 0x78 ? bytes_of({0x0f, 0x0b, 0x78, 0x65, 0x6e, 0x90})
						      : bytes_of({0x0f, 0x0b, 0x6b, 0x76, 0x6d, 0x90});
		struct insn insn;
		ASSERT_EQ(0, decode_guarded(b, &insn));
		EXPECT_EQ(5, insn.emulate_prefix_size);
		EXPECT_TRUE(insn_has_emulate_prefix(&insn));
		EXPECT_EQ(0x90, insn.opcode.bytes[0]);
		EXPECT_EQ(6, insn.length);
	}
	// A plain UD2 is an instruction of its own.
	struct insn insn;
	ASSERT_EQ(0, decode_guarded(bytes_of({0x0f, 0x0b, 0x78, 0x65}), &insn));
	EXPECT_EQ(0, insn.emulate_prefix_size);
	EXPECT_EQ(2, insn.length);
}

TEST(insn_decode, invalid_encodings_are_refused)
{
	static const struct {
		const char *what;
		std::vector<uint8_t> bytes;
		insn_mode mode;
	} cases[] = {
		{"ANDN without VEX", bytes_of({0x0f, 0x38, 0xf2, 0xc1}), INSN_MODE_32},
		{"an EVEX-only conversion with VEX", bytes_of({0xc5, 0xf8, 0x78, 0xc1}), INSN_MODE_32},
		{"an EVEX-only conversion without any prefix of its kind",
		 bytes_of({0x66, 0x0f, 0x38, 0x4c, 0xc1}), INSN_MODE_32},
		{"a legacy-only opcode with VEX", bytes_of({0xc5, 0xf8, 0x80, 0x00}), INSN_MODE_32},
		{"VEX shift group member that only exists with 66", bytes_of({0xc5, 0xf8, 0x71, 0xd0, 0x01}),
		 INSN_MODE_32},
		{"EVEX-only rotate group member with VEX", bytes_of({0xc5, 0xf9, 0x72, 0xc0, 0x01}), INSN_MODE_32},
		{"VEX map 0", bytes_of({0xc4, 0xe0, 0x78, 0x10, 0xc1}), INSN_MODE_32},
		{"EVEX map 4", bytes_of({0x62, 0xf4, 0x7c, 0x08, 0x10, 0xc1}), INSN_MODE_32},
		{"BMI group with a 66 pp", bytes_of({0xc4, 0xe2, 0x79, 0xf3, 0xc9}), INSN_MODE_32},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct insn insn;
		EXPECT_EQ(-EINVAL, decode_guarded(c.bytes, &insn, c.mode));
	}
}

TEST(insn_decode, truncated_instructions_fail_without_reading_beyond_the_buffer)
{
	// Every proper prefix of these instructions is too short.
	static const std::vector<uint8_t> whole[] = {
		bytes_of({0xb8, 1, 2, 3, 4}),
		bytes_of({0x66, 0x0f, 0x3a, 0x0f, 0x84, 0x24, 1, 2, 3, 4, 0x08}),
		bytes_of({0xc4, 0xe3, 0x79, 0x0f, 0x44, 0x24, 0x10, 0x08}),
		bytes_of({0x62, 0xf1, 0x7c, 0x48, 0x10, 0x80, 1, 2, 3, 4}),
		bytes_of({0xc8, 0x10, 0x00, 0x01}),
		bytes_of({0x9a, 1, 2, 3, 4, 5, 6}),
	};
	for (const auto &b : whole) {
		struct insn insn;
		ASSERT_EQ(0, decode_guarded(b, &insn));
		ASSERT_EQ((int)b.size(), insn.length);
		for (size_t n = 0; n < b.size(); n++) {
			SCOPED_TRACE(n);
			std::vector<uint8_t> part(b.begin(), b.begin() + n);
			EXPECT_EQ(-EINVAL, decode_guarded(part, &insn));
			host::guarded_buffer g(part.data(), part.size());
			insn_init(&insn, g.data(), (int)n, 0);
			EXPECT_EQ(-ENODATA, insn_get_length(&insn));
		}
	}
	// Three bytes of a five-byte instruction: the step fails for want of
	// data, the whole decode as incomplete.
	struct insn insn;
	insn_init(&insn, "\xb8\x01\x02", 3, 0);
	EXPECT_EQ(-ENODATA, insn_get_immediate(&insn));
	EXPECT_EQ(-EINVAL, insn_decode(&insn, "\xb8\x01\x02", 3, INSN_MODE_32));
}

TEST(insn_decode, reads_at_most_fifteen_bytes)
{
	// Fifteen prefixes leave no room for the opcode however long the buffer.
	std::vector<uint8_t> b(15, 0x66);
	b.push_back(0x90);
	struct insn insn;
	insn_init(&insn, b.data(), 100, 0);
	EXPECT_EQ(b.data() + MAX_INSN_SIZE, insn.end_kaddr);
	EXPECT_EQ(-ENODATA, insn_get_length(&insn));
	// A negative length reads nothing.
	insn_init(&insn, b.data(), -5, 0);
	EXPECT_EQ(-ENODATA, insn_get_prefixes(&insn));
}

TEST(insn_decode, steps_run_their_predecessors_once)
{
	const uint8_t b[] = {0x66, 0x81, 0x44, 0x24, 0x08, 0x34, 0x12};
	struct insn insn;
	insn_init(&insn, b, sizeof(b), 0);
	ASSERT_EQ(0, insn_get_displacement(&insn));
	EXPECT_TRUE(insn.prefixes.got && insn.opcode.got && insn.modrm.got && insn.sib.got);
	EXPECT_FALSE(insn.immediate.got);
	const uint8_t *after_disp = insn.next_byte;
	ASSERT_EQ(0, insn_get_sib(&insn)); // already done: nothing moves
	EXPECT_EQ(after_disp, insn.next_byte);
	ASSERT_EQ(0, insn_get_length(&insn));
	EXPECT_EQ(7, insn.length);
	EXPECT_EQ(0x1234, insn.immediate.value);
	ASSERT_EQ(0, insn_get_length(&insn));
	EXPECT_EQ(b + 7, insn.next_byte);
}

TEST(insn_decode, rip_relative_only_in_64bit_mode)
{
	const uint8_t b[] = {0x8b, 0x05, 1, 2, 3, 4};
	struct insn insn;
	ASSERT_EQ(0, insn_decode(&insn, b, sizeof(b), INSN_MODE_64));
	EXPECT_TRUE(insn_rip_relative(&insn));
	ASSERT_EQ(0, insn_decode(&insn, b, sizeof(b), INSN_MODE_32));
	EXPECT_FALSE(insn_rip_relative(&insn));
	ASSERT_EQ(0, insn_decode(&insn, b, sizeof(b), INSN_MODE_KERN));
	EXPECT_EQ(0, insn.x86_64);
	const uint8_t sib[] = {0x8b, 0x04, 0x25, 1, 2, 3, 4};
	ASSERT_EQ(0, insn_decode(&insn, sib, sizeof(sib), INSN_MODE_64));
	EXPECT_FALSE(insn_rip_relative(&insn));
}

TEST(inat, lookups)
{
	EXPECT_EQ(1, inat_get_last_prefix_id(0x66));
	EXPECT_EQ(2, inat_get_last_prefix_id(0xf3));
	EXPECT_EQ(3, inat_get_last_prefix_id(0xf2));
	EXPECT_EQ(0, inat_get_last_prefix_id(0x2e));
	EXPECT_EQ(0, inat_get_last_prefix_id(0x90));
	EXPECT_TRUE(inat_is_legacy_prefix(inat_get_opcode_attribute(0x67)));
	EXPECT_FALSE(inat_is_legacy_prefix(inat_get_opcode_attribute(0x40)));
	EXPECT_TRUE(inat_is_rex_prefix(inat_get_opcode_attribute(0x4f)));

	// popcnt exists only with F3; tzcnt and bsf share their attributes.
	insn_attr_t esc = inat_get_opcode_attribute(0x0f);
	EXPECT_TRUE(inat_has_variant(inat_get_escape_attribute(0xb8, 0, esc)));
	EXPECT_TRUE(inat_has_modrm(inat_get_escape_attribute(0xb8, 2, esc)));
	EXPECT_FALSE(inat_has_modrm(inat_get_escape_attribute(0xb8, 1, esc)));
	EXPECT_TRUE(inat_has_modrm(inat_get_escape_attribute(0xbc, 2, esc)));
	// Out-of-range arguments read as "no attribute".
	EXPECT_EQ(0u, inat_get_escape_attribute(0x10, 7, esc));
	EXPECT_EQ(0u, inat_get_avx_attribute(0x10, 32, 0));
	EXPECT_EQ(0u, inat_get_avx_attribute(0x10, 1, 4));

	// Group members: F7 /0 has an immediate, /3 has none.
	insn_attr_t grp = inat_get_opcode_attribute(0xf7);
	EXPECT_TRUE(inat_is_group(grp));
	EXPECT_EQ(inat_imm_vword32, inat_immediate_size(inat_get_group_attribute(0xc0, 0, grp)));
	EXPECT_FALSE(inat_has_immediate(inat_get_group_attribute(0xd8, 0, grp)));
	EXPECT_TRUE(inat_has_modrm(inat_get_group_attribute(0xd8, 0, grp)));

	// EVEX-only maps hold EVEX-only attributes.
	EXPECT_TRUE(inat_must_evex(inat_get_avx_attribute(0x58, 5, 0)));
	EXPECT_EQ(0u, inat_get_avx_attribute(0x58, 4, 0));
}

TEST(insn_decode, mmio_kinds)
{
	static const struct {
		std::vector<uint8_t> bytes;
		insn_mmio_type type;
		int size;
	} cases[] = {
		{bytes_of({0x88, 0x01}), INSN_MMIO_WRITE, 1},
		{bytes_of({0x89, 0x01}), INSN_MMIO_WRITE, 4},
		{bytes_of({0x66, 0x89, 0x01}), INSN_MMIO_WRITE, 2},
		{bytes_of({0xc6, 0x01, 0x05}), INSN_MMIO_WRITE_IMM, 1},
		{bytes_of({0xc7, 0x01, 1, 2, 3, 4}), INSN_MMIO_WRITE_IMM, 4},
		{bytes_of({0x8a, 0x01}), INSN_MMIO_READ, 1},
		{bytes_of({0x8b, 0x01}), INSN_MMIO_READ, 4},
		{bytes_of({0x0f, 0xb6, 0x01}), INSN_MMIO_READ_ZERO_EXTEND, 1},
		{bytes_of({0x0f, 0xb7, 0x01}), INSN_MMIO_READ_ZERO_EXTEND, 2},
		{bytes_of({0x0f, 0xbe, 0x01}), INSN_MMIO_READ_SIGN_EXTEND, 1},
		{bytes_of({0x0f, 0xbf, 0x01}), INSN_MMIO_READ_SIGN_EXTEND, 2},
		{bytes_of({0xa4}), INSN_MMIO_MOVS, 1},
		{bytes_of({0x66, 0xa5}), INSN_MMIO_MOVS, 2},
		{bytes_of({0x01, 0x01}), INSN_MMIO_DECODE_FAILED, 0},
		{bytes_of({0x0f, 0xb8, 0x01}), INSN_MMIO_DECODE_FAILED, 0},
		{bytes_of({0xc5, 0xf8, 0xc6, 0xc1, 0x01}), INSN_MMIO_DECODE_FAILED, 0}, // vshufps
		{bytes_of({0x8b}), INSN_MMIO_DECODE_FAILED, 0},                         // truncated
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(hex_bytes(c.bytes.data(), c.bytes.size()));
		struct insn insn;
		host::guarded_buffer g(c.bytes.data(), c.bytes.size());
		insn_init(&insn, g.data(), (int)c.bytes.size(), 0);
		int size = -1;
		EXPECT_EQ(c.type, insn_decode_mmio(&insn, &size));
		EXPECT_EQ(c.size, size);
	}
}

// ---- Differential test against the disassembler ----------------------------

namespace {

#ifndef INSN_FIXTURES_DIR
#define INSN_FIXTURES_DIR BINARY_DIR "/fixtures/insn"
#endif

constexpr int slot_size = 32;

struct ref_insn {
	int len;
	std::string text;
};

struct fixture {
	int bits;
	std::vector<uint8_t> bin;
	std::vector<ref_insn> ref;
};

bool load_fixture(int bits, fixture *f)
{
	std::string base = std::string(INSN_FIXTURES_DIR) + "/insn" + std::to_string(bits);
	std::ifstream bin(base + ".bin", std::ios::binary);
	std::ifstream ref(base + ".ref");
	if (!bin || !ref)
		return false;
	f->bits = bits;
	f->bin.assign(std::istreambuf_iterator<char>(bin), std::istreambuf_iterator<char>());
	std::string line;
	size_t n = 0;
	if (!std::getline(ref, line) || sscanf(line.c_str(), "slots %zu", &n) != 1)
		return false;
	while (std::getline(ref, line)) {
		ref_insn r;
		size_t sp = line.find(' ');
		r.len = atoi(line.substr(0, sp).c_str());
		r.text = sp == std::string::npos ? "" : line.substr(sp + 1);
		f->ref.push_back(r);
	}
	return f->ref.size() == n && f->bin.size() == n * slot_size;
}

// The words of an objdump line: prefix words, mnemonic, operands.
struct listing {
	std::vector<std::string> prefix_words;
	std::string mnemonic;
	std::vector<std::string> operands;
	bool bad = false;
};

bool is_prefix_word(const std::string &w)
{
	static const char *const words[] = {"data16", "data32", "addr16", "addr32", "lock", "rep", "repz",
					    "repnz", "repe", "repne", "cs", "ds", "es", "ss", "fs", "gs",
					    "bnd", "notrack", "xacquire", "xrelease", "{vex}", "{vex3}",
					    "{evex}", "{vex2}"};
	for (const char *p : words)
		if (w == p)
			return true;
	return w.compare(0, 3, "rex") == 0;
}

listing parse_listing(const std::string &text)
{
	listing l;
	std::string t = text;
	size_t hash = t.find('#');
	if (hash != std::string::npos)
		t.resize(hash);
	l.bad = t.find("bad") != std::string::npos;
	std::istringstream in(t);
	std::string w;
	std::vector<std::string> words;
	while (in >> w)
		words.push_back(w);
	size_t i = 0;
	while (i < words.size() && is_prefix_word(words[i]) && i + 1 < words.size())
		l.prefix_words.push_back(words[i++]);
	if (i < words.size())
		l.mnemonic = words[i++];
	std::string ops;
	for (; i < words.size(); i++)
		ops += words[i];
	int depth = 0;
	std::string cur;
	for (char c : ops) {
		if (c == '(' || c == '{')
			depth++;
		if (c == ')' || c == '}')
			depth--;
		if (c == ',' && depth == 0) {
			l.operands.push_back(cur);
			cur.clear();
		} else {
			cur += c;
		}
	}
	if (!cur.empty())
		l.operands.push_back(cur);
	return l;
}

bool parse_number(const std::string &s, int64_t *v)
{
	if (s.empty())
		return false;
	const char *p = s.c_str();
	bool neg = *p == '-';
	if (neg)
		p++;
	if (strncmp(p, "0x", 2) != 0)
		return false;
	char *end;
	uint64_t u = strtoull(p + 2, &end, 16);
	if (*end)
		return false;
	*v = neg ? -(int64_t)u : (int64_t)u;
	return true;
}

// Memory operands: the displacement of each (0 when none is written).
// Bare numbers are absolute addresses or branch targets.
struct operand_facts {
	std::vector<int64_t> memory_disps;
	std::vector<int64_t> bare_numbers;
	std::vector<int64_t> immediates;
};

operand_facts operand_facts_of(const listing &l)
{
	operand_facts f;
	for (std::string op : l.operands) {
		while (!op.empty() && op.back() == '}') {
			size_t open = op.rfind('{');
			if (open == std::string::npos)
				break;
			op.resize(open);
		}
		if (!op.empty() && op[0] == '{')
			continue; // rounding control
		if (!op.empty() && op[0] == '*')
			op.erase(0, 1);
		if (!op.empty() && op[0] == '$') {
			int64_t v;
			if (parse_number(op.substr(1), &v))
				f.immediates.push_back(v);
			continue;
		}
		if (op.size() > 4 && op[0] == '%' && op[3] == ':')
			op.erase(0, 4);
		size_t paren = op.find('(');
		if (paren != std::string::npos) {
			if (op.compare(0, 4, "%st(") == 0 || op == "(%dx)")
				continue;
			int64_t v = 0;
			if (paren && !parse_number(op.substr(0, paren), &v))
				continue;
			f.memory_disps.push_back(v);
			continue;
		}
		int64_t v;
		if (parse_number(op, &v))
			f.bare_numbers.push_back(v);
	}
	return f;
}

uint64_t mask_bytes(int64_t v, int nbytes)
{
	return nbytes >= 8 ? (uint64_t)v : (uint64_t)v & ((1ull << (nbytes * 8)) - 1);
}

bool contains_masked(const std::vector<int64_t> &vals, int64_t want, int nbytes)
{
	for (int64_t v : vals)
		if (mask_bytes(v, nbytes) == mask_bytes(want, nbytes))
			return true;
	return false;
}


// Relative branches: objdump shows the target instead of the immediate.
bool is_relative_branch(const struct insn *insn)
{
	if (insn_is_avx(insn))
		return false;
	const uint8_t *op = insn->opcode.bytes;
	if (insn->opcode.nbytes == 1)
		return (op[0] >= 0x70 && op[0] <= 0x7f) || (op[0] >= 0xe0 && op[0] <= 0xe3) ||
		       op[0] == 0xe8 || op[0] == 0xe9 || op[0] == 0xeb ||
		       (op[0] == 0xc7 && insn->modrm.value == 0xf8);
	return insn->opcode.nbytes == 2 && op[0] == 0x0f && op[1] >= 0x80 && op[1] <= 0x8f;
}

// What a slot's comparison found wrong.
enum class mismatch { none, refused, length, displacement, register_operand, immediate };

const char *mismatch_name(mismatch m)
{
	switch (m) {
	case mismatch::refused:
		return "decoder refused it";
	case mismatch::length:
		return "length differs";
	case mismatch::displacement:
		return "displacement not shown";
	case mismatch::register_operand:
		return "register form shown with a memory operand";
	case mismatch::immediate:
		return "immediate not shown";
	default:
		return "";
	}
}

bool modrm_addresses_memory(const struct insn &insn)
{
	bool control_move = !insn_is_avx(&insn) && insn.opcode.nbytes == 2 && insn.opcode.bytes[0] == 0x0f &&
			    insn.opcode.bytes[1] >= 0x20 && insn.opcode.bytes[1] <= 0x23;
	return insn.modrm.nbytes && x86_modrm_mod(insn.modrm.value) != 3 && !control_move;
}

// EVEX scales a one-byte displacement by the operand's size (1 to 64 bytes).
bool disp_matches(const struct insn &insn, const operand_facts &facts)
{
	int n = insn.displacement.nbytes;
	int64_t d = insn.displacement.value;
	if (!n)
		return contains_masked(facts.memory_disps, 0, 8);
	for (int scale = 1; scale <= (insn_is_evex(&insn) && n == 1 ? 64 : 1); scale *= 2) {
		int w = scale == 1 ? n : 4;
		if (contains_masked(facts.memory_disps, d * scale, w) ||
		    contains_masked(facts.bare_numbers, d * scale, w))
			return true;
	}
	return false;
}

mismatch compare_slot(size_t slot, const ref_insn &r, const listing &l, const struct insn &insn, int err)
{
	if (err)
		return mismatch::refused;
	if (insn.length != r.len)
		return mismatch::length;
	operand_facts facts = operand_facts_of(l);
	if (modrm_addresses_memory(insn) && !disp_matches(insn, facts))
		return mismatch::displacement;
	if (insn.modrm.nbytes && !modrm_addresses_memory(insn) && !facts.memory_disps.empty())
		return mismatch::register_operand;
	if (inat_has_moffset(insn.attr)) {
		int64_t m = (uint32_t)insn.moffset1.value;
		if (insn.moffset2.nbytes)
			m |= (int64_t)insn.moffset2.value << 32;
		if (!contains_masked(facts.bare_numbers, m, insn.addr_bytes))
			return mismatch::immediate;
	} else if (insn.immediate.nbytes) {
		if (is_relative_branch(&insn)) {
			int64_t target = (int64_t)(slot * slot_size) + insn.length + insn.immediate.value;
			if (!contains_masked(facts.bare_numbers, target, insn.opnd_bytes == 2 ? 2 : 4))
				return mismatch::immediate;
		} else {
			int64_t v = insn.immediate.value;
			int n = insn.immediate.nbytes;
			if (insn.immediate2.nbytes == 4 && n == 4) {
				v = (uint32_t)v | (int64_t)insn.immediate2.value << 32;
				n = 8;
			}
			if (!contains_masked(facts.immediates, v, n))
				return mismatch::immediate;
			if (insn.immediate2.nbytes && n != 8 &&
			    !contains_masked(facts.immediates, insn.immediate2.value, insn.immediate2.nbytes))
				return mismatch::immediate;
		}
	}
	return mismatch::none;
}

// One slot as both sides saw it.
struct slot_view {
	int bits;
	const uint8_t *p;
	const struct insn &insn;
	const listing &l;
	mismatch m;
};

// The legacy escape opcode (0F xx, 0F 38 xx, 0F 3A xx) of a decoded
// instruction, as map number and opcode byte; 0 when it has none.
int legacy_escape(const struct insn &insn, u8 *op)
{
	if (insn_is_avx(&insn) || insn.opcode.nbytes < 2 || insn.opcode.bytes[0] != 0x0f)
		return 0;
	if (insn.opcode.nbytes == 3) {
		*op = insn.opcode.bytes[2];
		return insn.opcode.bytes[1] == 0x38 ? 2 : 3;
	}
	*op = insn.opcode.bytes[1];
	return 1;
}

insn_attr_t escape_attr_of(int map, u8 op, int lpfx)
{
	return inat_get_escape_attribute(op, lpfx, inat_make_escape(map));
}

int vex_map_of(const struct insn &insn) { return insn_is_avx(&insn) ? insn_vex_m_bits(&insn) : 0; }

bool vex_opcode_in(const slot_view &v, int map, std::initializer_list<int> ops)
{
	if (!insn_is_avx(&v.insn) || vex_map_of(v.insn) != map || !v.insn.opcode.nbytes)
		return false;
	for (int op : ops)
		if (v.insn.opcode.bytes[0] == op)
			return true;
	return false;
}

int distinct_leading_prefixes(const uint8_t *p)
{
	std::vector<uint8_t> seen;
	for (int i = 0; i < MAX_INSN_SIZE && inat_is_legacy_prefix(inat_get_opcode_attribute(p[i])); i++)
		if (std::find(seen.begin(), seen.end(), p[i]) == seen.end())
			seen.push_back(p[i]);
	return seen.size();
}

// Where the disassembler and this decoder part ways on purpose. Each entry
// excuses one kind of mismatch (or any) for the slots it matches.
struct exclusion {
	const char *reason;
	mismatch excuses; // mismatch::none: any
	bool (*applies)(const slot_view &v);
};

const exclusion exclusions[] = {
	{"objdump gives up ((bad) or {bad}) on encodings the processor rejects; the decoder still "
	 "measures them by the tables",
	 mismatch::none, [](const slot_view &v) { return v.l.bad; }},
	{"a fifth distinct legacy prefix ends the prefix scan; objdump reads on", mismatch::none,
	 [](const slot_view &v) { return distinct_leading_prefixes(v.p) > 4; }},
	{"table variants follow the last prefix byte only; objdump finds a 66/F3/F2 anywhere in the "
	 "prefixes",
	 mismatch::none,
	 [](const slot_view &v) {
		 u8 op;
		 int map = legacy_escape(v.insn, &op);
		 if (!map || !inat_has_variant(escape_attr_of(map, op, 0)))
			 return false;
		 for (int i = 0; i < 3; i++) {
			 u8 b = v.insn.prefixes.bytes[i];
			 if ((b == 0x66 || b == 0xf2 || b == 0xf3) && b != v.insn.prefixes.bytes[3])
				 return true;
		 }
		 return false;
	 }},
	{"a 66/F3/F2 prefix on an opcode that has no form with it: the processor does not define "
	 "the pair, objdump ignores the prefix",
	 mismatch::none,
	 [](const slot_view &v) {
		 u8 op;
		 int map = legacy_escape(v.insn, &op);
		 int lpfx = insn_last_prefix_id(&v.insn);
		 return map && lpfx && inat_has_variant(escape_attr_of(map, op, 0)) &&
			!escape_attr_of(map, op, lpfx);
	 }},
	{"in 64-bit mode a REX prefix must come last: one followed by another prefix is ignored by the "
	 "processor and printed on its own by objdump (which also counts FWAIT as a prefix), while the "
	 "decoder ends the prefixes at the first REX",
	 mismatch::none,
	 [](const slot_view &v) {
		 return v.bits == 64 && v.insn.rex_prefix.nbytes && !insn_is_avx(&v.insn) &&
			(inat_get_opcode_attribute(v.insn.opcode.bytes[0]) & inat_pfx_mask ||
			 v.insn.opcode.bytes[0] == 0x9b);
	 }},
	{"3DNow!: the byte after the operands names the operation; objdump prints it as the mnemonic",
	 mismatch::immediate,
	 [](const slot_view &v) {
		 u8 op;
		 return legacy_escape(v.insn, &op) == 1 && op == 0x0f;
	 }},
	{"0F 24 and 0F 26 moved the 386's test registers; no processor since has them, objdump still "
	 "decodes them",
	 mismatch::none,
	 [](const slot_view &v) {
		 u8 op;
		 return legacy_escape(v.insn, &op) == 1 && (op == 0x24 || op == 0x26);
	 }},
	{"AMD FMA4 and VPERMIL2: VEX encodings of AMD's own, not in the Intel opcode maps", mismatch::none,
	 [](const slot_view &v) {
		 return vex_opcode_in(v, 3, {0x48, 0x49, 0x5c, 0x5d, 0x5e, 0x5f, 0x68, 0x69, 0x6a, 0x6b, 0x6c,
					     0x6d, 0x6e, 0x6f, 0x78, 0x79, 0x7a, 0x7b, 0x7c, 0x7d, 0x7e, 0x7f});
	 }},
	{"the immediate byte of VBLENDV/VPBLENDVB names a register; objdump prints the register",
	 mismatch::immediate, [](const slot_view &v) { return vex_opcode_in(v, 3, {0x4a, 0x4b, 0x4c}); }},
	{"objdump takes VZEROUPPER/VZEROALL, VLDMXCSR/VSTMXCSR, VRSQRT14PS, VDBPSADBW, VPSHLDW and "
	 "VPSHRDW with any pp; the processor requires no prefix for the first four and 66 for the others",
	 mismatch::refused,
	 [](const slot_view &v) {
		 int pp = insn_vex_p_bits(&v.insn);
		 if (!insn_is_evex(&v.insn))
			 return pp != 0 && vex_opcode_in(v, 1, {0x77, 0xae});
		 return pp != 1 && (vex_opcode_in(v, 2, {0x4e}) || vex_opcode_in(v, 3, {0x42, 0x70, 0x72}));
	 }},
	{"objdump folds a comparison predicate or carry-less-multiply selector into the mnemonic",
	 mismatch::immediate,
	 [](const slot_view &v) {
		 u8 op;
		 if (legacy_escape(v.insn, &op) == 1 && op == 0xc2)
			 return true;
		 if (legacy_escape(v.insn, &op) == 3 && op == 0x44)
			 return true;
		 return vex_opcode_in(v, 1, {0xc2}) || vex_opcode_in(v, 3, {0x1e, 0x1f, 0x3e, 0x3f, 0x44, 0xc2});
	 }},
};

std::string describe(const struct insn &insn, int err)
{
	char b[160];
	snprintf(b, sizeof(b), "err %d len %d attr %#x opnd %d addr %d disp %d/%d imm %d/%d", err, insn.length,
		 insn.attr, insn.opnd_bytes, insn.addr_bytes, insn.displacement.value, insn.displacement.nbytes,
		 insn.immediate.value, insn.immediate.nbytes);
	return b;
}

} // namespace

namespace {

int decode_slot(int bits, const uint8_t *p, struct insn *insn)
{
	switch (bits) {
	case 64:
		return insn_decode(insn, p, MAX_INSN_SIZE, INSN_MODE_64);
	case 16: {
		// A 16-bit code segment in the stand-in table.
		test_gdt[2] = 0x0000fa000000ffffull;
		entry_register_frame regs = {};
		regs.cs = 0x13;
		uint8_t buf[MAX_INSN_SIZE];
		memcpy(buf, p, MAX_INSN_SIZE);
		bool ok = insn_decode_from_regs(insn, &regs, buf, MAX_INSN_SIZE);
		return ok ? 0 : -EINVAL;
	}
	default:
		return insn_decode(insn, p, MAX_INSN_SIZE, INSN_MODE_32);
	}
}

void differential(int bits)
{
	fixture f;
	if (!load_fixture(bits, &f)) {
#ifdef INSN_FIXTURES_REQUIRED
		FAIL() << "the disassembler fixtures are missing from " INSN_FIXTURES_DIR;
#else
		GTEST_SKIP() << "no disassembler fixtures in " INSN_FIXTURES_DIR;
#endif
	}
	std::vector<int> excused(std::size(exclusions));
	int compared = 0, failures = 0;
	for (size_t i = 0; i < f.ref.size(); i++) {
		const uint8_t *p = &f.bin[i * slot_size];
		struct insn insn;
		int err = decode_slot(bits, p, &insn);
		listing l = parse_listing(f.ref[i].text);
		mismatch m = l.bad ? mismatch::none : compare_slot(i, f.ref[i], l, insn, err);
		slot_view v{bits, p, insn, l, m};
		size_t e;
		for (e = 0; e < std::size(exclusions); e++)
			if ((exclusions[e].excuses == mismatch::none || exclusions[e].excuses == m) &&
			    exclusions[e].applies(v))
				break;
		if (e < std::size(exclusions)) {
			excused[e]++;
			continue;
		}
		compared++;
		if (m == mismatch::none)
			continue;
		if (++failures <= 40 || getenv("INSN_VERBOSE"))
			ADD_FAILURE() << bits << "-bit slot " << i << ": " << mismatch_name(m) << "\n  bytes    "
				      << hex_bytes(p, MAX_INSN_SIZE) << "\n  objdump  " << f.ref[i].len << " "
				      << f.ref[i].text << "\n  decoder  " << describe(insn, err);
	}
	// The comparison must have covered most of the fixture.
	EXPECT_GT(compared, (int)f.ref.size() / 4);
	EXPECT_EQ(failures, 0);
	if (getenv("INSN_VERBOSE")) {
		printf("%d-bit: %zu slots, %d compared\n", bits, f.ref.size(), compared);
		for (size_t e = 0; e < std::size(exclusions); e++)
			printf("  %6d excused: %s\n", excused[e], exclusions[e].reason);
	}
}

} // namespace

TEST(insn_objdump, matches_32bit) { differential(32); }
TEST(insn_objdump, matches_16bit) { differential(16); }
TEST(insn_objdump, matches_64bit) { differential(64); }
