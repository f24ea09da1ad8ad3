// Flip buffers: the chain of input buffers through which a driver hands
// received bytes and their flags to its port's receiver. One producer (the
// driver) and one consumer (flush_job on the unbound workqueue) share the
// chain without a common lock: the producer publishes committed and next
// with release order.
#include <omvek/tty.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

constexpr unsigned int MIN_TTYB_SIZE = 256;

u8 *char_buf_ptr(tty_buffer *b, unsigned int ofs)
{
	return (u8 *)(b + 1) + ofs;
}

u8 *flag_buf_ptr(tty_buffer *b, unsigned int ofs)
{
	return char_buf_ptr(b, ofs) + b->size;
}

void tty_buffer_reset(tty_buffer *p, unsigned int size)
{
	p->used = 0;
	p->size = size;
	p->next = nullptr;
	p->committed = 0;
	p->looked_ahead = 0;
	p->consumed = 0;
	p->has_flags = true;
}

// A lock-free stack of 256-byte buffers; popped only by the producer.
void free_list_push(tty_bufhead *buf, tty_buffer *b)
{
	tty_buffer *old;
	do {
		old = READ_ONCE(buf->free_list);
		b->free_next = old;
	} while (__sync_val_compare_and_swap(&buf->free_list, old, b) != old);
}

tty_buffer *free_list_pop(tty_bufhead *buf)
{
	tty_buffer *old;
	do {
		old = READ_ONCE(buf->free_list);
		if (!old)
			return nullptr;
	} while (__sync_val_compare_and_swap(&buf->free_list, old, old->free_next) != old);
	return old;
}

tty_buffer *tty_buffer_alloc(tty_port *port, size_t size)
{
	tty_bufhead *buf = &port->buf;
	size = (size + MIN_TTYB_SIZE - 1) & ~(size_t)(MIN_TTYB_SIZE - 1);
	tty_buffer *p = size == MIN_TTYB_SIZE ? free_list_pop(buf) : nullptr;
	if (!p) {
		if (atomic_read(&buf->bytes_used) > buf->byte_limit)
			return nullptr;
		p = (tty_buffer *)kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN);
		if (!p)
			return nullptr;
	}
	tty_buffer_reset(p, (unsigned int)size);
	atomic_add((int)size, &buf->bytes_used);
	return p;
}

void tty_buffer_free(tty_port *port, tty_buffer *b)
{
	tty_bufhead *buf = &port->buf;
	WARN_ON(atomic_sub_return((int)b->size, &buf->bytes_used) < 0);
	if (b->size > MIN_TTYB_SIZE)
		kfree(b);
	else if (b->size > 0)
		free_list_push(buf, b);
}

unsigned int __tty_buffer_request_room(tty_port *port, size_t size, bool flags)
{
	tty_bufhead *buf = &port->buf;
	tty_buffer *b = buf->last;
	unsigned int left = (b->has_flags ? b->size : 2 * b->size) - b->used;
	bool change = !b->has_flags && flags;
	if (!change && left >= size)
		return (unsigned int)size;
	tty_buffer *n = tty_buffer_alloc(port, size);
	if (!n)
		return change ? 0 : left;
	n->has_flags = flags;
	buf->last = n;
	smp_store_release(&b->committed, b->used);
	smp_store_release(&b->next, n);
	return (unsigned int)size;
}

tty_port *port_of_work(work_struct *work)
{
	return container_of(work, tty_port, buf.flush_job);
}

size_t receive_buf(tty_port *port, tty_buffer *head, size_t count)
{
	u8 *p = char_buf_ptr(head, head->consumed);
	const u8 *f = head->has_flags ? flag_buf_ptr(head, head->consumed) : nullptr;
	size_t n = port->client_ops->receive_buf(port, p, f, count);
	if (n > 0)
		memset(p, 0, n);
	return n;
}

void lookahead_bufs(tty_port *port, tty_buffer *head)
{
	head->looked_ahead = max(head->looked_ahead, head->consumed);
	while (head) {
		unsigned int count = smp_load_acquire(&head->committed);
		if (head->looked_ahead < count && port->client_ops->lookahead_buf) {
			u8 *p = char_buf_ptr(head, head->looked_ahead);
			const u8 *f = head->has_flags ? flag_buf_ptr(head, head->looked_ahead) : nullptr;
			port->client_ops->lookahead_buf(port, p, f, count - head->looked_ahead);
		}
		head->looked_ahead = count;
		head = smp_load_acquire(&head->next);
	}
}

void flush_to_ldisc(work_struct *work)
{
	tty_port *port = port_of_work(work);
	tty_bufhead *buf = &port->buf;
	mutex_lock(&buf->lock);
	for (;;) {
		if (atomic_read(&buf->exclusive_count))
			break;
		tty_buffer *head = buf->first;
		tty_buffer *next = smp_load_acquire(&head->next);
		unsigned int count = smp_load_acquire(&head->committed) - head->consumed;
		if (!count) {
			if (!next)
				break;
			buf->first = next;
			tty_buffer_free(port, head);
			continue;
		}
		size_t rcvd = receive_buf(port, head, count);
		head->consumed += (unsigned int)rcvd;
		if (rcvd < count)
			lookahead_bufs(port, head);
		if (!rcvd)
			break;
		if (need_resched())
			__cond_resched();
	}
	mutex_unlock(&buf->lock);
}

} // namespace

