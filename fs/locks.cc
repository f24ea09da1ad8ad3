// Advisory file locks: POSIX and OFD byte-range locks with merging and
// splitting, flock locks, the tree of blocked requests, POSIX deadlock
// detection, removal on close and the /proc/locks and fdinfo listings.
#include <omvek/sysctl.h>
#include <omvek/proc_fs.h>
#include <omvek/atomic.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/filelock.h>
#include <omvek/fs.h>
#include <omvek/pid.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/percpu-rwsem.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>

namespace {

kmem_cache *flctx_cache;
kmem_cache *filelock_cache;

// Every change of a context reads it; the /proc/locks walk writes it.
percpu_rw_semaphore locks_rwsem;

// Held locks, one list per CPU that inserted them.
struct file_lock_list_struct {
	spinlock_t lock;
	hlist_head hlist;
};
DEFINE_PER_CPU(file_lock_list_struct, file_lock_list);

// All blocker/waiters links and the blocked-owner hash.
DEFINE_SPINLOCK(blocked_lock);
constexpr unsigned int BLOCKED_HASH_BITS = 7;
hlist_head blocked_owner_hash[1u << BLOCKED_HASH_BITS];

constexpr int MAX_DEADLK_ITERATIONS = 10;

unsigned int owner_hash(const void *owner)
{
	return ((u32)(unsigned long)owner * 0x61c88647u) >> (32 - BLOCKED_HASH_BITS);
}

void init_lock_fields(file_lock *fl)
{
	INIT_HLIST_NODE(&fl->global_link);
	INIT_LIST_HEAD(&fl->ctx_link);
	INIT_LIST_HEAD(&fl->waiters);
	INIT_LIST_HEAD(&fl->waiter_link);
	init_waitqueue_head(&fl->fl_wait);
}

// The inode's context, created on the first request that is not an unlock.
file_lock_ctx *locks_get_lock_context(inode *ino, int type)
{
	file_lock_ctx *ctx = locks_inode_context(ino);
	if (likely(ctx) || type == F_UNLCK)
		return ctx;
	file_lock_ctx *nctx = (file_lock_ctx *)kmem_cache_alloc(flctx_cache, GFP_KERNEL);
	if (!nctx)
		return nullptr;
	spin_lock_init(&nctx->ctx_lock);
	INIT_LIST_HEAD(&nctx->flock_list);
	INIT_LIST_HEAD(&nctx->posix_list);
	INIT_LIST_HEAD(&nctx->lease_list);
	file_lock_ctx *old = cmpxchg(&ino->lock_context, (file_lock_ctx *)nullptr, nctx);
	if (old) {
		kmem_cache_free(flctx_cache, nctx);
		return old;
	}
	return nctx;
}

void locks_dispose_list(list_head *dispose)
{
	while (!list_empty(dispose)) {
		file_lock *fl = list_first_entry(dispose, file_lock, ctx_link);
		list_del_init(&fl->ctx_link);
		locks_free_lock(fl);
	}
}

// ---- Global lists ----

void locks_insert_global_locks(file_lock *fl)
{
	int cpu = smp_processor_id();
	file_lock_list_struct *fll = &per_cpu(file_lock_list, cpu);
	spin_lock(&fll->lock);
	fl->link_cpu = cpu;
	hlist_add_head(&fl->global_link, &fll->hlist);
	spin_unlock(&fll->lock);
}

void locks_delete_global_locks(file_lock *fl)
{
	if (hlist_unhashed(&fl->global_link))
		return;
	file_lock_list_struct *fll = &per_cpu(file_lock_list, fl->link_cpu);
	spin_lock(&fll->lock);
	hlist_del_init(&fl->global_link);
	spin_unlock(&fll->lock);
}

void locks_insert_global_blocked(file_lock *waiter)
{
	hlist_add_head(&waiter->global_link, &blocked_owner_hash[owner_hash(waiter->lock_owner)]);
}

void locks_delete_global_blocked(file_lock *waiter)
{
	hlist_del_init(&waiter->global_link);
}

// ---- The blocking tree ----

// Unlinks a waiter from its blocker; blocked_lock held.
void __locks_delete_block(file_lock *waiter)
{
	locks_delete_global_blocked(waiter);
	list_del_init(&waiter->waiter_link);
}

void __locks_wake_up_blocks(file_lock *blocker)
{
	while (!list_empty(&blocker->waiters)) {
		file_lock *waiter = list_first_entry(&blocker->waiters, file_lock, waiter_link);
		__locks_delete_block(waiter);
		if (waiter->manager_ops && waiter->manager_ops->notify)
			waiter->manager_ops->notify(waiter);
		else
			wake_up(&waiter->fl_wait);
		// After this store the waiter may be freed by its owner.
		smp_store_release(&waiter->blocker, (file_lock *)nullptr);
	}
}

using conflict_fn = bool (*)(const file_lock *, const file_lock *);

// Queues waiter behind blocker, or behind the deepest of blocker's waiters
// that the waiter conflicts with, so that a wake-up lets through only
// requests that can make progress.
void __locks_insert_block(file_lock *blocker, file_lock *waiter, conflict_fn conflict)
{
	file_lock *fl;
new_blocker:
	list_for_each_entry(fl, &blocker->waiters, waiter_link) {
		if (conflict(fl, waiter)) {
			blocker = fl;
			goto new_blocker;
		}
	}
	waiter->blocker = blocker;
	list_add_tail(&waiter->waiter_link, &blocker->waiters);
	if ((blocker->lock_flags & (FLK_POSIX | FLK_OFD)) == FLK_POSIX)
		locks_insert_global_blocked(waiter);
	// Requests that waited behind waiter may not conflict with blocker.
	__locks_wake_up_blocks(waiter);
}

void locks_insert_block(file_lock *blocker, file_lock *waiter, conflict_fn conflict)
{
	spin_lock_guard g(&blocked_lock);
	__locks_insert_block(blocker, waiter, conflict);
}

void locks_wake_up_blocks(file_lock *blocker)
{
	if (list_empty(&blocker->waiters))
		return;
	spin_lock_guard g(&blocked_lock);
	__locks_wake_up_blocks(blocker);
}

void locks_move_blocks(file_lock *nfl, file_lock *fl)
{
	if (list_empty(&fl->waiters))
		return;
	spin_lock_guard g(&blocked_lock);
	list_splice_init(&fl->waiters, &nfl->waiters);
	file_lock *w;
	list_for_each_entry(w, &nfl->waiters, waiter_link)
		w->blocker = nfl;
}

// ---- Context lists ----

void locks_insert_lock_ctx(file_lock *fl, list_head *before)
{
	list_add_tail(&fl->ctx_link, before);
	locks_insert_global_locks(fl);
}

void locks_unlink_lock_ctx(file_lock *fl)
{
	locks_delete_global_locks(fl);
	list_del_init(&fl->ctx_link);
	locks_wake_up_blocks(fl);
}

void locks_delete_lock_ctx(file_lock *fl, list_head *dispose)
{
	locks_unlink_lock_ctx(fl);
	if (dispose)
		list_add(&fl->ctx_link, dispose);
	else
		locks_free_lock(fl);
}

// ---- Conflicts ----

bool locks_overlap(const file_lock *a, const file_lock *b)
{
	return a->range_end >= b->range_start && a->range_start <= b->range_end;
}

bool posix_same_owner(const file_lock *a, const file_lock *b)
{
	return a->lock_owner == b->lock_owner;
}

bool locks_conflict(const file_lock *a, const file_lock *b)
{
	return a->lock_type == F_WRLCK || b->lock_type == F_WRLCK;
}

bool posix_locks_conflict(const file_lock *caller, const file_lock *sys)
{
	if (posix_same_owner(caller, sys))
		return false;
	if (!locks_overlap(caller, sys))
		return false;
	return locks_conflict(caller, sys);
}

bool flock_locks_conflict(const file_lock *caller, const file_lock *sys)
{
	if (caller->lock_file == sys->lock_file)
		return false;
	return locks_conflict(caller, sys);
}

// ---- Deadlock detection ----

// The lock at the top of the chain the owner of block_fl waits in, or null
// when that owner waits for nothing. blocked_lock held.
file_lock *what_owner_is_waiting_for(file_lock *block_fl)
{
	hlist_node *pos;
	hlist_for_each(pos, &blocked_owner_hash[owner_hash(block_fl->lock_owner)]) {
		file_lock *fl = hlist_entry(pos, file_lock, global_link);
		if (posix_same_owner(fl, block_fl)) {
			while (fl->blocker)
				fl = fl->blocker;
			return fl;
		}
	}
	return nullptr;
}

// Whether queueing caller behind block_fl closes a cycle of owners.
// blocked_lock held.
bool posix_locks_deadlock(file_lock *caller, file_lock *block_fl)
{
	int i = 0;
	// OFD owners are open files that any task may use: no cycle of
	// owners says anything about who waits for whom.
	if (lock_is_ofd(caller))
		return false;
	while ((block_fl = what_owner_is_waiting_for(block_fl))) {
		if (i++ > MAX_DEADLK_ITERATIONS)
			return false;
		if (posix_same_owner(caller, block_fl))
			return true;
	}
	return false;
}

// The manager of fl wants it expired before anyone is refused by it.
bool lock_expirable(const file_lock *fl)
{
	return fl->manager_ops && fl->manager_ops->lock_expirable &&
	       fl->manager_ops->lock_expirable(const_cast<file_lock *>(fl));
}

void expire_lock_of(const file_lock *fl)
{
	const lock_manager_ops *ops = fl->manager_ops;
	if (!try_module_get(ops->owner))
		return;
	ops->expire_lock();
	module_put(ops->owner);
}

// Waits while the request sits in the blocking tree.
int wait_while_blocked(file_lock *fl)
{
	return (int)wait_event_interruptible(fl->fl_wait,
					     READ_ONCE(fl->waiter_link.next) == &fl->waiter_link);
}

// The stored pid is the owner's number in the initial namespace; the reader
// sees it as its own namespace numbers it (0 when invisible there).
int locks_translate_pid(const file_lock *fl)
{
	if (lock_is_ofd(fl))
		return -1;
	pid_namespace *ns = task_active_pid_ns(current);
	if (ns == &init_pid_ns)
		return (int)fl->lock_pid;
	rcu_read_lock();
	int vnr = pid_nr_ns(find_pid_ns((int)fl->lock_pid, &init_pid_ns), ns);
	rcu_read_unlock();
	return vnr;
}

} // namespace

