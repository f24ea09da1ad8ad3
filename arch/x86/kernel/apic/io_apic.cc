// The IO-APICs: registration of the firmware's IO-APICs, the mapping of
// GSIs and MP interrupt sources to interrupt numbers, one interrupt domain
// per IO-APIC below the vector domain, the redirection entries derived from
// the parent's MSI message, level acknowledgement, suspend and resume, and
// the boot routing of the legacy interrupts.
#define pr_fmt(fmt) fmt
#include <asm/io_apic.h>
#include <asm/apic.h>
#include <asm/cpufeature.h>
#include <asm/fixmap.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq.h>
#include <asm/mpspec.h>
#include <asm/msi.h>
#include <asm/pgtable.h>
#include <asm/processor.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/cmdline.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqdomain.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/memblock.h>
#include <omvek/mutex.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

// The local APIC's trigger-mode register: one bit per vector, set when the
// vector was accepted as level-triggered.
static constexpr u32 LAPIC_TMR = 0x180;

#define ioapic_verbose(fmt, ...) do { \
	if (apic_verbose_level >= 1) \
		printk(fmt, ##__VA_ARGS__); \
} while (0)
#define ioapic_debug(fmt, ...) do { \
	if (apic_verbose_level >= 2) \
		printk(fmt, ##__VA_ARGS__); \
} while (0)

struct mp_ioapic_gsi {
	u32 gsi_base;
	u32 gsi_end;
};

struct ioapic_record {
	u32 nr_registers;		// 0 = slot free
	u64 *saved_registers;
	mpc_ioapic mp_config;
	mp_ioapic_gsi gsi_config;
	ioapic_domain_cfg irqdomain_cfg;
	irq_domain *irqdomain;
	unsigned long base;		// mapped register window
};

static ioapic_record ioapics[MAX_IO_APICS];
int ioapic_count;
u32 gsi_limit;
u32 ioapic_dynamic_irq_floor;
static bool ioapic_initialized;
bool ioapic_is_disabled;
unsigned long ioapic_routed_irqs;

static DEFINE_SPINLOCK(ioapic_reg_lock);
static DEFINE_MUTEX(ioapic_map_mutex);

// Where the 8259 enters an IO-APIC as ExtINT; pin -1 when it does not.
static struct {
	int apic, pin;
} ioapic_i8259 = {-1, -1};

// "pirq=": interrupt numbers for pins 16-23; -1 unset, 0 disabled.
static int pirq_entries[8] = {-1, -1, -1, -1, -1, -1, -1, -1};

mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
int mp_irq_entries;
unsigned long mp_bus_not_pci[MAX_MP_BUSSES / (8 * sizeof(unsigned long))];

// One (IO-APIC, pin) pair of an interrupt.
struct irq_pin_list {
	list_head list;
	int apic;
	int pin;
};

// The IO-APIC level's data of one interrupt.
struct mp_chip_data {
	list_head irq_2_pin;
	u64 entry;		// cached redirection entry; ioapic_reg_lock
	bool is_level;
	bool active_low;
	bool isa_irq;
	u32 count;		// ioapic_map_mutex
};

#define for_each_ioapic(idx) \
	for ((idx) = 0; (idx) < ioapic_count; (idx)++) \
		if (ioapics[idx].nr_registers)
#define for_each_irq_pin(entry, head) list_for_each_entry(entry, head, list)

static inline bool mp_is_legacy_irq(int irq) { return irq >= 0 && irq < nr_legacy_irqs(); }

int mpc_ioapic_id(int ioapic) { return ioapics[ioapic].mp_config.apicid; }
u32 mpc_ioapic_addr(int ioapic) { return ioapics[ioapic].mp_config.apicaddr; }
static inline u32 mpc_ioapic_ver(int ioapic) { return ioapics[ioapic].mp_config.apicver; }
static inline mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic) { return &ioapics[ioapic].gsi_config; }
static inline int mp_ioapic_pin_count(int ioapic)
{
	mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	return gsi_cfg->gsi_end - gsi_cfg->gsi_base + 1;
}
static inline u32 mp_pin_to_gsi(int ioapic, int pin) { return mp_ioapic_gsi_routing(ioapic)->gsi_base + pin; }
static inline irq_domain *mp_ioapic_irqdomain(int ioapic) { return ioapics[ioapic].irqdomain; }

// --- Register access ----------------------------------------------------

static inline volatile u32 *io_apic_window(int apic) { return (volatile u32 *)ioapics[apic].base; }

static u32 io_apic_read(int apic, unsigned int reg)
{
	volatile u32 *w = io_apic_window(apic);
	w[IO_APIC_REG_INDEX / 4] = reg;
	return w[IO_APIC_REG_DATA / 4];
}

static void io_apic_write(int apic, unsigned int reg, u32 value)
{
	volatile u32 *w = io_apic_window(apic);
	w[IO_APIC_REG_INDEX / 4] = reg;
	w[IO_APIC_REG_DATA / 4] = value;
}

static void io_apic_eoi(int apic, unsigned int vector)
{
	io_apic_window(apic)[IO_APIC_REG_EOI / 4] = vector;
}

u32 io_apic_read_reg(int ioapic, unsigned int reg)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	return io_apic_read(ioapic, reg);
}

static u64 __ioapic_read_entry(int apic, int pin)
{
	u32 lo = io_apic_read(apic, IO_APIC_REDIR_LO(pin));
	u32 hi = io_apic_read(apic, IO_APIC_REDIR_HI(pin));
	return (u64)hi << 32 | lo;
}

u64 ioapic_read_entry(int apic, int pin)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	return __ioapic_read_entry(apic, pin);
}

// The high word goes first so that the entry is never live with a stale
// destination.
static void __ioapic_write_entry(int apic, int pin, u64 e)
{
	io_apic_write(apic, IO_APIC_REDIR_HI(pin), (u32)(e >> 32));
	io_apic_write(apic, IO_APIC_REDIR_LO(pin), (u32)e);
}

void ioapic_write_entry(int apic, int pin, u64 e)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	__ioapic_write_entry(apic, pin, e);
}

static void ioapic_mask_entry(int apic, int pin)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	io_apic_write(apic, IO_APIC_REDIR_LO(pin), (u32)IO_APIC_MASKED);
	io_apic_write(apic, IO_APIC_REDIR_HI(pin), 0);
}

static void map_ioapic_window(int idx, u32 address)
{
	unsigned long vaddr = fix_to_virt(FIX_IO_APIC_BASE_0 + idx);
	set_fixmap_pte(vaddr, (address & PAGE_MASK) | __PAGE_KERNEL | _PAGE_PCD | _PAGE_PWT);
	ioapics[idx].base = vaddr + (address & ~PAGE_MASK);
}

static void unmap_ioapic_window(int idx)
{
	set_fixmap_pte(fix_to_virt(FIX_IO_APIC_BASE_0 + idx), 0);
	ioapics[idx].base = 0;
}

