// Groups, queues and marks: the queue limit with its single overflow
// entry, no queueing after shut-down, marks ordered by group priority on a
// connector, one mark per group and object, and the last mark taking the
// connector, the interest mask and the inode reference with it.
#include <omvek/ktest.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/init_syscalls.h>
#include <omvek/slab.h>

namespace {

struct test_event {
	fsnotify_event fse;
	int n;
};

void test_free_event(fsnotify_group *, fsnotify_event *e)
{
	kfree(container_of(e, test_event, fse));
}

void test_free_mark(fsnotify_mark *m)
{
	kfree(m);
}

const fsnotify_ops_table test_ops = {.free_event = test_free_event, .free_mark = test_free_mark};

// A group with an overflow event, destroyed with the fixture.
struct group_fixture {
	fsnotify_group *group = fsnotify_alloc_group(&test_ops, 0);
	bool ok = !IS_ERR(group);

	group_fixture()
	{
		if (!ok)
			return;
		test_event *o = (test_event *)kzalloc(sizeof(*o), GFP_KERNEL);
		if (!o) {
			ok = false;
			return;
		}
		fsnotify_init_event(&o->fse);
		o->n = -1;
		group->overflow_event = &o->fse;
	}
	~group_fixture()
	{
		if (!IS_ERR(group))
			fsnotify_destroy_group(group);
	}
	int add(int n)
	{
		test_event *e = (test_event *)kzalloc(sizeof(*e), GFP_KERNEL);
		if (!e)
			return -ENOMEM;
		fsnotify_init_event(&e->fse);
		e->n = n;
		int ret = fsnotify_add_event(group, &e->fse, nullptr);
		if (ret)
			fsnotify_destroy_event(group, &e->fse);
		return ret;
	}
	// The queued numbers, oldest first, taking them off the queue.
	int drain(int *out, int max)
	{
		int n = 0;
		spin_lock(&group->notification_lock);
		while (fsnotify_event *e = fsnotify_remove_first_event(group)) {
			if (n < max)
				out[n++] = container_of(e, test_event, fse)->n;
			spin_unlock(&group->notification_lock);
			fsnotify_destroy_event(group, e);
			spin_lock(&group->notification_lock);
		}
		spin_unlock(&group->notification_lock);
		return n;
	}
};

void t_queue_limit(ktest *t)
{
	group_fixture fx;
	KASSERT_TRUE(t, fx.ok);
	fx.group->max_events = 3;
	const int want_ret[] = {0, 0, 0, 2, 2};
	for (int i = 0; i < 5; i++)
		KEXPECT_EQ(t, fx.add(i), want_ret[i]);
	KEXPECT_EQ(t, fx.group->q_len, 4u);
	int got[8];
	KASSERT_EQ(t, fx.drain(got, 8), 4);
	const int want[] = {0, 1, 2, -1};
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, got[i], want[i]);
	// Emptied, the queue can overflow again.
	for (int i = 5; i < 9; i++)
		(void)fx.add(i);
	KASSERT_EQ(t, fx.drain(got, 8), 4);
	KEXPECT_EQ(t, got[3], -1);
	KEXPECT_EQ(t, fx.group->q_len, 0u);

	fsnotify_group_stop_queueing(fx.group);
	KEXPECT_EQ(t, fx.add(9), 2);
	KEXPECT_TRUE(t, fsnotify_notify_queue_is_empty(fx.group));
}

fsnotify_mark *new_mark(fsnotify_group *g, u32 mask)
{
	fsnotify_mark *m = (fsnotify_mark *)kmalloc(sizeof(*m), GFP_KERNEL);
	if (m) {
		fsnotify_init_mark(m, g);
		m->mask = mask;
	}
	return m;
}

// Adds a mark and leaves it to the group; 0 or the error.
int add_mark(fsnotify_group *g, inode *ino, u32 mask)
{
	fsnotify_mark *m = new_mark(g, mask);
	if (!m)
		return -ENOMEM;
	int ret = fsnotify_add_mark(m, ino, FSNOTIFY_OBJ_TYPE_INODE, nullptr);
	fsnotify_put_mark(m);
	return ret;
}

void t_marks_on_inode(ktest *t)
{
	file *f = filp_open("/ktest-marks", O_RDWR | O_CREAT | O_EXCL, 0600);
	KASSERT_TRUE(t, !IS_ERR(f));
	inode *ino = file_inode(f);
	int refs = atomic_read(&ino->refcount);
	int conns = atomic_read(&ino->sb->s_notify_connectors);
	{
		group_fixture lo, hi;
		KASSERT_TRUE(t, lo.ok && hi.ok);
		hi.group->priority = 1;
		// The lower priority first: the list still starts with the higher.
		KEXPECT_EQ(t, add_mark(lo.group, ino, FSN_OPEN), 0);
		KEXPECT_EQ(t, add_mark(hi.group, ino, FSN_ACCESS), 0);
		KEXPECT_EQ(t, add_mark(lo.group, ino, FSN_MODIFY), -EEXIST);
		notify_mark_connector *conn = ino->notify_marks;
		KASSERT_TRUE(t, conn != nullptr);
		fsnotify_mark *first = list_first_entry(&conn->marks, fsnotify_mark, obj_link);
		KEXPECT_TRUE(t, first->group == hi.group);
		KEXPECT_EQ(t, ino->notify_mask, FSN_OPEN | FSN_ACCESS);
		// The connector holds one inode reference and counts twice on the
		// super block: itself and that reference.
		KEXPECT_EQ(t, atomic_read(&ino->refcount), refs + 1);
		KEXPECT_EQ(t, atomic_read(&ino->sb->s_notify_connectors), conns + 2);

		fsnotify_mark *m = fsnotify_find_inode_mark(ino, hi.group);
		KASSERT_TRUE(t, m != nullptr);
		fsnotify_destroy_mark(m, hi.group);
		fsnotify_put_mark(m);
		KEXPECT_EQ(t, ino->notify_mask, FSN_OPEN);
		KEXPECT_TRUE(t, fsnotify_find_inode_mark(ino, hi.group) == nullptr);
	}
	// Both groups gone: nothing of the connector is left.
	KEXPECT_TRUE(t, ino->notify_marks == nullptr);
	KEXPECT_EQ(t, ino->notify_mask, 0u);
	KEXPECT_EQ(t, atomic_read(&ino->refcount), refs);
	KEXPECT_EQ(t, atomic_read(&ino->sb->s_notify_connectors), conns);
	__fput_sync(f);
	KEXPECT_EQ(t, init_unlink("/ktest-marks"), 0);
}

} // namespace

KTEST_SUITE(fsnotify_groups_marks,
	    KTEST_CASE(t_queue_limit),
	    KTEST_CASE(t_marks_on_inode));
