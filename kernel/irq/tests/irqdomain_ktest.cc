// IRQ domains driven by fake controllers: flat mappings in the linear map
// and the tree, specifier translation, a hierarchy of a parent and a child
// domain whose callbacks leave a trace, and the entry point of chained
// controllers. Every domain and mapping is removed when its case ends.
#include "../internals.h"
#include "call_trace.h"

#include <omvek/errno.h>
#include <asm/irq.h>
#include <omvek/irqdomain.h>
#include <omvek/irqflags.h>
#include <omvek/ktest.h>
#include <omvek/kstrtox.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>

namespace {

call_trace<32> trace;

noinline unsigned int count_descs(void)
{
	unsigned int n = 0, irq;
	for_each_active_irq(irq)
		n++;
	return n;
}

// A flat controller: map may be told to refuse.
int map_result;
unsigned int map_calls, unmap_calls;

int flat_map(irq_domain *, unsigned int, unsigned long)
{
	map_calls++;
	return map_result;
}

void flat_unmap(irq_domain *, unsigned int) { unmap_calls++; }

const irq_domain_ops_table flat_ops = {
	.map = flat_map,
	.unmap = flat_unmap,
	.translate = irq_domain_translate_twocell,
};

const irq_chip leaf_chip = {.name = "leaf"};
const irq_chip parent_chip = {.name = "vec"};

irq_desc *seen_desc;
void record_flow(irq_desc *desc) { seen_desc = desc; }

// A domain removed again, with every mapping it made, when the case ends;
// the descriptor count must be back where it started.
struct test_domain {
	irq_domain *d = nullptr;
	unsigned int virqs[8] = {};
	unsigned int n = 0;
	unsigned int descs_before;
	ktest *t;

	noinline explicit test_domain(ktest *kt) : descs_before(count_descs()), t(kt)
	{
		trace.reset();
		map_result = 0;
		map_calls = unmap_calls = 0;
	}
	noinline unsigned int map(unsigned long hwirq)
	{
		unsigned int virq = irq_create_mapping(d, hwirq);
		if (virq && n < ARRAY_SIZE(virqs))
			virqs[n++] = virq;
		return virq;
	}
	noinline ~test_domain()
	{
		for (unsigned int i = 0; i < n; i++)
			irq_dispose_mapping(virqs[i]);
		if (d)
			irq_domain_remove(d);
		rcu_barrier();
		KEXPECT_EQ(t, count_descs(), descs_before);
	}
};

void linear_mapping(ktest *t)
{
	test_domain td(t);
	td.d = irq_domain_create_linear(nullptr, 8, &flat_ops, nullptr);
	KASSERT_TRUE(t, td.d);
	unsigned int virq = td.map(3);
	KASSERT_TRUE(t, virq);
	KEXPECT_EQ(t, irq_create_mapping(td.d, 3), virq);
	KEXPECT_EQ(t, map_calls, 1u);
	KEXPECT_EQ(t, irq_find_mapping(td.d, 3), virq);
	KEXPECT_EQ(t, irq_find_mapping(td.d, 4), 0u);
	KEXPECT_TRUE(t, td.d->linear_map[3] == irq_get_irq_data(virq));
	irq_data *data = irq_get_irq_data(virq);
	KEXPECT_EQ(t, data->hwirq, 3ul);
	KEXPECT_TRUE(t, data->domain == td.d);
	KEXPECT_EQ(t, td.d->map_count, 1u);
	KEXPECT_FALSE(t, irq_check_status_bit(virq, IRQ_NOREQUEST));

	// Beyond the domain's limit.
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, irq_create_mapping(td.d, 8), 0u);
	KEXPECT_TRUE(t, ktest_log_has(mark, "is too large for"));

	irq_dispose_mapping(virq);
	td.n = 0;
	KEXPECT_EQ(t, unmap_calls, 1u);
	KEXPECT_EQ(t, irq_find_mapping(td.d, 3), 0u);
	KEXPECT_EQ(t, td.d->map_count, 0u);
	KEXPECT_FALSE(t, irq_to_desc(virq));
}

