// POSIX message queues. Every queue is a file of the "mqueue" file system,
// one instance per IPC namespace; its messages sit in a tree of priorities,
// senders and receivers that must wait are served most urgent first, and a
// message goes straight to a waiting receiver without touching the tree.
#include <omvek/mqueue.h>
#include <omvek/ipc.h>
#include <omvek/ipc_namespace.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_struct.h>
#include <omvek/hrtimer.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/netlink.h>
#include <omvek/pid.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/rbtree.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <omvek/wait.h>
#include <asm/ptrace.h>

namespace {

constexpr unsigned int DIRENT_SIZE = 20;	// directory size per queue
constexpr unsigned int FILENT_SIZE = 80;	// size of a queue file
constexpr int SI_MESGQ = -3;

enum { SEND = 0, RECV = 1 };
enum { STATE_NONE = 0, STATE_READY = 1 };

struct mq_prio_node {
	rbtree_node rb_node;
	list_head msg_list;	// oldest first
	int priority;
};

// A sleeper on a queue, on its own stack.
struct mq_waiter {
	task_struct *task;
	list_head list;
	sysv_message *msg;	// the sender's, or the one handed to a receiver
	int state;		// written last by the waker, with release ordering
};

struct mq_queue_inode {
	spinlock_t lock;	// guards everything below but the inode
	inode vfs_inode;
	waitqueue_head wait_q;	// poll
	rbtree_root msg_tree;
	rbtree_node *msg_tree_rightmost;
	mq_prio_node *node_cache;	// one spare priority node
	mq_attr_record attr;
	mq_notify_request notify;
	pid *notify_owner;	// thread group of the registered owner, or null
	u32 notify_self_exec_id;
	user_namespace *notify_user_ns;
	::ucounts *mq_ucounts;	// charged for the queue's memory, or null
	list_head e_wait_q[2];	// SEND: senders waiting for room; RECV: receivers
	unsigned long qsize;	// bytes of text queued
};

kmem_cache *mqueue_inode_cachep;

mq_queue_inode *MQUEUE_I(inode *ino) { return container_of(ino, mq_queue_inode, vfs_inode); }

static ssize_t mqueue_read_file(file *filp, char *u_data, size_t count, loff_t *off);
static unsigned int mqueue_poll_file(file *filp, poll_wait_table *table);
static int mqueue_flush_file(file *filp, files_struct *);
static int mqueue_create(mnt_idmap *, inode *, dentry *dentry, umode_t mode, bool);
static int mqueue_unlink(inode *dir, dentry *dentry);

const file_ops_table mqueue_file_operations = {
	.llseek = default_llseek,
	.read = mqueue_read_file,
	.poll = mqueue_poll_file,
	.flush = mqueue_flush_file,
};

const inode_ops_table mqueue_dir_inode_operations = {
	.lookup = simple_lookup,
	.create = mqueue_create,
	.unlink = mqueue_unlink,
};

struct mq_fs_context {
	ipc_namespace *ipc_ns;
	bool newns;	// the namespace's own internal mount
};

// The namespace behind a superblock with a reference, or null once the
// namespace is dying.
ipc_namespace *__get_ns_from_inode(inode *ino)
{
	spin_lock_guard g(&mq_lock);
	return get_ipc_ns((ipc_namespace *)ino->sb->s_fs_private);
}

ipc_namespace *get_ns_from_inode(inode *ino) { return __get_ns_from_inode(ino); }

unsigned long mq_charge(const mq_attr_record &a)
{
	unsigned long treesize = (unsigned long)a.mq_maxmsg * sizeof(sysv_message) +
				 (unsigned long)min(a.mq_maxmsg, MQ_PRIO_MAX) * sizeof(mq_prio_node);
	return (unsigned long)a.mq_maxmsg * (unsigned long)a.mq_msgsize + treesize;
}
static_assert(sizeof(sysv_message) == 24 && sizeof(mq_prio_node) == 24);

// ---- the priority tree ---------------------------------------------------------

int msg_insert(sysv_message *msg, mq_queue_inode *info)
{
	rbtree_node **p = &info->msg_tree.rb_node, *parent = nullptr;
	bool rightmost = true;
	mq_prio_node *leaf;
	while (*p) {
		parent = *p;
		leaf = rb_entry(parent, mq_prio_node, rb_node);
		if (leaf->priority == msg->m_type)
			goto insert_msg;
		if (msg->m_type < leaf->priority) {
			p = &(*p)->rb_left;
			rightmost = false;
		} else {
			p = &(*p)->rb_right;
		}
	}
	if (info->node_cache) {
		leaf = info->node_cache;
		info->node_cache = nullptr;
	} else {
		leaf = (mq_prio_node *)kmalloc(sizeof(*leaf), GFP_ATOMIC);
		if (!leaf)
			return -ENOMEM;
	}
	INIT_LIST_HEAD(&leaf->msg_list);
	leaf->priority = (int)msg->m_type;
	if (rightmost)
		info->msg_tree_rightmost = &leaf->rb_node;
	rb_link_node(&leaf->rb_node, parent, p);
	rb_insert_color(&leaf->rb_node, &info->msg_tree);
insert_msg:
	info->attr.mq_curmsgs++;
	info->qsize += msg->m_ts;
	list_add_tail(&msg->m_list, &leaf->msg_list);
	return 0;
}

void msg_tree_erase(mq_prio_node *leaf, mq_queue_inode *info)
{
	if (info->msg_tree_rightmost == &leaf->rb_node)
		info->msg_tree_rightmost = rb_prev(&leaf->rb_node);
	rb_erase(&leaf->rb_node, &info->msg_tree);
	if (info->node_cache)
		kfree(leaf);
	else
		info->node_cache = leaf;
}

sysv_message *msg_get(mq_queue_inode *info)
{
	for (;;) {
		rbtree_node *parent = info->msg_tree_rightmost;
		if (!parent) {
			if (info->attr.mq_curmsgs) {
				pr_warn_once("Inconsistency in POSIX message queue, no tree element, but supposedly messages should exist!\n");
				info->attr.mq_curmsgs = 0;
			}
			return nullptr;
		}
		mq_prio_node *leaf = rb_entry(parent, mq_prio_node, rb_node);
		if (list_empty(&leaf->msg_list)) {
			pr_warn_once("Inconsistency in POSIX message queue, empty leaf node but we haven't implemented lazy leaf delete!\n");
			msg_tree_erase(leaf, info);
			continue;
		}
		sysv_message *msg = list_first_entry(&leaf->msg_list, sysv_message, m_list);
		list_del(&msg->m_list);
		if (list_empty(&leaf->msg_list))
			msg_tree_erase(leaf, info);
		info->attr.mq_curmsgs--;
		info->qsize -= msg->m_ts;
		return msg;
	}
}

// ---- inodes ----------------------------------------------------------------------

inode *mqueue_get_inode(superblock *sb, ipc_namespace *ipc_ns, umode_t mode, const mq_attr_record *attr)
{
	inode *ino = new_inode(sb);
	if (!ino)
		return (inode *)ERR_PTR(-ENOMEM);
	ino->ino = get_next_ino();
	ino->i_mode = mode;
	ino->owner_uid = current_fsuid();
	ino->owner_gid = current_fsgid();
	simple_inode_init_ts(ino);
	if (S_ISDIR(mode)) {
		inc_nlink(ino);
		ino->size = 2 * DIRENT_SIZE;
		ino->ops = &mqueue_dir_inode_operations;
		ino->file_ops = &simple_dir_operations;
		return ino;
	}
	int ret;
	mq_queue_inode *info = MQUEUE_I(ino);
	ino->file_ops = &mqueue_file_operations;
	ino->size = FILENT_SIZE;
	spin_lock_init(&info->lock);
	init_waitqueue_head(&info->wait_q);
	INIT_LIST_HEAD(&info->e_wait_q[SEND]);
	INIT_LIST_HEAD(&info->e_wait_q[RECV]);
	info->notify_owner = nullptr;
	info->notify_user_ns = nullptr;
	info->qsize = 0;
	info->mq_ucounts = nullptr;
	memset(&info->attr, 0, sizeof(info->attr));
	info->msg_tree = RB_ROOT;
	info->msg_tree_rightmost = nullptr;
	info->node_cache = nullptr;
	memset(&info->notify, 0, sizeof(info->notify));
	info->attr.mq_maxmsg = (s32)min(ipc_ns->mq_msg_max, ipc_ns->mq_msg_default);
	info->attr.mq_msgsize = (s32)min(ipc_ns->mq_msgsize_max, ipc_ns->mq_msgsize_default);
	if (attr) {
		info->attr.mq_maxmsg = attr->mq_maxmsg;
		info->attr.mq_msgsize = attr->mq_msgsize;
	}
	{
		const mq_attr_record &a = info->attr;
		ret = -EINVAL;
		if (a.mq_maxmsg <= 0 || a.mq_msgsize <= 0)
			goto out_inode;
		if (capable(CAP_SYS_RESOURCE)) {
			if (a.mq_maxmsg > HARD_MSGMAX || a.mq_msgsize > HARD_MSGSIZEMAX)
				goto out_inode;
		} else if ((unsigned int)a.mq_maxmsg > ipc_ns->mq_msg_max ||
			   (unsigned int)a.mq_msgsize > ipc_ns->mq_msgsize_max) {
			goto out_inode;
		}
		ret = -EOVERFLOW;
		u64 bytes = (u64)a.mq_maxmsg * (u64)a.mq_msgsize;
		u64 tree = (u64)a.mq_maxmsg * sizeof(sysv_message) + (u64)min(a.mq_maxmsg, MQ_PRIO_MAX) * sizeof(mq_prio_node);
		if (bytes > 0xffffffffull || bytes + tree > 0xffffffffull)
			goto out_inode;
	}
	{
		unsigned long mq_bytes = mq_charge(info->attr);
		info->mq_ucounts = get_ucounts(current_ucounts());
		if (info->mq_ucounts) {
			long msgqueue;
			{
				spin_lock_guard g(&mq_lock);
				msgqueue = inc_rlimit_ucounts(info->mq_ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
				if (msgqueue == LONG_MAX || (unsigned long)msgqueue > task_rlimit(current, RLIMIT_MSGQUEUE)) {
					dec_rlimit_ucounts(info->mq_ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
					msgqueue = -1;
				}
			}
			if (msgqueue < 0) {
				put_ucounts(info->mq_ucounts);
				info->mq_ucounts = nullptr;
				ret = -EMFILE;
				goto out_inode;
			}
		}
	}
	return ino;
out_inode:
	iput(ino);
	return (inode *)ERR_PTR(ret);
}

inode *mqueue_alloc_inode(superblock *)
{
	mq_queue_inode *ei = (mq_queue_inode *)kmem_cache_alloc(mqueue_inode_cachep, GFP_KERNEL);
	return ei ? &ei->vfs_inode : nullptr;
}

void mqueue_free_inode(inode *ino) { kmem_cache_free(mqueue_inode_cachep, MQUEUE_I(ino)); }

void init_once(void *foo)
{
	mq_queue_inode *p = (mq_queue_inode *)foo;
	inode_init_once(&p->vfs_inode);
}

void mqueue_evict_inode(inode *ino)
{
	clear_inode(ino);
	if (S_ISDIR(ino->i_mode))
		return;
	ipc_namespace *ipc_ns = get_ns_from_inode(ino);
	mq_queue_inode *info = MQUEUE_I(ino);
	LIST_HEAD(tmp_msg);
	{
		spin_lock_guard g(&info->lock);
		sysv_message *msg;
		while ((msg = msg_get(info)) != nullptr)
			list_add_tail(&msg->m_list, &tmp_msg);
		kfree(info->node_cache);
		info->node_cache = nullptr;
	}
	sysv_message *msg, *nmsg;
	list_for_each_entry_safe(msg, nmsg, &tmp_msg, m_list) {
		list_del(&msg->m_list);
		free_msg(msg);
	}
	if (info->mq_ucounts) {
		unsigned long mq_bytes = mq_charge(info->attr);
		{
			spin_lock_guard g(&mq_lock);
			dec_rlimit_ucounts(info->mq_ucounts, UCOUNT_RLIMIT_MSGQUEUE, (long)mq_bytes);
			// The count of queues lives in the namespace; a namespace
			// that is gone has no count left to lower.
			if (ipc_ns)
				ipc_ns->mq_queues_count--;
		}
		put_ucounts(info->mq_ucounts);
		info->mq_ucounts = nullptr;
	}
	if (ipc_ns)
		put_ipc_ns(ipc_ns);
}

// ---- directory operations ---------------------------------------------------------

int mqueue_create_attr(dentry *dentry, umode_t mode, const mq_attr_record *attr)
{
	inode *dir = dentry->parent->inode;
	ipc_namespace *ipc_ns;
	int error;
	{
		spin_lock_guard g(&mq_lock);
		ipc_ns = (ipc_namespace *)dir->sb->s_fs_private;
		if (!ipc_ns)
			return -EACCES;
		if (ipc_ns->mq_queues_count >= ipc_ns->mq_queues_max && !capable(CAP_SYS_RESOURCE))
			return -ENOSPC;
		ipc_ns->mq_queues_count++;
	}
	inode *ino = mqueue_get_inode(dir->sb, ipc_ns, mode, attr);
	if (IS_ERR(ino)) {
		error = (int)PTR_ERR(ino);
		spin_lock_guard g(&mq_lock);
		ipc_ns->mq_queues_count--;
		return error;
	}
	dir->size += DIRENT_SIZE;
	dir->modify_time = dir->access_time = inode_set_ctime_current(dir);
	d_instantiate(dentry, ino);
	dget(dentry);	// kept until the queue is unlinked
	return 0;
}

static int mqueue_create(mnt_idmap *, inode *, dentry *dentry, umode_t mode, bool)
{
	return mqueue_create_attr(dentry, mode, nullptr);
}

static int mqueue_unlink(inode *dir, dentry *dentry)
{
	inode *ino = dentry->inode;
	dir->modify_time = dir->access_time = inode_set_ctime_current(dir);
	dir->size -= DIRENT_SIZE;
	drop_nlink(ino);
	dput(dentry);
	return 0;
}

// ---- queue files --------------------------------------------------------------------

// Copies the part of a kernel text at *ppos to user memory.
ssize_t read_text_from_buffer(char __user *to, size_t count, loff_t *ppos, const char *from, size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	if (copy_to_user(to, from + pos, count))
		return -EFAULT;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

static ssize_t mqueue_read_file(file *filp, char *u_data, size_t count, loff_t *off)
{
	inode *ino = file_inode(filp);
	mq_queue_inode *info = MQUEUE_I(ino);
	char buffer[FILENT_SIZE];
	{
		spin_lock_guard g(&info->lock);
		int kind = info->notify_owner ? info->notify.notify : 0;
		int signo = info->notify_owner && info->notify.notify == MQ_NOTIFY_SIGNAL ? info->notify.signo : 0;
		int owner = info->notify_owner ? pid_vnr(info->notify_owner) : 0;
		snprintf(buffer, sizeof(buffer), "QSIZE:%-10lu NOTIFY:%-5d SIGNO:%-5d NOTIFY_PID:%-6d\n", info->qsize,
			 kind, signo, owner);
	}
	buffer[sizeof(buffer) - 1] = '\0';
	ssize_t ret = read_text_from_buffer(u_data, count, off, buffer, strlen(buffer));
	if (ret <= 0)
		return ret;
	ino->access_time = inode_set_ctime_current(ino);
	return ret;
}

void remove_notification(mq_queue_inode *info)
{
	put_pid(info->notify_owner);
	put_user_ns(info->notify_user_ns);
	info->notify_owner = nullptr;
	info->notify_user_ns = nullptr;
}

static int mqueue_flush_file(file *filp, files_struct *)
{
	mq_queue_inode *info = MQUEUE_I(file_inode(filp));
	spin_lock_guard g(&info->lock);
	if (task_tgid(current) == info->notify_owner)
		remove_notification(info);
	return 0;
}

static unsigned int mqueue_poll_file(file *filp, poll_wait_table *table)
{
	mq_queue_inode *info = MQUEUE_I(file_inode(filp));
	poll_wait(filp, &info->wait_q, table);
	unsigned int mask = 0;
	spin_lock_guard g(&info->lock);
	if (info->attr.mq_curmsgs)
		mask = POLLIN | POLLRDNORM;
	if (info->attr.mq_curmsgs < info->attr.mq_maxmsg)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

// ---- waiting ----------------------------------------------------------------------

// Sleeps on CLOCK_REALTIME until woken or the absolute deadline (none:
// without limit); the queue lock is held on entry and dropped on every
// return.
int wq_sleep(mq_queue_inode *info, int sr, const ktime_t *timeout, mq_waiter *ewp)
{
	list_head *walk = info->e_wait_q[sr].next;
	for (; walk != &info->e_wait_q[sr]; walk = walk->next) {
		mq_waiter *w = list_entry(walk, mq_waiter, list);
		if (w->task->eff_prio <= current->eff_prio)
			break;
	}
	list_add_tail(&ewp->list, walk);
	int retval;
	for (;;) {
		__set_current_state(TASK_INTERRUPTIBLE);
		spin_unlock(&info->lock);
		if (timeout) {
			hrtimer_sleeper t;
			hrtimer_init_sleeper(&t, CLOCK_REALTIME, HRTIMER_MODE_ABS);
			hrtimer_set_expires_range_ns(&t.timer, *timeout, 0);
			hrtimer_sleeper_start_expires(&t, HRTIMER_MODE_ABS);
			if (READ_ONCE(t.task))
				schedule();
			hrtimer_cancel(&t.timer);
			__set_current_state(TASK_RUNNING);
		} else {
			schedule();
			__set_current_state(TASK_RUNNING);
		}
		if (__atomic_load_n(&ewp->state, __ATOMIC_ACQUIRE) == STATE_READY)
			return 0;
		spin_lock(&info->lock);
		if (__atomic_load_n(&ewp->state, __ATOMIC_ACQUIRE) == STATE_READY) {
			retval = 0;
			goto out_unlock;
		}
		if (signal_pending(current)) {
			retval = -ERESTARTSYS;
			break;
		}
		if (timeout && ktime_get_real() >= *timeout) {
			retval = -ETIMEDOUT;
			break;
		}
	}
	list_del(&ewp->list);
out_unlock:
	spin_unlock(&info->lock);
	return retval;
}

mq_waiter *wq_get_first_waiter(mq_queue_inode *info, int sr)
{
	list_head *ptr = info->e_wait_q[sr].prev;
	if (ptr == &info->e_wait_q[sr])
		return nullptr;
	return list_entry(ptr, mq_waiter, list);
}

// Hands a waiter over: every other field first, the state last.
void __pipelined_op(wake_q_head *wake_q, mq_queue_inode *, mq_waiter *this_w)
{
	task_struct *task = get_task_struct(this_w->task);
	list_del(&this_w->list);
	__atomic_store_n(&this_w->state, STATE_READY, __ATOMIC_RELEASE);
	wake_q_add_safe(wake_q, task);
}

void pipelined_send(wake_q_head *wake_q, mq_queue_inode *info, sysv_message *message, mq_waiter *receiver)
{
	receiver->msg = message;
	__pipelined_op(wake_q, info, receiver);
}

void pipelined_receive(wake_q_head *wake_q, mq_queue_inode *info)
{
	mq_waiter *sender = wq_get_first_waiter(info, SEND);
	if (!sender) {
		__wake_up(&info->wait_q, TASK_INTERRUPTIBLE, 0, (void *)(unsigned long)(POLLOUT | POLLWRNORM));
		return;
	}
	if (msg_insert(sender->msg, info))
		return;
	__pipelined_op(wake_q, info, sender);
}

// Fires the registered notification when a message arrives at an empty
// queue; the registration is used up either way.
void __do_notify(mq_queue_inode *info)
{
	if (info->notify_owner && info->attr.mq_curmsgs == 1) {
		if (info->notify.notify == MQ_NOTIFY_SIGNAL && info->notify.signo) {
			signal_info_record sig_i;
			memset(&sig_i, 0, sizeof(sig_i));
			sig_i.si_signo = info->notify.signo;
			sig_i.si_errno = 0;
			sig_i.si_code = SI_MESGQ;
			sig_i.rt.value = (int)info->notify.value;
			rcu_read_lock();
			pid *owner = info->notify_owner;
			sig_i.rt.pid = pid_nr_ns(task_tgid(current), owner->numbers[owner->level].ns);
			sig_i.rt.uid = from_kuid_munged(info->notify_user_ns, current_uid());
			task_struct *task = pid_task(owner, PIDTYPE_TGID);
			// A process that has executed another program since it
			// registered is not told.
			if (task && task->self_exec_id == info->notify_self_exec_id)
				(void)do_send_sig_info(info->notify.signo, &sig_i, task, PIDTYPE_TGID);
			rcu_read_unlock();
		}
		remove_notification(info);
	}
	__wake_up(&info->wait_q, TASK_NORMAL, 0, (void *)(unsigned long)(POLLIN | POLLRDNORM));
}

int prepare_timeout(const timespec64 *ts, ktime_t *out)
{
	if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L)
		return -EINVAL;
	*out = timespec64_to_ktime(*ts);
	return 0;
}

// A spare priority node taken before the queue lock, so that insertion
// under it rarely allocates.
void fill_node_cache(mq_queue_inode *info, mq_prio_node **new_leaf)
{
	if (!info->node_cache)
		*new_leaf = (mq_prio_node *)kmalloc(sizeof(mq_prio_node), GFP_KERNEL);
}

void store_node_cache(mq_queue_inode *info, mq_prio_node **new_leaf)
{
	if (!*new_leaf)
		return;
	if (!info->node_cache) {
		info->node_cache = *new_leaf;
		*new_leaf = nullptr;
	}
}

bool is_mqueue_file(const file *f) { return f->ops == &mqueue_file_operations; }

long do_mq_timedsend(int mqdes, const char __user *u_msg_ptr, size_t msg_len, unsigned int msg_prio,
		     const timespec64 *ts)
{
	if (msg_prio >= (unsigned int)MQ_PRIO_MAX)
		return -EINVAL;
	ktime_t expires = 0, *timeout = nullptr;
	if (ts) {
		int err = prepare_timeout(ts, &expires);
		if (err)
			return err;
		timeout = &expires;
	}
	fd_ref f = fdget((unsigned int)mqdes);
	file *filp = fd_file(f);
	if (fd_empty(f))
		return -EBADF;
	long ret;
	if (!is_mqueue_file(filp) || !(filp->mode_bits & FILE_MODE_WRITE)) {
		ret = -EBADF;
		goto out_fput;
	}
	{
		inode *ino = file_inode(filp);
		mq_queue_inode *info = MQUEUE_I(ino);
		if (msg_len > (size_t)info->attr.mq_msgsize) {
			ret = -EMSGSIZE;
			goto out_fput;
		}
		sysv_message *msg_ptr = load_msg(u_msg_ptr, msg_len);
		if (IS_ERR(msg_ptr)) {
			ret = PTR_ERR(msg_ptr);
			goto out_fput;
		}
		msg_ptr->m_ts = msg_len;
		msg_ptr->m_type = msg_prio;
		mq_prio_node *new_leaf = nullptr;
		fill_node_cache(info, &new_leaf);
		DEFINE_WAKE_Q(wake_q);
		spin_lock(&info->lock);
		store_node_cache(info, &new_leaf);
		if (info->attr.mq_curmsgs == info->attr.mq_maxmsg) {
			if (filp->status_flags & O_NONBLOCK) {
				ret = -EAGAIN;
			} else {
				mq_waiter wait;
				wait.task = current;
				wait.msg = msg_ptr;
				wait.state = STATE_NONE;
				ret = wq_sleep(info, SEND, timeout, &wait);
				// On success a receiver owns the message now.
				if (!ret)
					msg_ptr = nullptr;
				goto out_free;
			}
		} else {
			mq_waiter *receiver = wq_get_first_waiter(info, RECV);
			ret = 0;
			if (receiver) {
				pipelined_send(&wake_q, info, msg_ptr, receiver);
				msg_ptr = nullptr;
			} else {
				ret = msg_insert(msg_ptr, info);
				if (!ret) {
					msg_ptr = nullptr;
					__do_notify(info);
				}
			}
			if (!ret) {
				timespec64 now = current_time(ino);
				ino->access_time = ino->modify_time = ino->change_time = now;
			}
		}
		spin_unlock(&info->lock);
		wake_up_q(&wake_q);
	out_free:
		kfree(new_leaf);
		if (msg_ptr)
			free_msg(msg_ptr);
	}
out_fput:
	fdput(f);
	return ret;
}

long do_mq_timedreceive(int mqdes, char __user *u_msg_ptr, size_t msg_len, unsigned int __user *u_msg_prio,
			const timespec64 *ts)
{
	ktime_t expires = 0, *timeout = nullptr;
	if (ts) {
		int err = prepare_timeout(ts, &expires);
		if (err)
			return err;
		timeout = &expires;
	}
	fd_ref f = fdget((unsigned int)mqdes);
	file *filp = fd_file(f);
	if (fd_empty(f))
		return -EBADF;
	long ret;
	sysv_message *msg_ptr = nullptr;
	if (!is_mqueue_file(filp) || !(filp->mode_bits & FILE_MODE_READ)) {
		ret = -EBADF;
		goto out_fput;
	}
	{
		inode *ino = file_inode(filp);
		mq_queue_inode *info = MQUEUE_I(ino);
		if (msg_len < (size_t)info->attr.mq_msgsize) {
			ret = -EMSGSIZE;
			goto out_fput;
		}
		mq_prio_node *new_leaf = nullptr;
		fill_node_cache(info, &new_leaf);
		spin_lock(&info->lock);
		store_node_cache(info, &new_leaf);
		if (info->attr.mq_curmsgs == 0) {
			if (filp->status_flags & O_NONBLOCK) {
				spin_unlock(&info->lock);
				ret = -EAGAIN;
			} else {
				mq_waiter wait;
				wait.task = current;
				wait.msg = nullptr;
				wait.state = STATE_NONE;
				ret = wq_sleep(info, RECV, timeout, &wait);
				msg_ptr = wait.msg;
			}
		} else {
			DEFINE_WAKE_Q(wake_q);
			msg_ptr = msg_get(info);
			timespec64 now = current_time(ino);
			ino->access_time = ino->modify_time = ino->change_time = now;
			pipelined_receive(&wake_q, info);
			spin_unlock(&info->lock);
			wake_up_q(&wake_q);
			ret = 0;
		}
		kfree(new_leaf);
		if (!ret && msg_ptr) {
			ret = (long)msg_ptr->m_ts;
			u32 prio = (u32)msg_ptr->m_type;
			if ((u_msg_prio && copy_to_user(u_msg_prio, &prio, sizeof(prio))) ||
			    store_msg(u_msg_ptr, msg_ptr, msg_ptr->m_ts))
				ret = -EFAULT;
			free_msg(msg_ptr);
		}
	}
out_fput:
	fdput(f);
	return ret;
}

long do_mq_notify(int mqdes, const mq_notify_request *notification)
{
	if (notification) {
		if (notification->notify != MQ_NOTIFY_NONE && notification->notify != MQ_NOTIFY_SIGNAL &&
		    notification->notify != MQ_NOTIFY_THREAD)
			return -EINVAL;
		if (notification->notify == MQ_NOTIFY_SIGNAL && notification->signo > 64)
			return -EINVAL;
		if (notification->notify == MQ_NOTIFY_THREAD) {
			u8 cookie[NOTIFY_COOKIE_LEN];
			if (copy_from_user(cookie, (const void __user *)(unsigned long)notification->value,
					   NOTIFY_COOKIE_LEN))
				return -EFAULT;
			file *sockf = fget((unsigned int)notification->signo);
			if (!sockf)
				return -EBADF;
			sock *s = netlink_getsockbyfilp(sockf);
			fput(sockf);
			if (IS_ERR(s))
				return PTR_ERR(s);
			// Attaching the cookie to the socket comes with the
			// sockets themselves.
			return -ECONNREFUSED;
		}
	}
	fd_ref f = fdget((unsigned int)mqdes);
	file *filp = fd_file(f);
	if (fd_empty(f))
		return -EBADF;
	long ret = 0;
	if (!is_mqueue_file(filp)) {
		ret = -EBADF;
		goto out_fput;
	}
	{
		inode *ino = file_inode(filp);
		mq_queue_inode *info = MQUEUE_I(ino);
		spin_lock_guard g(&info->lock);
		if (!notification) {
			if (info->notify_owner == task_tgid(current)) {
				remove_notification(info);
				ino->access_time = inode_set_ctime_current(ino);
			}
		} else if (info->notify_owner) {
			ret = -EBUSY;
		} else {
			info->notify.notify = notification->notify;
			if (notification->notify == MQ_NOTIFY_SIGNAL) {
				info->notify.signo = notification->signo;
				info->notify.value = notification->value;
				info->notify_self_exec_id = (u32)current->self_exec_id;
			}
			info->notify_owner = get_pid(task_tgid(current));
			info->notify_user_ns = get_user_ns(current_user_ns());
			ino->access_time = inode_set_ctime_current(ino);
		}
	}
out_fput:
	fdput(f);
	return ret;
}

long do_mq_getsetattr(int mqdes, const mq_attr_record *new_attr, mq_attr_record *old)
{
	if (new_attr && (new_attr->mq_flags & ~(s32)O_NONBLOCK))
		return -EINVAL;
	fd_ref f = fdget((unsigned int)mqdes);
	file *filp = fd_file(f);
	if (fd_empty(f))
		return -EBADF;
	if (!is_mqueue_file(filp)) {
		fdput(f);
		return -EBADF;
	}
	inode *ino = file_inode(filp);
	mq_queue_inode *info = MQUEUE_I(ino);
	{
		spin_lock_guard g(&info->lock);
		if (old) {
			*old = info->attr;
			old->mq_flags = (s32)(filp->status_flags & O_NONBLOCK);
		}
		if (new_attr) {
			{
				spin_lock_guard fg(&filp->state_lock);
				if (new_attr->mq_flags & (s32)O_NONBLOCK)
					filp->status_flags |= O_NONBLOCK;
				else
					filp->status_flags &= ~O_NONBLOCK;
			}
			ino->access_time = inode_set_ctime_current(ino);
		}
	}
	fdput(f);
	return 0;
}

// ---- open and unlink ---------------------------------------------------------------

int prepare_open(dentry *dentry, int oflag, int ro, umode_t mode, const mq_attr_record *attr)
{
	static const int oflag2acc[O_ACCMODE] = {PERM_READ, PERM_WRITE, PERM_WRITE | PERM_READ};
	if (!dentry->inode) {
		if (!(oflag & O_CREAT))
			return -ENOENT;
		if (ro)
			return ro;
		// Creating a queue needs write and search permission in the
		// directory, like creating any file.
		int err = inode_permission(nullptr, dentry->parent->inode, PERM_WRITE | PERM_EXEC);
		if (err)
			return err;
		return mqueue_create_attr(dentry, (umode_t)((mode & ~current_umask()) | S_IFREG), attr);
	}
	if ((oflag & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return -EEXIST;
	if ((oflag & O_ACCMODE) == (O_RDWR | O_WRONLY))
		return -EINVAL;
	return inode_permission(nullptr, dentry->inode, oflag2acc[oflag & O_ACCMODE]);
}

long do_mq_open(const char __user *u_name, int oflag, umode_t mode, const mq_attr_record *attr)
{
	mount_handle *mnt = current_ipc_ns()->mq_mnt;
	if (!mnt)
		return -ENOSYS;
	dentry *root = mnt->root;
	path_name *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int fd = get_unused_fd_flags(O_CLOEXEC);
	if (fd < 0) {
		putname(name);
		return fd;
	}
	int ro = mnt_want_write(mnt);	// we'll drop it in any case
	inode_lock(root->inode);
	path p;
	p.dentry = lookup_one_len(name->text, root, (int)strlen(name->text));
	long error;
	if (IS_ERR(p.dentry)) {
		error = PTR_ERR(p.dentry);
		goto out_putfd;
	}
	p.mnt = mntget(mnt);
	error = prepare_open(p.dentry, oflag, ro, mode, attr);
	if (!error) {
		file *f = dentry_open(&p, oflag, current_cred());
		if (!IS_ERR(f))
			fd_install((unsigned int)fd, f);
		else
			error = PTR_ERR(f);
	}
	path_put(&p);
out_putfd:
	if (error) {
		put_unused_fd((unsigned int)fd);
		fd = (int)error;
	}
	inode_unlock(root->inode);
	if (!ro)
		mnt_drop_write(mnt);
	putname(name);
	return fd;
}

long do_mq_unlink(const char __user *u_name)
{
	mount_handle *mnt = current_ipc_ns()->mq_mnt;
	if (!mnt)
		return -ENOSYS;
	path_name *name = getname(u_name);
	if (IS_ERR(name))
		return PTR_ERR(name);
	long err = mnt_want_write(mnt);
	if (err) {
		putname(name);
		return err;
	}
	inode *ino = nullptr;
	inode_lock(mnt->root->inode);
	dentry *d = lookup_one_len(name->text, mnt->root, (int)strlen(name->text));
	if (IS_ERR(d)) {
		err = PTR_ERR(d);
	} else {
		ino = d->inode;
		if (!ino) {
			err = -ENOENT;
		} else {
			// The queue may outlive its name: evicting it here, under
			// the directory lock, would be too early.
			ihold(ino);
			err = vfs_unlink(nullptr, mnt->root->inode, d);
		}
		dput(d);
	}
	inode_unlock(mnt->root->inode);
	if (ino)
		iput(ino);
	mnt_drop_write(mnt);
	putname(name);
	return err;
}

// ---- the file system --------------------------------------------------------------

const super_ops_table mqueue_super_ops = {
	.alloc_inode = mqueue_alloc_inode,
	.free_inode = mqueue_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = mqueue_evict_inode,
	.statfs = simple_statfs,
};

int mqueue_fill_super(superblock *sb, fs_context *fc)
{
	(void)fc;
	sb->s_iflags |= SB_I_NOEXEC | SB_I_NODEV;
	sb->s_block_size = PAGE_SIZE;
	sb->s_block_bits = PAGE_SHIFT;
	sb->s_fs_magic = MQUEUE_MAGIC;
	sb->s_ops = &mqueue_super_ops;
	sb->s_time_granularity = 1;
	inode *ino = mqueue_get_inode(sb, (ipc_namespace *)sb->s_fs_private, S_IFDIR | S_ISVTX | 0777, nullptr);
	if (IS_ERR(ino))
		return (int)PTR_ERR(ino);
	sb->s_root_dentry = d_make_root(ino);
	return sb->s_root_dentry ? 0 : -ENOMEM;
}

int mqueue_get_tree(fs_context *fc)
{
	mq_fs_context *ctx = (mq_fs_context *)fc->fs_info;
	// The superblock's back pointer is the namespace itself; the context
	// keeps its own record for the free slot.
	fc->fs_info = ctx->ipc_ns;
	int err = ctx->newns ? get_tree_nodev(fc, mqueue_fill_super) : get_tree_keyed(fc, mqueue_fill_super, ctx->ipc_ns);
	fc->fs_info = ctx;
	return err;
}

void mqueue_fs_context_free(fs_context *fc)
{
	mq_fs_context *ctx = (mq_fs_context *)fc->fs_info;
	if (!ctx)
		return;
	put_ipc_ns(ctx->ipc_ns);
	kfree(ctx);
}

const fs_context_ops_table mqueue_fs_context_ops = {
	.free = mqueue_fs_context_free,
	.get_tree = mqueue_get_tree,
};

void set_context_owner(fs_context *fc, user_namespace *owner)
{
	put_user_ns(fc->owner_user_ns);
	fc->owner_user_ns = owner && owner != &init_user_ns ? get_user_ns(owner) : nullptr;
}

int mqueue_init_fs_context(fs_context *fc)
{
	mq_fs_context *ctx = (mq_fs_context *)kzalloc(sizeof(*ctx), GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	ctx->ipc_ns = get_ipc_ns(current_ipc_ns());
	set_context_owner(fc, ctx->ipc_ns->user_ns);
	fc->fs_info = ctx;
	fc->ctx_ops = &mqueue_fs_context_ops;
	return 0;
}

fs_type mqueue_fs_type = {
	.type_name = "mqueue",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = mqueue_init_fs_context,
	.kill_instance = kill_litter_super,
};

mount_handle *mq_create_mount(ipc_namespace *ns)
{
	fs_context *fc = fs_context_for_mount(&mqueue_fs_type, SB_KERNMOUNT);
	if (IS_ERR(fc))
		return (mount_handle *)fc;
	mq_fs_context *ctx = (mq_fs_context *)fc->fs_info;
	ctx->newns = true;
	put_ipc_ns(ctx->ipc_ns);
	ctx->ipc_ns = get_ipc_ns(ns);
	set_context_owner(fc, ns->user_ns);
	mount_handle *mnt = fc_mount(fc);
	put_fs_context(fc);
	return mnt;
}

} // namespace

int mq_init_ns(ipc_namespace *ns)
{
	ns->mq_queues_count = 0;
	ns->mq_queues_max = DFLT_QUEUESMAX;
	ns->mq_msg_max = DFLT_MSGMAX;
	ns->mq_msgsize_max = DFLT_MSGSIZEMAX;
	ns->mq_msg_default = DFLT_MSG;
	ns->mq_msgsize_default = DFLT_MSGSIZE;
	mount_handle *m = mq_create_mount(ns);
	if (IS_ERR(m))
		return (int)PTR_ERR(m);
	ns->mq_mnt = m;
	return 0;
}

void mq_clear_sbinfo(ipc_namespace *ns)
{
	assert_spin_locked(&mq_lock);
	if (ns->mq_mnt)
		ns->mq_mnt->sb->s_fs_private = nullptr;
}

void mq_put_mnt(ipc_namespace *ns)
{
	if (ns->mq_mnt)
		kern_unmount(ns->mq_mnt);
	ns->mq_mnt = nullptr;
}

// ---- system calls -----------------------------------------------------------------

long __ia32_sys_mq_open(entry_register_frame *regs)
{
	const void __user *u_attr = (const void __user *)regs->si;
	mq_attr_record attr;
	if (u_attr && copy_from_user(&attr, u_attr, sizeof(attr)))
		return -EFAULT;
	return do_mq_open((const char __user *)regs->bx, (int)regs->cx, (umode_t)regs->dx, u_attr ? &attr : nullptr);
}

long __ia32_sys_mq_unlink(entry_register_frame *regs) { return do_mq_unlink((const char __user *)regs->bx); }

namespace {

// The absolute time-out of a send or receive, as 64-bit or 32-bit seconds.
long read_timeout(const void __user *u, bool time32, timespec64 *ts)
{
	if (time32)
		return get_old_timespec32(ts, (const old_timespec32 __user *)u) ? -EFAULT : 0;
	return get_timespec64(ts, (const __kernel_timespec __user *)u) ? -EFAULT : 0;
}

long mq_timedsend(entry_register_frame *regs, bool time32)
{
	const void __user *u_abs = (const void __user *)regs->di;
	timespec64 ts, *p = nullptr;
	if (u_abs) {
		long err = read_timeout(u_abs, time32, &ts);
		if (err)
			return err;
		p = &ts;
	}
	return do_mq_timedsend((int)regs->bx, (const char __user *)regs->cx, (size_t)regs->dx,
			       (unsigned int)regs->si, p);
}

long mq_timedreceive(entry_register_frame *regs, bool time32)
{
	const void __user *u_abs = (const void __user *)regs->di;
	timespec64 ts, *p = nullptr;
	if (u_abs) {
		long err = read_timeout(u_abs, time32, &ts);
		if (err)
			return err;
		p = &ts;
	}
	return do_mq_timedreceive((int)regs->bx, (char __user *)regs->cx, (size_t)regs->dx,
				  (unsigned int __user *)regs->si, p);
}

} // namespace

long __ia32_sys_mq_timedsend(entry_register_frame *regs) { return mq_timedsend(regs, false); }
long __ia32_sys_mq_timedreceive(entry_register_frame *regs) { return mq_timedreceive(regs, false); }
long __ia32_sys_mq_timedsend_time32(entry_register_frame *regs) { return mq_timedsend(regs, true); }
long __ia32_sys_mq_timedreceive_time32(entry_register_frame *regs) { return mq_timedreceive(regs, true); }

long __ia32_sys_mq_notify(entry_register_frame *regs)
{
	const void __user *u_notification = (const void __user *)regs->cx;
	mq_notify_request n;
	if (u_notification && copy_from_user(&n, u_notification, sizeof(n)))
		return -EFAULT;
	return do_mq_notify((int)regs->bx, u_notification ? &n : nullptr);
}

long __ia32_sys_mq_getsetattr(entry_register_frame *regs)
{
	const void __user *u_new = (const void __user *)regs->cx;
	void __user *u_old = (void __user *)regs->dx;
	mq_attr_record mqstat, omqstat;
	if (u_new && copy_from_user(&mqstat, u_new, sizeof(mqstat)))
		return -EFAULT;
	long ret = do_mq_getsetattr((int)regs->bx, u_new ? &mqstat : nullptr, u_old ? &omqstat : nullptr);
	if (ret)
		return ret;
	if (u_old && copy_to_user(u_old, &omqstat, sizeof(omqstat)))
		return -EFAULT;
	return 0;
}

static int __init init_mqueue_fs(void)
{
	mqueue_inode_cachep = kmem_cache_create("mqueue_inode_cache", sizeof(mq_queue_inode), 0,
						SLAB_HWCACHE_ALIGN | SLAB_ACCOUNT, init_once);
	if (!mqueue_inode_cachep)
		return -ENOMEM;
	int error = register_filesystem(&mqueue_fs_type);
	if (error)
		return error;
	error = mq_init_ns(&init_ipc_ns);
	if (error)
		(void)unregister_filesystem(&mqueue_fs_type);
	return error;
}
device_initcall(init_mqueue_fs);
