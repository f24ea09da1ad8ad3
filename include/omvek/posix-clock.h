// Descriptor clocks: a driver publishes a clock as a character device; a
// program passes the clock id of an open descriptor to the clock calls.
#pragma once

#include <omvek/types.h>
#include <omvek/cdev.h>
#include <omvek/ktime.h>
#include <omvek/rwsem.h>

struct file;
struct timex_record;
struct posix_clock;
struct posix_clock_context;
struct poll_wait_table;

// The driver's operations; every one is optional.
struct posix_clock_operations {
	module *owner;
	int (*clock_adjtime)(posix_clock *pc, timex_record *tx);
	int (*clock_gettime)(posix_clock *pc, timespec64 *ts);
	int (*clock_getres)(posix_clock *pc, timespec64 *ts);
	int (*clock_settime)(posix_clock *pc, const timespec64 *ts);
	long (*ioctl)(posix_clock_context *pccontext, unsigned int cmd, unsigned long arg);
	int (*open)(posix_clock_context *pccontext, unsigned int f_mode);
	unsigned int (*poll)(posix_clock_context *pccontext, file *file, poll_wait_table *wait);
	int (*release)(posix_clock_context *pccontext);
	ssize_t (*read)(posix_clock_context *pccontext, unsigned int flags, char *buf, size_t cnt);
};

// Embedded in the driver's clock record. rwsem is held for reading around
// every operation and for writing only to set zombie.
struct posix_clock {
	posix_clock_operations ops;
	cdev chardev;
	rw_semaphore rwsem;
	bool zombie;
};

// One per open file.
struct posix_clock_context {
	posix_clock *clk;
	file *fp;
	void *private_clkdata;
};

// Adds the clock's character device as devid; 0 or the error.
[[nodiscard]] int posix_clock_register(posix_clock *clk, u32 devid);
// Every later operation on open files fails with -ENODEV.
void posix_clock_unregister(posix_clock *clk);
