// MSI composition: the exact address and data words for destinations in
// the 8-bit, extended 15-bit and remapping-unit forms, in physical and
// logical destination mode, and the destination id read back.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <asm/msi.h>

namespace {

struct compose_row {
	u32 dest;
	u32 vector;
	bool ext_dest;	// the platform allows 15-bit destination ids
	bool dmar;	// composed for an interrupt-remapping unit
	bool logical;	// the APIC driver uses logical destinations
	u32 address_lo, address_hi, data;
};

constexpr compose_row compose_rows[] = {
	{0x00, 0x30, false, false, false, 0xfee00000, 0, 0x30},
	{0x01, 0x41, false, false, false, 0xfee01000, 0, 0x41},
	{0xff, 0xec, false, false, false, 0xfeeff000, 0, 0xec},
	{0x03, 0x22, false, false, true, 0xfee03004, 0, 0x22},
	// Extended ids: bits 8-14 go to address bits 5-11.
	{0x1a5, 0x22, true, false, false, 0xfeea5020, 0, 0x22},
	{0x7fff, 0xdf, true, false, false, 0xfeefffe0, 0, 0xdf},
	{0x0080, 0x51, true, false, true, 0xfee80004, 0, 0x51},
	// The remapping form: bits 8-31 in the high word, bits 5-11 clear.
	{0x12345678, 0x55, false, true, false, 0xfee78000, 0x12345600, 0x55},
	{0x12345678, 0x55, true, true, false, 0xfee78000, 0x12345600, 0x55},
	{0x000000ff, 0x99, true, true, true, 0xfeeff004, 0, 0x99},
};

// Runs with the current driver's flags but the destination mode the row
// names; the driver and the extended-id switch are put back afterwards.
struct compose_env {
	const apic_driver_ops *saved_apic;
	bool saved_ext;
	apic_driver_ops drv;
	compose_env(bool logical, bool ext) : saved_apic(apic), saved_ext(msi_ext_dest_id), drv(*apic)
	{
		if (logical)
			drv.flags |= APIC_DRV_DEST_LOGICAL;
		else
			drv.flags &= ~APIC_DRV_DEST_LOGICAL;
		apic = &drv;
		msi_ext_dest_id = ext;
	}
	~compose_env()
	{
		apic = saved_apic;
		msi_ext_dest_id = saved_ext;
	}
};

void tc_compose_table(ktest *t)
{
	for (const compose_row &r : compose_rows) {
		compose_env env(r.logical, r.ext_dest);
		struct irq_cfg cfg = {r.dest, r.vector};
		msi_msg msg = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
		__irq_msi_compose_msg(&cfg, &msg, r.dmar);
		if (!KEXPECT_EQ(t, msg.address_lo, r.address_lo) || !KEXPECT_EQ(t, msg.address_hi, r.address_hi) ||
		    !KEXPECT_EQ(t, msg.data, r.data))
			ktest_fail(t, __FILE__, __LINE__, "row dest %#x vector %#x", r.dest, r.vector);
		// The id a decoder reads back: the low byte, plus bits 8-31 of
		// the remapping form.
		KEXPECT_EQ(t, x86_msi_msg_get_destid(&msg, r.dmar), r.dmar ? r.dest : (r.dest & 0xff));
	}
}

// Without extended ids a destination above 0xff keeps only its low byte.
void tc_wide_destination_without_ext_ids(ktest *t)
{
	compose_env env(false, false);
	struct irq_cfg cfg = {0x1a5, 0x40};
	msi_msg msg;
	__irq_msi_compose_msg(&cfg, &msg, false);
	KEXPECT_EQ(t, msg.address_lo, 0xfeea5000u);
	KEXPECT_EQ(t, msg.address_hi, 0u);
	KEXPECT_EQ(t, msg.data, 0x40u);
}

} // namespace

KTEST_SUITE(msi, KTEST_CASE(tc_compose_table), KTEST_CASE(tc_wide_destination_without_ext_ids));
