// Wake queues: a lock holder collects the tasks to wake and wakes them
// after it dropped its lock. A task is on at most one wake queue at a time;
// the list ends in WAKE_Q_TAIL, and a null link means "on none".
#pragma once

#include <omvek/sched.h>

#define WAKE_Q_TAIL ((wake_q_node *)0x01)

struct wake_q_head {
	wake_q_node *first;
	wake_q_node **lastp;
};

#define DEFINE_WAKE_Q(name) wake_q_head name = {WAKE_Q_TAIL, &name.first}

static inline void wake_q_init(wake_q_head *head)
{
	head->first = WAKE_Q_TAIL;
	head->lastp = &head->first;
}

static inline bool wake_q_empty(const wake_q_head *head)
{
	return head->first == WAKE_Q_TAIL;
}

void wake_q_add(wake_q_head *head, task_struct *task);
// As wake_q_add, with the caller's own reference on the task handed over.
void wake_q_add_safe(wake_q_head *head, task_struct *task);
void wake_up_q(wake_q_head *head);
