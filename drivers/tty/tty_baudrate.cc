// Line speeds: the codes of c_cflag and their bits per second.
#include <omvek/tty.h>

namespace {

constexpr u32 baud_table[] = {
	0, 50, 75, 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400,
	57600, 115200, 230400, 460800, 500000, 576000, 921600, 1000000, 1152000, 1500000,
	2000000, 2500000, 3000000, 3500000, 4000000,
};
constexpr unsigned int n_baud_table = sizeof(baud_table) / sizeof(baud_table[0]);

constexpr u32 baud_code(unsigned int i)
{
	return i < 16 ? i : CSPEEDEXT | (i - 15);
}

u32 code_to_baud(u32 code, u32 exact)
{
	if (code == CSPEEDOTHER)
		return exact;
	unsigned int i = code & CSPEEDEXT ? (code & 0xf) + 15 : code;
	return i < n_baud_table ? baud_table[i] : 0;
}

} // namespace

// The output speed of termios in bits per second.
u32 tty_termios_baud_rate(const ktermios *termios)
{
	return code_to_baud(termios->c_cflag & CSPEED, termios->c_ospeed);
}

// The input speed; a zero input code means the output speed.
u32 tty_termios_input_baud_rate(const ktermios *termios)
{
	u32 code = (termios->c_cflag >> CISPEEDSHIFT) & CSPEED;
	if (!code)
		return tty_termios_baud_rate(termios);
	return code_to_baud(code, termios->c_ispeed);
}

// Stores the speeds and the codes that match them within 2 %; a speed no
// code matches is kept exactly with CSPEEDOTHER.
void tty_termios_encode_baud_rate(ktermios *termios, u32 ibaud, u32 obaud)
{
	u32 oclose = obaud / 50, iclose = ibaud / 50;
	bool ibinput = ((termios->c_cflag >> CISPEEDSHIFT) & CSPEED) != 0;
	if (obaud == 0)
		ibaud = 0;
	termios->c_ispeed = ibaud;
	termios->c_ospeed = obaud;
	if ((termios->c_cflag & CSPEED) == CSPEEDOTHER) {
		oclose = 0;
		if (!ibinput)
			iclose = 0;
	}
	if (((termios->c_cflag >> CISPEEDSHIFT) & CSPEED) == CSPEEDOTHER)
		iclose = 0;
	termios->c_cflag &= ~CSPEED;
	termios->c_cflag &= ~(CSPEED << CISPEEDSHIFT);
	int ifound = -1, ofound = -1;
	for (unsigned int i = 0; i < n_baud_table; i++) {
		u32 b = baud_table[i];
		if (b + oclose >= obaud && b <= obaud + oclose) {
			termios->c_cflag |= baud_code(i);
			ofound = (int)i;
		}
		if (b + iclose >= ibaud && b <= ibaud + iclose) {
			ifound = (int)i;
			// An input speed equal to the output one needs no code of
			// its own unless the caller gave one.
			if (ofound != (int)i || ibinput)
				termios->c_cflag |= baud_code(i) << CISPEEDSHIFT;
		}
	}
	if (ofound == -1)
		termios->c_cflag |= CSPEEDOTHER;
	if (ifound == -1 && (ibaud != obaud || ibinput))
		termios->c_cflag |= CSPEEDOTHER << CISPEEDSHIFT;
}

// The same on a terminal's settings; termios_rwsem held for writing.
void tty_encode_baud_rate(tty_struct *tty, u32 ibaud, u32 obaud)
{
	tty_termios_encode_baud_rate(&tty->termios, ibaud, obaud);
}

unsigned int tty_get_char_size(unsigned int cflag)
{
	switch (cflag & CSIZE) {
	case CS5:
		return 5;
	case CS6:
		return 6;
	case CS7:
		return 7;
	default:
		return 8;
	}
}

// Bits on the line per character: start, data, stop bits, parity and the
// address bit.
unsigned int tty_get_frame_size(unsigned int cflag)
{
	unsigned int bits = 2 + tty_get_char_size(cflag);
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	if (cflag & CADDRBIT)
		bits++;
	return bits;
}
