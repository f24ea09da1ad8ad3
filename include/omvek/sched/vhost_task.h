// Worker tasks that belong to a user process: they share its address space
// and signal handlers, are part of its thread group and die with it.
#pragma once

#include <omvek/types.h>

struct vhost_task;

// fn is called in a loop and returns whether it did work (the task sleeps
// until woken otherwise); handle_sigkill runs once, in the task, when the
// owning process is killed before vhost_task_stop. The task is created but
// not started; null on failure.
vhost_task *vhost_task_create(bool (*fn)(void *data), void (*handle_sigkill)(void *data), void *arg,
			      const char *name);
void vhost_task_start(vhost_task *vtsk);
void vhost_task_wake(vhost_task *vtsk);
// Stops the task (unless it was killed already), waits for it to leave and
// frees the record.
void vhost_task_stop(vhost_task *vtsk);