void tree_mapping(ktest *t)
{
	test_domain td(t);
	td.d = irq_domain_create_tree(nullptr, &flat_ops, nullptr);
	KASSERT_TRUE(t, td.d);
	unsigned int a = td.map(0x12345);
	unsigned int b = td.map(7);
	KASSERT_TRUE(t, a && b && a != b);
	KEXPECT_EQ(t, irq_find_mapping(td.d, 0x12345), a);
	KEXPECT_EQ(t, irq_find_mapping(td.d, 7), b);
	KEXPECT_EQ(t, irq_find_mapping(td.d, 0x12346), 0u);
	KEXPECT_TRUE(t, radix_tree_lookup(&td.d->sparse_map, 0x12345) == irq_get_irq_data(a));
	irq_dispose_mapping(a);
	td.virqs[0] = 0;
	KEXPECT_EQ(t, irq_find_mapping(td.d, 0x12345), 0u);
	KEXPECT_EQ(t, irq_find_mapping(td.d, 7), b);
}

// A linear map of 16 with a larger limit keeps 15 in the array and 16 in
// the tree.
void linear_map_boundary(ktest *t)
{
	test_domain td(t);
	td.d = __irq_domain_add(nullptr, 16, 64, 0, &flat_ops, nullptr);
	KASSERT_TRUE(t, td.d);
	unsigned int a = td.map(15), b = td.map(16);
	KASSERT_TRUE(t, a && b);
	KEXPECT_TRUE(t, td.d->linear_map[15] == irq_get_irq_data(a));
	KEXPECT_TRUE(t, radix_tree_lookup(&td.d->sparse_map, 16) == irq_get_irq_data(b));
	KEXPECT_FALSE(t, radix_tree_lookup(&td.d->sparse_map, 15));
}

// A refused mapping leaves no descriptor and no reverse entry behind.
void refused_mapping(ktest *t)
{
	test_domain td(t);
	td.d = irq_domain_create_linear(nullptr, 4, &flat_ops, nullptr);
	KASSERT_TRUE(t, td.d);
	const struct {
		int result;
		bool logged;
	} cases[] = {{-EPERM, false}, {-EIO, true}};
	for (const auto &c : cases) {
		map_result = c.result;
		u64 mark = ktest_log_mark();
		KEXPECT_EQ(t, td.map(1), 0u);
		KEXPECT_EQ(t, ktest_log_has(mark, "didn't like hwirq-0x1"), c.logged);
		KEXPECT_EQ(t, count_descs(), td.descs_before);
		KEXPECT_EQ(t, td.d->map_count, 0u);
		KEXPECT_EQ(t, irq_find_mapping(td.d, 1), 0u);
	}
}

// No default domain for the length of a case.
struct default_host_cleared {
	irq_domain *saved;
	default_host_cleared() : saved(irq_get_default_host()) { irq_set_default_host(nullptr); }
	~default_host_cleared() { irq_set_default_host(saved); }
};

