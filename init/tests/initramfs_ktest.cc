// The initial RAM file system through the real file-system calls: the
// built-in members are in the boot root, and an archive of every member
// type unpacks into ramfs and reads back.
#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init_syscalls.h>
#include <omvek/initrd.h>
#include <omvek/namei.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

struct lookup {
	path p = {};
	int err;
	explicit lookup(const char *name, unsigned int flags = 0) { err = kern_path(name, flags, &p); }
	~lookup()
	{
		if (!err)
			path_put(&p);
	}
	inode *ino() const { return err ? nullptr : p.dentry->inode; }
};

void tc_builtin_members_are_in_the_root(ktest *t)
{
	wait_for_initramfs();
	const struct {
		const char *name;
		umode_t mode;
	} cases[] = {
		{"/dev", S_IFDIR | 0755},
		{"/dev/console", S_IFCHR | 0600},
		{"/root", S_IFDIR | 0700},
	};
	for (const auto &c : cases) {
		lookup l(c.name);
		if (!KEXPECT_EQ(t, l.err, 0))
			continue;
		KEXPECT_EQ(t, l.ino()->i_mode, c.mode);
	}
	lookup console("/dev/console");
	if (!console.err)
		KEXPECT_EQ(t, console.ino()->rdev, (5u << 20) | 1u);
}

// A newc member written into buf at *pos.
void put_member(char *buf, unsigned long *pos, const char *name, u32 mode, u32 ino, u32 nlink,
		const char *body)
{
	const unsigned long name_len = strlen(name) + 1, body_len = strlen(body);
	*pos += (unsigned long)snprintf(buf + *pos, 111, "070701%08x%08x%08x%08x%08x%08x%08lx%08x%08x%08x%08x%08lx%08x",
					ino, mode, 0u, 0u, nlink, 1700000000u, body_len, 0u, 0u, 0u, 0u,
					name_len, 0u);
	memcpy(buf + *pos, name, name_len);
	*pos = (*pos + name_len + 3) & ~3ul;
	memcpy(buf + *pos, body, body_len);
	*pos = (*pos + body_len + 3) & ~3ul;
}

void tc_archive_unpacks_into_ramfs_and_reads_back(ktest *t)
{
	wait_for_initramfs();
	char *buf = (char *)kzalloc(4096, GFP_KERNEL);
	KASSERT_TRUE(t, buf != nullptr);
	unsigned long pos = 0;
	put_member(buf, &pos, "ktest-initramfs", S_IFDIR | 0750, 1, 2, "");
	put_member(buf, &pos, "ktest-initramfs/a", S_IFREG | 0640, 2, 2, "");
	put_member(buf, &pos, "ktest-initramfs/b", S_IFREG | 0640, 2, 2, "hello, rootfs");
	put_member(buf, &pos, "ktest-initramfs/link", S_IFLNK | 0777, 3, 1, "b");
	put_member(buf, &pos, "ktest-initramfs/fifo", S_IFIFO | 0600, 4, 1, "");
	put_member(buf, &pos, "TRAILER!!!", 0, 0, 1, "");
	const char *err = unpack_to_rootfs(&rootfs_initramfs_ops, (const u8 *)buf, pos);
	KEXPECT_TRUE(t, err == nullptr);
	kfree(buf);

	lookup dir("/ktest-initramfs"), a("/ktest-initramfs/a"), b("/ktest-initramfs/b");
	lookup link("/ktest-initramfs/link"), through("/ktest-initramfs/link", WALK_FOLLOW_LAST);
	lookup fifo("/ktest-initramfs/fifo");
	if (KEXPECT_EQ(t, dir.err, 0))
		KEXPECT_EQ(t, dir.ino()->i_mode, S_IFDIR | 0750);
	if (KEXPECT_EQ(t, a.err, 0) && KEXPECT_EQ(t, b.err, 0)) {
		KEXPECT_TRUE(t, a.ino() == b.ino());	// one inode, two names
		KEXPECT_EQ(t, a.ino()->i_mode, S_IFREG | 0640);
		KEXPECT_EQ(t, (long)a.ino()->nlink, 2L);
	}
	if (KEXPECT_EQ(t, link.err, 0))
		KEXPECT_TRUE(t, S_ISLNK(link.ino()->i_mode));
	if (KEXPECT_EQ(t, through.err, 0))
		KEXPECT_TRUE(t, through.ino() == b.ino());
	if (KEXPECT_EQ(t, fifo.err, 0))
		KEXPECT_EQ(t, fifo.ino()->i_mode, S_IFIFO | 0600);

	file *f = filp_open("/ktest-initramfs/a", O_RDONLY, 0);
	if (KEXPECT_FALSE(t, IS_ERR(f))) {
		char text[32] = {};
		loff_t off = 0;
		KEXPECT_EQ(t, kernel_read(f, text, sizeof(text), &off), 13);
		KEXPECT_STREQ(t, text, "hello, rootfs");
		fput(f);
	}
	static const char *const names[] = {"/ktest-initramfs/a", "/ktest-initramfs/b",
					    "/ktest-initramfs/link", "/ktest-initramfs/fifo"};
	for (const char *name : names)
		KEXPECT_EQ(t, init_unlink(name), 0);
	KEXPECT_EQ(t, init_rmdir("/ktest-initramfs"), 0);
}

} // namespace

KTEST_SUITE(initramfs, KTEST_CASE(tc_builtin_members_are_in_the_root),
	    KTEST_CASE(tc_archive_unpacks_into_ramfs_and_reads_back));
