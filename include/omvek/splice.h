// Moving data between files and pipes by page reference: splice, tee,
// vmsplice and the file-to-file copy through a private pipe.
#pragma once

#include <omvek/types.h>
#include <omvek/fs.h>
#include <omvek/pipe_fs_i.h>

// Splice flags; any other bit is refused.
#define SPLICE_F_MOVE		0x01u	// accepted, no effect
#define SPLICE_F_NONBLOCK	0x02u	// do not wait on the pipes involved
#define SPLICE_F_MORE		0x04u	// more data follows
#define SPLICE_F_GIFT		0x08u	// vmsplice: the pages may be stolen
#define SPLICE_F_ALL		0x0fu

// One transfer, on the caller's stack.
struct splice_request {
	size_t total_len;		// still wanted
	unsigned int len;		// the current slot's chunk
	unsigned int flags;
	union {
		void *data;		// the caller's, e.g. a destination iterator
		file *filp;		// the output file
	} target;
	// At end of input, when the caller did not promise more.
	void (*splice_eof)(splice_request *sd);
	loff_t pos;			// of the file side
	loff_t *opos;			// direct splice: the output position
	size_t num_spliced;
	bool need_wakeup;		// slots were freed: wake the writers
};

struct partial_page {
	unsigned int offset;
	unsigned int len;
	unsigned long private_word;
};

// Pages a producer hands to splice_to_pipe.
struct splice_page_batch {
	page **pages;
	partial_page *partial;
	int nr_pages;
	unsigned int nr_pages_max;
	const pipe_buf_ops_table *ops;
	// Gives back page i, which did not enter the pipe.
	void (*spd_release)(splice_page_batch *spd, unsigned int i);
};

// Consumes up to sd->len bytes of one slot: the bytes taken, 0 to stop,
// or an error.
using splice_actor = int(pipe_info *, pipe_buf *, splice_request *);
// Drains the pipe filled by a direct splice.
using splice_direct_actor = ssize_t(pipe_info *, splice_request *);

// Fills slots from the batch: bytes added, -EAGAIN when none fit, -EPIPE.
ssize_t splice_to_pipe(pipe_info *p, splice_page_batch *spd);
// One slot: its length, -EAGAIN or -EPIPE (the slot is released then).
ssize_t add_to_pipe(pipe_info *p, pipe_buf *buf);
// Reads len bytes of in at *ppos into the pipe: bytes placed or an error.
ssize_t vfs_splice_read(file *in, loff_t *ppos, pipe_info *p, size_t len, unsigned int flags);
// The same through private pages and the file's iterator read.
ssize_t copy_splice_read(file *in, loff_t *ppos, pipe_info *p, size_t len, unsigned int flags);
// Feeds the slots of a locked pipe to actor: bytes consumed or an error.
ssize_t __splice_from_pipe(pipe_info *p, splice_request *sd, splice_actor *actor);
ssize_t splice_from_pipe(pipe_info *p, file *out, loff_t *ppos, size_t len, unsigned int flags,
			 splice_actor *actor);
// Writes the pipe's slots to out with vectored writes.
ssize_t iter_file_splice_write(pipe_info *p, file *out, loff_t *ppos, size_t len, unsigned int flags);
// Moves len bytes from in through a private pipe to actor.
ssize_t splice_direct_to_actor(file *in, splice_request *sd, splice_direct_actor *actor);
// File to file: bytes moved or an error.
ssize_t do_splice_direct(file *in, loff_t *ppos, file *out, loff_t *opos, size_t len,
			 unsigned int flags);
ssize_t do_splice(file *in, loff_t *off_in, file *out, loff_t *off_out, size_t len,
		  unsigned int flags);
ssize_t do_tee(file *in, file *out, size_t len, unsigned int flags);
