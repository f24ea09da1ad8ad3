// IRQ domains: the domain list and firmware handles, creation and removal,
// the reverse map, flat mappings, specifier translation, allocation and
// freeing of interrupts in a hierarchy, activation, and the entry points
// that hand a hardware number of a domain to its flow handler.
#define pr_fmt(fmt) "irq: " fmt
#include "internals.h"

#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fwnode.h>
#include <omvek/irqdomain.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/irq.h>

static LIST_HEAD(irq_domain_list);
static DEFINE_MUTEX(irq_domain_mutex);
static irq_domain *irq_default_domain;	// irq_domain_mutex for writers
static int unknown_domains;		// irq_domain_mutex

// A firmware handle made here. The handle callers see is the record's
// address; the list tells these handles from the driver core's.
// stand-in(drivers/base): the record embeds a fwnode_handle whose table
// offers get_name once the driver core defines the node record.
struct domain_fwid {
	list_head link;
	unsigned int type;
	char *name;
	phys_addr_t *phys_addr;
	bool initialized;
};

static LIST_HEAD(fwid_list);	// irq_domain_mutex

static domain_fwid *to_fwid(const fwnode_handle *fwnode)
{
	domain_fwid *fwid;
	list_for_each_entry(fwid, &fwid_list, link)
		if ((const void *)fwid == (const void *)fwnode)
			return fwid;
	return nullptr;
}

bool is_fwnode_irqchip(const fwnode_handle *fwnode)
{
	if (!fwnode)
		return false;
	mutex_guard g(&irq_domain_mutex);
	return to_fwid(fwnode) != nullptr;
}

const char *irqchip_fwnode_name(const fwnode_handle *fwnode, unsigned int *type)
{
	if (!fwnode)
		return nullptr;
	mutex_guard g(&irq_domain_mutex);
	domain_fwid *fwid = to_fwid(fwnode);
	if (!fwid)
		return nullptr;
	if (type)
		*type = fwid->type;
	return fwid->name;
}

fwnode_handle *__irq_domain_alloc_fwnode(unsigned int type, int id, const char *name, phys_addr_t *pa)
{
	auto *fwid = static_cast<domain_fwid *>(kzalloc(sizeof(domain_fwid), GFP_KERNEL));
	if (!fwid)
		return nullptr;
	char *n;
	switch (type) {
	case IRQCHIP_FWNODE_NAMED:
		n = kasprintf(GFP_KERNEL, "%s", name);
		break;
	case IRQCHIP_FWNODE_NAMED_ID:
		n = kasprintf(GFP_KERNEL, "%s-%d", name, id);
		break;
	default:
		n = kasprintf(GFP_KERNEL, "irqchip@%pa", pa);
		break;
	}
	if (!n) {
		kfree(fwid);
		return nullptr;
	}
	fwid->type = type;
	fwid->name = n;
	fwid->phys_addr = pa;
	mutex_guard g(&irq_domain_mutex);
	list_add(&fwid->link, &fwid_list);
	return reinterpret_cast<fwnode_handle *>(fwid);
}

void irq_domain_free_fwnode(fwnode_handle *fwnode)
{
	if (!fwnode)
		return;
	domain_fwid *fwid;
	{
		mutex_guard g(&irq_domain_mutex);
		fwid = to_fwid(fwnode);
		if (WARN_ON(!fwid))
			return;
		list_del(&fwid->link);
	}
	kfree(fwid->name);
	kfree(fwid);
}

void irq_set_default_host(irq_domain *domain)
{
	mutex_guard g(&irq_domain_mutex);
	irq_default_domain = domain;
}

irq_domain *irq_get_default_host(void)
{
	return READ_ONCE(irq_default_domain);
}

// The name a new domain takes from its handle; false when memory runs out.
static bool irq_domain_set_name(irq_domain *domain, fwnode_handle *fwnode)
{
	if (fwnode) {
		mutex_guard g(&irq_domain_mutex);
		domain_fwid *fwid = to_fwid(fwnode);
		if (fwid) {
			if (fwid->type == IRQCHIP_FWNODE_NAMED || fwid->type == IRQCHIP_FWNODE_NAMED_ID) {
				domain->name = kasprintf(GFP_KERNEL, "%s", fwid->name);
				if (!domain->name)
					return false;
				domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
			} else {
				domain->name = fwid->name;
			}
			return true;
		}
	}
	if (fwnode) {
		// stand-in(drivers/base): only ACPI device nodes and software
		// nodes are named after their printed name once the driver core
		// tells node kinds apart; until then every foreign node is.
		char *name = kasprintf(GFP_KERNEL, "%pfw", fwnode);
		if (!name)
			return false;
		if (name[0]) {
			for (char *p = name; *p; p++)
				if (*p == '/')
					*p = ':';
			domain->name = name;
			domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
			return true;
		}
		kfree(name);
		pr_err("Invalid fwnode type for irqdomain\n");
	}
	char *name;
	{
		mutex_guard g(&irq_domain_mutex);
		name = kasprintf(GFP_KERNEL, "unknown-%d", ++unknown_domains);
	}
	if (!name)
		return false;
	domain->name = name;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
	return true;
}

