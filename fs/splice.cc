// splice, tee and vmsplice: pages pass between files and pipes by
// reference through pipe slots instead of being copied through user memory.
#include <omvek/splice.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fsnotify.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>
#include <asm/ptrace.h>

namespace {

constexpr int READ_SIDE = 0, WRITE_SIDE = 1;

// Advances head under the read queue's lock, as every change of the ring.
void pipe_push(pipe_info *p)
{
	if (p->files) {
		spin_lock_irq(&p->rd_wait.lock);
		p->head++;
		spin_unlock_irq(&p->rd_wait.lock);
	} else {
		p->head++;
	}
}

void pipe_pop(pipe_info *p)
{
	if (p->files) {
		spin_lock_irq(&p->rd_wait.lock);
		p->tail++;
		spin_unlock_irq(&p->rd_wait.lock);
	} else {
		p->tail++;
	}
}

void wakeup_pipe_readers(pipe_info *p)
{
	smp_mb();
	if (waitqueue_active(&p->rd_wait))
		wake_up_interruptible(&p->rd_wait);
	kill_fasync(&p->fasync_readers, SIGIO, POLL_IN);
}

void wakeup_pipe_writers(pipe_info *p)
{
	smp_mb();
	if (waitqueue_active(&p->wr_wait))
		wake_up_interruptible(&p->wr_wait);
	kill_fasync(&p->fasync_writers, SIGIO, POLL_OUT);
}

// A pipe end touched by splice may block, so it no longer claims it never
// does.
void pipe_clear_nowait(file *f)
{
	__atomic_fetch_and(&f->mode_bits, ~FILE_MODE_NOWAIT, __ATOMIC_RELAXED);
}

// ---- Slot operations of spliced pages ---------------------------------------

void page_cache_pipe_buf_release(pipe_info *, pipe_buf *b)
{
	folio_put(page_folio(b->buf_page));
	b->flags &= ~PIPE_BUF_FLAG_LRU;
}

bool user_page_pipe_buf_try_steal(pipe_info *p, pipe_buf *b)
{
	if (!(b->flags & PIPE_BUF_FLAG_GIFT))
		return false;
	b->flags |= PIPE_BUF_FLAG_LRU;
	return generic_pipe_buf_try_steal(p, b);
}

} // namespace

const pipe_buf_ops_table user_page_pipe_buf_ops = {
	.confirm = nullptr,
	.release = page_cache_pipe_buf_release,
	.try_steal = user_page_pipe_buf_try_steal,
	.get = generic_pipe_buf_get,
};

// ---- Filling a pipe ---------------------------------------------------------