// ---- Records ----

void locks_init_lock(file_lock *fl)
{
	memset(fl, 0, sizeof(*fl));
	init_lock_fields(fl);
}

file_lock *locks_alloc_lock(void)
{
	file_lock *fl = (file_lock *)kmem_cache_zalloc(filelock_cache, GFP_KERNEL);
	if (fl)
		init_lock_fields(fl);
	return fl;
}

void locks_release_private(file_lock *fl)
{
	if (fl->lock_ops) {
		if (fl->lock_ops->release_private)
			fl->lock_ops->release_private(fl);
		fl->lock_ops = nullptr;
	}
	if (fl->manager_ops) {
		if (fl->manager_ops->put_owner) {
			fl->manager_ops->put_owner(fl->lock_owner);
			fl->lock_owner = nullptr;
		}
		fl->manager_ops = nullptr;
	}
}

void locks_free_lock(file_lock *fl)
{
	WARN_ON(!list_empty(&fl->waiters));
	WARN_ON(!list_empty(&fl->waiter_link));
	WARN_ON(!list_empty(&fl->ctx_link));
	WARN_ON(!hlist_unhashed(&fl->global_link));
	locks_release_private(fl);
	kmem_cache_free(filelock_cache, fl);
}

void locks_copy_conflock(file_lock *dst, file_lock *src)
{
	dst->lock_owner = src->lock_owner;
	dst->lock_pid = src->lock_pid;
	dst->lock_flags = src->lock_flags;
	dst->lock_type = src->lock_type;
	dst->range_start = src->range_start;
	dst->range_end = src->range_end;
	dst->lock_file = nullptr;
	dst->manager_ops = src->manager_ops;
	if (dst->manager_ops && dst->manager_ops->get_owner)
		dst->lock_owner = dst->manager_ops->get_owner(src->lock_owner);
}

void locks_copy_lock(file_lock *dst, file_lock *src)
{
	WARN_ON_ONCE(dst->lock_ops);
	locks_copy_conflock(dst, src);
	dst->lock_file = src->lock_file;
	dst->lock_ops = src->lock_ops;
	if (dst->lock_ops && dst->lock_ops->copy_lock)
		dst->lock_ops->copy_lock(dst, src);
}

int locks_delete_block(file_lock *waiter)
{
	int status = -ENOENT;
	if (!smp_load_acquire(&waiter->blocker) && list_empty(&waiter->waiters))
		return status;
	spin_lock_guard g(&blocked_lock);
	if (waiter->blocker)
		status = 0;
	__locks_wake_up_blocks(waiter);
	__locks_delete_block(waiter);
	smp_store_release(&waiter->blocker, (file_lock *)nullptr);
	return status;
}

// ---- POSIX locks ----

void posix_test_lock(file *filp, file_lock *fl)
{
	file_lock_ctx *ctx = locks_inode_context(file_inode(filp));
	if (!ctx || list_empty(&ctx->posix_list)) {
		fl->lock_type = F_UNLCK;
		return;
	}
retry:
	file_lock *found = nullptr;
	{
		spin_lock_guard g(&ctx->ctx_lock);
		file_lock *cfl;
		list_for_each_entry(cfl, &ctx->posix_list, ctx_link) {
			// An F_OFD_GETLK of type unlock asks for the caller's own lock.
			if (fl->lock_type == F_UNLCK ? (posix_same_owner(fl, cfl) && locks_overlap(fl, cfl))
						     : posix_locks_conflict(fl, cfl)) {
				found = cfl;
				break;
			}
		}
		if (found && !lock_expirable(found)) {
			locks_copy_conflock(fl, found);
			return;
		}
	}
	if (found) {
		expire_lock_of(found);
		goto retry;
	}
	fl->lock_type = F_UNLCK;
}

