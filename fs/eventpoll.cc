// epoll instances: a tree of watched (file, descriptor) items, a callback
// hooked into each watched file's wait queues, and a ready list the
// callback fills and epoll_wait drains.
//
// Lock order: the nesting mutex, an instance's mutex, a watched instance's
// mutex, a file's state_lock; the instance spin lock is innermost, taken
// with interrupts disabled, also by the callback in any context.
//
// While a task transfers events (a scan) the callback leaves the ready list
// alone and chains newly ready items on the overflow chain instead; the end
// of the scan merges them back. Items and instances are freed after a
// grace period: the path checks walk the watcher lists under RCU, and a
// watched file's queue may still be calling the callback.
#include <omvek/eventpoll.h>
#include <omvek/anon_inodes.h>
#include <omvek/bug.h>
#include <omvek/capability.h>
#include <omvek/compiler.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/hrtimer.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/mm.h>
#include <omvek/mutex.h>
#include <omvek/percpu_counter.h>
#include <omvek/rbtree.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/refcount.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/user.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/syscalls.h>
#include <omvek/sysctl.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <omvek/wait.h>
#include <asm/ptrace.h>

// The overflow chain's and an item's "not chained" marker.
#define EP_UNACTIVE_PTR ((eventpoll_item *)-1L)

struct eventpoll_item;

struct eventpoll {
	mutex mtx;
	waitqueue_head wq;		// tasks in epoll_wait
	waitqueue_head poll_wait;	// pollers of this instance's file
	list_head rdllist;
	spinlock_t lock;
	rbtree_root_cached rbr;
	eventpoll_item *ovflist;
	void *ws;
	uid_record *user;
	struct file *file;
	u64 gen;
	list_head refs;			// items of other instances watching this one
	int loop_check_depth;
	refcount_t refcount;
	unsigned int napi_id;
	rcu_head rcu;
};

struct eventpoll_wait_hook;

struct eventpoll_item {
	union {
		rbtree_node rbn;
		rcu_head rcu;
	};
	list_head rdllink;
	eventpoll_item *next;		// overflow chain
	file *ffd_file;
	int ffd_fd;
	bool dying;
	eventpoll_wait_hook *pwqlist;
	eventpoll *ep;
	list_head fllink;
	void *ws;
	epoll_event event;
};

struct eventpoll_wait_hook {
	eventpoll_wait_hook *next;
	eventpoll_item *base;
	wait_entry wait;
	waitqueue_head *whead;		// null once the queue announced its freeing
};

// The list of items watching a file that is not an instance.
struct eventpoll_file_head {
	list_head items;
	eventpoll_file_head *next;	// on the path-check list; null when not listed
};

unsigned long max_user_watches;

static kmem_cache *epi_cache;
static kmem_cache *pwq_cache;
static kmem_cache *ephead_cache;

// Serialises additions that need the loop and path checks.
static DEFINE_MUTEX(epnested_mutex);
static u64 loop_check_gen;
static eventpoll *inserting_into;
static eventpoll_file_head *tfile_check_list = (eventpoll_file_head *)EP_UNACTIVE_PTR;

#define PATH_ARR_SIZE 5
static const int path_limits[PATH_ARR_SIZE] = {1000, 500, 100, 50, 10};
static int path_count[PATH_ARR_SIZE];

static unsigned int ep_eventpoll_poll(file *filp, poll_wait_table *wait);
static int ep_eventpoll_release(inode *ino, file *filp);
static void ep_show_fdinfo(seq_file *m, file *f);

static const file_ops_table eventpoll_fops_table = {
	.llseek = noop_llseek,
	.poll = ep_eventpoll_poll,
	.release = ep_eventpoll_release,
	.show_fdinfo = ep_show_fdinfo,
};

bool is_file_epoll(const file *f)
{
	return f->ops == &eventpoll_fops_table;
}

static bool ep_is_linked(const list_head *p)
{
	return !list_empty(p);
}

static eventpoll_item *ep_item_from_wait(wait_entry *p)
{
	return container_of(p, eventpoll_wait_hook, wait)->base;
}

static bool ep_events_available(eventpoll *ep)
{
	return !list_empty(&ep->rdllist) || READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR;
}

// ---- Instance lifetime ------------------------------------------------------

static void ep_get(eventpoll *ep)
{
	refcount_inc(&ep->refcount);
}

static bool ep_refcount_dec_and_test(eventpoll *ep)
{
	if (!refcount_dec_and_test(&ep->refcount))
		return false;
	WARN_ON_ONCE(!RB_EMPTY_ROOT(&ep->rbr.rb_root));
	return true;
}

static void ep_free_rcu(rcu_head *head)
{
	kfree(container_of(head, eventpoll, rcu));
}

static void ep_free(eventpoll *ep)
{
	free_uid(ep->user);
	call_rcu(&ep->rcu, ep_free_rcu);
}

static int ep_alloc(eventpoll **pep)
{
	eventpoll *ep = (eventpoll *)kzalloc(sizeof(*ep), GFP_KERNEL);
	if (unlikely(!ep))
		return -ENOMEM;
	mutex_init(&ep->mtx);
	spin_lock_init(&ep->lock);
	init_waitqueue_head(&ep->wq);
	init_waitqueue_head(&ep->poll_wait);
	INIT_LIST_HEAD(&ep->rdllist);
	ep->rbr.rb_root = RB_ROOT;
	ep->rbr.rb_leftmost = nullptr;
	ep->ovflist = EP_UNACTIVE_PTR;
	ep->user = get_uid(current_user());
	INIT_LIST_HEAD(&ep->refs);
	refcount_set(&ep->refcount, 1);
	*pep = ep;
	return 0;
}