static void irq_domain_free(irq_domain *domain)
{
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	kfree(domain);
}

static irq_domain *__irq_domain_create(const irq_domain_blueprint *info)
{
	if (WARN_ON(info->direct_limit))
		return nullptr;
	auto *domain = static_cast<irq_domain *>(
		kzalloc(sizeof(irq_domain) + sizeof(irq_data *) * info->size, GFP_KERNEL));
	if (!domain)
		return nullptr;
	if (!irq_domain_set_name(domain, info->fwnode)) {
		irq_domain_free(domain);
		return nullptr;
	}
	// stand-in(drivers/base): a reference is taken on the handle and it is
	// marked initialised once the node record has its operations.
	domain->fwnode = info->fwnode;
	INIT_LIST_HEAD(&domain->link);
	domain->ops = info->ops;
	domain->owner_data = info->owner_data;
	domain->hw_limit = info->hw_limit;
	domain->linear_size = info->size;
	INIT_RADIX_TREE(&domain->sparse_map, GFP_KERNEL);
	mutex_init(&domain->mutex);
	domain->root = domain;
	if (domain->ops && domain->ops->alloc)
		domain->flags |= IRQ_DOMAIN_FLAG_HIERARCHY;
	return domain;
}

static void irq_domain_publish(irq_domain *domain)
{
	mutex_guard g(&irq_domain_mutex);
	list_add(&domain->link, &irq_domain_list);
}

irq_domain *irq_domain_instantiate(const irq_domain_blueprint *info)
{
	irq_domain *domain = __irq_domain_create(info);
	if (!domain)
		return static_cast<irq_domain *>(ERR_PTR(-ENOMEM));
	domain->flags |= info->dom_flags;
	domain->exit = info->exit;
	if (info->parent) {
		domain->root = info->parent->root;
		domain->parent = info->parent;
	}
	int err = 0;
	if (info->chip_group_info)
		err = -EINVAL;
	else if (info->init)
		err = info->init(domain);
	if (err) {
		irq_domain_free(domain);
		return static_cast<irq_domain *>(ERR_PTR(err));
	}
	irq_domain_publish(domain);
	return domain;
}

irq_domain *__irq_domain_add(fwnode_handle *fwnode, unsigned int size, unsigned long hw_limit,
			     unsigned int direct_limit, const irq_domain_ops_table *ops, void *owner_data)
{
	irq_domain_blueprint info = {
		.fwnode = fwnode,
		.size = size,
		.hw_limit = hw_limit,
		.direct_limit = direct_limit,
		.ops = ops,
		.owner_data = owner_data,
	};
	irq_domain *d = irq_domain_instantiate(&info);
	return IS_ERR(d) ? nullptr : d;
}

irq_domain *irq_domain_create_hierarchy(irq_domain *parent, unsigned int flags, unsigned int size,
					fwnode_handle *fwnode, const irq_domain_ops_table *ops, void *owner_data)
{
	irq_domain_blueprint info = {
		.fwnode = fwnode,
		.dom_flags = flags,
		.size = size,
		.hw_limit = size ? size : ~0ul,
		.ops = ops,
		.owner_data = owner_data,
		.parent = parent,
	};
	irq_domain *d = irq_domain_instantiate(&info);
	return IS_ERR(d) ? nullptr : d;
}

irq_domain *irq_domain_create_simple(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
				     const irq_domain_ops_table *ops, void *owner_data)
{
	irq_domain *domain = __irq_domain_add(fwnode, size, size, 0, ops, owner_data);
	if (!domain)
		return nullptr;
	if ((int)first_irq > 0) {
		int ret = __irq_alloc_descs(first_irq, first_irq, size, -1, nullptr, nullptr);
		if (ret < 0)
			pr_info("Cannot allocate irq_descs @ IRQ%d, assuming pre-allocated\n", first_irq);
		irq_domain_associate_many(domain, first_irq, 0, size);
	}
	return domain;
}

irq_domain *irq_domain_create_legacy(fwnode_handle *fwnode, unsigned int size, unsigned int first_irq,
				     unsigned long first_hwirq, const irq_domain_ops_table *ops, void *owner_data)
{
	irq_domain *domain = __irq_domain_add(fwnode, first_hwirq + size, first_hwirq + size, 0, ops, owner_data);
	if (domain)
		irq_domain_associate_many(domain, first_irq, first_hwirq, size);
	return domain;
}

