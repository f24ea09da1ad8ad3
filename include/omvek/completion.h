// Completions: a count of events and the tasks waiting for one.
#pragma once

#include <omvek/swait.h>

// done == UINT_MAX: completed for everybody, for good.
struct completion {
	unsigned int done;
	swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, {{0}, {&(work).wait.task_list, &(work).wait.task_list}}}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)

static inline void init_completion(completion *x)
{
	x->done = 0;
	init_swait_queue_head(&x->wait);
}

static inline void reinit_completion(completion *x)
{
	x->done = 0;
}

void complete(completion *x);
void complete_on_current_cpu(completion *x);
void complete_all(completion *x);
void wait_for_completion(completion *x);
void wait_for_completion_io(completion *x);
// 0 on time-out, else the ticks left (at least 1).
unsigned long wait_for_completion_timeout(completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(completion *x, unsigned long timeout);
// -512 if a signal came first, else 0 (or the ticks left).
[[nodiscard]] int wait_for_completion_interruptible(completion *x);
[[nodiscard]] long wait_for_completion_interruptible_timeout(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_killable(completion *x);
[[nodiscard]] long wait_for_completion_killable_timeout(completion *x, unsigned long timeout);
[[nodiscard]] int wait_for_completion_state(completion *x, unsigned int state);
bool try_wait_for_completion(completion *x);
bool completion_done(completion *x);
