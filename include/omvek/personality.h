// The execution-domain word of a task: compatibility behaviours selected by
// bits of task_struct::personality.
#pragma once

#include <omvek/types.h>

struct seq_file;

// Flag bits.
#define UNAME26 0x0020000u
#define ADDR_NO_RANDOMIZE 0x0040000u
#define FDPIC_FUNCPTRS 0x0080000u
#define MMAP_PAGE_ZERO 0x0100000u
#define ADDR_COMPAT_LAYOUT 0x0200000u
#define READ_IMPLIES_EXEC 0x0400000u
#define ADDR_LIMIT_32BIT 0x0800000u
#define SHORT_INODE 0x1000000u
#define WHOLE_SECONDS 0x2000000u
#define STICKY_TIMEOUTS 0x4000000u
#define ADDR_LIMIT_3GB 0x8000000u

// The native domain.
#define PER_LINUX 0x0000u
#define PER_MASK 0x00ffu

// personality()'s query value: answer without changing anything.
#define PERSONALITY_QUERY 0xffffffffu

// The line of /proc/execdomains.
int execdomains_proc_show(seq_file *m, void *v);
