// Pipes and FIFOs: the ring of page slots, its file operations, the FIFO
// open rules, the size limits and the internal "pipefs".
#include <omvek/pipe_fs_i.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs_context.h>
#include <omvek/fs_struct.h>
#include <omvek/gfp.h>
#include <omvek/init.h>
#include <omvek/libfs.h>
#include <omvek/mm.h>
#include <omvek/mount.h>
#include <omvek/pagemap.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/user.h>
#include <omvek/slab.h>
#include <omvek/splice.h>
#include <omvek/sprintf.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>
#include <asm/ptrace.h>

unsigned int pipe_max_size = 1048576;
unsigned long pipe_user_pages_soft = PIPE_DEF_BUFFERS * 1024;
unsigned long pipe_user_pages_hard;

namespace {

mount_handle *pipe_mnt;

// Poll bits the pipe reports and wakes with.
constexpr unsigned int PIPE_POLLIN = 0x0001, PIPE_POLLOUT = 0x0004, PIPE_POLLERR = 0x0008,
		       PIPE_POLLHUP = 0x0010, PIPE_POLLRDNORM = 0x0040, PIPE_POLLWRNORM = 0x0100;

void *poll_key(unsigned int mask) { return (void *)(unsigned long)mask; }

void wake_readers_sync(pipe_info *p)
{
	__wake_up_sync_key(&p->rd_wait, TASK_INTERRUPTIBLE, poll_key(PIPE_POLLIN | PIPE_POLLRDNORM));
}

void wake_writers_sync(pipe_info *p)
{
	__wake_up_sync_key(&p->wr_wait, TASK_INTERRUPTIBLE, poll_key(PIPE_POLLOUT | PIPE_POLLWRNORM));
}

bool too_many_pipe_buffers_soft(unsigned long user_bufs)
{
	unsigned long soft = READ_ONCE(pipe_user_pages_soft);
	return soft && user_bufs > soft;
}

bool too_many_pipe_buffers_hard(unsigned long user_bufs)
{
	unsigned long hard = READ_ONCE(pipe_user_pages_hard);
	return hard && user_bufs > hard;
}

bool pipe_is_unprivileged_user(void)
{
	return !capable(CAP_SYS_RESOURCE) && !capable(CAP_SYS_ADMIN);
}

unsigned long account_pipe_buffers(uid_record *user, unsigned long old, unsigned long now)
{
	return (unsigned long)atomic_long_add_return((long)(now - old), &user->pipe_pages);
}

// ---- Slot operations of the pipe's own pages --------------------------------

void put_pipe_page(page *pg) { folio_put(page_folio(pg)); }

void anon_pipe_buf_release(pipe_info *p, pipe_buf *b)
{
	page *pg = b->buf_page;
	// One freed page is kept so that a steady writer does not allocate.
	if (page_ref_count(pg) == 1 && !p->tmp_page)
		p->tmp_page = pg;
	else
		put_pipe_page(pg);
}

bool anon_pipe_buf_try_steal(pipe_info *, pipe_buf *b)
{
	page *pg = b->buf_page;
	if (page_ref_count(pg) != 1)
		return false;
	// stand-in(mm): the kernel-memory charge of the page is dropped once
	// memory accounting exists.
	__SetPageFlag(page_folio(pg), PG_locked);
	return true;
}

const pipe_buf_ops_table anon_pipe_buf_ops = {
	.confirm = nullptr,
	.release = anon_pipe_buf_release,
	.try_steal = anon_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// ---- Reading and writing ----------------------------------------------------

// Under the read queue's lock, as every change of head and tail.
void advance_tail(pipe_info *p)
{
	spin_lock_irq(&p->rd_wait.lock);
	p->tail++;
	spin_unlock_irq(&p->rd_wait.lock);
}

bool pipe_readable(const pipe_info *p)
{
	return !pipe_is_empty(p) || !READ_ONCE(p->writers);
}

bool pipe_writable(const pipe_info *p)
{
	return !pipe_is_full(p) || !READ_ONCE(p->readers);
}

void notify_readers(pipe_info *p) { kill_fasync(&p->fasync_readers, SIGIO, POLL_IN); }
void notify_writers(pipe_info *p) { kill_fasync(&p->fasync_writers, SIGIO, POLL_OUT); }

ssize_t pipe_read(kiocb *iocb, iov_iter *to)
{
	size_t total_len = iov_iter_count(to);
	file *filp = iocb->req_file;
	pipe_info *p = (pipe_info *)filp->private_data;
	bool was_full, wake_next_reader = false;
	ssize_t ret = 0;

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&p->pipe_mutex);
	was_full = pipe_full(p->head, p->tail, p->max_usage);
	for (;;) {
		unsigned int head = smp_load_acquire(&p->head);
		unsigned int tail = p->tail;

		if (!pipe_empty(head, tail)) {
			pipe_buf *b = pipe_buf_at(p, tail);
			size_t chars = b->len;
			if (chars > total_len)
				chars = total_len;
			int error = pipe_buf_confirm(p, b);
			if (error) {
				if (!ret)
					ret = error;
				break;
			}
			size_t written = copy_page_to_iter(b->buf_page, b->offset, chars, to);
			if (unlikely(written < chars)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)chars;
			b->offset += (unsigned int)chars;
			b->len -= (unsigned int)chars;
			// A packet is read whole or its rest is dropped.
			if (b->flags & PIPE_BUF_FLAG_PACKET) {
				total_len = chars;
				b->len = 0;
			}
			if (!b->len) {
				pipe_buf_release(p, b);
				advance_tail(p);
				tail++;
			}
			total_len -= chars;
			if (!total_len)
				break;
			if (!pipe_empty(head, tail))
				continue;
		}

		if (!READ_ONCE(p->writers))
			break;
		if (ret)
			break;
		if ((filp->status_flags & O_NONBLOCK) || (iocb->req_flags & KIO_NOWAIT)) {
			ret = -EAGAIN;
			break;
		}
		mutex_unlock(&p->pipe_mutex);
		// Wake the writers before sleeping, or both ends could wait on
		// each other.
		if (was_full)
			wake_writers_sync(p);
		notify_writers(p);
		if (___wait_event(p->rd_wait, pipe_readable(p), TASK_INTERRUPTIBLE, 1) < 0)
			return -ERESTARTSYS;
		mutex_lock(&p->pipe_mutex);
		was_full = pipe_full(p->head, p->tail, p->max_usage);
		wake_next_reader = true;
	}
	if (pipe_empty(p->head, p->tail))
		wake_next_reader = false;
	mutex_unlock(&p->pipe_mutex);

	if (was_full)
		wake_writers_sync(p);
	if (wake_next_reader)
		wake_readers_sync(p);
	notify_writers(p);
	if (ret > 0 && !(filp->status_flags & OPEN_NO_ATIME))
		touch_atime(&filp->path);
	return ret;
}

bool is_packetized(const file *f) { return (f->status_flags & OPEN_DIRECT_IO) != 0; }

ssize_t pipe_write(kiocb *iocb, iov_iter *from)
{
	file *filp = iocb->req_file;
	pipe_info *p = (pipe_info *)filp->private_data;
	size_t total_len = iov_iter_count(from);
	ssize_t ret = 0;
	bool was_empty = false, wake_next_writer = false;
	unsigned int head;
	size_t chars;

	if (unlikely(total_len == 0))
		return 0;

	mutex_lock(&p->pipe_mutex);
	if (!p->readers) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}