irq_domain *irq_domain_add_legacy(device_node *of_node, unsigned int size, unsigned int first_irq,
				  unsigned long first_hwirq, const irq_domain_ops_table *ops, void *owner_data)
{
	// There is no device tree: a node never carries a handle here.
	(void)of_node;
	return irq_domain_create_legacy(nullptr, size, first_irq, first_hwirq, ops, owner_data);
}

void irq_domain_remove(irq_domain *domain)
{
	if (domain->exit)
		domain->exit(domain);
	{
		mutex_guard g(&irq_domain_mutex);
		WARN_ON(!radix_tree_empty(&domain->sparse_map));
		list_del(&domain->link);
		if (irq_default_domain == domain)
			irq_default_domain = nullptr;
	}
	// stand-in(drivers/base): the handle is marked not initialised and its
	// reference dropped once the node record has its operations.
	irq_domain_free(domain);
}

void irq_domain_update_bus_token(irq_domain *domain, irq_domain_bus_token bus_token)
{
	if (domain->bus_kind == bus_token)
		return;
	mutex_guard g(&irq_domain_mutex);
	domain->bus_kind = bus_token;
	char *name = kasprintf(GFP_KERNEL, "%s-%d", domain->name, (int)bus_token);
	if (!name)
		return;
	if (domain->flags & IRQ_DOMAIN_NAME_ALLOCATED)
		kfree(domain->name);
	domain->name = name;
	domain->flags |= IRQ_DOMAIN_NAME_ALLOCATED;
}

irq_domain *irq_find_matching_fwspec(fw_irq_spec *fwspec, irq_domain_bus_token bus_token)
{
	fwnode_handle *fwnode = fwspec->fwnode;
	irq_domain *h;
	mutex_guard g(&irq_domain_mutex);
	list_for_each_entry(h, &irq_domain_list, link) {
		int rc;
		if (h->ops && h->ops->select && fwspec->cell_count)
			rc = h->ops->select(h, fwspec, bus_token);
		else if (h->ops && h->ops->match)
			rc = h->ops->match(h, nullptr, bus_token);
		else
			rc = fwnode != nullptr && h->fwnode == fwnode &&
			     (bus_token == DOMAIN_BUS_ANY || h->bus_kind == bus_token);
		if (rc)
			return h;
	}
	return nullptr;
}

// Reverse map.

irq_desc *__irq_resolve_mapping(irq_domain *domain, unsigned long hwirq, unsigned int *irq)
{
	if (!domain)
		domain = irq_get_default_host();
	if (!domain)
		return nullptr;
	irq_data *data;
	rcu_read_lock();
	if (hwirq < domain->linear_size)
		data = rcu_dereference(domain->linear_map[hwirq]);
	else
		data = static_cast<irq_data *>(radix_tree_lookup(&domain->sparse_map, hwirq));
	irq_desc *desc = nullptr;
	if (data) {
		desc = irq_data_to_desc(data);
		if (irq)
			*irq = data->irq;
	}
	rcu_read_unlock();
	return desc;
}

irq_data *irq_domain_get_irq_data(irq_domain *domain, unsigned int virq)
{
	for (irq_data *d = irq_get_irq_data(virq); d; d = d->parent_level)
		if (d->domain == domain)
			return d;
	return nullptr;
}

static void irq_domain_set_mapping(irq_domain *domain, unsigned long hwirq, irq_data *data)
{
	if (hwirq < domain->linear_size) {
		rcu_assign_pointer(domain->linear_map[hwirq], data);
		return;
	}
	// A pushed or popped level takes over the entry of the level it copies.
	void **slot = radix_tree_lookup_slot(&domain->sparse_map, hwirq);
	if (slot)
		radix_tree_replace_slot(&domain->sparse_map, slot, data);
	else if (radix_tree_insert(&domain->sparse_map, hwirq, data))
		// The reverse lookup misses this number; everything else works.
		WARN(1, "cannot record hwirq 0x%lx of %s\n", hwirq, domain->name);
}

static void irq_domain_clear_mapping(irq_domain *domain, unsigned long hwirq)
{
	if (hwirq < domain->linear_size)
		rcu_assign_pointer(domain->linear_map[hwirq], nullptr);
	else
		radix_tree_delete(&domain->sparse_map, hwirq);
}

// Flat mappings.