// --- Pins of an interrupt -------------------------------------------------

static int add_pin_to_irq_node(mp_chip_data *data, int apic, int pin)
{
	irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		if (entry->apic == apic && entry->pin == pin)
			return 0;
	entry = (irq_pin_list *)kzalloc(sizeof(*entry), GFP_ATOMIC);
	if (!entry) {
		pr_err("Cannot allocate irq_pin_list (%d,%d)\n", apic, pin);
		return -ENOMEM;
	}
	entry->apic = apic;
	entry->pin = pin;
	list_add_tail(&entry->list, &data->irq_2_pin);
	return 0;
}

static void __remove_pin_from_irq(mp_chip_data *data, int apic, int pin)
{
	irq_pin_list *tmp, *entry;
	list_for_each_entry_safe(entry, tmp, &data->irq_2_pin, list) {
		if (entry->apic == apic && entry->pin == pin) {
			list_del(&entry->list);
			kfree(entry);
			return;
		}
	}
}

// Writes the low word of the cached entry to every pin; sync reads the
// data register back to flush the posted writes. ioapic_reg_lock held.
static void io_apic_modify_irq(mp_chip_data *data, bool masked, bool sync)
{
	if (masked)
		data->entry |= IO_APIC_MASKED;
	else
		data->entry &= ~IO_APIC_MASKED;
	irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin) {
		io_apic_write(entry->apic, IO_APIC_REDIR_LO(entry->pin), (u32)data->entry);
		if (sync)
			(void)io_apic_window(entry->apic)[IO_APIC_REG_DATA / 4];
	}
}

static void mask_ioapic_irq(irq_data *irqd)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	io_apic_modify_irq((mp_chip_data *)irqd->chip_private, true, true);
}

static void unmask_ioapic_irq(irq_data *irqd)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	io_apic_modify_irq((mp_chip_data *)irqd->chip_private, false, false);
}

// Acknowledges a level interrupt at one pin by hand. Older IO-APICs have no
// EOI register: switching the entry to edge clears its remote IRR.
static void __eoi_ioapic_pin(int apic, int pin, unsigned int vector)
{
	if (mpc_ioapic_ver(apic) >= 0x20) {
		io_apic_eoi(apic, vector);
		return;
	}
	u64 entry = __ioapic_read_entry(apic, pin);
	u64 tmp = (entry | IO_APIC_MASKED) & ~IO_APIC_LEVEL;
	__ioapic_write_entry(apic, pin, tmp);
	__ioapic_write_entry(apic, pin, entry);
}

static void eoi_ioapic_pin(unsigned int vector, mp_chip_data *data)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		__eoi_ioapic_pin(entry->apic, entry->pin, vector);
}

static bool io_apic_level_ack_pending(mp_chip_data *data)
{
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		if (io_apic_read(entry->apic, IO_APIC_REDIR_LO(entry->pin)) & IO_APIC_REMOTE_IRR)
			return true;
	return false;
}

// --- The IO-APIC chips ----------------------------------------------------

static unsigned int startup_ioapic_irq(irq_data *irqd)
{
	unsigned int irq = irqd->irq;
	unsigned int was_pending = 0;
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	if (irq < (unsigned int)nr_legacy_irqs()) {
		legacy_pic->mask(irq);
		if (legacy_pic->irq_pending(irq))
			was_pending = 1;
	}
	io_apic_modify_irq((mp_chip_data *)irqd->chip_private, false, false);
	return was_pending;
}

static void ioapic_ack_level(irq_data *irqd)
{
	mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
	struct irq_cfg *cfg = irqd_cfg(irqd);
	if (!cfg) {
		apic_eoi();
		return;
	}
	irq_complete_move(cfg);

	bool moveit = irqd_is_setaffinity_pending(irqd);
	bool masked = false;
	if (moveit && !irqd_irq_masked(irqd)) {
		mask_ioapic_irq(irqd);
		masked = true;
	}

	// A level interrupt that the local APIC accepted as edge (its TMR bit
	// clear) leaves the IO-APIC's remote IRR set: the local EOI does not
	// reach the IO-APIC, so the pin is acknowledged by hand.
	unsigned int vector = cfg->vector;
	u32 tmr = apic_read(LAPIC_TMR + (vector / 32) * 0x10);
	apic_eoi();
	if (!(tmr & (1u << (vector & 31)))) {
		__atomic_fetch_add(&misrouted_count, 1, __ATOMIC_RELAXED);
		eoi_ioapic_pin(vector, data);
	}

	if (moveit) {
		if (!io_apic_level_ack_pending(data))
			irq_move_masked_irq(irqd);
		if (masked)
			unmask_ioapic_irq(irqd);
	}
}

static void ioapic_ir_ack_level(irq_data *irqd)
{
	mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
	apic_ack_irq(irqd);
	eoi_ioapic_pin((unsigned int)(data->entry & IO_APIC_VECTOR_MASK), data);
}

// Copies the parent's message into the cached entry: vector and delivery
// mode from the data word, destination mode, remapped format and the
// fifteen destination bits from the address. ioapic_reg_lock held.
static void ioapic_configure_entry(irq_data *irqd)
{
	mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
	msi_msg msg = {};
	if (irq_chip_compose_msi_msg(irqd, &msg))
		return;

	u64 e = data->entry;
	e &= ~(IO_APIC_VECTOR_MASK | IO_APIC_DELIVERY_MASK | IO_APIC_DEST_LOGICAL | IO_APIC_IR_FORMAT |
	       (0x7fffull << IO_APIC_DEST_EXT_SHIFT));
	e |= msg.data & MSI_DATA_VECTOR_MASK;
	e |= (u64)((msg.data & MSI_DATA_DELIVERY_MASK) >> MSI_DATA_DELIVERY_SHIFT) << IO_APIC_DELIVERY_SHIFT;
	if (msg.address_lo & MSI_ADDR_DEST_MODE_LOGICAL)
		e |= IO_APIC_DEST_LOGICAL;
	if (msg.address_lo & MSI_ADDR_REMAPPED_FORMAT)
		e |= IO_APIC_IR_FORMAT;
	e |= (u64)((msg.address_lo >> 5) & 0x7fff) << IO_APIC_DEST_EXT_SHIFT;
	data->entry = e;

	irq_pin_list *entry;
	for_each_irq_pin(entry, &data->irq_2_pin)
		__ioapic_write_entry(entry->apic, entry->pin, data->entry);
}

static int ioapic_set_affinity(irq_data *irqd, const cpumask *mask, bool force)
{
	irq_data *parent = irqd->parent_level;
	int ret = parent->chip->set_affinity(parent, mask, force);
	if (ret >= 0 && ret != IRQ_SET_MASK_OK_DONE) {
		spin_lock_irqsave_guard g(&ioapic_reg_lock);
		ioapic_configure_entry(irqd);
	}
	return ret;
}