// ---- Wake-ups -----------------------------------------------------------------

// Wakes the pollers of ep's own file; nesting is bounded by the depth limit.
static void ep_poll_safewake(eventpoll *ep, poll_mask_t extra)
{
	__wake_up(&ep->poll_wait, TASK_NORMAL, 1, (void *)(unsigned long)(POLLIN | extra));
}

// The readiness callback of every hook.
static int ep_poll_callback(wait_entry *wait, unsigned int mode, int sync, void *key)
{
	(void)mode;
	eventpoll_item *epi = ep_item_from_wait(wait);
	eventpoll *ep = epi->ep;
	poll_mask_t pollflags = (poll_mask_t)(unsigned long)key;
	int ewake = 0;
	bool pwake = false;
	unsigned long flags;

	spin_lock_irqsave(&ep->lock, flags);
	// stand-in(net/core): the busy-poll queue id of a ready socket is
	// recorded here once sockets exist.

	// A disarmed item, or a wake-up for events it does not want.
	if (!(epi->event.events & ~EP_PRIVATE_BITS))
		goto out_unlock;
	if (pollflags && !(pollflags & epi->event.events))
		goto out_unlock;

	if (READ_ONCE(ep->ovflist) != EP_UNACTIVE_PTR) {
		if (epi->next == EP_UNACTIVE_PTR) {
			epi->next = READ_ONCE(ep->ovflist);
			WRITE_ONCE(ep->ovflist, epi);
		}
	} else if (!ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
	}

	if (waitqueue_active(&ep->wq)) {
		if ((epi->event.events & EPW_EXCLUSIVE) && !(pollflags & POLLFREE)) {
			switch (pollflags & (POLLIN | POLLOUT)) {
			case POLLIN:
				if (epi->event.events & POLLIN)
					ewake = 1;
				break;
			case POLLOUT:
				if (epi->event.events & POLLOUT)
					ewake = 1;
				break;
			case 0:
				ewake = 1;
				break;
			}
		}
		if (sync)
			__wake_up_sync(&ep->wq, TASK_NORMAL);
		else
			__wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
	}
	if (waitqueue_active(&ep->poll_wait))
		pwake = true;

out_unlock:
	spin_unlock_irqrestore(&ep->lock, flags);
	if (pwake)
		ep_poll_safewake(ep, pollflags & EPW_URING_WAKE);

	if (!(epi->event.events & EPW_EXCLUSIVE))
		ewake = 1;

	if (pollflags & POLLFREE) {
		// The queue is going away: unlink now (the waker holds its lock)
		// and tell removal not to touch it.
		eventpoll_wait_hook *hook = container_of(wait, eventpoll_wait_hook, wait);
		list_del_init(&wait->entry);
		smp_store_release(&hook->whead, nullptr);
	}
	return ewake;
}

// Registration callback of an item's first poll.
struct ep_pqueue {
	poll_wait_table pt;
	eventpoll_item *epi;	// null once a hook allocation failed
};

static void ep_ptable_queue_proc(file *filp, waitqueue_head *whead, poll_wait_table *pt)
{
	(void)filp;
	ep_pqueue *epq = container_of(pt, ep_pqueue, pt);
	eventpoll_item *epi = epq->epi;
	if (unlikely(!epi))
		return;
	eventpoll_wait_hook *pwq = (eventpoll_wait_hook *)kmem_cache_alloc(pwq_cache, GFP_KERNEL);
	if (unlikely(!pwq)) {
		epq->epi = nullptr;
		return;
	}
	init_waitqueue_func_entry(&pwq->wait, ep_poll_callback);
	pwq->whead = whead;
	pwq->base = epi;
	if (epi->event.events & EPW_EXCLUSIVE)
		add_wait_queue_exclusive(whead, &pwq->wait);
	else
		add_wait_queue(whead, &pwq->wait);
	pwq->next = epi->pwqlist;
	epi->pwqlist = pwq;
}

static void ep_remove_wait_queue(eventpoll_wait_hook *pwq)
{
	rcu_read_lock();
	waitqueue_head *whead = smp_load_acquire(&pwq->whead);
	if (whead)
		remove_wait_queue(whead, &pwq->wait);
	rcu_read_unlock();
}

static void ep_unregister_pollwait(eventpoll *ep, eventpoll_item *epi)
{
	(void)ep;
	eventpoll_wait_hook *pwq;
	while ((pwq = epi->pwqlist) != nullptr) {
		epi->pwqlist = pwq->next;
		ep_remove_wait_queue(pwq);
		kmem_cache_free(pwq_cache, pwq);
	}
}

// ---- Scans ----------------------------------------------------------------------

static void ep_start_scan(eventpoll *ep, list_head *txlist)
{
	spin_lock_irq(&ep->lock);
	list_splice_init(&ep->rdllist, txlist);
	WRITE_ONCE(ep->ovflist, (eventpoll_item *)nullptr);
	spin_unlock_irq(&ep->lock);
}

