// Sequential record files: the buffer engine behind /proc listings and most
// text interfaces of the kernel.
//
// Positions are byte offsets of the generated text. A sequential reader
// never replays; a seek, or a read at another position, replays the
// iteration from the first record up to the wanted offset. A record is
// always formatted whole: when it overflows the buffer, the batch is stopped
// and the record is shown again with a buffer of twice the size.
#include <omvek/seq_file.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/rculist.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>
#include <omvek/uio.h>

namespace {

kmem_cache *seq_file_cache;

constexpr size_t first_buffer_size = 4096;

char *seq_buf_alloc(size_t size)
{
	if (size > seq_max_buffer)
		return nullptr;
	return (char *)kvmalloc(size, GFP_KERNEL_ACCOUNT);
}

// Gets the first buffer when there is none; false when memory runs out.
bool ensure_buffer(seq_file *m)
{
	if (!m->buffer) {
		m->buffer = seq_buf_alloc(first_buffer_size);
		if (!m->buffer)
			return false;
		m->size = first_buffer_size;
	}
	return true;
}

// Replaces the buffer by one twice as large; false (no buffer left) when
// that is too large or cannot be had.
bool grow_buffer(seq_file *m)
{
	kvfree(m->buffer);
	m->count = 0;
	m->buffer = m->size <= seq_max_buffer / 2 ? seq_buf_alloc(m->size * 2) : nullptr;
	if (!m->buffer) {
		m->size = 0;
		return false;
	}
	m->size *= 2;
	return true;
}

void set_overflow(seq_file *m) { m->count = m->size; }

// Replays the iteration from the first record so that the buffer holds the
// text from offset on. -EAGAIN: the buffer had to grow, replay again.
int traverse(seq_file *m, loff_t offset)
{
	loff_t pos = 0;
	int error = 0;

	m->index = 0;
	m->count = m->from = 0;
	if (!offset)
		return 0;
	if (!ensure_buffer(m))
		return -ENOMEM;
	void *p = m->op->start(m, &m->index);
	while (p) {
		error = PTR_ERR_OR_ZERO(p);
		if (error)
			break;
		error = m->op->show(m, p);
		if (error < 0)
			break;
		if (error) {
			error = 0;
			m->count = 0;
		}
		if (seq_has_overflowed(m)) {
			m->op->stop(m, p);
			return grow_buffer(m) ? -EAGAIN : -ENOMEM;
		}
		p = m->op->next(m, p, &m->index);
		if (pos + (loff_t)m->count > offset) {
			m->from = offset - pos;
			m->count -= m->from;
			break;
		}
		pos += m->count;
		m->count = 0;
		if (pos == offset)
			break;
	}
	m->op->stop(m, p);
	return error;
}

int traverse_until_done(seq_file *m, loff_t offset)
{
	int error;
	do {
		error = traverse(m, offset);
	} while (error == -EAGAIN);
	return error;
}

DEFINE_RATELIMIT_STATE(buggy_next_rs, default_ratelimit_interval, default_ratelimit_burst);

void *single_start(seq_file *, loff_t *pos) { return *pos ? nullptr : SEQ_START_TOKEN; }

void *single_next(seq_file *, void *, loff_t *pos)
{
	++*pos;
	return nullptr;
}

void single_stop(seq_file *, void *) {}

} // namespace

void seq_file_init(void)
{
	seq_file_cache = kmem_cache_create("seq_file", sizeof(seq_file), __alignof__(seq_file),
					   SLAB_ACCOUNT | SLAB_PANIC, nullptr);
}

// ---- Opening and closing ----------------------------------------------------