void bad_inputs(ktest *t)
{
	default_host_cleared keep;
	test_domain other_td(t), td(t);
	KEXPECT_EQ(t, irq_create_mapping(nullptr, 1), 0u);
	KEXPECT_EQ(t, irq_domain_alloc_irqs(nullptr, 1, -1, nullptr), -EINVAL);
	fw_irq_spec none = {};
	KEXPECT_EQ(t, irq_create_fwspec_mapping(&none), 0u);

	td.d = irq_domain_create_linear(nullptr, 4, &flat_ops, nullptr);
	KASSERT_TRUE(t, td.d);
	// A flat domain cannot allocate in a hierarchy.
	KEXPECT_EQ(t, irq_domain_alloc_irqs(td.d, 1, -1, nullptr), -ENOSYS);
	unsigned int virq = td.map(2);
	KASSERT_TRUE(t, virq);
	other_td.d = irq_domain_create_tree(nullptr, &flat_ops, nullptr);
	KASSERT_TRUE(t, other_td.d);
	irq_domain *other = other_td.d;
	KEXPECT_EQ(t, irq_domain_set_hwirq_and_chip(other, virq, 1, nullptr, nullptr), -ENOENT);
	KEXPECT_EQ(t, irq_domain_disconnect_hierarchy(other, virq), -EINVAL);
	KEXPECT_EQ(t, irq_domain_associate(td.d, virq, 3), -EINVAL);	// already associated
	KEXPECT_EQ(t, irq_domain_associate(td.d, 3999, 3), -EINVAL);	// no descriptor
	KEXPECT_EQ(t, irq_domain_alloc_irqs_parent(td.d, virq, 1, nullptr), -ENOSYS);
	irq_dispose_mapping(0);
	irq_dispose_mapping(3999);

	// Translators: hardware number, type, or -EINVAL for too few cells.
	const struct {
		int (*xlate)(irq_domain *, device_node *, const u32 *, unsigned int, unsigned long *, unsigned int *);
		unsigned int cells;
		int ret;
		unsigned int type;
	} xl[] = {
		{irq_domain_xlate_onecell, 0, -EINVAL, 0},
		{irq_domain_xlate_onecell, 2, 0, IRQ_TYPE_NONE},
		{irq_domain_xlate_twocell, 1, -EINVAL, 0},
		{irq_domain_xlate_twocell, 2, 0, IRQ_TYPE_LEVEL_HIGH},
		{irq_domain_xlate_onetwocell, 1, 0, IRQ_TYPE_NONE},
		{irq_domain_xlate_onetwocell, 2, 0, IRQ_TYPE_LEVEL_HIGH},
	};
	const u32 spec[2] = {9, 0x30 | IRQ_TYPE_LEVEL_HIGH};
	for (const auto &c : xl) {
		unsigned long hw = 0;
		unsigned int type = 99;
		KEXPECT_EQ(t, c.xlate(td.d, nullptr, spec, c.cells, &hw, &type), c.ret);
		if (!c.ret) {
			KEXPECT_EQ(t, hw, 9ul);
			KEXPECT_EQ(t, type, c.type);
		}
	}
}

// Specifiers resolve to the domain of their handle; a second mapping of the
// same number returns it, a different type after one is set is refused.
void fwspec_mapping(ktest *t)
{
	fwnode_handle *fw = irq_domain_alloc_named_fwnode("test-ctl");
	KASSERT_TRUE(t, fw);
	KEXPECT_TRUE(t, is_fwnode_irqchip(fw));
	{
		test_domain td(t);
		td.d = irq_domain_create_linear(fw, 8, &flat_ops, nullptr);
		KASSERT_TRUE(t, td.d);
		KEXPECT_STREQ(t, td.d->name, "test-ctl");
		const char *old = td.d->name;
		irq_domain_update_bus_token(td.d, DOMAIN_BUS_ANY);
		KEXPECT_TRUE(t, td.d->name == old);
		irq_domain_update_bus_token(td.d, DOMAIN_BUS_WIRED);
		KEXPECT_STREQ(t, td.d->name, "test-ctl-1");
		KEXPECT_TRUE(t, irq_find_matching_fwnode(fw, DOMAIN_BUS_WIRED) == td.d);

		fw_irq_spec spec = {.fwnode = fw, .cell_count = 2, .param = {5, IRQ_TYPE_LEVEL_HIGH}};
		unsigned int virq = irq_create_fwspec_mapping(&spec);
		KASSERT_TRUE(t, virq);
		td.virqs[td.n++] = virq;
		KEXPECT_EQ(t, irqd_get_trigger_type(irq_get_irq_data(virq)), IRQ_TYPE_LEVEL_HIGH);
		KEXPECT_EQ(t, irq_create_fwspec_mapping(&spec), virq);
		spec.param[1] = IRQ_TYPE_NONE;
		KEXPECT_EQ(t, irq_create_fwspec_mapping(&spec), virq);
		spec.param[1] = IRQ_TYPE_EDGE_RISING;
		u64 mark = ktest_log_mark();
		KEXPECT_EQ(t, irq_create_fwspec_mapping(&spec), 0u);
		KEXPECT_TRUE(t, ktest_log_has(mark, "type mismatch, failed to map hwirq-5 for test-ctl-1!"));
		spec.cell_count = 1;	// too few cells for the translator
		spec.param[0] = 6;
		KEXPECT_EQ(t, irq_create_fwspec_mapping(&spec), 0u);
	}
	irq_domain_free_fwnode(fw);
	KEXPECT_FALSE(t, is_fwnode_irqchip(fw));
}

