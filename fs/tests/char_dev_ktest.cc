// Character device regions (fixed and dynamic majors, overlaps, ranges
// across majors, the limits with their messages), opening device nodes
// through the device map, /dev/console, and bad inodes failing with EIO.
#include <omvek/cdev.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init_syscalls.h>
#include <omvek/ktest.h>
#include <omvek/module.h>
#include <omvek/namei.h>
#include <omvek/stat.h>

namespace {

constexpr unsigned int test_major = 300;

// A region step: reserve (or, with release set, give back) count minors of
// major from first, and the result the reservation must give.
struct region_step {
	unsigned int major, first, count;
	int result;
	bool release;
};

void region_steps_reserve_and_refuse_as_the_table_says(ktest *t)
{
	static constexpr region_step steps[] = {
		{test_major, 0, 10, 0, false},
		{test_major, 5, 10, -EBUSY, false},	// overlaps 0-9
		{test_major, 10, 10, 0, false},		// ends where it starts
		{test_major, 9, 1, -EBUSY, false},
		{test_major, 0, 10, 0, true},
		{test_major, 5, 5, 0, false},		// free again
		{test_major, 5, 5, 0, true},
		{test_major, 10, 10, 0, true},
		// Across a major boundary: one region in each major.
		{test_major, MINORMASK - 1, 4, 0, false},
		{test_major + 1, 0, 1, -EBUSY, false},
		{test_major, MINORMASK, 1, -EBUSY, false},
		{test_major + 1, 2, 1, 0, false},
		{test_major + 1, 2, 1, 0, true},
		{test_major, MINORMASK - 1, 4, 0, true},
		{test_major + 1, 0, 2, 0, false},
		{test_major + 1, 0, 2, 0, true},
	};
	for (const region_step &s : steps) {
		if (s.release) {
			unregister_chrdev_region(MKDEV(s.major, s.first), s.count);
			continue;
		}
		int ret = register_chrdev_region(MKDEV(s.major, s.first), s.count, "ktest");
		if (!KEXPECT_EQ(t, ret, s.result))
			ktest_fail(t, __FILE__, __LINE__, "step major %u minors %u+%u", s.major, s.first, s.count);
	}
}

void limits_are_refused_with_their_messages(ktest *t)
{
	static const file_ops_table fops = {};
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, __register_chrdev(512, 0, 1, "ktest", &fops), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "CHRDEV \"ktest\" major requested (512) is greater than the maximum (511)"));
	KEXPECT_EQ(t, __register_chrdev(test_major, 1, 1u << 20, "ktest", &fops), -EINVAL);
	KEXPECT_TRUE(t, ktest_log_has(mark, "CHRDEV \"ktest\" minor range requested (1-1048576) is out of range of "
					    "maximum range (0-1048575) for a single major"));
}

void dynamic_majors_count_down_from_254(ktest *t)
{
	u32 a = 0, b = 0;
	KASSERT_EQ(t, alloc_chrdev_region(&a, 3, 2, "ktest-a"), 0);
	int err = alloc_chrdev_region(&b, 0, 1, "ktest-b");
	KEXPECT_EQ(t, err, 0);
	KEXPECT_EQ(t, MAJOR(a), 254u);
	KEXPECT_EQ(t, MINOR(a), 3u);
	KEXPECT_EQ(t, MAJOR(b), 253u);
	unregister_chrdev_region(a, 2);
	if (!err)
		unregister_chrdev_region(b, 1);
	// Given back, 254 is the first choice again.
	KASSERT_EQ(t, alloc_chrdev_region(&a, 0, 1, "ktest-a"), 0);
	KEXPECT_EQ(t, MAJOR(a), 254u);
	unregister_chrdev_region(a, 1);
}

int opens;
int counting_open(inode *, file *)
{
	opens++;
	return 0;
}
const file_ops_table counting_fops = {.open = counting_open};

// A node served by a test cdev and one beside it that nothing serves.
struct node_fixture {
	cdev dev;
	bool added = false;
	explicit node_fixture(ktest *t)
	{
		cdev_init(&dev, &counting_fops);
		added = KEXPECT_EQ(t, cdev_add(&dev, MKDEV(test_major, 7), 1), 0);
		KEXPECT_EQ(t, init_mknod("/ktest_cdev", S_IFCHR | 0600, test_major, 7), 0);
		KEXPECT_EQ(t, init_mknod("/ktest_nodev", S_IFCHR | 0600, test_major, 8), 0);
	}
	~node_fixture()
	{
		(void)init_unlink("/ktest_cdev");
		(void)init_unlink("/ktest_nodev");
		if (added)
			cdev_del(&dev);
	}
};