int seq_open(file *f, const seq_ops_table *op)
{
	WARN_ON(f->private_data);
	seq_file *p = (seq_file *)kmem_cache_zalloc(seq_file_cache, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	f->private_data = p;
	mutex_init(&p->lock);
	p->op = op;
	p->filp = f;
	// Text positions only mean something to this reader's own sequence
	// of reads; a positioned write has nothing to address.
	f->mode_bits &= ~FILE_MODE_PWRITE;
	return 0;
}

int seq_release(inode *, file *f)
{
	seq_file *m = (seq_file *)f->private_data;
	kvfree(m->buffer);
	kmem_cache_free(seq_file_cache, m);
	return 0;
}

int single_open(file *f, int (*show)(seq_file *, void *), void *data)
{
	seq_ops_table *op = (seq_ops_table *)kmalloc(sizeof(*op), GFP_KERNEL_ACCOUNT);
	if (!op)
		return -ENOMEM;
	op->start = single_start;
	op->next = single_next;
	op->stop = single_stop;
	op->show = show;
	int res = seq_open(f, op);
	if (res) {
		kfree(op);
		return res;
	}
	((seq_file *)f->private_data)->private_data = data;
	return 0;
}

int single_open_size(file *f, int (*show)(seq_file *, void *), void *data, size_t size)
{
	char *buf = seq_buf_alloc(size);
	if (!buf)
		return -ENOMEM;
	int ret = single_open(f, show, data);
	if (ret) {
		kvfree(buf);
		return ret;
	}
	seq_file *m = (seq_file *)f->private_data;
	m->buffer = buf;
	m->size = size;
	return 0;
}

int single_release(inode *inode, file *f)
{
	const seq_ops_table *op = ((seq_file *)f->private_data)->op;
	int res = seq_release(inode, f);
	kfree(op);
	return res;
}

void *__seq_open_private(file *f, const seq_ops_table *op, int psize)
{
	void *priv = kzalloc(psize, GFP_KERNEL_ACCOUNT);
	if (!priv)
		return nullptr;
	if (seq_open(f, op)) {
		kfree(priv);
		return nullptr;
	}
	((seq_file *)f->private_data)->private_data = priv;
	return priv;
}

int seq_open_private(file *f, const seq_ops_table *op, int psize)
{
	return __seq_open_private(f, op, psize) ? 0 : -ENOMEM;
}

int seq_release_private(inode *inode, file *f)
{
	seq_file *m = (seq_file *)f->private_data;
	kfree(m->private_data);
	m->private_data = nullptr;
	return seq_release(inode, f);
}

// ---- Reading and seeking ----------------------------------------------------

ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter)
{
	seq_file *m = (seq_file *)iocb->req_file->private_data;
	size_t copied = 0;
	ssize_t err = 0;
	size_t n;
	void *p;

	if (!iov_iter_count(iter))
		return 0;

	mutex_guard guard(&m->lock);

	// Reading from the start always shows fresh contents.
	if (iocb->req_pos == 0) {
		m->index = 0;
		m->count = 0;
	}

	if (iocb->req_pos != m->read_pos) {
		err = traverse_until_done(m, iocb->req_pos);
		if (err) {
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			return err;
		}
		m->read_pos = iocb->req_pos;
	}

	if (!ensure_buffer(m))
		return -ENOMEM;

	// Text left over from the last read goes first.
	if (m->count) {
		n = copy_to_iter(m->buffer + m->from, m->count, iter);
		m->count -= n;
		m->from += n;
		copied += n;
		if (m->count)
			goto done;
	}

	// At least one non-empty record.
	m->from = 0;
	p = m->op->start(m, &m->index);
	for (;;) {
		err = PTR_ERR_OR_ZERO(p);
		if (!p || err)
			break;
		err = m->op->show(m, p);
		if (err < 0)
			break;
		if (err > 0)
			m->count = 0;
		err = 0;
		if (!m->count) {
			p = m->op->next(m, p, &m->index);
			continue;
		}
		if (!seq_has_overflowed(m))
			goto fill;
		m->op->stop(m, p);
		if (!grow_buffer(m)) {
			err = -ENOMEM;
			goto done;
		}
		p = m->op->start(m, &m->index);
	}
	m->op->stop(m, p);
	m->count = 0;
	goto done;

fill:
	// Further records while the reader wants more than is buffered.
	while (true) {
		size_t offs = m->count;
		loff_t pos = m->index;

		p = m->op->next(m, p, &m->index);
		if (pos == m->index) {
			if (___ratelimit(&buggy_next_rs, __func__))
				pr_info("seq_file: buggy .next function %ps did not update position index\n",
					(void *)m->op->next);
			m->index++;
		}
		if (!p || IS_ERR(p))
			break;
		if (m->count >= iov_iter_count(iter))
			break;
		int r = m->op->show(m, p);
		if (r > 0) {
			m->count = offs;
		} else if (r < 0 || seq_has_overflowed(m)) {
			m->count = offs;
			break;
		}
	}
	m->op->stop(m, p);
	n = copy_to_iter(m->buffer, m->count, iter);
	copied += n;
	m->count -= n;
	m->from = n;

done:
	if (!copied)
		return m->count ? -EFAULT : err;
	iocb->req_pos += copied;
	m->read_pos += copied;
	return copied;
}