static void ep_done_scan(eventpoll *ep, list_head *txlist)
{
	spin_lock_irq(&ep->lock);
	// Items that became ready during the scan, newest first: adding each
	// at the head restores their arrival order.
	eventpoll_item *epi, *nepi;
	for (nepi = READ_ONCE(ep->ovflist); (epi = nepi) != nullptr; nepi = epi->next, epi->next = EP_UNACTIVE_PTR) {
		if (!ep_is_linked(&epi->rdllink))
			list_add(&epi->rdllink, &ep->rdllist);
	}
	WRITE_ONCE(ep->ovflist, EP_UNACTIVE_PTR);
	list_splice_init(txlist, &ep->rdllist);
	if (!list_empty(&ep->rdllist) && waitqueue_active(&ep->wq))
		__wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
	spin_unlock_irq(&ep->lock);
}

static poll_mask_t __ep_eventpoll_poll(file *filp, poll_wait_table *wait, int depth);

// The item's requested events that are ready now; registers through pt.
static poll_mask_t ep_item_poll(eventpoll_item *epi, poll_wait_table *pt, int depth)
{
	file *f = epi->ffd_file;
	if (!get_file_rcu(f))
		return 0;
	pt->key = epi->event.events;
	poll_mask_t res;
	if (!is_file_epoll(f))
		res = vfs_poll(f, pt);
	else
		res = __ep_eventpoll_poll(f, pt, depth);
	fput(f);
	return res & epi->event.events;
}

static poll_mask_t __ep_eventpoll_poll(file *filp, poll_wait_table *wait, int depth)
{
	eventpoll *ep = (eventpoll *)filp->private_data;
	list_head txlist = LIST_HEAD_INIT(txlist);
	poll_wait_table pt;
	poll_mask_t res = 0;
	init_poll_funcptr(&pt, nullptr);

	poll_wait(filp, &ep->poll_wait, wait);
	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	eventpoll_item *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		if (ep_item_poll(epi, &pt, depth + 1)) {
			res = POLLIN | POLLRDNORM;
			break;
		}
		// Nothing there after all: the item leaves the ready list until
		// its next wake-up.
		list_del_init(&epi->rdllink);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

static unsigned int ep_eventpoll_poll(file *filp, poll_wait_table *wait)
{
	return __ep_eventpoll_poll(filp, wait, 0);
}

// ---- The tree -----------------------------------------------------------------

static int ep_cmp_ffd(const file *f1, int fd1, const file *f2, int fd2)
{
	if (f1 != f2)
		return f1 > f2 ? 1 : -1;
	return fd1 - fd2;
}

static void ep_rbtree_insert(eventpoll *ep, eventpoll_item *epi)
{
	rbtree_node **p = &ep->rbr.rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*p) {
		parent = *p;
		eventpoll_item *epic = rb_entry(parent, eventpoll_item, rbn);
		if (ep_cmp_ffd(epi->ffd_file, epi->ffd_fd, epic->ffd_file, epic->ffd_fd) > 0) {
			p = &parent->rb_right;
			leftmost = false;
		} else {
			p = &parent->rb_left;
		}
	}
	rb_link_node(&epi->rbn, parent, p);
	rb_insert_color_cached(&epi->rbn, &ep->rbr, leftmost);
}

static eventpoll_item *ep_find(eventpoll *ep, const file *f, int fd)
{
	rbtree_node *rbp = ep->rbr.rb_root.rb_node;
	while (rbp) {
		eventpoll_item *epi = rb_entry(rbp, eventpoll_item, rbn);
		int kcmp = ep_cmp_ffd(f, fd, epi->ffd_file, epi->ffd_fd);
		if (kcmp > 0)
			rbp = rbp->rb_right;
		else if (kcmp < 0)
			rbp = rbp->rb_left;
		else
			return epi;
	}
	return nullptr;
}

// ---- Removal ----------------------------------------------------------------------

static void epi_free_rcu(rcu_head *head)
{
	kmem_cache_free(epi_cache, container_of(head, eventpoll_item, rcu));
}

static eventpoll_file_head *ep_file_head(list_head *links)
{
	return container_of(links, eventpoll_file_head, items);
}

// Steps shared by both removal paths, after the hooks are gone: out of the
// file's list, the tree and the ready list. True when that dropped the
// instance's last reference.
static bool ep_remove_item(eventpoll *ep, eventpoll_item *epi)
{
	file *f = epi->ffd_file;
	eventpoll_file_head *to_free = nullptr;

	spin_lock(&f->state_lock);
	list_head *head = (list_head *)f->epoll_links;
	list_del_rcu(&epi->fllink);
	if (head && list_empty(head)) {
		WRITE_ONCE(f->epoll_links, nullptr);
		if (!is_file_epoll(f)) {
			eventpoll_file_head *v = ep_file_head(head);
			if (!v->next)
				to_free = v;
		}
	}
	spin_unlock(&f->state_lock);
	if (to_free)
		kmem_cache_free(ephead_cache, to_free);

	rb_erase_cached(&epi->rbn, &ep->rbr);
	spin_lock_irq(&ep->lock);
	if (ep_is_linked(&epi->rdllink))
		list_del_init(&epi->rdllink);
	spin_unlock_irq(&ep->lock);
	// stand-in(kernel/power): the item's wake-up source would be
	// unregistered here once wake-up sources exist.
	call_rcu(&epi->rcu, epi_free_rcu);
	percpu_counter_dec(&ep->user->epoll_watches);
	return ep_refcount_dec_and_test(ep);
}

