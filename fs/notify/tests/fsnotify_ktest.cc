// Event delivery to test groups: group order, one call per group for its
// inode and super-block marks, ignore masks and their clearing by modify,
// the parent cursor, the early return when nothing watches, and the file
// hooks of open, write, read and close on the boot root.
#include <omvek/ktest.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/init_syscalls.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

// What one handler call saw.
struct seen_event {
	const fsnotify_group *group;
	const fsnotify_mark *mark;	// for per-mark calls
	u32 mask;
	const inode *dir;
	char name[16];
	unsigned int report_mask;
};

struct recorder {
	seen_event ev[16];
	int n;
};
recorder *rec;

void record(const fsnotify_group *g, const fsnotify_mark *mark, u32 mask, const inode *dir,
	    const hashed_name *name, unsigned int report)
{
	if (!rec || rec->n >= 16)
		return;
	seen_event &e = rec->ev[rec->n++];
	e = {};
	e.group = g;
	e.mark = mark;
	e.mask = mask;
	e.dir = dir;
	if (name)
		memcpy(e.name, name->name, min(name->len, (u32)sizeof(e.name) - 1));
	e.report_mask = report;
}

int rec_handle_event(fsnotify_group *group, u32 mask, const void *, int, inode *dir,
		     const hashed_name *name, u32, fsnotify_iter_info *it)
{
	record(group, nullptr, mask, dir, name, it->report_mask);
	return 0;
}

int rec_handle_inode_event(fsnotify_mark *mark, u32 mask, inode *, inode *dir,
			   const hashed_name *name, u32)
{
	record(mark->group, mark, mask, dir, name, 0);
	return 0;
}

const fsnotify_ops_table full_ops = {.handle_event = rec_handle_event};
const fsnotify_ops_table inode_ops = {.handle_inode_event = rec_handle_inode_event};

// Links mark into conn's list in group order and raises the object's
// interest mask.
void attach(notify_mark_connector *conn, fsnotify_mark *mark, u32 *obj_mask)
{
	mark->connector = conn;
	list_head *pos = conn->marks.next;
	while (pos != &conn->marks &&
	       fsnotify_compare_groups(list_entry(pos, fsnotify_mark, obj_link)->group, mark->group) < 0)
		pos = pos->next;
	list_add_tail(&mark->obj_link, pos);
	*obj_mask |= mark->mask | (mark->ignore_mask ? FSN_MODIFY : 0);
}

// A directory and a file in it on one super block, with connectors on
// all three; the super block counts them as live. Everything is private
// to the fixture.
struct notify_fixture {
	superblock *sb = (superblock *)kzalloc(sizeof(superblock), GFP_KERNEL);
	inode *dir = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
	inode *child = (inode *)kzalloc(sizeof(inode), GFP_KERNEL);
	notify_mark_connector conns[3] = {};
	// Groups and marks are large: off the stack.
	fsnotify_group *groups = (fsnotify_group *)kzalloc(3 * sizeof(fsnotify_group), GFP_KERNEL);
	fsnotify_mark *marks = (fsnotify_mark *)kzalloc(8 * sizeof(fsnotify_mark), GFP_KERNEL);
	recorder r = {};
	bool ok = sb && dir && child && groups && marks;

	notify_fixture()
	{
		for (notify_mark_connector &c : conns)
			INIT_LIST_HEAD(&c.marks);
		if (!ok)
			return;
		dir->sb = child->sb = sb;
		dir->i_mode = S_IFDIR | 0755;
		child->i_mode = S_IFREG | 0644;
		sb->s_notify_marks = &conns[0];
		dir->notify_marks = &conns[1];
		child->notify_marks = &conns[2];
		atomic_set(&sb->s_notify_connectors, 3);
		rec = &r;
	}
	~notify_fixture()
	{
		rec = nullptr;
		kfree(marks);
		kfree(groups);
		kfree(child);
		kfree(dir);
		kfree(sb);
	}
	notify_mark_connector *sb_conn() { return &conns[0]; }
	notify_mark_connector *dir_conn() { return &conns[1]; }
	notify_mark_connector *child_conn() { return &conns[2]; }
};

void t_nothing_watches(ktest *t)
{
	notify_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.groups[0].ops = &full_ops;
	fx.marks[0] = {.mask = FSN_ATTRIB, .group = &fx.groups[0]};
	attach(fx.child_conn(), &fx.marks[0], &fx.child->notify_mask);
	atomic_set(&fx.sb->s_notify_connectors, 0);
	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_ATTRIB), 0);
	KEXPECT_EQ(t, fx.r.n, 0);
	atomic_set(&fx.sb->s_notify_connectors, 3);
	// No interest in the event: no call either.
	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_OPEN), 0);
	KEXPECT_EQ(t, fx.r.n, 0);
	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_ATTRIB), 0);
	KEXPECT_EQ(t, fx.r.n, 1);
}