static int irq_domain_associate_locked(irq_domain *domain, unsigned int virq, unsigned long hwirq)
{
	if (WARN(hwirq >= domain->hw_limit, "error: hwirq 0x%x is too large for %s\n", (unsigned int)hwirq,
		 domain->name))
		return -EINVAL;
	irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN(!irq_data, "error: virq%i is not allocated", virq))
		return -EINVAL;
	if (WARN(irq_data->domain, "error: virq%i is already associated", virq))
		return -EINVAL;

	irq_data->hwirq = hwirq;
	irq_data->domain = domain;
	if (domain->ops && domain->ops->map) {
		int ret = domain->ops->map(domain, virq, hwirq);
		if (ret) {
			if (ret != -EPERM)
				pr_info("%s didn't like hwirq-0x%lx to VIRQ%i mapping (rc=%d)\n", domain->name,
					hwirq, virq, ret);
			irq_data->domain = nullptr;
			irq_data->hwirq = 0;
			return ret;
		}
	}
	domain->map_count++;
	irq_domain_set_mapping(domain, hwirq, irq_data);
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
	return 0;
}

int irq_domain_associate(irq_domain *domain, unsigned int irq, unsigned long hwirq)
{
	mutex_guard g(&domain->root->mutex);
	return irq_domain_associate_locked(domain, irq, hwirq);
}

void irq_domain_associate_many(irq_domain *domain, unsigned int irq_base, unsigned long hwirq_base, int count)
{
	for (int i = 0; i < count; i++)
		(void)irq_domain_associate(domain, irq_base + i, hwirq_base + i);
}

int irq_domain_alloc_descs(int virq, unsigned int cnt, unsigned long hwirq, int node,
			   const irq_vector_affinity *affinity)
{
	if (virq >= 0)
		return __irq_alloc_descs(virq, virq, cnt, node, nullptr, affinity);
	unsigned int hint = hwirq % (unsigned int)nr_irqs;
	if (hint == 0)
		hint++;
	int ret = __irq_alloc_descs(-1, hint, cnt, node, nullptr, affinity);
	if (ret <= 0 && hint > 1)
		ret = __irq_alloc_descs(-1, 1, cnt, node, nullptr, affinity);
	return ret;
}

static unsigned int irq_create_mapping_locked(irq_domain *domain, unsigned long hwirq,
					      const irq_vector_affinity *affinity)
{
	int virq = irq_domain_alloc_descs(-1, 1, hwirq, -1, affinity);
	if (virq <= 0)
		return 0;
	if (irq_domain_associate_locked(domain, virq, hwirq)) {
		irq_free_descs(virq, 1);
		return 0;
	}
	return virq;
}

unsigned int irq_create_mapping_affinity(irq_domain *domain, unsigned long hwirq,
					 const irq_vector_affinity *affinity)
{
	if (!domain)
		domain = irq_get_default_host();
	if (!domain) {
		WARN(1, "%s(, %lx) called with NULL domain\n", __func__, hwirq);
		return 0;
	}
	mutex_guard g(&domain->root->mutex);
	unsigned int virq;
	if (__irq_resolve_mapping(domain, hwirq, &virq))
		return virq;
	return irq_create_mapping_locked(domain, hwirq, affinity);
}

static void irq_domain_disassociate(irq_domain *domain, unsigned int irq)
{
	irq_data *irq_data = irq_get_irq_data(irq);
	if (WARN(!irq_data || irq_data->domain != domain, "virq%i doesn't exist; cannot disassociate\n", irq))
		return;
	unsigned long hwirq = irq_data->hwirq;
	mutex_guard g(&domain->root->mutex);
	irq_set_status_flags(irq, IRQ_NOREQUEST);
	irq_set_chip_and_handler_name(irq, nullptr, nullptr, nullptr);
	synchronize_irq(irq);
	if (domain->ops && domain->ops->unmap)
		domain->ops->unmap(domain, irq);
	irq_data->domain = nullptr;
	irq_data->hwirq = 0;
	domain->map_count--;
	irq_domain_clear_mapping(domain, hwirq);
}

void irq_dispose_mapping(unsigned int virq)
{
	irq_data *irq_data = virq ? irq_get_irq_data(virq) : nullptr;
	if (!irq_data)
		return;
	irq_domain *domain = irq_data->domain;
	if (WARN_ON(!domain))
		return;
	if (irq_domain_is_hierarchy(domain)) {
		irq_domain_free_irqs(virq, 1);
	} else {
		irq_domain_disassociate(domain, virq);
		irq_free_descs(virq, 1);
	}
}

static int __irq_domain_alloc_irqs_locked(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
					  void *arg, bool realloc, const irq_vector_affinity *affinity);

// Specifiers.