// Removal with the instance's mutex held, racing with the file's release:
// an item the release is taking is left to it.
static void ep_remove_safe(eventpoll *ep, eventpoll_item *epi)
{
	ep_unregister_pollwait(ep, epi);
	if (READ_ONCE(epi->dying))
		return;
	file *f = epi->ffd_file;
	if (!get_file_rcu(f))
		return;
	// The caller holds its own reference on the instance.
	WARN_ON_ONCE(ep_remove_item(ep, epi));
	fput(f);
}

void eventpoll_release_file(file *f)
{
	for (;;) {
		spin_lock(&f->state_lock);
		list_head *head = (list_head *)f->epoll_links;
		if (!head || list_empty(head)) {
			spin_unlock(&f->state_lock);
			break;
		}
		eventpoll_item *epi = list_first_entry(head, eventpoll_item, fllink);
		WRITE_ONCE(epi->dying, true);
		spin_unlock(&f->state_lock);

		eventpoll *ep = epi->ep;
		mutex_lock(&ep->mtx);
		ep_unregister_pollwait(ep, epi);
		bool dispose = ep_remove_item(ep, epi);
		mutex_unlock(&ep->mtx);
		if (dispose)
			ep_free(ep);
	}
}

static void ep_clear_and_put(eventpoll *ep)
{
	if (waitqueue_active(&ep->poll_wait))
		ep_poll_safewake(ep, 0);

	mutex_lock(&ep->mtx);
	// Unhook everything first, so that no callback runs while the items
	// go away.
	for (rbtree_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		ep_unregister_pollwait(ep, rb_entry(rbp, eventpoll_item, rbn));
		cond_resched();
	}
	rbtree_node *next;
	for (rbtree_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = next) {
		next = rb_next(rbp);
		ep_remove_safe(ep, rb_entry(rbp, eventpoll_item, rbn));
		cond_resched();
	}
	bool dispose = ep_refcount_dec_and_test(ep);
	mutex_unlock(&ep->mtx);
	if (dispose)
		ep_free(ep);
}

static int ep_eventpoll_release(inode *ino, file *filp)
{
	(void)ino;
	eventpoll *ep = (eventpoll *)filp->private_data;
	if (ep)
		ep_clear_and_put(ep);
	return 0;
}

static void ep_show_fdinfo(seq_file *m, file *f)
{
	eventpoll *ep = (eventpoll *)f->private_data;
	mutex_lock(&ep->mtx);
	for (rbtree_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		eventpoll_item *epi = rb_entry(rbp, eventpoll_item, rbn);
		inode *ino = epi->ffd_file->inode;
		seq_printf(m, "tfd: %8d events: %8x data: %16llx  pos:%lli ino:%lx sdev:%x\n", epi->ffd_fd,
			   epi->event.events, (unsigned long long)epi->event.data,
			   (long long)epi->ffd_file->position, ino ? ino->ino : 0ul,
			   ino && ino->sb ? ino->sb->s_dev_number : 0u);
		if (seq_has_overflowed(m))
			break;
	}
	mutex_unlock(&ep->mtx);
}

// ---- Loop and path checks -----------------------------------------------------

static int path_count_inc(int nests)
{
	// Depth 0 (the file itself) is always allowed.
	if (nests == 0)
		return 0;
	if (++path_count[nests] > path_limits[nests])
		return -1;
	return 0;
}

static int reverse_path_check_proc(list_head *refs, int depth)
{
	if (depth > EPW_MAX_NESTS)
		return -1;
	int error = 0;
	eventpoll_item *epi;
	list_for_each_entry(epi, refs, fllink) {
		list_head *refs2 = &epi->ep->refs;
		if (list_empty(refs2))
			error = path_count_inc(depth);
		else
			error = reverse_path_check_proc(refs2, depth + 1);
		if (error)
			break;
	}
	return error;
}

// Whether every file on the path-check list stays within the limits on
// wake-up paths of each length.
static int reverse_path_check(void)
{
	for (eventpoll_file_head *p = tfile_check_list; p != (eventpoll_file_head *)EP_UNACTIVE_PTR; p = p->next) {
		for (int &c : path_count)
			c = 0;
		rcu_read_lock();
		int error = reverse_path_check_proc(&p->items, 0);
		rcu_read_unlock();
		if (error)
			return error;
	}
	return 0;
}

static void list_file(file *f)
{
	if (is_file_epoll(f))
		return;
	eventpoll_file_head *head = ep_file_head((list_head *)f->epoll_links);
	if (!head->next) {
		head->next = tfile_check_list;
		tfile_check_list = head;
	}
}

static void clear_tfile_check_list(void)
{
	while (tfile_check_list != (eventpoll_file_head *)EP_UNACTIVE_PTR) {
		eventpoll_file_head *head = tfile_check_list;
		tfile_check_list = head->next;
		file *f = nullptr;
		if (!list_empty(&head->items))
			f = list_first_entry(&head->items, eventpoll_item, fllink)->ffd_file;
		if (f)
			spin_lock(&f->state_lock);
		head->next = nullptr;
		bool empty = list_empty(&head->items);
		if (f)
			spin_unlock(&f->state_lock);
		if (empty)
			kmem_cache_free(ephead_cache, head);
	}
}

