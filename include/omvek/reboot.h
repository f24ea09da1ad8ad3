// Bringing the machine down: restart, halt and power-off.
//
// stand-in(kernel): the orderly paths, the reboot system call, the restart and
// power-off handler chains and /sys/kernel/reboot; only the emergency
// restart that panic needs exists so far.
#pragma once

enum reboot_mode {
	REBOOT_UNDEFINED = -1,
	REBOOT_COLD = 0,
	REBOOT_WARM,
	REBOOT_HARD,
	REBOOT_SOFT,
	REBOOT_GPIO,
};

extern enum reboot_mode reboot_mode;
// The mode a panic reboots with ("reboot=panic_..."), or undefined.
extern enum reboot_mode panic_reboot_mode;

// Restarts at once: no notifiers, no device shutdown.
void emergency_restart(void);
void machine_emergency_restart(void);
