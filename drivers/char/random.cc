// The kernel's random number generator. Every unpredictable input is hashed
// into one BLAKE2s input pool; output comes from ChaCha20 keys that erase
// themselves after each use, one per processor, derived from a primary key
// that is reseeded from the pool. The generator is "ready" once 256 bits of
// entropy have been credited; early callers either wait or get bytes from
// the pool as it stands.
#include <omvek/random.h>

#include <omvek/blake2s.h>
#include <omvek/capability.h>
#include <omvek/chacha.h>
#include <omvek/cpumask.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/jump_label.h>
#include <omvek/kernel.h>
#include <omvek/notifier.h>
#include <omvek/percpu.h>
#include <omvek/poll.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/kthread.h>
#include <omvek/slab.h>
#include <omvek/kstrtox.h>
#include <omvek/splice.h>
#include <omvek/sprintf.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/sysctl.h>
#include <omvek/timekeeping.h>
#include <omvek/timer.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>
#include <omvek/utsname.h>
#include <omvek/uuid.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>
#include <asm/cpufeature.h>
#include <asm/irq.h>
#include <asm/ptrace.h>
#include <asm/msr.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "random."
#include <omvek/moduleparam.h>

// ---- Readiness -------------------------------------------------------------

namespace {

enum crng_init_level : int { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 };

int crng_init = CRNG_EMPTY;	// changed under primary_crng.lock
DEFINE_STATIC_KEY_FALSE(crng_is_ready);
DECLARE_WAIT_QUEUE_HEAD(crng_init_wait);
notify_entry *fasync_list;
// Run once when the generator becomes ready; the lock makes the ready test
// and the registration one step.
DEFINE_SPINLOCK(rng_ready_lock);
RAW_NOTIFIER_HEAD(rng_ready_chain);

// The early-urandom warning: 3 per second, at most 10 in all unless the
// parameter turns both limits off.
DEFINE_RATELIMIT_STATE(urandom_warning, HZ, 3);
int urandom_warnings_left = 10;	// the budget of early-urandom warnings
int ratelimit_disable;

bool trust_cpu = true;
bool trust_bootloader = true;

bool crng_ready(void)
{
	return static_branch_likely(&crng_is_ready) || READ_ONCE(crng_init) >= CRNG_READY;
}

void crng_set_ready(work_struct *)
{
	static_key_enable(&crng_is_ready);
}
work_struct set_ready_work;	// set up by random_init_early

} // namespace

bool rng_is_initialized(void)
{
	return crng_ready();
}

// ---- Processor random instructions -----------------------------------------

namespace {

bool arch_get_random_seed_word(u32 *v)
{
	if (!boot_cpu_has(cap_rdseed))
		return false;
	bool ok;
	__asm__ __volatile__("rdseed %0; setc %1" : "=r"(*v), "=qm"(ok));
	return ok;
}

bool arch_get_random_word(u32 *v)
{
	if (!boot_cpu_has(cap_rdrand))
		return false;
	for (int tries = 0; tries < 10; tries++) {
		bool ok;
		__asm__ __volatile__("rdrand %0; setc %1" : "=r"(*v), "=qm"(ok));
		if (ok)
			return true;
	}
	return false;
}

u32 random_get_entropy(void)
{
	return boot_cpu_has(cap_tsc) ? (u32)rdtsc() : 0;
}

} // namespace

// ---- The input pool ----------------------------------------------------------

