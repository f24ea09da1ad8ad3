// Per-tick accounting of user and system time.
#pragma once

struct task_struct;

// The tick's share of p's time: user time when the tick interrupted user
// mode, system time otherwise; the idle task is not charged.
void account_process_tick(task_struct *p, int user_tick);
