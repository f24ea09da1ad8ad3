// The driver core on a fixture bus with three drivers and ten devices: one
// probe defers until another device binds, one driver probes
// asynchronously, one binds class devices with numbers. The cases compare
// the sysfs trees and "uevent" texts with tables, bind and unbind through
// sysfs, restrict matching with driver_override, fail every allocation of
// device_add in turn and count what is left, and check the log prefixes.
#include <omvek/async.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fault-inject.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init_syscalls.h>
#include <omvek/isa.h>
#include <omvek/kdev_t.h>
#include <omvek/kernfs.h>
#include <omvek/ktest.h>
#include <omvek/miscdevice.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/notifier.h>
#include <omvek/rbtree.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>

#include "../base.h"

namespace {

const char mnt_dir[] = "/ktest_drvcore";
constexpr u32 kt_major = 240;	// a number of the local-use range
constexpr unsigned int nr_devs = 10;

// sysfs mounted at mnt_dir for the case.
struct sysfs_mount {
	int err;
	sysfs_mount()
	{
		int r = init_mkdir(mnt_dir, 0755);
		err = r && r != -EEXIST ? r : 0;
		path p;
		if (!err)
			err = kern_path(mnt_dir, WALK_FOLLOW_LAST, &p);
		if (!err) {
			err = path_mount("sysfs", &p, "sysfs", 0, nullptr);
			path_put(&p);
		}
	}
	~sysfs_mount()
	{
		ktest_flush_fput();
		path p;
		if (!err && !kern_path(mnt_dir, WALK_FOLLOW_LAST, &p))
			(void)path_umount(&p, 0);
		(void)init_rmdir(mnt_dir);
	}
};

ssize_t read_sys(const char *rel, char *buf, size_t size)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", mnt_dir, rel);
	file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t total = 0, n;
	while ((n = kernel_read(f, buf + total, size - 1 - (size_t)total, &pos)) > 0)
		total += n;
	filp_close(f, nullptr);
	if (n < 0)
		return n;
	buf[total] = 0;
	return total;
}