static int ioapic_irq_get_chip_state(irq_data *irqd, irqchip_irq_state which, bool *state)
{
	if (which != IRQCHIP_STATE_ACTIVE)
		return -EINVAL;
	*state = false;
	mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	irq_pin_list *p;
	for_each_irq_pin(p, &data->irq_2_pin) {
		u64 e = __ioapic_read_entry(p->apic, p->pin);
		if ((e & IO_APIC_REMOTE_IRR) && (e & IO_APIC_LEVEL)) {
			*state = true;
			break;
		}
	}
	return 0;
}

static const irq_chip ioapic_chip = {
	.name = "IO-APIC",
	.startup = startup_ioapic_irq,
	.ack = irq_chip_ack_parent,
	.mask = mask_ioapic_irq,
	.unmask = unmask_ioapic_irq,
	.eoi = ioapic_ack_level,
	.set_affinity = ioapic_set_affinity,
	.retrigger = irq_chip_retrigger_hierarchy,
	.get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = CHIPF_NO_SET_WAKE | CHIPF_AFFINITY_BEFORE_STARTUP,
};

static const irq_chip ioapic_ir_chip = {
	.name = "IR-IO-APIC",
	.startup = startup_ioapic_irq,
	.ack = irq_chip_ack_parent,
	.mask = mask_ioapic_irq,
	.unmask = unmask_ioapic_irq,
	.eoi = ioapic_ir_ack_level,
	.set_affinity = ioapic_set_affinity,
	.retrigger = irq_chip_retrigger_hierarchy,
	.get_irqchip_state = ioapic_irq_get_chip_state,
	.flags = CHIPF_NO_SET_WAKE | CHIPF_AFFINITY_BEFORE_STARTUP,
};

// --- MP interrupt sources -------------------------------------------------

void mp_save_irq(const mpc_intsrc *m)
{
	ioapic_verbose(KERN_INFO "Int: type %d, pol %d, trig %d, bus %02x, IRQ %02x, APIC ID %x, APIC INT %02x\n",
		       m->irqtype, m->irqflag & MP_IRQPOL_MASK, (m->irqflag & MP_IRQTRIG_MASK) >> 2, m->srcbus,
		       m->srcbusirq, m->dstapic, m->dstirq);
	for (int i = 0; i < mp_irq_entries; i++)
		if (!memcmp(&mp_irqs[i], m, sizeof(*m)))
			return;
	memcpy(&mp_irqs[mp_irq_entries], m, sizeof(*m));
	if (++mp_irq_entries == MAX_IRQ_SOURCES)
		panic("Max # of irq sources exceeded!!\n");
}

static inline bool bus_is_isa(int bus) { return test_bit(bus, mp_bus_not_pci); }

// The source entry of (ioapic, pin) with interrupt type type, or -1.
static int find_irq_entry(int ioapic_idx, int pin, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == type &&
		    (mp_irqs[i].dstapic == mpc_ioapic_id(ioapic_idx) || mp_irqs[i].dstapic == MP_APIC_ALL) &&
		    mp_irqs[i].dstirq == pin)
			return i;
	return -1;
}

// The IO-APIC pin of ISA interrupt irq with interrupt type type, or -1.
static int find_isa_irq_pin(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (bus_is_isa(mp_irqs[i].srcbus) && mp_irqs[i].irqtype == type && mp_irqs[i].srcbusirq == irq)
			return mp_irqs[i].dstirq;
	return -1;
}

static int find_isa_irq_apic(int irq, int type)
{
	for (int i = 0; i < mp_irq_entries; i++) {
		if (!bus_is_isa(mp_irqs[i].srcbus) || mp_irqs[i].irqtype != type || mp_irqs[i].srcbusirq != irq)
			continue;
		int apic;
		for_each_ioapic(apic)
			if (mpc_ioapic_id(apic) == mp_irqs[i].dstapic)
				return apic;
	}
	return -1;
}

// Bus defaults: ISA edge and active high, PCI level and active low.
static bool irq_active_low(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQPOL_MASK) {
	case MP_IRQPOL_DEFAULT:
		return !bus_is_isa(mp_irqs[idx].srcbus);
	case MP_IRQPOL_ACTIVE_HIGH:
		return false;
	case MP_IRQPOL_RESERVED:
		pr_warn("IOAPIC: Invalid polarity: 2, defaulting to low\n");
		return true;
	default:
		return true;
	}
}

static bool irq_is_level(int idx)
{
	switch (mp_irqs[idx].irqflag & MP_IRQTRIG_MASK) {
	case MP_IRQTRIG_DEFAULT:
		return !bus_is_isa(mp_irqs[idx].srcbus);
	case MP_IRQTRIG_EDGE:
		return false;
	case MP_IRQTRIG_RESERVED:
		pr_warn("IOAPIC: Invalid trigger mode 2 defaulting to level\n");
		return true;
	default:
		return true;
	}
}

int acpi_get_override_irq(u32 gsi, int *is_level, int *active_low)
{
	if (ioapic_is_disabled)
		return -1;
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -1;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return -1;
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if (idx < 0)
		return -1;
	*is_level = irq_is_level(idx);
	*active_low = irq_active_low(idx);
	return 0;
}

void ioapic_set_alloc_attr(irq_alloc_info *info, int node, int trigger, int polarity)
{
	init_irq_alloc_info(info, nullptr);
	info->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	info->ioapic.node = node;
	info->ioapic.is_level = trigger;
	info->ioapic.active_low = polarity;
	info->ioapic.valid = 1;
}

static void ioapic_copy_alloc_attr(irq_alloc_info *dst, const irq_alloc_info *src, u32 gsi, int ioapic_idx,
				   int pin)
{
	copy_irq_alloc_info(dst, src);
	dst->type = X86_IRQ_ALLOC_TYPE_IOAPIC;
	dst->devid = mpc_ioapic_id(ioapic_idx);
	dst->ioapic.pin = pin;
	dst->ioapic.valid = 1;
	if (src && src->ioapic.valid) {
		dst->ioapic.node = src->ioapic.node;
		dst->ioapic.is_level = src->ioapic.is_level;
		dst->ioapic.active_low = src->ioapic.active_low;
		return;
	}
	dst->ioapic.node = NUMA_NO_NODE;
	int level, low;
	if (acpi_get_override_irq(gsi, &level, &low) >= 0) {
		dst->ioapic.is_level = level;
		dst->ioapic.active_low = low;
	} else {
		// No source entry: PCI-style defaults.
		dst->ioapic.is_level = 1;
		dst->ioapic.active_low = 1;
	}
}

static inline int ioapic_alloc_attr_node(const irq_alloc_info *info)
{
	return (info && info->ioapic.valid) ? info->ioapic.node : NUMA_NO_NODE;
}

static void mp_register_handler(unsigned int irq, bool level)
{
	if (level) {
		irq_set_status_flags(irq, IRQ_LEVEL);
		__irq_set_handler(irq, handle_fasteoi_irq, 0, "fasteoi");
	} else {
		irq_clear_status_flags(irq, IRQ_LEVEL);
		__irq_set_handler(irq, handle_edge_irq, 0, "edge");
	}
}