int posix_lock_inode(inode *ino, file_lock *request, file_lock *conflock)
{
	file_lock *new_fl = nullptr, *new_fl2 = nullptr;
	file_lock *left = nullptr, *right = nullptr;
	bool added = false;
	int error;
	LIST_HEAD(dispose);

	file_lock_ctx *ctx = locks_get_lock_context(ino, request->lock_type);
	if (!ctx)
		return request->lock_type == F_UNLCK ? 0 : -ENOMEM;

	// Only an unlock of everything never needs a record of its own.
	if (!(request->lock_flags & FLK_ACCESS) &&
	    (request->lock_type != F_UNLCK || request->range_start != 0 ||
	     request->range_end != OFFSET_MAX)) {
		new_fl = locks_alloc_lock();
		new_fl2 = locks_alloc_lock();
	}

retry:
	percpu_down_read(&locks_rwsem);
	spin_lock(&ctx->ctx_lock);
	if (request->lock_type != F_UNLCK) {
		file_lock *fl;
		list_for_each_entry(fl, &ctx->posix_list, ctx_link) {
			if (!posix_locks_conflict(request, fl))
				continue;
			if (lock_expirable(fl)) {
				spin_unlock(&ctx->ctx_lock);
				percpu_up_read(&locks_rwsem);
				expire_lock_of(fl);
				goto retry;
			}
			if (conflock)
				locks_copy_conflock(conflock, fl);
			error = -EAGAIN;
			if (!(request->lock_flags & FLK_SLEEP))
				goto out;
			error = -EDEADLK;
			spin_lock(&blocked_lock);
			// Requests behind this one are better off behind fl.
			__locks_wake_up_blocks(request);
			if (likely(!posix_locks_deadlock(request, fl))) {
				error = FILE_LOCK_DEFERRED;
				__locks_insert_block(fl, request, posix_locks_conflict);
			}
			spin_unlock(&blocked_lock);
			goto out;
		}
	}

	error = 0;
	if (request->lock_flags & FLK_ACCESS)
		goto out;

	{
		// The owner's locks are together and ordered by start; `pos` ends
		// at the node the walk stopped at (the list head when it ran off
		// the end), the place where a new lock goes in front of.
		list_head *pos = ctx->posix_list.next;
		while (pos != &ctx->posix_list &&
		       !posix_same_owner(request, list_entry(pos, file_lock, ctx_link)))
			pos = pos->next;

		while (pos != &ctx->posix_list) {
			file_lock *fl = list_entry(pos, file_lock, ctx_link);
			list_head *next = pos->next;
			if (!posix_same_owner(request, fl))
				break;
			if (request->lock_type == fl->lock_type) {
				// Adjacent or overlapping locks of one type merge; the
				// starts lose 1 rather than the ends gaining 1, so that an
				// end at OFFSET_MAX cannot overflow.
				if (fl->range_end < request->range_start - 1) {
					pos = next;
					continue;
				}
				if (fl->range_start - 1 > request->range_end)
					break;
				if (fl->range_start > request->range_start)
					fl->range_start = request->range_start;
				else
					request->range_start = fl->range_start;
				if (fl->range_end < request->range_end)
					fl->range_end = request->range_end;
				else
					request->range_end = fl->range_end;
				if (added) {
					locks_delete_lock_ctx(fl, &dispose);
					pos = next;
					continue;
				}
				request = fl;
				added = true;
			} else {
				if (fl->range_end < request->range_start) {
					pos = next;
					continue;
				}
				if (fl->range_start > request->range_end)
					break;
				if (request->lock_type == F_UNLCK)
					added = true;
				if (fl->range_start < request->range_start)
					left = fl;
				if (fl->range_end > request->range_end) {
					right = fl;
					break;
				}
				if (fl->range_start >= request->range_start) {
					// fl lies within the request.
					if (added) {
						locks_delete_lock_ctx(fl, &dispose);
						pos = next;
						continue;
					}
					error = -ENOLCK;
					if (!new_fl)
						goto out;
					locks_copy_lock(new_fl, request);
					locks_move_blocks(new_fl, request);
					request = new_fl;
					new_fl = nullptr;
					locks_insert_lock_ctx(request, &fl->ctx_link);
					locks_delete_lock_ctx(fl, &dispose);
					added = true;
				}
			}
			pos = next;
		}

		// A request strictly inside one lock splits it in two.
		error = -ENOLCK;
		if (right && left == right && !new_fl2)
			goto out;

		error = 0;
		if (!added) {
			if (request->lock_type == F_UNLCK) {
				if (request->lock_flags & FLK_EXISTS)
					error = -ENOENT;
				goto out;
			}
			if (!new_fl) {
				error = -ENOLCK;
				goto out;
			}
			locks_copy_lock(new_fl, request);
			locks_move_blocks(new_fl, request);
			locks_insert_lock_ctx(new_fl, pos);
			request = new_fl;
			new_fl = nullptr;
		}
		if (right) {
			if (left == right) {
				left = new_fl2;
				new_fl2 = nullptr;
				locks_copy_lock(left, right);
				// Left piece, the new lock (if one was added), right piece.
				locks_insert_lock_ctx(left, request->lock_type == F_UNLCK ? &right->ctx_link
											  : &request->ctx_link);
			}
			right->range_start = request->range_end + 1;
			locks_wake_up_blocks(right);
		}
		if (left) {
			left->range_end = request->range_start - 1;
			locks_wake_up_blocks(left);
		}
	}
out:
	spin_unlock(&ctx->ctx_lock);
	percpu_up_read(&locks_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	if (new_fl2)
		locks_free_lock(new_fl2);
	locks_dispose_list(&dispose);
	return error;
}

int posix_lock_file(file *filp, file_lock *fl, file_lock *conf)
{
	return posix_lock_inode(file_inode(filp), fl, conf);
}

int vfs_test_lock(file *filp, file_lock *fl)
{
	WARN_ON_ONCE(filp != fl->lock_file);
	WARN_ON_ONCE(fl->lock_ops || fl->manager_ops);
	if (filp->ops && filp->ops->lock)
		return filp->ops->lock(filp, F_GETLK, fl);
	posix_test_lock(filp, fl);
	return 0;
}

int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conf)
{
	WARN_ON_ONCE(filp != fl->lock_file);
	if (filp->ops && filp->ops->lock)
		return filp->ops->lock(filp, (int)cmd, fl);
	return posix_lock_file(filp, fl, conf);
}

int vfs_cancel_lock(file *filp, file_lock *fl)
{
	WARN_ON_ONCE(filp != fl->lock_file);
	if (filp->ops && filp->ops->lock)
		return filp->ops->lock(filp, F_CANCELLK, fl);
	return 0;
}

// ---- flock locks ----

int flock_lock_inode(inode *ino, file_lock *request)
{
	file_lock *new_fl = nullptr;
	bool found = false;
	int error = 0;
	LIST_HEAD(dispose);

	file_lock_ctx *ctx = locks_get_lock_context(ino, request->lock_type);
	if (!ctx) {
		if (request->lock_type != F_UNLCK)
			return -ENOMEM;
		return (request->lock_flags & FLK_EXISTS) ? -ENOENT : 0;
	}
	if (!(request->lock_flags & FLK_ACCESS) && request->lock_type != F_UNLCK) {
		new_fl = locks_alloc_lock();
		if (!new_fl)
			return -ENOMEM;
	}

	percpu_down_read(&locks_rwsem);
	spin_lock(&ctx->ctx_lock);
	file_lock *fl;
	if (!(request->lock_flags & FLK_ACCESS)) {
		list_for_each_entry(fl, &ctx->flock_list, ctx_link) {
			if (request->lock_file != fl->lock_file)
				continue;
			if (request->lock_type == fl->lock_type)
				goto out;
			// A conversion gives the old lock up first.
			found = true;
			locks_delete_lock_ctx(fl, &dispose);
			break;
		}
	}
	if (request->lock_type == F_UNLCK) {
		if ((request->lock_flags & FLK_EXISTS) && !found)
			error = -ENOENT;
		goto out;
	}
	list_for_each_entry(fl, &ctx->flock_list, ctx_link) {
		if (!flock_locks_conflict(request, fl))
			continue;
		error = -EAGAIN;
		if (!(request->lock_flags & FLK_SLEEP))
			goto out;
		error = FILE_LOCK_DEFERRED;
		locks_insert_block(fl, request, flock_locks_conflict);
		goto out;
	}
	if (request->lock_flags & FLK_ACCESS)
		goto out;
	locks_copy_lock(new_fl, request);
	locks_move_blocks(new_fl, request);
	locks_insert_lock_ctx(new_fl, &ctx->flock_list);
	new_fl = nullptr;
	error = 0;
out:
	spin_unlock(&ctx->ctx_lock);
	percpu_up_read(&locks_rwsem);
	if (new_fl)
		locks_free_lock(new_fl);
	locks_dispose_list(&dispose);
	return error;
}

