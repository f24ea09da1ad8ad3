// CRC-16 (reflected polynomial 0xA001), one table lookup per byte.
#include <omvek/crc16.h>

namespace {

struct crc16_table_t {
	u16 v[256];
};

constexpr crc16_table_t make_crc16_table()
{
	crc16_table_t t{};
	for (unsigned int n = 0; n < 256; n++) {
		u16 c = n;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) ? (c >> 1) ^ 0xa001 : c >> 1;
		t.v[n] = c;
	}
	return t;
}

constexpr crc16_table_t table = make_crc16_table();
static_assert(table.v[1] == 0xc0c1 && table.v[255] == 0x4040);

} // namespace

const u16 crc16_table[256] = {
#define E(i) table.v[i]
#define E8(i) E(i), E(i + 1), E(i + 2), E(i + 3), E(i + 4), E(i + 5), E(i + 6), E(i + 7)
#define E64(i) E8(i), E8(i + 8), E8(i + 16), E8(i + 24), E8(i + 32), E8(i + 40), E8(i + 48), E8(i + 56)
	E64(0), E64(64), E64(128), E64(192),
#undef E64
#undef E8
#undef E
};

u16 crc16(u16 crc, const u8 *buffer, size_t len)
{
	while (len--)
		crc = crc16_byte(crc, *buffer++);
	return crc;
}