namespace {

constexpr unsigned int POOL_BITS = BLAKE2S_HASH_SIZE * 8;
constexpr unsigned int POOL_READY_BITS = POOL_BITS;
constexpr unsigned int POOL_EARLY_BITS = POOL_READY_BITS / 2;

struct entropy_pool {
	blake2s_state hash;
	spinlock_t lock;
	unsigned int init_bits;	// changed only by compare-and-exchange
};

entropy_pool input_pool = {
	.hash = {
		.h = {0x6a09e667 ^ 0x01010000 ^ BLAKE2S_HASH_SIZE, 0xbb67ae85, 0x3c6ef372,
		      0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
		.t = {}, .f = {}, .buf = {}, .buflen = 0, .outlen = BLAKE2S_HASH_SIZE,
	},
	.lock = __SPIN_LOCK_UNLOCKED(input_pool.lock),
	.init_bits = 0,
};

void _mix_pool_bytes(const void *buf, size_t len)
{
	blake2s_update(&input_pool.hash, (const u8 *)buf, len);
}

void mix_pool_bytes(const void *buf, size_t len)
{
	unsigned long flags;
	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(buf, len);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

// Hashes the pool into 32 bytes of seed and rekeys the pool with a hash of
// that seed, so the output never reveals the pool's later state.
void extract_entropy(void *buf, size_t len)
{
	unsigned long flags;
	u8 seed[BLAKE2S_HASH_SIZE], next_key[BLAKE2S_HASH_SIZE];
	struct {
		u32 rdseed[8];
		u32 counter;
	} block;
	static_assert(sizeof(block) == 36);

	BUG_ON(len > BLAKE2S_HASH_SIZE);
	for (u32 &w : block.rdseed)
		if (!arch_get_random_seed_word(&w) && !arch_get_random_word(&w))
			w = random_get_entropy();
	block.counter = 0;

	spin_lock_irqsave(&input_pool.lock, flags);
	blake2s_final(&input_pool.hash, seed);
	blake2s(next_key, (const u8 *)&block, seed, sizeof(next_key), sizeof(block), sizeof(seed));
	blake2s_init_key(&input_pool.hash, BLAKE2S_HASH_SIZE, next_key, sizeof(next_key));
	spin_unlock_irqrestore(&input_pool.lock, flags);
	memzero_explicit(next_key, sizeof(next_key));

	block.counter = 1;
	blake2s((u8 *)buf, (const u8 *)&block, seed, len, sizeof(block), sizeof(seed));
	memzero_explicit(seed, sizeof(seed));
	memzero_explicit(&block, sizeof(block));
}

} // namespace

// ---- The ChaCha generator ----------------------------------------------------

namespace {

struct primary_crng_state {
	u8 key[CHACHA_KEY_SIZE];
	unsigned long generation;	// never ULONG_MAX: that marks a stale processor key
	spinlock_t lock;
};

primary_crng_state base_crng = {
	.key = {}, .generation = 0, .lock = __SPIN_LOCK_UNLOCKED(base_crng.lock),
};

struct crng {
	u8 key[CHACHA_KEY_SIZE];
	unsigned long generation;
};

DEFINE_PER_CPU(crng, crngs);

bool reseed_early_boot = true;

// The time to the next reseed: quick while the machine is young, so that
// entropy gathered in the first minutes takes effect, then once a minute.
unsigned long crng_reseed_interval(void)
{
	if (READ_ONCE(reseed_early_boot)) {
		time64_t uptime = ktime_get_seconds();
		if (uptime >= 120) {
			WRITE_ONCE(reseed_early_boot, false);
		} else {
			unsigned long t = (unsigned long)(uptime / 2) * HZ;
			return t > HZ ? t : HZ;
		}
	}
	return 60ul * HZ;
}

void crng_reseed(work_struct *work);
delayed_work next_reseed;	// set up by random_init_early

void crng_reseed(work_struct *)
{
	unsigned long flags;
	u8 key[CHACHA_KEY_SIZE];

	// Queued again first, so that a reseed forced from elsewhere still
	// keeps the periodic one going.
	if (system_unbound_wq)
		queue_delayed_work(system_unbound_wq, &next_reseed, crng_reseed_interval());

	extract_entropy(key, sizeof(key));

	spin_lock_irqsave(&base_crng.lock, flags);
	memcpy(base_crng.key, key, sizeof(base_crng.key));
	unsigned long next_gen = base_crng.generation + 1;
	if (next_gen == ULONG_MAX)
		next_gen = 0;
	WRITE_ONCE(base_crng.generation, next_gen);
	if (!static_key_enabled(&crng_is_ready))
		WRITE_ONCE(crng_init, CRNG_READY);
	spin_unlock_irqrestore(&base_crng.lock, flags);
	memzero_explicit(key, sizeof(key));
}

// Runs one block under key, replaces the key with the block's first half and
// hands out up to 32 bytes of the second; chacha_state keeps the old key
// with the counter at 1, for the caller's further blocks.
void crng_fast_key_erasure(u8 key[CHACHA_KEY_SIZE], u32 chacha_state[CHACHA_STATE_WORDS],
			   u8 *random_data, size_t random_data_len)
{
	u8 first_block[CHACHA_BLOCK_SIZE];
	u32 key_words[8];

	BUG_ON(random_data_len > 32);
	memcpy(key_words, key, sizeof(key_words));
	chacha_init_consts_key(chacha_state, key_words);
	memzero_explicit(key_words, sizeof(key_words));
	chacha_block_generic(chacha_state, first_block, 20);
	memcpy(key, first_block, CHACHA_KEY_SIZE);
	memcpy(random_data, first_block + CHACHA_KEY_SIZE, random_data_len);
	memzero_explicit(first_block, sizeof(first_block));
}

// Sets up chacha_state for a caller's blocks and fills up to 32 bytes of
// random_data at once.
void crng_make_state(u32 chacha_state[CHACHA_STATE_WORDS], u8 *random_data,
		     size_t random_data_len)
{
	unsigned long flags;

	BUG_ON(random_data_len > 32);

	// Before readiness there are no per-processor keys: everyone draws from
	// the primary key, which at level 0 comes straight from the pool.
	if (!crng_ready()) {
		bool ready;
		spin_lock_irqsave(&base_crng.lock, flags);
		ready = crng_ready();
		if (!ready) {
			if (crng_init == CRNG_EMPTY)
				extract_entropy(base_crng.key, sizeof(base_crng.key));
			crng_fast_key_erasure(base_crng.key, chacha_state, random_data,
					      random_data_len);
		}
		spin_unlock_irqrestore(&base_crng.lock, flags);
		if (!ready)
			return;
	}

	local_irq_save(flags);
	crng *c = this_cpu_ptr_of(crngs);
	if (c->generation != READ_ONCE(base_crng.generation)) {
		spin_lock(&base_crng.lock);
		crng_fast_key_erasure(base_crng.key, chacha_state, c->key, sizeof(c->key));
		c->generation = base_crng.generation;
		spin_unlock(&base_crng.lock);
	}
	crng_fast_key_erasure(c->key, chacha_state, random_data, random_data_len);
	local_irq_restore(flags);
}

// The 64-bit block counter of words 12 and 13.
void chacha20_block(u32 state[CHACHA_STATE_WORDS], u8 *out)
{
	chacha_block_generic(state, out, 20);
	if (state[12] == 0)
		++state[13];
}

void _get_random_bytes(void *buf, size_t len)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 tmp[CHACHA_BLOCK_SIZE];
	u8 *p = (u8 *)buf;

	if (!len)
		return;
	size_t first = len < 32 ? len : 32;
	crng_make_state(chacha_state, p, first);
	len -= first;
	p += first;
	while (len) {
		if (len < CHACHA_BLOCK_SIZE) {
			chacha20_block(chacha_state, tmp);
			memcpy(p, tmp, len);
			memzero_explicit(tmp, sizeof(tmp));
			break;
		}
		chacha20_block(chacha_state, p);
		len -= CHACHA_BLOCK_SIZE;
		p += CHACHA_BLOCK_SIZE;
	}
	memzero_explicit(chacha_state, sizeof(chacha_state));
}

} // namespace

void get_random_bytes(void *buf, size_t len)
{
	_get_random_bytes(buf, len);
}

// Fills the iterator; the bytes copied or -EFAULT when none could be.
// Long reads stop at a 4096-byte boundary when a signal is pending.
static ssize_t get_random_bytes_user(iov_iter *iter)
{
	u32 chacha_state[CHACHA_STATE_WORDS];
	u8 block[CHACHA_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (!iov_iter_count(iter))
		return 0;

	// The state's own key words take the first 32 bytes: the key used for
	// the blocks below is replaced before any of it reaches user space.
	crng_make_state(chacha_state, (u8 *)&chacha_state[4], CHACHA_KEY_SIZE);
	if (iov_iter_count(iter) <= CHACHA_KEY_SIZE) {
		ret = copy_to_iter(&chacha_state[4], CHACHA_KEY_SIZE, iter);
		goto out_zero_chacha;
	}

	for (;;) {
		chacha20_block(chacha_state, block);
		copied = copy_to_iter(block, sizeof(block), iter);
		ret += copied;
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;
		static_assert(PAGE_SIZE % CHACHA_BLOCK_SIZE == 0);
		if (ret % PAGE_SIZE == 0) {
			if (signal_pending(current))
				break;
			cond_resched();
		}
	}
	memzero_explicit(block, sizeof(block));
out_zero_chacha:
	memzero_explicit(chacha_state, sizeof(chacha_state));
	return ret ? (ssize_t)ret : -EFAULT;
}

// ---- Batched integers ----------------------------------------------------------

namespace {

constexpr size_t BATCH_BYTES = CHACHA_BLOCK_SIZE * 3 / 2;

template <typename T>
struct random_batch {
	T entropy[BATCH_BYTES / sizeof(T)];
	unsigned long generation;
	unsigned int position;
};

DEFINE_PER_CPU(random_batch<u8>, batched_entropy_u8);
DEFINE_PER_CPU(random_batch<u16>, batched_entropy_u16);
DEFINE_PER_CPU(random_batch<u32>, batched_entropy_u32);
DEFINE_PER_CPU(random_batch<u64>, batched_entropy_u64);

template <typename T>
T get_batched(random_batch<T> (&batches)[NR_CPUS])
{
	T ret;
	unsigned long flags;

	if (!crng_ready()) {
		_get_random_bytes(&ret, sizeof(ret));
		return ret;
	}
	local_irq_save(flags);
	random_batch<T> *batch = this_cpu_ptr_of(batches);
	unsigned long next_gen = READ_ONCE(base_crng.generation);
	if (batch->position >= ARRAY_SIZE(batch->entropy) || next_gen != batch->generation) {
		_get_random_bytes(batch->entropy, sizeof(batch->entropy));
		batch->position = 0;
		batch->generation = next_gen;
	}
	// Each value leaves the batch as it is handed out, so a later look at
	// this memory cannot recover it.
	ret = batch->entropy[batch->position];
	batch->entropy[batch->position] = 0;
	++batch->position;
	local_irq_restore(flags);
	return ret;
}

// The batches start exhausted: the first call on each processor refills.
int __init init_batches(void)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) {
		per_cpu_ptr_of(crngs, cpu)->generation = ULONG_MAX;
		per_cpu_ptr_of(batched_entropy_u8, cpu)->position = UINT_MAX;
		per_cpu_ptr_of(batched_entropy_u16, cpu)->position = UINT_MAX;
		per_cpu_ptr_of(batched_entropy_u32, cpu)->position = UINT_MAX;
		per_cpu_ptr_of(batched_entropy_u64, cpu)->position = UINT_MAX;
	}
	return 0;
}

} // namespace