static int ep_loop_check_proc(eventpoll *ep, int depth)
{
	if (ep->gen == loop_check_gen)
		return ep->loop_check_depth;
	int result = 0;
	mutex_lock(&ep->mtx);
	ep->gen = loop_check_gen;
	for (rbtree_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		eventpoll_item *epi = rb_entry(rbp, eventpoll_item, rbn);
		if (is_file_epoll(epi->ffd_file)) {
			eventpoll *ep_tovisit = (eventpoll *)epi->ffd_file->private_data;
			if (ep_tovisit == inserting_into || depth > EPW_MAX_NESTS) {
				result = EPW_MAX_NESTS + 1;
			} else {
				int d = ep_loop_check_proc(ep_tovisit, depth + 1) + 1;
				result = d > result ? d : result;
			}
			if (result > EPW_MAX_NESTS)
				break;
		} else {
			// A plain file below: its wake-up paths are checked after
			// the insertion.
			list_file(epi->ffd_file);
		}
	}
	ep->loop_check_depth = result;
	mutex_unlock(&ep->mtx);
	return result;
}

static int ep_get_upwards_depth_proc(eventpoll *ep, int depth)
{
	if (ep->gen == loop_check_gen)
		return ep->loop_check_depth;
	int result = 0;
	eventpoll_item *epi;
	list_for_each_entry(epi, &ep->refs, fllink) {
		int d = ep_get_upwards_depth_proc(epi->ep, depth + 1) + 1;
		result = d > result ? d : result;
	}
	ep->gen = loop_check_gen;
	ep->loop_check_depth = result;
	return result;
}

// Whether adding instance to into ep keeps every chain within the depth
// limit and closes no cycle.
static int ep_loop_check(eventpoll *ep, eventpoll *to)
{
	inserting_into = ep;
	int depth = ep_loop_check_proc(to, 0);
	if (depth > EPW_MAX_NESTS)
		return -1;
	rcu_read_lock();
	int upwards_depth = ep_get_upwards_depth_proc(ep, 0);
	rcu_read_unlock();
	return depth + 1 + upwards_depth > EPW_MAX_NESTS ? -1 : 0;
}

// ---- Insert and modify ------------------------------------------------------------

static int attach_epitem(file *f, eventpoll_item *epi)
{
	eventpoll_file_head *to_free = nullptr;
	list_head *head;
	if (is_file_epoll(f)) {
		head = &((eventpoll *)f->private_data)->refs;
	} else if (!READ_ONCE(f->epoll_links)) {
		to_free = (eventpoll_file_head *)kmem_cache_alloc(ephead_cache, GFP_KERNEL);
		if (!to_free)
			return -ENOMEM;
		INIT_LIST_HEAD(&to_free->items);
		to_free->next = nullptr;
		head = &to_free->items;
	} else {
		head = nullptr;
	}
	spin_lock(&f->state_lock);
	if (f->epoll_links) {
		head = (list_head *)f->epoll_links;
	} else {
		WRITE_ONCE(f->epoll_links, head);
		to_free = nullptr;
	}
	list_add_rcu(&epi->fllink, head);
	spin_unlock(&f->state_lock);
	if (to_free)
		kmem_cache_free(ephead_cache, to_free);
	return 0;
}

// Queues a ready item unless it is queued already, and wakes a waiter.
static void ep_queue_ready(eventpoll *ep, eventpoll_item *epi)
{
	bool pwake = false;
	spin_lock_irq(&ep->lock);
	if (!ep_is_linked(&epi->rdllink)) {
		list_add_tail(&epi->rdllink, &ep->rdllist);
		if (waitqueue_active(&ep->wq))
			__wake_up(&ep->wq, TASK_NORMAL, 1, nullptr);
		if (waitqueue_active(&ep->poll_wait))
			pwake = true;
	}
	spin_unlock_irq(&ep->lock);
	if (pwake)
		ep_poll_safewake(ep, 0);
}

static int ep_insert(eventpoll *ep, const epoll_event *event, file *tfile, int fd, bool full_check)
{
	if (percpu_counter_compare(&ep->user->epoll_watches, (s64)max_user_watches) >= 0)
		return -ENOSPC;
	percpu_counter_inc(&ep->user->epoll_watches);

	eventpoll_item *epi = (eventpoll_item *)kmem_cache_zalloc(epi_cache, GFP_KERNEL);
	if (!epi) {
		percpu_counter_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&epi->rdllink);
	epi->ep = ep;
	epi->ffd_file = tfile;
	epi->ffd_fd = fd;
	epi->event = *event;
	epi->next = EP_UNACTIVE_PTR;

	eventpoll *tep = is_file_epoll(tfile) ? (eventpoll *)tfile->private_data : nullptr;
	if (tep)
		mutex_lock(&tep->mtx);
	if (attach_epitem(tfile, epi)) {
		if (tep)
			mutex_unlock(&tep->mtx);
		kmem_cache_free(epi_cache, epi);
		percpu_counter_dec(&ep->user->epoll_watches);
		return -ENOMEM;
	}
	if (full_check && !tep)
		list_file(tfile);
	ep_rbtree_insert(ep, epi);
	if (tep)
		mutex_unlock(&tep->mtx);
	// The item holds a reference on its instance.
	ep_get(ep);

	if (full_check && reverse_path_check()) {
		ep_remove_safe(ep, epi);
		return -EINVAL;
	}
	// stand-in(kernel/power): EPW_WAKEUP items would hold wake-up sources
	// ("eventpoll" and one per item) once they exist.

	ep_pqueue epq;
	epq.epi = epi;
	init_poll_funcptr(&epq.pt, ep_ptable_queue_proc);
	poll_mask_t revents = ep_item_poll(epi, &epq.pt, 1);
	if (unlikely(!epq.epi)) {
		ep_remove_safe(ep, epi);
		return -ENOMEM;
	}
	if (revents)
		ep_queue_ready(ep, epi);
	return 0;
}