// Whether a new user's trigger and polarity match the interrupt's. The
// first real user of a preset legacy interrupt may still change them.
static bool mp_check_pin_attr(int irq, const irq_alloc_info *info)
{
	mp_chip_data *data = (mp_chip_data *)irq_get_chip_data(irq);
	if (irq < nr_legacy_irqs() && data->count == 1) {
		if (info->ioapic.is_level != data->is_level)
			mp_register_handler(irq, info->ioapic.is_level);
		data->is_level = info->ioapic.is_level;
		data->active_low = info->ioapic.active_low;
		spin_lock_irqsave_guard g(&ioapic_reg_lock);
		data->entry &= ~(IO_APIC_LEVEL | IO_APIC_ACTIVE_LOW);
		if (data->is_level)
			data->entry |= IO_APIC_LEVEL;
		if (data->active_low)
			data->entry |= IO_APIC_ACTIVE_LOW;
	}
	return data->is_level == info->ioapic.is_level && data->active_low == info->ioapic.active_low;
}

static int alloc_irq_from_domain(irq_domain *domain, int ioapic, u32 gsi, irq_alloc_info *info)
{
	bool legacy = false;
	int irq = -1;
	int type = ioapics[ioapic].irqdomain_cfg.type;

	switch (type) {
	case IOAPIC_DOMAIN_LEGACY:
		// Once the IO-APICs are set up the legacy numbers are taken by
		// the ISA interrupts; a GSI below them gets a dynamic number.
		if (!ioapic_initialized || gsi >= (u32)nr_legacy_irqs())
			irq = gsi;
		legacy = mp_is_legacy_irq(irq);
		if (legacy)
			info->flags |= X86_IRQ_ALLOC_LEGACY;
		break;
	case IOAPIC_DOMAIN_STRICT:
		irq = gsi;
		break;
	case IOAPIC_DOMAIN_DYNAMIC:
		break;
	default:
		WARN(1, "ioapic: unknown irqdomain type %d\n", type);
		return -1;
	}
	return __irq_domain_alloc_irqs(domain, irq, 1, ioapic_alloc_attr_node(info), info, legacy, nullptr);
}

// A legacy interrupt at exactly its number; a second pin of the same ISA
// interrupt joins its pin list.
static int alloc_isa_irq_from_domain(irq_domain *domain, int irq, int ioapic, int pin, irq_alloc_info *info)
{
	irq_data *irqd = irq_get_irq_data(irq);
	if (irqd && irqd->parent_level) {
		if (!mp_check_pin_attr(irq, info))
			return -EBUSY;
		mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
		spin_lock_irqsave_guard g(&ioapic_reg_lock);
		if (add_pin_to_irq_node(data, ioapic, pin))
			return -ENOMEM;
		return irq;
	}
	info->flags |= X86_IRQ_ALLOC_LEGACY;
	irq = __irq_domain_alloc_irqs(domain, irq, 1, ioapic_alloc_attr_node(info), info, true, nullptr);
	if (irq >= 0) {
		irqd = irq_domain_get_irq_data(domain, irq);
		((mp_chip_data *)irqd->chip_private)->isa_irq = true;
	}
	return irq;
}

static int mp_map_pin_to_irq(u32 gsi, int idx, int ioapic, int pin, unsigned int flags, irq_alloc_info *info)
{
	irq_domain *domain = mp_ioapic_irqdomain(ioapic);
	if (!domain)
		return -ENOSYS;

	bool legacy = false;
	int irq = -1;
	if (idx >= 0 && bus_is_isa(mp_irqs[idx].srcbus)) {
		irq = mp_irqs[idx].srcbusirq;
		legacy = mp_is_legacy_irq(irq);
		// The cascade input never reaches the processor.
		if (legacy && irq == PIC_CASCADE_IR)
			return -EINVAL;
	}

	mutex_guard g(&ioapic_map_mutex);
	if (!(flags & IOAPIC_MAP_ALLOC)) {
		if (!legacy) {
			irq = irq_find_mapping(domain, pin);
			if (irq == 0)
				irq = -ENOENT;
		}
		return irq;
	}

	irq_alloc_info tmp;
	ioapic_copy_alloc_attr(&tmp, info, gsi, ioapic, pin);
	if (legacy)
		irq = alloc_isa_irq_from_domain(domain, irq, ioapic, pin, &tmp);
	else if ((irq = irq_find_mapping(domain, pin)) == 0)
		irq = alloc_irq_from_domain(domain, ioapic, gsi, &tmp);
	else if (!mp_check_pin_attr(irq, &tmp))
		irq = -EBUSY;
	if (irq >= 0)
		((mp_chip_data *)irq_get_chip_data(irq))->count++;
	return irq;
}

// The interrupt of a source entry; "pirq=" overrides pins 16-23.
static int pin_2_irq(int idx, int ioapic, int pin, unsigned int flags)
{
	u32 gsi = mp_pin_to_gsi(ioapic, pin);
	if (mp_irqs[idx].dstirq != pin)
		pr_err("broken BIOS or MPTABLE parser, ayiee!!\n");
	if (pin >= 16 && pin <= 23 && pirq_entries[pin - 16] != -1) {
		if (!pirq_entries[pin - 16]) {
			ioapic_verbose(KERN_DEBUG "disabling PIRQ%d\n", pin - 16);
		} else {
			int irq = pirq_entries[pin - 16];
			ioapic_verbose(KERN_DEBUG "using PIRQ%d -> IRQ %d\n", pin - 16, irq);
			return irq;
		}
	}
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, nullptr);
}

int mp_map_gsi_to_irq(u32 gsi, unsigned int flags, irq_alloc_info *info)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return -ENODEV;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	int idx = find_irq_entry(ioapic, pin, mp_INT);
	if ((flags & IOAPIC_MAP_CHECK) && idx < 0)
		return -ENODEV;
	return mp_map_pin_to_irq(gsi, idx, ioapic, pin, flags, info);
}

void mp_unmap_irq(int irq)
{
	irq_data *irqd = irq_get_irq_data(irq);
	if (!irqd || !irqd->domain)
		return;
	mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
	if (!data || data->isa_irq)
		return;
	mutex_guard g(&ioapic_map_mutex);
	if (--data->count == 0)
		irq_domain_free_irqs(irq, 1);
}

