// The system calls the first programs make, beside the runtime's.
#pragma once

#include "../lib/u.h"

namespace init_sys {

// The call numbers and open flags not named here come from the runtime.
enum : long { NR_reboot = 88 };

// reboot(2): the two magic words and the power-off command.
enum : ulong { REBOOT_MAGIC1 = 0xfee1dead, REBOOT_MAGIC2 = 0x28121969, REBOOT_CMD_POWER_OFF = 0x4321fedc };

inline u64 rdtsc()
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return (u64)hi << 32 | lo;
}

inline void put_u64(u64 v)
{
	char buf[24];
	char *p = buf + sizeof(buf) - 1;
	*p = 0;
	do {
		*--p = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	put(p);
}


inline long execve(const char *path, const char *const *argv, const char *const *envp)
{
	return sys_int80(NR_execve, (long)path, (long)argv, (long)envp);
}

inline long wait4(long pid, int *status) { return sys_int80(NR_wait4, pid, (long)status, 0, 0); }

inline long read(long fd, void *buf, ulong len) { return sys_int80(NR_read, fd, (long)buf, (long)len); }
inline long open(const char *path, long flags) { return sys_int80(NR_open, (long)path, flags, 0); }
inline long close(long fd) { return sys_int80(NR_close, fd); }
inline long getdents64(long fd, void *buf, ulong len) { return sys_int80(NR_getdents64, fd, (long)buf, (long)len); }

// Powers the machine off; returns only when that failed.
inline long power_off()
{
	return sys_int80(NR_reboot, (long)REBOOT_MAGIC1, (long)REBOOT_MAGIC2, (long)REBOOT_CMD_POWER_OFF);
}

} // namespace init_sys