// Higher priority first, then higher address; a group's inode and
// super-block marks come in one call.
void t_group_order_and_merge(ktest *t)
{
	notify_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	for (int i = 0; i < 3; i++)
		fx.groups[i].ops = &full_ops;
	fx.groups[2].priority = 1;
	fsnotify_group *hi = &fx.groups[0] > &fx.groups[1] ? &fx.groups[0] : &fx.groups[1];
	fsnotify_group *lo = hi == &fx.groups[0] ? &fx.groups[1] : &fx.groups[0];
	fx.marks[0] = {.mask = FSN_ATTRIB, .group = lo};
	fx.marks[1] = {.mask = FSN_ATTRIB, .group = hi};
	fx.marks[2] = {.mask = FSN_ATTRIB, .group = &fx.groups[2]};
	fx.marks[3] = {.mask = FSN_ATTRIB | FSN_OPEN, .group = lo};
	attach(fx.child_conn(), &fx.marks[0], &fx.child->notify_mask);
	attach(fx.child_conn(), &fx.marks[1], &fx.child->notify_mask);
	attach(fx.child_conn(), &fx.marks[2], &fx.child->notify_mask);
	attach(fx.sb_conn(), &fx.marks[3], &fx.sb->s_notify_mask);

	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_ATTRIB), 0);
	KASSERT_EQ(t, fx.r.n, 3);
	KEXPECT_TRUE(t, fx.r.ev[0].group == &fx.groups[2]);
	KEXPECT_TRUE(t, fx.r.ev[1].group == hi);
	KEXPECT_TRUE(t, fx.r.ev[2].group == lo);
	KEXPECT_EQ(t, fx.r.ev[2].report_mask,
		   (1u << FSNOTIFY_ITER_TYPE_INODE) | (1u << FSNOTIFY_ITER_TYPE_SB));
	KEXPECT_EQ(t, fx.r.ev[0].report_mask, 1u << FSNOTIFY_ITER_TYPE_INODE);
	// Only the super-block mark wants the open.
	fx.r.n = 0;
	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_OPEN), 0);
	KEXPECT_EQ(t, fx.r.n, 1);
	KEXPECT_TRUE(t, fx.r.ev[0].group == lo);
}

// An ignored event goes nowhere; a modify event clears the ignore mask of
// marks that do not survive it, even when it is not delivered itself.
void t_ignore_and_modify(ktest *t)
{
	notify_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.groups[0].ops = &full_ops;
	fx.marks[0] = {.mask = FSN_ACCESS, .ignore_mask = FSN_ACCESS, .group = &fx.groups[0]};
	fx.marks[1] = {.mask = FSN_ACCESS, .ignore_mask = FSN_ACCESS,
		       .flags = FSN_MARK_FLAG_IGNORED_SURV_MODIFY, .group = &fx.groups[1]};
	fx.groups[1].ops = &full_ops;
	attach(fx.child_conn(), &fx.marks[0], &fx.child->notify_mask);
	attach(fx.child_conn(), &fx.marks[1], &fx.child->notify_mask);

	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_ACCESS), 0);
	KEXPECT_EQ(t, fx.r.n, 0);
	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_MODIFY), 0);
	KEXPECT_EQ(t, fx.r.n, 0);
	KEXPECT_EQ(t, fx.marks[0].ignore_mask, 0u);
	KEXPECT_EQ(t, fx.marks[1].ignore_mask, FSN_ACCESS);
	KEXPECT_EQ(t, fsnotify_inode_event(fx.child, FSN_ACCESS), 0);
	KASSERT_EQ(t, fx.r.n, 1);
	KEXPECT_TRUE(t, fx.r.ev[0].group == &fx.groups[0]);
	// The legacy ignore mask covers directories too; with ignore flags a
	// mark must name FSN_ISDIR to ignore directory events.
	fx.r.n = 0;
	fx.marks[0].ignore_mask = FSN_ATTRIB;
	fx.marks[0].mask |= FSN_ATTRIB;
	fx.dir->notify_marks = fx.child_conn();
	fx.dir->notify_mask = fx.child->notify_mask | FSN_ATTRIB;
	KEXPECT_EQ(t, fsnotify_inode_event(fx.dir, FSN_ATTRIB), 0);
	KEXPECT_EQ(t, fx.r.n, 0);
	fx.marks[0].flags = FSN_MARK_FLAG_HAS_IGNORE_FLAGS;
	KEXPECT_EQ(t, fsnotify_inode_event(fx.dir, FSN_ATTRIB), 0);
	KASSERT_EQ(t, fx.r.n, 1);
	KEXPECT_EQ(t, fx.r.ev[0].mask, FSN_ATTRIB | FSN_ISDIR);
}

