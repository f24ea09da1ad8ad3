// Opening the A20 gate on simulated machines whose gate answers to one
// method only, and the order the methods are tried in.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "arch/x86/boot/tests/setup_fake.h"

#include "arch/x86/boot/a20.cc"
#include "arch/x86/boot/regs.cc"

namespace {

struct machine {
	bool bios_works = false;  // int 15h AX=2401
	bool kbc_present = true;
	bool kbc_works = false;   // output-port write through the controller
	bool fast_works = false;  // port 0x92
	int kbc_busy_polls = 0;   // input buffer full for this many polls
	int kbc_output_bytes = 0; // bytes waiting to be drained
	// observed
	int bios_calls = 0;
	u8 last_kbc_cmd = 0;
	std::vector<std::string> events;
};

void install(machine &m)
{
	reset_setup_state();
	fake::a20_enabled = false;
	fake::bios = [&m](u8 int_no, const biosregs &in, biosregs &out) {
		out = in;
		if (int_no == 0x15 && in.ax == 0x2401) {
			m.bios_calls++;
			m.events.push_back("bios");
			if (m.bios_works) {
				fake::a20_enabled = true;
				out.eflags &= ~X86_EFLAGS_CF;
				out.ah = 0;
				return;
			}
		}
		out.eflags |= X86_EFLAGS_CF;
		out.ah = 0x86;
	};
	fake::port_read = [&m](u16 port) -> u8 {
		switch (port) {
		case 0x64:
			if (!m.kbc_present)
				return 0xff;
			if (m.kbc_busy_polls > 0) {
				m.kbc_busy_polls--;
				return 0x02;
			}
			return m.kbc_output_bytes > 0 ? 0x01 : 0x00;
		case 0x60:
			if (m.kbc_output_bytes > 0)
				m.kbc_output_bytes--;
			return 0xaa;
		case 0x92:
			return 0x01; // reset line idle high on some boards: must stay clear
		}
		return 0xff;
	};
	fake::port_written = [&m](u16 port, u8 v) {
		if (port == 0x64) {
			m.events.push_back("kbc cmd " + std::to_string(v));
			m.last_kbc_cmd = v;
		} else if (port == 0x60) {
			m.events.push_back("kbc data " + std::to_string(v));
			if (m.last_kbc_cmd == 0xd1 && (v & 2) && m.kbc_works)
				fake::a20_enabled = true;
		} else if (port == 0x92) {
			m.events.push_back("port92 " + std::to_string(v));
			if ((v & 2) && m.fast_works)
				fake::a20_enabled = true;
		}
	};
}

TEST(SetupA20, AlreadyOpen)
{
	machine m;
	install(m);
	fake::a20_enabled = true;
	fake::mem[0x200] = 0x5a;
	EXPECT_EQ(enable_a20(), 0);
	EXPECT_TRUE(m.events.empty());
	EXPECT_EQ(fake::mem[0x200], 0x5a) << "test word not restored";
}

TEST(SetupA20, BiosFirst)
{
	machine m;
	m.bios_works = true;
	m.kbc_works = true;
	m.fast_works = true;
	install(m);
	EXPECT_EQ(enable_a20(), 0);
	EXPECT_EQ(m.events, std::vector<std::string>{ "bios" });
}

TEST(SetupA20, KeyboardControllerSequence)
{
	machine m;
	m.kbc_works = true;
	m.kbc_busy_polls = 3;
	m.kbc_output_bytes = 2;
	install(m);
	EXPECT_EQ(enable_a20(), 0);
	const std::vector<std::string> expect = { "bios", "kbc cmd 209", "kbc data 223", "kbc cmd 255" };
	EXPECT_EQ(m.events, expect);
	EXPECT_EQ(m.kbc_output_bytes, 0) << "controller output not drained";
}

TEST(SetupA20, NoControllerFallsToPort92)
{
	machine m;
	m.kbc_present = false;
	m.fast_works = true;
	install(m);
	EXPECT_EQ(enable_a20(), 0);
	// the reset bit (0) is never written as set
	const std::vector<std::string> expect = { "bios", "port92 2" };
	EXPECT_EQ(m.events, expect);
}

// A controller that takes the command but has no A20 wiring: the fast
// gate comes after it, once the long test has given up.
TEST(SetupA20, Port92AfterDeafController)
{
	machine m;
	m.fast_works = true;
	install(m);
	EXPECT_EQ(enable_a20(), 0);
	const std::vector<std::string> expect = { "bios", "kbc cmd 209", "kbc data 223", "kbc cmd 255",
						   "port92 2" };
	EXPECT_EQ(m.events, expect);
}

} // namespace
