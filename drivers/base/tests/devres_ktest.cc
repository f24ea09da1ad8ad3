// Managed resources: release order, groups released alone or inside a
// wider span, the devm_ allocations, actions, and the counts returned.
#include <omvek/device.h>
#include <omvek/errno.h>
#include <omvek/ktest.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

// Release order as letters, oldest release first.
char order[32];
size_t order_len;

void note_release(device *, void *res)
{
	if (order_len < sizeof(order) - 1)
		order[order_len++] = *(char *)res;
	order[order_len] = 0;
}

void *add_res(device *dev, char tag)
{
	auto *p = (char *)devres_alloc(note_release, 1, GFP_KERNEL);
	if (p) {
		*p = tag;
		devres_add(dev, p);
	}
	return p;
}

// A device that is never added: initialised, and put on every exit.
struct bare_device {
	device dev = {};
	static void release(device *) {}
	bare_device()
	{
		device_initialize(&dev);
		dev.release = release;
		order_len = 0;
		order[0] = 0;
	}
	~bare_device() { put_device(&dev); }
};

// Each script: letters add a resource, '(' opens a group (the first is
// G1, the next G2), ')' closes the newest open group, 'g'/'h' release
// G1/G2, '*' releases everything. The releases are compared in order.
void tc_release_scripts(ktest *t)
{
	struct row {
		const char *script;
		const char *released;
		int counts[4];	// what each release step returned, in order
	};
	static const row rows[] = {
		{"ABC*", "CBA", {3}},
		{"(A)Bg*", "AB", {1, 1}},
		{"A(B(C)D)g*", "DCBA", {3, 1}},
		{"A(B(C)D)h*", "CDBA", {1, 3}},
		{"A(B(C)Dh*", "CDBA", {1, 3}},
		{"A(BC*", "CBA", {3}},
		{"(A(B)C)Dhg*", "BCAD", {1, 2, 1}},
		{"*", "", {0}},
	};
	for (const row &r : rows) {
		bare_device d;
		void *groups[2] = {};
		unsigned int ngroups = 0, step = 0;
		for (const char *s = r.script; *s; s++) {
			switch (*s) {
			case '(':
				groups[ngroups++] = devres_open_group(&d.dev, nullptr, GFP_KERNEL);
				break;
			case ')':
				devres_close_group(&d.dev, nullptr);
				break;
			case 'g':
			case 'h':
				KEXPECT_EQ(t, devres_release_group(&d.dev, groups[*s - 'g']), r.counts[step]);
				step++;
				break;
			case '*':
				KEXPECT_EQ(t, devres_release_all(&d.dev), r.counts[step]);
				step++;
				break;
			default:
				KEXPECT_TRUE(t, add_res(&d.dev, *s) != nullptr);
			}
		}
		if (!KEXPECT_STREQ(t, order, r.released))
			printk(KERN_INFO "ktest: script %s\n", r.script);
		KEXPECT_TRUE(t, list_empty(&d.dev.devres_head));
	}
}

int action_runs;
void count_action(void *data) { action_runs += *(int *)data; }

void tc_devm_helpers(ktest *t)
{
	bare_device d;
	KEXPECT_TRUE(t, devm_kmalloc(&d.dev, 0, GFP_KERNEL) == ZERO_SIZE_PTR);
	KEXPECT_TRUE(t, list_empty(&d.dev.devres_head));
	devm_kfree(&d.dev, ZERO_SIZE_PTR);

	auto *z = (unsigned char *)devm_kzalloc(&d.dev, 64, GFP_KERNEL);
	KASSERT_TRUE(t, z != nullptr);
	bool zero = true;
	for (int i = 0; i < 64; i++)
		zero &= z[i] == 0;
	KEXPECT_TRUE(t, zero);
	char *s = devm_kasprintf(&d.dev, GFP_KERNEL, "%s-%d", "dev", 12);
	KEXPECT_STREQ(t, s, "dev-12");
	KEXPECT_STREQ(t, devm_kstrdup(&d.dev, "copy", GFP_KERNEL), "copy");
	KEXPECT_TRUE(t, devm_kstrdup(&d.dev, nullptr, GFP_KERNEL) == nullptr);
	devm_kfree(&d.dev, s);

	static int one = 1, ten = 10;
	action_runs = 0;
	KEXPECT_EQ(t, devm_add_action(&d.dev, count_action, &one), 0);
	KEXPECT_EQ(t, devm_add_action(&d.dev, count_action, &ten), 0);
	devm_remove_action(&d.dev, count_action, &one);
	KEXPECT_EQ(t, action_runs, 0);
	// z, the copy and the action on ten remain.
	KEXPECT_EQ(t, devres_release_all(&d.dev), 3);
	KEXPECT_EQ(t, action_runs, 10);
	KEXPECT_EQ(t, devm_add_action(&d.dev, count_action, &one), 0);
	devm_release_action(&d.dev, count_action, &one);
	KEXPECT_EQ(t, action_runs, 11);
	KEXPECT_EQ(t, devres_release_all(&d.dev), 0);
}

int match_tag(device *, void *res, void *data) { return *(char *)res == *(char *)data; }

void tc_find_get_remove(ktest *t)
{
	bare_device d;
	add_res(&d.dev, 'A');
	add_res(&d.dev, 'B');
	char b = 'B', x = 'X';
	auto *found = (char *)devres_find(&d.dev, note_release, match_tag, &b);
	KEXPECT_TRUE(t, found && *found == 'B');
	KEXPECT_TRUE(t, devres_find(&d.dev, note_release, match_tag, &x) == nullptr);
	// The newest of those without a match function.
	auto *newest = (char *)devres_find(&d.dev, note_release, nullptr, nullptr);
	KEXPECT_TRUE(t, newest && *newest == 'B');

	auto *fresh = (char *)devres_alloc(note_release, 1, GFP_KERNEL);
	KASSERT_TRUE(t, fresh != nullptr);
	*fresh = 'B';
	KEXPECT_TRUE(t, devres_get(&d.dev, fresh, match_tag, &b) == found);
	KEXPECT_EQ(t, devres_destroy(&d.dev, note_release, match_tag, &b), 0);
	KEXPECT_EQ(t, devres_destroy(&d.dev, note_release, match_tag, &b), -ENOENT);
	KEXPECT_EQ(t, devres_release(&d.dev, note_release, match_tag, &x), -ENOENT);
	KEXPECT_STREQ(t, order, "");
	KEXPECT_EQ(t, devres_release_all(&d.dev), 1);
	KEXPECT_STREQ(t, order, "A");
}

KTEST_SUITE(devres, KTEST_CASE(tc_release_scripts), KTEST_CASE(tc_devm_helpers), KTEST_CASE(tc_find_get_remove));

} // namespace
