// Bringing the machine down: the reboot system call, the orderly restart,
// halt and power-off paths, the emergency restart, and the chains of
// handlers that know how to restart or power off the platform.
#pragma once

#include <omvek/types.h>

struct notifier_block;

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

// The reboot call's magic numbers and commands.
#define LINUX_REBOOT_MAGIC1 0xfee1deadu
#define LINUX_REBOOT_MAGIC2 0x28121969u
#define LINUX_REBOOT_MAGIC2A 0x05121996u
#define LINUX_REBOOT_MAGIC2B 0x16041998u
#define LINUX_REBOOT_MAGIC2C 0x20112000u
#define LINUX_REBOOT_CMD_RESTART 0x01234567u
#define LINUX_REBOOT_CMD_HALT 0xcdef0123u
#define LINUX_REBOOT_CMD_CAD_ON 0x89abcdefu
#define LINUX_REBOOT_CMD_CAD_OFF 0x00000000u
#define LINUX_REBOOT_CMD_POWER_OFF 0x4321fedcu
#define LINUX_REBOOT_CMD_RESTART2 0xa1b2c3d4u
#define LINUX_REBOOT_CMD_KEXEC 0x45584543u

// Reboot notifier events.
#define SYS_RESTART 1
#define SYS_HALT 2
#define SYS_POWER_OFF 3

// Ctrl-Alt-Del: 1 restarts at once, 0 signals the init process.
extern int C_A_D;
// The process Ctrl-Alt-Del signals when C_A_D is 0 (counted; null: none).
extern struct pid *cad_pid;

int register_reboot_notifier(notifier_block *nb);
int unregister_reboot_notifier(notifier_block *nb);

// System-off handlers: modes and priorities (higher runs first).
enum sys_off_mode {
	SYS_OFF_MODE_POWER_OFF_PREPARE,
	SYS_OFF_MODE_POWER_OFF,
	SYS_OFF_MODE_RESTART_PREPARE,
	SYS_OFF_MODE_RESTART,
};
#define SYS_OFF_PRIO_PLATFORM (-256)
#define SYS_OFF_PRIO_LOW (-128)
#define SYS_OFF_PRIO_DEFAULT 0
#define SYS_OFF_PRIO_HIGH 192
#define SYS_OFF_PRIO_FIRMWARE 224

struct sys_off_data {
	int mode;
	void *cb_data;
	const char *cmd;
};

struct sys_off_handler;
// The handler, or an error pointer (-EINVAL bad mode, -ENOMEM, -EBUSY).
sys_off_handler *register_sys_off_handler(enum sys_off_mode mode, int priority,
					  int (*callback)(sys_off_data *data), void *cb_data);
// Errors (error pointers) are ignored.
void unregister_sys_off_handler(sys_off_handler *handler);
[[nodiscard]] int register_platform_power_off(void (*power_off)(void));
void unregister_platform_power_off(void (*power_off)(void));

void kernel_restart(const char *cmd);
void kernel_halt(void);
void kernel_power_off(void);
bool kernel_can_power_off(void);
void do_kernel_restart(const char *cmd);
void do_kernel_power_off(void);
void migrate_to_reboot_cpu(void);
// Restarts at once: no notifiers, no device shutdown.
void emergency_restart(void);

// The architecture's side.
void machine_emergency_restart(void);
void machine_restart(const char *cmd);
void machine_halt(void);
void machine_power_off(void);
