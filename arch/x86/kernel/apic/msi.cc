// MSI messages: the local-APIC address/data pair of an interrupt's vector
// configuration.
#include <asm/msi.h>
#include <asm/apic.h>
#include <asm/hw_irq.h>
#include <omvek/bug.h>
#include <omvek/irq.h>
#include <omvek/string.h>

bool msi_ext_dest_id;

void __irq_msi_compose_msg(const struct irq_cfg *cfg, msi_msg *msg, bool dmar)
{
	u32 dest = cfg->dest_apicid;

	memset(msg, 0, sizeof(*msg));
	msg->address_lo = MSI_ADDR_BASE | ((dest & 0xffu) << MSI_ADDR_DEST_SHIFT);
	if (apic->flags & APIC_DRV_DEST_LOGICAL)
		msg->address_lo |= MSI_ADDR_DEST_MODE_LOGICAL;
	// Fixed delivery is mode 0, so the data word is the vector alone.
	msg->data = cfg->vector & MSI_DATA_VECTOR_MASK;

	if (dmar)
		msg->address_hi = dest & MSI_ADDR_HI_DEST_MASK;
	else if (msi_ext_dest_id && dest < 0x8000)
		msg->address_lo |= ((dest >> 8) & 0x7fu) << MSI_ADDR_EXT_DEST_SHIFT;
	else
		WARN_ON_ONCE(dest > 0xff);
}

void x86_vector_msi_compose_msg(irq_data *data, msi_msg *msg)
{
	const struct irq_cfg *cfg = irqd_cfg(data);
	if (cfg)
		__irq_msi_compose_msg(cfg, msg, false);
}

u32 x86_msi_msg_get_destid(const msi_msg *msg, bool ext)
{
	u32 dest = (msg->address_lo & MSI_ADDR_DEST_MASK) >> MSI_ADDR_DEST_SHIFT;
	if (ext)
		dest |= msg->address_hi & MSI_ADDR_HI_DEST_MASK;
	return dest;
}