int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin)
{
	ioapic_debug(KERN_DEBUG "querying PCI -> IRQ mapping bus:%d, slot:%d, pin:%d.\n", bus, slot, pin);
	if (bus < 0 || bus >= MAX_MP_BUSSES || bus_is_isa(bus)) {
		ioapic_verbose(KERN_DEBUG "PCI BIOS passed nonexistent PCI bus %d!\n", bus);
		return -1;
	}
	int best_idx = -1, best_ioapic = -1;
	for (int i = 0; i < mp_irq_entries; i++) {
		int lbus = mp_irqs[i].srcbus;
		int ioapic_idx = -1, found = 0;
		if (lbus != bus || mp_irqs[i].irqtype != mp_INT || slot != ((mp_irqs[i].srcbusirq >> 2) & 0x1f))
			continue;
		for_each_ioapic(ioapic_idx)
			if (mpc_ioapic_id(ioapic_idx) == mp_irqs[i].dstapic || mp_irqs[i].dstapic == MP_APIC_ALL) {
				found = 1;
				break;
			}
		if (!found)
			continue;
		// An ISA number not routed through an IO-APIC belongs to the 8259.
		int irq = pin_2_irq(i, ioapic_idx, mp_irqs[i].dstirq, 0);
		if (irq > 0 && irq < 16 && !(ioapic_routed_irqs & (1ul << irq)))
			continue;
		if (pin == (mp_irqs[i].srcbusirq & 3)) {
			best_idx = i;
			best_ioapic = ioapic_idx;
			break;
		}
		if (best_idx < 0) {
			best_idx = i;
			best_ioapic = ioapic_idx;
		}
	}
	if (best_idx < 0)
		return -1;
	return pin_2_irq(best_idx, best_ioapic, mp_irqs[best_idx].dstirq, IOAPIC_MAP_ALLOC);
}

// --- The domain -------------------------------------------------------------

int mp_irqdomain_ioapic_idx(irq_domain *domain)
{
	return (int)(long)domain->owner_data;
}

static void mp_preconfigure_entry(mp_chip_data *data)
{
	// Level pins start masked: an unacknowledged level would fire at once.
	data->entry = 0;
	if (data->is_level)
		data->entry |= IO_APIC_LEVEL | IO_APIC_MASKED;
	if (data->active_low)
		data->entry |= IO_APIC_ACTIVE_LOW;
}

static int mp_irqdomain_alloc(irq_domain *domain, unsigned int virq, unsigned int nr_irqs, void *arg)
{
	irq_alloc_info *info = (irq_alloc_info *)arg;
	if (!info || nr_irqs > 1)
		return -EINVAL;
	irq_data *irqd = irq_domain_get_irq_data(domain, virq);
	if (!irqd)
		return -EINVAL;

	int ioapic = mp_irqdomain_ioapic_idx(domain);
	int pin = info->ioapic.pin;
	if (irq_find_mapping(domain, pin))
		return -EEXIST;

	mp_chip_data *data = (mp_chip_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	INIT_LIST_HEAD(&data->irq_2_pin);

	int ret = irq_domain_alloc_irqs_parent(domain, virq, nr_irqs, info);
	if (ret < 0) {
		kfree(data);
		return ret;
	}

	irqd->hwirq = pin;
	irqd->chip = domain->parent == x86_vector_domain ? &ioapic_chip : &ioapic_ir_chip;
	irqd->chip_private = data;

	if (info->ioapic.valid) {
		data->is_level = info->ioapic.is_level;
		data->active_low = info->ioapic.active_low;
	} else {
		int level, low;
		if (acpi_get_override_irq(mp_pin_to_gsi(ioapic, pin), &level, &low) < 0)
			level = low = 1;
		data->is_level = level;
		data->active_low = low;
	}

	{
		spin_lock_irqsave_guard g(&ioapic_reg_lock);
		ret = add_pin_to_irq_node(data, ioapic, pin);
	}
	if (ret) {
		irq_domain_free_irqs_parent(domain, virq, nr_irqs);
		irqd->chip_private = nullptr;
		kfree(data);
		return -ENOMEM;
	}

	mp_preconfigure_entry(data);
	mp_register_handler(virq, data->is_level);

	if (virq < (unsigned int)nr_legacy_irqs()) {
		unsigned long flags;
		local_irq_save(flags);
		legacy_pic->mask(virq);
		local_irq_restore(flags);
	}

	ioapic_debug(KERN_DEBUG "IOAPIC[%d]: Preconfigured routing entry (%d-%d -> IRQ %d Level:%i ActiveLow:%i)\n",
		     ioapic, mpc_ioapic_id(ioapic), pin, virq, data->is_level, data->active_low);
	return 0;
}

static void mp_irqdomain_free(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	irq_data *irqd = irq_domain_get_irq_data(domain, virq);
	if (irqd && irqd->chip_private) {
		mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
		{
			spin_lock_irqsave_guard g(&ioapic_reg_lock);
			__remove_pin_from_irq(data, mp_irqdomain_ioapic_idx(domain), (int)irqd->hwirq);
		}
		WARN_ON_ONCE(!list_empty(&data->irq_2_pin));
		kfree(data);
	}
	irq_domain_free_irqs_top(domain, virq, nr_irqs);
}

static int mp_irqdomain_activate(irq_domain *domain, irq_data *irqd, bool reserve)
{
	(void)domain;
	(void)reserve;
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	ioapic_configure_entry(irqd);
	return 0;
}

static void mp_irqdomain_deactivate(irq_domain *domain, irq_data *irqd)
{
	ioapic_mask_entry(mp_irqdomain_ioapic_idx(domain), (int)irqd->hwirq);
}

const irq_domain_ops_table mp_ioapic_irqdomain_ops = {
	.alloc = mp_irqdomain_alloc,
	.free = mp_irqdomain_free,
	.activate = mp_irqdomain_activate,
	.deactivate = mp_irqdomain_deactivate,
};

static int mp_irqdomain_create(int ioapic)
{
	ioapic_record *ip = &ioapics[ioapic];
	ioapic_domain_cfg *cfg = &ip->irqdomain_cfg;
	if (cfg->type == IOAPIC_DOMAIN_INVALID)
		return 0;

	fwnode_handle *fn = cfg->dev;
	bool own_fn = false;
	if (!fn) {
		fn = irq_domain_alloc_named_id_fwnode("IO-APIC", mpc_ioapic_id(ioapic));
		if (!fn)
			return -ENOMEM;
		own_fn = true;
	}

	fw_irq_spec fwspec = {};
	fwspec.fwnode = fn;
	fwspec.cell_count = 1;
	fwspec.param[0] = mpc_ioapic_id(ioapic);
	irq_domain *parent = irq_find_matching_fwspec(&fwspec, DOMAIN_BUS_ANY);
	if (!parent) {
		if (own_fn)
			irq_domain_free_fwnode(fn);
		return -ENODEV;
	}

	ip->irqdomain = irq_domain_create_hierarchy(parent, 0, mp_ioapic_pin_count(ioapic), fn,
						    cfg->ops ? cfg->ops : &mp_ioapic_irqdomain_ops,
						    (void *)(long)ioapic);
	if (!ip->irqdomain) {
		if (own_fn)
			irq_domain_free_fwnode(fn);
		return -ENOMEM;
	}
	if (cfg->type == IOAPIC_DOMAIN_LEGACY || cfg->type == IOAPIC_DOMAIN_STRICT)
		ioapic_dynamic_irq_floor = max(ioapic_dynamic_irq_floor, ip->gsi_config.gsi_end + 1);
	return 0;
}

static void ioapic_destroy_irqdomain(int idx)
{
	ioapic_record *ip = &ioapics[idx];
	if (!ip->irqdomain)
		return;
	fwnode_handle *fn = ip->irqdomain->fwnode;
	irq_domain_remove(ip->irqdomain);
	if (!ip->irqdomain_cfg.dev && fn)
		irq_domain_free_fwnode(fn);
	ip->irqdomain = nullptr;
}

static void alloc_ioapic_saved_registers(int idx)
{
	if (ioapics[idx].saved_registers)
		return;
	ioapics[idx].saved_registers = (u64 *)kcalloc(ioapics[idx].nr_registers, sizeof(u64), GFP_KERNEL);
	if (!ioapics[idx].saved_registers)
		pr_err("IOAPIC %d: suspend/resume impossible!\n", idx);
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
	if (ioapic_dynamic_irq_floor)
		return ioapic_dynamic_irq_floor;
	return gsi_limit ? gsi_limit : from;
}

// --- Registration -------------------------------------------------------------

static bool bad_ioapic_register(int idx)
{
	u32 reg_00 = io_apic_read(idx, IO_APIC_ID);
	u32 reg_01 = io_apic_read(idx, IO_APIC_VERSION);
	u32 reg_02 = io_apic_read(idx, IO_APIC_ARB);
	if (reg_00 == 0xffffffffu && reg_01 == 0xffffffffu && reg_02 == 0xffffffffu) {
		pr_warn("I/O APIC 0x%x registers return all ones, skipping!\n", mpc_ioapic_addr(idx));
		return true;
	}
	return false;
}

static int find_free_ioapic_entry(void)
{
	for (int idx = 0; idx < MAX_IO_APICS; idx++)
		if (!ioapics[idx].nr_registers)
			return idx;
	return MAX_IO_APICS;
}

// The local APIC's version; 0x14 (a modern one) while it is not mapped.
static u32 boot_lapic_version(void)
{
	return lapic_mmio_base ? native_apic_mem_read(APIC_LVR) & 0xff : 0x14;
}

// Old Intel APIC buses need IO-APIC ids distinct from every processor's.
static physid_mask ioapic_id_map;
static bool ioapic_id_map_ready;

static u8 io_apic_unique_id(int idx, u8 id)
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_lapic_version() >= 0x14)
		return id;

	if (!ioapic_id_map_ready) {
		if (apic->ioapic_phys_id_map)
			apic->ioapic_phys_id_map(&present_apicid_map, &ioapic_id_map);
		else
			ioapic_id_map = present_apicid_map;
		ioapic_id_map_ready = true;
	}

	u32 reg_00 = io_apic_read_reg(idx, IO_APIC_ID);
	u8 hw_id = (reg_00 >> 24) & 0xff;
	u32 broadcast = get_physical_broadcast();
	if (id >= broadcast) {
		pr_warn("IOAPIC[%d]: Invalid apic_id %d, trying %d\n", idx, id, hw_id);
		id = hw_id;
	}
	if (physid_isset(id, &ioapic_id_map)) {
		u32 i;
		for (i = 0; i < broadcast; i++)
			if (!physid_isset(i, &ioapic_id_map))
				break;
		if (i >= broadcast)
			panic("Max apic_id exceeded!\n");
		pr_warn("IOAPIC[%d]: apic_id %d already used, trying %d\n", idx, id, i);
		id = (u8)i;
	}
	physid_set(id, &ioapic_id_map);

	if (hw_id != id) {
		spin_lock_irqsave_guard g(&ioapic_reg_lock);
		io_apic_write(idx, IO_APIC_ID, (reg_00 & 0x00ffffffu) | (u32)id << 24);
		reg_00 = io_apic_read(idx, IO_APIC_ID);
		if (((reg_00 >> 24) & 0xff) != id) {
			pr_err("IOAPIC[%d]: Unable to change apic_id!\n", idx);
			id = 0xff;
		}
	}
	ioapic_verbose(KERN_INFO "IOAPIC[%d]: Assigned apic_id %d\n", idx, id);
	return id;
}

