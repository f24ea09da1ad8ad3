// Uevent sequence numbers and the helper program's path.
//
// stand-in(lib): building and sending uevents; nothing sends one yet, so the
// sequence number stays 0.
#include <omvek/kobject.h>

u64 uevent_seqnum;
char uevent_helper[UEVENT_HELPER_PATH_LEN] = "/sbin/hotplug";
