// CRC-32 in its three forms: the reflected IEEE 802.3 polynomial
// (0xEDB88320), the reflected Castagnoli polynomial (0x82F63B78) and the
// non-reflected IEEE polynomial (0x04C11DB7). Every function takes the
// running value and returns the updated one; initial values and final
// inversions are the caller's business.
#pragma once

#include <omvek/types.h>

#define CRC32_POLY_LE 0xedb88320u
#define CRC32C_POLY_LE 0x82f63b78u
#define CRC32_POLY_BE 0x04c11db7u

u32 crc32_le(u32 crc, const void *p, size_t len);
u32 __crc32c_le(u32 crc, const void *p, size_t len);
u32 crc32_be(u32 crc, const void *p, size_t len);

// The CRC advanced over len zero bytes, without touching any data: with
// it the CRC of A followed by B is shift(crc(A), len(B)) ^ crc_from_0(B).
u32 crc32_le_shift(u32 crc, size_t len);
u32 __crc32c_le_shift(u32 crc, size_t len);

#define crc32(seed, data, length) crc32_le(seed, data, length)

// Combines the CRCs of two pieces (both computed from a zero start with no
// inversion) into the CRC of their concatenation.
static inline u32 crc32_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return crc32_le_shift(crc1, len2) ^ crc2;
}

static inline u32 __crc32c_le_combine(u32 crc1, u32 crc2, size_t len2)
{
	return __crc32c_le_shift(crc1, len2) ^ crc2;
}