u8 get_random_u8(void) { return get_batched(batched_entropy_u8); }
u16 get_random_u16(void) { return get_batched(batched_entropy_u16); }
u32 get_random_u32(void) { return get_batched(batched_entropy_u32); }
u64 get_random_u64(void) { return get_batched(batched_entropy_u64); }

u32 __get_random_u32_below(u32 ceil)
{
	// Lemire's multiply-and-shift, redrawing only the values that would
	// make the low buckets more likely.
	u32 rand = get_random_u32();
	if (!ceil)
		return rand;
	u64 mult = (u64)ceil * rand;
	if ((u32)mult < ceil) {
		u32 bound = -ceil % ceil;
		while ((u32)mult < bound)
			mult = (u64)ceil * get_random_u32();
	}
	return (u32)(mult >> 32);
}

int random_prepare_cpu(unsigned int cpu)
{
	per_cpu_ptr_of(crngs, cpu)->generation = ULONG_MAX;
	per_cpu_ptr_of(batched_entropy_u8, cpu)->position = UINT_MAX;
	per_cpu_ptr_of(batched_entropy_u16, cpu)->position = UINT_MAX;
	per_cpu_ptr_of(batched_entropy_u32, cpu)->position = UINT_MAX;
	per_cpu_ptr_of(batched_entropy_u64, cpu)->position = UINT_MAX;
	return 0;
}