ssize_t seq_read(file *f, char __user *buf, size_t size, loff_t *ppos)
{
	iovec iov = {buf, size};
	kiocb kiocb;
	iov_iter iter;

	init_sync_kiocb(&kiocb, f);
	iov_iter_init(&iter, ITER_DEST, &iov, 1, size);
	kiocb.req_pos = *ppos;
	ssize_t ret = seq_read_iter(&kiocb, &iter);
	*ppos = kiocb.req_pos;
	return ret;
}

loff_t seq_lseek(file *f, loff_t offset, int whence)
{
	seq_file *m = (seq_file *)f->private_data;
	mutex_guard guard(&m->lock);

	switch (whence) {
	case 1:
		offset += f->position;
		[[fallthrough]];
	case 0:
		if (offset < 0)
			return -EINVAL;
		break;
	default:
		return -EINVAL;
	}
	if (offset != m->read_pos) {
		int err = traverse_until_done(m, offset);
		if (err) {
			f->position = 0;
			m->read_pos = 0;
			m->index = 0;
			m->count = 0;
			return err;
		}
		m->read_pos = offset;
	}
	f->position = offset;
	return offset;
}

// ---- Output -----------------------------------------------------------------

void seq_vprintf(seq_file *m, const char *fmt, va_list args)
{
	if (m->count < m->size) {
		int len = vsnprintf(m->buffer + m->count, m->size - m->count, fmt, args);
		if (m->count + len < m->size) {
			m->count += len;
			return;
		}
	}
	set_overflow(m);
}

void seq_printf(seq_file *m, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	seq_vprintf(m, fmt, args);
	va_end(args);
}

void seq_bprintf(seq_file *m, const char *fmt, const u32 *binary)
{
	if (m->count < m->size) {
		int len = bstr_printf(m->buffer + m->count, m->size - m->count, fmt, binary);
		if (m->count + len < m->size) {
			m->count += len;
			return;
		}
	}
	set_overflow(m);
}

void seq_putc(seq_file *m, char c)
{
	if (m->count >= m->size)
		return;
	m->buffer[m->count++] = c;
}

int seq_write(seq_file *seq, const void *data, size_t len)
{
	if (seq->count + len < seq->size) {
		memcpy(seq->buffer + seq->count, data, len);
		seq->count += len;
		return 0;
	}
	set_overflow(seq);
	return -1;
}

void seq_puts(seq_file *m, const char *s) { (void)seq_write(m, s, strlen(s)); }

namespace {

void put_delimiter(seq_file *m, const char *delimiter)
{
	if (!delimiter || !delimiter[0])
		return;
	if (!delimiter[1])
		seq_putc(m, delimiter[0]);
	else
		seq_puts(m, delimiter);
}

} // namespace

void seq_put_decimal_ull_width(seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width)
{
	if (m->count + 2 >= m->size)
		return set_overflow(m);
	put_delimiter(m, delimiter);
	if (!width)
		width = 1;
	if (m->count + width >= m->size)
		return set_overflow(m);
	int len = num_to_str(m->buffer + m->count, m->size - m->count, num, width);
	if (!len)
		return set_overflow(m);
	m->count += len;
}

void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num)
{
	seq_put_decimal_ull_width(m, delimiter, num, 0);
}

void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num)
{
	if (m->count + 3 >= m->size)
		return set_overflow(m);
	put_delimiter(m, delimiter);
	if (m->count + 2 >= m->size)
		return set_overflow(m);
	unsigned long long v = (unsigned long long)num;
	if (num < 0) {
		m->buffer[m->count++] = '-';
		v = 0ull - v;
	}
	if (v < 10) {
		m->buffer[m->count++] = (char)('0' + v);
		return;
	}
	int len = num_to_str(m->buffer + m->count, m->size - m->count, v, 0);
	if (!len)
		return set_overflow(m);
	m->count += len;
}

void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width)
{
	static constexpr char digits[] = "0123456789abcdef";

	put_delimiter(m, delimiter);
	unsigned int len = 1;
	for (unsigned long long t = v >> 4; t; t >>= 4)
		len++;
	if (len < width)
		len = width;
	if (m->count + len > m->size)
		return set_overflow(m);
	for (unsigned int i = len; i-- > 0;) {
		m->buffer[m->count + i] = digits[v & 0xf];
		v >>= 4;
	}
	m->count += len;
}