int locks_lock_inode_wait(inode *ino, file_lock *fl)
{
	int error;
	for (;;) {
		if (lock_is_posix(fl))
			error = posix_lock_inode(ino, fl, nullptr);
		else if (lock_is_flock(fl))
			error = flock_lock_inode(ino, fl);
		else
			error = -EINVAL;
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_while_blocked(fl);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

int flock_lock_file_wait(file *filp, file_lock *fl)
{
	return locks_lock_inode_wait(file_inode(filp), fl);
}

// ---- fcntl ----

namespace {

// The user record as a request: range, owner, pid and file.
int flock64_to_posix_lock(file *filp, file_lock *fl, const flock64 *l)
{
	loff_t base;
	switch (l->l_whence) {
	case 0:
		base = 0;
		break;
	case 1:
		base = filp->position;
		break;
	case 2:
		base = i_size_read(file_inode(filp));
		break;
	default:
		return -EINVAL;
	}
	if (l->l_start > OFFSET_MAX - base)
		return -EOVERFLOW;
	fl->range_start = base + l->l_start;
	if (fl->range_start < 0)
		return -EINVAL;
	if (l->l_len > 0) {
		if (l->l_len - 1 > OFFSET_MAX - fl->range_start)
			return -EOVERFLOW;
		fl->range_end = fl->range_start + (l->l_len - 1);
	} else if (l->l_len < 0) {
		if (fl->range_start + l->l_len < 0)
			return -EINVAL;
		fl->range_end = fl->range_start - 1;
		fl->range_start += l->l_len;
	} else {
		fl->range_end = OFFSET_MAX;
	}
	fl->lock_owner = current->files;
	fl->lock_pid = (unsigned int)current->tgid;
	fl->lock_file = filp;
	fl->lock_flags = FLK_POSIX;
	fl->lock_ops = nullptr;
	fl->manager_ops = nullptr;
	switch (l->l_type) {
	case F_RDLCK:
	case F_WRLCK:
	case F_UNLCK:
		fl->lock_type = (u8)l->l_type;
		return 0;
	default:
		return -EINVAL;
	}
}

flock64 widen(const flock *l)
{
	flock64 r = {};
	r.l_type = l->l_type;
	r.l_whence = l->l_whence;
	r.l_start = l->l_start;
	r.l_len = l->l_len;
	r.l_pid = l->l_pid;
	return r;
}

void posix_lock_to_flock64(flock64 *l, const file_lock *fl)
{
	l->l_pid = locks_translate_pid(fl);
	l->l_start = fl->range_start;
	l->l_len = fl->range_end == OFFSET_MAX ? 0 : fl->range_end - fl->range_start + 1;
	l->l_whence = 0;
	l->l_type = fl->lock_type;
}

// A scoped request record from the lock cache.
struct lock_holder {
	file_lock *fl = locks_alloc_lock();
	~lock_holder()
	{
		if (fl)
			locks_free_lock(fl);
	}
};

int getlk_common(file *filp, unsigned int cmd, flock64 *l)
{
	lock_holder h;
	file_lock *fl = h.fl;
	if (!fl)
		return -ENOMEM;
	if (cmd != F_OFD_GETLK && l->l_type != F_RDLCK && l->l_type != F_WRLCK)
		return -EINVAL;
	int error = flock64_to_posix_lock(filp, fl, l);
	if (error)
		return error;
	if (cmd == F_OFD_GETLK) {
		if (l->l_pid != 0)
			return -EINVAL;
		fl->lock_flags |= FLK_OFD;
		fl->lock_owner = filp;
	}
	error = vfs_test_lock(filp, fl);
	if (error)
		return error;
	l->l_type = fl->lock_type;
	if (fl->lock_type != F_UNLCK)
		posix_lock_to_flock64(l, fl);
	locks_release_private(fl);
	return 0;
}

int do_lock_file_wait(file *filp, unsigned int cmd, file_lock *fl)
{
	int error;
	for (;;) {
		error = vfs_lock_file(filp, cmd, fl, nullptr);
		if (error != FILE_LOCK_DEFERRED)
			break;
		error = wait_while_blocked(fl);
		if (error)
			break;
	}
	locks_delete_block(fl);
	return error;
}

// Whether descriptor fd of the current table still names filp.
bool fd_still_names(unsigned int fd, file *filp)
{
	files_struct *files = current->files;
	spin_lock_guard g(&files->table_lock);
	return files_lookup_fd_raw(files, fd) == filp;
}

int setlk_common(unsigned int fd, file *filp, unsigned int cmd, flock64 *l, bool wide)
{
	lock_holder h;
	file_lock *fl = h.fl;
	if (!fl)
		return -ENOLCK;
	int error = flock64_to_posix_lock(filp, fl, l);
	if (error)
		return error;
	if (fl->lock_type == F_RDLCK && !(filp->mode_bits & FILE_MODE_READ))
		return -EBADF;
	if (fl->lock_type == F_WRLCK && !(filp->mode_bits & FILE_MODE_WRITE))
		return -EBADF;
	switch (cmd) {
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		if (l->l_pid != 0)
			return -EINVAL;
		fl->lock_flags |= FLK_OFD;
		fl->lock_owner = filp;
		if (cmd == F_OFD_SETLKW)
			fl->lock_flags |= FLK_SLEEP;
		cmd = cmd == F_OFD_SETLK ? (wide ? F_SETLK64 : F_SETLK) : (wide ? F_SETLKW64 : F_SETLKW);
		break;
	case F_SETLKW:
	case F_SETLKW64:
		fl->lock_flags |= FLK_SLEEP;
		break;
	default:
		break;
	}
	error = do_lock_file_wait(filp, cmd, fl);
	// A close that raced with the lock would leave it behind: take it back.
	if (!error && fl->lock_type != F_UNLCK && !lock_is_ofd(fl) && !fd_still_names(fd, filp)) {
		locks_remove_posix(filp, current->files);
		error = -EBADF;
	}
	return error;
}

} // namespace

int fcntl_getlk64(file *filp, unsigned int cmd, flock64 *l)
{
	return getlk_common(filp, cmd, l);
}

int fcntl_getlk(file *filp, unsigned int cmd, flock *l)
{
	flock64 w = widen(l);
	int error = getlk_common(filp, cmd, &w);
	if (error)
		return error;
	if (w.l_type != F_UNLCK) {
		// The narrow record cannot show a range beyond 2 GiB.
		if (w.l_start > 0x7fffffff)
			return -EOVERFLOW;
		if (w.l_len && w.l_start + w.l_len - 1 > 0x7fffffff)
			return -EOVERFLOW;
		l->l_start = (s32)w.l_start;
		l->l_len = (s32)w.l_len;
		l->l_pid = w.l_pid;
		l->l_whence = w.l_whence;
	}
	l->l_type = w.l_type;
	return 0;
}

int fcntl_setlk64(unsigned int fd, file *filp, unsigned int cmd, flock64 *l)
{
	return setlk_common(fd, filp, cmd, l, true);
}

int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, flock *l)
{
	flock64 w = widen(l);
	return setlk_common(fd, filp, cmd, &w, false);
}

// ---- flock(2) ----

int ksys_flock(unsigned int fd, unsigned int cmd)
{
	if (cmd & LOCK_MAND) {
		pr_warn_once("%s(%d): Attempt to set a LOCK_MAND lock via flock(2). This support has been removed and the request ignored.\n",
			     current->comm, current->pid);
		return 0;
	}
	static constexpr int types[8] = {F_RDLCK, F_WRLCK, -1, -1, -1, -1, -1, F_UNLCK};
	unsigned int op = cmd & ~LOCK_NB;
	if (op < 1 || op > 8 || types[op - 1] < 0)
		return -EINVAL;
	int type = types[op - 1];

	fd_ref f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	file *filp = fd_file(f);
	int error = -EBADF;
	if (type != F_UNLCK && !(filp->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE))) {
		fdput(f);
		return error;
	}
	file_lock fl;
	locks_init_lock(&fl);
	fl.lock_owner = filp;
	fl.lock_file = filp;
	fl.lock_pid = (unsigned int)current->tgid;
	fl.lock_flags = FLK_FLOCK;
	fl.lock_type = (u8)type;
	fl.range_start = 0;
	fl.range_end = OFFSET_MAX;
	bool can_sleep = !(cmd & LOCK_NB);
	if (can_sleep)
		fl.lock_flags |= FLK_SLEEP;
	if (filp->ops && filp->ops->flock)
		error = filp->ops->flock(filp, can_sleep ? F_SETLKW : F_SETLK, &fl);
	else
		error = locks_lock_inode_wait(file_inode(filp), &fl);
	locks_release_private(&fl);
	fdput(f);
	return error;
}

