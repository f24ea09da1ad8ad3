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

// The line-status query and the RS485 settings of TIOCGRS485 and TIOCSRS485.
enum : ulong { TCSBRK = 0x5409, TIOCSERGETLSR = 0x5459, TIOCGRS485 = 0x542E, TIOCSRS485 = 0x542F };
constexpr u32 TIOCSER_TEMT = 0x01, SER_RS485_ENABLED = 0x01;

struct rs485_rec {
	u32 flags, delay_rts_before_send, delay_rts_after_send;
	u8 addr_recv, addr_dest;
	u16 padding0;
	u32 padding[4];
};
static_assert(sizeof(rs485_rec) == 32);