void seq_pad(seq_file *m, char c)
{
	size_t size = m->pad_until > m->count ? m->pad_until - m->count : 0;
	if (size) {
		if (size + m->count > m->size)
			return set_overflow(m);
		memset(m->buffer + m->count, ' ', size);
		m->count += size;
	}
	if (c)
		seq_putc(m, c);
}

void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int ret = string_escape_mem(src, len, buf, size, flags, esc);
	seq_commit(m, (size_t)ret < size ? ret : -1);
}

void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	for (size_t i = 0; i < len && !seq_has_overflowed(m); i += rowsize) {
		size_t linelen = min(len - i, (size_t)rowsize);
		switch (prefix_type) {
		case 1:
			seq_printf(m, "%s%p: ", prefix_str, ptr + i);
			break;
		case 2:
			seq_printf(m, "%s%.8x: ", prefix_str, (unsigned int)i);
			break;
		default:
			seq_printf(m, "%s", prefix_str);
			break;
		}
		char *out;
		size_t size = seq_get_buf(m, &out);
		int ret = hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, out, size, ascii);
		seq_commit(m, ret < (int)size ? ret : -1);
		seq_putc(m, '\n');
	}
}

char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = (char)('0' + ((c & 0300) >> 6));
			*s++ = (char)('0' + ((c & 070) >> 3));
			*s++ = (char)('0' + (c & 07));
		}
	}
	return nullptr;
}

// ---- Iterator helpers -------------------------------------------------------

list_head *seq_list_start(list_head *head, loff_t pos)
{
	for (list_head *lh = head->next; lh != head; lh = lh->next)
		if (pos-- == 0)
			return lh;
	return nullptr;
}

list_head *seq_list_start_head(list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start(head, pos - 1);
}

list_head *seq_list_next(void *v, list_head *head, loff_t *ppos)
{
	list_head *lh = ((list_head *)v)->next;
	++*ppos;
	return lh == head ? nullptr : lh;
}

list_head *seq_list_start_rcu(list_head *head, loff_t pos)
{
	for (list_head *lh = rcu_dereference(head->next); lh != head; lh = rcu_dereference(lh->next))
		if (pos-- == 0)
			return lh;
	return nullptr;
}

list_head *seq_list_start_head_rcu(list_head *head, loff_t pos)
{
	if (!pos)
		return head;
	return seq_list_start_rcu(head, pos - 1);
}

list_head *seq_list_next_rcu(void *v, list_head *head, loff_t *ppos)
{
	list_head *lh = rcu_dereference(((list_head *)v)->next);
	++*ppos;
	return lh == head ? nullptr : lh;
}

hlist_node *seq_hlist_start(hlist_head *head, loff_t pos)
{
	for (hlist_node *node = head->first; node; node = node->next)
		if (pos-- == 0)
			return node;
	return nullptr;
}

hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos)
{
	if (!pos)
		return (hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start(head, pos - 1);
}

hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos)
{
	hlist_node *node = (hlist_node *)v;
	++*ppos;
	return v == SEQ_START_TOKEN ? head->first : node->next;
}

hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos)
{
	for (hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next))
		if (pos-- == 0)
			return node;
	return nullptr;
}

hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos)
{
	if (!pos)
		return (hlist_node *)SEQ_START_TOKEN;
	return seq_hlist_start_rcu(head, pos - 1);
}

hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos)
{
	hlist_node *node = (hlist_node *)v;
	++*ppos;
	return v == SEQ_START_TOKEN ? rcu_dereference(head->first) : rcu_dereference(node->next);
}

hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos)
{
	for (*cpu = 0; *cpu < NR_CPUS; ++*cpu) {
		if (!cpu_possible(*cpu))
			continue;
		for (hlist_node *node = per_cpu_ptr_of(head, *cpu)->first; node; node = node->next)
			if (pos-- == 0)
				return node;
	}
	return nullptr;
}

hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos)
{
	hlist_node *node = (hlist_node *)v;
	++*pos;
	if (node->next)
		return node->next;
	for (++*cpu; *cpu < NR_CPUS; ++*cpu) {
		if (!cpu_possible(*cpu))
			continue;
		hlist_node *first = per_cpu_ptr_of(head, *cpu)->first;
		if (first)
			return first;
	}
	return nullptr;
}