int irq_domain_xlate_onecell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_xlate_twocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
			     unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 2))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intspec[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

int irq_domain_xlate_onetwocell(irq_domain *, device_node *, const u32 *intspec, unsigned int intsize,
				unsigned long *out_hwirq, unsigned int *out_type)
{
	if (WARN_ON(intsize < 1))
		return -EINVAL;
	*out_hwirq = intspec[0];
	*out_type = intsize > 1 ? intspec[1] & IRQ_TYPE_SENSE_MASK : IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_onecell(irq_domain *, fw_irq_spec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	if (WARN_ON(fwspec->cell_count < 1))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = IRQ_TYPE_NONE;
	return 0;
}

int irq_domain_translate_twocell(irq_domain *, fw_irq_spec *fwspec, unsigned long *out_hwirq,
				 unsigned int *out_type)
{
	if (WARN_ON(fwspec->cell_count < 2))
		return -EINVAL;
	*out_hwirq = fwspec->param[0];
	*out_type = fwspec->param[1] & IRQ_TYPE_SENSE_MASK;
	return 0;
}

const irq_domain_ops_table irq_domain_simple_ops = {
	.xlate = irq_domain_xlate_onetwocell,
};

static int irq_domain_translate(irq_domain *d, fw_irq_spec *fwspec, unsigned long *hwirq, unsigned int *type)
{
	if (d->ops && d->ops->translate)
		return d->ops->translate(d, fwspec, hwirq, type);
	if (d->ops && d->ops->xlate)
		return d->ops->xlate(d, nullptr, fwspec->param, fwspec->cell_count, hwirq, type);
	*hwirq = fwspec->param[0];
	*type = IRQ_TYPE_NONE;
	return 0;
}

// The line's programmed trigger type, recorded as defaulted when it had none.
static void irq_store_defaulted_type(irq_data *irq_data, unsigned int type)
{
	irq_data->common->state = (irq_data->common->state & ~IRQC_TRIGGER_MASK) | type | IRQC_TRIGGER_DEFAULTED;
}

unsigned int irq_create_fwspec_mapping(fw_irq_spec *fwspec)
{
	irq_domain *domain;
	if (fwspec->fwnode) {
		domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_WIRED);
		if (!domain)
			domain = irq_find_matching_fwspec(fwspec, DOMAIN_BUS_ANY);
	} else {
		domain = irq_get_default_host();
	}
	if (!domain) {
		pr_warn("no irq domain found for %s !\n", "<no-node>");
		return 0;
	}
	unsigned long hwirq;
	unsigned int type = IRQ_TYPE_NONE;
	if (irq_domain_translate(domain, fwspec, &hwirq, &type))
		return 0;
	if (WARN_ON(type & ~IRQ_TYPE_SENSE_MASK))
		type &= IRQ_TYPE_SENSE_MASK;

	mutex_guard g(&domain->root->mutex);
	unsigned int virq;
	if (__irq_resolve_mapping(domain, hwirq, &virq)) {
		irq_data *irq_data = irq_get_irq_data(virq);
		unsigned int cur = irq_data ? irqd_get_trigger_type(irq_data) : IRQ_TYPE_NONE;
		if (type == IRQ_TYPE_NONE || type == cur)
			return virq;
		if (cur == IRQ_TYPE_NONE && irq_data) {
			irq_store_defaulted_type(irq_data, type);
			return virq;
		}
		pr_warn("type mismatch, failed to map hwirq-%lu for %s!\n", hwirq, domain->name);
		return 0;
	}

	if (irq_domain_is_hierarchy(domain)) {
		// stand-in(kernel/irq): an MSI device domain allocates through its
		// wired allocation once MSI domains exist.
		int ret = __irq_domain_alloc_irqs_locked(domain, -1, 1, -1, fwspec, false, nullptr);
		if (ret <= 0)
			return 0;
		virq = ret;
	} else {
		virq = irq_create_mapping_locked(domain, hwirq, nullptr);
		if (!virq)
			return 0;
	}
	irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN_ON(!irq_data))
		return 0;
	irq_store_defaulted_type(irq_data, type);
	return virq;
}

void of_phandle_args_to_fwspec(device_node *np, const u32 *args, unsigned int count, fw_irq_spec *fwspec)
{
	// There is no device tree: a node has no handle of its own.
	(void)np;
	fwspec->fwnode = nullptr;
	fwspec->cell_count = count;
	for (unsigned int i = 0; i < count && i < IRQ_DOMAIN_IRQ_SPEC_PARAMS; i++)
		fwspec->param[i] = args[i];
}

unsigned int irq_create_of_mapping(of_phandle_args *irq_data)
{
	fw_irq_spec fwspec = {};
	of_phandle_args_to_fwspec(irq_data->np, irq_data->args, irq_data->args_count, &fwspec);
	return irq_create_fwspec_mapping(&fwspec);
}

// Entry points of chained controllers.

