// Kernel objects and their uevents: only the pieces other subsystems read
// so far.
//
// stand-in(lib): the kobject records, kset hooks and uevent delivery over
// netlink and the hotplug program; the sequence number and that program's
// path exist so that /sys/kernel can show and set them.
#pragma once

#include <omvek/types.h>

#define UEVENT_HELPER_PATH_LEN 256

// The number of the last uevent sent (the first event carries 1).
extern u64 uevent_seqnum;
// The program started for every uevent; empty when none is.
extern char uevent_helper[UEVENT_HELPER_PATH_LEN];
