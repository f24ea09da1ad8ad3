// Open file records: allocation against file-max, references, and the last
// release, which runs in process context and frees the record after an RCU
// grace period.
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/eventpoll.h>
#include <omvek/file.h>
#include <omvek/filelock.h>
#include <omvek/capability.h>
#include <omvek/cdev.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/fs_struct.h>
#include <omvek/gfp.h>
#include <omvek/module.h>
#include <omvek/mount.h>
#include <omvek/pid.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/module.h>
#include <omvek/namei.h>
#include <omvek/errseq.h>
#include <omvek/string.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/task_work.h>
#include <omvek/vmstat.h>
#include <omvek/workqueue.h>

files_stat_struct files_stat = {.nr_files = 0, .nr_free_files = 0, .max_files = 8192};

// Accounted open files. One shared counter: its approximate and exact
// values are the same, so the file-max check never needs a second sum.
static atomic_long_t nr_files;
// The count at the last file-max message; a message is logged only above it.
static unsigned long file_max_logged;

static kmem_cache *filp_cachep;

// The dentries of pseudo files on super blocks without entry operations of
// their own: their name is synthesised, never looked up.
static const dentry_ops_table anon_ops = {.synth_name = simple_dname};

// Files whose last reference went in interrupt context, in a kernel thread
// or in a task past its last task work; the system workqueue releases them.
static llist_anchor delayed_fput_list;
static void delayed_fput(work_struct *);
static delayed_work delayed_fput_work;

