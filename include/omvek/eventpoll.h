// epoll: one descriptor watching many open files. The instance keeps its
// watched files in a tree, hooks a callback into their wait queues through
// their poll operations and collects the ones that signalled readiness.
#pragma once

#include <omvek/compiler.h>
#include <omvek/poll.h>
#include <omvek/types.h>

struct file;

// Event bits epoll adds to the poll bits.
#define EPW_URING_WAKE	0x08000000u	// in a wake-up key: passed on to nested waiters
#define EPW_EXCLUSIVE	0x10000000u
#define EPW_WAKEUP	0x20000000u
#define EPW_ONESHOT	0x40000000u
#define EPW_EDGE	0x80000000u
// An item whose events have no bit outside these is disarmed.
#define EP_PRIVATE_BITS (EPW_WAKEUP | EPW_ONESHOT | EPW_EDGE | EPW_EXCLUSIVE)
// What may accompany EPW_EXCLUSIVE.
#define EPW_EXCLUSIVE_OK_BITS (POLLIN | POLLOUT | POLLERR | POLLHUP | EPW_WAKEUP | EPW_EDGE | EPW_EXCLUSIVE)
static_assert(EP_PRIVATE_BITS == 0xF0000000u && EPW_EXCLUSIVE_OK_BITS == 0xB000001Du);

#define EPW_CTL_ADD 1
#define EPW_CTL_DEL 2
#define EPW_CTL_MOD 3

// Deepest chain of instances watching instances.
#define EPW_MAX_NESTS 4

// The user's event record: packed, 12 bytes on this ABI.
struct __attribute__((packed)) epoll_event {
	u32 events;
	u64 data;
};
static_assert(sizeof(epoll_event) == 12 && __builtin_offsetof(epoll_event, data) == 4);

#define EP_MAX_EVENTS (0x7FFFFFFF / (int)sizeof(epoll_event))
static_assert(EP_MAX_EVENTS == 178956970);

// The per-user limit on watches (sysctl fs/epoll/max_user_watches).
extern unsigned long max_user_watches;

// Whether f is an epoll instance's file.
bool is_file_epoll(const file *f);

// Removes f from every instance watching it; from f's final release.
void eventpoll_release_file(file *f);

// The control operation: op on (fd's file, fd) in instance epfd; with
// nonblock a busy mutex gives -EAGAIN. 0 or a negative error.
[[nodiscard]] int do_epoll_ctl(int epfd, int op, int fd, epoll_event *epds, bool nonblock);

// The file of the n-th item watching descriptor tfd in the instance behind
// file (not counted); -EINVAL / -ENOENT as error pointers.
file *get_epoll_tfile_raw_ptr(file *file, int tfd, unsigned long toff);
