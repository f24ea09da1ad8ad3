// Processor masks and hot-plug state.
//
// stand-in(kernel): the hot-plug state machine and bring-up of the other
// processors; until they exist processor 0 is the only possible and online
// one.
#include <omvek/percpu.h>
#include <omvek/cpu.h>
#include <omvek/bug.h>

unsigned long cpu_online_bits = 1;
unsigned long cpu_possible_bits = 1;
unsigned long cpu_present_bits = 1;
// stand-in(kernel): the "maxcpus" and "nosmp" options that lower it.
unsigned int setup_max_cpus = NR_CPUS;

// stand-in(kernel): the per-CPU reader-writer semaphore that hot-plug writers
// take; until other processors can be started the set of online processors
// cannot change, so readers only count themselves.
static int cpu_hotplug_readers;

void cpus_read_lock(void)
{
	__atomic_fetch_add(&cpu_hotplug_readers, 1, __ATOMIC_ACQUIRE);
}

void cpus_read_unlock(void)
{
	int was = __atomic_fetch_sub(&cpu_hotplug_readers, 1, __ATOMIC_RELEASE);
	WARN_ON_ONCE(was <= 0);
}