ssize_t write_sys(const char *rel, const char *text)
{
	char path[160];
	snprintf(path, sizeof(path), "%s/%s", mnt_dir, rel);
	file *f = filp_open(path, O_WRONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = kernel_write(f, text, strlen(text), &pos);
	filp_close(f, nullptr);
	return n;
}

// The node at a path below /sys, links not followed, with a reference.
kernfs_node *sys_node(const char *rel)
{
	char name[64];
	kernfs_node *kn = sysfs_root_node;
	kernfs_get(kn);
	while (*rel && kn) {
		size_t len = strcspn(rel, "/");
		if (len >= sizeof(name)) {
			kernfs_put(kn);
			return nullptr;
		}
		memcpy(name, rel, len);
		name[len] = 0;
		kernfs_node *next = kernfs_find_and_get(kn, name);
		kernfs_put(kn);
		kn = next;
		rel += len;
		if (*rel == '/')
			rel++;
	}
	return kn;
}

// What a path below /sys is: 0 absent, 'd', 'f' or 'l'.
char sys_kind(const char *rel)
{
	kernfs_node *kn = sys_node(rel);
	if (!kn)
		return 0;
	char c = kernfs_type(kn) == KERNFS_DIR ? 'd' : kernfs_type(kn) == KERNFS_LINK ? 'l' : 'f';
	kernfs_put(kn);
	return c;
}

// Whether the link at rel points at the node at target.
bool sys_links_to(const char *rel, const char *target)
{
	kernfs_node *kn = sys_node(rel), *tn = sys_node(target);
	bool ok = kn && tn && kernfs_type(kn) == KERNFS_LINK && kn->symlink.target_kn == tn;
	kernfs_put(kn);
	kernfs_put(tn);
	return ok;
}

unsigned int count_nodes(kernfs_node *kn)
{
	unsigned int n = 1;
	if (kernfs_type(kn) == KERNFS_DIR)
		for (rbtree_node *rb = rb_first(&kn->dir.children); rb; rb = rb_next(rb))
			n += count_nodes(rb_entry(rb, kernfs_node, rb));
	return n;
}

// ---- The fixture bus ---------------------------------------------------------------------

// Each device names the driver it wants; driver_override, when set, wins.
struct kt_dev {
	device dev;
	const char *wants;
	int probes, removes;
	bool probed_async;
	device *class_dev;
};

kt_dev *to_kt(device *dev) { return container_of(dev, kt_dev, dev); }

int kt_match(device *dev, const driver *drv)
{
	int r;
	spin_lock(&dev->driver_override_lock);
	if (dev->driver_override)
		r = !strcmp(dev->driver_override, drv->name);
	else
		r = !strcmp(to_kt(dev)->wants, drv->name);
	spin_unlock(&dev->driver_override_lock);
	return r;
}

int kt_uevent(const device *dev, kobj_uevent_env *env)
{
	return add_uevent_var(env, "MODALIAS=ktbus:%s", to_kt((device *)dev)->wants);
}

const bus_type kt_bus = {
	.name = "ktbus",
	.dev_name = "ktdev",
	.match = kt_match,
	.uevent = kt_uevent,
	.driver_override = true,
};

const device_class kt_class = {.name = "ktclass"};

kt_dev devs[nr_devs];
device *kt_root;
bool fixture_up;

// kta: synchronous; gives each device a numbered class device.
int kta_probe(device *dev)
{
	kt_dev *k = to_kt(dev);
	k->probes++;
	unsigned int id = dev->id;
	device *cd = device_create(&kt_class, dev, MKDEV(kt_major, id), k, "ktc%u", id);
	if (IS_ERR(cd))
		return (int)PTR_ERR(cd);
	k->class_dev = cd;
	return 0;
}

int kta_remove(device *dev)
{
	kt_dev *k = to_kt(dev);
	k->removes++;
	device_destroy(&kt_class, MKDEV(kt_major, dev->id));
	k->class_dev = nullptr;
	return 0;
}

// ktb: waits for ktdev0 to be bound.
int ktb_probe(device *dev)
{
	kt_dev *k = to_kt(dev);
	k->probes++;
	if (!device_is_bound(&devs[0].dev))
		return dev_err_probe(dev, -EPROBE_DEFER, "waiting for ktdev0\n");
	return 0;
}

int ktb_remove(device *dev)
{
	to_kt(dev)->removes++;
	return 0;
}

// ktc: prefers asynchronous probing.
int ktc_probe(device *dev)
{
	kt_dev *k = to_kt(dev);
	k->probes++;
	k->probed_async = current_is_async();
	return 0;
}

int ktc_remove(device *dev)
{
	to_kt(dev)->removes++;
	return 0;
}

driver kta = {.name = "kta", .bus = &kt_bus, .probe = kta_probe, .remove = kta_remove};
driver ktb = {.name = "ktb", .bus = &kt_bus, .probe = ktb_probe, .remove = ktb_remove};
driver ktc = {.name = "ktc",
	      .bus = &kt_bus,
	      .probe_type = PROBE_PREFER_ASYNCHRONOUS,
	      .probe = ktc_probe,
	      .remove = ktc_remove};

// What each device wants: ktdev0-3 kta, 4-6 ktb, 7-8 ktc, 9 nothing.
const char *wanted(unsigned int i) { return i < 4 ? "kta" : i < 7 ? "ktb" : i < 9 ? "ktc" : "none"; }

void kt_dev_release(device *) {}

unsigned long bus_events[8];
int kt_bus_event(notifier_block *, unsigned long event, void *)
{
	if (event < 8)
		bus_events[event]++;
	return 0;
}
notifier_block kt_nb = {.notifier_call = kt_bus_event};

// Brings the bus up in an order that makes ktdev4 defer: ktb and ktc
// first, the devices, and kta last.
int fixture_up_once()
{
	int r = bus_register(&kt_bus);
	if (r)
		return r;
	r = class_register(&kt_class);
	if (r)
		return r;
	r = bus_register_notifier(&kt_bus, &kt_nb);
	if (r)
		return r;
	kt_root = root_device_register("ktroot");
	if (IS_ERR(kt_root))
		return (int)PTR_ERR(kt_root);
	r = driver_register(&ktb);
	if (!r)
		r = driver_register(&ktc);
	for (unsigned int i = 0; i < nr_devs && !r; i++) {
		kt_dev *k = &devs[i];
		*k = {};
		k->wants = wanted(i);
		device_initialize(&k->dev);
		k->dev.bus = &kt_bus;
		k->dev.parent = kt_root;
		k->dev.id = i;
		k->dev.release = kt_dev_release;
		r = device_add(&k->dev);
	}
	if (!r)
		r = driver_register(&kta);
	wait_for_device_probe();
	return r;
}

struct fixture {
	sysfs_mount m;
	int err;
	fixture()
	{
		static int once_err = 1;
		if (!fixture_up) {
			once_err = fixture_up_once();
			fixture_up = true;
		}
		err = m.err ? m.err : once_err;
	}
};

// ---- Cases --------------------------------------------------------------------------------

void tc_probing_binds_each_device_once(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	struct row {
		unsigned int dev;
		const driver *bound;
		int min_probes;
	};
	static const row rows[] = {
		{0, &kta, 1}, {3, &kta, 1}, {4, &ktb, 2}, {6, &ktb, 1}, {7, &ktc, 1}, {8, &ktc, 1}, {9, nullptr, 0},
	};
	for (const row &r : rows) {
		device *d = &devs[r.dev].dev;
		KEXPECT_TRUE(t, d->driver == r.bound);
		KEXPECT_EQ(t, device_is_bound(d), r.bound != nullptr);
		KEXPECT_TRUE(t, devs[r.dev].probes >= r.min_probes);
	}
	// ktdev4 was tried before ktdev0 was bound and came back from the
	// deferred list; nothing is left waiting.
	for (unsigned int i = 0; i < nr_devs; i++)
		KEXPECT_FALSE(t, device_probe_deferred(&devs[i].dev));
	KEXPECT_TRUE(t, devs[7].probed_async);
	KEXPECT_TRUE(t, devs[8].probed_async);
	KEXPECT_FALSE(t, devs[0].probed_async);
	KEXPECT_EQ(t, bus_events[BUS_NOTIFY_ADD_DEVICE], nr_devs);
	KEXPECT_TRUE(t, bus_events[BUS_NOTIFY_BOUND_DRIVER] >= 9);
	KEXPECT_STREQ(t, dev_name(&devs[5].dev), "ktdev5");
}

void tc_sysfs_trees_match_the_table(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	struct row {
		const char *path;
		char kind;
		const char *target;	// of a link
	};
	static const row rows[] = {
		{"devices/ktroot", 'd', nullptr},
		{"devices/ktroot/ktdev0", 'd', nullptr},
		{"devices/ktroot/ktdev0/uevent", 'f', nullptr},
		{"devices/ktroot/ktdev0/driver_override", 'f', nullptr},
		{"devices/ktroot/ktdev0/dev", 0, nullptr},
		{"devices/ktroot/ktdev0/subsystem", 'l', "bus/ktbus"},
		{"devices/ktroot/ktdev0/driver", 'l', "bus/ktbus/drivers/kta"},
		{"devices/ktroot/ktdev9/driver", 0, nullptr},
		{"devices/ktroot/ktdev0/ktclass", 'd', nullptr},
		{"devices/ktroot/ktdev0/ktclass/ktc0", 'd', nullptr},
		{"devices/ktroot/ktdev0/ktclass/ktc0/dev", 'f', nullptr},
		{"devices/ktroot/ktdev0/ktclass/ktc0/subsystem", 'l', "class/ktclass"},
		{"devices/ktroot/ktdev0/ktclass/ktc0/device", 'l', "devices/ktroot/ktdev0"},
		{"devices/ktroot/ktdev4/ktclass", 0, nullptr},
		{"bus/ktbus", 'd', nullptr},
		{"bus/ktbus/uevent", 'f', nullptr},
		{"bus/ktbus/drivers_probe", 'f', nullptr},
		{"bus/ktbus/drivers_autoprobe", 'f', nullptr},
		{"bus/ktbus/devices/ktdev0", 'l', "devices/ktroot/ktdev0"},
		{"bus/ktbus/devices/ktdev9", 'l', "devices/ktroot/ktdev9"},
		{"bus/ktbus/drivers/kta", 'd', nullptr},
		{"bus/ktbus/drivers/kta/bind", 'f', nullptr},
		{"bus/ktbus/drivers/kta/unbind", 'f', nullptr},
		{"bus/ktbus/drivers/kta/uevent", 'f', nullptr},
		{"bus/ktbus/drivers/kta/ktdev3", 'l', "devices/ktroot/ktdev3"},
		{"bus/ktbus/drivers/ktb/ktdev4", 'l', "devices/ktroot/ktdev4"},
		{"bus/ktbus/drivers/ktc/ktdev8", 'l', "devices/ktroot/ktdev8"},
		{"bus/ktbus/drivers/kta/ktdev4", 0, nullptr},
		{"class/ktclass", 'd', nullptr},
		{"class/ktclass/ktc2", 'l', "devices/ktroot/ktdev2/ktclass/ktc2"},
		{"class/ktclass/ktc4", 0, nullptr},
		{"dev/char/240:1", 'l', "devices/ktroot/ktdev1/ktclass/ktc1"},
		{"dev/block/240:1", 0, nullptr},
		{"class/mem/zero", 'l', "devices/virtual/mem/zero"},
		{"dev/char/1:5", 'l', "devices/virtual/mem/zero"},
		{"class/misc", 'd', nullptr},
		{"devices/system/clocksource/clocksource0/current_clocksource", 'f', nullptr},
		{"bus/clocksource/devices/clocksource0", 'l', "devices/system/clocksource/clocksource0"},
		{"devices/system/clockevents/broadcast/current_device", 'f', nullptr},
		{"devices/system/clockevents/clockevent0/unbind_device", 'f', nullptr},
		{"devices/virtual/workqueue/cpumask", 'f', nullptr},
		{"bus/workqueue/devices", 'd', nullptr},
	};
	for (const row &r : rows) {
		char kind = sys_kind(r.path);
		if (!KEXPECT_EQ(t, kind, r.kind))
			printk(KERN_INFO "ktest: %s\n", r.path);
		if (r.target && !KEXPECT_TRUE(t, sys_links_to(r.path, r.target)))
			printk(KERN_INFO "ktest: %s -> %s\n", r.path, r.target);
	}
}

void tc_uevent_files_match_the_table(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	struct row {
		const char *path;
		const char *text;
	};
	static const row rows[] = {
		{"devices/ktroot/ktdev0/uevent", "DRIVER=kta\nMODALIAS=ktbus:kta\n"},
		{"devices/ktroot/ktdev4/uevent", "DRIVER=ktb\nMODALIAS=ktbus:ktb\n"},
		{"devices/ktroot/ktdev7/uevent", "DRIVER=ktc\nMODALIAS=ktbus:ktc\n"},
		{"devices/ktroot/ktdev9/uevent", "MODALIAS=ktbus:none\n"},
		{"devices/ktroot/ktdev2/ktclass/ktc2/uevent", "MAJOR=240\nMINOR=2\nDEVNAME=ktc2\n"},
		{"devices/ktroot/uevent", ""},
		{"devices/ktroot/ktdev2/ktclass/ktc2/dev", "240:2\n"},
		{"bus/ktbus/drivers_autoprobe", "1\n"},
		{"devices/ktroot/ktdev0/driver_override", "(null)\n"},
		{"devices/virtual/mem/null/uevent", "MAJOR=1\nMINOR=3\nDEVNAME=null\nDEVMODE=0666\n"},
		{"devices/virtual/mem/port/uevent", "MAJOR=1\nMINOR=4\nDEVNAME=port\n"},
	};
	static char buf[512];
	for (const row &r : rows) {
		KEXPECT_EQ(t, read_sys(r.path, buf, sizeof(buf)), (ssize_t)strlen(r.text));
		KEXPECT_STREQ(t, buf, r.text);
	}
}

void tc_unbind_and_bind_through_sysfs(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	kt_dev *k = &devs[1];
	int probes = k->probes, removes = k->removes;
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/unbind", "ktdev1\n"), 7);
	KEXPECT_EQ(t, k->removes, removes + 1);
	KEXPECT_TRUE(t, k->dev.driver == nullptr);
	KEXPECT_EQ(t, sys_kind("devices/ktroot/ktdev1/driver"), 0);
	KEXPECT_EQ(t, sys_kind("bus/ktbus/drivers/kta/ktdev1"), 0);
	// The class device went with the driver, and its glue directory with it.
	KEXPECT_EQ(t, sys_kind("dev/char/240:1"), 0);
	KEXPECT_EQ(t, sys_kind("devices/ktroot/ktdev1/ktclass"), 0);
	// Unbinding what is not bound to the driver finds nothing.
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/unbind", "ktdev1"), -ENODEV);

	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/bind", "ktdev1"), 6);
	KEXPECT_EQ(t, k->probes, probes + 1);
	KEXPECT_TRUE(t, k->dev.driver == &kta);
	KEXPECT_TRUE(t, sys_links_to("devices/ktroot/ktdev1/driver", "bus/ktbus/drivers/kta"));
	KEXPECT_EQ(t, sys_kind("dev/char/240:1"), 'l');
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/bind", "ktdev1"), -EBUSY);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/bind", "nosuchdev"), -ENODEV);
	// A driver the device does not match cannot be bound to it.
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/ktb/bind", "ktdev9"), -ENODEV);
}