long __ia32_sys_flock(entry_register_frame *regs)
{
	return ksys_flock((unsigned int)regs->bx, (unsigned int)regs->cx);
}

// ---- Close ----

void locks_remove_posix(file *filp, void *owner)
{
	inode *ino = file_inode(filp);
	if (!ino)
		return;
	file_lock_ctx *ctx = locks_inode_context(ino);
	if (!ctx || list_empty(&ctx->posix_list))
		return;
	file_lock lock;
	locks_init_lock(&lock);
	lock.lock_type = F_UNLCK;
	lock.lock_flags = FLK_POSIX | FLK_CLOSE;
	lock.range_start = 0;
	lock.range_end = OFFSET_MAX;
	lock.lock_owner = owner;
	lock.lock_pid = (unsigned int)current->tgid;
	lock.lock_file = filp;
	(void)vfs_lock_file(filp, F_SETLK, &lock, nullptr);
	if (lock.lock_ops && lock.lock_ops->release_private)
		lock.lock_ops->release_private(&lock);
}

namespace {

void locks_remove_flock(file *filp, file_lock_ctx *ctx)
{
	if (list_empty(&ctx->flock_list))
		return;
	file_lock fl;
	locks_init_lock(&fl);
	fl.lock_owner = filp;
	fl.lock_pid = (unsigned int)current->tgid;
	fl.lock_file = filp;
	fl.lock_flags = FLK_FLOCK | FLK_CLOSE;
	fl.lock_type = F_UNLCK;
	fl.range_end = OFFSET_MAX;
	if (filp->ops && filp->ops->flock)
		(void)filp->ops->flock(filp, F_SETLKW, &fl);
	else
		(void)flock_lock_inode(file_inode(filp), &fl);
	if (fl.lock_ops && fl.lock_ops->release_private)
		fl.lock_ops->release_private(&fl);
}

void locks_remove_lease(file *filp, file_lock_ctx *ctx)
{
	if (list_empty(&ctx->lease_list))
		return;
	LIST_HEAD(dispose);
	percpu_down_read(&locks_rwsem);
	{
		spin_lock_guard g(&ctx->ctx_lock);
		file_lock *fl, *tmp;
		list_for_each_entry_safe(fl, tmp, &ctx->lease_list, ctx_link)
			if (fl->lock_file == filp)
				(void)lease_modify(fl, F_UNLCK, &dispose);
	}
	percpu_up_read(&locks_rwsem);
	locks_dispose_list(&dispose);
}

void check_leaked(list_head *list, const char *kind, file *filp, inode *ino)
{
	file_lock *fl;
	list_for_each_entry(fl, list, ctx_link)
		if (fl->lock_file == filp)
			pr_warn("Leaked %s lock on dev=0x%x:0x%x ino=0x%lx  fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n",
				kind, ino->sb->s_dev_number >> 20, ino->sb->s_dev_number & 0xfffff, ino->ino,
				fl->lock_owner, fl->lock_flags, fl->lock_type, fl->lock_pid);
}

void dump_leaked(list_head *list, const char *kind)
{
	file_lock *fl;
	list_for_each_entry(fl, list, ctx_link)
		pr_warn("%s: fl_owner=%p fl_flags=0x%x fl_type=0x%x fl_pid=%u\n", kind, fl->lock_owner,
			fl->lock_flags, fl->lock_type, fl->lock_pid);
}

} // namespace

void locks_remove_file(file *filp)
{
	inode *ino = file_inode(filp);
	if (!ino)
		return;
	file_lock_ctx *ctx = locks_inode_context(ino);
	if (!ctx)
		return;
	locks_remove_posix(filp, filp);
	locks_remove_flock(filp, ctx);
	locks_remove_lease(filp, ctx);
	spin_lock_guard g(&ctx->ctx_lock);
	check_leaked(&ctx->posix_list, "POSIX", filp, ino);
	check_leaked(&ctx->flock_list, "FLOCK", filp, ino);
	check_leaked(&ctx->lease_list, "LEASE", filp, ino);
}

void locks_free_lock_context(inode *ino)
{
	file_lock_ctx *ctx = locks_inode_context(ino);
	if (unlikely(!ctx))
		return;
	if (!list_empty(&ctx->flock_list) || !list_empty(&ctx->posix_list) ||
	    !list_empty(&ctx->lease_list)) {
		pr_warn("Leaked locks on dev=0x%x:0x%x ino=0x%lx:\n", ino->sb->s_dev_number >> 20,
			ino->sb->s_dev_number & 0xfffff, ino->ino);
		dump_leaked(&ctx->flock_list, "FLOCK");
		dump_leaked(&ctx->posix_list, "POSIX");
		dump_leaked(&ctx->lease_list, "LEASE");
	}
	ino->lock_context = nullptr;
	kmem_cache_free(flctx_cache, ctx);
}

bool locks_owner_has_blockers(file_lock_ctx *ctx, void *owner)
{
	spin_lock_guard g(&ctx->ctx_lock);
	file_lock *fl;
	list_for_each_entry(fl, &ctx->posix_list, ctx_link)
		if (fl->lock_owner == owner && !list_empty(&fl->waiters))
			return true;
	return false;
}