// ---- Crediting -----------------------------------------------------------------

namespace {

void _credit_init_bits(size_t bits)
{
	unsigned int add = bits < POOL_BITS ? (unsigned int)bits : POOL_BITS;
	unsigned int orig = READ_ONCE(input_pool.init_bits), next;

	if (!bits)
		return;
	do {
		next = orig + add < POOL_BITS ? orig + add : POOL_BITS;
	} while (!__atomic_compare_exchange_n(&input_pool.init_bits, &orig, next, false,
					      __ATOMIC_RELAXED, __ATOMIC_RELAXED));

	if (orig < POOL_READY_BITS && next >= POOL_READY_BITS) {
		crng_reseed(nullptr);	// sets the level to ready
		if (static_key_initialized && system_unbound_wq)
			queue_work(system_unbound_wq, &set_ready_work);
		unsigned long flags;
		spin_lock_irqsave(&rng_ready_lock, flags);
		raw_notifier_call_chain(&rng_ready_chain, 0, nullptr);
		spin_unlock_irqrestore(&rng_ready_lock, flags);
		wake_up_interruptible(&crng_init_wait);
		kill_fasync(&fasync_list, SIGIO, POLL_IN);
		pr_notice("random: crng init done\n");
		if (urandom_warning.missed)
			pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n",
				  urandom_warning.missed);
	} else if (orig < POOL_EARLY_BITS && next >= POOL_EARLY_BITS) {
		unsigned long flags;
		spin_lock_irqsave(&base_crng.lock, flags);
		if (crng_init == CRNG_EMPTY) {
			extract_entropy(base_crng.key, sizeof(base_crng.key));
			WRITE_ONCE(crng_init, CRNG_EARLY);
		}
		spin_unlock_irqrestore(&base_crng.lock, flags);
	}
}

void credit_init_bits(size_t bits)
{
	if (!crng_ready())
		_credit_init_bits(bits);
}

} // namespace

int execute_with_initialized_rng(notifier_block *nb)
{
	unsigned long flags;
	int ret = 0;

	// Under the chain's lock, so a crediting path that turns ready between
	// the test and the registration still runs the block exactly once.
	spin_lock_irqsave(&rng_ready_lock, flags);
	if (crng_ready())
		nb->notifier_call(nb, 0, nullptr);
	else
		ret = raw_notifier_chain_register(&rng_ready_chain, nb);
	spin_unlock_irqrestore(&rng_ready_lock, flags);
	return ret;
}

// ---- Entropy sources ------------------------------------------------------------

void add_device_randomness(const void *buf, size_t len)
{
	u32 entropy = random_get_entropy();
	unsigned long flags;

	spin_lock_irqsave(&input_pool.lock, flags);
	_mix_pool_bytes(&entropy, sizeof(entropy));
	_mix_pool_bytes(buf, len);
	spin_unlock_irqrestore(&input_pool.lock, flags);
}

void add_hwgenerator_randomness(const void *buf, size_t len, size_t entropy, bool sleep_after)
{
	mix_pool_bytes(buf, len);
	credit_init_bits(entropy);
	// A source that just gave entropy while the generator is still short
	// returns at once to give more; otherwise it is paced to the reseeds.
	if (sleep_after && !kthread_should_stop() && (crng_ready() || !entropy))
		schedule_timeout_interruptible((long)crng_reseed_interval());
}

void __init add_bootloader_randomness(const void *buf, size_t len)
{
	mix_pool_bytes(buf, len);
	if (trust_bootloader)
		credit_init_bits(len * 8);
}