// Domains without handle are numbered.
void unknown_names(ktest *t)
{
	test_domain a(t), b(t);
	a.d = irq_domain_create_tree(nullptr, &flat_ops, nullptr);
	b.d = irq_domain_create_tree(nullptr, &flat_ops, nullptr);
	KASSERT_TRUE(t, a.d && b.d);
	int na = -1, nb = -1;
	KASSERT_EQ(t, strncmp(a.d->name, "unknown-", 8), 0);
	KASSERT_EQ(t, strncmp(b.d->name, "unknown-", 8), 0);
	KEXPECT_EQ(t, kstrtoint(a.d->name + 8, 10, &na), 0);
	KEXPECT_EQ(t, kstrtoint(b.d->name + 8, 10, &nb), 0);
	KEXPECT_EQ(t, nb, na + 1);
}

// generic_handle_domain_irq reaches the flow handler of the mapped line.
void chained_entry(ktest *t)
{
	test_domain td(t);
	td.d = irq_domain_create_linear(nullptr, 4, &flat_ops, nullptr);
	KASSERT_TRUE(t, td.d);
	unsigned int a = td.map(1), b = td.map(2);
	KASSERT_TRUE(t, a && b);
	irq_set_chip_and_handler(a, &leaf_chip, record_flow);
	irq_set_chip_and_handler(b, &leaf_chip, record_flow);
	seen_desc = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	int r1 = generic_handle_domain_irq(td.d, 2);
	int r2 = generic_handle_domain_irq(td.d, 3);
	local_irq_restore(flags);
	KEXPECT_EQ(t, r1, 0);
	KEXPECT_TRUE(t, seen_desc == irq_to_desc(b));
	KEXPECT_EQ(t, r2, -EINVAL);
	seen_desc = nullptr;
	KEXPECT_EQ(t, generic_handle_domain_irq_safe(td.d, 1), 0);
	KEXPECT_TRUE(t, seen_desc == irq_to_desc(a));
}

// The hierarchy: a vector-like parent and a child that asks it first.
int child_activate_result;
unsigned int parent_frees, child_frees;
bool mid_disconnects;
bool child_fails;

int parent_alloc(irq_domain *d, unsigned int virq, unsigned int nr, void *)
{
	trace.note('a');
	for (unsigned int i = 0; i < nr; i++)
		if (irq_domain_set_hwirq_and_chip(d, virq + i, 0x40 + virq + i, &parent_chip, nullptr))
			return -EINVAL;
	return 0;
}
void parent_free(irq_domain *d, unsigned int virq, unsigned int nr)
{
	parent_frees += nr;
	irq_domain_free_irqs_common(d, virq, nr);
}
int parent_activate(irq_domain *, irq_data *d, bool)
{
	trace.note(d->chip == &parent_chip ? 'P' : '?');
	return 0;
}
void parent_deactivate(irq_domain *, irq_data *) { trace.note('p'); }

const irq_domain_ops_table parent_ops = {
	.alloc = parent_alloc,
	.free = parent_free,
	.activate = parent_activate,
	.deactivate = parent_deactivate,
};

int mid_alloc(irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	if (mid_disconnects) {
		for (unsigned int i = 0; i < nr; i++)
			if (irq_domain_disconnect_hierarchy(d, virq + i))
				return -EINVAL;
		return 0;
	}
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	for (unsigned int i = 0; !ret && i < nr; i++)
		ret = irq_domain_set_hwirq_and_chip(d, virq + i, 0x80 + i, &parent_chip, nullptr);
	return ret;
}

const irq_domain_ops_table mid_ops = {
	.alloc = mid_alloc,
	.free = irq_domain_free_irqs_common,
};