int generic_handle_domain_irq(irq_domain *domain, unsigned long hwirq)
{
	irq_desc *desc = __irq_resolve_mapping(domain, hwirq, nullptr);
	if (!desc)
		return -EINVAL;
	return handle_irq_desc(desc);
}

int generic_handle_domain_irq_safe(irq_domain *domain, unsigned long hwirq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = generic_handle_domain_irq(domain, hwirq);
	local_irq_restore(flags);
	return ret;
}

int generic_handle_domain_nmi(irq_domain *domain, unsigned long hwirq)
{
	WARN_ON_ONCE(!in_nmi());
	return generic_handle_domain_irq(domain, hwirq);
}

// Hierarchies.

// Marks a level to be cut off with everything inside it once the
// allocation returns.
static const irq_chip *const TRIM_MARKER = reinterpret_cast<const irq_chip *>((long)-ENOTCONN);

static void irq_domain_free_irq_data(unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *irq_data = irq_get_irq_data(virq + i);
		if (!irq_data)
			continue;
		struct irq_data *tmp = irq_data->parent_level;
		irq_data->parent_level = nullptr;
		irq_data->domain = nullptr;
		while (tmp) {
			struct irq_data *next = tmp->parent_level;
			kfree(tmp);
			tmp = next;
		}
	}
}

static irq_data *irq_domain_insert_irq_data(irq_domain *domain, irq_data *child)
{
	auto *irq_data = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
	if (irq_data) {
		child->parent_level = irq_data;
		irq_data->irq = child->irq;
		irq_data->common = child->common;
		irq_data->domain = domain;
	}
	return irq_data;
}

static int irq_domain_alloc_irq_data(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *irq_data = irq_get_irq_data(virq + i);
		irq_data->domain = domain;
		for (irq_domain *parent = domain->parent; parent; parent = parent->parent) {
			irq_data = irq_domain_insert_irq_data(parent, irq_data);
			if (!irq_data) {
				irq_domain_free_irq_data(virq, i + 1);
				return -ENOMEM;
			}
		}
	}
	return 0;
}

// Cuts each interrupt's hierarchy at its trim marker; -EINVAL for a level
// without chip above the marker, a chip below it or any other bad value.
static int irq_domain_trim_hierarchy(unsigned int virq)
{
	irq_data *top = irq_get_irq_data(virq);
	if (!top->chip || IS_ERR(top->chip))
		return -EINVAL;
	irq_data *tail = nullptr;
	for (irq_data *irqd = top; irqd->parent_level; irqd = irqd->parent_level) {
		irq_data *p = irqd->parent_level;
		if (p->chip == TRIM_MARKER) {
			if (tail)
				return -EINVAL;
			tail = irqd;
			continue;
		}
		if (IS_ERR(p->chip))
			return -EINVAL;
		if (tail ? p->chip != nullptr : p->chip == nullptr)
			return -EINVAL;
	}
	if (!tail)
		return 0;
	pr_info("IRQ%d: trimming hierarchy from %s\n", virq, tail->parent_level->domain->name);
	irq_data *cut = tail->parent_level;
	tail->parent_level = nullptr;
	while (cut) {
		irq_data *next = cut->parent_level;
		kfree(cut);
		cut = next;
	}
	return 0;
}

static void irq_domain_insert_irq(unsigned int virq)
{
	for (irq_data *data = irq_get_irq_data(virq); data; data = data->parent_level) {
		data->domain->map_count++;
		irq_domain_set_mapping(data->domain, data->hwirq, data);
	}
	irq_clear_status_flags(virq, IRQ_NOREQUEST);
}

static void irq_domain_remove_irq(unsigned int virq)
{
	irq_set_status_flags(virq, IRQ_NOREQUEST);
	irq_set_chip_and_handler_name(virq, nullptr, nullptr, nullptr);
	synchronize_irq(virq);
	for (irq_data *data = irq_get_irq_data(virq); data; data = data->parent_level) {
		data->domain->map_count--;
		irq_domain_clear_mapping(data->domain, data->hwirq);
	}
}

static void irq_domain_free_irqs_hierarchy(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (!domain->ops || !domain->ops->free)
		return;
	for (unsigned int i = 0; i < nr_irqs; i++)
		if (irq_domain_get_irq_data(domain, irq_base + i))
			domain->ops->free(domain, irq_base + i, 1);
}

static int irq_domain_alloc_irqs_hierarchy(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs,
					   void *arg)
{
	if (!domain->ops || !domain->ops->alloc)
		return -ENOSYS;
	return domain->ops->alloc(domain, irq_base, nr_irqs, arg);
}

