// Build-time generator of the instruction-decoder fixtures (a native host
// program). For each decoding mode it writes a file of instruction slots
// and a reference listing made by a real disassembler:
//
//   <dir>/insn<bits>.bin  slots of 32 bytes: 15 candidate bytes (one
//                         instruction followed by random bytes), then 17 NOPs
//                         so that the disassembler is back in step at the
//                         next slot whatever it made of the candidate
//   <dir>/insn<bits>.ref  "slots <n>" then one line per slot: the length the
//                         disassembler gave the slot's first instruction and
//                         its text
//
// usage: insn_fixture_gen <objdump> <output dir>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int slot_size = 32;
constexpr int candidate_size = 15;

// A fixed pseudo-random sequence, the same on every build host.
struct rng {
	uint64_t s;
	uint64_t next()
	{
		s += 0x9e3779b97f4a7c15ull;
		uint64_t z = s;
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	uint8_t byte() { return (uint8_t)next(); }
	unsigned below(unsigned n) { return (unsigned)(next() % n); }
};

struct stream {
	int bits;
	std::vector<uint8_t> bytes;
	rng r;

	// Append one slot: the given leading bytes, random bytes up to the
	// candidate size, then the NOP run.
	void slot(std::initializer_list<uint8_t> head) { slot(std::vector<uint8_t>(head)); }
	void slot(const std::vector<uint8_t> &head)
	{
		size_t start = bytes.size();
		for (uint8_t b : head)
			bytes.push_back(b);
		while (bytes.size() < start + candidate_size)
			bytes.push_back(r.byte());
		bytes.resize(start + candidate_size);
		while (bytes.size() < start + slot_size)
			bytes.push_back(0x90);
	}
};

const uint8_t legacy_prefixes[] = {0x66, 0x67, 0xf2, 0xf3, 0xf0, 0x2e, 0x36, 0x3e, 0x26, 0x64, 0x65};
const uint8_t simd_prefixes[] = {0, 0x66, 0xf3, 0xf2};

// One opcode in one encoding; each slot made from it gets fresh random
// prefix fields and operand bytes.
struct combo {
	enum kind { one_byte, escape, vex, evex } k;
	int map; // escape: 1 = 0F, 2 = 0F 38, 3 = 0F 3A; VEX/EVEX map number
	int op;
	int pp;  // mandatory prefix: 0 none, 1 66, 2 F3, 3 F2
};

// Outside 64-bit mode the inverted register-extension bits must read as
// set, or the bytes are LES/LDS/BOUND.
uint8_t extension_bits(stream &s, uint8_t mask)
{
	return s.bits == 64 ? (uint8_t)(s.r.byte() & mask) : mask;
}

// The VEX/EVEX vvvv field (inverted): half the slots leave it unused (all
// ones), as instructions with fewer operands require.
uint8_t unused_vvvv(stream &s, int k)
{
	if (k % 2 == 0)
		return 0xf;
	return s.bits == 64 ? s.r.below(16) : 8 | s.r.below(8);
}

std::vector<uint8_t> make_head(stream &s, const combo &c, int k)
{
	std::vector<uint8_t> head;
	switch (c.k) {
	case combo::one_byte:
		switch (k % 4) {
		case 1:
			head.push_back(0x66);
			break;
		case 2:
			head.push_back(0x67);
			break;
		case 3:
			head.push_back(legacy_prefixes[s.r.below(sizeof(legacy_prefixes))]);
			break;
		}
		if (s.bits == 64 && s.r.below(3) == 0)
			head.push_back(0x40 | s.r.below(16));
		head.push_back(c.op);
		break;
	case combo::escape:
		if (k % 3 == 1)
			head.push_back(0x67);
		if (c.pp)
			head.push_back(simd_prefixes[c.pp]);
		if (s.bits == 64 && s.r.below(3) == 0)
			head.push_back(0x40 | s.r.below(16));
		head.push_back(0x0f);
		if (c.map == 2)
			head.push_back(0x38);
		if (c.map == 3)
			head.push_back(0x3a);
		head.push_back(c.op);
		break;
	case combo::vex: {
		if (k % 3 == 1)
			head.push_back(0x67);
		uint8_t vvvv = unused_vvvv(s, k);
		uint8_t b2 = (s.r.byte() & 0x84) | vvvv << 3 | c.pp;
		if (c.map == 1 && (k & 1)) {
			head.insert(head.end(), {0xc5, (uint8_t)(extension_bits(s, 0x80) | (b2 & 0x7f))});
		} else {
			head.insert(head.end(), {0xc4, (uint8_t)(extension_bits(s, 0xe0) | c.map), b2});
		}
		head.push_back(c.op);
		break;
	}
	case combo::evex: {
		if (k % 3 == 1)
			head.push_back(0x67);
		uint8_t p0 = extension_bits(s, 0xf0) | c.map;
		uint8_t vvvv = unused_vvvv(s, k);
		uint8_t p1 = (s.r.byte() & 0x80) | vvvv << 3 | 0x04 | c.pp;
		// z, L'L, b, V' and aaa: zeroing and embedded broadcast or
		// rounding only now and then.
		uint8_t z = k % 4 == 3 ? 0x80 : 0;
		uint8_t ll = s.r.below(3) << 5;
		uint8_t b = k % 3 == 2 ? 0x10 : 0;
		uint8_t vp = s.bits == 64 && (k & 1) ? (s.r.byte() & 0x08) : 0x08;
		uint8_t p2 = z | ll | b | vp | (s.r.byte() & 0x07);
		head.insert(head.end(), {0x62, p0, p1, p2, (uint8_t)c.op});
		break;
	}
	}
	return head;
}

// Runs of legacy prefixes, repeated or not, before ordinary opcodes.
void prefix_runs(stream &s, int count)
{
	for (int i = 0; i < count; i++) {
		std::vector<uint8_t> head;
		int n = 1 + s.r.below(4);
		for (int j = 0; j < n; j++)
			head.push_back(legacy_prefixes[s.r.below(sizeof(legacy_prefixes))]);
		if (s.r.below(2)) {
			head.push_back(0x0f);
			head.push_back(s.r.byte());
		} else {
			uint8_t op;
			do
				op = s.r.byte();
			while (op == 0x0f || op == 0x62 || op == 0xc4 || op == 0xc5 ||
			       (op >= 0x40 && op <= 0x4f && s.bits == 64));
			head.push_back(op);
		}
		s.slot(head);
	}
}

std::vector<combo> all_combos(int bits)
{
	std::vector<combo> v;
	for (int op = 0; op < 256; op++)
		v.push_back({combo::one_byte, 0, op, 0});
	int maps = bits == 16 ? 1 : 3;
	for (int map = 1; map <= maps; map++)
		for (int op = 0; op < 256; op++)
			for (int pp = 0; pp < 4; pp++)
				v.push_back({combo::escape, map, op, pp});
	if (bits == 16)
		return v;
	for (int map = 1; map <= 3; map++)
		for (int op = 0; op < 256; op++)
			for (int pp = 0; pp < 4; pp++)
				v.push_back({combo::vex, map, op, pp});
	for (int map : {1, 2, 3, 5, 6})
		for (int op = 0; op < 256; op++)
			for (int pp = 0; pp < 4; pp++)
				v.push_back({combo::evex, map, op, pp});
	return v;
}

bool write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
	FILE *f = fopen(path.c_str(), "wb");
	if (!f)
		return false;
	bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
	return fclose(f) == 0 && ok;
}

