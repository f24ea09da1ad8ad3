// sysfs through a real mount: write and show size rules, a file removed
// while open, poll woken by sysfs_notify, kset listings in sibling order,
// link targets, the uevent helper's environment and sequence numbers, the
// user-attribute limits of kernfs, and a 4-CPU open/read/remove stress.
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init_syscalls.h>
#include <omvek/kernfs.h>
#include <omvek/kobject.h>
#include <omvek/kthread.h>
#include <omvek/ktest.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/poll.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>
#include <omvek/uio.h>
#include <omvek/completion.h>
#include "../../../arch/x86/entry/tests/user_loader.h"

namespace {

const char mnt_dir[] = "/ktest_sysfs";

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
		// Files closed by the case are released from task work; until then
		// the mount is busy.
		ktest_flush_fput();
		path p;
		if (!err && !kern_path(mnt_dir, WALK_FOLLOW_LAST, &p))
			(void)path_umount(&p, 0);
		(void)init_rmdir(mnt_dir);
	}
};

// A test object under /sys/kernel with its attributes.
char echo_text[8192];
size_t echo_len;
size_t last_store;
ssize_t big_show_len = 4096;

ssize_t echo_show(kobject *, kobj_attribute *, char *buf) { return sysfs_emit(buf, "%s", echo_text); }

ssize_t echo_store(kobject *, kobj_attribute *, const char *buf, size_t count)
{
	last_store = count;
	echo_len = min_t(size_t, count, sizeof(echo_text) - 1);
	memcpy(echo_text, buf, echo_len);
	echo_text[echo_len] = 0;
	return (ssize_t)count;
}

ssize_t big_show(kobject *, kobj_attribute *, char *buf)
{
	memset(buf, 'b', 4096);
	return big_show_len;
}

kobj_attribute echo_attr = {{"echo", 0644}, echo_show, echo_store};
kobj_attribute big_attr = {{"big", 0444}, big_show, nullptr};

// The whole content of path into buf (terminated), or an error.
ssize_t read_path(const char *path, char *buf, size_t size)
{
	file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	loff_t pos = 0;
	ssize_t total = 0, n;
	while ((n = kernel_read(f, buf + total, size - 1 - total, &pos)) > 0)
		total += n;
	filp_close(f, nullptr);
	if (n < 0)
		return n;
	buf[total] = 0;
	return total;
}

char page_buf[8192];

void write_is_cut_at_a_page(ktest *t)
{
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	kobject *kobj = kobject_create_and_add("ktest_sysfs_obj", kernel_kobj);
	KASSERT_TRUE(t, kobj != nullptr);
	KASSERT_EQ(t, sysfs_create_file(kobj, &echo_attr.attr), 0);
	KASSERT_EQ(t, sysfs_create_file(kobj, &big_attr.attr), 0);

	file *f = filp_open("/ktest_sysfs/kernel/ktest_sysfs_obj/echo", O_WRONLY, 0);
	KASSERT_TRUE(t, !IS_ERR(f));
	char *data = (char *)kmalloc(5000, GFP_KERNEL);
	memset(data, 'w', 5000);
	loff_t pos = 0;
	// The store sees one page; the writer gets a short count.
	KEXPECT_EQ(t, kernel_write(f, data, 5000, &pos), 4096);
	KEXPECT_EQ(t, last_store, 4096u);
	filp_close(f, nullptr);
	kfree(data);

	// A show of a whole page is cut to 4095 bytes.
	KEXPECT_EQ(t, read_path("/ktest_sysfs/kernel/ktest_sysfs_obj/big", page_buf, sizeof(page_buf)), 4095);
	big_show_len = 10;
	KEXPECT_EQ(t, read_path("/ktest_sysfs/kernel/ktest_sysfs_obj/big", page_buf, sizeof(page_buf)), 10);
	big_show_len = 4096;
	kobject_put(kobj);
}

