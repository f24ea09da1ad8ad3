// Sequential record files: an owner's iterator (start, next, stop) and its
// show function turned into a readable, seekable text file. The engine
// buffers the formatted text, hands it out across as many reads as the
// reader likes, doubles its buffer when one record does not fit and replays
// the iteration from the first record when the reader seeks.
//
// Output functions never fail loudly: text that does not fit marks the
// buffer overflowed (count == size) and the engine shows the record again
// with a buffer twice as large.
#pragma once

#include <omvek/compiler.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/types.h>
#include <omvek/uaccess.h>

#include <stdarg.h>

struct file;
struct inode;
struct iov_iter;
struct kiocb;
struct seq_ops_table;

struct seq_file {
	char *buffer;		// text of the current batch; null until needed
	size_t size;		// capacity of buffer
	size_t from;		// first byte not yet handed out
	size_t count;		// bytes waiting from `from` on; the write offset while showing
	size_t pad_until;	// column seq_pad fills up to
	loff_t index;		// iterator position of start and next
	loff_t read_pos;	// file position matching the buffer's state
	mutex lock;		// serialises reads and seeks of this file
	const seq_ops_table *op;
	int poll_event;		// owner-defined
	const file *filp;	// the open file; no reference held
	void *private_data;	// owner's data
};

struct seq_ops_table {
	// The record at *pos, null at the end, or an error pointer.
	void *(*start)(seq_file *m, loff_t *pos);
	// Ends the batch; called after every start, also with null or an error.
	void (*stop)(seq_file *m, void *v);
	// Advances *pos; the next record or null at the end.
	void *(*next)(seq_file *m, void *v, loff_t *pos);
	// 0, a negative error, or 1 to skip the record (its output is dropped).
	int (*show)(seq_file *m, void *v);
};
static_assert(sizeof(seq_ops_table) == 4 * sizeof(void *));

// The record that stands for a listing's header line.
#define SEQ_START_TOKEN ((void *)1)
// A show result that skips the record.
#define SEQ_SKIP 1

// Largest buffer the engine allocates: the largest single transfer.
constexpr size_t seq_max_buffer = 0x7ffff000u;

// Creates the "seq_file" slab cache; called once at start-up.
void seq_file_init(void);

// ---- Opening and closing ----------------------------------------------------

[[nodiscard]] int seq_open(file *f, const seq_ops_table *op);
int seq_release(inode *inode, file *f);

[[nodiscard]] int single_open(file *f, int (*show)(seq_file *, void *), void *data);
[[nodiscard]] int single_open_size(file *f, int (*show)(seq_file *, void *), void *data,
				   size_t size);
int single_release(inode *inode, file *f);

// A zero-filled private area of psize bytes for the file; null on failure.
void *__seq_open_private(file *f, const seq_ops_table *op, int psize);
[[nodiscard]] int seq_open_private(file *f, const seq_ops_table *op, int psize);
int seq_release_private(inode *inode, file *f);

// ---- Reading and seeking ----------------------------------------------------

ssize_t seq_read_iter(kiocb *iocb, iov_iter *iter);
ssize_t seq_read(file *f, char __user *buf, size_t size, loff_t *ppos);
loff_t seq_lseek(file *f, loff_t offset, int whence);

// ---- Output -----------------------------------------------------------------

// Whether the current record no longer fits the buffer.
static inline bool seq_has_overflowed(const seq_file *m) { return m->count == m->size; }

// Where the next output goes and how much room is left there.
static inline size_t seq_get_buf(seq_file *m, char **bufp)
{
	if (m->count < m->size) {
		*bufp = m->buffer + m->count;
		return m->size - m->count;
	}
	*bufp = nullptr;
	return 0;
}

// Accounts num bytes written at seq_get_buf's pointer; -1 marks overflow.
static inline void seq_commit(seq_file *m, int num)
{
	if (num < 0)
		m->count = m->size;
	else
		m->count += (size_t)num;
}

// The column seq_pad fills up to: the current count plus size.
static inline void seq_setwidth(seq_file *m, size_t size) { m->pad_until = m->count + size; }

static inline const file *seq_user_file(const seq_file *m) { return m->filp; }

__printf(2, 3) void seq_printf(seq_file *m, const char *fmt, ...);
__printf(2, 0) void seq_vprintf(seq_file *m, const char *fmt, va_list args);
void seq_bprintf(seq_file *m, const char *fmt, const u32 *binary);
void seq_puts(seq_file *m, const char *s);
void seq_putc(seq_file *m, char c);
// 0, or -1 when the buffer overflowed.
int seq_write(seq_file *seq, const void *data, size_t len);
void seq_put_decimal_ull_width(seq_file *m, const char *delimiter, unsigned long long num,
			       unsigned int width);
void seq_put_decimal_ull(seq_file *m, const char *delimiter, unsigned long long num);
void seq_put_decimal_ll(seq_file *m, const char *delimiter, long long num);
void seq_put_hex_ll(seq_file *m, const char *delimiter, unsigned long long v, unsigned int width);
void seq_pad(seq_file *m, char c);
void seq_escape_mem(seq_file *m, const char *src, size_t len, unsigned int flags, const char *esc);
void seq_hex_dump(seq_file *m, const char *prefix_str, int prefix_type, int rowsize, int groupsize,
		  const void *buf, size_t len, bool ascii);

// Copies p to s escaping the characters of esc as octal; the end of the
// copy, or null when it did not fit before p.
char *mangle_path(char *s, const char *p, const char *esc);

// ---- Iterator helpers for owners -------------------------------------------

list_head *seq_list_start(list_head *head, loff_t pos);
list_head *seq_list_start_head(list_head *head, loff_t pos);
list_head *seq_list_next(void *v, list_head *head, loff_t *ppos);
list_head *seq_list_start_rcu(list_head *head, loff_t pos);
list_head *seq_list_start_head_rcu(list_head *head, loff_t pos);
list_head *seq_list_next_rcu(void *v, list_head *head, loff_t *ppos);

hlist_node *seq_hlist_start(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next(void *v, hlist_head *head, loff_t *ppos);
hlist_node *seq_hlist_start_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_start_head_rcu(hlist_head *head, loff_t pos);
hlist_node *seq_hlist_next_rcu(void *v, hlist_head *head, loff_t *ppos);
// head is an array with one chain per processor; *cpu is left on the
// processor whose chain holds the result.
hlist_node *seq_hlist_start_percpu(hlist_head *head, int *cpu, loff_t pos);
hlist_node *seq_hlist_next_percpu(void *v, hlist_head *head, int *cpu, loff_t *pos);