int mp_register_ioapic(int id, u32 address, u32 gsi_base, const ioapic_domain_cfg *cfg)
{
	bool hotplug = ioapic_initialized;

	if (!address) {
		pr_warn("Bogus (zero) I/O APIC address found, skipping!\n");
		return -EINVAL;
	}
	int ioapic;
	for_each_ioapic(ioapic)
		if (ioapics[ioapic].mp_config.apicaddr == address) {
			pr_warn("address 0x%x conflicts with IOAPIC%d\n", address, ioapic);
			return -EEXIST;
		}

	int idx = find_free_ioapic_entry();
	if (idx >= MAX_IO_APICS) {
		pr_warn("Max # of I/O APICs (%d) exceeded (found %d), skipping\n", MAX_IO_APICS, idx);
		return -ENOSPC;
	}

	ioapic_record *ip = &ioapics[idx];
	ip->mp_config.type = MP_IOAPIC;
	ip->mp_config.flags = MPC_APIC_USABLE;
	ip->mp_config.apicaddr = address;
	map_ioapic_window(idx, address);
	if (bad_ioapic_register(idx)) {
		unmap_ioapic_window(idx);
		memset(ip, 0, sizeof(*ip));
		return -ENODEV;
	}

	ip->mp_config.apicid = io_apic_unique_id(idx, (u8)id);
	u32 reg_01 = io_apic_read_reg(idx, IO_APIC_VERSION);
	ip->mp_config.apicver = reg_01 & 0xff;

	u32 entries = ((reg_01 >> 16) & 0xff) + 1;
	u32 gsi_end = gsi_base + entries - 1;
	for_each_ioapic(ioapic) {
		mp_ioapic_gsi *other = mp_ioapic_gsi_routing(ioapic);
		if (ioapic == idx)
			continue;
		if ((gsi_base <= other->gsi_base && gsi_end >= other->gsi_base) ||
		    (gsi_base <= other->gsi_end && gsi_end >= other->gsi_end)) {
			pr_warn("GSI range [%u-%u] for new IOAPIC conflicts with GSI[%u-%u]\n", gsi_base, gsi_end,
				other->gsi_base, other->gsi_end);
			unmap_ioapic_window(idx);
			memset(ip, 0, sizeof(*ip));
			return -ENOSPC;
		}
	}
	ip->gsi_config.gsi_base = gsi_base;
	ip->gsi_config.gsi_end = gsi_end;
	ip->irqdomain_cfg = *cfg;
	ip->nr_registers = entries;

	if (hotplug) {
		if (mp_irqdomain_create(idx)) {
			unmap_ioapic_window(idx);
			memset(ip, 0, sizeof(*ip));
			return -ENOMEM;
		}
		alloc_ioapic_saved_registers(idx);
	}

	if (gsi_end >= gsi_limit)
		gsi_limit = gsi_end + 1;
	if (idx >= ioapic_count)
		ioapic_count = idx + 1;

	pr_info("IOAPIC[%d]: apic_id %d, version %d, address 0x%x, GSI %d-%d\n", idx, mpc_ioapic_id(idx),
		mpc_ioapic_ver(idx), mpc_ioapic_addr(idx), gsi_base, gsi_end);
	return 0;
}

