// The report of every high-resolution timer and tick device
// (/proc/timer_list).
#pragma once

#include <omvek/types.h>

struct seq_file;
struct seq_ops_table;

// Position in the report: the header (cpu -1), each online CPU, the tick
// device header (cpu -1, second pass), each online CPU again.
struct timer_list_iter {
	int cpu;
	bool second_pass;
	u64 now;	// read at position 0
};

extern const seq_ops_table timer_list_sops;
// The same report on the kernel log.
void sysrq_timer_list_show(void);
