// The kernel's cryptographically secure random number generator: bytes and
// integers for every subsystem, and the entropy sources that feed it.
#pragma once

#include <omvek/types.h>

struct notifier_block;
struct file_ops_table;

// Fills buf. Before the generator is ready the bytes come from the pool as
// it stands: fine for hashing seeds, not for long-term keys.
void get_random_bytes(void *buf, size_t len);
// One value from this processor's batch of that width.
u8 get_random_u8(void);
u16 get_random_u16(void);
u32 get_random_u32(void);
u64 get_random_u64(void);
// Uniform in [0, ceil); a ceiling of 0 gives a full 32-bit value.
u32 __get_random_u32_below(u32 ceil);
static inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }

// Whether 256 bits of entropy have been gathered.
bool rng_is_initialized(void);
// Sleeps until the generator is ready: 0, or -ERESTARTSYS on a signal.
[[nodiscard]] int wait_for_random_bytes(void);
// Runs nb's callback at once when the generator is ready, otherwise once it
// becomes so. Returns 0 or the registration's error.
int execute_with_initialized_rng(notifier_block *nb);

// Entropy sources. Device data is mixed in without credit; interrupts,
// input events and hardware generators are credited as described at each.
void add_device_randomness(const void *buf, size_t len);
// Called from every hardware interrupt, with interrupts off.
void add_interrupt_randomness(int irq);
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// A hardware generator's bytes, credited with `entropy` bits while the
// generator is not ready; sleep_after paces the caller to the reseeds.
void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after);
// A seed handed over by the boot loader or the firmware; start-up only.
void add_bootloader_randomness(const void *buf, size_t len);

// Start-up: the first seeding from the processor, the system name and the
// command line, then the second from the clocks.
void random_init_early(const char *command_line);
void random_init(void);
// Processor hot-plug: a prepared processor derives a fresh key and refills
// its batches; an online one starts its interrupt count afresh.
int random_prepare_cpu(unsigned int cpu);
int random_online_cpu(unsigned int cpu);

// The "random" and "urandom" nodes of the memory devices.
extern const file_ops_table random_fops;
extern const file_ops_table urandom_fops;