bool vfs_inode_has_locks(inode *ino)
{
	file_lock_ctx *ctx = locks_inode_context(ino);
	if (!ctx)
		return false;
	spin_lock_guard g(&ctx->ctx_lock);
	return !list_empty(&ctx->posix_list) || !list_empty(&ctx->flock_list);
}

// ---- Listings ----

namespace {

void lock_get_status(seq_file *m, file_lock *fl, loff_t id, const char *pfx, int repeat)
{
	inode *ino = fl->lock_file ? file_inode(fl->lock_file) : nullptr;
	int pid = locks_translate_pid(fl);

	seq_printf(m, "%lld: ", (long long)id);
	if (repeat)
		seq_printf(m, "%*s", repeat - 1 + (int)strlen(pfx), pfx);
	if (lock_is_posix(fl)) {
		if (fl->lock_flags & FLK_ACCESS)
			seq_puts(m, "ACCESS");
		else if (lock_is_ofd(fl))
			seq_puts(m, "OFDLCK");
		else
			seq_puts(m, "POSIX ");
		seq_printf(m, " %s ", ino ? "ADVISORY " : "*NOINODE*");
	} else if (lock_is_flock(fl)) {
		seq_puts(m, "FLOCK  ADVISORY  ");
	} else if (lock_is_lease(fl)) {
		seq_puts(m, (fl->lock_flags & FLK_DELEG) ? "DELEG  " : "LEASE  ");
		if (fl->lock_flags & FLK_BREAKING)
			seq_puts(m, "BREAKING  ");
		else if (fl->lock_file)
			seq_puts(m, "ACTIVE    ");
		else
			seq_puts(m, "BREAKER   ");
	} else {
		seq_puts(m, "UNKNOWN UNKNOWN  ");
	}
	const char *type;
	if (lock_is_lease(fl) && (fl->lock_flags & FLK_BREAKING))
		type = (fl->lock_flags & FLK_UNLOCK_PENDING) ? "UNLCK" : "READ";
	else
		type = fl->lock_type == F_WRLCK ? "WRITE" : fl->lock_type == F_RDLCK ? "READ" : "UNLCK";
	seq_printf(m, "%s ", type);
	if (ino) {
		u32 dev = ino->sb->s_dev_number;
		seq_printf(m, "%d %02x:%02x:%lu ", pid, dev >> 20, dev & 0xfffff, ino->ino);
	} else {
		seq_printf(m, "%d <none>:0 ", pid);
	}
	if (lock_is_posix(fl)) {
		if (fl->range_end == OFFSET_MAX)
			seq_printf(m, "%lld EOF\n", (long long)fl->range_start);
		else
			seq_printf(m, "%lld %lld\n", (long long)fl->range_start, (long long)fl->range_end);
	} else {
		seq_puts(m, "0 EOF\n");
	}
}

file_lock *first_waiter(file_lock *fl)
{
	return list_first_entry_or_null(&fl->waiters, file_lock, waiter_link);
}

int locks_show(seq_file *m, void *v)
{
	locks_iterator *iter = (locks_iterator *)m->private_data;
	file_lock *top = hlist_entry((hlist_node *)v, file_lock, global_link);
	if (locks_translate_pid(top) == 0)
		return 0;
	lock_get_status(m, top, iter->li_pos, "", 0);

	// The waiter tree depth first, climbing back through blocker.
	file_lock *cur = top;
	int level = 0;
	file_lock *tmp = first_waiter(cur);
	while (tmp || cur != top) {
		if (tmp) {
			cur = tmp;
			level++;
			lock_get_status(m, cur, iter->li_pos, "-> ", level);
			tmp = first_waiter(cur);
			continue;
		}
		// No children: the next sibling, or climb.
		while (cur != top) {
			file_lock *parent = cur->blocker;
			if (!list_is_last(&cur->waiter_link, &parent->waiters)) {
				tmp = list_next_entry(cur, waiter_link);
				cur = parent;
				level--;
				break;
			}
			cur = parent;
			level--;
		}
	}
	return 0;
}

// The lock at position pos of the per-CPU lists, from the iterator's CPU on.
hlist_node *locks_seek(locks_iterator *iter, loff_t pos)
{
	for (; iter->li_cpu < NR_CPUS; iter->li_cpu++) {
		if (!cpu_possible(iter->li_cpu))
			continue;
		hlist_node *n;
		hlist_for_each(n, &per_cpu(file_lock_list, iter->li_cpu).hlist) {
			if (pos-- == 0)
				return n;
		}
	}
	return nullptr;
}

void *locks_start(seq_file *m, loff_t *pos)
{
	locks_iterator *iter = (locks_iterator *)m->private_data;
	iter->li_pos = *pos + 1;
	iter->li_cpu = 0;
	percpu_down_write(&locks_rwsem);
	spin_lock(&blocked_lock);
	return locks_seek(iter, *pos);
}

void *locks_next(seq_file *m, void *v, loff_t *pos)
{
	locks_iterator *iter = (locks_iterator *)m->private_data;
	++iter->li_pos;
	++*pos;
	hlist_node *n = ((hlist_node *)v)->next;
	if (n)
		return n;
	iter->li_cpu++;
	return locks_seek(iter, 0);
}

void locks_stop(seq_file *, void *)
{
	spin_unlock(&blocked_lock);
	percpu_up_write(&locks_rwsem);
}

void show_fd_list(seq_file *m, list_head *head, file *filp, files_struct *files, int *id)
{
	file_lock *fl;
	list_for_each_entry(fl, head, ctx_link) {
		if (fl->lock_file != filp)
			continue;
		if (fl->lock_owner != files && fl->lock_owner != filp)
			continue;
		(*id)++;
		seq_puts(m, "lock:\t");
		lock_get_status(m, fl, *id, "", 0);
	}
}

} // namespace

const seq_ops_table locks_seq_operations = {
	.start = locks_start,
	.stop = locks_stop,
	.next = locks_next,
	.show = locks_show,
};

void show_fd_locks(seq_file *m, file *filp, files_struct *files)
{
	inode *ino = file_inode(filp);
	file_lock_ctx *ctx = ino ? locks_inode_context(ino) : nullptr;
	if (!ctx)
		return;
	int id = 0;
	spin_lock_guard g(&ctx->ctx_lock);
	show_fd_list(m, &ctx->flock_list, filp, files, &id);
	show_fd_list(m, &ctx->posix_list, filp, files, &id);
	show_fd_list(m, &ctx->lease_list, filp, files, &id);
}

// ---- Leases ----

int leases_enable = 1;
int lease_break_time = 45;

