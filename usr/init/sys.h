// The system calls the first programs make beyond the runtime's (u.h).
#pragma once

#include "../lib/u.h"
#include "../lib/bench.h"

namespace init_sys {

// The call numbers and open flags not named here come from the runtime.
enum : long { NR_ioctl = 54, NR_reboot = 88, NR_mount = 21 };
enum : ulong { TCSBRK = 0x5409 };

// reboot(2): the two magic words and the power-off command.
enum : ulong { REBOOT_MAGIC1 = 0xfee1dead, REBOOT_MAGIC2 = 0x28121969, REBOOT_CMD_POWER_OFF = 0x4321fedc };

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


// Mounts the process file system on /proc, making the directory first.
inline long mount_proc()
{
	(void)sys_int80(NR_mkdir, (long)"/proc", 0555);
	return sys_int80(NR_mount, (long)"proc", (long)"/proc", (long)"proc", 0, 0);
}

// The terminal sends what was written to it by interrupts after write
// returned, while kernel messages go out at once: waiting for it to drain
// (tcdrain) keeps the two in order and the last lines from being lost.
inline void drain_output()
{
	sys_int80(NR_ioctl, 1, (long)TCSBRK, 1);
}

// Powers the machine off; returns only when that failed.
inline long power_off()
{
	drain_output();
	return sys_int80(NR_reboot, (long)REBOOT_MAGIC1, (long)REBOOT_MAGIC2, (long)REBOOT_CMD_POWER_OFF);
}

} // namespace init_sys