void tc_driver_override_restricts_matching(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	static char buf[64];
	device *d9 = &devs[9].dev;
	// The text before a newline is stored; a lone newline clears it.
	KEXPECT_EQ(t, write_sys("devices/ktroot/ktdev9/driver_override", "ktc\nrest"), 8);
	KEXPECT_EQ(t, read_sys("devices/ktroot/ktdev9/driver_override", buf, sizeof(buf)), 4);
	KEXPECT_STREQ(t, buf, "ktc\n");
	KEXPECT_EQ(t, write_sys("devices/ktroot/ktdev9/driver_override", "\n"), 1);
	KEXPECT_TRUE(t, d9->driver_override == nullptr);

	KEXPECT_EQ(t, write_sys("devices/ktroot/ktdev9/driver_override", "ktb"), 3);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers_probe", "ktdev9"), 6);
	KEXPECT_TRUE(t, d9->driver == &ktb);

	// With an override naming another driver, the device's own driver no
	// longer matches.
	device *d2 = &devs[2].dev;
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/unbind", "ktdev2"), 6);
	KEXPECT_EQ(t, write_sys("devices/ktroot/ktdev2/driver_override", "ktc"), 3);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/bind", "ktdev2"), -ENODEV);
	KEXPECT_TRUE(t, d2->driver == nullptr);
	KEXPECT_EQ(t, write_sys("devices/ktroot/ktdev2/driver_override", ""), 0);
	KEXPECT_EQ(t, write_sys("devices/ktroot/ktdev2/driver_override", "\n"), 1);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/bind", "ktdev2"), 6);
	KEXPECT_TRUE(t, d2->driver == &kta);

	// Back as the other cases expect it.
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/ktb/unbind", "ktdev9"), 6);
	KEXPECT_EQ(t, write_sys("devices/ktroot/ktdev9/driver_override", "\n"), 1);
}