namespace {

constexpr int CAP_LEASE_NR = 28;

// Sleeps until the breaker is out of the blocking tree, a signal comes or
// timeout jiffies pass: the jiffies left (at least 1 when woken in time),
// 0 on timeout, or -ERESTARTSYS.
long wait_unblocked_timeout(file_lock *fl, long timeout)
{
	wait_entry w;
	init_wait_entry(&w, 0);
	long ret = timeout;
	for (;;) {
		long sig = prepare_to_wait_event(&fl->fl_wait, &w, TASK_INTERRUPTIBLE);
		if (READ_ONCE(fl->waiter_link.next) == &fl->waiter_link) {
			ret = ret ? ret : 1;
			break;
		}
		if (sig) {
			ret = sig;
			break;
		}
		if (!ret)
			break;
		ret = schedule_timeout(ret);
	}
	finish_wait(&fl->fl_wait, &w);
	return ret;
}

// stand-in(fs): the break signal (SIGIO with POLL_MSG through the holder's
// notification entry) comes with signal-driven I/O; until then a holder
// learns of a break only through F_GETLEASE, and the deadline still runs.
bool lease_break_callback(file_lock *)
{
	return false;
}

// stand-in(fs): inserting the holder's notification entry and making the
// caller the file's signal owner come with signal-driven I/O.
void lease_setup(file_lock *, void **)
{
}

int lease_change(file_lock *fl, int arg, list_head *dispose)
{
	return lease_modify(fl, arg, dispose);
}

const lock_manager_ops lease_manager_ops = {
	.lm_break = lease_break_callback,
	.change = lease_change,
	.setup = lease_setup,
};

bool lease_breaking(const file_lock *fl)
{
	return fl->lock_flags & FLK_BREAKING;
}

int target_leasetype(const file_lock *fl)
{
	if (fl->lock_flags & FLK_UNLOCK_PENDING)
		return F_UNLCK;
	if (fl->lock_flags & FLK_DOWNGRADE_PENDING)
		return F_RDLCK;
	return fl->lock_type;
}

bool leases_conflict(const file_lock *lease, const file_lock *breaker)
{
	if (lease->manager_ops && lease->manager_ops->breaker_owns_lease &&
	    lease->manager_ops->breaker_owns_lease(const_cast<file_lock *>(lease)))
		return false;
	if ((breaker->lock_flags & FLK_LAYOUT) != (lease->lock_flags & FLK_LAYOUT))
		return false;
	if ((breaker->lock_flags & FLK_DELEG) && (lease->lock_flags & FLK_LEASE))
		return false;
	return locks_conflict(breaker, lease);
}

bool any_leases_conflict(file_lock_ctx *ctx, const file_lock *breaker)
{
	file_lock *fl;
	list_for_each_entry(fl, &ctx->lease_list, ctx_link)
		if (leases_conflict(fl, breaker))
			return true;
	return false;
}

// ctx_lock held.
void time_out_leases(file_lock_ctx *ctx, list_head *dispose)
{
	file_lock *fl, *tmp;
	list_for_each_entry_safe(fl, tmp, &ctx->lease_list, ctx_link) {
		if (fl->downgrade_time && time_before(fl->downgrade_time, jiffies))
			(void)lease_modify(fl, F_RDLCK, dispose);
		if (fl->break_time && time_before(fl->break_time, jiffies))
			(void)lease_modify(fl, F_UNLCK, dispose);
	}
}

// Whether the opens of the inode leave room for a lease of this type.
int check_conflicting_open(file *filp, int arg, unsigned int flags)
{
	if (flags & (FLK_LAYOUT | FLK_DELEG))
		return 0;
	inode *ino = file_inode(filp);
	int writers = atomic_read(&ino->write_count);
	if (arg == F_RDLCK)
		return writers > 0 ? -EAGAIN : 0;
	if (arg != F_WRLCK)
		return 0;
	int self_wcount = (filp->mode_bits & FILE_MODE_WRITE) ? 1 : 0;
	int self_rcount =
		(filp->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE)) == FILE_MODE_READ ? 1 : 0;
	if (writers != self_wcount || atomic_read(&ino->read_count) != self_rcount)
		return -EAGAIN;
	return 0;
}

bool lease_owner_may(file *filp)
{
	// stand-in(kernel): user namespaces; every mount maps ids to themselves.
	return file_inode(filp)->owner_uid == current_cred()->fs_uid || capable(CAP_LEASE_NR);
}

int generic_add_lease(file *filp, int arg, file_lock **flp, void **priv)
{
	file_lock *lease = *flp, *my_fl = nullptr;
	inode *ino = file_inode(filp);
	LIST_HEAD(dispose);

	if (!lease->manager_ops || !lease->manager_ops->lm_break) {
		WARN_ON_ONCE(1);
		return -ENOLCK;
	}
	file_lock_ctx *ctx = locks_get_lock_context(ino, arg);
	if (!ctx)
		return -ENOMEM;
	bool deleg = lease->lock_flags & FLK_DELEG;
	if (deleg && !down_write_trylock(&ino->i_rwsem))
		return -EAGAIN;

	int error;
	percpu_down_read(&locks_rwsem);
	spin_lock(&ctx->ctx_lock);
	time_out_leases(ctx, &dispose);
	error = check_conflicting_open(filp, arg, lease->lock_flags);
	if (error)
		goto out;
	{
		file_lock *fl;
		error = -EAGAIN;
		list_for_each_entry(fl, &ctx->lease_list, ctx_link) {
			if (fl->lock_file == filp && fl->lock_owner == lease->lock_owner) {
				my_fl = fl;
				continue;
			}
			if (arg == F_WRLCK)
				goto out;
			if (fl->lock_flags & FLK_UNLOCK_PENDING)
				goto out;
		}
	}
	if (my_fl) {
		lease = my_fl;
		error = lease->manager_ops->change(lease, arg, &dispose);
		if (error)
			goto out;
		goto out_setup;
	}
	error = -EINVAL;
	if (!READ_ONCE(leases_enable))
		goto out;
	locks_insert_lock_ctx(lease, &ctx->lease_list);
	smp_mb();
	error = check_conflicting_open(filp, arg, lease->lock_flags);
	if (error) {
		locks_unlink_lock_ctx(lease);
		goto out;
	}
	// The record now belongs to the context.
	*flp = nullptr;
out_setup:
	if (lease->manager_ops->setup)
		lease->manager_ops->setup(lease, priv);
out:
	spin_unlock(&ctx->ctx_lock);
	percpu_up_read(&locks_rwsem);
	locks_dispose_list(&dispose);
	if (deleg)
		up_write(&ino->i_rwsem);
	return error;
}

int generic_delete_lease(file *filp, void *owner)
{
	int error = -EAGAIN;
	LIST_HEAD(dispose);
	file_lock_ctx *ctx = locks_inode_context(file_inode(filp));
	if (!ctx)
		return error;
	percpu_down_read(&locks_rwsem);
	{
		spin_lock_guard g(&ctx->ctx_lock);
		file_lock *fl;
		list_for_each_entry(fl, &ctx->lease_list, ctx_link) {
			if (fl->lock_file == filp && fl->lock_owner == owner) {
				error = fl->manager_ops->change(fl, F_UNLCK, &dispose);
				break;
			}
		}
	}
	percpu_up_read(&locks_rwsem);
	locks_dispose_list(&dispose);
	return error;
}

file_lock *lease_alloc(file *filp, int type)
{
	if (type != F_RDLCK && type != F_WRLCK && type != F_UNLCK)
		return (file_lock *)ERR_PTR(-EINVAL);
	file_lock *fl = locks_alloc_lock();
	if (!fl)
		return (file_lock *)ERR_PTR(-ENOMEM);
	fl->lock_owner = filp;
	fl->lock_file = filp;
	fl->lock_pid = (unsigned int)current->tgid;
	fl->lock_flags = FLK_LEASE;
	fl->lock_type = (u8)type;
	fl->range_start = 0;
	fl->range_end = OFFSET_MAX;
	fl->manager_ops = &lease_manager_ops;
	return fl;
}

} // namespace

