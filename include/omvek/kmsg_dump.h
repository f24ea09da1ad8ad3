// Log dumpers: drivers that save the kernel log when the system panics,
// oopses or shuts down, reading it through an iterator of their own.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

enum kmsg_dump_reason {
	KMSG_DUMP_UNDEF = 0,
	KMSG_DUMP_PANIC = 1,
	KMSG_DUMP_OOPS = 2,
	KMSG_DUMP_EMERG = 3,	// emergency restart
	KMSG_DUMP_SHUTDOWN = 4,	// orderly restart, halt or power-off
	KMSG_DUMP_MAX = 5,
};

// A dumper's position: records [cur_seq, next_seq) are still to be read.
struct log_dump_iter {
	u64 cur_seq;
	u64 next_seq;
};

struct log_dumper {
	list_head list;		// in the dumper list, RCU-protected
	void (*dump)(log_dumper *dumper, enum kmsg_dump_reason reason);
	// The highest reason it wants; 0 means "oops" (or everything with
	// "printk.always_kmsg_dump").
	enum kmsg_dump_reason max_reason;
	bool registered;
};

// Calls every dumper that wants this reason.
void kmsg_dump(enum kmsg_dump_reason reason);
// 0, -EINVAL without a dump operation, -EBUSY when already registered.
int kmsg_dump_register(log_dumper *dumper);
// 0 or -EINVAL when not registered; returns when no dump still runs it.
int kmsg_dump_unregister(log_dumper *dumper);
// The range from the clear point to the newest record.
void kmsg_dump_rewind(log_dump_iter *iter);
// The next record in plain form (syslog adds "<priority>"); without a
// buffer only its size. False at the end.
bool kmsg_dump_get_line(log_dump_iter *iter, bool syslog, char *line, size_t size, size_t *len);
// The newest records of the range that fit, oldest first; the next call
// returns the block before them. False when the range is empty.
bool kmsg_dump_get_buffer(log_dump_iter *iter, bool syslog, char *buf, size_t size,
			  size_t *len_out);
const char *kmsg_dump_reason_str(enum kmsg_dump_reason reason);