void removed_file_gives_enodev(ktest *t)
{
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	kobject *kobj = kobject_create_and_add("ktest_sysfs_gone", kernel_kobj);
	KASSERT_TRUE(t, kobj != nullptr);
	KASSERT_EQ(t, sysfs_create_file(kobj, &echo_attr.attr), 0);
	strcpy(echo_text, "still here\n");
	file *f = filp_open("/ktest_sysfs/kernel/ktest_sysfs_gone/echo", O_RDWR, 0);
	KASSERT_TRUE(t, !IS_ERR(f));
	loff_t pos = 0;
	KEXPECT_EQ(t, kernel_read(f, page_buf, 100, &pos), 11);
	sysfs_remove_file(kobj, &echo_attr.attr);
	pos = 0;
	KEXPECT_EQ(t, kernel_read(f, page_buf, 100, &pos), -ENODEV);
	pos = 0;
	KEXPECT_EQ(t, kernel_write(f, "x", 1, &pos), -ENODEV);
	KEXPECT_EQ(t, vfs_poll(f, nullptr), DEFAULT_POLLMASK | POLLERR | POLLPRI);
	filp_close(f, nullptr);
	KEXPECT_TRUE(t, IS_ERR(filp_open("/ktest_sysfs/kernel/ktest_sysfs_gone/echo", O_RDONLY, 0)));
	kobject_put(kobj);
}

void notify_wakes_pollers(ktest *t)
{
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	kobject *kobj = kobject_create_and_add("ktest_sysfs_poll", kernel_kobj);
	KASSERT_TRUE(t, kobj != nullptr);
	KASSERT_EQ(t, sysfs_create_file(kobj, &echo_attr.attr), 0);
	file *f = filp_open("/ktest_sysfs/kernel/ktest_sysfs_poll/echo", O_RDONLY, 0);
	KASSERT_TRUE(t, !IS_ERR(f));
	loff_t pos = 0;
	KEXPECT_TRUE(t, kernel_read(f, page_buf, 100, &pos) >= 0);
	KEXPECT_EQ(t, vfs_poll(f, nullptr), 0x145u);
	KEXPECT_EQ(t, vfs_poll(f, nullptr), 0x145u);
	sysfs_notify(kobj, nullptr, "echo");
	KEXPECT_EQ(t, vfs_poll(f, nullptr), 0x14fu);
	KEXPECT_EQ(t, vfs_poll(f, nullptr), 0x14fu);
	// Reading the file again shows the change was seen.
	KEXPECT_EQ(t, vfs_llseek(f, 0, 0), 0);
	pos = 0;
	KEXPECT_TRUE(t, kernel_read(f, page_buf, 100, &pos) >= 0);
	KEXPECT_EQ(t, vfs_poll(f, nullptr), 0x145u);
	filp_close(f, nullptr);
	kobject_put(kobj);
}

struct listing {
	dir_reader ctx;
	char names[16][32];
	int count;
};

bool collect(dir_reader *r, const char *name, int len, loff_t, u64, unsigned int)
{
	listing *l = container_of(r, listing, ctx);
	if (l->count < 16 && len < 32) {
		memcpy(l->names[l->count], name, len);
		l->names[l->count][len] = 0;
	}
	l->count++;
	return true;
}

void kset_lists_children_in_hash_order(ktest *t)
{
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	kset *k = kset_create_and_add("ktest_kset", nullptr, kernel_kobj);
	KASSERT_TRUE(t, k != nullptr);
	const char *names[] = {"zeta", "alpha", "mu", "b", "omega2"};
	kobject *objs[5];
	for (int i = 0; i < 5; i++) {
		objs[i] = (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL);
		objs[i]->kset = k;
		KASSERT_EQ(t, kobject_init_and_add(objs[i], &dynamic_kobj_ktype, nullptr, "%s", names[i]), 0);
	}
	// A member without a parent sits in its kset's directory.
	KEXPECT_TRUE(t, objs[0]->parent == &k->kobj);
	char *path = kobject_get_path(objs[2], GFP_KERNEL);
	KEXPECT_STREQ(t, path, "/kernel/ktest_kset/mu");
	kfree(path);
	kobject *found = kset_find_obj(k, "mu");
	KEXPECT_TRUE(t, found == objs[2]);
	kobject_put(found);

	file *f = filp_open("/ktest_sysfs/kernel/ktest_kset", O_RDONLY | O_DIRECTORY, 0);
	KASSERT_TRUE(t, !IS_ERR(f));
	listing l = {};
	l.ctx.emit = collect;
	KEXPECT_EQ(t, iterate_dir(f, &l.ctx), 0);
	filp_close(f, nullptr);
	KEXPECT_EQ(t, l.count, 7);
	KEXPECT_STREQ(t, l.names[0], ".");
	KEXPECT_STREQ(t, l.names[1], "..");
	for (int i = 3; i < 7; i++)
		KEXPECT_TRUE(t, kernfs_name_hash(l.names[i - 1], nullptr) < kernfs_name_hash(l.names[i], nullptr));

	for (kobject *o : objs)
		kobject_put(o);
	kset_unregister(k);
}

