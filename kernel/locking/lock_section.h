// Every lock and unlock entry point and its slow path lies in one section, so
// that stack and wait-channel reports can skip lock frames.
#pragma once

#define __lockfunc __attribute__((section(".spinlock.text"), __noinline__))