ssize_t splice_to_pipe(pipe_info *p, splice_page_batch *spd)
{
	unsigned int spd_pages = (unsigned int)spd->nr_pages;
	unsigned int page_nr = 0;
	ssize_t ret = 0;

	if (!spd_pages)
		return 0;
	if (unlikely(!p->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
		goto out;
	}
	while (!pipe_full(p->head, p->tail, p->max_usage)) {
		pipe_buf *b = pipe_buf_at(p, p->head);
		b->buf_page = spd->pages[page_nr];
		b->offset = spd->partial[page_nr].offset;
		b->len = spd->partial[page_nr].len;
		b->private_word = spd->partial[page_nr].private_word;
		b->ops = spd->ops;
		b->flags = 0;
		pipe_push(p);
		page_nr++;
		ret += b->len;
		if (!--spd->nr_pages)
			break;
	}
	if (!ret)
		ret = -EAGAIN;
out:
	while (page_nr < spd_pages)
		spd->spd_release(spd, page_nr++);
	return ret;
}

ssize_t add_to_pipe(pipe_info *p, pipe_buf *buf)
{
	ssize_t ret;
	if (unlikely(!p->readers)) {
		send_sig(SIGPIPE, current, 0);
		ret = -EPIPE;
	} else if (pipe_full(p->head, p->tail, p->max_usage)) {
		ret = -EAGAIN;
	} else {
		*pipe_buf_at(p, p->head) = *buf;
		pipe_push(p);
		return buf->len;
	}
	pipe_buf_release(p, buf);
	return ret;
}

// ---- Reading a file into a pipe ---------------------------------------------

ssize_t copy_splice_read(file *in, loff_t *ppos, pipe_info *p, size_t len, unsigned int)
{
	unsigned int used = pipe_occupancy(p->head, p->tail);
	unsigned int npages = used < p->max_usage ? p->max_usage - used : 0;
	len = min(len, (size_t)npages * PAGE_SIZE);
	npages = (unsigned int)DIV_ROUND_UP(len, PAGE_SIZE);
	if (!npages)
		return 0;

	bvec *bv = (bvec *)kcalloc(npages, sizeof(bvec), GFP_KERNEL);
	if (!bv)
		return -ENOMEM;
	unsigned int got = 0;
	while (got < npages) {
		page *pg = alloc_page(GFP_HIGHUSER);
		if (!pg)
			break;
		bv[got].page = pg;
		got++;
	}
	if (!got) {
		kfree(bv);
		return -ENOMEM;
	}
	// Fewer pages than asked: the request shrinks to what they hold.
	len = min(len, (size_t)got * PAGE_SIZE);
	size_t remain = len;
	for (unsigned int i = 0; i < got; i++) {
		size_t chunk = min(remain, (size_t)PAGE_SIZE);
		bv[i].length = (u32)chunk;
		bv[i].offset = 0;
		remain -= chunk;
	}

	iov_iter to;
	iov_iter_bvec(&to, ITER_DEST, bv, got, len);
	kiocb kio;
	init_sync_kiocb(&kio, in);
	kio.req_pos = *ppos;
	ssize_t ret = in->ops->read_iter(&kio, &to);

	unsigned int keep = 0;
	if (ret > 0) {
		keep = (unsigned int)DIV_ROUND_UP((size_t)ret, PAGE_SIZE);
		*ppos = kio.req_pos;
	}
	// A fault on private pages can only mean the file changed under us.
	if (ret == -EFAULT)
		ret = -EAGAIN;

	size_t left = ret > 0 ? (size_t)ret : 0;
	for (unsigned int i = 0; i < keep; i++) {
		pipe_buf *b = pipe_buf_at(p, p->head);
		size_t chunk = min(left, (size_t)PAGE_SIZE);
		*b = {bv[i].page, 0, (unsigned int)chunk, &default_pipe_buf_ops, 0, 0};
		pipe_push(p);
		left -= chunk;
	}
	for (unsigned int i = keep; i < got; i++)
		__free_page(bv[i].page);
	kfree(bv);
	return ret;
}

ssize_t vfs_splice_read(file *in, loff_t *ppos, pipe_info *p, size_t len, unsigned int flags)
{
	if (unlikely(!(in->mode_bits & FILE_MODE_READ)))
		return -EBADF;
	if (!len)
		return 0;
	unsigned int used = pipe_occupancy(p->head, p->tail);
	unsigned int space = used < p->max_usage ? p->max_usage - used : 0;
	len = min(len, (size_t)space << PAGE_SHIFT);
	int ret = rw_verify_area(READ_SIDE, in, ppos, len);
	if (unlikely(ret < 0))
		return ret;
	if (unlikely(!in->ops->splice_read))
		return -EINVAL;
	if (unlikely(len > MAX_RW_COUNT))
		len = MAX_RW_COUNT;
	if (in->status_flags & OPEN_DIRECT_IO)
		return copy_splice_read(in, ppos, p, len, flags);
	return in->ops->splice_read(in, ppos, p, len, flags);
}

namespace {

// With the pipe locked: until there is room.
int wait_for_space(pipe_info *p, unsigned int flags)
{
	for (;;) {
		if (unlikely(!p->readers)) {
			send_sig(SIGPIPE, current, 0);
			return -EPIPE;
		}
		if (!pipe_full(p->head, p->tail, p->max_usage))
			return 0;
		if (flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		pipe_wait_writable(p);
	}
}

ssize_t splice_file_to_pipe(file *in, pipe_info *opipe, loff_t *offset, size_t len,
			    unsigned int flags)
{
	pipe_lock(opipe);
	ssize_t ret = wait_for_space(opipe, flags);
	if (!ret)
		ret = vfs_splice_read(in, offset, opipe, len, flags);
	pipe_unlock(opipe);
	if (ret > 0)
		wakeup_pipe_readers(opipe);
	return ret;
}

// ---- Draining a pipe --------------------------------------------------------

// 1 when a slot with data is at tail; 0 at the end; or an error.
int splice_from_pipe_next(pipe_info *p, splice_request *sd)
{
	if (signal_pending(current))
		return -ERESTARTSYS;
repeat:
	while (pipe_empty(p->head, p->tail)) {
		if (!p->writers)
			return 0;
		if (sd->num_spliced)
			return 0;
		if (sd->flags & SPLICE_F_NONBLOCK)
			return -EAGAIN;
		if (signal_pending(current))
			return -ERESTARTSYS;
		if (sd->need_wakeup) {
			wakeup_pipe_writers(p);
			sd->need_wakeup = false;
		}
		pipe_wait_readable(p);
	}
	pipe_buf *b = pipe_buf_at(p, p->tail);
	if (b->len == 0) {
		pipe_buf_release(p, b);
		pipe_pop(p);
		goto repeat;
	}
	return 1;
}

int splice_from_pipe_feed(pipe_info *p, splice_request *sd, splice_actor *actor)
{
	while (!pipe_empty(p->head, p->tail)) {
		pipe_buf *b = pipe_buf_at(p, p->tail);
		sd->len = b->len;
		if (sd->len > sd->total_len)
			sd->len = (unsigned int)sd->total_len;
		int ret = pipe_buf_confirm(p, b);
		if (unlikely(ret)) {
			if (ret == -ENODATA)
				ret = 0;
			return ret;
		}
		ret = actor(p, b, sd);
		if (ret <= 0)
			return ret;
		b->offset += (unsigned int)ret;
		b->len -= (unsigned int)ret;
		sd->num_spliced += (size_t)ret;
		sd->len -= (unsigned int)ret;
		sd->pos += ret;
		sd->total_len -= (size_t)ret;
		if (!b->len) {
			pipe_buf_release(p, b);
			pipe_pop(p);
			if (p->files)
				sd->need_wakeup = true;
		}
		if (!sd->total_len)
			return 0;
	}
	return 1;
}

} // namespace

ssize_t __splice_from_pipe(pipe_info *p, splice_request *sd, splice_actor *actor)
{
	int ret;
	sd->num_spliced = 0;
	sd->need_wakeup = false;
	do {
		cond_resched();
		ret = splice_from_pipe_next(p, sd);
		if (ret > 0)
			ret = splice_from_pipe_feed(p, sd, actor);
	} while (ret > 0);
	if (sd->need_wakeup)
		wakeup_pipe_writers(p);
	return sd->num_spliced ? (ssize_t)sd->num_spliced : ret;
}

ssize_t splice_from_pipe(pipe_info *p, file *out, loff_t *ppos, size_t len, unsigned int flags,
			 splice_actor *actor)
{
	splice_request sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.target.filp = out;
	pipe_lock(p);
	ssize_t ret = __splice_from_pipe(p, &sd, actor);
	pipe_unlock(p);
	return ret;
}

ssize_t iter_file_splice_write(pipe_info *p, file *out, loff_t *ppos, size_t len,
			       unsigned int flags)
{
	if (unlikely(!out->ops->write_iter))
		return -EINVAL;
	splice_request sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.target.filp = out;
	unsigned int nbufs = p->max_usage;
	bvec *array = (bvec *)kcalloc(nbufs, sizeof(bvec), GFP_KERNEL);
	if (unlikely(!array))
		return -ENOMEM;

	ssize_t ret = 0;
	pipe_lock(p);
	while (sd.total_len) {
		ret = splice_from_pipe_next(p, &sd);
		if (ret <= 0)
			break;
		if (unlikely(nbufs < p->max_usage)) {
			kfree(array);
			nbufs = p->max_usage;
			array = (bvec *)kcalloc(nbufs, sizeof(bvec), GFP_KERNEL);
			if (!array) {
				ret = -ENOMEM;
				break;
			}
		}

		// Gather consecutive slots into one vectored write.
		size_t left = sd.total_len;
		unsigned int n = 0;
		for (unsigned int tail = p->tail; tail != p->head && left && n < nbufs; tail++) {
			pipe_buf *b = pipe_buf_at(p, tail);
			if (!b->len)
				continue;
			int err = pipe_buf_confirm(p, b);
			if (unlikely(err)) {
				if (err == -ENODATA)
					err = 0;
				ret = err;
				goto done;
			}
			size_t this_len = min((size_t)b->len, left);
			array[n] = {b->buf_page, (u32)this_len, b->offset};
			left -= this_len;
			n++;
		}

		iov_iter from;
		iov_iter_bvec(&from, ITER_SOURCE, array, n, sd.total_len - left);
		ret = vfs_iter_write(out, &from, &sd.pos, 0);
		if (ret <= 0)
			break;

		sd.num_spliced += (size_t)ret;
		sd.total_len -= (size_t)ret;
		*ppos = sd.pos;

		// Release the slots written in full, trim the first partial one.
		size_t done = (size_t)ret;
		while (done) {
			pipe_buf *b = pipe_buf_at(p, p->tail);
			if (done >= b->len) {
				done -= b->len;
				b->len = 0;
				pipe_buf_release(p, b);
				pipe_pop(p);
				if (p->files)
					sd.need_wakeup = true;
			} else {
				b->offset += (unsigned int)done;
				b->len -= (unsigned int)done;
				done = 0;
			}
		}
	}
done:
	kfree(array);
	if (sd.need_wakeup)
		wakeup_pipe_writers(p);
	pipe_unlock(p);
	if (sd.num_spliced)
		ret = (ssize_t)sd.num_spliced;
	return ret;
}

// ---- File to file through a private pipe ------------------------------------

ssize_t splice_direct_to_actor(file *in, splice_request *sd, splice_direct_actor *actor)
{
	if (unlikely(!(in->mode_bits & FILE_MODE_SEEK)))
		return -EINVAL;
	// stand-in(kernel): the task keeps its splice pipe between calls once
	// the task record has a place for it; each transfer makes its own.
	pipe_info *p = alloc_pipe_info();
	if (!p)
		return -ENOMEM;
	p->readers = 1;

	ssize_t ret = 0, bytes = 0;
	size_t len = sd->total_len;
	unsigned int flags = sd->flags;
	bool more = flags & SPLICE_F_MORE;
	// The output side must not stop half way.
	sd->flags &= ~SPLICE_F_NONBLOCK;
	sd->flags |= SPLICE_F_MORE;
	WARN_ON_ONCE(!pipe_empty(p->head, p->tail));

	while (len) {
		loff_t pos = sd->pos, prev_pos = pos;
		ret = vfs_splice_read(in, &pos, p, len, flags);
		if (unlikely(ret <= 0))
			goto read_failure;
		size_t read_len = (size_t)ret;
		sd->total_len = read_len;
		// The last chunk goes without the promise of more.
		if (read_len >= len && !more)
			sd->flags &= ~SPLICE_F_MORE;
		ret = actor(p, sd);
		if (unlikely(ret <= 0)) {
			sd->pos = prev_pos;
			goto out_release;
		}
		bytes += ret;
		len -= (size_t)ret;
		sd->pos = pos;
		if ((size_t)ret < read_len) {
			sd->pos = prev_pos + ret;
			goto out_release;
		}
	}
done:
	p->tail = p->head = 0;
	if (!(in->status_flags & OPEN_NO_ATIME))
		touch_atime(&in->path);
	free_pipe_info(p);
	return bytes ? bytes : ret;

read_failure:
	if (ret == 0 && !more && len > 0 && bytes && sd->splice_eof)
		sd->splice_eof(sd);
out_release:
	// Whatever the actor did not take is dropped.
	for (unsigned int i = 0; i < p->ring_size; i++) {
		pipe_buf *b = &p->bufs[i];
		if (b->ops)
			pipe_buf_release(p, b);
	}
	goto done;
}

namespace {

ssize_t direct_splice_actor(pipe_info *p, splice_request *sd)
{
	file *out = sd->target.filp;
	if (!out->ops->splice_write)
		return -EINVAL;
	return out->ops->splice_write(p, out, sd->opos, sd->total_len, sd->flags);
}

void direct_file_splice_eof(splice_request *sd)
{
	file *out = sd->target.filp;
	if (out->ops->splice_eof)
		out->ops->splice_eof(out);
}

} // namespace

ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len,
			 unsigned int flags)
{
	if (unlikely(!(out->mode_bits & FILE_MODE_WRITE)))
		return -EBADF;
	if (unlikely(out->status_flags & O_APPEND))
		return -EINVAL;
	int err = rw_verify_area(WRITE_SIDE, out, opos, len);
	if (unlikely(err < 0))
		return err;
	splice_request sd = {};
	sd.total_len = len;
	sd.flags = flags;
	sd.pos = *ppos;
	sd.target.filp = out;
	sd.opos = opos;
	sd.splice_eof = direct_file_splice_eof;
	ssize_t ret = splice_direct_to_actor(in, &sd, direct_splice_actor);
	if (ret > 0)
		*ppos = sd.pos;
	return ret;
}

// ---- Between pipes ----------------------------------------------------------

namespace {

int ipipe_prep(pipe_info *p, unsigned int flags)
{
	if (!pipe_empty(p->head, p->tail))
		return 0;
	int ret = 0;
	pipe_lock(p);
	while (pipe_empty(p->head, p->tail)) {
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		if (!p->writers)
			break;
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		pipe_wait_readable(p);
	}
	pipe_unlock(p);
	return ret;
}

int opipe_prep(pipe_info *p, unsigned int flags)
{
	if (!pipe_full(p->head, p->tail, p->max_usage))
		return 0;
	int ret = 0;
	pipe_lock(p);
	while (pipe_full(p->head, p->tail, p->max_usage)) {
		if (!p->readers) {
			send_sig(SIGPIPE, current, 0);
			ret = -EPIPE;
			break;
		}
		if (flags & SPLICE_F_NONBLOCK) {
			ret = -EAGAIN;
			break;
		}
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		pipe_wait_writable(p);
	}
	pipe_unlock(p);
	return ret;
}

ssize_t splice_pipe_to_pipe(pipe_info *ip, pipe_info *op, size_t len, unsigned int flags)
{
	ssize_t ret = 0;
	bool input_wakeup = false;
retry:
	ret = ipipe_prep(ip, flags);
	if (ret)
		return ret;
	ret = opipe_prep(op, flags);
	if (ret)
		return ret;

	pipe_double_lock(ip, op);
	for (;;) {
		if (!op->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (pipe_empty(ip->head, ip->tail) && !ip->writers)
			break;
		if (pipe_empty(ip->head, ip->tail) || pipe_full(op->head, op->tail, op->max_usage)) {
			if (ret)
				break;
			if (flags & SPLICE_F_NONBLOCK) {
				ret = -EAGAIN;
				break;
			}
			pipe_unlock(ip);
			pipe_unlock(op);
			goto retry;
		}

		pipe_buf *ibuf = pipe_buf_at(ip, ip->tail);
		pipe_buf *obuf = pipe_buf_at(op, op->head);
		if (len >= ibuf->len) {
			// The whole slot moves: no data is touched.
			*obuf = *ibuf;
			ibuf->ops = nullptr;
			pipe_pop(ip);
			pipe_push(op);
			input_wakeup = true;
		} else {
			if (!pipe_buf_get(ip, ibuf)) {
				if (!ret)
					ret = -EFAULT;
				break;
			}
			*obuf = *ibuf;
			// The two slots share a page now: neither may grow it.
			obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
			obuf->len = (unsigned int)len;
			ibuf->offset += obuf->len;
			ibuf->len -= obuf->len;
			pipe_push(op);
		}
		ret += obuf->len;
		len -= obuf->len;
		if (!len)
			break;
	}
	pipe_unlock(ip);
	pipe_unlock(op);
	if (ret > 0)
		wakeup_pipe_readers(op);
	if (input_wakeup)
		wakeup_pipe_writers(ip);
	return ret;
}

// Duplicates slots of ip into op without consuming them.
ssize_t link_pipe(pipe_info *ip, pipe_info *op, size_t len, unsigned int flags)
{
	ssize_t ret = 0;
	pipe_double_lock(ip, op);
	unsigned int i_tail = ip->tail;
	for (;;) {
		if (!op->readers) {
			send_sig(SIGPIPE, current, 0);
			if (!ret)
				ret = -EPIPE;
			break;
		}
		if (i_tail == ip->head)
			break;
		if (pipe_full(op->head, op->tail, op->max_usage))
			break;
		pipe_buf *ibuf = pipe_buf_at(ip, i_tail);
		if (!pipe_buf_get(ip, ibuf)) {
			if (!ret)
				ret = -EFAULT;
			break;
		}
		pipe_buf *obuf = pipe_buf_at(op, op->head);
		*obuf = *ibuf;
		obuf->flags &= ~(PIPE_BUF_FLAG_GIFT | PIPE_BUF_FLAG_CAN_MERGE);
		if (obuf->len > len)
			obuf->len = (unsigned int)len;
		pipe_push(op);
		ret += obuf->len;
		len -= obuf->len;
		if (!len)
			break;
		i_tail++;
	}
	(void)flags;
	pipe_unlock(ip);
	pipe_unlock(op);
	if (ret > 0)
		wakeup_pipe_readers(op);
	return ret;
}

} // namespace

ssize_t do_tee(file *in, file *out, size_t len, unsigned int flags)
{
	if (unlikely(!(in->mode_bits & FILE_MODE_READ) || !(out->mode_bits & FILE_MODE_WRITE)))
		return -EBADF;
	pipe_info *ip = get_pipe_info(in, true);
	pipe_info *op = get_pipe_info(out, true);
	if (!ip || !op || ip == op)
		return -EINVAL;
	if ((in->status_flags | out->status_flags) & O_NONBLOCK)
		flags |= SPLICE_F_NONBLOCK;
	ssize_t ret = ipipe_prep(ip, flags);
	if (!ret) {
		ret = opipe_prep(op, flags);
		if (!ret)
			ret = link_pipe(ip, op, len, flags);
	}
	if (ret > 0) {
		fsnotify_file_read(in);
		fsnotify_file_written(out);
	}
	return ret;
}

ssize_t do_splice(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len,
		  unsigned int flags)
{
	if (unlikely(!(in->mode_bits & FILE_MODE_READ) || !(out->mode_bits & FILE_MODE_WRITE)))
		return -EBADF;
	pipe_info *ipipe = get_pipe_info(in, true);
	pipe_info *opipe = get_pipe_info(out, true);
	loff_t offset;
	ssize_t ret;

	if (ipipe && opipe) {
		if (off_in || off_out)
			return -ESPIPE;
		if (ipipe == opipe)
			return -EINVAL;
		if ((in->status_flags | out->status_flags) & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_pipe_to_pipe(ipipe, opipe, len, flags);
	} else if (ipipe) {
		if (off_in)
			return -ESPIPE;
		if (off_out) {
			if (!(out->mode_bits & FILE_MODE_PWRITE))
				return -EINVAL;
			offset = *off_out;
		} else {
			offset = out->position;
		}
		if (unlikely(out->status_flags & O_APPEND))
			return -EINVAL;
		ret = rw_verify_area(WRITE_SIDE, out, &offset, len);
		if (unlikely(ret < 0))
			return ret;
		if (in->status_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		bool reg = S_ISREG(file_inode(out)->i_mode);
		if (reg)
			sb_start_write(file_inode(out)->sb);
		if (out->ops->splice_write)
			ret = out->ops->splice_write(ipipe, out, &offset, len, flags);
		else
			ret = -EINVAL;
		if (reg)
			sb_end_write(file_inode(out)->sb);
		if (!off_out)
			out->position = offset;
		else
			*off_out = offset;
	} else if (opipe) {
		if (off_out)
			return -ESPIPE;
		if (off_in) {
			if (!(in->mode_bits & FILE_MODE_PREAD))
				return -EINVAL;
			offset = *off_in;
		} else {
			offset = in->position;
		}
		if (out->status_flags & O_NONBLOCK)
			flags |= SPLICE_F_NONBLOCK;
		ret = splice_file_to_pipe(in, opipe, &offset, len, flags);
		if (!off_in)
			in->position = offset;
		else
			*off_in = offset;
	} else {
		return -EINVAL;
	}
	if (ret > 0) {
		fsnotify_file_written(out);
		fsnotify_file_read(in);
	}
	return ret;
}

// ---- System calls -----------------------------------------------------------

namespace {

ssize_t __do_splice(file *in, loff_t __user *off_in, file *out, loff_t __user *off_out, size_t len,
		    unsigned int flags)
{
	pipe_info *ipipe = get_pipe_info(in, true);
	pipe_info *opipe = get_pipe_info(out, true);
	loff_t offset, *__off_in = nullptr, *__off_out = nullptr;
	loff_t in_off = 0, out_off = 0;

	if (ipipe) {
		if (off_in)
			return -ESPIPE;
		pipe_clear_nowait(in);
	}
	if (opipe) {
		if (off_out)
			return -ESPIPE;
		pipe_clear_nowait(out);
	}
	if (off_in) {
		if (copy_from_user(&offset, off_in, sizeof(loff_t)))
			return -EFAULT;
		in_off = offset;
		__off_in = &in_off;
	}
	if (off_out) {
		if (copy_from_user(&offset, off_out, sizeof(loff_t)))
			return -EFAULT;
		out_off = offset;
		__off_out = &out_off;
	}
	ssize_t ret = do_splice(in, __off_in, out, __off_out, len, flags);
	if (ret < 0)
		return ret;
	if (__off_in && copy_to_user(off_in, __off_in, sizeof(loff_t)))
		return -EFAULT;
	if (__off_out && copy_to_user(off_out, __off_out, sizeof(loff_t)))
		return -EFAULT;
	return ret;
}

// vmsplice into a pipe: the user's pages themselves become slots.
ssize_t vmsplice_to_pipe(file *f, iov_iter *iter, unsigned int flags)
{
	pipe_info *p = get_pipe_info(f, true);
	if (!p)
		return -EBADF;
	pipe_clear_nowait(f);
	unsigned int buf_flag = (flags & SPLICE_F_GIFT) ? PIPE_BUF_FLAG_GIFT : 0;
	ssize_t ret = 0, total = 0;

	pipe_lock(p);
	ret = wait_for_space(p, flags);
	while (!ret && iov_iter_count(iter)) {
		page *pages[16];
		size_t start;
		ssize_t copied = iov_iter_get_pages2(iter, pages, iov_iter_count(iter), 16, &start);
		if (copied <= 0) {
			ret = copied;
			break;
		}
		int npages = (int)DIV_ROUND_UP(start + (size_t)copied, PAGE_SIZE);
		size_t left = (size_t)copied;
		int n;
		for (n = 0; n < npages; n++) {
			size_t chunk = min(left, (size_t)PAGE_SIZE - start);
			pipe_buf b = {pages[n], (unsigned int)start, (unsigned int)chunk,
				      &user_page_pipe_buf_ops, buf_flag, 0};
			start = 0;
			ssize_t r = add_to_pipe(p, &b);
			if (r < 0) {
				ret = r;
				break;
			}
			total += r;
			left -= chunk;
		}
		if (ret) {
			// The failed page went with its slot; the rest go back and
			// the source is rewound by what was not added.
			iov_iter_revert(iter, left);
			for (int i = n + 1; i < npages; i++)
				folio_put(page_folio(pages[i]));
			break;
		}
	}
	pipe_unlock(p);
	if (total > 0) {
		wakeup_pipe_readers(p);
		fsnotify_file_written(f);
		ret = total;
	}
	return ret;
}

int pipe_to_user(pipe_info *, pipe_buf *b, splice_request *sd)
{
	size_t n = copy_page_to_iter(b->buf_page, b->offset, sd->len, (iov_iter *)sd->target.data);
	return n == sd->len ? (int)n : -EFAULT;
}

ssize_t vmsplice_to_user(file *f, iov_iter *iter, unsigned int flags)
{
	pipe_info *p = get_pipe_info(f, true);
	if (!p)
		return -EBADF;
	pipe_clear_nowait(f);
	splice_request sd = {};
	sd.total_len = iov_iter_count(iter);
	sd.flags = flags;
	sd.target.data = iter;
	ssize_t ret = 0;
	if (sd.total_len) {
		pipe_lock(p);
		ret = __splice_from_pipe(p, &sd, pipe_to_user);
		pipe_unlock(p);
	}
	if (ret > 0)
		fsnotify_file_read(f);
	return ret;
}

} // namespace

long __ia32_sys_splice(entry_register_frame *regs)
{
	int fd_in = (int)regs->bx, fd_out = (int)regs->dx;
	loff_t __user *off_in = (loff_t __user *)regs->cx;
	loff_t __user *off_out = (loff_t __user *)regs->si;
	size_t len = (size_t)regs->di;
	unsigned int flags = (unsigned int)regs->bp;

	if (unlikely(!len))
		return 0;
	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	fd_ref in = fdget((unsigned int)fd_in);
	if (fd_empty(in))
		return -EBADF;
	long error = -EBADF;
	fd_ref out = fdget((unsigned int)fd_out);
	if (!fd_empty(out)) {
		error = __do_splice(fd_file(in), off_in, fd_file(out), off_out, len, flags);
		fdput(out);
	}
	fdput(in);
	return error;
}

long __ia32_sys_tee(entry_register_frame *regs)
{
	int fdin = (int)regs->bx, fdout = (int)regs->cx;
	size_t len = (size_t)regs->dx;
	unsigned int flags = (unsigned int)regs->si;

	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	if (unlikely(!len))
		return 0;
	fd_ref in = fdget((unsigned int)fdin);
	if (fd_empty(in))
		return -EBADF;
	long error = -EBADF;
	fd_ref out = fdget((unsigned int)fdout);
	if (!fd_empty(out)) {
		error = do_tee(fd_file(in), fd_file(out), len, flags);
		fdput(out);
	}
	fdput(in);
	return error;
}

long __ia32_sys_vmsplice(entry_register_frame *regs)
{
	int fd = (int)regs->bx;
	const iovec __user *uiov = (const iovec __user *)regs->cx;
	unsigned long nr_segs = regs->dx;
	unsigned int flags = (unsigned int)regs->si;

	if (unlikely(flags & ~SPLICE_F_ALL))
		return -EINVAL;
	fd_ref f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	file *filp = fd_file(f);
	int type;
	if (filp->mode_bits & FILE_MODE_WRITE)
		type = ITER_SOURCE;
	else if (filp->mode_bits & FILE_MODE_READ)
		type = ITER_DEST;
	else {
		fdput(f);
		return -EBADF;
	}
	iovec iovstack[8];
	iovec *iov = iovstack;
	iov_iter iter;
	long error = import_iovec(type, uiov, (unsigned int)nr_segs, 8, &iov, &iter);
	if (error < 0) {
		fdput(f);
		return error;
	}
	if (!iov_iter_count(&iter))
		error = 0;
	else if (type == ITER_SOURCE)
		error = vmsplice_to_pipe(filp, &iter, flags);
	else
		error = vmsplice_to_user(filp, &iter, flags);
	if (iov != iovstack)
		kfree(iov);
	fdput(f);
	return error;
}