void opening_a_node_takes_the_drivers_operations(ktest *t)
{
	node_fixture f(t);
	KASSERT_TRUE(t, f.added);
	opens = 0;
	for (int i = 0; i < 2; i++) {
		file *filp = filp_open("/ktest_cdev", O_RDONLY, 0);
		KASSERT_TRUE(t, !IS_ERR(filp));
		KEXPECT_TRUE(t, filp->ops == &counting_fops);
		KEXPECT_TRUE(t, filp->inode->special == &f.dev);
		fput(filp);
		ktest_flush_fput();
	}
	KEXPECT_EQ(t, opens, 2);
	file *none = filp_open("/ktest_nodev", O_RDONLY, 0);
	KEXPECT_EQ(t, PTR_ERR(none), -ENXIO);
	if (!IS_ERR(none)) {
		fput(none);
		ktest_flush_fput();
	}
}

// A driver in a module: its open fails on demand, and its module record
// counts the references open files hold.
module fake_driver_module;
int driver_open_result;
int failing_open(inode *, file *) { return driver_open_result; }
const file_ops_table module_fops = {.owner = &fake_driver_module, .open = failing_open};

void an_open_file_pins_the_drivers_module(ktest *t)
{
	fake_driver_module.state = MODULE_STATE_LIVE;
	atomic_set(&fake_driver_module.refcnt, 1);
	node_fixture f(t);
	KASSERT_TRUE(t, f.added);
	f.dev.driver_ops = &module_fops;
	driver_open_result = 0;
	file *filp = filp_open("/ktest_cdev", O_RDONLY, 0);
	KASSERT_TRUE(t, !IS_ERR(filp));
	KEXPECT_EQ(t, atomic_read(&fake_driver_module.refcnt), 2);
	fput(filp);
	ktest_flush_fput();
	KEXPECT_EQ(t, atomic_read(&fake_driver_module.refcnt), 1);
	// A failed open gives its pin back at once.
	driver_open_result = -EIO;
	KEXPECT_EQ(t, PTR_ERR(filp_open("/ktest_cdev", O_RDONLY, 0)), -EIO);
	ktest_flush_fput();
	KEXPECT_EQ(t, atomic_read(&fake_driver_module.refcnt), 1);
	// A module on its way out cannot be opened.
	fake_driver_module.state = MODULE_STATE_GOING;
	driver_open_result = 0;
	KEXPECT_EQ(t, PTR_ERR(filp_open("/ktest_cdev", O_RDONLY, 0)), -ENXIO);
	KEXPECT_EQ(t, atomic_read(&fake_driver_module.refcnt), 1);
	fake_driver_module.state = MODULE_STATE_LIVE;
}

void dev_console_is_the_console_device(ktest *t)
{
	file *filp = filp_open("/dev/console", O_RDWR, 0);
	KASSERT_TRUE(t, !IS_ERR(filp));
	KEXPECT_EQ(t, filp->inode->rdev, MKDEV(5, 1));
	KEXPECT_TRUE(t, filp->ops->read && filp->ops->write);
	KEXPECT_TRUE(t, filp->ops != &def_chr_fops);
	fput(filp);
	ktest_flush_fput();
}

void a_bad_inode_fails_stat_and_open_with_eio(ktest *t)
{
	int err;
	file *f = init_open_write("/ktest_bad", 0644, true, &err);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(f));
	init_close(f);
	path p;
	KASSERT_EQ(t, kern_path("/ktest_bad", 0, &p), 0);
	inode *ino = p.dentry->inode;
	const inode_ops_table *ops = ino->ops;
	const file_ops_table *fops = ino->file_ops;
	umode_t mode = ino->i_mode;
	make_bad_inode(ino);
	KEXPECT_TRUE(t, is_bad_inode(ino));
	KEXPECT_EQ(t, ino->i_mode, S_IFREG);
	kstat st;
	KEXPECT_EQ(t, vfs_getattr(&p, &st, STATX_BASIC_STATS, 0), -EIO);
	file *g = filp_open("/ktest_bad", O_RDONLY, 0);
	KEXPECT_EQ(t, PTR_ERR(g), -EIO);
	if (!IS_ERR(g)) {
		fput(g);
		ktest_flush_fput();
	}
	// Put back what ramfs needs to let it go.
	ino->ops = ops;
	ino->file_ops = fops;
	ino->i_mode = mode;
	path_put(&p);
	KEXPECT_EQ(t, init_unlink("/ktest_bad"), 0);
}

} // namespace

KTEST_SUITE(char_dev, KTEST_CASE(region_steps_reserve_and_refuse_as_the_table_says),
	    KTEST_CASE(limits_are_refused_with_their_messages), KTEST_CASE(dynamic_majors_count_down_from_254),
	    KTEST_CASE(opening_a_node_takes_the_drivers_operations),
	    KTEST_CASE(an_open_file_pins_the_drivers_module), KTEST_CASE(dev_console_is_the_console_device),
	    KTEST_CASE(a_bad_inode_fails_stat_and_open_with_eio));