void tc_log_lines_carry_driver_and_device(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	u64 mark = ktest_log_mark();
	dev_info(&devs[0].dev, "bound %d\n", 1);
	dev_err(&devs[9].dev, "unbound %d\n", 2);
	dev_warn(devs[3].class_dev, "classy\n");
	dev_info(nullptr, "nobody\n");
	KEXPECT_TRUE(t, ktest_log_has(mark, "kta ktdev0: bound 1"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "ktbus ktdev9: unbound 2"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "ktclass ktc3: classy"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "(NULL device *): nobody"));

	struct row {
		const device *dev;
		const char *subsystem, *ident;
	};
	const row rows[] = {
		{&devs[0].dev, "ktbus", "+ktbus:ktdev0"},
		{devs[3].class_dev, "ktclass", "c240:3"},
		{kt_root, "", ""},
	};
	for (const row &r : rows) {
		dev_printk_info info;
		dev_printk_fill_info(r.dev, &info);
		KEXPECT_STREQ(t, info.subsystem, r.subsystem);
		KEXPECT_STREQ(t, info.device, r.ident);
	}

	// A deferral is recorded as the reason, not logged; running out of
	// memory is not logged either.
	mark = ktest_log_mark();
	KEXPECT_EQ(t, dev_err_probe(&devs[9].dev, -EPROBE_DEFER, "later %d\n", 3), -EPROBE_DEFER);
	KEXPECT_STREQ(t, device_deferred_probe_reason(&devs[9].dev), "ktbus: later 3\n");
	KEXPECT_EQ(t, dev_err_probe(&devs[9].dev, -ENOMEM, "none\n"), -ENOMEM);
	KEXPECT_EQ(t, dev_err_probe(&devs[9].dev, -EIO, "broken\n"), -EIO);
	KEXPECT_FALSE(t, ktest_log_has(mark, "later 3"));
	KEXPECT_FALSE(t, ktest_log_has(mark, "none"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "ktbus ktdev9: error -EIO: broken"));
	driver_deferred_probe_del(&devs[9].dev);
}