// A group of per-inode marks watching both a directory (for its children)
// and the child sees one event twice: at the parent with the name and
// FSN_EVENT_ON_CHILD, at the child without either.
void t_parent_and_child_marks(ktest *t)
{
	notify_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.groups[0].ops = &inode_ops;
	fx.marks[0] = {.mask = FSN_ACCESS | FSN_EVENT_ON_CHILD, .group = &fx.groups[0]};
	fx.marks[1] = {.mask = FSN_ACCESS, .group = &fx.groups[0]};
	attach(fx.dir_conn(), &fx.marks[0], &fx.dir->notify_mask);
	attach(fx.child_conn(), &fx.marks[1], &fx.child->notify_mask);
	const hashed_name name = {0, 5, (const unsigned char *)"child"};

	KEXPECT_EQ(t, fsnotify(FSN_ACCESS | FSN_EVENT_ON_CHILD, fx.child, FSNOTIFY_EVENT_INODE, fx.dir,
			       &name, fx.child, 0), 0);
	KASSERT_EQ(t, fx.r.n, 2);
	KEXPECT_TRUE(t, fx.r.ev[0].mark == &fx.marks[0]);
	KEXPECT_EQ(t, fx.r.ev[0].mask, FSN_ACCESS | FSN_EVENT_ON_CHILD);
	KEXPECT_STREQ(t, fx.r.ev[0].name, "child");
	KEXPECT_TRUE(t, fx.r.ev[0].dir == fx.dir);
	KEXPECT_TRUE(t, fx.r.ev[1].mark == &fx.marks[1]);
	KEXPECT_EQ(t, fx.r.ev[1].mask, FSN_ACCESS);
	KEXPECT_STREQ(t, fx.r.ev[1].name, "");
	KEXPECT_TRUE(t, fx.r.ev[1].dir == nullptr);

	// Without FSN_EVENT_ON_CHILD in its mask the parent mark is not told.
	fx.r.n = 0;
	fx.marks[0].mask = FSN_ACCESS;
	KEXPECT_EQ(t, fsnotify(FSN_ACCESS | FSN_EVENT_ON_CHILD, fx.child, FSNOTIFY_EVENT_INODE, fx.dir,
			       &name, fx.child, 0), 0);
	KEXPECT_EQ(t, fx.r.n, 1);
	// A directory-entry event names the entry to the directory's mark.
	fx.r.n = 0;
	fx.marks[0].mask = FSN_CREATE;
	fx.dir->notify_mask |= FSN_CREATE;
	KEXPECT_EQ(t, fsnotify(FSN_CREATE, fx.child, FSNOTIFY_EVENT_INODE, fx.dir, &name, nullptr, 0), 0);
	KASSERT_EQ(t, fx.r.n, 1);
	KEXPECT_TRUE(t, fx.r.ev[0].mark == &fx.marks[0]);
	KEXPECT_STREQ(t, fx.r.ev[0].name, "child");
	KEXPECT_NE(t, fsnotify_get_cookie(), fsnotify_get_cookie());
}

// The hooks on the boot root: creating a file names it to a mark on the
// root directory; open, write, read and close reach a mark on the file's
// inode; unlinking names it again.
void rootfs_free_mark(fsnotify_mark *) {}

// The marks live in the fixture; the group is torn down before it goes.
const fsnotify_ops_table rootfs_ops = {.handle_event = rec_handle_event, .free_mark = rootfs_free_mark};

struct rootfs_mark_fixture {
	file *root = nullptr;
	file *f = nullptr;
	inode *marked[2] = {};
	fsnotify_group *group = fsnotify_alloc_group(&rootfs_ops, 0);
	fsnotify_mark mark[2] = {};
	recorder r = {};

	int watch(int i, inode *ino, u32 mask)
	{
		fsnotify_init_mark(&mark[i], group);
		mark[i].mask = mask;
		// Held until the mark is gone: the file is unlinked while marked.
		ihold(ino);
		marked[i] = ino;
		int err = fsnotify_add_mark(&mark[i], ino, FSNOTIFY_OBJ_TYPE_INODE, nullptr);
		// The group's list holds the mark now; the fixture's memory must
		// outlive it, which destroying the group waits for.
		fsnotify_put_mark(&mark[i]);
		return err;
	}
	~rootfs_mark_fixture()
	{
		rec = nullptr;
		if (!IS_ERR(group))
			fsnotify_destroy_group(group);
		for (inode *ino : marked)
			if (ino)
				iput(ino);
		if (f && !IS_ERR(f))
			__fput_sync(f);
		if (root && !IS_ERR(root))
			__fput_sync(root);
		(void)init_unlink("/ktest-fsnotify");
	}
};

