// kobjects and ksets: names with "/", paths, duplicate names that leave the
// kset again, the release order of an object dropped while still shown,
// and the namespace-type registry's refusals.
#include <omvek/errno.h>
#include <omvek/kernfs.h>
#include <omvek/kobject.h>
#include <omvek/ktest.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>

namespace {

void names_and_paths(ktest *t)
{
	kobject *a = kobject_create_and_add("ktest_a", nullptr);
	KASSERT_TRUE(t, a != nullptr);
	kobject *b = kobject_create_and_add("with/slash", a);
	KASSERT_TRUE(t, b != nullptr);
	KEXPECT_STREQ(t, kobject_name(b), "with!slash");
	kobject *c = kobject_create_and_add("c", b);
	KASSERT_TRUE(t, c != nullptr);
	char *path = kobject_get_path(c, GFP_KERNEL);
	KEXPECT_STREQ(t, path, "/ktest_a/with!slash/c");
	kfree(path);
	// A top-level object's directory sits in /sys itself.
	KEXPECT_TRUE(t, a->sd && a->sd->parent == sysfs_root_node);

	// A nameless ancestor has no path.
	kobject nameless = {};
	kobject_init(&nameless, &dynamic_kobj_ktype);
	kobject child = {};
	kobject_init(&child, &dynamic_kobj_ktype);
	KASSERT_EQ(t, kobject_set_name(&child, "child"), 0);
	child.parent = &nameless;
	KEXPECT_TRUE(t, kobject_get_path(&child, GFP_KERNEL) == nullptr);
	kfree_const(child.name);
	child.name = nullptr;

	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
}

int released;
kobject *parent_at_release;
int parent_count_at_release;

void counting_release(kobject *kobj)
{
	released++;
	parent_at_release = kobj->parent;
	parent_count_at_release = parent_at_release ? (int)refcount_read(&parent_at_release->kref) : -1;
	kfree(kobj);
}

const kobj_type counting_ktype = {.release = counting_release, .sysfs_ops = &kobj_sysfs_ops};

void duplicate_leaves_the_kset(ktest *t)
{
	kset *k = kset_create_and_add("ktest_dup", nullptr, nullptr);
	KASSERT_TRUE(t, k != nullptr);
	kobject *one = (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL);
	kobject *two = (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL);
	one->kset = k;
	two->kset = k;
	KASSERT_EQ(t, kobject_init_and_add(one, &counting_ktype, nullptr, "same"), 0);
	KEXPECT_EQ(t, kobject_init_and_add(two, &counting_ktype, nullptr, "same"), -EEXIST);
	KEXPECT_TRUE(t, list_empty(&two->entry));
	KEXPECT_TRUE(t, two->parent == nullptr);
	KEXPECT_TRUE(t, k->list.next == &one->entry && one->entry.next == &k->list);
	released = 0;
	kobject_put(two);
	KEXPECT_EQ(t, released, 1);

	// Dropping the last reference of a shown object removes its directory,
	// calls release, and only then lets go of the parent.
	kernfs_node *sd = one->sd;
	kernfs_get(sd);
	int parent_refs = (int)refcount_read(&k->kobj.kref);
	kobject_put(one);
	KEXPECT_EQ(t, released, 2);
	KEXPECT_TRUE(t, parent_at_release == nullptr);	// deleted before release
	KEXPECT_TRUE(t, !kernfs_active(sd));
	KEXPECT_EQ(t, (int)refcount_read(&k->kobj.kref), parent_refs - 2);	// parent and kset
	kernfs_put(sd);
	kset_unregister(k);
}

void namespace_registry(ktest *t)
{
	static const kobj_ns_type_operations none_ops = {.type = KOBJ_NS_TYPE_NONE};
	KEXPECT_EQ(t, kobj_ns_type_register(&none_ops), -EINVAL);
	KEXPECT_FALSE(t, kobj_ns_type_registered(KOBJ_NS_TYPE_NONE));
	if (!kobj_ns_type_registered(KOBJ_NS_TYPE_NET)) {
		KEXPECT_TRUE(t, kobj_ns_current_may_mount(KOBJ_NS_TYPE_NET));
		KEXPECT_TRUE(t, kobj_ns_grab_current(KOBJ_NS_TYPE_NET) == nullptr);
	}
}

} // namespace

KTEST_SUITE(kobject,
	KTEST_CASE(names_and_paths),
	KTEST_CASE(duplicate_leaves_the_kset),
	KTEST_CASE(namespace_registry));