// ---- device_add under allocation faults ------------------------------------------------------

int released;
void counted_release(device *dev)
{
	released++;
	kfree(to_kt(dev));
}

struct live_counts {
	unsigned int nodes;
	int core_states, glue_dirs;
	unsigned int parent_ref, class_ref;
};

live_counts snapshot()
{
	live_counts c;
	c.nodes = count_nodes(sysfs_root_node);
	c.core_states = atomic_read(&driver_core_live.core_states);
	c.glue_dirs = atomic_read(&driver_core_live.glue_dirs);
	c.parent_ref = refcount_read(&devs[9].dev.kobj.kref);
	subsys_core_state *sp = class_to_subsys(&kt_class);
	c.class_ref = refcount_read(&sp->subsys.kobj.kref);
	subsys_put(sp);
	return c;
}

// A class device with a number under ktdev9 (a fresh glue directory), or
// a device of the bus with its override file, so that between them every
// step of device_add has work to do.
kt_dev *faulty_device(bool on_bus)
{
	auto *k = (kt_dev *)kzalloc(sizeof(kt_dev), GFP_KERNEL);
	if (!k)
		return nullptr;
	k->wants = "none";
	device_initialize(&k->dev);
	if (on_bus) {
		k->dev.bus = &kt_bus;
	} else {
		k->dev.class_ = &kt_class;
		k->dev.devt = MKDEV(kt_major, 99);
		k->dev.init_name = "ktdev99";
	}
	k->dev.parent = &devs[9].dev;
	k->dev.id = 99;
	k->dev.removable = DEVICE_FIXED;
	k->dev.release = counted_release;
	return k;
}

