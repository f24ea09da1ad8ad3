// Restart, halt and power-off.
//
// stand-in(kernel): the orderly paths, the reboot system call, the "reboot="
// option, the restart and power-off handler chains and /sys/kernel/reboot.
#include <omvek/reboot.h>
#include <omvek/kmsg_dump.h>

enum reboot_mode reboot_mode = REBOOT_COLD;
enum reboot_mode panic_reboot_mode = REBOOT_UNDEFINED;

// Saves the log for the dumpers, then restarts without notifiers or device
// shutdown.
void emergency_restart(void)
{
	kmsg_dump(KMSG_DUMP_EMERG);
	machine_emergency_restart();
}
