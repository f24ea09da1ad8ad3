// What the clock-event, tick and timekeeping files share.
//
// Lock order: clockevent_list_lock, then tick_counter_lock.
#pragma once

#include <omvek/clockchips.h>
#include <omvek/clocksource.h>
#include <omvek/compiler.h>
#include <omvek/spinlock.h>
#include <omvek/tick.h>
#include <omvek/hrtimer.h>

// Guards the device list and the released list (interrupts off).
extern spinlock_t clockevent_list_lock;

// A sequence counter: odd while a writer is inside. Readers retry while it
// is odd or has moved.
struct tick_seqcount {
	unsigned int sequence;
};

static inline unsigned int tick_read_seqbegin(const tick_seqcount *s)
{
	for (;;) {
		unsigned int seq = READ_ONCE(s->sequence);
		if (!(seq & 1)) {
			__atomic_thread_fence(__ATOMIC_ACQUIRE);
			return seq;
		}
		__builtin_ia32_pause();
	}
}
static inline bool tick_read_seqretry(const tick_seqcount *s, unsigned int start)
{
	__atomic_thread_fence(__ATOMIC_ACQUIRE);
	return READ_ONCE(s->sequence) != start;
}
static inline void tick_write_seqbegin(tick_seqcount *s)
{
	WRITE_ONCE(s->sequence, s->sequence + 1);
	__atomic_thread_fence(__ATOMIC_RELEASE);
}
static inline void tick_write_seqend(tick_seqcount *s)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(s->sequence, s->sequence + 1);
}

// The tick counter's writer lock and sequence; also cover next_period_time.
extern spinlock_t tick_counter_lock;
extern tick_seqcount tick_counter_seq;
// Monotonic time that matches the current tick counter value; 0 until the
// first one-shot set-up.
extern ktime_t last_tick_time;

// Advances the tick counter; the owner calls it under tick_counter_lock.
void do_timer(unsigned long ticks);
// Advances wall time by what the clock source counted since the last tick.
void update_wall_time(void);
// Whether the current clock source is good enough for high resolution.
bool timekeeping_valid_for_hres(void);
// How long the clock source may go unread before it wraps.
u64 timekeeping_max_deferment(void);

// Set-up of a device on a CPU; shared with the broadcast code.
void tick_setup_device(cpu_tick_device *td, clockevents_device *newdev, int cpu, const cpumask *cpumask);
// One periodic tick on cpu (the owner also advances the tick counter).
void tick_periodic(int cpu);

// The broadcast tick, for CPUs whose device stops in deep idle.
void tick_install_broadcast_device(clockevents_device *dev, int cpu);
bool tick_is_broadcast_device(clockevents_device *dev);
int tick_device_uses_broadcast(clockevents_device *dev, int cpu);
int tick_broadcast_update_freq(clockevents_device *dev, u32 freq);
bool tick_broadcast_oneshot_available(void);
bool tick_broadcast_oneshot_active(void);
bool tick_resume_check_broadcast(void);
void tick_suspend_broadcast(void);
void tick_resume_broadcast(void);
void tick_broadcast_offline(unsigned int cpu);
void tick_broadcast_init(void);
void tick_handle_periodic_broadcast(clockevents_device *dev);
int __tick_broadcast_oneshot_control(int state);
void tick_broadcast_switch_to_oneshot(void);
// On interrupt entry: a CPU woken from deep idle runs its own device again.
void tick_check_oneshot_broadcast_this_cpu(void);
void tick_set_periodic_handler(clockevents_device *dev, int broadcast);
cpu_tick_device *tick_get_broadcast_device(void);
const cpumask *tick_get_broadcast_mask(void);
const cpumask *tick_get_broadcast_oneshot_mask(void);
clockevents_device *tick_get_wakeup_device(int cpu);
void tick_broadcast_clear_oneshot(int cpu);

// Boot options "skew_tick" and "nohz=".
extern int tick_skew;
extern bool nohz_allowed;

// One-shot tick mode.
int tick_program_event(ktime_t expires, int force);
int tick_switch_to_oneshot(void (*handler)(clockevents_device *));
static inline int tick_init_highres(void)
{
	return tick_switch_to_oneshot(hrtimer_interrupt);
}
void tick_oneshot_notify(void);
// Whether this CPU's tick runs in one-shot (high-resolution or tick-less) mode.
bool tick_oneshot_mode_active(void);
// A clock source became valid for high resolution: the CPUs may switch.
void tick_clock_notify(void);
void tick_setup_oneshot(clockevents_device *newdev, void (*handler)(clockevents_device *), ktime_t nextevt);
void tick_resume_oneshot(void);
