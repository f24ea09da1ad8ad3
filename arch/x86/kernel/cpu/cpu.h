// Shared between the identification core and the vendor set-up files.
#pragma once

#include <asm/processor.h>

// The vendor descriptors, in the order identification tries them.
extern const cpu_vendor_ops intel_vendor_ops;
extern const cpu_vendor_ops amd_vendor_ops;
extern const cpu_vendor_ops hygon_vendor_ops;
extern const cpu_vendor_ops nsc_vendor_ops;
extern const cpu_vendor_ops cyrix_vendor_ops;
extern const cpu_vendor_ops centaur_vendor_ops;
extern const cpu_vendor_ops transmeta_vendor_ops;
extern const cpu_vendor_ops umc_vendor_ops;
extern const cpu_vendor_ops zhaoxin_vendor_ops;
extern const cpu_vendor_ops vortex_vendor_ops;

// Vulnerability enumeration and mitigation choice.
void cpu_set_bug_bits(x86_cpu_record *c);
void cpu_select_mitigations(void);

// Topology bookkeeping of secondary processors.
int topology_update_package_map(unsigned int pkg, unsigned int cpu);
int topology_update_die_map(unsigned int die, unsigned int cpu);

// Rechecks of the AMD set-up after a late microcode load.
void amd_check_microcode(void);
