// The /proc registry and /proc/sys tables from inside the kernel: name
// rules, listing order, removal under open files, subtree removal, and the
// table checks and paths of sysctl registration.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/ktest.h>
#include <omvek/mount.h>
#include <omvek/proc_fs.h>
#include <omvek/seq_file.h>
#include <omvek/string.h>
#include <omvek/sysctl.h>

namespace {

// A private mount of /proc for the case; unmounted when the case ends.
struct proc_mount_fixture {
	mount_handle *mnt = kern_mount(&proc_fs_type);
	~proc_mount_fixture()
	{
		if (!IS_ERR(mnt))
			kern_unmount(mnt);
	}
	file *open(const char *name, int flags = O_RDONLY)
	{
		path root = {mnt, mnt->root};
		return file_open_root(&root, name, flags, 0);
	}
};

// Removes what a case registered under the root, whatever happened.
struct entry_cleanup {
	const char *name;
	~entry_cleanup() { (void)remove_proc_subtree(name, nullptr); }
};

int show_hello(seq_file *m, void *) { seq_puts(m, "hello\n"); return 0; }

void names(ktest *t)
{
	entry_cleanup c{"ktproc"};
	proc_dir_entry *dir = proc_mkdir("ktproc", nullptr);
	KEXPECT_TRUE(t, dir != nullptr);
	struct {
		const char *name;
		bool ok;
	} cases[] = {
		{"abcdefghijklmnopqrstuvw", true},  // 23: inline
		{"abcdefghijklmnopqrstuvwx", true}, // 24: separate
		{"a", true},
		{".", false},
		{"..", false},
		{"", false},
	};
	for (auto &c : cases)
		KEXPECT_EQ(t, proc_create_single(c.name, 0, dir, show_hello) != nullptr, c.ok);
	char longest[257];
	memset(longest, 'n', 256);
	longest[256] = 0;
	KEXPECT_TRUE(t, proc_create_single(longest, 0, dir, show_hello) == nullptr);
	longest[255] = 0;
	KEXPECT_TRUE(t, proc_create_single(longest, 0, dir, show_hello) != nullptr);

	// Process numbers are not registered by hand under the root.
	KEXPECT_TRUE(t, proc_mkdir("4242", nullptr) == nullptr);
	entry_cleanup c2{"04242"}, c3{"k42"};
	KEXPECT_TRUE(t, proc_mkdir("04242", nullptr) != nullptr);
	KEXPECT_TRUE(t, proc_mkdir("k42", nullptr) != nullptr);
	KEXPECT_TRUE(t, proc_create_single("4242", 0, dir, show_hello) != nullptr);
	// A missing directory on the way, a second entry of one name.
	KEXPECT_TRUE(t, proc_create_single("ktproc/none/x", 0, nullptr, show_hello) == nullptr);
	KEXPECT_TRUE(t, proc_create_single("ktproc/a", 0, nullptr, show_hello) == nullptr);
	// A mode other than a regular file is refused for a file.
	KEXPECT_TRUE(t, proc_create_single("dev", S_IFCHR | 0600, dir, show_hello) == nullptr);

	proc_mount_fixture m;
	char buf[16];
	loff_t pos = 0;
	file *f = m.open("ktproc/abcdefghijklmnopqrstuvwx");
	KEXPECT_FALSE(t, IS_ERR(f));
	if (!IS_ERR(f)) {
		KEXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 6);
		fput(f);
	}
	KEXPECT_EQ(t, name_to_int("429496729", 9), 429496729u);
	KEXPECT_EQ(t, name_to_int("4294967295", 10), ~0u);
	KEXPECT_EQ(t, name_to_int("0", 1), 0u);
	KEXPECT_EQ(t, name_to_int("00", 2), ~0u);
}

struct listed {
	dir_reader r;
	int count;
	char names[8][8];
};

bool collect(dir_reader *r, const char *name, int len, loff_t, u64, unsigned int)
{
	listed *l = container_of(r, listed, r);
	if (l->count < 8 && len < 8) {
		memcpy(l->names[l->count], name, len);
		l->names[l->count][len] = 0;
	}
	l->count++;
	return true;
}

void listing_order(ktest *t)
{
	entry_cleanup c{"ktlist"};
	proc_dir_entry *dir = proc_mkdir("ktlist", nullptr);
	const char *const added[] = {"bb", "ccc", "a", "ab", "b"};
	for (const char *n : added)
		KEXPECT_TRUE(t, proc_create_single(n, 0, dir, show_hello) != nullptr);
	proc_mount_fixture m;
	file *f = m.open("ktlist", O_RDONLY | O_DIRECTORY);
	KEXPECT_FALSE(t, IS_ERR(f));
	if (IS_ERR(f))
		return;
	listed l = {};
	l.r.emit = collect;
	// The registry's listing ends with 1: the list is complete.
	KEXPECT_TRUE(t, iterate_dir(f, &l.r) >= 0);
	fput(f);
	const char *const want[] = {".", "..", "a", "b", "ab", "bb", "ccc"};
	KEXPECT_EQ(t, l.count, 7);
	for (int i = 0; i < 7 && i < l.count; i++)
		KEXPECT_STREQ(t, l.names[i], want[i]);
}

