// IRQ domains: translation between a controller's hardware numbers and
// interrupt numbers, stacked into hierarchies from the device-level
// controller down to the CPU's vector domain.
//
// Locks: the global domain mutex guards the domain list, the default domain
// and domain names; the root domain's mutex guards every mapping change of a
// hierarchy. Reverse-map reads need only RCU.
#pragma once

#include <omvek/irq.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/radix-tree.h>
#include <omvek/types.h>

struct device;
struct device_node;
struct fwnode_handle;
struct irq_domain;
struct irq_vector_affinity;
struct module;

#define IRQ_DOMAIN_IRQ_SPEC_PARAMS 16

// A firmware interrupt specifier: the controller it names and its cells.
struct fw_irq_spec {
	fwnode_handle *fwnode;
	int cell_count;
	u32 param[IRQ_DOMAIN_IRQ_SPEC_PARAMS];
};

// Device-tree phandle arguments, converted to a specifier.
#define MAX_PHANDLE_ARGS 16
struct of_phandle_args {
	device_node *np;
	int args_count;
	u32 args[MAX_PHANDLE_ARGS];
};

// Kinds of bus a domain serves; further values belong to MSI domains.
enum irq_domain_bus_token : int {
	DOMAIN_BUS_ANY = 0,
	DOMAIN_BUS_WIRED = 1,
};

// Domain flags.
enum : u32 {
	IRQ_DOMAIN_FLAG_HIERARCHY = 0x1,
	IRQ_DOMAIN_NAME_ALLOCATED = 0x2,
};

// The operations of a domain; every slot may be empty.
struct irq_domain_ops_table {
	int (*match)(irq_domain *d, device_node *node, irq_domain_bus_token bus_token);
	int (*select)(irq_domain *d, fw_irq_spec *fwspec, irq_domain_bus_token bus_token);
	// 0 or an error; -EPERM refuses without a message.
	int (*map)(irq_domain *d, unsigned int virq, unsigned long hw);
	void (*unmap)(irq_domain *d, unsigned int virq);
	int (*xlate)(irq_domain *d, device_node *node, const u32 *intspec, unsigned int intsize,
		     unsigned long *out_hwirq, unsigned int *out_type);
	int (*alloc)(irq_domain *d, unsigned int virq, unsigned int nr_irqs, void *arg);
	void (*free)(irq_domain *d, unsigned int virq, unsigned int nr_irqs);
	int (*activate)(irq_domain *d, irq_data *irqd, bool reserve);
	void (*deactivate)(irq_domain *d, irq_data *irqd);
	int (*translate)(irq_domain *d, fw_irq_spec *fwspec, unsigned long *out_hwirq, unsigned int *out_type);
};

extern const irq_domain_ops_table irq_domain_simple_ops;

// A domain, allocated zeroed with its linear reverse map appended.
struct irq_domain {
	list_head link;			// domain list; domain mutex
	const char *name;		// domain mutex
	const irq_domain_ops_table *ops;
	void *owner_data;
	u32 flags;
	u32 map_count;			// root mutex
	struct mutex mutex;		// used in the root domain only
	irq_domain *root;
	fwnode_handle *fwnode;
	irq_domain_bus_token bus_kind;	// domain mutex
	void *chip_groups;
	device *dev;
	device *power_device;
	irq_domain *parent;
	void *msi_parent_caps;
	void (*exit)(irq_domain *d);
	unsigned long hw_limit;
	u32 linear_size;
	radix_tree_root sparse_map;	// hardware numbers >= linear_size; root mutex, RCU reads
	irq_data *linear_map[];		// root mutex, RCU reads
};

// What irq_domain_instantiate builds.
struct irq_domain_blueprint {
	fwnode_handle *fwnode;
	u32 dom_flags;
	unsigned int size;
	unsigned long hw_limit;
	unsigned int direct_limit;	// must be 0
	const irq_domain_ops_table *ops;
	void *owner_data;
	irq_domain *parent;
	void *chip_group_info;		// must be null
	int (*init)(irq_domain *d);
	void (*exit)(irq_domain *d);
};

// Kinds of firmware handle made by __irq_domain_alloc_fwnode.
enum : unsigned int {
	IRQCHIP_FWNODE_REAL = 0,
	IRQCHIP_FWNODE_NAMED = 1,
	IRQCHIP_FWNODE_NAMED_ID = 2,
};

// Firmware handles of the domain code; null on failure.
fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa);
static inline fwnode_handle *irq_domain_alloc_named_fwnode(const char *name)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED, 0, name, nullptr);
}
static inline fwnode_handle *irq_domain_alloc_named_id_fwnode(const char *name, int id)
{
	return __irq_domain_alloc_fwnode(IRQCHIP_FWNODE_NAMED_ID, id, name, nullptr);
}
void irq_domain_free_fwnode(fwnode_handle *fwnode);
// True if the handle was made by __irq_domain_alloc_fwnode.
bool is_fwnode_irqchip(const fwnode_handle *fwnode);
// The name ("NAME" or "NAME-ID") and kind of a handle made there; null
// for any other handle.
const char *irqchip_fwnode_name(const fwnode_handle *fwnode, unsigned int *type);

