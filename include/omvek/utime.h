// Setting a file's access and modification times.
#pragma once

#include <omvek/compiler.h>
#include <omvek/ktime.h>

#ifndef __user
#define __user
#endif

struct path;

// Nanosecond values with a meaning of their own: the current time, and
// leave the time as it is.
constexpr long UTIME_NOW = (1l << 30) - 1;
constexpr long UTIME_OMIT = (1l << 30) - 2;

// Sets the times of p (times[0] access, times[1] modification; null: now,
// which any writer may do). 0, -EINVAL for a bad nanosecond value, -EROFS,
// or notify_change's error.
[[nodiscard]] int vfs_utimes(const path *p, timespec64 *times);
// The same for a name looked up from dfd (AT_SYMLINK_NOFOLLOW, AT_EMPTY_OK),
// or for the file of dfd itself when filename is null.
[[nodiscard]] int do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags);
