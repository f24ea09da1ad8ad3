// RCU grace periods.
//
// Still missing: the grace-period engine, callbacks (call_rcu), expedited
// grace periods and barriers. The kernel is not preemptible and, until the
// other processors are brought up, only the boot processor runs: a caller
// that may block is outside every read-side section, so a grace period has
// already elapsed when synchronize_rcu is called.
#include <omvek/rcupdate.h>

extern "C" void synchronize_rcu(void)
{
	smp_mb();
}