namespace {

struct fast_pool {
	unsigned long pool[4];
	unsigned long last;	// ticks at the last transfer
	unsigned int count;	// interrupts since; bit 31: transfer pending
	timer_list mix;
};

constexpr unsigned int MIX_INFLIGHT = 1u << 31;

DEFINE_PER_CPU(fast_pool, irq_randomness);

constexpr u32 rol32(u32 v, unsigned int s)
{
	return (v << s) | (v >> (32 - s));
}

// Two rounds of HalfSipHash's permutation with the inputs folded in: cheap
// enough for every interrupt, and it diffuses the cycle counter's low bits.
void fast_mix(unsigned long s[4], unsigned long v1, unsigned long v2)
{
	auto round = [&] {
		s[0] += s[1]; s[1] = rol32(s[1], 5) ^ s[0]; s[0] = rol32(s[0], 16);
		s[2] += s[3]; s[3] = rol32(s[3], 8) ^ s[2];
		s[0] += s[3]; s[3] = rol32(s[3], 7) ^ s[0];
		s[2] += s[1]; s[1] = rol32(s[1], 13) ^ s[2]; s[2] = rol32(s[2], 16);
	};
	s[3] ^= v1;
	round();
	s[0] ^= v1;
	s[3] ^= v2;
	round();
	s[0] ^= v2;
}

void mix_interrupt_randomness(timer_list *timer)
{
	fast_pool *fp = container_of(timer, fast_pool, mix);
	unsigned long pool[2];
	unsigned int count;

	local_irq_disable();
	if (fp != this_cpu_ptr_of(irq_randomness)) {
		local_irq_enable();
		return;
	}
	// Only half the state leaves: the rest keeps what the interrupts
	// contributed hidden from whoever sees the pool's output.
	memcpy(pool, fp->pool, sizeof(pool));
	count = fp->count;
	WRITE_ONCE(fp->count, 0);
	fp->last = jiffies;
	local_irq_enable();

	mix_pool_bytes(pool, sizeof(pool));
	unsigned int bits = (count & 0xffff) / 64;
	credit_init_bits(bits < 1 ? 1 : bits > 64 ? 64 : bits);
	memzero_explicit(pool, sizeof(pool));
}

void fast_pool_init(fast_pool *fp)
{
	fp->pool[0] = 0;
	fp->pool[1] = 0;
	fp->pool[2] = 0x6c796765;	// HalfSipHash's start state with a zero key
	fp->pool[3] = 0x74656462;
	timer_setup(&fp->mix, mix_interrupt_randomness, 0);
}

} // namespace

int random_online_cpu(unsigned int cpu)
{
	per_cpu_ptr_of(irq_randomness, cpu)->count = 0;
	return 0;
}

void add_interrupt_randomness(int irq)
{
	fast_pool *fp = this_cpu_ptr_of(irq_randomness);
	entry_register_frame *regs = get_irq_regs();
	unsigned long ip = regs ? regs->ip : (unsigned long)__builtin_return_address(0);

	fast_mix(fp->pool, random_get_entropy(), ip ^ __builtin_bswap32((u32)irq));
	unsigned int new_count = ++fp->count;

	if (new_count & MIX_INFLIGHT)
		return;
	if (new_count < 1024 && !time_is_before_jiffies(fp->last + HZ))
		return;
	fp->count |= MIX_INFLIGHT;
	if (!timer_pending(&fp->mix)) {
		fp->mix.expires = jiffies;
		add_timer_on(&fp->mix, (int)smp_processor_id());
	}
}

namespace {

struct timer_rand_state {
	unsigned long last_time;
	long last_delta, last_delta2;
};

// The tick counter starts at 0.
timer_rand_state input_timer_state = {0, 0, 0};

// Mixes a device event's timing in and credits what the first, second and
// third differences of its arrival times say can not be predicted.
void add_timer_randomness(timer_rand_state *state, unsigned int num)
{
	unsigned long entropy = random_get_entropy(), now = jiffies, flags;

	if (in_hardirq()) {
		fast_pool *fp = this_cpu_ptr_of(irq_randomness);
		fast_mix(fp->pool, entropy, num);
	} else {
		spin_lock_irqsave(&input_pool.lock, flags);
		_mix_pool_bytes(&entropy, sizeof(entropy));
		_mix_pool_bytes(&num, sizeof(num));
		spin_unlock_irqrestore(&input_pool.lock, flags);
	}
	if (crng_ready())
		return;

	long delta = (long)(now - READ_ONCE(state->last_time));
	WRITE_ONCE(state->last_time, now);
	long delta2 = delta - READ_ONCE(state->last_delta);
	WRITE_ONCE(state->last_delta, delta);
	long delta3 = delta2 - READ_ONCE(state->last_delta2);
	WRITE_ONCE(state->last_delta2, delta2);

	auto mag = [](long v) { return (unsigned long)(v < 0 ? -v : v); };
	unsigned long m = mag(delta);
	if (mag(delta2) < m)
		m = mag(delta2);
	if (mag(delta3) < m)
		m = mag(delta3);
	m >>= 1;
	unsigned int bits = m ? 32 - (unsigned int)__builtin_clz((u32)m) : 0;
	if (bits > 11)
		bits = 11;

	// In an interrupt the interrupt hook that follows adds the last one.
	if (in_hardirq()) {
		unsigned int add = bits * 64 > 1 ? bits * 64 - 1 : 0;
		this_cpu_ptr_of(irq_randomness)->count += add;
	} else {
		credit_init_bits(bits);
	}
}

} // namespace

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
	static unsigned char last_value;
	unsigned long flags;

	// A key held down repeats its value: that tells nothing new.
	local_irq_save(flags);
	bool repeat = value == last_value;
	last_value = (unsigned char)value;
	local_irq_restore(flags);
	if (repeat)
		return;
	add_timer_randomness(&input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}


