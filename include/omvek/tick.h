// Tick devices: the clock-event device that delivers each CPU's timer
// interrupt, and the periodic tick that runs on it.
#pragma once

#include <omvek/clockchips.h>
#include <omvek/percpu.h>
#include <omvek/types.h>

// Tick period at HZ = 100.
#define TICK_NSEC 10000000LL

enum tick_device_mode : int {
	TICKDEV_MODE_PERIODIC = 0,
	TICKDEV_MODE_ONESHOT = 1,
};

struct cpu_tick_device {
	clockevents_device *event_device;
	tick_device_mode mode;
};

// Tick-counter owner values besides a CPU number.
#define TICK_DO_TIMER_NONE -1
#define TICK_DO_TIMER_BOOT -2

DECLARE_PER_CPU(cpu_tick_device, tick_cpu_device);
// The CPU that advances the tick counter and wall time.
extern int jiffies_owner_cpu;
// Expiry of the next periodic tick (monotonic ns); written under
// tick_counter_lock and tick_counter_seq.
extern ktime_t next_period_time;

// Start-up: clears the broadcast masks.
void tick_init(void);
// Offers a newly registered device to this CPU (clockevent_list_lock held).
void tick_check_new_device(clockevents_device *newdev);
// Whether newdev should replace curdev as this CPU's tick device.
bool tick_check_replacement(clockevents_device *curdev, clockevents_device *newdev);
// Makes newdev this CPU's tick device in place of the current one.
void tick_install_replacement(clockevents_device *newdev);
cpu_tick_device *tick_get_device(int cpu);
int tick_is_oneshot_available(void);
// Starts periodic ticking on dev (with the broadcast handler if broadcast).
void tick_setup_periodic(clockevents_device *dev, int broadcast);
// The periodic event handler.
void tick_handle_periodic(clockevents_device *dev);
void tick_handover_do_timer(void);
void tick_shutdown(unsigned int cpu);
void tick_suspend_local(void);
void tick_resume_local(void);
void tick_suspend(void);
void tick_resume(void);
// Deep-idle entry (TICK_BROADCAST_ENTER) and exit for a CPU whose device
// stops there: 0, or -EBUSY when the CPU must not go deep.
enum : int {
	TICK_BROADCAST_EXIT = 0,
	TICK_BROADCAST_ENTER = 1,
};
int tick_broadcast_oneshot_control(int state);
// Idle drivers and platform code ask for the broadcast tick on this CPU.
enum : int {
	TICK_BROADCAST_OFF = 0,
	TICK_BROADCAST_ON = 1,
	TICK_BROADCAST_FORCE = 2,
};
void tick_broadcast_control(int mode);
// Runs this CPU's tick handler for a broadcast received as an interrupt:
// 0, -ENODEV (no device) or -EINVAL (no handler).
int tick_receive_broadcast(void);
// Whether the broadcast device found this CPU's expiry already passed.
bool tick_check_broadcast_expired(void);
// On a surviving CPU: a software broadcast device bound to deadcpu moves here.
void hotplug_cpu__broadcast_tick_pull(int deadcpu);

// Tick-less idle, called by the idle loop and interrupt entry/exit.
void tick_nohz_idle_enter(void);
void tick_nohz_idle_stop_tick(void);
void tick_nohz_idle_retain_tick(void);
void tick_nohz_idle_restart_tick(void);
void tick_nohz_idle_exit(void);
bool tick_nohz_idle_got_tick(void);
ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next);
void tick_irq_enter(void);
void tick_nohz_irq_exit(void);
bool tick_nohz_tick_stopped(void);
bool tick_nohz_tick_stopped_cpu(int cpu);
ktime_t tick_nohz_get_next_hrtimer(void);
unsigned long tick_nohz_get_idle_calls(void);
unsigned long tick_nohz_get_idle_calls_cpu(int cpu);
u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time);
u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time);