void tc_device_add_unwinds_every_failure(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	struct row {
		bool on_bus;
		const char *made[2];	// present once the device is added
	};
	static const row rows[] = {
		{false, {"dev/char/240:99", "class/ktclass/ktdev99"}},
		{true, {"bus/ktbus/devices/ktdev99", "devices/ktroot/ktdev9/ktdev99/driver_override"}},
	};
	for (const row &r : rows) {
		live_counts before = snapshot();
		int failures = 0;
		bool added = false, clean = true;
		for (unsigned int n = 1; n < 200 && !added && clean; n++) {
			kt_dev *k = faulty_device(r.on_bus);
			KASSERT_TRUE(t, k != nullptr);
			int err;
			{
				ktest_restore<task_struct *> task(&alloc_faults.task, current);
				ktest_restore<unsigned int> at(&alloc_faults.fail_at, n);
				ktest_restore<unsigned int> seen(&alloc_faults.seen, 0);
				err = device_add(&k->dev);
			}
			if (!err) {
				added = true;
				for (const char *p : r.made)
					KEXPECT_NE(t, sys_kind(p), 0);
				device_unregister(&k->dev);
			} else {
				failures++;
				clean &= KEXPECT_EQ(t, err, -ENOMEM);
				clean &= KEXPECT_FALSE(t, device_is_registered(&k->dev));
				clean &= KEXPECT_TRUE(t, k->dev.core_state == nullptr);
				clean &= KEXPECT_TRUE(t, list_empty(&k->dev.devres_head));
				int rel = released;
				put_device(&k->dev);
				clean &= KEXPECT_EQ(t, released, rel + 1);
			}
			live_counts after = snapshot();
			clean &= KEXPECT_EQ(t, after.nodes, before.nodes);
			clean &= KEXPECT_EQ(t, after.core_states, before.core_states);
			clean &= KEXPECT_EQ(t, after.glue_dirs, before.glue_dirs);
			clean &= KEXPECT_EQ(t, after.parent_ref, before.parent_ref);
			clean &= KEXPECT_EQ(t, after.class_ref, before.class_ref);
			for (const char *p : r.made)
				clean &= KEXPECT_EQ(t, sys_kind(p), 0);
			if (!clean)
				printk(KERN_INFO "ktest: %s device, failing allocation %u\n", r.on_bus ? "bus" : "class", n);
		}
		KEXPECT_TRUE(t, added);
		// Private state, directory, files, links, groups: many steps
		// allocate.
		KEXPECT_TRUE(t, failures >= 6);
	}
}

void tc_naming_rules(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	struct row {
		const char *init_name;
		const bus_type *bus;
		int err;
		const char *name;
	};
	const row rows[] = {
		{"ktnamed", &kt_bus, 0, "ktnamed"},
		{nullptr, &kt_bus, 0, "ktdev42"},
		{nullptr, nullptr, -EINVAL, nullptr},
	};
	for (const row &r : rows) {
		kt_dev *k = (kt_dev *)kzalloc(sizeof(kt_dev), GFP_KERNEL);
		KASSERT_TRUE(t, k != nullptr);
		k->wants = "none";
		device_initialize(&k->dev);
		k->dev.init_name = r.init_name;
		k->dev.bus = r.bus;
		k->dev.id = 42;
		k->dev.release = counted_release;
		int core_states = atomic_read(&driver_core_live.core_states);
		KEXPECT_EQ(t, device_add(&k->dev), r.err);
		if (!r.err) {
			KEXPECT_STREQ(t, dev_name(&k->dev), r.name);
			device_del(&k->dev);
		} else {
			KEXPECT_EQ(t, atomic_read(&driver_core_live.core_states), core_states);
		}
		put_device(&k->dev);
	}
}