void tty_buffer_init(tty_port *port)
{
	tty_bufhead *buf = &port->buf;
	mutex_init(&buf->lock);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->first = buf->last = &buf->sentinel;
	buf->free_list = nullptr;
	atomic_set(&buf->bytes_used, 0);
	atomic_set(&buf->exclusive_count, 0);
	INIT_WORK(&buf->flush_job, flush_to_ldisc);
	buf->byte_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_free_all(tty_port *port)
{
	tty_bufhead *buf = &port->buf;
	int freed = 0;
	tty_buffer *p;
	while ((p = buf->first) != nullptr) {
		buf->first = p->next;
		freed += (int)p->size;
		if (p->size > 0)
			kfree(p);
	}
	while ((p = free_list_pop(buf)) != nullptr)
		kfree(p);
	tty_buffer_reset(&buf->sentinel, 0);
	buf->first = buf->last = &buf->sentinel;
	int still_used = atomic_xchg(&buf->bytes_used, 0);
	WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

unsigned int tty_buffer_space_avail(tty_port *port)
{
	int space = port->buf.byte_limit - atomic_read(&port->buf.bytes_used);
	return space > 0 ? (unsigned int)space : 0;
}

int tty_buffer_set_limit(tty_port *port, int limit)
{
	if (limit < (int)MIN_TTYB_SIZE)
		return -EINVAL;
	port->buf.byte_limit = limit;
	return 0;
}

unsigned int tty_buffer_request_room(tty_port *port, size_t size)
{
	return __tty_buffer_request_room(port, size, true);
}

// Stores size bytes with per-byte flags (mutable_flags) or one flag for
// all; returns how many were stored before memory ran out.
size_t __tty_insert_flip_string_flags(tty_port *port, const u8 *chars, const u8 *flags, bool mutable_flags,
				      size_t size)
{
	bool need_flags = mutable_flags || flags[0] != FLAG_NORMAL;
	size_t copied = 0;
	do {
		size_t goal = min(size - copied, (size_t)TTY_BUFFER_PAGE);
		unsigned int space = __tty_buffer_request_room(port, goal, need_flags);
		tty_buffer *tb = port->buf.last;
		if (!space)
			break;
		memcpy(char_buf_ptr(tb, tb->used), chars, space);
		if (mutable_flags) {
			memcpy(flag_buf_ptr(tb, tb->used), flags, space);
			flags += space;
		} else if (tb->has_flags) {
			memset(flag_buf_ptr(tb, tb->used), flags[0], space);
		}
		tb->used += space;
		copied += space;
		chars += space;
	} while (copied < size);
	return copied;
}

size_t tty_prepare_flip_string(tty_port *port, u8 **chars, size_t size)
{
	unsigned int space = __tty_buffer_request_room(port, size, false);
	if (space) {
		tty_buffer *tb = port->buf.last;
		*chars = char_buf_ptr(tb, tb->used);
		if (tb->has_flags)
			memset(flag_buf_ptr(tb, tb->used), FLAG_NORMAL, space);
		tb->used += space;
	}
	return space;
}

void tty_flip_buffer_push(tty_port *port)
{
	tty_buffer *tail = port->buf.last;
	smp_store_release(&tail->committed, tail->used);
	queue_work(system_unbound_wq, &port->buf.flush_job);
}

size_t tty_insert_flip_string_and_push_buffer(tty_port *port, const u8 *chars, size_t size)
{
	unsigned long flags;
	spin_lock_irqsave(&port->port_lock, flags);
	size = tty_insert_flip_string(port, chars, size);
	if (size) {
		tty_buffer *tail = port->buf.last;
		smp_store_release(&tail->committed, tail->used);
	}
	spin_unlock_irqrestore(&port->port_lock, flags);
	queue_work(system_unbound_wq, &port->buf.flush_job);
	return size;
}

void tty_buffer_lock_exclusive(tty_port *port)
{
	atomic_inc(&port->buf.exclusive_count);
	mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port *port)
{
	tty_bufhead *buf = &port->buf;
	bool restart = smp_load_acquire(&buf->first->committed) != buf->first->consumed;
	atomic_dec(&buf->exclusive_count);
	mutex_unlock(&buf->lock);
	if (restart)
		queue_work(system_unbound_wq, &buf->flush_job);
}

// Drops all queued input of the terminal's port, and the discipline's.
void tty_buffer_flush(tty_struct *tty, tty_ldisc *ld)
{
	tty_port *port = tty->port;
	tty_bufhead *buf = &port->buf;
	atomic_inc(&buf->exclusive_count);
	mutex_lock(&buf->lock);
	tty_buffer *next;
	while ((next = smp_load_acquire(&buf->first->next)) != nullptr) {
		tty_buffer_free(port, buf->first);
		buf->first = next;
	}
	buf->first->consumed = smp_load_acquire(&buf->first->committed);
	buf->first->looked_ahead = buf->first->consumed;
	if (ld && ld->ops->flush_buffer)
		ld->ops->flush_buffer(tty);
	atomic_dec(&buf->exclusive_count);
	mutex_unlock(&buf->lock);
}

void tty_buffer_restart_work(tty_port *port)
{
	queue_work(system_unbound_wq, &port->buf.flush_job);
}

bool tty_buffer_cancel_work(tty_port *port)
{
	return cancel_work_sync(&port->buf.flush_job);
}

void tty_buffer_flush_work(tty_port *port)
{
	flush_work(&port->buf.flush_job);
}

// Hands input to a discipline: receive_buf2 reports what it took; the
// older slot takes at most the room the discipline advertised.
size_t tty_ldisc_receive_buf(tty_ldisc *ld, const u8 *p, const u8 *f, size_t count)
{
	if (ld->ops->receive_buf2)
		return ld->ops->receive_buf2(ld->tty, p, f, count);
	count = min(count, (size_t)ld->tty->input_room);
	if (count && ld->ops->receive_buf)
		ld->ops->receive_buf(ld->tty, p, f, count);
	return count;
}
