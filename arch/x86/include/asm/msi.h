// Message-signalled interrupts: the address/data pair a device writes to
// raise an interrupt at a local APIC.
#pragma once

#include <omvek/types.h>

struct irq_cfg;
struct irq_data;

struct msi_msg {
	u32 address_lo;
	u32 address_hi;
	u32 data;
};
static_assert(sizeof(msi_msg) == 12);

// Address-low fields.
#define MSI_ADDR_BASE 0xfee00000u
#define MSI_ADDR_DEST_MODE_LOGICAL (1u << 2)
#define MSI_ADDR_REMAPPED_FORMAT (1u << 4)
#define MSI_ADDR_EXT_DEST_SHIFT 5
#define MSI_ADDR_EXT_DEST_MASK (0x7fu << MSI_ADDR_EXT_DEST_SHIFT)
#define MSI_ADDR_DEST_SHIFT 12
#define MSI_ADDR_DEST_MASK (0xffu << MSI_ADDR_DEST_SHIFT)
// Address-high: destination bits 8-31 in place (remapping units only).
#define MSI_ADDR_HI_DEST_MASK 0xffffff00u
// Data fields.
#define MSI_DATA_VECTOR_MASK 0xffu
#define MSI_DATA_DELIVERY_SHIFT 8
#define MSI_DATA_DELIVERY_MASK (0x7u << MSI_DATA_DELIVERY_SHIFT)

// Set at boot when the platform lets MSI carry 15-bit destination ids.
extern bool msi_ext_dest_id;

// Composes the message for (cfg->dest_apicid, cfg->vector); dmar selects
// the form an interrupt-remapping unit decodes.
void __irq_msi_compose_msg(const struct irq_cfg *cfg, msi_msg *msg, bool dmar);
// The vector domain chip's compose operation.
void x86_vector_msi_compose_msg(irq_data *data, msi_msg *msg);
// The destination id a message carries; ext adds address-high bits 8-31.
u32 x86_msi_msg_get_destid(const msi_msg *msg, bool ext);