void tc_class_devices_share_a_glue_directory(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	int glue = atomic_read(&driver_core_live.glue_dirs);
	device *a = device_create(&kt_class, &devs[9].dev, 0, nullptr, "ktga");
	device *b = device_create(&kt_class, &devs[9].dev, 0, nullptr, "ktg!b");
	device *v = device_create(&kt_class, nullptr, 0, nullptr, "ktgv");
	KASSERT_TRUE(t, !IS_ERR(a) && !IS_ERR(b) && !IS_ERR(v));
	KEXPECT_EQ(t, atomic_read(&driver_core_live.glue_dirs), glue + 2);
	KEXPECT_EQ(t, sys_kind("devices/ktroot/ktdev9/ktclass/ktga"), 'd');
	KEXPECT_EQ(t, sys_kind("devices/ktroot/ktdev9/ktclass/ktg!b"), 'd');
	KEXPECT_EQ(t, sys_kind("devices/virtual/ktclass/ktgv"), 'd');
	// Without a number there is no "dev" file.
	KEXPECT_EQ(t, sys_kind("devices/virtual/ktclass/ktgv/dev"), 0);
	device_unregister(a);
	KEXPECT_EQ(t, sys_kind("devices/ktroot/ktdev9/ktclass"), 'd');
	device_unregister(b);
	KEXPECT_EQ(t, sys_kind("devices/ktroot/ktdev9/ktclass"), 0);
	device_unregister(v);
	KEXPECT_EQ(t, atomic_read(&driver_core_live.glue_dirs), glue);

	// A '!' in a name stands for '/' in the node name.
	device *n = device_create(&kt_class, nullptr, MKDEV(kt_major, 77), nullptr, "ktdir!node");
	KASSERT_TRUE(t, !IS_ERR(n));
	static char buf[256];
	KEXPECT_TRUE(t, read_sys("devices/virtual/ktclass/ktdir!node/uevent", buf, sizeof(buf)) > 0);
	KEXPECT_STREQ(t, buf, "MAJOR=240\nMINOR=77\nDEVNAME=ktdir/node\n");
	device_destroy(&kt_class, MKDEV(kt_major, 77));
	KEXPECT_EQ(t, sys_kind("dev/char/240:77"), 0);
}

int kt_misc_open(inode *, file *) { return 0; }
const file_ops_table kt_misc_fops = {.open = kt_misc_open};

void tc_misc_devices_appear_in_their_class(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	misc_device m = {};
	m.minor = MISC_DYNAMIC_MINOR;
	m.name = "ktmisc";
	m.fops = &kt_misc_fops;
	m.nodename = "ktsub/ktmisc";
	m.mode = 0600;
	KASSERT_EQ(t, misc_register(&m), 0);
	KEXPECT_TRUE(t, !IS_ERR_OR_NULL(m.this_device));
	KEXPECT_TRUE(t, sys_links_to("class/misc/ktmisc", "devices/virtual/misc/ktmisc"));
	static char want[128], buf[256];
	snprintf(want, sizeof(want), "MAJOR=10\nMINOR=%d\nDEVNAME=ktsub/ktmisc\nDEVMODE=0600\n", m.minor);
	KEXPECT_TRUE(t, read_sys("class/misc/ktmisc/uevent", buf, sizeof(buf)) > 0);
	KEXPECT_STREQ(t, buf, want);
	misc_deregister(&m);
	KEXPECT_EQ(t, sys_kind("class/misc/ktmisc"), 0);
	KEXPECT_EQ(t, sys_kind("devices/virtual/misc/ktmisc"), 0);
}

unsigned int isa_probed;	// bit per id
int kt_isa_match(device *, unsigned int id) { return id != 1; }
int kt_isa_probe(device *, unsigned int id)
{
	isa_probed |= 1u << id;
	return 0;
}

void tc_isa_devices_bind_by_index(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	static isa_driver none = {.driver = {.name = "ktisa0"}};
	KEXPECT_EQ(t, isa_register_driver(&none, 0), -ENODEV);
	KEXPECT_TRUE(t, driver_find("ktisa0", none.driver.bus) == nullptr);

	static isa_driver d = {.match = kt_isa_match, .probe = kt_isa_probe, .driver = {.name = "ktisa"}};
	isa_probed = 0;
	KASSERT_EQ(t, isa_register_driver(&d, 3), 0);
	KEXPECT_EQ(t, isa_probed, 5u);
	KEXPECT_TRUE(t, sys_links_to("devices/isa/ktisa.0/driver", "bus/isa/drivers/ktisa"));
	KEXPECT_EQ(t, sys_kind("devices/isa/ktisa.1"), 'd');
	KEXPECT_EQ(t, sys_kind("devices/isa/ktisa.1/driver"), 0);
	// A rejected device stays unbound, also when asked to bind.
	KEXPECT_EQ(t, write_sys("bus/isa/drivers/ktisa/bind", "ktisa.1"), -ENODEV);
	KEXPECT_EQ(t, isa_probed, 5u);
	isa_unregister_driver(&d);
	KEXPECT_EQ(t, sys_kind("devices/isa/ktisa.0"), 0);
	KEXPECT_EQ(t, sys_kind("bus/isa/drivers/ktisa"), 0);
	KEXPECT_EQ(t, sys_kind("devices/isa"), 'd');
}