// The "filp" slab cache and the open-file counter.
void files_init(void)
{
	filp_cachep = kmem_cache_create("filp", sizeof(file), 0,
					SLAB_HWCACHE_ALIGN | SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	atomic_long_set(&nr_files, 0);
	INIT_DELAYED_WORK(&delayed_fput_work, delayed_fput);
}

// file-max from memory: 10 % of what is not reserved, counted in KiB, but
// at least 8192.
void files_maxfiles_init(void)
{
	unsigned long total = totalram_pages();
	unsigned long used = total - min(total, global_zone_page_state(NR_FREE_PAGES));
	unsigned long reserve = min(used * 3 / 2, total ? total - 1 : 0);
	unsigned long limit = (total - reserve) * 4 / 10;

	files_stat.max_files = max(limit, 8192ul);
}

// The administrator may pass file-max, so that a system that ran out of
// files can still be repaired.
static bool file_max_exempt(void) { return capable(CAP_SYS_ADMIN); }

unsigned long get_max_files(void) { return files_stat.max_files; }

unsigned long get_nr_files(void)
{
	long n = atomic_long_read(&nr_files);
	return n > 0 ? (unsigned long)n : 0;
}

// The request flags every I/O on the file starts from.
static unsigned int file_io_defaults(unsigned int status)
{
	unsigned int r = 0;
	if (status & O_APPEND)
		r |= 0x10;		// append
	if (status & OPEN_DIRECT_IO)
		r |= 0x20000;		// direct
	if (status & O_DSYNC)
		r |= 0x2;		// data sync
	if (status & OPEN_SYNC_BIT)
		r |= 0x4;		// sync
	return r;
}

void init_file(file *f, unsigned int flags, const cred *cred)
{
	f->opener_cred = cred ? get_cred(cred) : nullptr;
	rwlock_init(&f->sig_owner.owner_lock);
	spin_lock_init(&f->state_lock);
	__mutex_init(&f->f_pos_lock, "&f->f_pos_lock", nullptr);
	f->status_flags = flags;
	// Access mode 0, 1, 2, 3 gives read, write, both, neither.
	f->mode_bits = ((flags + 1) & 3) | (flags & FILE_MODE_NO_NOTIFY);
	atomic_long_set(&f->ref_count, 1);
}

file *alloc_empty_file(unsigned int flags, const cred *cred)
{
	if (get_nr_files() >= get_max_files() && !file_max_exempt()) {
		unsigned long nr = get_nr_files();
		if (nr > file_max_logged) {
			pr_info("VFS: file-max limit %lu reached\n", get_max_files());
			file_max_logged = nr;
		}
		return (file *)ERR_PTR(-ENFILE);
	}
	file *f = (file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (!f)
		return (file *)ERR_PTR(-ENOMEM);
	init_file(f, flags, cred);
	atomic_long_inc(&nr_files);
	return f;
}

file *alloc_empty_file_noaccount(unsigned int flags, const cred *cred)
{
	file *f = (file *)kmem_cache_zalloc(filp_cachep, GFP_KERNEL);
	if (!f)
		return (file *)ERR_PTR(-ENOMEM);
	init_file(f, flags, cred);
	f->mode_bits |= FILE_MODE_NOT_ACCOUNTED;
	return f;
}

file *alloc_empty_backing_file(unsigned int flags, const cred *cred)
{
	backing_file *bf = (backing_file *)kzalloc(sizeof(*bf), GFP_KERNEL);
	if (!bf)
		return (file *)ERR_PTR(-ENOMEM);
	init_file(&bf->base, flags, cred);
	bf->base.mode_bits |= FILE_MODE_NOT_ACCOUNTED | FILE_MODE_BACKING;
	return &bf->base;
}

struct path *backing_file_real_path(file *f)
{
	return &container_of(f, backing_file, base)->real_path;
}

file *alloc_file(const struct path *path, unsigned int flags, const file_ops_table *ops)
{
	file *f = alloc_empty_file(flags, current_cred());
	if (IS_ERR(f))
		return f;
	f->path = *path;
	// A bare record (no dentry) is kept for the kernel's own tests of the
	// table code; every file user space can reach has a dentry and inode.
	inode *ino = path->dentry ? path->dentry->inode : nullptr;
	f->inode = ino;
	f->mapping = ino ? ino->mapping : nullptr;
	if (f->mapping)
		f->wb_err_seen = errseq_sample(&f->mapping->error_seq);
	if (ino)
		f->sb_err_seen = errseq_sample(&ino->sb->s_error_seq);
	if (ops->llseek)
		f->mode_bits |= FILE_MODE_SEEK;
	if ((f->mode_bits & FILE_MODE_READ) && (ops->read || ops->read_iter))
		f->mode_bits |= FILE_MODE_CAN_READ;
	if ((f->mode_bits & FILE_MODE_WRITE) && (ops->write || ops->write_iter))
		f->mode_bits |= FILE_MODE_CAN_WRITE;
	f->ops = ops;
	f->io_defaults = file_io_defaults(f->status_flags);
	f->mode_bits |= FILE_MODE_OPENED;
	if (ino && (f->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE)) == FILE_MODE_READ)
		atomic_inc(&ino->read_count);
	return f;
}

file *alloc_file_pseudo(inode *ino, mount_handle *mnt, const char *name, unsigned int flags,
			const file_ops_table *ops)
{
	hashed_name key = {0, (u32)strlen(name), (const unsigned char *)name};
	struct dentry *d = d_alloc_pseudo(mnt->sb, &key);
	if (!d)
		return (file *)ERR_PTR(-ENOMEM);
	if (!mnt->sb->s_dentry_ops)
		d_set_d_op(d, &anon_ops);
	struct path p = {mntget(mnt), d};
	d_instantiate(d, ino);
	file *f = alloc_file(&p, flags, ops);
	if (IS_ERR(f)) {
		// The dentry's put drops the inode: give the caller its reference
		// back first.
		ihold(ino);
		path_put(&p);
	}
	return f;
}

static void file_free_rcu(rcu_head *head)
{
	file *f = container_of(head, file, rcu);

	if (f->mode_bits & FILE_MODE_BACKING)
		kfree(container_of(f, backing_file, base));
	else
		kmem_cache_free(filp_cachep, f);
}

// The release proper; process context, once per file.
static void __fput(file *f)
{
	unsigned int mode = f->mode_bits;

	if (mode & FILE_MODE_OPENED) {
		if (unlikely(READ_ONCE(f->epoll_links)))
			eventpoll_release_file(f);
		fsnotify_file_closed(f);
		locks_remove_file(f);
		const file_ops_table *ops = f->ops;
		if ((f->status_flags & OPEN_ASYNC_NOTIFY) && ops && ops->fasync)
			ops->fasync(-1, f, 0);
		if (ops && ops->release)
			ops->release(f->inode, f);
		inode *ino = f->inode;
		if (ino && S_ISCHR(ino->i_mode) && ino->special && !(mode & FILE_MODE_PATH))
			cdev_put((cdev *)ino->special);
		if (ops)
			module_put(ops->owner);
		// The signal owner F_SETOWN recorded holds a counted pid.
		put_pid(f->sig_owner.owner_pid);
		f->sig_owner.owner_pid = nullptr;
		if (mode & FILE_MODE_WRITER) {
			atomic_dec(&ino->write_count);
			__mnt_drop_write(f->path.mnt);
		} else if (ino && (mode & (FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_PATH)) ==
					  FILE_MODE_READ) {
			atomic_dec(&ino->read_count);
		}
		if (f->path.dentry)
			dput(f->path.dentry);
		if (unlikely(mode & FILE_MODE_NEED_UNMOUNT))
			dissolve_on_fput(f->path.mnt);
		if (f->path.mnt)
			mntput(f->path.mnt);
		if (mode & FILE_MODE_BACKING)
			path_put(backing_file_real_path(f));
	}
	put_cred(f->opener_cred);
	if (!(mode & FILE_MODE_NOT_ACCOUNTED))
		atomic_long_add_return(-1, &nr_files);
	call_rcu(&f->rcu, file_free_rcu);
}

static void delayed_fput(work_struct *)
{
	llist_link *node = llist_reverse_order(llist_del_all(&delayed_fput_list));
	while (node) {
		llist_link *next = llist_next(node);
		__fput(container_of(node, file, release_node));
		node = next;
	}
}

void flush_delayed_fput(void)
{
	delayed_fput(nullptr);
	(void)flush_delayed_work(&delayed_fput_work);
}

// Task work of the last dropper: the release runs on its way back to user
// mode, outside whatever locks it held when it dropped the reference.
static void ____fput(rcu_head *work)
{
	__fput(container_of(work, file, rcu));
}

void fput(file *f)
{
	if (atomic_long_add_return(-1, &f->ref_count) != 0)
		return;
	// The release takes locks (the epoll sets', the inode's) that the
	// dropper may hold, so it never runs inside fput.
	task_struct *task = current;
	if (likely(!in_interrupt() && !(task->flags & PF_KTHREAD))) {
		init_task_work(&f->rcu, ____fput);
		if (!task_work_add(task, &f->rcu, TWA_RESUME))
			return;
		// An exiting task past its last task work: the workqueue releases.
	}
	if (llist_add(&f->release_node, &delayed_fput_list))
		(void)schedule_delayed_work(&delayed_fput_work, 1);
}

void __fput_sync(file *f)
{
	if (atomic_long_add_return(-1, &f->ref_count) == 0)
		__fput(f);
}
