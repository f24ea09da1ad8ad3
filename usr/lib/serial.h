// Serial-port calls of the user test programs: the serial record of
// TIOCGSERIAL and TIOCSSERIAL.
#pragma once
#include "tty.h"

typedef unsigned short u16;

enum : ulong { TIOCGSERIAL = 0x541E, TIOCSSERIAL = 0x541F };

struct serial_rec {
	s32 type, line;
	u32 port;
	s32 irq, flags, xmit_fifo_size, custom_divisor, baud_base;
	u16 close_delay;
	u8 io_type, reserved_char;
	s32 hub6;
	u16 closing_wait, closing_wait2;
	u32 iomem_base;
	u16 iomem_reg_shift, padding;
	u32 port_high, iomap_base;
};
static_assert(sizeof(serial_rec) == 60);

constexpr s32 SERIAL_LOW_LATENCY = 0x2000, SERIAL_SKIP_TEST = 0x40;
