// CRC-32 with slicing by 8: eight 256-entry tables per polynomial let the
// loop fold a whole 8-byte block with eight independent lookups. The
// non-reflected (big-endian) CRC uses byte-swapped tables so that the same
// body serves it on a byte-swapped running value.
#include <omvek/crc32.h>

namespace {

struct crc32_tables {
	u32 t[8][256];
};

constexpr u32 bswap32(u32 v)
{
	return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// Reflected tables: table 0 entry n is the CRC of byte n; table k is table
// k-1 advanced by one more zero byte.
constexpr crc32_tables make_le_tables(u32 poly)
{
	crc32_tables r{};
	for (unsigned int n = 0; n < 256; n++) {
		u32 c = n;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
		r.t[0][n] = c;
	}
	for (int k = 1; k < 8; k++)
		for (unsigned int n = 0; n < 256; n++) {
			u32 c = r.t[k - 1][n];
			r.t[k][n] = (c >> 8) ^ r.t[0][c & 0xff];
		}
	return r;
}

// Non-reflected tables, built in the natural bit order and then stored
// byte-swapped.
constexpr crc32_tables make_be_tables(u32 poly)
{
	crc32_tables plain{};
	for (unsigned int n = 0; n < 256; n++) {
		u32 c = n << 24;
		for (int bit = 0; bit < 8; bit++)
			c = (c & 0x80000000u) ? (c << 1) ^ poly : c << 1;
		plain.t[0][n] = c;
	}
	for (int k = 1; k < 8; k++)
		for (unsigned int n = 0; n < 256; n++) {
			u32 c = plain.t[k - 1][n];
			plain.t[k][n] = (c << 8) ^ plain.t[0][c >> 24];
		}
	crc32_tables r{};
	for (int k = 0; k < 8; k++)
		for (unsigned int n = 0; n < 256; n++)
			r.t[k][n] = bswap32(plain.t[k][n]);
	return r;
}

constexpr crc32_tables crc32table_le = make_le_tables(CRC32_POLY_LE);
constexpr crc32_tables crc32ctable_le = make_le_tables(CRC32C_POLY_LE);
constexpr crc32_tables crc32table_be = make_be_tables(CRC32_POLY_BE);

static_assert(crc32table_le.t[0][1] == 0x77073096);
static_assert(crc32ctable_le.t[0][1] == 0xf26b8303);
static_assert(crc32table_be.t[0][1] == 0xb71dc104);

inline u32 load_le32(const u8 *p)
{
	return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24);
}

u32 crc32_body(u32 crc, const u8 *buf, size_t len, const crc32_tables &tab)
{
	const auto &t = tab.t;

	while (len && ((unsigned long)buf & 3)) {
		crc = (crc >> 8) ^ t[0][(crc ^ *buf++) & 0xff];
		len--;
	}
	for (; len >= 8; len -= 8, buf += 8) {
		crc ^= load_le32(buf);
		u32 w = load_le32(buf + 4);
		crc = t[7][crc & 0xff] ^ t[6][(crc >> 8) & 0xff] ^ t[5][(crc >> 16) & 0xff] ^
		      t[4][crc >> 24] ^ t[3][w & 0xff] ^ t[2][(w >> 8) & 0xff] ^
		      t[1][(w >> 16) & 0xff] ^ t[0][w >> 24];
	}
	while (len--)
		crc = (crc >> 8) ^ t[0][(crc ^ *buf++) & 0xff];
	return crc;
}

// x * y modulo the reflected polynomial.
u32 gf2_multiply(u32 x, u32 y, u32 poly)
{
	u32 product = (x & 1) ? y : 0;
	for (int i = 0; i < 31; i++) {
		product = (product >> 1) ^ ((product & 1) ? poly : 0);
		x >>= 1;
		if (x & 1)
			product ^= y;
	}
	return product;
}

// Advances crc over len zero bytes: the odd bytes bit by bit, the whole
// words by multiplying with x^(32 n), built up by repeated squaring.
u32 crc32_generic_shift(u32 crc, size_t len, u32 poly)
{
	for (unsigned int i = 0; i < 8 * (len & 3); i++)
		crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);

	size_t n = len >> 2;
	u32 power = poly; // x^32 modulo poly, reflected
	while (n) {
		if (n & 1)
			crc = gf2_multiply(crc, power, poly);
		power = gf2_multiply(power, power, poly);
		n >>= 1;
	}
	return crc;
}

} // namespace

u32 crc32_le(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, (const u8 *)p, len, crc32table_le);
}

u32 __crc32c_le(u32 crc, const void *p, size_t len)
{
	return crc32_body(crc, (const u8 *)p, len, crc32ctable_le);
}

u32 crc32_be(u32 crc, const void *p, size_t len)
{
	return bswap32(crc32_body(bswap32(crc), (const u8 *)p, len, crc32table_be));
}

u32 crc32_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32_POLY_LE);
}

u32 __crc32c_le_shift(u32 crc, size_t len)
{
	return crc32_generic_shift(crc, len, CRC32C_POLY_LE);
}
