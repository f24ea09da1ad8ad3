// The lock-debugging switch: on until a taint or an oops makes lock
// reports unreliable.
#pragma once

extern int debug_locks;
// Lock reports stay quiet (set by self-tests that fail on purpose).
extern int debug_locks_silent;
// Turns lock debugging off; returns whether it was on.
int debug_locks_off(void);
