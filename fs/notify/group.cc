// Notification groups: one per listener, with its callbacks, its marks
// and a bounded queue of events, torn down when the listener's file goes.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/fcntl.h>
#include <omvek/fsnotify.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>

fsnotify_group *fsnotify_alloc_group(const fsnotify_ops_table *ops, int flags)
{
	gfp_t gfp = (flags & FSNOTIFY_GROUP_USER) ? GFP_KERNEL_ACCOUNT : GFP_KERNEL;
	fsnotify_group *group = (fsnotify_group *)kzalloc(sizeof(*group), gfp);
	if (!group)
		return (fsnotify_group *)ERR_PTR(-ENOMEM);
	refcount_set(&group->refcnt, 1);
	atomic_set(&group->user_waits, 0);
	spin_lock_init(&group->notification_lock);
	INIT_LIST_HEAD(&group->notification_list);
	init_waitqueue_head(&group->notification_waitq);
	group->max_events = 0xffffffffu;
	mutex_init(&group->mark_mutex);
	INIT_LIST_HEAD(&group->marks_list);
	group->ops = ops;
	group->flags = flags;
	return group;
}

void fsnotify_get_group(fsnotify_group *group)
{
	refcount_inc(&group->refcnt);
}

void fsnotify_put_group(fsnotify_group *group)
{
	if (!refcount_dec_and_test(&group->refcnt))
		return;
	if (group->ops->free_group_priv)
		group->ops->free_group_priv(group);
	kfree(group);
}

void fsnotify_group_stop_queueing(fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	group->shutdown = true;
	spin_unlock(&group->notification_lock);
}

void fsnotify_destroy_group(fsnotify_group *group)
{
	fsnotify_group_stop_queueing(group);
	fsnotify_clear_marks_by_group(group, FSNOTIFY_OBJ_TYPE_ANY);
	// Marks pinned by tasks waiting for user space let go first.
	wait_event(group->notification_waitq, !atomic_read(&group->user_waits));
	// Afterwards no delivery can still be using the group.
	fsnotify_wait_marks_destroyed();
	fsnotify_flush_notify(group);
	if (group->overflow_event)
		group->ops->free_event(group, group->overflow_event);
	fsnotify_put_group(group);
}

void fsnotify_group_lock(fsnotify_group *group)
{
	// stand-in(mm): no-file-system-reclaim allocation scope; allocations
	// here do not recurse into file systems yet, so NOFS groups need no
	// saved bit.
	mutex_lock(&group->mark_mutex);
}

void fsnotify_group_unlock(fsnotify_group *group)
{
	mutex_unlock(&group->mark_mutex);
}

int fsnotify_fasync(int fd, file *f, int on)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	return fasync_helper(fd, f, on, &group->fsn_fa) >= 0 ? 0 : -EIO;
}

// ---- The queue ----

int fsnotify_insert_event(fsnotify_group *group, fsnotify_event *event,
			  int (*merge)(fsnotify_group *, fsnotify_event *),
			  void (*insert)(fsnotify_group *, fsnotify_event *))
{
	int ret = 0;
	spin_lock(&group->notification_lock);
	if (group->shutdown) {
		spin_unlock(&group->notification_lock);
		return 2;
	}
	if (event == group->overflow_event || group->q_len >= group->max_events) {
		ret = 2;
		// The overflow event stands at most once in the queue.
		if (!list_empty(&group->overflow_event->list)) {
			spin_unlock(&group->notification_lock);
			return ret;
		}
		event = group->overflow_event;
	} else if (!list_empty(&group->notification_list) && merge) {
		int m = merge(group, event);
		if (m) {
			spin_unlock(&group->notification_lock);
			return m;
		}
	}
	group->q_len++;
	list_add_tail(&event->list, &group->notification_list);
	if (insert)
		insert(group, event);
	spin_unlock(&group->notification_lock);
	wake_up(&group->notification_waitq);
	kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
	return ret;
}

fsnotify_event *fsnotify_peek_first_event(fsnotify_group *group)
{
	assert_spin_locked(&group->notification_lock);
	if (list_empty(&group->notification_list))
		return nullptr;
	return list_first_entry(&group->notification_list, fsnotify_event, list);
}

void fsnotify_remove_queued_event(fsnotify_group *group, fsnotify_event *event)
{
	assert_spin_locked(&group->notification_lock);
	list_del_init(&event->list);
	group->q_len--;
}

fsnotify_event *fsnotify_remove_first_event(fsnotify_group *group)
{
	fsnotify_event *event = fsnotify_peek_first_event(group);
	if (event)
		fsnotify_remove_queued_event(group, event);
	return event;
}

void fsnotify_destroy_event(fsnotify_group *group, fsnotify_event *event)
{
	// The overflow event is the group's for its whole life.
	if (!event || event == group->overflow_event)
		return;
	if (!list_empty(&event->list)) {
		spin_lock(&group->notification_lock);
		WARN_ON(!list_empty(&event->list));
		spin_unlock(&group->notification_lock);
	}
	group->ops->free_event(group, event);
}

void fsnotify_flush_notify(fsnotify_group *group)
{
	spin_lock(&group->notification_lock);
	while (!fsnotify_notify_queue_is_empty(group)) {
		fsnotify_event *event = fsnotify_remove_first_event(group);
		spin_unlock(&group->notification_lock);
		fsnotify_destroy_event(group, event);
		spin_lock(&group->notification_lock);
	}
	spin_unlock(&group->notification_lock);
}