// Creation and removal. irq_domain_instantiate returns an error pointer,
// the others null on failure.
irq_domain *irq_domain_instantiate(const irq_domain_blueprint *info);
irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hw_limit,
			     unsigned int direct_limit, const irq_domain_ops_table *ops, void *owner_data);
static inline irq_domain *irq_domain_create_linear(fwnode_handle *fwnode, unsigned int size,
						   const irq_domain_ops_table *ops, void *owner_data)
{
	return __irq_domain_add(fwnode, size, size, 0, ops, owner_data);
}
static inline irq_domain *irq_domain_create_tree(fwnode_handle *fwnode, const irq_domain_ops_table *ops,
						 void *owner_data)
{
	return __irq_domain_add(fwnode, 0, ~0ul, 0, ops, owner_data);
}
irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
					fwnode_handle *fwnode, const irq_domain_ops_table *ops, void *owner_data);
irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
				     const irq_domain_ops_table *ops, void *owner_data);
irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
				     unsigned long first_hwirq, const irq_domain_ops_table *ops, void *owner_data);
irq_domain *irq_domain_add_legacy(device_node *of_node, unsigned int size, unsigned int first_irq,
				  unsigned long first_hwirq, const irq_domain_ops_table *ops, void *owner_data);
void irq_domain_remove(irq_domain *domain);
void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token);
static inline bool irq_domain_is_hierarchy(const irq_domain *d) { return d->flags & IRQ_DOMAIN_FLAG_HIERARCHY; }

// Lookup: the first domain (newest first) that matches; null if none.
irq_domain *irq_find_matching_fwspec(fw_irq_spec *fwspec, irq_domain_bus_token bus_token);
static inline irq_domain *irq_find_matching_fwnode(fwnode_handle *fwnode, irq_domain_bus_token bus_token)
{
	fw_irq_spec fwspec = {};
	fwspec.fwnode = fwnode;
	return irq_find_matching_fwspec(&fwspec, bus_token);
}
// The domain used when a caller passes none.
void irq_set_default_host(irq_domain *domain);
irq_domain *irq_get_default_host(void);

// Reverse lookup: the descriptor of a hardware number (and its number in
// *irq), or null. Call under RCU or with the root mutex held.
irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq);
static inline unsigned int irq_find_mapping(irq_domain *domain, unsigned long hwirq)
{
	unsigned int irq;
	return __irq_resolve_mapping(domain, hwirq, &irq) ? irq : 0;
}
irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq);

// Flat mappings. The create functions return the number, 0 on failure.
[[nodiscard]] int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq);
void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count);
unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq,
					 const irq_vector_affinity *affinity);
static inline unsigned int irq_create_mapping(irq_domain *domain, unsigned long hwirq)
{
	return irq_create_mapping_affinity(domain, hwirq, nullptr);
}
void irq_dispose_mapping(unsigned int virq);
int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const irq_vector_affinity *affinity);

// Specifiers.
unsigned int irq_create_fwspec_mapping(fw_irq_spec *fwspec);
unsigned int irq_create_of_mapping(of_phandle_args *irq_data);
void of_phandle_args_to_fwspec(device_node *np, const u32 *args, unsigned int count, fw_irq_spec *fwspec);
int irq_domain_xlate_onecell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_twocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_xlate_onetwocell(irq_domain *d, device_node *ctrlr, const u32 *intspec, unsigned int intsize,
				unsigned long *out_hwirq, unsigned int *out_type);
int irq_domain_translate_onecell(irq_domain *d, fw_irq_spec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type);
int irq_domain_translate_twocell(irq_domain *d, fw_irq_spec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type);

// Hierarchies. __irq_domain_alloc_irqs returns the first number or an
// error; the domain's alloc fills each level with the set helpers below and
// asks its parent with irq_domain_alloc_irqs_parent.
int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const irq_vector_affinity *affinity);
static inline int irq_domain_alloc_irqs(irq_domain *domain, unsigned int nr_irqs, int node, void *arg)
{
	return __irq_domain_alloc_irqs(domain, -1, nr_irqs, node, arg, false, nullptr);
}
void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs);
[[nodiscard]] int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
					       void *arg);
void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs);
int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  const irq_chip *chip, void *chip_data);
void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, const irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name);
void irq_domain_reset_irq_data(irq_data *irq_data);
void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs);
// Cuts the hierarchy below this domain's level at allocation; -EINVAL
// without such a level.
[[nodiscard]] int irq_domain_disconnect_hierarchy(irq_domain *domain, unsigned int virq);

// Puts a level of domain (whose parent owns the top level) on top of a
// line nobody has requested, or takes it off again. 0, -EINVAL for a bad
// line or domain, -EBUSY for a requested line, -ENOMEM, or alloc's error.
[[nodiscard]] int irq_domain_push_irq(irq_domain *domain, int virq, void *arg);
[[nodiscard]] int irq_domain_pop_irq(irq_domain *domain, int virq);

// Activation from the innermost level outwards (root mutex not needed; the
// descriptor lock is held by the caller). 0 or the failing domain's error.
int irq_domain_activate_irq(irq_data *irq_data, bool reserve);
void irq_domain_deactivate_irq(irq_data *irq_data);

// Entry points for chained controllers: hand the interrupt of a hardware
// number to its flow handler. 0, or -EINVAL for an unmapped number.
int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq);