	// A write that is not a whole number of pages first tops up the last
	// slot, so the rest starts on a page boundary.
	head = p->head;
	was_empty = pipe_empty(head, p->tail);
	chars = total_len & (PAGE_SIZE - 1);
	if (chars && !was_empty) {
		pipe_buf *b = pipe_buf_at(p, head - 1);
		unsigned int offset = b->offset + b->len;
		if ((b->flags & PIPE_BUF_FLAG_CAN_MERGE) && offset + chars <= PAGE_SIZE) {
			int error = pipe_buf_confirm(p, b);
			if (error) {
				ret = error;
				goto out;
			}
			size_t copied = copy_page_from_iter(b->buf_page, offset, chars, from);
			if (unlikely(copied < chars)) {
				ret = -EFAULT;
				goto out;
			}
			ret += (ssize_t)copied;
			b->len += (unsigned int)copied;
			if (!iov_iter_count(from))
				goto out;
		}
	}

	for (;;) {
		if (!p->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		head = p->head;
		if (!pipe_full(head, p->tail, p->max_usage)) {
			page *pg = p->tmp_page;
			if (!pg) {
				pg = alloc_page(GFP_HIGHUSER | __GFP_ACCOUNT);
				if (unlikely(!pg)) {
					ret = ret ? ret : -ENOMEM;
					break;
				}
				p->tmp_page = pg;
			}
			spin_lock_irq(&p->rd_wait.lock);
			head = p->head;
			if (pipe_full(head, p->tail, p->max_usage)) {
				spin_unlock_irq(&p->rd_wait.lock);
				continue;
			}
			p->head = head + 1;
			spin_unlock_irq(&p->rd_wait.lock);

			pipe_buf *b = pipe_buf_at(p, head);
			b->buf_page = pg;
			b->ops = &anon_pipe_buf_ops;
			b->offset = 0;
			b->len = 0;
			b->flags = is_packetized(filp) ? PIPE_BUF_FLAG_PACKET : PIPE_BUF_FLAG_CAN_MERGE;
			b->private_word = 0;
			p->tmp_page = nullptr;

			size_t copied = copy_page_from_iter(pg, 0, PAGE_SIZE, from);
			if (unlikely(copied < PAGE_SIZE && iov_iter_count(from))) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			ret += (ssize_t)copied;
			b->len = (unsigned int)copied;
			if (!iov_iter_count(from))
				break;
		}
		if (!pipe_full(p->head, p->tail, p->max_usage))
			continue;

		if ((filp->status_flags & O_NONBLOCK) || (iocb->req_flags & KIO_NOWAIT)) {
			if (!ret)
				ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			if (!ret)
				ret = -ERESTARTSYS;
			break;
		}
		mutex_unlock(&p->pipe_mutex);
		if (was_empty)
			wake_readers_sync(p);
		notify_readers(p);
		(void)___wait_event(p->wr_wait, pipe_writable(p), TASK_INTERRUPTIBLE, 1);
		mutex_lock(&p->pipe_mutex);
		was_empty = pipe_empty(p->head, p->tail);
		wake_next_writer = true;
	}
out:
	if (pipe_full(p->head, p->tail, p->max_usage))
		wake_next_writer = false;
	mutex_unlock(&p->pipe_mutex);

	// Once polled, every write wakes the readers: a poller that saw data
	// and did not read it still waits for news.
	if (was_empty || p->poll_usage)
		wake_readers_sync(p);
	notify_readers(p);
	if (wake_next_writer)
		wake_writers_sync(p);
	if (ret > 0) {
		superblock *sb = file_inode(filp)->sb;
		// stand-in(fs): the write section cannot be tried without waiting
		// until freezing exists; entering it never waits yet.
		sb_start_write(sb);
		int err = file_update_time(filp);
		if (err)
			ret = err;
		sb_end_write(sb);
	}
	return ret;
}

long pipe_ioctl(file *filp, unsigned int cmd, unsigned long arg)
{
	pipe_info *p = (pipe_info *)filp->private_data;
	if (cmd != FIONREAD)
		return -ENOIOCTLCMD;
	mutex_lock(&p->pipe_mutex);
	unsigned int count = 0;
	for (unsigned int tail = p->tail; tail != p->head; tail++)
		count += pipe_buf_at(p, tail)->len;
	mutex_unlock(&p->pipe_mutex);
	return put_user(count, (unsigned int __user *)arg);
}

unsigned int pipe_poll(file *filp, poll_wait_table *wait)
{
	pipe_info *p = (pipe_info *)filp->private_data;

	WRITE_ONCE(p->poll_usage, true);
	// Registered before head and tail are read, so a change after the
	// read wakes the poller.
	if (filp->mode_bits & FILE_MODE_READ)
		poll_wait(filp, &p->rd_wait, wait);
	if (filp->mode_bits & FILE_MODE_WRITE)
		poll_wait(filp, &p->wr_wait, wait);

	unsigned int head = READ_ONCE(p->head), tail = READ_ONCE(p->tail);
	unsigned int mask = 0;
	if (filp->mode_bits & FILE_MODE_READ) {
		if (!pipe_empty(head, tail))
			mask |= PIPE_POLLIN | PIPE_POLLRDNORM;
		if (!p->writers && filp->pos_version != p->w_counter)
			mask |= PIPE_POLLHUP;
	}
	if (filp->mode_bits & FILE_MODE_WRITE) {
		if (!pipe_full(head, tail, p->max_usage))
			mask |= PIPE_POLLOUT | PIPE_POLLWRNORM;
		if (!p->readers)
			mask |= PIPE_POLLERR;
	}
	return mask;
}

// Drops one file's claim on the pipe; the last frees it.
void put_pipe_info(inode *ino, pipe_info *p)
{
	bool kill = false;
	spin_lock(&ino->state_lock);
	if (!--p->files) {
		ino->special = nullptr;
		kill = true;
	}
	spin_unlock(&ino->state_lock);
	if (kill)
		free_pipe_info(p);
}

int pipe_release(inode *ino, file *filp)
{
	pipe_info *p = (pipe_info *)filp->private_data;

	mutex_lock(&p->pipe_mutex);
	if (filp->mode_bits & FILE_MODE_READ)
		p->readers--;
	if (filp->mode_bits & FILE_MODE_WRITE)
		p->writers--;
	// One side gone: everybody waiting for the other must look again.
	if (!p->readers != !p->writers) {
		wake_up_interruptible_all(&p->rd_wait);
		wake_up_interruptible_all(&p->wr_wait);
		notify_readers(p);
		notify_writers(p);
	}
	mutex_unlock(&p->pipe_mutex);
	put_pipe_info(ino, p);
	return 0;
}

int pipe_fasync(int fd, file *filp, int on)
{
	pipe_info *p = (pipe_info *)filp->private_data;
	int retval = 0;

	mutex_lock(&p->pipe_mutex);
	if (filp->mode_bits & FILE_MODE_READ)
		retval = fasync_helper(fd, filp, on, &p->fasync_readers);
	if ((filp->mode_bits & FILE_MODE_WRITE) && retval >= 0) {
		retval = fasync_helper(fd, filp, on, &p->fasync_writers);
		if (retval < 0 && (filp->mode_bits & FILE_MODE_READ))
			(void)fasync_helper(-1, filp, 0, &p->fasync_readers);
	}
	mutex_unlock(&p->pipe_mutex);
	return retval;
}

// ---- FIFO open --------------------------------------------------------------

// Sleeps until another opener changes *cnt; -ERESTARTSYS if none came.
int wait_for_partner(pipe_info *p, unsigned int *cnt)
{
	unsigned int cur = *cnt;
	while (cur == READ_ONCE(*cnt)) {
		mutex_unlock(&p->pipe_mutex);
		(void)___wait_event(p->rd_wait, READ_ONCE(*cnt) != cur, TASK_INTERRUPTIBLE, 0);
		mutex_lock(&p->pipe_mutex);
		if (signal_pending(current))
			break;
	}
	return cur == *cnt ? -ERESTARTSYS : 0;
}

void wake_up_partner(pipe_info *p) { wake_up_interruptible_all(&p->rd_wait); }

int fifo_open(inode *ino, file *filp)
{
	pipe_info *p;
	bool is_pipe = ino->sb->s_fs_magic == PIPEFS_MAGIC;
	int ret;

	filp->pos_version = 0;
	spin_lock(&ino->state_lock);
	if (ino->special) {
		p = (pipe_info *)ino->special;
		p->files++;
		spin_unlock(&ino->state_lock);
	} else {
		spin_unlock(&ino->state_lock);
		p = alloc_pipe_info();
		if (!p)
			return -ENOMEM;
		p->files = 1;
		spin_lock(&ino->state_lock);
		if (unlikely(ino->special)) {
			// Another opener was first: use its pipe.
			pipe_info *other = (pipe_info *)ino->special;
			other->files++;
			spin_unlock(&ino->state_lock);
			free_pipe_info(p);
			p = other;
		} else {
			ino->special = p;
			spin_unlock(&ino->state_lock);
		}
	}
	filp->private_data = p;
	mutex_lock(&p->pipe_mutex);
	(void)stream_open(ino, filp);

	switch (filp->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE)) {
	case FILE_MODE_READ:
		p->r_counter++;
		if (p->readers++ == 0)
			wake_up_partner(p);
		if (!is_pipe && !p->writers) {
			if (filp->status_flags & O_NONBLOCK) {
				// No hang-up is reported until a writer has come and gone.
				filp->pos_version = p->w_counter;
			} else if (wait_for_partner(p, &p->w_counter)) {
				if (!--p->readers)
					wake_up_interruptible(&p->wr_wait);
				ret = -ERESTARTSYS;
				goto err;
			}
		}
		break;
	case FILE_MODE_WRITE:
		ret = -ENXIO;
		if (!is_pipe && (filp->status_flags & O_NONBLOCK) && !p->readers)
			goto err;
		p->w_counter++;
		if (!p->writers++)
			wake_up_partner(p);
		if (!is_pipe && !p->readers) {
			if (wait_for_partner(p, &p->r_counter)) {
				if (!--p->writers)
					wake_up_interruptible_all(&p->rd_wait);
				ret = -ERESTARTSYS;
				goto err;
			}
		}
		break;
	case FILE_MODE_READ | FILE_MODE_WRITE:
		// Opened both ways the file is its own partner.
		p->readers++;
		p->writers++;
		p->r_counter++;
		p->w_counter++;
		if (p->readers == 1 || p->writers == 1)
			wake_up_partner(p);
		break;
	default:
		ret = -EINVAL;
		goto err;
	}
	mutex_unlock(&p->pipe_mutex);
	return 0;

err:
	mutex_unlock(&p->pipe_mutex);
	put_pipe_info(ino, p);
	return ret;
}