int child_alloc(irq_domain *d, unsigned int virq, unsigned int nr, void *arg)
{
	trace.note('c');
	int ret = irq_domain_alloc_irqs_parent(d, virq, nr, arg);
	if (ret)
		return ret;
	if (child_fails) {
		irq_domain_free_irqs_parent(d, virq, nr);
		return -ENOSPC;
	}
	for (unsigned int i = 0; i < nr; i++)
		irq_domain_set_info(d, virq + i, virq + i, &leaf_chip, nullptr, record_flow, nullptr, "leaf");
	return 0;
}
void child_free(irq_domain *d, unsigned int virq, unsigned int nr)
{
	child_frees += nr;
	irq_domain_free_irqs_top(d, virq, nr);
}
int child_activate(irq_domain *, irq_data *, bool)
{
	trace.note('C');
	return child_activate_result;
}
void child_deactivate(irq_domain *, irq_data *) { trace.note('d'); }

const irq_domain_ops_table child_ops = {
	.alloc = child_alloc,
	.free = child_free,
	.activate = child_activate,
	.deactivate = child_deactivate,
};

// Parent and child domains, removed child first.
struct test_hierarchy {
	test_domain parent, child;
	noinline explicit test_hierarchy(ktest *t) : parent(t), child(t)
	{
		child_activate_result = 0;
		parent_frees = child_frees = 0;
		mid_disconnects = false;
		child_fails = false;
		parent.d = irq_domain_create_hierarchy(nullptr, 0, 0, nullptr, &parent_ops, nullptr);
		if (parent.d)
			child.d = irq_domain_create_hierarchy(parent.d, 0, 0, nullptr, &child_ops, nullptr);
	}
};

void hierarchy_alloc_activate_free(ktest *t)
{
	test_hierarchy h(t);
	KASSERT_TRUE(t, h.child.d);
	KEXPECT_TRUE(t, h.child.d->root == h.parent.d);
	KEXPECT_TRUE(t, irq_domain_is_hierarchy(h.child.d));
	unsigned int before = count_descs();

	int virq = irq_domain_alloc_irqs(h.child.d, 2, -1, nullptr);
	KASSERT_TRUE(t, virq > 0);
	KEXPECT_STREQ(t, trace.text, "ca");
	KEXPECT_EQ(t, count_descs(), before + 2);
	for (int i = 0; i < 2; i++) {
		irq_data *top = irq_get_irq_data(virq + i);
		KASSERT_TRUE(t, top && top->parent_level);
		KEXPECT_TRUE(t, top->domain == h.child.d);
		KEXPECT_TRUE(t, top->chip == &leaf_chip);
		KEXPECT_TRUE(t, top->parent_level->domain == h.parent.d);
		KEXPECT_TRUE(t, top->parent_level->common == top->common);
		KEXPECT_FALSE(t, top->parent_level->parent_level);
		KEXPECT_EQ(t, irq_find_mapping(h.child.d, virq + i), (unsigned int)(virq + i));
		KEXPECT_EQ(t, irq_find_mapping(h.parent.d, 0x40 + virq + i), (unsigned int)(virq + i));
		KEXPECT_TRUE(t, irq_to_desc(virq + i)->handle_irq == record_flow);
	}
	KEXPECT_EQ(t, h.child.d->map_count, 2u);
	KEXPECT_EQ(t, h.parent.d->map_count, 2u);

	// Innermost level first; once active, a second activation does nothing.
	irq_data *top = irq_get_irq_data(virq);
	trace.reset();
	KEXPECT_EQ(t, irq_domain_activate_irq(top, false), 0);
	KEXPECT_EQ(t, irq_domain_activate_irq(top, false), 0);
	KEXPECT_STREQ(t, trace.text, "PC");
	KEXPECT_TRUE(t, irqd_is_activated(top));
	trace.reset();
	irq_domain_deactivate_irq(top);
	irq_domain_deactivate_irq(top);
	KEXPECT_STREQ(t, trace.text, "dp");
	KEXPECT_FALSE(t, irqd_is_activated(top));

	// A failing outer level undoes the inner ones.
	child_activate_result = -ENOSPC;
	trace.reset();
	KEXPECT_EQ(t, irq_domain_activate_irq(top, false), -ENOSPC);
	KEXPECT_STREQ(t, trace.text, "PCp");
	KEXPECT_FALSE(t, irqd_is_activated(top));

	irq_domain_free_irqs(virq, 2);
	KEXPECT_EQ(t, child_frees, 2u);
	KEXPECT_EQ(t, parent_frees, 2u);
	KEXPECT_EQ(t, h.child.d->map_count, 0u);
	KEXPECT_EQ(t, h.parent.d->map_count, 0u);
	KEXPECT_EQ(t, irq_find_mapping(h.child.d, virq), 0u);
	KEXPECT_EQ(t, count_descs(), before);
}