void links_resolve_relative_to_sys(ktest *t)
{
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	kobject *a = kobject_create_and_add("ktest_link_a", kernel_kobj);
	kobject *b = kobject_create_and_add("b", a);
	kobject *c = kobject_create_and_add("c", a);
	kobject *d = kobject_create_and_add("d", c);
	KASSERT_TRUE(t, a && b && c && d);
	KEXPECT_EQ(t, sysfs_create_link(b, d, "to_d"), 0);
	KEXPECT_EQ(t, sysfs_create_link(b, d, "to_d"), -EEXIST);
	KEXPECT_EQ(t, sysfs_create_link(nullptr, a, "ktest_top_link"), 0);
	struct {
		const char *link;
		const char *target;
	} const cases[] = {
		{"/ktest_sysfs/kernel/ktest_link_a/b/to_d", "../c/d"},
		{"/ktest_sysfs/ktest_top_link", "kernel/ktest_link_a"},
	};
	path p;
	for (const auto &c : cases) {
		KASSERT_EQ(t, kern_path(c.link, 0, &p), 0);
		delayed_call done = {};
		const char *target = vfs_get_link(p.dentry, &done);
		KEXPECT_TRUE(t, !IS_ERR(target) && !strcmp(target, c.target));
		do_delayed_call(&done);
		path_put(&p);
	}
	// Following the link reaches d's directory.
	KEXPECT_EQ(t, kern_path("/ktest_sysfs/kernel/ktest_link_a/b/to_d", WALK_FOLLOW_LAST, &p), 0);
	KEXPECT_TRUE(t, kernfs_node_from_dentry(p.dentry) == d->sd);
	path_put(&p);
	sysfs_remove_link(nullptr, "ktest_top_link");
	kobject_put(d);
	kobject_put(c);
	kobject_put(b);
	kobject_put(a);
}

const char helper_path[] = "/ktest_uevent_helper";
const char log_path[] = "/kmod_helper.log";

const char *read_log(char *buf, size_t size)
{
	file *f = filp_open(log_path, O_RDONLY, 0);
	if (IS_ERR(f))
		return nullptr;
	loff_t pos = 0;
	ssize_t n = kernel_read(f, buf, size - 1, &pos);
	filp_close(f, nullptr);
	if (n < 0)
		return nullptr;
	buf[n] = 0;
	return buf;
}

// The log once the helper wrote its closing empty line, or null.
const char *wait_log(char *buf, size_t size)
{
	for (int i = 0; i < 300; i++) {
		const char *log = read_log(buf, size);
		if (log && strstr(log, "\n\n"))
			return log;
		msleep(10);
	}
	return nullptr;
}