static int __irq_domain_alloc_irqs_locked(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node,
					  void *arg, bool realloc, const irq_vector_affinity *affinity)
{
	int virq;
	if (realloc && irq_base >= 0) {
		virq = irq_base;
	} else {
		virq = irq_domain_alloc_descs(irq_base, nr_irqs, 0, node, affinity);
		if (virq < 0)
			return virq;
	}
	if (irq_domain_alloc_irq_data(domain, virq, nr_irqs)) {
		if (!realloc || irq_base < 0)
			irq_free_descs(virq, nr_irqs);
		return -ENOMEM;
	}
	int ret = irq_domain_alloc_irqs_hierarchy(domain, virq, nr_irqs, arg);
	if (ret < 0)
		goto out_free_irq_data;
	for (unsigned int i = 0; i < nr_irqs; i++) {
		ret = irq_domain_trim_hierarchy(virq + i);
		if (ret)
			goto out_free_irq_data;
	}
	for (unsigned int i = 0; i < nr_irqs; i++)
		irq_domain_insert_irq(virq + i);
	return virq;

out_free_irq_data:
	irq_domain_free_irq_data(virq, nr_irqs);
	if (!realloc || irq_base < 0)
		irq_free_descs(virq, nr_irqs);
	return ret;
}

int __irq_domain_alloc_irqs(irq_domain *domain, int irq_base, unsigned int nr_irqs, int node, void *arg,
			    bool realloc, const irq_vector_affinity *affinity)
{
	if (!domain)
		domain = irq_get_default_host();
	if (WARN(!domain, "domain is NULL; cannot allocate IRQ\n"))
		return -EINVAL;
	mutex_guard g(&domain->root->mutex);
	return __irq_domain_alloc_irqs_locked(domain, irq_base, nr_irqs, node, arg, realloc, affinity);
}

void irq_domain_free_irqs(unsigned int virq, unsigned int nr_irqs)
{
	irq_data *data = irq_get_irq_data(virq);
	if (WARN(!data || !data->domain || !data->domain->ops || !data->domain->ops->free,
		 "NULL pointer, cannot free irq\n"))
		return;
	irq_domain *domain = data->domain;
	{
		mutex_guard g(&domain->root->mutex);
		for (unsigned int i = 0; i < nr_irqs; i++)
			irq_domain_remove_irq(virq + i);
		irq_domain_free_irqs_hierarchy(domain, virq, nr_irqs);
	}
	irq_domain_free_irq_data(virq, nr_irqs);
	irq_free_descs(virq, nr_irqs);
}

int irq_domain_alloc_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs, void *arg)
{
	if (!domain->parent)
		return -ENOSYS;
	return irq_domain_alloc_irqs_hierarchy(domain->parent, irq_base, nr_irqs, arg);
}

void irq_domain_free_irqs_parent(irq_domain *domain, unsigned int irq_base, unsigned int nr_irqs)
{
	if (domain->parent)
		irq_domain_free_irqs_hierarchy(domain->parent, irq_base, nr_irqs);
}

int irq_domain_set_hwirq_and_chip(irq_domain *domain, unsigned int virq, unsigned long hwirq,
				  const irq_chip *chip, void *chip_data)
{
	irq_data *irq_data = irq_domain_get_irq_data(domain, virq);
	if (!irq_data)
		return -ENOENT;
	irq_data->hwirq = hwirq;
	irq_data->chip = chip ? chip : &none_chip;
	irq_data->chip_private = chip_data;
	return 0;
}

void irq_domain_set_info(irq_domain *domain, unsigned int virq, unsigned long hwirq, const irq_chip *chip,
			 void *chip_data, irq_flow_handler_t handler, void *handler_data, const char *handler_name)
{
	if (irq_domain_set_hwirq_and_chip(domain, virq, hwirq, chip, chip_data))
		return;
	__irq_set_handler(virq, handler, 0, handler_name);
	(void)irq_set_handler_data(virq, handler_data);
}

void irq_domain_reset_irq_data(irq_data *irq_data)
{
	irq_data->hwirq = 0;
	irq_data->chip = &none_chip;
	irq_data->chip_private = nullptr;
}

void irq_domain_free_irqs_common(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		irq_data *irq_data = irq_domain_get_irq_data(domain, virq + i);
		if (irq_data)
			irq_domain_reset_irq_data(irq_data);
	}
	irq_domain_free_irqs_parent(domain, virq, nr_irqs);
}

void irq_domain_free_irqs_top(irq_domain *domain, unsigned int virq, unsigned int nr_irqs)
{
	for (unsigned int i = 0; i < nr_irqs; i++) {
		(void)irq_set_handler_data(virq + i, nullptr);
		irq_set_handler(virq + i, nullptr);
	}
	irq_domain_free_irqs_common(domain, virq, nr_irqs);
}