int opens, releases;

int counting_open(inode *ino, file *f)
{
	opens++;
	return single_open(f, show_hello, nullptr);
}

int counting_release(inode *ino, file *f)
{
	releases++;
	return single_release(ino, f);
}

const proc_ops_table counting_ops = {
	.open = counting_open,
	.read_iter = seq_read_iter,
	.lseek = seq_lseek,
	.release = counting_release,
};

void removal_under_open_file(ktest *t)
{
	entry_cleanup c{"ktgone"};
	opens = releases = 0;
	KEXPECT_TRUE(t, proc_create("ktgone", 0, nullptr, &counting_ops) != nullptr);
	proc_mount_fixture m;
	file *f = m.open("ktgone");
	KEXPECT_FALSE(t, IS_ERR(f));
	if (IS_ERR(f))
		return;
	char buf[16];
	loff_t pos = 0;
	KEXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 6);
	remove_proc_entry("ktgone", nullptr);
	// Removal released the file: its owner's calls fail from now on.
	KEXPECT_EQ(t, releases, 1);
	pos = 0;
	KEXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), -EIO);
	KEXPECT_EQ(t, vfs_llseek(f, 0, 0), -EINVAL);
	fput(f);
	// The owner's close does not release a second time.
	KEXPECT_EQ(t, releases, 1);
	KEXPECT_EQ(t, opens, 1);
	KEXPECT_EQ(t, PTR_ERR(m.open("ktgone")), -ENOENT);
}

void subtree_removal(ktest *t)
{
	proc_dir_entry *top = proc_mkdir("kttree", nullptr);
	proc_dir_entry *mid = proc_mkdir("mid", top);
	KEXPECT_TRUE(t, proc_create_single("leaf", 0, mid, show_hello) != nullptr);
	KEXPECT_TRUE(t, proc_symlink("link", top, "mid/leaf") != nullptr);
	proc_mount_fixture m;
	file *f = m.open("kttree/link");
	KEXPECT_FALSE(t, IS_ERR(f));
	if (!IS_ERR(f))
		fput(f);
	KEXPECT_EQ(t, remove_proc_subtree("kttree", nullptr), 0);
	KEXPECT_EQ(t, remove_proc_subtree("kttree", nullptr), -ENOENT);
	KEXPECT_EQ(t, PTR_ERR(m.open("kttree/mid/leaf")), -ENOENT);
}

int knob = 3;
u8 small_knob;

void sysctl_registration(ktest *t)
{
	static const sysctl_entry good[] = {
		{"knob", &knob, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
	};
	static const sysctl_entry bad_mode[] = {
		{"knob", &knob, sizeof(int), 0755, 0, proc_dointvec, nullptr, nullptr, nullptr},
	};
	static const sysctl_entry array_u8[] = {
		{"small", &small_knob, 4, 0644, 0, proc_dou8vec_minmax, nullptr, nullptr, nullptr},
	};
	// Doubled and trailing slashes walk "ktnet" and "ipv4" only.
	sysctl_header *h = register_sysctl_sz("ktnet//ipv4/", good, 1);
	KEXPECT_TRUE(t, h != nullptr);
	KEXPECT_TRUE(t, register_sysctl_sz("ktnet/ipv4", good, 1) == nullptr); // duplicate
	KEXPECT_TRUE(t, register_sysctl_sz("ktbad", bad_mode, 1) == nullptr);
	KEXPECT_TRUE(t, register_sysctl_sz("ktbad", array_u8, 1) == nullptr);
	proc_mount_fixture m;
	file *f = m.open("sys/ktnet/ipv4/knob");
	KEXPECT_FALSE(t, IS_ERR(f));
	if (!IS_ERR(f)) {
		char buf[8] = {};
		loff_t pos = 0;
		KEXPECT_EQ(t, kernel_read(f, buf, sizeof(buf), &pos), 2);
		KEXPECT_STREQ(t, buf, "3\n");
		fput(f);
	}
	unregister_sysctl_table(h);
	KEXPECT_EQ(t, PTR_ERR(m.open("sys/ktnet/ipv4/knob")), -ENOENT);
	KEXPECT_EQ(t, PTR_ERR(m.open("sys/ktnet")), -ENOENT);

	// A mount point stays empty.
	sysctl_header *mp = register_sysctl_mount_point("ktmnt");
	KEXPECT_TRUE(t, mp != nullptr);
	KEXPECT_TRUE(t, register_sysctl_sz("ktmnt", good, 1) == nullptr);
	unregister_sysctl_table(mp);
	h = register_sysctl_sz("ktmnt", good, 1);
	KEXPECT_TRUE(t, h != nullptr);
	unregister_sysctl_table(h);
}

} // namespace

KTEST_SUITE(proc_registry,
	KTEST_CASE(names),
	KTEST_CASE(listing_order),
	KTEST_CASE(removal_under_open_file),
	KTEST_CASE(subtree_removal),
	KTEST_CASE(sysctl_registration),
);