void add_event_runs_the_helper(ktest *t)
{
	const user_program_image *prog = user_program_find("kmod_helper");
	if (!prog)
		KTEST_SKIP(t, "no recording program in this image");
	KASSERT_EQ(t, user_program_install(prog, helper_path), 0);
	char saved[UEVENT_HELPER_PATH_LEN];
	memcpy(saved, uevent_helper, sizeof(saved));
	strscpy(uevent_helper, helper_path, sizeof(uevent_helper));
	(void)init_unlink(log_path);

	kset *k = kset_create_and_add("ktest_uevents", nullptr, nullptr);
	KASSERT_TRUE(t, k != nullptr);
	(void)init_unlink(log_path);	// the kset's own add event
	msleep(50);
	(void)init_unlink(log_path);
	kobject *obj = (kobject *)kzalloc(sizeof(kobject), GFP_KERNEL);
	obj->kset = k;
	KASSERT_EQ(t, kobject_init_and_add(obj, &dynamic_kobj_ktype, nullptr, "dev0"), 0);

	u64 before = READ_ONCE(uevent_seqnum);
	KEXPECT_EQ(t, kobject_uevent(obj, KOBJ_ADD), 0);
	KEXPECT_EQ(t, READ_ONCE(uevent_seqnum), before + 1);
	static char log[2048], want[512];
	const char *got = wait_log(log, sizeof(log));
	snprintf(want, sizeof(want),
		 "%s\nktest_uevents\nACTION=add\nDEVPATH=/ktest_uevents/dev0\nSUBSYSTEM=ktest_uevents\n"
		 "SEQNUM=%llu\nHOME=/\nPATH=/sbin:/bin:/usr/sbin:/usr/bin\n",
		 helper_path, (unsigned long long)(before + 1));
	KEXPECT_TRUE(t, got && !strncmp(got, want, strlen(want)));

	(void)init_unlink(log_path);
	KEXPECT_EQ(t, kobject_uevent(obj, KOBJ_CHANGE), 0);
	got = wait_log(log, sizeof(log));
	snprintf(want, sizeof(want), "ACTION=change\nDEVPATH=/ktest_uevents/dev0\nSUBSYSTEM=ktest_uevents\nSEQNUM=%llu\n",
		 (unsigned long long)(before + 2));
	KEXPECT_TRUE(t, got && strstr(got, want));

	// A synthetic event with arguments; a bad one is refused.
	KEXPECT_EQ(t, kobject_synth_uevent(obj, "chang", 5), -EINVAL);
	KEXPECT_EQ(t, kobject_synth_uevent(obj, "change x", 8), -EINVAL);
	const char synth[] = "change 11111111-2222-3333-4444-555555555555 A=1 b2=x\n";
	(void)init_unlink(log_path);
	KEXPECT_EQ(t, kobject_synth_uevent(obj, synth, sizeof(synth) - 1), 0);
	got = wait_log(log, sizeof(log));
	KEXPECT_TRUE(t, got && strstr(got, "\nSYNTH_UUID=11111111-2222-3333-4444-555555555555\n"
					   "SYNTH_ARG_A=1\nSYNTH_ARG_b2=x\n"));

	// Deleting an announced object announces its removal once.
	(void)init_unlink(log_path);
	kobject_del(obj);
	got = wait_log(log, sizeof(log));
	KEXPECT_TRUE(t, got && strstr(got, "ACTION=remove\n"));
	kobject_put(obj);
	uevent_helper[0] = 0;
	kset_unregister(k);
	msleep(50);
	memcpy(uevent_helper, saved, sizeof(saved));
	(void)init_unlink(log_path);
	(void)init_unlink(helper_path);
}

void env_limits(ktest *t)
{
	kobj_uevent_env *env = (kobj_uevent_env *)kzalloc(sizeof(*env), GFP_KERNEL);
	KASSERT_TRUE(t, env != nullptr);
	for (int i = 0; i < UEVENT_NUM_ENVP; i++)
		KASSERT_EQ(t, add_uevent_var(env, "K%d=v", i), 0);
	KEXPECT_EQ(t, add_uevent_var(env, "ONE=more"), -ENOMEM);
	KEXPECT_EQ(t, env->envp_idx, UEVENT_NUM_ENVP);
	memset(env, 0, sizeof(*env));
	// A key that needs exactly the room left (its zero byte does not fit).
	static char text[UEVENT_BUFFER_SIZE + 1];
	memset(text, 'x', UEVENT_BUFFER_SIZE);
	text[UEVENT_BUFFER_SIZE] = 0;
	KEXPECT_EQ(t, add_uevent_var(env, "%s", text), -ENOMEM);
	KEXPECT_EQ(t, env->buflen, 0);
	text[UEVENT_BUFFER_SIZE - 1] = 0;
	KEXPECT_EQ(t, add_uevent_var(env, "%s", text), 0);
	KEXPECT_EQ(t, env->buflen, UEVENT_BUFFER_SIZE);
	kfree(env);
}