// Disassemble the slots and return the first instruction of each as
// "<length> <text>"; empty on failure.
std::vector<std::string> disassemble(const char *objdump, const std::string &base, const stream &s)
{
	if (!write_file(base + ".bin", s.bytes)) {
		fprintf(stderr, "insn_fixture_gen: cannot write %s.bin\n", base.c_str());
		return {};
	}
	const char *machine = s.bits == 64 ? "i386:x86-64 -M intel64" : s.bits == 16 ? "i8086" : "i386";
	std::string cmd = "'" + std::string(objdump) + "' -D -z -b binary -m " + machine +
			  " --insn-width=16 '" + base + ".bin'";
	FILE *in = popen(cmd.c_str(), "r");
	if (!in) {
		fprintf(stderr, "insn_fixture_gen: cannot run %s\n", cmd.c_str());
		return {};
	}
	size_t nslots = s.bytes.size() / slot_size;
	std::vector<std::string> ref(nslots);
	char line[1024];
	while (fgets(line, sizeof(line), in)) {
		char *colon = strchr(line, ':');
		if (!colon || colon[1] != '\t')
			continue;
		char *end;
		unsigned long addr = strtoul(line, &end, 16);
		if (end != colon || addr % slot_size)
			continue;
		// "<addr>:\t<hex bytes> \t<text>"
		char *bytes = colon + 2;
		char *tab = strchr(bytes, '\t');
		// Count the hex byte pairs before the text.
		int len = 0;
		for (char *p = bytes; *p && p != tab && *p != '\n'; p++)
			if (*p != ' ' && (p == bytes || p[-1] == ' '))
				len++;
		std::string text = tab ? tab + 1 : "";
		while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
			text.pop_back();
		size_t slot = addr / slot_size;
		if (slot < nslots)
			ref[slot] = std::to_string(len) + " " + text;
	}
	if (pclose(in) != 0) {
		fprintf(stderr, "insn_fixture_gen: %s failed\n", cmd.c_str());
		return {};
	}
	for (size_t i = 0; i < nslots; i++) {
		if (ref[i].empty()) {
			fprintf(stderr, "insn_fixture_gen: the disassembler lost step at slot %zu of %s\n", i,
				base.c_str());
			return {};
		}
	}
	return ref;
}

