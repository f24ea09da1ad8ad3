// CRC-16 over the reflected polynomial 0xA001 (generator 0x8005, the
// CRC-16/ARC variant). The caller supplies the running value and does any
// initial value or final inversion itself.
#pragma once

#include <omvek/types.h>

// Entry n is the CRC of the single byte n.
extern const u16 crc16_table[256];

// Updates crc over len bytes of buffer and returns the new value.
u16 crc16(u16 crc, const u8 *buffer, size_t len);

static inline u16 crc16_byte(u16 crc, const u8 data)
{
	return (crc >> 8) ^ crc16_table[(crc ^ data) & 0xff];
}