// The core's activation goes through the hierarchy as well.
void hierarchy_core_activation(ktest *t)
{
	test_hierarchy h(t);
	KASSERT_TRUE(t, h.child.d);
	int virq = irq_domain_alloc_irqs(h.child.d, 1, -1, nullptr);
	KASSERT_TRUE(t, virq > 0);
	h.child.virqs[h.child.n++] = virq;
	irq_desc *desc = irq_to_desc(virq);
	trace.reset();
	{
		desc_lock_guard g(desc);
		KEXPECT_EQ(t, irq_activate(desc), 0);
	}
	KEXPECT_STREQ(t, trace.text, "PC");
	{
		desc_lock_guard g(desc);
		irq_domain_deactivate(desc);
	}
	KEXPECT_STREQ(t, trace.text, "PCdp");
	// Through the chained entry point of the child domain.
	seen_desc = nullptr;
	unsigned long flags;
	local_irq_save(flags);
	int r = generic_handle_domain_irq(h.child.d, virq);
	local_irq_restore(flags);
	KEXPECT_EQ(t, r, 0);
	KEXPECT_TRUE(t, seen_desc == desc);
}

// A hierarchy whose middle domain cuts itself off keeps only the top
// level; a failing allocation leaves nothing behind.
void hierarchy_trim_and_failure(ktest *t)
{
	test_hierarchy h(t);
	KASSERT_TRUE(t, h.parent.d);
	test_domain mid(t), top(t);
	mid.d = irq_domain_create_hierarchy(h.parent.d, 0, 0, nullptr, &mid_ops, nullptr);
	KASSERT_TRUE(t, mid.d);
	top.d = irq_domain_create_hierarchy(mid.d, 0, 0, nullptr, &child_ops, nullptr);
	KASSERT_TRUE(t, top.d);
	unsigned int before = count_descs();

	int full = irq_domain_alloc_irqs(top.d, 1, -1, nullptr);
	KASSERT_TRUE(t, full > 0);
	top.virqs[top.n++] = full;
	irq_data *d = irq_get_irq_data(full);
	KEXPECT_TRUE(t, d->parent_level && d->parent_level->domain == mid.d);
	KEXPECT_TRUE(t, d->parent_level->parent_level && d->parent_level->parent_level->domain == h.parent.d);

	mid_disconnects = true;
	u64 mark = ktest_log_mark();
	int cut = irq_domain_alloc_irqs(top.d, 1, -1, nullptr);
	KASSERT_TRUE(t, cut > 0);
	top.virqs[top.n++] = cut;
	KEXPECT_TRUE(t, ktest_log_has(mark, "trimming hierarchy from"));
	d = irq_get_irq_data(cut);
	KEXPECT_TRUE(t, d->domain == top.d);
	KEXPECT_FALSE(t, d->parent_level);
	KEXPECT_EQ(t, irq_find_mapping(top.d, cut), (unsigned int)cut);
	KEXPECT_EQ(t, irq_find_mapping(top.d, full), (unsigned int)full);
	KEXPECT_EQ(t, mid.d->map_count, 1u);
	KEXPECT_EQ(t, h.parent.d->map_count, 1u);

	// The top level refuses after its parents allocated: all is undone.
	mid_disconnects = false;
	child_fails = true;
	parent_frees = 0;
	KEXPECT_EQ(t, irq_domain_alloc_irqs(top.d, 1, -1, nullptr), -ENOSPC);
	KEXPECT_EQ(t, parent_frees, 1u);
	KEXPECT_EQ(t, count_descs(), before + 2);
	KEXPECT_EQ(t, h.parent.d->map_count, 1u);
	KEXPECT_EQ(t, top.d->map_count, 2u);

}

