// Directory name hashes. They are part of the disk format: an indexed
// directory is only readable when every name hashes exactly as it did when
// the directory was written.
#include "ext4.h"

#include <omvek/errno.h>

namespace {

constexpr u32 rotl(u32 x, unsigned int s)
{
	return (x << s) | (x >> (32 - s));
}

void tea_transform(u32 buf[4], const u32 in[])
{
	u32 sum = 0;
	u32 b0 = buf[0], b1 = buf[1];
	u32 a = in[0], b = in[1], c = in[2], d = in[3];

	for (int n = 16; n; n--) {
		sum += 0x9e3779b9;
		b0 += ((b1 << 4) + a) ^ (b1 + sum) ^ ((b1 >> 5) + b);
		b1 += ((b0 << 4) + c) ^ (b0 + sum) ^ ((b0 >> 5) + d);
	}
	buf[0] += b0;
	buf[1] += b1;
}

constexpr u32 F(u32 x, u32 y, u32 z) { return z ^ (x & (y ^ z)); }
constexpr u32 G(u32 x, u32 y, u32 z) { return (x & y) + ((x ^ y) & z); }
constexpr u32 H(u32 x, u32 y, u32 z) { return x ^ y ^ z; }

constexpr u32 K2 = 0x5a827999;
constexpr u32 K3 = 0x6ed9eba1;

#define ROUND(f, a, b, c, d, x, s) (a = rotl(a + f(b, c, d) + (x), s))

// The three rounds of MD4 with the message schedule cut to eight words.
void half_md4_transform(u32 buf[4], const u32 in[8])
{
	u32 a = buf[0], b = buf[1], c = buf[2], d = buf[3];

	ROUND(F, a, b, c, d, in[0], 3);
	ROUND(F, d, a, b, c, in[1], 7);
	ROUND(F, c, d, a, b, in[2], 11);
	ROUND(F, b, c, d, a, in[3], 19);
	ROUND(F, a, b, c, d, in[4], 3);
	ROUND(F, d, a, b, c, in[5], 7);
	ROUND(F, c, d, a, b, in[6], 11);
	ROUND(F, b, c, d, a, in[7], 19);

	ROUND(G, a, b, c, d, in[1] + K2, 3);
	ROUND(G, d, a, b, c, in[3] + K2, 5);
	ROUND(G, c, d, a, b, in[5] + K2, 9);
	ROUND(G, b, c, d, a, in[7] + K2, 13);
	ROUND(G, a, b, c, d, in[0] + K2, 3);
	ROUND(G, d, a, b, c, in[2] + K2, 5);
	ROUND(G, c, d, a, b, in[4] + K2, 9);
	ROUND(G, b, c, d, a, in[6] + K2, 13);

	ROUND(H, a, b, c, d, in[3] + K3, 3);
	ROUND(H, d, a, b, c, in[7] + K3, 9);
	ROUND(H, c, d, a, b, in[2] + K3, 11);
	ROUND(H, b, c, d, a, in[6] + K3, 15);
	ROUND(H, a, b, c, d, in[1] + K3, 3);
	ROUND(H, d, a, b, c, in[5] + K3, 9);
	ROUND(H, c, d, a, b, in[0] + K3, 11);
	ROUND(H, b, c, d, a, in[4] + K3, 15);

	buf[0] += a;
	buf[1] += b;
	buf[2] += c;
	buf[3] += d;
}

#undef ROUND

template <typename Byte>
u32 dx_hack_hash(const char *name, int len)
{
	u32 hash0 = 0x12a3fe2d, hash1 = 0x37abe8f9;
	const Byte *p = (const Byte *)name;

	while (len--) {
		u32 hash = hash1 + (hash0 ^ (u32)((int)*p++ * 7152373));
		if (hash & 0x80000000)
			hash -= 0x7fffffff;
		hash1 = hash0;
		hash0 = hash;
	}
	return hash0 << 1;
}

template <typename Byte>
void str2hashbuf(const char *msg, int len, u32 *buf, int num)
{
	const Byte *p = (const Byte *)msg;
	u32 pad = (u32)len | ((u32)len << 8);
	pad |= pad << 16;

	u32 val = pad;
	if (len > num * 4)
		len = num * 4;
	for (int i = 0; i < len; i++) {
		val = (u32)(int)p[i] + (val << 8);
		if ((i % 4) == 3) {
			*buf++ = val;
			val = pad;
			num--;
		}
	}
	if (--num >= 0)
		*buf++ = val;
	while (--num >= 0)
		*buf++ = pad;
}

} // namespace

void str2hashbuf_signed(const char *msg, int len, u32 *buf, int num)
{
	str2hashbuf<signed char>(msg, len, buf, num);
}

void str2hashbuf_unsigned(const char *msg, int len, u32 *buf, int num)
{
	str2hashbuf<unsigned char>(msg, len, buf, num);
}

int ext4fs_dirhash(const inode *dir, const char *name, int len, name_hash_info *info)
{
	u32 hash, minor_hash = 0;
	u32 buf[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
	u32 in[8];

	// A seed of all zero words means "no seed".
	if (info->seed)
		for (int i = 0; i < 4; i++)
			if (info->seed[i]) {
				for (int k = 0; k < 4; k++)
					buf[k] = info->seed[k];
				break;
			}

	const bool unsigned_bytes = info->hash_version >= DX_HASH_LEGACY_UNSIGNED &&
				    info->hash_version <= DX_HASH_TEA_UNSIGNED;
	auto pack = unsigned_bytes ? str2hashbuf_unsigned : str2hashbuf_signed;

	switch (info->hash_version) {
	case DX_HASH_LEGACY:
		hash = dx_hack_hash<signed char>(name, len);
		break;
	case DX_HASH_LEGACY_UNSIGNED:
		hash = dx_hack_hash<unsigned char>(name, len);
		break;
	case DX_HASH_HALF_MD4:
	case DX_HASH_HALF_MD4_UNSIGNED:
		for (const char *p = name; len > 0; len -= 32, p += 32) {
			pack(p, len, in, 8);
			half_md4_transform(buf, in);
		}
		hash = buf[1];
		minor_hash = buf[2];
		break;
	case DX_HASH_TEA:
	case DX_HASH_TEA_UNSIGNED:
		for (const char *p = name; len > 0; len -= 16, p += 16) {
			pack(p, len, in, 4);
			tea_transform(buf, in);
		}
		hash = buf[0];
		minor_hash = buf[1];
		break;
	case DX_HASH_SIPHASH:
		ext4_warning_inode(dir, "Siphash requires key");
		return -1;
	default:
		info->hash = 0;
		info->minor_hash = 0;
		ext4_warning_inode(dir, "invalid/unsupported hash tree version %u", info->hash_version);
		return -EINVAL;
	}
	// The low bit marks collision continuations in index entries, and the
	// top value is the end-of-directory position of 32-bit listings.
	hash &= ~1u;
	if (hash == (EXT4_HTREE_EOF_32BIT << 1))
		hash = (EXT4_HTREE_EOF_32BIT - 1) << 1;
	info->hash = hash;
	info->minor_hash = minor_hash;
	return 0;
}
