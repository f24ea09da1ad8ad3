// Notifier blocks: callbacks called in priority order on an event.
//
// Still missing: the chains (atomic, blocking, raw) and their operations
// come with the kernel services.
#pragma once

#include <omvek/types.h>

struct notifier_block;
typedef int (*notifier_fn_t)(notifier_block *nb, unsigned long action, void *data);

struct notifier_block {
	notifier_fn_t notifier_call;
	notifier_block *next;
	int priority;
};

#define NOTIFY_DONE 0x0000
#define NOTIFY_OK 0x0001
#define NOTIFY_STOP_MASK 0x8000
#define NOTIFY_BAD (NOTIFY_STOP_MASK | 0x0002)
#define NOTIFY_STOP (NOTIFY_OK | NOTIFY_STOP_MASK)