// A probe that defers under "bind" answers -EAGAIN; one that defers in a
// rescan leaves the device waiting until a binding retries it.
void tc_deferred_bind_retries_after_a_binding(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	device *d5 = &devs[5].dev;
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/ktb/unbind", "ktdev5"), 6);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/unbind", "ktdev0"), 6);
	int probes = devs[5].probes;
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/ktb/bind", "ktdev5"), -EAGAIN);
	KEXPECT_EQ(t, devs[5].probes, probes + 1);
	KEXPECT_TRUE(t, d5->driver == nullptr);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers_probe", "ktdev5"), 6);
	KEXPECT_EQ(t, devs[5].probes, probes + 2);
	KEXPECT_TRUE(t, device_probe_deferred(d5));
	KEXPECT_STREQ(t, device_deferred_probe_reason(d5), "ktb: waiting for ktdev0\n");
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers/kta/bind", "ktdev0"), 6);
	wait_for_device_probe();
	KEXPECT_TRUE(t, d5->driver == &ktb);
	KEXPECT_FALSE(t, device_probe_deferred(d5));
	KEXPECT_TRUE(t, device_deferred_probe_reason(d5) == nullptr);
}

int ktd_probe(device *) { return 0; }

void tc_bus_and_driver_files(ktest *t)
{
	fixture f;
	KASSERT_EQ(t, f.err, 0);
	static char buf[16];
	// With autoprobe off a new device waits for "drivers_probe".
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers_autoprobe", "0"), 1);
	KEXPECT_EQ(t, read_sys("bus/ktbus/drivers_autoprobe", buf, sizeof(buf)), 2);
	KEXPECT_STREQ(t, buf, "0\n");
	kt_dev *k = (kt_dev *)kzalloc(sizeof(kt_dev), GFP_KERNEL);
	KASSERT_TRUE(t, k != nullptr);
	k->wants = "ktc";
	device_initialize(&k->dev);
	k->dev.bus = &kt_bus;
	k->dev.id = 50;
	k->dev.release = counted_release;
	KEXPECT_EQ(t, device_add(&k->dev), 0);
	wait_for_device_probe();
	KEXPECT_TRUE(t, k->dev.driver == nullptr);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers_autoprobe", "no"), 2);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers_probe", "ktdev50\n"), 8);
	KEXPECT_TRUE(t, k->dev.driver == &ktc);
	KEXPECT_EQ(t, write_sys("bus/ktbus/drivers_probe", "nosuchdev"), -ENODEV);
	device_unregister(&k->dev);

	// One name per bus; a driver may go without bind files.
	static driver dup = {.name = "kta", .bus = &kt_bus, .probe = ktd_probe};
	KEXPECT_EQ(t, driver_register(&dup), -EBUSY);
	static driver quiet = {.name = "ktquiet", .bus = &kt_bus, .suppress_bind_attrs = true, .probe = ktd_probe};
	KASSERT_EQ(t, driver_register(&quiet), 0);
	KEXPECT_EQ(t, sys_kind("bus/ktbus/drivers/ktquiet"), 'd');
	KEXPECT_EQ(t, sys_kind("bus/ktbus/drivers/ktquiet/bind"), 0);
	KEXPECT_EQ(t, sys_kind("bus/ktbus/drivers/ktquiet/unbind"), 0);
	KEXPECT_EQ(t, sys_kind("bus/ktbus/drivers/ktquiet/uevent"), 'f');
	driver_unregister(&quiet);
	KEXPECT_EQ(t, sys_kind("bus/ktbus/drivers/ktquiet"), 0);
}

KTEST_SUITE(driver_core, KTEST_CASE(tc_probing_binds_each_device_once), KTEST_CASE(tc_sysfs_trees_match_the_table),
	    KTEST_CASE(tc_uevent_files_match_the_table), KTEST_CASE(tc_unbind_and_bind_through_sysfs),
	    KTEST_CASE(tc_driver_override_restricts_matching), KTEST_CASE(tc_log_lines_carry_driver_and_device),
	    KTEST_CASE(tc_device_add_unwinds_every_failure), KTEST_CASE(tc_naming_rules),
	    KTEST_CASE(tc_class_devices_share_a_glue_directory), KTEST_CASE(tc_misc_devices_appear_in_their_class),
	    KTEST_CASE(tc_isa_devices_bind_by_index), KTEST_CASE(tc_deferred_bind_retries_after_a_binding),
	    KTEST_CASE(tc_bus_and_driver_files));

} // namespace
