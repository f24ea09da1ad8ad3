// eventfd: a 64-bit counter behind a descriptor that writers add to and
// readers take from; other subsystems hold a context and signal it.
#pragma once

#include <omvek/fs.h>
#include <omvek/refcount.h>
#include <omvek/types.h>
#include <omvek/wait.h>

#define EVENTFD_SEMAPHORE_MODE	0x1u
#define EFD_SEMAPHORE		EVENTFD_SEMAPHORE_MODE
#define EFD_CLOEXEC		0x80000u
#define EFD_NONBLOCK		0x800u
#define EFD_FLAGS_SET		(EFD_SEMAPHORE | EFD_CLOEXEC | EFD_NONBLOCK)
static_assert(EFD_FLAGS_SET == 0x80801u);

// The largest count; writes stop one short of it, kernel signals may reach it.
#define EVENTFD_MAX_COUNT	0xffffffffffffffffull

struct eventfd_ctx {
	struct kref kref;
	waitqueue_head wqh;	// its lock guards count
	u64 count;
	unsigned int flags;
	int id;
};

// The file (with a reference) when fd is an eventfd; -EBADF for a closed
// fd, -EINVAL for another kind of file.
[[nodiscard]] file *eventfd_fget(int fd);
// The context with a new reference; -EBADF or -EINVAL as above.
[[nodiscard]] eventfd_ctx *eventfd_ctx_fdget(int fd);
[[nodiscard]] eventfd_ctx *eventfd_ctx_fileget(file *f);
void eventfd_ctx_put(eventfd_ctx *ctx);
// Adds n (clipped so the count saturates); the amount added.
u64 eventfd_signal_mask(eventfd_ctx *ctx, u64 n, unsigned int key_bits);
static inline u64 eventfd_signal(eventfd_ctx *ctx, u64 n) { return eventfd_signal_mask(ctx, n, 0); }
// With ctx->wqh.lock held: takes what a read would take.
void eventfd_ctx_do_read(eventfd_ctx *ctx, u64 *cnt);
// Takes the value, removes wait and wakes writers; 0 or -EAGAIN when empty.
[[nodiscard]] int eventfd_ctx_remove_wait_queue(eventfd_ctx *ctx, wait_entry *wait, u64 *cnt);