void user_xattr_limits(ktest *t)
{
	kernfs_root *root = kernfs_create_root(nullptr, KERNFS_ROOT_SUPPORT_USER_XATTR, nullptr);
	KASSERT_TRUE(t, !IS_ERR(root));
	kernfs_node *kn = kernfs_root_to_node(root);
	char name[32];
	static char value[1024];
	for (int i = 0; i < 128; i++) {
		snprintf(name, sizeof(name), "user.a%d", i);
		KASSERT_EQ(t, kernfs_xattr_set(kn, name, value, 1000, 0), 0);
	}
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.more", value, 1, 0), -ENOSPC);
	// Replacing with the same size always succeeds, also at the limits.
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.a5", value, 1000, 0), 0);
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.a5", value, 1000, 0), 0);
	KEXPECT_EQ(t, kernfs_xattr_get(kn, "user.a5", value, sizeof(value)), 1000);
	// Removing one makes room for one.
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.a7", nullptr, 0, 0), 0);
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.more", value, 1000, 0), 0);
	KEXPECT_EQ(t, kernfs_xattr_get(kn, "user.a7", nullptr, 0), -ENODATA);
	kernfs_destroy_root(root);

	// The byte limit: 131072 in all.
	root = kernfs_create_root(nullptr, KERNFS_ROOT_SUPPORT_USER_XATTR, nullptr);
	KASSERT_TRUE(t, !IS_ERR(root));
	kn = kernfs_root_to_node(root);
	char *big = (char *)kzalloc(65536, GFP_KERNEL);
	KASSERT_EQ(t, kernfs_xattr_set(kn, "user.x", big, 65536, 0), 0);
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.y", big, 65536, 0), 0);
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.z", big, 1, 0), -ENOSPC);
	KEXPECT_EQ(t, kernfs_xattr_set(kn, "user.y", big, 65536, 0), 0);
	kfree(big);
	kernfs_destroy_root(root);

	root = kernfs_create_root(nullptr, 0, nullptr);
	KEXPECT_EQ(t, kernfs_xattr_set(kernfs_root_to_node(root), "user.a", "v", 1, 0), -EOPNOTSUPP);
	KEXPECT_EQ(t, kernfs_xattr_set(kernfs_root_to_node(root), "trusted.a", "v", 1, 0), 0);
	kernfs_destroy_root(root);
}

void node_tree_rules(ktest *t)
{
	kernfs_root *root = kernfs_create_root(nullptr, 0, nullptr);
	KASSERT_TRUE(t, !IS_ERR(root));
	kernfs_node *top = kernfs_root_to_node(root);
	kernfs_node *a = kernfs_create_dir(top, "a", 0755, nullptr);
	KASSERT_TRUE(t, !IS_ERR(a));
	KEXPECT_EQ(t, PTR_ERR(kernfs_create_dir(top, "a", 0755, nullptr)), -EEXIST);
	static const kernfs_ops_table empty_ops = {};
	kernfs_node *f = __kernfs_create_file(a, "f", 0644, 0, 0, 0, &empty_ops, nullptr, nullptr, nullptr);
	KASSERT_TRUE(t, !IS_ERR(f));
	// Under a file: not a directory.
	KEXPECT_EQ(t, PTR_ERR(kernfs_create_dir(f, "x", 0755, nullptr)), -EINVAL);
	// Paths: doubled and trailing slashes are ignored.
	kernfs_node *w = kernfs_walk_and_get_ns(top, "//a//f/", nullptr);
	KEXPECT_TRUE(t, w == f);
	kernfs_put(w);
	char buf[64];
	KEXPECT_EQ(t, kernfs_path(f, buf, sizeof(buf)), 4);
	KEXPECT_STREQ(t, buf, "/a/f");
	KEXPECT_EQ(t, kernfs_path_from_node(top, f, buf, sizeof(buf)), 6);
	KEXPECT_STREQ(t, buf, "/../..");
	// By id: generation 0 matches any.
	kernfs_node *byid = kernfs_find_and_get_node_by_id(root, kernfs_ino(f));
	KEXPECT_TRUE(t, byid == f);
	kernfs_put(byid);
	KEXPECT_TRUE(t, kernfs_find_and_get_node_by_id(root, f->id + (1ull << 32)) == nullptr);
	// Renaming to the same name is a no-op; to a sibling's name refused.
	KEXPECT_EQ(t, kernfs_rename_ns(f, a, "f", nullptr), 0);
	KEXPECT_EQ(t, kernfs_rename_ns(a, top, "a", nullptr), 0);
	KEXPECT_EQ(t, kernfs_rename_ns(f, top, "a", nullptr), -EEXIST);
	KEXPECT_EQ(t, kernfs_rename_ns(f, top, "g", nullptr), 0);
	KEXPECT_TRUE(t, f->parent == top);
	// Removing a directory takes its subtree; removing twice is harmless.
	kernfs_node *sub = kernfs_create_dir(a, "sub", 0755, nullptr);
	KASSERT_TRUE(t, !IS_ERR(sub));
	kernfs_get(sub);
	kernfs_remove(a);
	KEXPECT_TRUE(t, (sub->flags & KERNFS_REMOVING) != 0);
	KEXPECT_EQ(t, PTR_ERR(kernfs_create_dir(sub, "late", 0755, nullptr)), -ENOENT);
	kernfs_put(sub);
	kernfs_remove(a);
	kernfs_remove(nullptr);
	KEXPECT_EQ(t, kernfs_remove_by_name(top, "a"), -ENOENT);
	kernfs_destroy_root(root);
}