// A child level pushed onto a live parent interrupt takes over the top and
// hands it back when popped.
void push_and_pop(ktest *t)
{
	test_hierarchy h(t);
	KASSERT_TRUE(t, h.child.d);
	int virq = irq_domain_alloc_irqs(h.parent.d, 1, -1, nullptr);
	KASSERT_TRUE(t, virq > 0);
	h.child.virqs[h.child.n++] = virq;	// freed before the child's count
	irq_data *top = irq_get_irq_data(virq);

	KEXPECT_EQ(t, irq_domain_push_irq(h.child.d, virq, nullptr), 0);
	KEXPECT_TRUE(t, top->domain == h.child.d && top->chip == &leaf_chip);
	KASSERT_TRUE(t, top->parent_level);
	KEXPECT_TRUE(t, top->parent_level->domain == h.parent.d);
	KEXPECT_TRUE(t, radix_tree_lookup(&h.parent.d->sparse_map, 0x40 + virq) == top->parent_level);
	KEXPECT_EQ(t, irq_find_mapping(h.child.d, virq), (unsigned int)virq);

	// The top now belongs to the child, not to the child's parent.
	KEXPECT_EQ(t, irq_domain_push_irq(h.child.d, virq, nullptr), -EINVAL);
	KEXPECT_EQ(t, irq_domain_push_irq(h.child.d, 3999, nullptr), -EINVAL);
	KEXPECT_EQ(t, irq_domain_pop_irq(h.parent.d, virq), -EINVAL);

	KEXPECT_EQ(t, irq_domain_pop_irq(h.child.d, virq), 0);
	KEXPECT_EQ(t, child_frees, 1u);
	KEXPECT_TRUE(t, top->domain == h.parent.d && top->chip == &parent_chip);
	KEXPECT_FALSE(t, top->parent_level);
	KEXPECT_TRUE(t, radix_tree_lookup(&h.parent.d->sparse_map, 0x40 + virq) == top);
	KEXPECT_EQ(t, irq_find_mapping(h.child.d, virq), 0u);
	KEXPECT_EQ(t, h.child.d->map_count, 0u);
}

// Descriptor runs come from the tree's free gaps: the lowest run at or above
// from, a requested run only where nothing is, none past the number limit.
void descriptor_runs(ktest *t)
{
	constexpr unsigned int base = 0x10000;
	int a = __irq_alloc_descs(-1, base, 3, 0, nullptr, nullptr);
	KASSERT_EQ(t, a, (int)base);
	int b = __irq_alloc_descs(base + 5, base, 2, 0, nullptr, nullptr);
	KEXPECT_EQ(t, b, (int)base + 5);
	// Two numbers fit in the hole at base + 3; three do not.
	int c = __irq_alloc_descs(-1, base, 2, 0, nullptr, nullptr);
	KEXPECT_EQ(t, c, (int)base + 3);
	int d = __irq_alloc_descs(-1, base, 3, 0, nullptr, nullptr);
	KEXPECT_EQ(t, d, (int)base + 7);
	KEXPECT_EQ(t, __irq_alloc_descs(base + 1, base, 1, 0, nullptr, nullptr), -EEXIST);
	KEXPECT_EQ(t, __irq_alloc_descs(-1, 0x7ffffffeu, 2, 0, nullptr, nullptr), -ENOSPC);
	irq_free_descs(base, 10);
	KEXPECT_TRUE(t, !irq_to_desc(base) && !irq_to_desc(base + 9));
}

} // namespace

KTEST_SUITE(irq_domain,
	    KTEST_CASE(linear_mapping),
	    KTEST_CASE(tree_mapping),
	    KTEST_CASE(linear_map_boundary),
	    KTEST_CASE(refused_mapping),
	    KTEST_CASE(bad_inputs),
	    KTEST_CASE(fwspec_mapping),
	    KTEST_CASE(unknown_names),
	    KTEST_CASE(chained_entry),
	    KTEST_CASE(hierarchy_alloc_activate_free),
	    KTEST_CASE(hierarchy_core_activation),
	    KTEST_CASE(hierarchy_trim_and_failure),
	    KTEST_CASE(push_and_pop),
	    KTEST_CASE(descriptor_runs));