// ---- pipefs -----------------------------------------------------------------

char *pipefs_dname(dentry *d, char *buffer, int buflen)
{
	char tmp[32];
	int len = snprintf(tmp, sizeof(tmp), "pipe:[%lu]", d->inode->ino) + 1;
	if (len > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	char *start = buffer + buflen - len;
	memcpy(start, tmp, (size_t)len);
	return start;
}

const dentry_ops_table pipefs_dentry_ops = {.synth_name = pipefs_dname};

const super_ops_table pipefs_ops = {.statfs = simple_statfs};

int pipefs_init_fs_context(fs_context *fc)
{
	pseudo_fs_params *ctx = init_pseudo(fc, PIPEFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->sb_ops = &pipefs_ops;
	ctx->default_dentry_ops = &pipefs_dentry_ops;
	return 0;
}

fs_type pipe_fs_type = {
	.type_name = "pipefs",
	.init_context = pipefs_init_fs_context,
	.kill_instance = kill_anon_super,
};

inode *get_pipe_inode(void)
{
	inode *ino = new_inode_pseudo(pipe_mnt->sb);
	if (!ino)
		return nullptr;
	ino->ino = get_next_ino();
	pipe_info *p = alloc_pipe_info();
	if (!p) {
		iput(ino);
		return nullptr;
	}
	ino->special = p;
	p->files = 2;
	p->readers = p->writers = 1;
	ino->file_ops = &pipefifo_fops;
	// Born dirty, so marking it dirty later never queues it for writeback.
	ino->state = I_DIRTY;
	ino->i_mode = S_IFIFO | 0600;
	ino->owner_uid = current_fsuid();
	ino->owner_gid = current_fsgid();
	simple_inode_init_ts(ino);
	return ino;
}

// A file on the pipefs mount for d (and its inode), holding its own dentry
// and mount references.
file *pipe_file(struct dentry *d, unsigned int flags)
{
	struct path p = {mntget(pipe_mnt), dget(d)};
	file *f = alloc_file(&p, flags, &pipefifo_fops);
	if (IS_ERR(f)) {
		path_put(&p);
		return f;
	}
	f->mode_bits &= ~(FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE);
	f->mode_bits |= FILE_MODE_STREAM;
	return f;
}

} // namespace

// ---- Slot operations shared with the page movers ----------------------------

bool generic_pipe_buf_get(pipe_info *, pipe_buf *b)
{
	page *head = compound_head(b->buf_page);
	if (WARN_ON_ONCE(page_ref_count(head) <= 0))
		return false;
	page_ref_inc(head);
	return true;
}

void generic_pipe_buf_release(pipe_info *, pipe_buf *b) { put_pipe_page(b->buf_page); }

bool generic_pipe_buf_try_steal(pipe_info *, pipe_buf *b)
{
	page *pg = b->buf_page;
	if (page_ref_count(pg) == 1) {
		folio_lock(page_folio(pg));
		return true;
	}
	return false;
}

const pipe_buf_ops_table nosteal_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = nullptr,
	.get = generic_pipe_buf_get,
};