// ---- Waiting for readiness -------------------------------------------------------

namespace {

// The probe timer and the word it stirs share a cache line on purpose: the
// jitter between processors touching it is what gets measured.
struct alignas(128) entropy_timer_state {
	unsigned long entropy;
	timer_list timer;
	unsigned int samples;	// atomic
	unsigned int samples_per_credit;
};

void entropy_timer(timer_list *timer)
{
	entropy_timer_state *state = container_of(timer, entropy_timer_state, timer);
	unsigned long entropy = random_get_entropy();

	mix_pool_bytes(&entropy, sizeof(entropy));
	if (__atomic_add_fetch(&state->samples, 1, __ATOMIC_RELAXED) % state->samples_per_credit == 0)
		credit_init_bits(1);
}

// The processor after `last` among those possible and online (all online
// ones if that set is empty), wrapping, and not this one when there is a
// choice.
int next_probe_cpu(int last)
{
	unsigned long set = READ_ONCE(cpu_online_bits) & READ_ONCE(cpu_possible_bits);
	if (!set)
		set = READ_ONCE(cpu_online_bits);
	if (__builtin_popcountl(set) > 1)
		set &= ~(1ul << raw_smp_processor_id());
	if (!set)
		return (int)raw_smp_processor_id();
	unsigned long after = last + 1 < (int)(8 * sizeof(set)) ? set & (~0ul << (last + 1)) : 0;
	return __builtin_ctzl(after ? after : set);
}

// Gathers entropy from the timing jitter between the scheduler and a timer
// bouncing between processors, while nobody else has supplied enough.
void try_to_generate_entropy(void)
{
	enum { NUM_TRIAL_SAMPLES = 8192, MAX_SAMPLES_PER_BIT = 6 };
	entropy_timer_state stack;
	unsigned int i, num_different = 0;
	unsigned long last = random_get_entropy();
	int cpu = -1;

	for (i = 0; i < NUM_TRIAL_SAMPLES - 1; i++) {
		stack.entropy = random_get_entropy();
		if (stack.entropy != last)
			num_different++;
		last = stack.entropy;
	}
	stack.samples_per_credit = (NUM_TRIAL_SAMPLES + num_different) / (num_different + 1);
	if (stack.samples_per_credit > MAX_SAMPLES_PER_BIT)
		return;

	stack.samples = 0;
	timer_setup(&stack.timer, entropy_timer, 0);
	while (!crng_ready() && !signal_pending(current)) {
		// Pinned anywhere but here when there is a choice: the point is
		// the jitter between two processors' clocks.
		if (!timer_pending(&stack.timer) && try_to_del_timer_sync(&stack.timer) >= 0) {
			cpu = next_probe_cpu(cpu);
			stack.timer.expires = jiffies;
			add_timer_on(&stack.timer, cpu);
		}
		mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
		schedule();
		stack.entropy = random_get_entropy();
	}
	mix_pool_bytes(&stack.entropy, sizeof(stack.entropy));
	timer_delete_sync(&stack.timer);
}

} // namespace

int wait_for_random_bytes(void)
{
	while (!crng_ready()) {
		try_to_generate_entropy();
		wait_entry wait;
		long ret = 0;
		init_wait_entry(&wait, 0);
		// One tick-bounded sleep: readiness may come from a source that
		// does not wake the queue in time, and the probe above reruns.
		long left = HZ;
		for (;;) {
			ret = prepare_to_wait_event(&crng_init_wait, &wait, TASK_INTERRUPTIBLE);
			if (crng_ready()) {
				ret = 0;
				break;
			}
			if (ret)
				break;
			left = schedule_timeout(left);
			if (!left)
				break;
		}
		finish_wait(&crng_init_wait, &wait);
		if (crng_ready())
			return 0;
		if (ret)
			return ret == -ERESTARTSYS ? -ERESTARTSYS : (int)ret;
	}
	return 0;
}

// ---- User interface ----------------------------------------------------------------