// Several CPUs open and read an attribute while it is removed and made
// again; every read gives the text or -ENODEV, and the open may fail.
struct stress_state {
	atomic_t stop;
	atomic_t reads;
	atomic_t bad;
	completion done[3];
};

stress_state stress;

int stress_reader(void *arg)
{
	completion *done = (completion *)arg;
	char *buf = (char *)kmalloc(128, GFP_KERNEL);
	while (!atomic_read(&stress.stop)) {
		file *f = filp_open("/ktest_sysfs/kernel/ktest_stress/echo", O_RDONLY, 0);
		if (IS_ERR(f)) {
			if (PTR_ERR(f) != -ENOENT && PTR_ERR(f) != -ENODEV)
				atomic_inc(&stress.bad);
			cond_resched();
			continue;
		}
		loff_t pos = 0;
		ssize_t n = kernel_read(f, buf, 127, &pos);
		if (n == 7 ? memcmp(buf, "stress\n", 7) != 0 : n != -ENODEV)
			atomic_inc(&stress.bad);
		atomic_inc(&stress.reads);
		filp_close(f, nullptr);
		// A kernel thread's last fput goes to a work item, which a
		// reader that never sleeps would starve on its processor until
		// the closed files fill memory.
		flush_delayed_fput();
	}
	kfree(buf);
	complete(done);
	return 0;
}

void concurrent_open_read_remove(ktest *t)
{
	if (num_online_cpus() < 2)
		KTEST_SKIP(t, "needs several processors");
	sysfs_mount m;
	KASSERT_EQ(t, m.err, 0);
	kobject *kobj = kobject_create_and_add("ktest_stress", kernel_kobj);
	KASSERT_TRUE(t, kobj != nullptr);
	strcpy(echo_text, "stress\n");
	atomic_set(&stress.stop, 0);
	atomic_set(&stress.reads, 0);
	atomic_set(&stress.bad, 0);
	for (int i = 0; i < 3; i++) {
		init_completion(&stress.done[i]);
		task_struct *k = kthread_create_on_cpu(stress_reader, &stress.done[i], (i + 1) % num_online_cpus(),
						       "ktest_sysfs/%u");
		KASSERT_TRUE(t, !IS_ERR(k));
		wake_up_process(k);
	}
	for (int round = 0; round < 100; round++) {
		KEXPECT_EQ(t, sysfs_create_file(kobj, &echo_attr.attr), 0);
		udelay(50);
		sysfs_remove_file(kobj, &echo_attr.attr);
	}
	atomic_set(&stress.stop, 1);
	for (completion &c : stress.done)
		wait_for_completion(&c);
	KEXPECT_EQ(t, atomic_read(&stress.bad), 0);
	KEXPECT_TRUE(t, atomic_read(&stress.reads) > 0);
	kobject_put(kobj);
}

} // namespace

KTEST_SUITE(sysfs,
	KTEST_CASE(write_is_cut_at_a_page),
	KTEST_CASE(removed_file_gives_enodev),
	KTEST_CASE(notify_wakes_pollers),
	KTEST_CASE(kset_lists_children_in_hash_order),
	KTEST_CASE(links_resolve_relative_to_sys),
	KTEST_CASE(add_event_runs_the_helper),
	KTEST_CASE(env_limits),
	KTEST_CASE(user_xattr_limits),
	KTEST_CASE(node_tree_rules),
	KTEST_CASE(concurrent_open_read_remove));