const pipe_buf_ops_table default_pipe_buf_ops = {
	.confirm = nullptr,
	.release = generic_pipe_buf_release,
	.try_steal = generic_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// ---- The pipe record --------------------------------------------------------

pipe_info *alloc_pipe_info(void)
{
	unsigned long pipe_bufs = PIPE_DEF_BUFFERS;
	uid_record *user = get_uid(current_user());
	unsigned int max_size = READ_ONCE(pipe_max_size);

	pipe_info *p = (pipe_info *)kzalloc(sizeof(*p), GFP_KERNEL_ACCOUNT);
	if (!p)
		goto out_free_uid;
	if (pipe_bufs * PAGE_SIZE > max_size && !capable(CAP_SYS_RESOURCE))
		pipe_bufs = max_size >> PAGE_SHIFT;
	{
		unsigned long user_bufs = account_pipe_buffers(user, 0, pipe_bufs);
		if (too_many_pipe_buffers_soft(user_bufs) && pipe_is_unprivileged_user()) {
			user_bufs = account_pipe_buffers(user, pipe_bufs, 2);
			pipe_bufs = 2;
		}
		if (too_many_pipe_buffers_hard(user_bufs) && pipe_is_unprivileged_user())
			goto out_revert_acct;
	}
	p->bufs = (pipe_buf *)kcalloc(pipe_bufs, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT);
	if (p->bufs) {
		init_waitqueue_head(&p->rd_wait);
		init_waitqueue_head(&p->wr_wait);
		p->r_counter = p->w_counter = 1;
		p->max_usage = (unsigned int)pipe_bufs;
		p->ring_size = (unsigned int)pipe_bufs;
		p->nr_accounted = (unsigned int)pipe_bufs;
		p->user = user;
		mutex_init(&p->pipe_mutex);
		return p;
	}
out_revert_acct:
	(void)account_pipe_buffers(user, pipe_bufs, 0);
	kfree(p);
out_free_uid:
	free_uid(user);
	return nullptr;
}

void free_pipe_info(pipe_info *p)
{
	(void)account_pipe_buffers(p->user, p->nr_accounted, 0);
	free_uid(p->user);
	for (unsigned int i = 0; i < p->ring_size; i++) {
		pipe_buf *b = &p->bufs[i];
		if (b->ops)
			pipe_buf_release(p, b);
	}
	if (p->tmp_page)
		__free_page(p->tmp_page);
	kfree(p->bufs);
	kfree(p);
}

void pipe_lock(pipe_info *p)
{
	if (p->files)
		mutex_lock(&p->pipe_mutex);
}

void pipe_unlock(pipe_info *p)
{
	if (p->files)
		mutex_unlock(&p->pipe_mutex);
}

void pipe_double_lock(pipe_info *a, pipe_info *b)
{
	BUG_ON(a == b);
	if (a < b) {
		pipe_lock(a);
		pipe_lock(b);
	} else {
		pipe_lock(b);
		pipe_lock(a);
	}
}

void pipe_wait_readable(pipe_info *p)
{
	pipe_unlock(p);
	(void)wait_event_interruptible(p->rd_wait, pipe_readable(p));
	pipe_lock(p);
}

void pipe_wait_writable(pipe_info *p)
{
	pipe_unlock(p);
	(void)wait_event_interruptible(p->wr_wait, pipe_writable(p));
	pipe_lock(p);
}

pipe_info *get_pipe_info(file *f, bool)
{
	if (f->ops != &pipefifo_fops)
		return nullptr;
	return (pipe_info *)f->private_data;
}

unsigned int round_pipe_size(unsigned long size)
{
	if (size > (1ul << 31))
		return 0;
	if (size < PAGE_SIZE)
		return PAGE_SIZE;
	return (unsigned int)roundup_pow_of_two(size);
}

int pipe_resize_ring(pipe_info *p, unsigned int nr_slots)
{
	if (nr_slots > SIZE_MAX / sizeof(pipe_buf))
		return -ENOMEM;
	pipe_buf *bufs = (pipe_buf *)kcalloc(nr_slots, sizeof(pipe_buf), GFP_KERNEL_ACCOUNT | __GFP_NOWARN);
	if (unlikely(!bufs))
		return -ENOMEM;

	spin_lock_irq(&p->rd_wait.lock);
	unsigned int mask = p->ring_size - 1;
	unsigned int head = p->head, tail = p->tail;
	unsigned int n = pipe_occupancy(head, tail);
	if (nr_slots < n) {
		spin_unlock_irq(&p->rd_wait.lock);
		kfree(bufs);
		return -EBUSY;
	}
	// The occupied slots move to the front in ring order, in two pieces
	// when they wrap.
	if (n > 0) {
		unsigned int h = head & mask, t = tail & mask;
		if (h > t) {
			memcpy(bufs, p->bufs + t, n * sizeof(pipe_buf));
		} else {
			unsigned int tsize = p->ring_size - t;
			if (h > 0)
				memcpy(bufs + tsize, p->bufs, h * sizeof(pipe_buf));
			memcpy(bufs, p->bufs + t, tsize * sizeof(pipe_buf));
		}
	}
	kfree(p->bufs);
	p->bufs = bufs;
	p->ring_size = nr_slots;
	p->max_usage = nr_slots;
	p->nr_accounted = nr_slots;
	p->tail = 0;
	p->head = n;
	spin_unlock_irq(&p->rd_wait.lock);
	wake_up_interruptible(&p->wr_wait);
	return 0;
}

namespace {

long pipe_set_size(pipe_info *p, unsigned int arg)
{
	unsigned int size = round_pipe_size(arg);
	unsigned int nr_slots = size >> PAGE_SHIFT;
	if (!nr_slots)
		return -EINVAL;
	// Growing past the limit needs the resource capability; shrinking
	// is always allowed.
	if (nr_slots > p->max_usage && size > pipe_max_size && !capable(CAP_SYS_RESOURCE))
		return -EPERM;
	unsigned long user_bufs = account_pipe_buffers(p->user, p->nr_accounted, nr_slots);
	if (nr_slots > p->max_usage &&
	    (too_many_pipe_buffers_hard(user_bufs) || too_many_pipe_buffers_soft(user_bufs)) &&
	    pipe_is_unprivileged_user()) {
		(void)account_pipe_buffers(p->user, nr_slots, p->nr_accounted);
		return -EPERM;
	}
	unsigned int old = p->nr_accounted;
	int ret = pipe_resize_ring(p, nr_slots);
	if (ret < 0) {
		(void)account_pipe_buffers(p->user, nr_slots, old);
		return ret;
	}
	return (long)(p->max_usage * PAGE_SIZE);
}

} // namespace

long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg)
{
	pipe_info *p = get_pipe_info(f, false);
	if (!p)
		return -EBADF;
	long ret;
	mutex_lock(&p->pipe_mutex);
	switch (cmd) {
	case F_SETPIPE_SZ:
		ret = pipe_set_size(p, (unsigned int)arg);
		break;
	case F_GETPIPE_SZ:
		ret = (long)(p->max_usage * PAGE_SIZE);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	mutex_unlock(&p->pipe_mutex);
	return ret;
}

const file_ops_table pipefifo_fops = {
	.read_iter = pipe_read,
	.write_iter = pipe_write,
	.poll = pipe_poll,
	.unlocked_ioctl = pipe_ioctl,
	.open = fifo_open,
	.release = pipe_release,
	.fasync = pipe_fasync,
	.splice_write = iter_file_splice_write,
};

// ---- Anonymous pipes --------------------------------------------------------

int create_pipe_files(file **res, int flags)
{
	inode *ino = get_pipe_inode();
	if (!ino)
		return -ENFILE;
	pipe_info *p = (pipe_info *)ino->special;

	if (flags & O_EXCL) {
		// Notification pipes do not exist here.
		free_pipe_info(p);
		ino->special = nullptr;
		iput(ino);
		return -ENOPKG;
	}

	hashed_name empty = {0, 0, (const unsigned char *)""};
	struct dentry *d = d_alloc_pseudo(pipe_mnt->sb, &empty);
	if (!d) {
		free_pipe_info(p);
		ino->special = nullptr;
		iput(ino);
		return -ENOMEM;
	}
	d_instantiate(d, ino);

	file *w = pipe_file(d, O_WRONLY | ((unsigned int)flags & (O_NONBLOCK | OPEN_DIRECT_IO)));
	if (IS_ERR(w)) {
		dput(d);
		free_pipe_info(p);
		return (int)PTR_ERR(w);
	}
	w->private_data = p;

	file *r = pipe_file(d, O_RDONLY | ((unsigned int)flags & O_NONBLOCK));
	dput(d);
	if (IS_ERR(r)) {
		put_pipe_info(ino, p);
		fput(w);
		return (int)PTR_ERR(r);
	}
	r->private_data = p;
	res[0] = r;
	res[1] = w;
	return 0;
}

namespace {

int __do_pipe_flags(int *fd, file **files, int flags)
{
	if (flags & ~(int)(O_CLOEXEC | O_NONBLOCK | OPEN_DIRECT_IO | O_EXCL))
		return -EINVAL;
	int error = create_pipe_files(files, flags);
	if (error)
		return error;
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_read_pipe;
	fd[0] = error;
	error = get_unused_fd_flags((unsigned int)flags);
	if (error < 0)
		goto err_fdr;
	fd[1] = error;
	files[0]->mode_bits |= FILE_MODE_NOWAIT;
	files[1]->mode_bits |= FILE_MODE_NOWAIT;
	return 0;

err_fdr:
	put_unused_fd((unsigned int)fd[0]);
err_read_pipe:
	fput(files[0]);
	fput(files[1]);
	return error;
}

int do_pipe2(int __user *fildes, int flags)
{
	file *files[2];
	int fd[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		if (unlikely(copy_to_user(fildes, fd, sizeof(fd)))) {
			fput(files[0]);
			fput(files[1]);
			put_unused_fd((unsigned int)fd[0]);
			put_unused_fd((unsigned int)fd[1]);
			error = -EFAULT;
		} else {
			fd_install((unsigned int)fd[0], files[0]);
			fd_install((unsigned int)fd[1], files[1]);
		}
	}
	return error;
}

} // namespace

int do_pipe_flags(int *fd, int flags)
{
	file *files[2];
	int error = __do_pipe_flags(fd, files, flags);
	if (!error) {
		fd_install((unsigned int)fd[0], files[0]);
		fd_install((unsigned int)fd[1], files[1]);
	}
	return error;
}

long __ia32_sys_pipe2(entry_register_frame *regs)
{
	return do_pipe2((int __user *)regs->bx, (int)regs->cx);
}

long __ia32_sys_pipe(entry_register_frame *regs)
{
	return do_pipe2((int __user *)regs->bx, 0);
}

// ---- Settings ---------------------------------------------------------------

namespace {

int do_proc_dopipe_max_size_conv(unsigned long *lvalp, unsigned int *valp, int write, void *)
{
	if (write) {
		unsigned int val = round_pipe_size(*lvalp);
		if (val == 0)
			return -EINVAL;
		*valp = val;
	} else {
		*lvalp = *valp;
	}
	return 0;
}

int pipe_sysctl_max_size(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos)
{
	return do_proc_douintvec(table, write, buffer, lenp, ppos, do_proc_dopipe_max_size_conv,
				 nullptr);
}

} // namespace

const sysctl_entry fs_pipe_sysctls[3] = {
	{.name = "pipe-max-size", .data = &pipe_max_size, .max_length = sizeof(pipe_max_size),
	 .mode = 0644, .handler = pipe_sysctl_max_size},
	{.name = "pipe-user-pages-hard", .data = &pipe_user_pages_hard,
	 .max_length = sizeof(pipe_user_pages_hard), .mode = 0644, .handler = proc_doulongvec_minmax},
	{.name = "pipe-user-pages-soft", .data = &pipe_user_pages_soft,
	 .max_length = sizeof(pipe_user_pages_soft), .mode = 0644, .handler = proc_doulongvec_minmax},
};

namespace {

int init_pipe_fs(void)
{
	int err = register_filesystem(&pipe_fs_type);
	if (!err) {
		pipe_mnt = kern_mount(&pipe_fs_type);
		if (IS_ERR(pipe_mnt)) {
			err = (int)PTR_ERR(pipe_mnt);
			pipe_mnt = nullptr;
			(void)unregister_filesystem(&pipe_fs_type);
		}
	}
	if (!err)
		register_sysctl_init("fs", fs_pipe_sysctls);
	return err;
}

} // namespace

fs_initcall(init_pipe_fs);
