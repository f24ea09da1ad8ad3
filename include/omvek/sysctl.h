// Sysctl value handlers: the text a user writes to a file under /proc/sys
// turned into the kernel variable the entry points to, and back.
//
// A handler gets a kernel buffer (the user's text for a write, room to fill
// for a read), the length in-out (available in, consumed or produced out)
// and the file position in-out; it returns 0 or a negative error.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>

struct sysctl_entry;

using proc_handler = int(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			 loff_t *ppos);

struct sysctl_entry {
	const char *name;	// the file name
	void *data;		// the variable
	int max_length;		// bytes of the variable; vectors hold max_length / element size
	umode_t mode;
	int entry_type;		// kind used by the registration side; 0 here
	proc_handler *handler;
	void *poll_record;	// optional, for files that report changes
	void *extra1;		// minimum of the bounded handlers
	void *extra2;		// maximum
};

// Bounds entries point to as extra1/extra2.
extern const int sysctl_vals[12];
#define SYSCTL_ZERO ((void *)&sysctl_vals[0])
#define SYSCTL_ONE ((void *)&sysctl_vals[1])
#define SYSCTL_TWO ((void *)&sysctl_vals[2])
#define SYSCTL_THREE ((void *)&sysctl_vals[3])
#define SYSCTL_FOUR ((void *)&sysctl_vals[4])
#define SYSCTL_ONE_HUNDRED ((void *)&sysctl_vals[5])
#define SYSCTL_TWO_HUNDRED ((void *)&sysctl_vals[6])
#define SYSCTL_ONE_THOUSAND ((void *)&sysctl_vals[7])
#define SYSCTL_THREE_THOUSAND ((void *)&sysctl_vals[8])
#define SYSCTL_INT_MAX ((void *)&sysctl_vals[9])
#define SYSCTL_MAXOLDUID ((void *)&sysctl_vals[10])
#define SYSCTL_NEG_ONE ((void *)&sysctl_vals[11])

extern const long sysctl_long_vals[3];
#define SYSCTL_LONG_ZERO ((void *)&sysctl_long_vals[0])
#define SYSCTL_LONG_ONE ((void *)&sysctl_long_vals[1])
#define SYSCTL_LONG_MAX ((void *)&sysctl_long_vals[2])

// What a numeric write at a non-zero file position does.
enum sysctl_writes_mode {
	SYSCTL_WRITES_LEGACY = -1,	// processed as if at position 0
	SYSCTL_WRITES_WARN = 0,		// the same, warning once per boot
	SYSCTL_WRITES_STRICT = 1,	// ignored; strings continue at the position
};
extern int sysctl_writes_strict;

proc_handler proc_dostring;
proc_handler proc_dobool;
proc_handler proc_dointvec;
proc_handler proc_dointvec_minmax;
proc_handler proc_douintvec;
proc_handler proc_douintvec_minmax;
proc_handler proc_dou8vec_minmax;
proc_handler proc_doulongvec_minmax;
proc_handler proc_doulongvec_ms_jiffies_minmax;
proc_handler proc_dointvec_jiffies;
proc_handler proc_dointvec_userhz_jiffies;
proc_handler proc_dointvec_ms_jiffies;
proc_handler proc_dointvec_ms_jiffies_minmax;
proc_handler proc_do_large_bitmap;
// A static key (data) as 0 or 1; writes need CAP_SYS_ADMIN.
proc_handler proc_do_static_key;
// The taint mask: writes need CAP_SYS_ADMIN and only add taints.
proc_handler proc_taint;
// The pid Ctrl-Alt-Del signals; an unknown pid is -ESRCH.
proc_handler proc_do_cad_pid;

// One unsigned int with the caller's conversion: conv stores *lvalp into
// *valp (write) or loads it (read); non-zero refuses the value.
int do_proc_douintvec(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
		      loff_t *ppos,
		      int (*conv)(unsigned long *lvalp, unsigned int *valp, int write, void *data),
		      void *data);

// The base tables of the directories "kernel" and "vm".
extern const sysctl_entry kern_table[];
extern const size_t kern_table_size;
extern const sysctl_entry vm_table[];
extern const size_t vm_table_size;
