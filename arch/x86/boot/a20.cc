// Opening the A20 gate: without it every odd megabyte of physical memory
// aliases the even one below it. Methods from the gentlest to the most
// direct: the BIOS, the keyboard controller, the "fast A20" port 0x92.
#include "boot.h"

#define MAX_8042_LOOPS 100000
#define MAX_8042_FF 32
#define A20_TEST_ADDR (4 * 0x80)
#define A20_TEST_SHORT 32
#define A20_TEST_LONG 2097152 // 2^21
#define A20_ENABLE_LOOPS 255

// Waits until the keyboard controller has taken its input and drains its
// output. 0 when it is empty, -1 when it is missing or stuck.
static int empty_8042()
{
	int loops = MAX_8042_LOOPS;
	int ffs = MAX_8042_FF;

	while (loops--) {
		io_delay();
		u8 status = inb(0x64);
		if (status == 0xff) {
			// Nothing answers at the port: no controller at all.
			if (!--ffs)
				return -1;
		}
		if (status & 1) {
			io_delay();
			(void)inb(0x60);
		} else if (!(status & 2)) {
			return 0;
		}
	}
	return -1;
}

// Writes a changing value at 0:0200 and looks for it one megabyte higher;
// if it never shows up there, addresses no longer wrap and A20 is open.
static int a20_test(int loops)
{
	int ok = 0;
	u32 saved, ctr;

	set_fs(0x0000);
	set_gs(0xffff);

	saved = ctr = rdfs32(A20_TEST_ADDR);
	while (loops--) {
		wrfs32(++ctr, A20_TEST_ADDR);
		io_delay();
		ok = rdgs32(A20_TEST_ADDR + 0x10) ^ ctr;
		if (ok)
			break;
	}
	wrfs32(saved, A20_TEST_ADDR);
	return ok;
}

static int a20_test_short() { return a20_test(A20_TEST_SHORT); }
// Some controllers take a long time to act.
static int a20_test_long() { return a20_test(A20_TEST_LONG); }

static void enable_a20_bios()
{
	biosregs ireg;

	initregs(&ireg);
	ireg.ax = 0x2401;
	intcall(0x15, &ireg, nullptr);
}

static void enable_a20_kbc()
{
	empty_8042();
	outb(0xd1, 0x64); // write output port
	empty_8042();
	outb(0xdf, 0x60); // A20 on
	empty_8042();
	outb(0xff, 0x64); // null command, some UHCI emulations need it
	empty_8042();
}

static void enable_a20_fast()
{
	u8 port_a = inb(0x92);
	port_a |= 0x02;  // A20
	port_a &= ~0x01; // never the reset bit
	outb(port_a, 0x92);
}

int enable_a20()
{
	int loops = A20_ENABLE_LOOPS;

	while (loops--) {
		if (a20_test_short())
			return 0;

		enable_a20_bios();
		if (a20_test_short())
			return 0;

		// Emptying the controller may be what lets a pending A20
		// command through.
		int kbc_err = empty_8042();
		if (a20_test_short())
			return 0;

		if (!kbc_err) {
			enable_a20_kbc();
			if (a20_test_long())
				return 0;
		}

		enable_a20_fast();
		if (a20_test_long())
			return 0;
	}
	return -1;
}