void t_vfs_hooks(ktest *t)
{
	rootfs_mark_fixture fx;
	KASSERT_TRUE(t, !IS_ERR(fx.group));
	fx.root = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KASSERT_TRUE(t, !IS_ERR(fx.root));
	inode *dir = file_inode(fx.root);
	KASSERT_EQ(t, fx.watch(0, dir, FSN_CREATE | FSN_DELETE), 0);
	rec = &fx.r;

	fx.f = filp_open("/ktest-fsnotify", O_RDWR | O_CREAT | O_EXCL, 0600);
	KASSERT_TRUE(t, !IS_ERR(fx.f));
	KASSERT_EQ(t, fx.watch(1, file_inode(fx.f), FSN_MODIFY | FSN_ACCESS | FSN_CLOSE_WRITE | FSN_OPEN), 0);
	loff_t pos = 0;
	char buf[4];
	KEXPECT_EQ(t, kernel_write(fx.f, "abc", 3, &pos), (ssize_t)3);
	pos = 0;
	KEXPECT_EQ(t, kernel_read(fx.f, buf, 3, &pos), (ssize_t)3);
	file *g = filp_open("/ktest-fsnotify", O_RDONLY, 0);
	KEXPECT_FALSE(t, IS_ERR(g));
	if (!IS_ERR(g))
		__fput_sync(g);
	__fput_sync(fx.f);
	fx.f = nullptr;
	KEXPECT_EQ(t, init_unlink("/ktest-fsnotify"), 0);

	// The read-only close is not wanted; the rest arrive in order.
	const u32 want[] = {FSN_CREATE, FSN_MODIFY, FSN_ACCESS, FSN_OPEN, FSN_CLOSE_WRITE, FSN_DELETE};
	KASSERT_EQ(t, fx.r.n, 6);
	for (int i = 0; i < 6; i++)
		KEXPECT_EQ(t, fx.r.ev[i].mask, want[i]);
	KEXPECT_STREQ(t, fx.r.ev[0].name, "ktest-fsnotify");
	KEXPECT_TRUE(t, fx.r.ev[0].dir == dir);
	KEXPECT_STREQ(t, fx.r.ev[5].name, "ktest-fsnotify");
	KEXPECT_STREQ(t, fx.r.ev[1].name, "");
}

// Directory changes name their entry to the directory's mark, with the
// directory bit for directories.
void t_dir_hooks(ktest *t)
{
	rootfs_mark_fixture fx;
	KASSERT_TRUE(t, !IS_ERR(fx.group));
	fx.root = filp_open("/", O_RDONLY | O_DIRECTORY, 0);
	KASSERT_TRUE(t, !IS_ERR(fx.root));
	inode *dir = file_inode(fx.root);
	KASSERT_EQ(t, fx.watch(0, dir, FSN_CREATE | FSN_DELETE | FSN_MOVED_FROM | FSN_MOVED_TO | FSN_RENAME), 0);
	rec = &fx.r;

	KEXPECT_EQ(t, init_mkdir("/ktest-fsn-dir", 0755), 0);
	KEXPECT_EQ(t, init_rmdir("/ktest-fsn-dir"), 0);
	file *f = filp_open("/ktest-fsn-a", O_RDWR | O_CREAT | O_EXCL, 0600);
	KASSERT_TRUE(t, !IS_ERR(f));
	__fput_sync(f);
	KEXPECT_EQ(t, init_link("/ktest-fsn-a", "/ktest-fsn-b"), 0);
	KEXPECT_EQ(t, init_unlink("/ktest-fsn-a"), 0);
	KEXPECT_EQ(t, init_unlink("/ktest-fsn-b"), 0);

	struct {
		u32 mask;
		const char *name;
	} const want[] = {
		{FSN_CREATE | FSN_ISDIR, "ktest-fsn-dir"}, {FSN_DELETE | FSN_ISDIR, "ktest-fsn-dir"},
		{FSN_CREATE, "ktest-fsn-a"}, {FSN_CREATE, "ktest-fsn-b"},
		{FSN_DELETE, "ktest-fsn-a"}, {FSN_DELETE, "ktest-fsn-b"},
	};
	KASSERT_EQ(t, fx.r.n, 6);
	for (int i = 0; i < 6; i++) {
		KEXPECT_EQ(t, fx.r.ev[i].mask, want[i].mask);
		KEXPECT_STREQ(t, fx.r.ev[i].name, want[i].name);
		KEXPECT_TRUE(t, fx.r.ev[i].dir == dir);
	}
}

} // namespace

KTEST_SUITE(fsnotify_delivery,
	    KTEST_CASE(t_nothing_watches),
	    KTEST_CASE(t_group_order_and_merge),
	    KTEST_CASE(t_ignore_and_modify),
	    KTEST_CASE(t_parent_and_child_marks),
	    KTEST_CASE(t_vfs_hooks),
	    KTEST_CASE(t_dir_hooks));
