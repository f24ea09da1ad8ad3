// The lock-debugging switch.
#include <omvek/debug_locks.h>

int debug_locks = 1;

int debug_locks_off(void)
{
	return __atomic_exchange_n(&debug_locks, 0, __ATOMIC_SEQ_CST) != 0;
}
