// Completions: one waiter or many wait for an event that happens once.
//
// stand-in(kernel/sched): completions arrive with the scheduler's wait
// queues; until tasks switch nothing can wait for one, and complete only
// counts.
#pragma once

#include <omvek/wait.h>

struct completion {
	unsigned int done;
	wait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, {{0}, {&(work).wait.head, &(work).wait.head}}}
#define DECLARE_COMPLETION(work) completion work = COMPLETION_INITIALIZER(work)

void init_completion(completion *x);
void complete(completion *x);
void complete_all(completion *x);
// Sleeps in state until x completes; -ERESTARTSYS if a signal the state
// admits arrives first.
int wait_for_completion_state(completion *x, unsigned int state);
void wait_for_completion(completion *x);