static int ep_modify(eventpoll *ep, eventpoll_item *epi, const epoll_event *event)
{
	poll_wait_table pt;
	init_poll_funcptr(&pt, nullptr);
	epi->event.events = event->events;
	epi->event.data = event->data;
	// The new events must be visible to the callback before the poll
	// below samples the file: otherwise a wake-up in between is lost.
	smp_mb();
	if (ep_item_poll(epi, &pt, 1))
		ep_queue_ready(ep, epi);
	return 0;
}

// ---- Transfer and waiting ---------------------------------------------------------

static int ep_send_events(eventpoll *ep, char __user *events, int maxevents)
{
	if (fatal_signal_pending(current))
		return -EINTR;
	list_head txlist = LIST_HEAD_INIT(txlist);
	poll_wait_table pt;
	init_poll_funcptr(&pt, nullptr);
	int res = 0;

	mutex_lock(&ep->mtx);
	ep_start_scan(ep, &txlist);
	eventpoll_item *epi, *tmp;
	list_for_each_entry_safe(epi, tmp, &txlist, rdllink) {
		if (res >= maxevents)
			break;
		list_del_init(&epi->rdllink);
		poll_mask_t revents = ep_item_poll(epi, &pt, 1);
		if (!revents)
			continue;
		epoll_event out = {revents, epi->event.data};
		if (copy_to_user(events + (size_t)res * sizeof(epoll_event), &out, sizeof(out))) {
			list_add(&epi->rdllink, &txlist);
			if (!res)
				res = -EFAULT;
			break;
		}
		res++;
		if (epi->event.events & EPW_ONESHOT)
			epi->event.events &= EP_PRIVATE_BITS;
		else if (!(epi->event.events & EPW_EDGE))
			// Level-triggered: checked again at the next wait, behind
			// the others so that one busy file starves nobody. The
			// callback does not touch the ready list during a scan.
			list_add_tail(&epi->rdllink, &ep->rdllist);
	}
	ep_done_scan(ep, &txlist);
	mutex_unlock(&ep->mtx);
	return res;
}

// The wait entry of an epoll_wait caller: wakes the task and always
// leaves the queue, so one readiness wakes one waiter.
static int ep_autoremove_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key)
{
	int ret = default_wake_function(wq_entry, mode, sync, key);
	list_del_init(&wq_entry->entry);
	return ret;
}

// Adds an exclusive waiter at the head of ep->wq, behind any priority
// entries: the most recent waiter is woken first.
static void ep_add_waiter(eventpoll *ep, wait_entry *w)
{
	spin_lock(&ep->wq.lock);
	list_head *head = &ep->wq.head;
	wait_entry *wq;
	list_for_each_entry(wq, &ep->wq.head, entry) {
		if (!(wq->flags & WQ_FLAG_PRIORITY))
			break;
		head = &wq->entry;
	}
	list_add(&w->entry, head);
	spin_unlock(&ep->wq.lock);
}

static int ep_poll(eventpoll *ep, char __user *events, int maxevents, timespec64 *timeout)
{
	bool timed_out = false;
	u64 slack = 0;
	ktime_t expires, *to = nullptr;

	if (timeout && (timeout->tv_sec | timeout->tv_nsec)) {
		slack = select_estimate_accuracy(timeout);
		to = &expires;
		*to = timespec64_to_ktime(*timeout);
	} else if (timeout) {
		// A zero time-out: one attempt, no sleep.
		timed_out = true;
	}

	bool eavail = ep_events_available(ep);
	for (;;) {
		if (eavail) {
			int res = ep_send_events(ep, events, maxevents);
			if (res)
				return res;
		}
		if (timed_out)
			return 0;
		// stand-in(net/core): busy polling of a socket's device queue
		// comes with network devices; no item records a queue id yet.
		if (signal_pending(current))
			return -EINTR;

		wait_entry w;
		init_wait_entry(&w, WQ_FLAG_EXCLUSIVE);
		w.func = ep_autoremove_wake_function;
		w.private_data = current;

		spin_lock_irq(&ep->lock);
		// Set the state before testing, so that a callback after the
		// test wakes this task.
		set_current_state(TASK_INTERRUPTIBLE);
		eavail = ep_events_available(ep);
		if (!eavail)
			ep_add_waiter(ep, &w);
		spin_unlock_irq(&ep->lock);

		if (!eavail)
			timed_out = !schedule_hrtimeout_range(to, slack, HRTIMER_MODE_ABS);
		__set_current_state(TASK_RUNNING);

		// Woken or not, look again; after a time-out, only a wake-up
		// that unlinked the entry means there are events.
		eavail = true;
		if (!list_empty(&w.entry)) {
			spin_lock_irq(&ep->lock);
			spin_lock(&ep->wq.lock);
			if (timed_out)
				eavail = list_empty(&w.entry);
			list_del_init(&w.entry);
			spin_unlock(&ep->wq.lock);
			spin_unlock_irq(&ep->lock);
		}
	}
}

