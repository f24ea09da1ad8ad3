// Hosted stand-ins for the processor masks: the host test programs run as
// processor 0 of a machine with NR_CPUS possible and online processors
// unless a test says otherwise.
#include <omvek/percpu.h>

unsigned long cpu_online_bits = (1ul << NR_CPUS) - 1;
unsigned long cpu_possible_bits = (1ul << NR_CPUS) - 1;

// No processor is ever on its way down.
#include <omvek/cpu.h>

unsigned long cpus_dying_bits;

// Topology: tests fill the sibling and package maps they need.
#include <omvek/topology.h>

DEFINE_PER_CPU(cpumask, cpu_sibling_map);
DEFINE_PER_CPU(cpumask, cpu_core_map);

// Hot-plug states: a host program has no processors coming or going, so a
// registration is accepted and no callback runs.
#include <omvek/cpuhotplug.h>

int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
			int (*teardown)(unsigned int cpu), bool multi_instance)
{
	return 0;
}


// A host test is one thread and no processor comes or goes: the hot-plug
// lock has nothing to keep out.
void cpus_read_lock(void) {}
void cpus_read_unlock(void) {}