int irq_domain_disconnect_hierarchy(irq_domain *domain, unsigned int virq)
{
	irq_data *irqd = irq_domain_get_irq_data(domain, virq);
	if (!irqd)
		return -EINVAL;
	irqd->chip = TRIM_MARKER;
	return 0;
}

// Activation runs inwards-first so that a level is programmed only after
// the levels it delivers through.

static void __irq_domain_deactivate_irq(irq_data *irq_data)
{
	if (!irq_data)
		return;
	irq_domain *domain = irq_data->domain;
	if (domain && domain->ops && domain->ops->deactivate)
		domain->ops->deactivate(domain, irq_data);
	__irq_domain_deactivate_irq(irq_data->parent_level);
}

static int __irq_domain_activate_irq(irq_data *irqd, bool reserve)
{
	if (!irqd)
		return 0;
	irq_domain *domain = irqd->domain;
	int ret = __irq_domain_activate_irq(irqd->parent_level, reserve);
	if (ret)
		return ret;
	if (domain && domain->ops && domain->ops->activate) {
		ret = domain->ops->activate(domain, irqd, reserve);
		// The levels inside were activated; undo them.
		if (ret)
			__irq_domain_deactivate_irq(irqd->parent_level);
	}
	return ret;
}

int irq_domain_activate_irq(irq_data *irq_data, bool reserve)
{
	if (irqd_is_activated(irq_data))
		return 0;
	int ret = __irq_domain_activate_irq(irq_data, reserve);
	if (!ret)
		irqd_set(irq_data, IRQC_ACTIVE);
	return ret;
}

void irq_domain_deactivate_irq(irq_data *irq_data)
{
	if (!irqd_is_activated(irq_data))
		return;
	__irq_domain_deactivate_irq(irq_data);
	irqd_clear(irq_data, IRQC_ACTIVE);
}

// Pushing and popping a level on a live interrupt.

// Checks shared by push and pop: the line exists and nobody handles it.
static int irq_domain_check_idle(unsigned int virq)
{
	irq_desc *desc = irq_to_desc(virq);
	if (!desc)
		return -EINVAL;
	if (WARN_ON(irq_desc_has_action(desc)))
		return -EBUSY;
	return 0;
}

int irq_domain_push_irq(irq_domain *domain, int virq, void *arg)
{
	int ret = irq_domain_check_idle(virq);
	if (ret)
		return ret;
	if (!domain)
		return -EINVAL;
	if (WARN_ON(!irq_domain_is_hierarchy(domain)))
		return -EINVAL;
	irq_data *irq_data = irq_get_irq_data(virq);
	if (!irq_data || domain->parent != irq_data->domain)
		return -EINVAL;
	auto *parent_irq_data = static_cast<struct irq_data *>(kzalloc(sizeof(struct irq_data), GFP_KERNEL));
	if (!parent_irq_data)
		return -ENOMEM;

	mutex_guard g(&domain->root->mutex);
	// The copy becomes the parent; the top level keeps its place in the
	// descriptor and is handed to the new domain.
	*parent_irq_data = *irq_data;
	irq_data->parent_level = parent_irq_data;
	irq_data->domain = domain;
	irq_data->mask = 0;
	irq_data->hwirq = 0;
	irq_data->chip = nullptr;
	irq_data->chip_private = nullptr;

	ret = irq_domain_alloc_irqs_hierarchy(domain, virq, 1, arg);
	if (ret) {
		*irq_data = *parent_irq_data;
		kfree(parent_irq_data);
		return ret;
	}
	irq_domain_set_mapping(parent_irq_data->domain, parent_irq_data->hwirq, parent_irq_data);
	domain->map_count++;
	irq_domain_set_mapping(domain, irq_data->hwirq, irq_data);
	return 0;
}

int irq_domain_pop_irq(irq_domain *domain, int virq)
{
	int ret = irq_domain_check_idle(virq);
	if (ret)
		return ret;
	if (!domain)
		return -EINVAL;
	irq_data *irq_data = irq_get_irq_data(virq);
	if (WARN_ON(!irq_data || irq_domain_get_irq_data(domain, virq) != irq_data))
		return -EINVAL;
	struct irq_data *parent_irq_data = irq_data->parent_level;
	if (WARN_ON(!parent_irq_data))
		return -EINVAL;

	{
		mutex_guard g(&domain->root->mutex);
		// Detached first, so that the domain's free stops at its own level.
		irq_data->parent_level = nullptr;
		irq_domain_clear_mapping(domain, irq_data->hwirq);
		domain->map_count--;
		irq_domain_free_irqs_hierarchy(domain, virq, 1);
		*irq_data = *parent_irq_data;
		irq_domain_set_mapping(irq_data->domain, irq_data->hwirq, irq_data);
	}
	kfree(parent_irq_data);
	return 0;
}
