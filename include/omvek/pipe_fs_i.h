// Pipes: a bounded ring of page-sized slots shared by the files that read
// and write it. Anonymous pipes, FIFOs and the kernel's page movers (splice,
// tee, vmsplice) all use the same record.
#pragma once

#include <omvek/types.h>
#include <omvek/fs.h>
#include <omvek/mutex.h>
#include <omvek/sysctl.h>
#include <omvek/wait.h>

struct page;
struct uid_record;
struct notify_entry;
struct pipe_buf_ops_table;

// Slot flags, shared with every producer of slots.
#define PIPE_BUF_FLAG_LRU	0x01u	// the page was taken over by its taker
#define PIPE_BUF_FLAG_GIFT	0x04u	// a vmsplice gift: may be stolen
#define PIPE_BUF_FLAG_PACKET	0x08u	// one message; a read consumes it whole
#define PIPE_BUF_FLAG_CAN_MERGE	0x10u	// later writes may append to the page

// Bytes a write of at most this size lands in one slot (never split).
#define PIPE_BUF		4096u
// Slots of a new pipe.
#define PIPE_DEF_BUFFERS	16u
// The file-system magic of "pipefs".
#define PIPEFS_MAGIC		0x50495045ul

// fcntl commands served by pipes.
#define F_SETPIPE_SZ		1031
#define F_GETPIPE_SZ		1032
// The bytes-available ioctl.
#define FIONREAD		0x541B

// One slot. An empty slot has no operations.
struct pipe_buf {
	page *buf_page;
	unsigned int offset;
	unsigned int len;
	const pipe_buf_ops_table *ops;
	unsigned int flags;
	unsigned long private_word;
};

struct pipe_info {
	struct mutex pipe_mutex;
	waitqueue_head rd_wait;		// its lock also guards head, tail and the slot array
	waitqueue_head wr_wait;
	unsigned int head;
	unsigned int tail;
	unsigned int max_usage;		// full at head - tail >= max_usage
	unsigned int ring_size;		// a power of two
	unsigned int nr_accounted;
	unsigned int readers;
	unsigned int writers;
	unsigned int files;		// 0: a task's private splice pipe, never locked
	unsigned int r_counter;
	unsigned int w_counter;
	bool poll_usage;
	page *tmp_page;
	notify_entry *fasync_readers;
	notify_entry *fasync_writers;
	pipe_buf *bufs;
	uid_record *user;
};

struct pipe_buf_ops_table {
	// 0 when the slot's data is present and valid; null: always valid.
	int (*confirm)(pipe_info *, pipe_buf *);
	void (*release)(pipe_info *, pipe_buf *);
	// True with the page locked when the taker now owns it; null: never.
	bool (*try_steal)(pipe_info *, pipe_buf *);
	// An extra page reference for a duplicate slot; false if impossible.
	bool (*get)(pipe_info *, pipe_buf *);
};

// ---- Ring arithmetic --------------------------------------------------------

static inline unsigned int pipe_occupancy(unsigned int head, unsigned int tail) { return head - tail; }
static inline bool pipe_empty(unsigned int head, unsigned int tail) { return head == tail; }
static inline bool pipe_full(unsigned int head, unsigned int tail, unsigned int limit)
{
	return pipe_occupancy(head, tail) >= limit;
}
static inline bool pipe_is_empty(const pipe_info *p)
{
	return pipe_empty(READ_ONCE(p->head), READ_ONCE(p->tail));
}
static inline bool pipe_is_full(const pipe_info *p)
{
	return pipe_full(READ_ONCE(p->head), READ_ONCE(p->tail), READ_ONCE(p->max_usage));
}
static inline unsigned int pipe_buf_usage(const pipe_info *p)
{
	return pipe_occupancy(READ_ONCE(p->head), READ_ONCE(p->tail));
}
static inline pipe_buf *pipe_buf_at(const pipe_info *p, unsigned int slot)
{
	return &p->bufs[slot & (p->ring_size - 1)];
}

// ---- Slot operations --------------------------------------------------------

static inline bool pipe_buf_get(pipe_info *p, pipe_buf *b) { return b->ops->get(p, b); }
// Clears the slot's operations first, then releases its page.
static inline void pipe_buf_release(pipe_info *p, pipe_buf *b)
{
	const pipe_buf_ops_table *ops = b->ops;
	b->ops = nullptr;
	ops->release(p, b);
}
static inline int pipe_buf_confirm(pipe_info *p, pipe_buf *b)
{
	return b->ops->confirm ? b->ops->confirm(p, b) : 0;
}
static inline bool pipe_buf_try_steal(pipe_info *p, pipe_buf *b)
{
	return b->ops->try_steal ? b->ops->try_steal(p, b) : false;
}

bool generic_pipe_buf_get(pipe_info *p, pipe_buf *b);
void generic_pipe_buf_release(pipe_info *p, pipe_buf *b);
bool generic_pipe_buf_try_steal(pipe_info *p, pipe_buf *b);
// For pages that must never be taken over (socket buffers).
extern const pipe_buf_ops_table nosteal_pipe_buf_ops;
// Pages filled by copying splice reads.
extern const pipe_buf_ops_table default_pipe_buf_ops;
// User pages mapped by vmsplice.
extern const pipe_buf_ops_table user_page_pipe_buf_ops;

// ---- The pipe record --------------------------------------------------------

// A new pipe charged to the caller's user, or null.
[[nodiscard]] pipe_info *alloc_pipe_info(void);
void free_pipe_info(pipe_info *p);
void pipe_lock(pipe_info *p);
void pipe_unlock(pipe_info *p);
// Locks two distinct pipes, the lower address first.
void pipe_double_lock(pipe_info *a, pipe_info *b);
// With the pipe locked: sleep until data or no writers (room or no
// readers), dropping the lock meanwhile.
void pipe_wait_readable(pipe_info *p);
void pipe_wait_writable(pipe_info *p);
// The pipe of a pipe or FIFO file, else null.
pipe_info *get_pipe_info(file *f, bool for_splice);
// F_SETPIPE_SZ and F_GETPIPE_SZ.
long pipe_fcntl(file *f, unsigned int cmd, unsigned long arg);
// Replaces the slot array: 0, -ENOMEM or -EBUSY.
[[nodiscard]] int pipe_resize_ring(pipe_info *p, unsigned int nr_slots);
// A size rounded to a power of two of at least one page; 0 when invalid.
unsigned int round_pipe_size(unsigned long size);

// The two ends of a new anonymous pipe (read end first): 0 or an error.
[[nodiscard]] int create_pipe_files(file **res, int flags);
// The same with two installed descriptors.
[[nodiscard]] int do_pipe_flags(int *fd, int flags);

extern const file_ops_table pipefifo_fops;

// The pipe sizes' settings.
extern unsigned int pipe_max_size;
extern unsigned long pipe_user_pages_soft;
extern unsigned long pipe_user_pages_hard;
extern const sysctl_entry fs_pipe_sysctls[3];
