// Each processor's place in the machine: packages, dies, cores and threads.
//
// stand-in(arch/x86/kernel/cpu): the CPUID topology leaves, the sibling, core,
// die and cache maps, and the renumbering of physical packages and dies into
// logical ones; until other processors come on line there is nothing to number.
#include "cpu.h"

int topology_update_package_map(unsigned int pkg, unsigned int cpu) { return 0; }

int topology_update_die_map(unsigned int die, unsigned int cpu) { return 0; }