namespace {

constexpr unsigned int GRND_NONBLOCK = 0x0001;
constexpr unsigned int GRND_RANDOM = 0x0002;
constexpr unsigned int GRND_INSECURE = 0x0004;

// Mixes what the iterator holds into the pool, crediting nothing: anyone may
// write, so nothing written can be trusted.
ssize_t write_pool_user(iov_iter *iter)
{
	u8 block[BLAKE2S_BLOCK_SIZE];
	size_t ret = 0, copied;

	if (!iov_iter_count(iter))
		return 0;
	for (;;) {
		copied = copy_from_iter(block, sizeof(block), iter);
		ret += copied;
		mix_pool_bytes(block, copied);
		if (!iov_iter_count(iter) || copied != sizeof(block))
			break;
		static_assert(PAGE_SIZE % sizeof(block) == 0);
		if (ret % PAGE_SIZE == 0) {
			if (signal_pending(current))
				break;
			cond_resched();
		}
	}
	memzero_explicit(block, sizeof(block));
	return ret ? (ssize_t)ret : -EFAULT;
}

ssize_t random_write_iter(kiocb *kiocb, iov_iter *iter)
{
	(void)kiocb;
	return write_pool_user(iter);
}

ssize_t urandom_read_iter(kiocb *kiocb, iov_iter *iter)
{
	if (!crng_ready())
		try_to_generate_entropy();
	if (!crng_ready()) {
		if (!ratelimit_disable && urandom_warnings_left <= 0) {
			++urandom_warning.missed;
		} else if (ratelimit_disable || __ratelimit(&urandom_warning)) {
			--urandom_warnings_left;
			pr_notice("random: %s: uninitialized urandom read (%zu bytes read)\n",
				  current->comm, iov_iter_count(iter));
		}
	}
	(void)kiocb;
	return get_random_bytes_user(iter);
}

ssize_t random_read_iter(kiocb *kiocb, iov_iter *iter)
{
	if (!crng_ready() &&
	    ((kiocb->req_flags & (KIO_NOWAIT | KIO_NOIO)) ||
	     (kiocb->req_file->status_flags & O_NONBLOCK)))
		return -EAGAIN;
	int ret = wait_for_random_bytes();
	if (ret != 0)
		return ret;
	return get_random_bytes_user(iter);
}

unsigned int random_poll(file *filp, poll_wait_table *wait)
{
	poll_wait(filp, &crng_init_wait, wait);
	return crng_ready() ? (POLLIN | POLLRDNORM) : (POLLOUT | POLLWRNORM);
}

int random_fasync(int fd, file *filp, int on)
{
	return fasync_helper(fd, filp, on, &fasync_list);
}

constexpr unsigned int RNDGETENTCNT = 0x80045200;
constexpr unsigned int RNDADDTOENTCNT = 0x40045201;
constexpr unsigned int RNDADDENTROPY = 0x40085203;
constexpr unsigned int RNDZAPENTCNT = 0x5204;
constexpr unsigned int RNDCLEARPOOL = 0x5206;
constexpr unsigned int RNDRESEEDCRNG = 0x5207;

long random_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	int __user *p = (int __user *)arg;
	int ent_count;

	(void)f;
	switch (cmd) {
	case RNDGETENTCNT:
		// Open to everyone: it tells how much was credited, not what.
		if (put_user((int)READ_ONCE(input_pool.init_bits), p))
			return -EFAULT;
		return 0;
	case RNDADDTOENTCNT:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		credit_init_bits((size_t)ent_count);
		return 0;
	case RNDADDENTROPY: {
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (get_user(ent_count, p++))
			return -EFAULT;
		if (ent_count < 0)
			return -EINVAL;
		int len;
		if (get_user(len, p++))
			return -EFAULT;
		iov_iter iter;
		int ret = import_ubuf(ITER_SOURCE, p, (size_t)len, &iter);
		if (ret)
			return ret;
		ssize_t written = write_pool_user(&iter);
		if (written < 0)
			return written;
		// The entropy credited must have been mixed in whole.
		if ((size_t)written != (size_t)len)
			return -EFAULT;
		credit_init_bits((size_t)ent_count);
		return 0;
	}
	case RNDZAPENTCNT:
	case RNDCLEARPOOL:
		// Emptying the pool would only help an attacker; kept for old
		// tools that expect the calls to exist.
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		return 0;
	case RNDRESEEDCRNG:
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
		if (!crng_ready())
			return -ENODATA;
		crng_reseed(nullptr);
		return 0;
	default:
		return -EINVAL;
	}
}

} // namespace