int mp_unregister_ioapic(u32 gsi_base)
{
	int ioapic;
	bool found = false;
	for_each_ioapic(ioapic)
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base) {
			found = true;
			break;
		}
	if (!found) {
		pr_warn("can't find IOAPIC for GSI %d\n", gsi_base);
		return -ENODEV;
	}

	for (int pin = 0; pin < (int)ioapics[ioapic].nr_registers; pin++) {
		irq_domain *d = ioapics[ioapic].irqdomain;
		unsigned int irq = d ? irq_find_mapping(d, pin) : 0;
		if (!irq)
			continue;
		mp_chip_data *data = (mp_chip_data *)irq_get_chip_data(irq);
		if (data && data->count) {
			pr_warn("pin%d on IOAPIC%d is still in use.\n", pin, ioapic);
			return -EBUSY;
		}
	}

	ioapics[ioapic].nr_registers = 0;
	ioapic_destroy_irqdomain(ioapic);
	kfree(ioapics[ioapic].saved_registers);
	unmap_ioapic_window(ioapic);
	memset(&ioapics[ioapic], 0, sizeof(ioapics[ioapic]));
	return 0;
}

bool mp_ioapic_registered(u32 gsi_base)
{
	int ioapic;
	for_each_ioapic(ioapic)
		if (ioapics[ioapic].gsi_config.gsi_base == gsi_base)
			return true;
	return false;
}

int mp_find_ioapic(u32 gsi)
{
	if (!ioapic_count)
		return -1;
	int i;
	for_each_ioapic(i) {
		mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(i);
		if (gsi >= gsi_cfg->gsi_base && gsi <= gsi_cfg->gsi_end)
			return i;
	}
	pr_err("ERROR: Unable to locate IOAPIC for GSI %d\n", gsi);
	return -1;
}

int mp_find_ioapic_pin(int ioapic, u32 gsi)
{
	if (WARN_ON(ioapic < 0 || ioapic >= MAX_IO_APICS || !ioapics[ioapic].nr_registers))
		return -1;
	mp_ioapic_gsi *gsi_cfg = mp_ioapic_gsi_routing(ioapic);
	if (WARN_ON(gsi > gsi_cfg->gsi_end))
		return -1;
	return gsi - gsi_cfg->gsi_base;
}

// --- Suspend, resume, reboot ----------------------------------------------

int save_ioapic_entries(void)
{
	int apic, err = 0;
	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers) {
			err = -ENOMEM;
			continue;
		}
		for (int pin = 0; pin < (int)ioapics[apic].nr_registers; pin++)
			ioapics[apic].saved_registers[pin] = ioapic_read_entry(apic, pin);
	}
	return err;
}

void mask_ioapic_entries(void)
{
	int apic;
	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for (int pin = 0; pin < (int)ioapics[apic].nr_registers; pin++) {
			u64 entry = ioapics[apic].saved_registers[pin];
			if (!(entry & IO_APIC_MASKED))
				ioapic_write_entry(apic, pin, entry | IO_APIC_MASKED);
		}
	}
}

int restore_ioapic_entries(void)
{
	int apic;
	for_each_ioapic(apic) {
		if (!ioapics[apic].saved_registers)
			continue;
		for (int pin = 0; pin < (int)ioapics[apic].nr_registers; pin++)
			ioapic_write_entry(apic, pin, ioapics[apic].saved_registers[pin]);
	}
	return 0;
}

void ioapic_resume(void)
{
	for (int ioapic_idx = ioapic_count - 1; ioapic_idx >= 0; ioapic_idx--) {
		if (!ioapics[ioapic_idx].nr_registers)
			continue;
		spin_lock_irqsave_guard g(&ioapic_reg_lock);
		u32 reg_00 = io_apic_read(ioapic_idx, IO_APIC_ID);
		u32 id = (u32)mpc_ioapic_id(ioapic_idx);
		if (((reg_00 >> 24) & 0xff) != id)
			io_apic_write(ioapic_idx, IO_APIC_ID, (reg_00 & 0x00ffffffu) | id << 24);
	}
	(void)restore_ioapic_entries();
}
// stand-in(kernel/power): registering save/resume with the system-core
// suspend list.

static void clear_IO_APIC_pin(int apic, int pin)
{
	u64 entry = ioapic_read_entry(apic, pin);
	if ((entry & IO_APIC_DELIVERY_MASK) >> IO_APIC_DELIVERY_SHIFT == IO_APIC_DELIVERY_SMI)
		return;

	// Mask first; a pending level interrupt then needs an EOI to drop
	// its remote IRR before the entry is cleared.
	if (!(entry & IO_APIC_MASKED)) {
		entry |= IO_APIC_MASKED;
		ioapic_write_entry(apic, pin, entry);
		entry = ioapic_read_entry(apic, pin);
	}
	if (entry & IO_APIC_REMOTE_IRR) {
		spin_lock_irqsave_guard g(&ioapic_reg_lock);
		if (!(entry & IO_APIC_LEVEL)) {
			entry |= IO_APIC_LEVEL;
			__ioapic_write_entry(apic, pin, entry);
		}
		__eoi_ioapic_pin(apic, pin, (unsigned int)(entry & IO_APIC_VECTOR_MASK));
	}
	ioapic_mask_entry(apic, pin);
	entry = ioapic_read_entry(apic, pin);
	if (entry & IO_APIC_REMOTE_IRR)
		pr_err("Unable to reset IRR for apic: %d, pin :%d\n", mpc_ioapic_id(apic), pin);
}

void clear_IO_APIC(void)
{
	int apic;
	for_each_ioapic(apic)
		for (int pin = 0; pin < (int)ioapics[apic].nr_registers; pin++)
			clear_IO_APIC_pin(apic, pin);
}

void native_restore_boot_irq_mode(void)
{
	if (ioapic_i8259.pin != -1) {
		u32 id = read_apic_id();
		u64 entry = (u64)IO_APIC_DELIVERY_EXTINT << IO_APIC_DELIVERY_SHIFT;
		entry |= (u64)(id & 0xff) << IO_APIC_DEST_SHIFT;
		entry |= (u64)((id >> 8) & 0x7f) << IO_APIC_DEST_EXT_SHIFT;
		ioapic_write_entry(ioapic_i8259.apic, ioapic_i8259.pin, entry);
	}
	if (boot_cpu_has(cap_apic) || mp_lapic_addr)
		disconnect_bsp_APIC(ioapic_i8259.pin != -1);
}