// ---- System calls --------------------------------------------------------------------

static int do_epoll_create(int flags)
{
	if ((unsigned int)flags & ~O_CLOEXEC)
		return -EINVAL;
	eventpoll *ep = nullptr;
	int error = ep_alloc(&ep);
	if (error < 0)
		return error;
	int fd = get_unused_fd_flags(O_RDWR | ((unsigned int)flags & O_CLOEXEC));
	if (fd < 0) {
		error = fd;
		goto out_free_ep;
	}
	{
		file *f = anon_inode_getfile("[eventpoll]", &eventpoll_fops_table, ep,
					     (int)(O_RDWR | ((unsigned int)flags & O_CLOEXEC)));
		if (IS_ERR(f)) {
			error = (int)PTR_ERR(f);
			put_unused_fd((unsigned int)fd);
			goto out_free_ep;
		}
		ep->file = f;
		fd_install((unsigned int)fd, f);
	}
	return fd;
out_free_ep:
	ep_clear_and_put(ep);
	return error;
}

long __ia32_sys_epoll_create1(entry_register_frame *regs)
{
	return do_epoll_create((int)regs->bx);
}

long __ia32_sys_epoll_create(entry_register_frame *regs)
{
	if ((int)regs->bx <= 0)
		return -EINVAL;
	return do_epoll_create(0);
}

static bool ep_op_has_event(int op)
{
	return op != EPW_CTL_DEL;
}

static int epoll_mutex_lock(mutex *mtx, bool nonblock)
{
	if (!nonblock) {
		mutex_lock(mtx);
		return 0;
	}
	return mutex_trylock(mtx) ? 0 : -EAGAIN;
}

int do_epoll_ctl(int epfd, int op, int fd, epoll_event *epds, bool nonblock)
{
	int error = -EBADF;
	bool full_check = false;
	fd_ref f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		return -EBADF;
	fd_ref tf = fdget((unsigned int)fd);
	eventpoll *ep;
	eventpoll_item *epi;
	file *tfile;
	if (fd_empty(tf))
		goto error_fput;
	tfile = fd_file(tf);

	error = -EPERM;
	if (!tfile->ops || !tfile->ops->poll)
		goto error_tgt_fput;

	// Holding the system awake needs the privilege; without it the flag
	// is dropped quietly.
	if (ep_op_has_event(op) && (epds->events & EPW_WAKEUP) && !capable(CAP_BLOCK_SUSPEND))
		epds->events &= ~EPW_WAKEUP;

	error = -EINVAL;
	if (fd_file(f) == tfile || !is_file_epoll(fd_file(f)))
		goto error_tgt_fput;
	if (ep_op_has_event(op) && (epds->events & EPW_EXCLUSIVE)) {
		if (op == EPW_CTL_MOD)
			goto error_tgt_fput;
		if (op == EPW_CTL_ADD && (is_file_epoll(tfile) || (epds->events & ~EPW_EXCLUSIVE_OK_BITS)))
			goto error_tgt_fput;
	}

	ep = (eventpoll *)fd_file(f)->private_data;
	error = epoll_mutex_lock(&ep->mtx, nonblock);
	if (error)
		goto error_tgt_fput;
	if (op == EPW_CTL_ADD) {
		// Nesting is possible: serialise with every other such addition
		// and run the loop and path checks.
		if (READ_ONCE(fd_file(f)->epoll_links) || ep->gen == loop_check_gen || is_file_epoll(tfile)) {
			mutex_unlock(&ep->mtx);
			error = epoll_mutex_lock(&epnested_mutex, nonblock);
			if (error)
				goto error_tgt_fput;
			loop_check_gen++;
			full_check = true;
			if (is_file_epoll(tfile)) {
				error = -ELOOP;
				if (ep_loop_check(ep, (eventpoll *)tfile->private_data))
					goto error_tgt_fput;
			}
			error = epoll_mutex_lock(&ep->mtx, nonblock);
			if (error)
				goto error_tgt_fput;
		}
	}

	epi = ep_find(ep, tfile, fd);
	error = -EINVAL;
	switch (op) {
	case EPW_CTL_ADD:
		if (!epi) {
			epds->events |= POLLERR | POLLHUP;
			error = ep_insert(ep, epds, tfile, fd, full_check);
		} else {
			error = -EEXIST;
		}
		break;
	case EPW_CTL_DEL:
		if (epi) {
			ep_remove_safe(ep, epi);
			error = 0;
		} else {
			error = -ENOENT;
		}
		break;
	case EPW_CTL_MOD:
		if (epi) {
			if (!(epi->event.events & EPW_EXCLUSIVE)) {
				epds->events |= POLLERR | POLLHUP;
				error = ep_modify(ep, epi, epds);
			}
		} else {
			error = -ENOENT;
		}
		break;
	}
	mutex_unlock(&ep->mtx);

error_tgt_fput:
	if (full_check) {
		clear_tfile_check_list();
		loop_check_gen++;
		mutex_unlock(&epnested_mutex);
	}
	fdput(tf);
error_fput:
	fdput(f);
	return error;
}