int lease_modify(file_lock *fl, int arg, list_head *dispose)
{
	if (arg != F_RDLCK && arg != F_WRLCK && arg != F_UNLCK)
		return -EINVAL;
	fl->lock_type = (u8)arg;
	if (arg == F_UNLCK)
		fl->lock_flags &= ~FLK_BREAKING;
	else if (arg == F_RDLCK)
		fl->lock_flags &= ~FLK_DOWNGRADE_PENDING;
	locks_wake_up_blocks(fl);
	if (arg == F_UNLCK) {
		file *filp = fl->lock_file;
		// stand-in(fs): the owner pid is dropped with signal-driven I/O.
		filp->sig_owner.sig_number = 0;
		if (fl->lease_fasync) {
			pr_err("locks_delete_lock: fasync == %p\n", fl->lease_fasync);
			fl->lease_fasync = nullptr;
		}
		locks_delete_lock_ctx(fl, dispose);
	}
	return 0;
}

int generic_setlease(file *filp, int arg, file_lock **flp, void **priv)
{
	if (!lease_owner_may(filp))
		return -EACCES;
	if (!S_ISREG(file_inode(filp)->i_mode))
		return -EINVAL;
	switch (arg) {
	case F_UNLCK:
		return generic_delete_lease(filp, *priv);
	case F_RDLCK:
	case F_WRLCK:
		return generic_add_lease(filp, arg, flp, priv);
	default:
		return -EINVAL;
	}
}

// stand-in(fs): the lease notifier chain (lease_register_notifier) comes
// with the lock managers that listen to it.
int vfs_setlease(file *filp, int arg, file_lock **lease, void **priv)
{
	if (filp->ops && filp->ops->setlease)
		return filp->ops->setlease(filp, arg, lease, priv);
	return generic_setlease(filp, arg, lease, priv);
}

int fcntl_setlease(unsigned int fd, file *filp, int arg)
{
	(void)fd;
	if (arg == F_UNLCK) {
		void *owner = filp;
		return vfs_setlease(filp, F_UNLCK, nullptr, &owner);
	}
	file_lock *fl = lease_alloc(filp, arg);
	if (IS_ERR(fl))
		return (int)PTR_ERR(fl);
	void *priv = nullptr;
	int error = vfs_setlease(filp, arg, &fl, &priv);
	if (fl)
		locks_free_lock(fl);
	return error;
}

int fcntl_getlease(file *filp)
{
	int type = F_UNLCK;
	file_lock_ctx *ctx = locks_inode_context(file_inode(filp));
	if (!ctx || list_empty(&ctx->lease_list))
		return type;
	LIST_HEAD(dispose);
	percpu_down_read(&locks_rwsem);
	{
		spin_lock_guard g(&ctx->ctx_lock);
		time_out_leases(ctx, &dispose);
		file_lock *fl;
		list_for_each_entry(fl, &ctx->lease_list, ctx_link) {
			if (fl->lock_file != filp)
				continue;
			type = target_leasetype(fl);
			break;
		}
	}
	percpu_up_read(&locks_rwsem);
	locks_dispose_list(&dispose);
	return type;
}

int __break_lease(inode *ino, unsigned int mode, unsigned int type)
{
	file_lock *new_fl = lease_alloc(nullptr, (mode & O_ACCMODE) != O_RDONLY ? F_WRLCK : F_RDLCK);
	if (IS_ERR(new_fl))
		return (int)PTR_ERR(new_fl);
	new_fl->lock_flags = type;
	int error = 0;
	LIST_HEAD(dispose);

	file_lock_ctx *ctx = locks_inode_context(ino);
	if (!ctx) {
		WARN_ON_ONCE(1);
		goto free_lock;
	}
	percpu_down_read(&locks_rwsem);
	spin_lock(&ctx->ctx_lock);
	time_out_leases(ctx, &dispose);
	if (!any_leases_conflict(ctx, new_fl))
		goto out;
	{
		unsigned long break_time = 0;
		int secs = READ_ONCE(lease_break_time);
		if (secs > 0) {
			break_time = jiffies + (unsigned long)secs * HZ;
			if (break_time == 0)
				break_time++;
		}
		file_lock *fl, *tmp;
		list_for_each_entry_safe(fl, tmp, &ctx->lease_list, ctx_link) {
			if (!leases_conflict(fl, new_fl))
				continue;
			if (new_fl->lock_type == F_WRLCK) {
				if (fl->lock_flags & FLK_UNLOCK_PENDING)
					continue;
				fl->lock_flags |= FLK_UNLOCK_PENDING;
				fl->break_time = break_time;
			} else {
				if (lease_breaking(fl))
					continue;
				fl->lock_flags |= FLK_DOWNGRADE_PENDING;
				fl->downgrade_time = break_time;
			}
			if (fl->manager_ops->lm_break(fl))
				locks_delete_lock_ctx(fl, &dispose);
		}
		if (list_empty(&ctx->lease_list))
			goto out;
		if (mode & O_NONBLOCK) {
			error = -EWOULDBLOCK;
			goto out;
		}
restart:
		file_lock *first = list_first_entry(&ctx->lease_list, file_lock, ctx_link);
		long timeout = (long)(first->break_time - jiffies);
		if (break_time == 0 || timeout <= 0)
			timeout = 1;
		locks_insert_block(first, new_fl, leases_conflict);
		spin_unlock(&ctx->ctx_lock);
		percpu_up_read(&locks_rwsem);
		long left = wait_unblocked_timeout(new_fl, timeout);
		percpu_down_read(&locks_rwsem);
		spin_lock(&ctx->ctx_lock);
		locks_delete_block(new_fl);
		if (left < 0) {
			error = (int)left;
			goto out;
		}
		if (left == 0)
			time_out_leases(ctx, &dispose);
		if (any_leases_conflict(ctx, new_fl))
			goto restart;
		error = 0;
	}
out:
	spin_unlock(&ctx->ctx_lock);
	percpu_up_read(&locks_rwsem);
	locks_dispose_list(&dispose);
free_lock:
	locks_free_lock(new_fl);
	return error;
}

// ---- Boot ----

static const sysctl_entry locks_sysctls[] = {
	{"leases-enable", &leases_enable, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr,
	 nullptr},
	{"lease-break-time", &lease_break_time, sizeof(int), 0644, 0, proc_dointvec, nullptr,
	 nullptr, nullptr},
};

void filelock_init(void)
{
	flctx_cache = kmem_cache_create("file_lock_ctx", sizeof(file_lock_ctx), 0, SLAB_PANIC, nullptr);
	filelock_cache = kmem_cache_create("file_lock_cache", sizeof(file_lock), 0, SLAB_PANIC, nullptr);
	int cpu;
	for_each_possible_cpu(cpu) {
		file_lock_list_struct *fll = &per_cpu(file_lock_list, cpu);
		spin_lock_init(&fll->lock);
		INIT_HLIST_HEAD(&fll->hlist);
	}
	if (percpu_init_rwsem(&locks_rwsem))
		panic("filelock_init: no memory for the lock semaphore");
	proc_create_seq_private("locks", 0, nullptr, &locks_seq_operations, sizeof(locks_iterator),
				nullptr);
	register_sysctl_init("fs", locks_sysctls);
}

namespace {
int __init filelock_initcall(void)
{
	filelock_init();
	return 0;
}
} // namespace
core_initcall(filelock_initcall);