bool rejected(const std::string &ref) { return ref.find("bad") != std::string::npos; }

// Most slots of the escape and VEX/EVEX maps are empty. A first pass finds
// the opcodes the disassembler knows, so that the fixtures spend most of
// their slots on real instructions and a few on each empty one.
bool make_fixture(const char *objdump, const std::string &dir, int bits, uint64_t seed, int prefix_slots)
{
	std::string base = dir + "/insn" + std::to_string(bits);
	std::vector<combo> combos = all_combos(bits);
	constexpr int probes = 4;

	stream probe{bits, {}, {seed ^ 0x9b0be}};
	std::vector<std::vector<uint8_t>> probe_heads;
	for (const combo &c : combos) {
		for (int k = 0; k < probes; k++) {
			probe_heads.push_back(make_head(probe, c, k));
			probe.slot(probe_heads.back());
		}
	}
	std::vector<std::string> probe_ref = disassemble(objdump, base, probe);
	if (probe_ref.empty())
		return false;

	stream s{bits, {}, {seed}};
	for (size_t i = 0; i < combos.size(); i++) {
		const combo &c = combos[i];
		// Prefix fields (W, L, vvvv, ...) that made a valid instruction
		// are used again, with new operand bytes, for half of the slots.
		std::vector<const std::vector<uint8_t> *> good;
		for (int k = 0; k < probes; k++)
			if (!rejected(probe_ref[i * probes + k]))
				good.push_back(&probe_heads[i * probes + k]);
		bool known = !good.empty();
		int n;
		switch (c.k) {
		case combo::one_byte:
			n = bits == 16 ? 4 : 8;
			break;
		case combo::escape:
			n = known ? (bits == 32 ? 4 : 2) : 1;
			break;
		default:
			n = known ? (bits == 32 ? 5 : 2) : 1;
			break;
		}
		for (int k = 0; k < n; k++) {
			if (known && (k & 1) && c.k != combo::one_byte)
				s.slot(*good[s.r.below(good.size())]);
			else
				s.slot(make_head(s, c, k));
		}
	}
	prefix_runs(s, prefix_slots);

	std::vector<std::string> ref = disassemble(objdump, base, s);
	if (ref.empty())
		return false;
	std::string out = "slots " + std::to_string(ref.size()) + "\n";
	for (const std::string &r : ref)
		out += r + "\n";
	return write_file(base + ".ref", std::vector<uint8_t>(out.begin(), out.end()));
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 3) {
		fprintf(stderr, "usage: insn_fixture_gen <objdump> <output dir>\n");
		return 2;
	}
	if (!make_fixture(argv[1], argv[2], 32, 0x5eed0032, 3000) ||
	    !make_fixture(argv[1], argv[2], 16, 0x5eed0016, 1000) ||
	    !make_fixture(argv[1], argv[2], 64, 0x5eed0064, 1000))
		return 1;
	return 0;
}