long __ia32_sys_epoll_ctl(entry_register_frame *regs)
{
	int op = (int)regs->cx;
	epoll_event epds = {0, 0};
	if (ep_op_has_event(op) && copy_from_user(&epds, (const void __user *)regs->si, sizeof(epds)))
		return -EFAULT;
	return do_epoll_ctl((int)regs->bx, op, (int)regs->dx, &epds, false);
}

static int do_epoll_wait(int epfd, char __user *events, int maxevents, timespec64 *to)
{
	if (maxevents <= 0 || maxevents > EP_MAX_EVENTS)
		return -EINVAL;
	if (!access_ok(events, (unsigned long)maxevents * sizeof(epoll_event)))
		return -EFAULT;
	fd_ref f = fdget((unsigned int)epfd);
	if (fd_empty(f))
		return -EBADF;
	int error = -EINVAL;
	if (is_file_epoll(fd_file(f)))
		error = ep_poll((eventpoll *)fd_file(f)->private_data, events, maxevents, to);
	fdput(f);
	return error;
}

// A millisecond time-out as a deadline: null for ever, zero for at once.
static timespec64 *ep_timeout_to_timespec(timespec64 *to, long ms)
{
	if (ms < 0)
		return nullptr;
	if (!ms) {
		*to = {0, 0};
		return to;
	}
	timespec64 rel = {ms / MSEC_PER_SEC, NSEC_PER_MSEC * (ms % MSEC_PER_SEC)};
	*to = timespec64_add_safe(ns_to_timespec64(ktime_get()), rel);
	return to;
}

long __ia32_sys_epoll_wait(entry_register_frame *regs)
{
	timespec64 to;
	return do_epoll_wait((int)regs->bx, (char __user *)regs->cx, (int)regs->dx,
			     ep_timeout_to_timespec(&to, (long)regs->si));
}

static int do_epoll_pwait(int epfd, char __user *events, int maxevents, timespec64 *to,
			  const void __user *sigmask, size_t sigsetsize)
{
	int error = set_user_sigmask(sigmask, sigsetsize);
	if (error)
		return error;
	error = do_epoll_wait(epfd, events, maxevents, to);
	restore_saved_sigmask_unless(error == -EINTR);
	return error;
}

long __ia32_sys_epoll_pwait(entry_register_frame *regs)
{
	timespec64 to;
	return do_epoll_pwait((int)regs->bx, (char __user *)regs->cx, (int)regs->dx,
			      ep_timeout_to_timespec(&to, (long)regs->si), (const void __user *)regs->di,
			      (size_t)regs->bp);
}

long __ia32_sys_epoll_pwait2(entry_register_frame *regs)
{
	timespec64 ts, *to = nullptr;
	if (regs->si) {
		if (get_timespec64(&ts, (const __kernel_timespec __user *)regs->si))
			return -EFAULT;
		to = &ts;
		if (poll_select_set_timeout(to, ts.tv_sec, ts.tv_nsec))
			return -EINVAL;
	}
	return do_epoll_pwait((int)regs->bx, (char __user *)regs->cx, (int)regs->dx, to,
			      (const void __user *)regs->di, (size_t)regs->bp);
}

file *get_epoll_tfile_raw_ptr(file *f, int tfd, unsigned long toff)
{
	if (!is_file_epoll(f))
		return (file *)ERR_PTR(-EINVAL);
	eventpoll *ep = (eventpoll *)f->private_data;
	file *found = (file *)ERR_PTR(-ENOENT);
	mutex_lock(&ep->mtx);
	for (rbtree_node *rbp = rb_first_cached(&ep->rbr); rbp; rbp = rb_next(rbp)) {
		eventpoll_item *epi = rb_entry(rbp, eventpoll_item, rbn);
		if (epi->ffd_fd != tfd)
			continue;
		if (!toff) {
			found = epi->ffd_file;
			break;
		}
		toff--;
	}
	mutex_unlock(&ep->mtx);
	return found;
}

// ---- Start-up ----------------------------------------------------------------------------

static unsigned long max_user_watches_max = 0x7FFFFFFF;

static const sysctl_entry epoll_sysctls[] = {
	{
		.name = "max_user_watches",
		.data = &max_user_watches,
		.max_length = sizeof(max_user_watches),
		.mode = 0644,
		.entry_type = 0,
		.handler = proc_doulongvec_minmax,
		.poll_record = nullptr,
		.extra1 = SYSCTL_LONG_ZERO,
		.extra2 = &max_user_watches_max,
	},
};

// What one watch costs: an item and one hook, rounded.
#define EP_ITEM_COST 100

static int eventpoll_init(void)
{
	unsigned long low_pages = totalram_pages() - totalhigh_pages();
	// 4% of low memory may go to watches.
	max_user_watches = ((low_pages / 25) * 4096) / EP_ITEM_COST;
	epi_cache = kmem_cache_create("eventpoll_epi", sizeof(eventpoll_item), 0,
				      SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	pwq_cache = kmem_cache_create("eventpoll_pwq", sizeof(eventpoll_wait_hook), 0, SLAB_PANIC | SLAB_ACCOUNT,
				      nullptr);
	ephead_cache = kmem_cache_create("ep_head", sizeof(eventpoll_file_head), 0, SLAB_PANIC | SLAB_ACCOUNT,
					 nullptr);
	register_sysctl_init("fs/epoll", epoll_sysctls);
	return 0;
}
fs_initcall(eventpoll_init);