const file_ops_table random_fops = {
	.llseek = noop_llseek,
	.read_iter = random_read_iter,
	.write_iter = random_write_iter,
	.poll = random_poll,
	.unlocked_ioctl = random_ioctl,
	.compat_ioctl = random_ioctl,
	.fasync = random_fasync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

const file_ops_table urandom_fops = {
	.llseek = noop_llseek,
	.read_iter = urandom_read_iter,
	.write_iter = random_write_iter,
	.unlocked_ioctl = random_ioctl,
	.compat_ioctl = random_ioctl,
	.fasync = random_fasync,
	.splice_write = iter_file_splice_write,
	.splice_read = copy_splice_read,
};

long __ia32_sys_getrandom(entry_register_frame *regs)
{
	char __user *ubuf = (char __user *)regs->bx;
	size_t len = (size_t)regs->cx;
	unsigned int flags = (unsigned int)regs->dx;
	iov_iter iter;

	if (flags & ~(GRND_NONBLOCK | GRND_RANDOM | GRND_INSECURE))
		return -EINVAL;
	// Asking for the blocking pool and for never blocking contradict.
	if ((flags & (GRND_INSECURE | GRND_RANDOM)) == (GRND_INSECURE | GRND_RANDOM))
		return -EINVAL;
	if (!crng_ready() && !(flags & GRND_INSECURE)) {
		if (flags & GRND_NONBLOCK)
			return -EAGAIN;
		int ret = wait_for_random_bytes();
		if (ret)
			return ret;
	}
	int ret = import_ubuf(ITER_DEST, ubuf, len, &iter);
	if (ret)
		return ret;
	return get_random_bytes_user(&iter);
}

// ---- Sysctls -------------------------------------------------------------------------

namespace {

int sysctl_poolsize = POOL_BITS;
int sysctl_random_write_wakeup_bits = POOL_READY_BITS;
int sysctl_random_min_urandom_seed = 60;
u8 sysctl_bootid[16];
DEFINE_SPINLOCK(bootid_spinlock);

// Shows a fresh UUID on every read of "uuid"; "boot_id" is made on its
// first read and stays. Neither can be written.
int proc_do_uuid(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	u8 tmp_uuid[16], *uuid = (u8 *)table->data;
	char uuid_string[37];

	if (write)
		return -EPERM;
	if (!uuid) {
		uuid = tmp_uuid;
		generate_random_uuid(uuid);
	} else {
		spin_lock(&bootid_spinlock);
		// A generated UUID's variant bits make byte 8 non-zero.
		if (!uuid[8])
			generate_random_uuid(uuid);
		spin_unlock(&bootid_spinlock);
	}
	snprintf(uuid_string, sizeof(uuid_string), "%pU", uuid);
	sysctl_entry fake = *table;
	fake.data = uuid_string;
	fake.max_length = sizeof(uuid_string);
	return proc_dostring(&fake, 0, buf, lenp, ppos);
}

// Old tools write these; the writes succeed and change nothing.
int proc_do_rointvec(const sysctl_entry *table, int write, void *buf, size_t *lenp, loff_t *ppos)
{
	return write ? 0 : proc_dointvec(table, 0, buf, lenp, ppos);
}

const sysctl_entry random_table[] = {
	{.name = "poolsize", .data = &sysctl_poolsize, .max_length = sizeof(int), .mode = 0444,
	 .handler = proc_dointvec},
	{.name = "entropy_avail", .data = &input_pool.init_bits, .max_length = sizeof(int),
	 .mode = 0444, .handler = proc_dointvec},
	{.name = "write_wakeup_threshold", .data = &sysctl_random_write_wakeup_bits,
	 .max_length = sizeof(int), .mode = 0644, .handler = proc_do_rointvec},
	{.name = "urandom_min_reseed_secs", .data = &sysctl_random_min_urandom_seed,
	 .max_length = sizeof(int), .mode = 0644, .handler = proc_do_rointvec},
	{.name = "boot_id", .data = &sysctl_bootid, .max_length = 0, .mode = 0444,
	 .handler = proc_do_uuid},
	{.name = "uuid", .data = nullptr, .max_length = 0, .mode = 0444, .handler = proc_do_uuid},
};

int __init random_sysctls_init(void)
{
	register_sysctl_init("kernel/random", random_table);
	return 0;
}
device_initcall(random_sysctls_init);

} // namespace

// ---- Parameters and start-up --------------------------------------------------------

namespace {

int __init parse_trust_cpu(char *arg)
{
	return kstrtobool(arg, &trust_cpu);
}
early_param("random.trust_cpu", parse_trust_cpu);

int __init parse_trust_bootloader(char *arg)
{
	return kstrtobool(arg, &trust_bootloader);
}
early_param("random.trust_bootloader", parse_trust_bootloader);

} // namespace

module_param_named(ratelimit_disable, ratelimit_disable, int, 0644);

void __init random_init_early(const char *command_line)
{
	unsigned long entropy[BLAKE2S_BLOCK_SIZE / sizeof(unsigned long)];
	size_t i, longs, arch_bits;

	INIT_WORK(&set_ready_work, crng_set_ready);
	INIT_DELAYED_WORK(&next_reseed, crng_reseed);
	(void)init_batches();
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		fast_pool_init(per_cpu_ptr_of(irq_randomness, cpu));
	ratelimit_set_flags(&urandom_warning, ratelimit_msg_on_release);

	// A processor without seed or random instructions is not trusted for
	// the words it could not give.
	for (i = 0, arch_bits = sizeof(entropy) * 8; i < ARRAY_SIZE(entropy);) {
		longs = 0;
		u32 w;
		if (arch_get_random_seed_word(&w) || arch_get_random_word(&w)) {
			entropy[i] = w;
			longs = 1;
		}
		if (longs) {
			_mix_pool_bytes(entropy + i, sizeof(*entropy));
			i++;
			continue;
		}
		arch_bits -= sizeof(*entropy) * 8;
		++i;
	}

	_mix_pool_bytes(&init_uts_ns.name, sizeof(init_uts_ns.name));
	_mix_pool_bytes(command_line, strlen(command_line));

	if (crng_ready())
		crng_reseed(nullptr);
	else if (trust_cpu)
		_credit_init_bits(arch_bits);
	memzero_explicit(entropy, sizeof(entropy));
}

void __init random_init(void)
{
	unsigned long entropy = random_get_entropy();
	ktime_t now = ktime_get_real();
	unsigned long flags;

	_mix_pool_bytes(&now, sizeof(now));
	_mix_pool_bytes(&entropy, sizeof(entropy));
	spin_lock_irqsave(&input_pool.lock, flags);
	unsigned long second = random_get_entropy();
	_mix_pool_bytes(&second, sizeof(second));
	spin_unlock_irqrestore(&input_pool.lock, flags);

	if (crng_init >= CRNG_READY && !static_key_enabled(&crng_is_ready))
		crng_set_ready(nullptr);
	if (crng_ready())
		crng_reseed(nullptr);
	// stand-in(kernel/power): the power-management notifier that reseeds
	// after resumption; there is no suspend yet.

	if (!entropy)
		WARN(1, "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}