void restore_boot_irq_mode(void)
{
	if (!nr_legacy_irqs())
		return;
	native_restore_boot_irq_mode();
}

void ioapic_zap_locks(void)
{
	spin_lock_init(&ioapic_reg_lock);
}

void disable_ioapic_support(void)
{
	// stand-in(arch/x86/kernel): the no-IO-APIC chipset quirk flag and the
	// boot-interrupt reroute setting, which come with the PCI quirks.
	ioapic_is_disabled = true;
}

static int __init parse_noapic(char *str)
{
	(void)str;
	disable_ioapic_support();
	return 0;
}
early_param("noapic", parse_noapic);

static int __init ioapic_pirq_setup(char *str)
{
	int ints[9];
	get_options(str, ARRAY_SIZE(ints), ints);
	ioapic_verbose(KERN_INFO "PIRQ redirection, working around broken MP-BIOS.\n");
	int max = ints[0] < 8 ? ints[0] : 8;
	for (int i = 0; i < max; i++) {
		ioapic_verbose(KERN_DEBUG "... PIRQ%d -> IRQ %d\n", i, ints[i + 1]);
		pirq_entries[8 - i - 1] = ints[i + 1];
	}
	return 1;
}
__setup("pirq=", ioapic_pirq_setup);

int ioapic_irq_first_pin(unsigned int irq, int *ioapic)
{
	irq_data *irqd = irq_get_irq_data(irq);
	if (!irqd || (irqd->chip != &ioapic_chip && irqd->chip != &ioapic_ir_chip) || !irqd->chip_private)
		return -1;
	mp_chip_data *data = (mp_chip_data *)irqd->chip_private;
	spin_lock_irqsave_guard g(&ioapic_reg_lock);
	if (list_empty(&data->irq_2_pin))
		return -1;
	irq_pin_list *p = list_first_entry(&data->irq_2_pin, irq_pin_list, list);
	*ioapic = p->apic;
	return p->pin;
}

// --- Debug dump -------------------------------------------------------------

void io_apic_print_entries(unsigned int apic, unsigned int nr_entries)
{
	printk(KERN_DEBUG "IOAPIC %d:\n", apic);
	for (unsigned int i = 0; i <= nr_entries; i++) {
		u64 e = ioapic_read_entry(apic, i);
		char buf[64];
		snprintf(buf, sizeof(buf), " pin%02x, %s, %s, %s, V(%02X), IRR(%1d), S(%1d)", i,
			 (e & IO_APIC_MASKED) ? "disabled" : "enabled ", (e & IO_APIC_LEVEL) ? "level" : "edge ",
			 (e & IO_APIC_ACTIVE_LOW) ? "low " : "high", (unsigned int)(e & IO_APIC_VECTOR_MASK),
			 (e & IO_APIC_REMOTE_IRR) ? 1 : 0, (e & IO_APIC_DELIVERY_STATUS) ? 1 : 0);
		if (e & IO_APIC_IR_FORMAT)
			printk(KERN_DEBUG "%s, remapped, I(%04X),  Z(%X)\n", buf,
			       (unsigned int)((e >> 49) & 0x7fff) | (unsigned int)((e >> 11) & 1) << 15,
			       (unsigned int)((e >> 17) & 1));
		else
			printk(KERN_DEBUG "%s, %s, D(%02X%02X), M(%1d)\n", buf,
			       (e & IO_APIC_DEST_LOGICAL) ? "logical " : "physical",
			       (unsigned int)((e >> IO_APIC_DEST_EXT_SHIFT) & 0x7f),
			       (unsigned int)(e >> IO_APIC_DEST_SHIFT),
			       (unsigned int)((e & IO_APIC_DELIVERY_MASK) >> IO_APIC_DELIVERY_SHIFT));
	}
}

// --- Boot set-up --------------------------------------------------------------

// Maps every pin that has a source entry; the first IO-APIC's pins are
// allocated now, the others' when a driver asks for them.
static void setup_IO_APIC_irqs(void)
{
	int ioapic;
	for_each_ioapic(ioapic)
		for (int pin = 0; pin < (int)ioapics[ioapic].nr_registers; pin++) {
			int idx = find_irq_entry(ioapic, pin, mp_INT);
			if (idx < 0)
				continue;
			int irq = pin_2_irq(idx, ioapic, pin, ioapic ? 0 : IOAPIC_MAP_ALLOC);
			if (irq < 0 && irq != -ENOENT && irq != -EINVAL)
				pr_warn("IOAPIC[%d]: pin %d not routed (%d)\n", ioapic, pin, irq);
		}
}

void setup_IO_APIC(void)
{
	if (ioapic_is_disabled || !ioapic_count) {
		ioapic_is_disabled = true;
		return;
	}

	int ioapic;
	for_each_ioapic(ioapic) {
		int err = mp_irqdomain_create(ioapic);
		if (err) {
			pr_warn("IOAPIC[%d]: no interrupt domain (%d), legacy interrupts stay on the 8259\n",
				ioapic, err);
			ioapic_is_disabled = true;
			return;
		}
		alloc_ioapic_saved_registers(ioapic);
	}

	int pin = find_isa_irq_pin(0, mp_ExtINT);
	int apic = find_isa_irq_apic(0, mp_ExtINT);
	if (pin >= 0 && apic >= 0) {
		ioapic_i8259.pin = pin;
		ioapic_i8259.apic = apic;
	}
	clear_IO_APIC();

	// Every legacy interrupt but the cascade goes through the IO-APIC.
	ioapic_routed_irqs = nr_legacy_irqs() ? ~(1ul << PIC_CASCADE_IR) : ~0ul;
	ioapic_initialized = true;
	setup_IO_APIC_irqs();
	pr_info("IOAPIC: legacy interrupts routed through %d IO-APIC%s\n", ioapic_count,
		ioapic_count == 1 ? "" : "s");
}

// Whether the PIT's interrupt reaches this processor: with a handler on
// IRQ 0 the count must move within a few ticks.
static int __init ioapic_check_timer(void)
{
	if (ioapic_is_disabled || !ioapic_initialized || !irq_has_action(0))
		return 0;
	irq_data *irqd = irq_get_irq_data(0);
	if (!irqd || irqd->chip != &ioapic_chip)
		return 0;
	unsigned int before = kstat_irqs_usr(0);
	unsigned long flags;
	local_irq_save(flags);
	local_irq_enable();
	mdelay(50);
	local_irq_restore(flags);
	unsigned int after = kstat_irqs_usr(0);
	int apic = -1;
	int pin = ioapic_irq_first_pin(0, &apic);
	if (after > before)
		pr_info("IOAPIC[%d]: timer IRQ0 arrives through pin %d\n", apic, pin);
	else
		pr_err("IOAPIC[%d]: timer IRQ0 does not arrive through pin %d\n", apic, pin);
	return 0;
}
late_initcall(ioapic_check_timer);
