// Device numbers inside the kernel: a 12-bit major and a 20-bit minor,
// packed as major << 20 | minor.
#pragma once

#include <omvek/types.h>

constexpr unsigned int MINORBITS = 20;
constexpr u32 MINORMASK = (1u << MINORBITS) - 1;

constexpr u32 MAJOR(u32 dev) { return dev >> MINORBITS; }
constexpr u32 MINOR(u32 dev) { return dev & MINORMASK; }
constexpr u32 MKDEV(u32 major, u32 minor) { return major << MINORBITS | minor; }
