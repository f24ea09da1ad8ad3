// The kernel log's store and entry points.
//
// _printk formats a message once to learn its length, reserves a record of
// the log ring, formats it again straight into the record, stamps it with
// level, time and caller, and joins continuation fragments to the record
// before them. Then it tries to take the console lock and print whatever is
// pending; a context that cannot print (printk-safe sections, scheduler
// context) leaves that to the deferred flush.
//
// The recursion counters and printk-safe depths are arrays indexed by the
// processor number, which is valid from the first instruction on (the
// boot processor's until the others start).
#define pr_fmt(fmt) "printk: " fmt

#include "internal.h"

#include <omvek/console.h>
#include <omvek/cmdline.h>
#include <omvek/crash_core.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/irq_work.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/bitops.h>
#include <omvek/kstrtox.h>
#include <omvek/memblock.h>
#include <omvek/panic.h>
#include <omvek/preempt.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/syslog.h>
#include <omvek/wait.h>
#include <asm/processor.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "printk."
#include <omvek/moduleparam.h>

int console_printk[4] = {
	CONSOLE_LOGLEVEL_DEFAULT,
	MESSAGE_LOGLEVEL_DEFAULT,
	CONSOLE_LOGLEVEL_MIN,
	CONSOLE_LOGLEVEL_DEFAULT,
};

// Set by panic: silence everybody, or every processor but the panicking
// one, so that the report is not scrolled away or starved.
int log_suppress_all;
int log_suppress_others;

bool printk_time = true;
bool ignore_loglevel;
bool console_suspend_enabled = true;
static bool console_no_auto_verbose;
static bool always_kmsg_dump;

// Milliseconds to wait before storing each message (sysctl printk_delay).
int printk_delay_ms;
int dmesg_restrict = 1;

// The log ring used from the first instruction of start-up: 128 KiB of
// text and 4096 descriptors. A larger one may replace it (log_buf_len=).
#define LOG_BUF_SHIFT 17
#define PRB_AVGBITS 5
#define DESC_COUNT_BITS (LOG_BUF_SHIFT - PRB_AVGBITS)
static char printk_rb_static_text[1 << LOG_BUF_SHIFT] __aligned(4);
static prb_static_descs<DESC_COUNT_BITS> printk_rb_static_descs;
static prb_static_infos<DESC_COUNT_BITS> printk_rb_static_infos;
printk_ringbuffer printk_rb_static = PRB_STATIC_RING_INIT(
	printk_rb_static_descs, printk_rb_static_infos, printk_rb_static_text, DESC_COUNT_BITS,
	LOG_BUF_SHIFT);
printk_ringbuffer *prb = &printk_rb_static;

static char *log_buf = printk_rb_static_text;
u32 log_buf_len = 1 << LOG_BUF_SHIFT;

mutex syslog_mutex = __MUTEX_INITIALIZER(syslog_mutex);
u64 syslog_next_seq;
latched_seq clear_seq = {0, {0, 0}};

// Per processor; changed with interrupts disabled.
int printk_safe_depth[NR_CPUS];

static_assert(sizeof(printk_rb_static_descs) == (1u << DESC_COUNT_BITS) * sizeof(prb_desc));
static_assert(sizeof(printk_rb_static_infos) == (1u << DESC_COUNT_BITS) * sizeof(printk_info));

module_param_named(ignore_loglevel, ignore_loglevel, bool, 0644);
module_param_named(time, printk_time, bool, 0644);
module_param_named(console_suspend, console_suspend_enabled, bool, 0644);
module_param_named(console_no_auto_verbose, console_no_auto_verbose, bool, 0644);
module_param_named(always_kmsg_dump, always_kmsg_dump, bool, 0644);

bool kmsg_dump_always(void)
{
	return always_kmsg_dump;
}

u64 latched_seq_read_nolock(latched_seq *ls)
{
	u32 seq;
	u64 val;
	do {
		seq = READ_ONCE(ls->latch);
		smp_rmb();
		val = ls->val[seq & 1];
		smp_rmb();
	} while (READ_ONCE(ls->latch) != seq);
	return val;
}

// Readers use the copy the counter's low bit points at; each copy is
// written only while readers are sent to the other one.
void latched_seq_write(latched_seq *ls, u64 val)
{
	WRITE_ONCE(ls->latch, ls->latch + 1);
	smp_wmb();
	ls->val[0] = val;
	smp_wmb();
	WRITE_ONCE(ls->latch, ls->latch + 1);
	smp_wmb();
	ls->val[1] = val;
}

// Safe from the first instruction on: before the processor-number
// descriptor exists this is the boot processor.
unsigned int printk_this_cpu(void)
{
	return raw_smp_processor_id();
}

bool panic_in_progress(void)
{
	return atomic_read(&panic_owner_cpu) != PANIC_CPU_INVALID;
}

bool this_cpu_in_panic(void)
{
	return atomic_read(&panic_owner_cpu) == (int)printk_this_cpu();
}

bool other_cpu_in_panic(void)
{
	return panic_in_progress() && !this_cpu_in_panic();
}

void __printk_safe_enter(void)
{
	printk_safe_depth[raw_smp_processor_id()]++;
}

void __printk_safe_exit(void)
{
	printk_safe_depth[raw_smp_processor_id()]--;
}

// The writer: the thread id in task context, else the processor (with the
// top bit set) for NMIs, hard interrupts and softirqs. A processor that is
// still being brought up has no task yet and counts as the processor.
static u32 printk_caller_id(void)
{
	if (in_task()) {
		task_struct *t = current;
		if (t)
			return (u32)t->pid;
	}
	return 0x80000000u + raw_smp_processor_id();
}

// Nested stores on one processor: a console driver that prints while
// printing. Beyond three levels the innermost message is dropped.
// stand-in(arch/x86/kernel): the separate counter of NMI context, which arrives
// with NMI handling.
#define PRINTK_MAX_RECURSION 3
static u8 printk_count[NR_CPUS];

static bool printk_enter_irqsave(u8 **recursion_ptr, unsigned long *flags)
{
	local_irq_save(*flags);
	*recursion_ptr = &printk_count[raw_smp_processor_id()];
	if (**recursion_ptr > PRINTK_MAX_RECURSION) {
		local_irq_restore(*flags);
		return false;
	}
	(**recursion_ptr)++;
	return true;
}

static void printk_exit_irqrestore(u8 *recursion_ptr, unsigned long flags)
{
	(*recursion_ptr)--;
	local_irq_restore(flags);
}

// Counts the SOH pairs at the head of text; fills in the first level (when
// *level is still the default) and the continuation flag.
u16 printk_parse_prefix(const char *text, int *level, u8 *flags)
{
	u16 prefix_len = 0;

	while (text[0] == KERN_SOH_ASCII) {
		char c = text[1];
		if (c >= '0' && c <= '7') {
			if (level && *level == LOGLEVEL_DEFAULT)
				*level = c - '0';
		} else if (c == 'c') {
			if (flags)
				*flags |= PRINTK_FLAG_CONT;
		} else {
			break;
		}
		prefix_len += 2;
		text += 2;
	}
	return prefix_len;
}

// Formats into text (size bytes with the terminating zero), drops a
// trailing newline into the flags and, for kernel messages, the prefix.
u16 printk_sprint(char *text, u16 size, int facility, u8 *flags, const char *fmt, va_list args)
{
	u16 text_len = vscnprintf(text, size, fmt, args);

	if (text_len && text[text_len - 1] == '\n') {
		text_len--;
		*flags |= PRINTK_FLAG_NEWLINE;
	}
	if (facility == 0) {
		u16 prefix_len = printk_parse_prefix(text, nullptr, nullptr);
		if (prefix_len) {
			text_len -= prefix_len;
			memmove(text, text + prefix_len, text_len);
		}
	}
	return text_len;
}

static const char trunc_msg[] = "<truncated>";

// A message the empty ring cannot take is cut to a quarter of the log and
// marked, so that one message never pushes out all others.
static void truncate_msg(u16 *text_len, u16 *trunc_msg_len)
{
	u32 max_text_len = log_buf_len / 4;

	if (*text_len > max_text_len)
		*text_len = max_text_len;
	*trunc_msg_len = sizeof(trunc_msg) - 1;
	if (*text_len >= *trunc_msg_len)
		*text_len -= *trunc_msg_len;
	else
		*trunc_msg_len = 0;
}

int vprintk_store(int facility, int level, const dev_printk_info *dev_info,
			     const char *fmt, va_list args)
{
	prb_write_handle e;
	printk_record_view r;
	u16 trunc_msg_len = 0;
	char prefix_buf[8];
	u8 *recursion_ptr;
	u16 reserve_size;
	unsigned long irqflags;
	u8 flags = 0;
	u16 text_len;
	int ret = 0;
	va_list args2;

	if (!printk_enter_irqsave(&recursion_ptr, &irqflags))
		return 0;

	u64 ts_nsec = local_clock();
	u32 caller_id = printk_caller_id();

	// Measure first: the record is reserved at its exact size.
	va_copy(args2, args);
	reserve_size = min(vsnprintf(prefix_buf, sizeof(prefix_buf), fmt, args2) + 1,
			   PRINTKRB_RECORD_MAX);
	va_end(args2);

	if (facility == 0)
		printk_parse_prefix(prefix_buf, &level, &flags);
	if (level == LOGLEVEL_DEFAULT)
		level = default_message_loglevel;
	// A message that names a device is always a whole record.
	if (dev_info)
		flags |= PRINTK_FLAG_NEWLINE;

	if (flags & PRINTK_FLAG_CONT) {
		prb_rec_init_wr(&r, reserve_size);
		if (prb_reserve_in_last(&e, prb, &r, caller_id, PRINTKRB_RECORD_MAX)) {
			text_len = printk_sprint(&r.text_buf[r.info->text_len], reserve_size, facility,
						 &flags, fmt, args);
			r.info->text_len += text_len;
			if (flags & PRINTK_FLAG_NEWLINE) {
				r.info->flags |= PRINTK_FLAG_NEWLINE;
				prb_final_commit(&e);
			} else {
				prb_commit(&e);
			}
			ret = text_len;
			goto out;
		}
	}

	prb_rec_init_wr(&r, reserve_size);
	if (!prb_reserve(&e, prb, &r)) {
		truncate_msg(&reserve_size, &trunc_msg_len);
		prb_rec_init_wr(&r, reserve_size + trunc_msg_len);
		if (!prb_reserve(&e, prb, &r))
			goto out;
	}

	text_len = printk_sprint(&r.text_buf[0], reserve_size, facility, &flags, fmt, args);
	if (trunc_msg_len)
		memcpy(&r.text_buf[text_len], trunc_msg, trunc_msg_len);
	r.info->text_len = text_len + trunc_msg_len;
	r.info->facility = facility;
	r.info->level = level & 7;
	r.info->flags = flags & 0x1f;
	r.info->ts_nsec = ts_nsec;
	r.info->caller_id = caller_id;
	if (dev_info)
		memcpy(&r.info->dev_info, dev_info, sizeof(r.info->dev_info));

	// Without a newline the record stays open for a continuation.
	if (flags & PRINTK_FLAG_NEWLINE)
		prb_final_commit(&e);
	else
		prb_commit(&e);
	ret = text_len + trunc_msg_len;
out:
	printk_exit_irqrestore(recursion_ptr, irqflags);
	return ret;
}

// Pending work for the deferred flush: wake log readers, flush consoles.
#define PRINTK_PENDING_WAKEUP 0x01
#define PRINTK_PENDING_OUTPUT 0x02
static int printk_pending;

DECLARE_WAIT_QUEUE_HEAD(log_wait_queue);

// Takes the pending bits: flushes the consoles when asked, and wakes the
// readers only here, in interrupt work, because a message may be written
// with any lock held, the wait queue's own among them.
static void wake_up_klogd_work_func(irq_work *)
{
	int pending = __atomic_exchange_n(&printk_pending, 0, __ATOMIC_SEQ_CST);
	if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock())
		console_unlock();
	if (pending & PRINTK_PENDING_WAKEUP)
		wake_up_interruptible(&log_wait_queue);
}

// Lazy: the readers are woken by the next tick at the latest, and no
// interrupt is raised from the message path.
struct klogd_works {
	irq_work work[NR_CPUS];
	constexpr klogd_works() : work{}
	{
		for (irq_work &w : work)
			w = irq_work_initializer(wake_up_klogd_work_func, IRQ_WORK_LAZY);
	}
};
static constinit klogd_works wake_up_klogd_work;

static void queue_printk_work(int bits)
{
	__atomic_fetch_or(&printk_pending, bits, __ATOMIC_SEQ_CST);
	preempt_disable();
	irq_work_queue(&wake_up_klogd_work.work[smp_processor_id()]);
	preempt_enable();
}

// A message that got the console lock also prints what deferred messages
// left behind; waking readers stays with the interrupt work.
static void run_printk_pending(void)
{
	int pending = __atomic_fetch_and(&printk_pending, ~PRINTK_PENDING_OUTPUT, __ATOMIC_SEQ_CST);
	if ((pending & PRINTK_PENDING_OUTPUT) && console_trylock())
		console_unlock();
}

void wake_up_klogd(void)
{
	if (wq_has_sleeper(&log_wait_queue))
		queue_printk_work(PRINTK_PENDING_WAKEUP);
}

void defer_console_output(void)
{
	queue_printk_work(PRINTK_PENDING_WAKEUP | PRINTK_PENDING_OUTPUT);
}

void printk_trigger_flush(void)
{
	defer_console_output();
}

int vprintk_emit(int facility, int level, const dev_printk_info *dev_info, const char *fmt,
		 va_list args)
{
	bool in_sched = false;

	if (unlikely(READ_ONCE(log_suppress_all)))
		return 0;
	if (unlikely(READ_ONCE(log_suppress_others)) && !this_cpu_in_panic())
		return 0;

	if (level == LOGLEVEL_SCHED) {
		level = LOGLEVEL_DEFAULT;
		in_sched = true;
	}

	for (int ms = READ_ONCE(printk_delay_ms); ms > 0; ms--)
		mdelay(1);

	int printed_len = vprintk_store(facility, level, dev_info, fmt, args);

	if (!in_sched) {
		if (console_trylock_spinning())
			console_unlock();
		run_printk_pending();
		wake_up_klogd();
	} else {
		defer_console_output();
	}
	return printed_len;
}

int vprintk_default(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_DEFAULT, nullptr, fmt, args);
}

int vprintk_deferred(const char *fmt, va_list args)
{
	return vprintk_emit(0, LOGLEVEL_SCHED, nullptr, fmt, args);
}

// Inside a printk-safe section or an NMI the consoles (and the port locks
// their drivers take) may be held by the interrupted context: store only.
int vprintk(const char *fmt, va_list args)
{
	if (READ_ONCE(printk_safe_depth[raw_smp_processor_id()]) || in_nmi())
		return vprintk_deferred(fmt, args);
	return vprintk_default(fmt, args);
}

int _printk(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk(fmt, args);
	va_end(args);
	return r;
}

int _printk_deferred(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = vprintk_deferred(fmt, args);
	va_end(args);
	return r;
}

// Raises the console level so that every later message is printed (oops and
// panic reports), unless "printk.console_no_auto_verbose".
void console_verbose(void)
{
	if (console_loglevel && !console_no_auto_verbose)
		console_loglevel = CONSOLE_LOGLEVEL_MOTORMOUTH;
}

bool suppress_message_printing(int level)
{
	return level >= console_loglevel && !ignore_loglevel;
}

// One rate limit shared by every caller of printk_ratelimit.
DEFINE_RATELIMIT_STATE(printk_limit_state, 5 * HZ, 10);

int __printk_ratelimit(const char *func)
{
	return ___ratelimit(&printk_limit_state, func);
}

bool printk_timed_ratelimit(unsigned long *caller_jiffies, unsigned int interval_msecs)
{
	unsigned long elapsed = jiffies - *caller_jiffies;

	if (*caller_jiffies && elapsed <= (interval_msecs + 1000 / HZ - 1) / (1000 / HZ))
		return false;
	*caller_jiffies = jiffies;
	return true;
}

// The processor lock of whole multi-line reports: an owner processor (or
// -1) and how deeply it nests.
static atomic_t printk_cpu_sync_owner = ATOMIC_INIT(-1);
static atomic_t printk_cpu_sync_nested = ATOMIC_INIT(0);

void __printk_cpu_sync_wait(void)
{
	while (atomic_read(&printk_cpu_sync_owner) != -1)
		cpu_relax();
}

int __printk_cpu_sync_try_get(void)
{
	int cpu = printk_this_cpu();
	int old = -1;

	if (atomic_try_cmpxchg_acquire(&printk_cpu_sync_owner, &old, cpu))
		return 1;
	if (old == cpu) {
		atomic_inc(&printk_cpu_sync_nested);
		return 1;
	}
	return 0;
}

void __printk_cpu_sync_put(void)
{
	if (atomic_read(&printk_cpu_sync_nested)) {
		atomic_dec(&printk_cpu_sync_nested);
		return;
	}
	atomic_set_release(&printk_cpu_sync_owner, -1);
}

char *log_buf_addr_get(void)
{
	return log_buf;
}

u32 log_buf_len_get(void)
{
	return log_buf_len;
}

// "loglevel=": the console log level.
static int __init loglevel(char *str)
{
	int newlevel;

	if (!str || kstrtoint(str, 0, &newlevel))
		return -EINVAL;
	console_loglevel = newlevel;
	return 0;
}
early_param("loglevel", loglevel);

static int __init ignore_loglevel_setup(char *str)
{
	ignore_loglevel = true;
	pr_info("debug: ignoring loglevel setting.\n");
	return 0;
}
early_param("ignore_loglevel", ignore_loglevel_setup);

// "log_buf_len=": a larger log, rounded up to a power of two.
static u32 new_log_buf_len;

static void __init log_buf_len_update(u64 size)
{
	if (size > (u64)0x80000000) {
		pr_err("log_buf over 2G is not supported.");
		size = 0x80000000;
	}
	if (size)
		size = roundup_pow_of_two((unsigned long)size);
	if (size > log_buf_len)
		new_log_buf_len = (u32)size;
}

static int __init log_buf_len_setup(char *str)
{
	if (!str)
		return -EINVAL;
	log_buf_len_update(memparse(str, &str));
	return 0;
}
early_param("log_buf_len", log_buf_len_setup);

// Copies one record of the old ring into the new one: same metadata and
// text, and a record still open for continuation stays open. Returns the
// text space the copy occupies.
static unsigned int __init add_to_rb(printk_ringbuffer *rb, printk_record_view *r)
{
	printk_info *info = r->info;
	printk_record_view dest_r;
	prb_write_handle e;

	prb_rec_init_wr(&dest_r, info->text_len);
	if (!prb_reserve(&e, rb, &dest_r))
		return 0;

	memcpy(&dest_r.text_buf[0], &r->text_buf[0], info->text_len);
	dest_r.info->text_len = info->text_len;
	dest_r.info->facility = info->facility;
	dest_r.info->level = info->level;
	dest_r.info->flags = info->flags;
	dest_r.info->ts_nsec = info->ts_nsec;
	dest_r.info->caller_id = info->caller_id;
	memcpy(&dest_r.info->dev_info, &info->dev_info, sizeof(dest_r.info->dev_info));
	prb_final_commit(&e);
	return prb_record_text_space(&e);
}

static char setup_text_buf[PRINTKRB_RECORD_MAX] __initdata;

void __init setup_log_buf(int early)
{
	printk_info *new_infos;
	unsigned int new_descs_count;
	prb_desc *new_descs;
	printk_info info;
	printk_record_view r;
	unsigned int text_size;
	size_t new_descs_size;
	size_t new_infos_size;
	unsigned long flags;
	char *new_log_buf;
	unsigned int free;
	u64 seq;

	// stand-in(mm): the per-processor areas, which add room for every
	// possible processor beyond the first; with one processor there is
	// none to add.
	if (!new_log_buf_len)
		return;

	new_descs_count = new_log_buf_len >> PRB_AVGBITS;
	if (new_descs_count == 0) {
		pr_err("new_log_buf_len: %lu too small\n", (unsigned long)new_log_buf_len);
		return;
	}

	new_log_buf = (char *)memblock_alloc(new_log_buf_len, 4);
	if (unlikely(!new_log_buf)) {
		pr_err("log_buf_len: %lu text bytes not available\n",
		       (unsigned long)new_log_buf_len);
		return;
	}
	new_descs_size = new_descs_count * sizeof(prb_desc);
	new_descs = (prb_desc *)memblock_alloc(new_descs_size, 4);
	if (unlikely(!new_descs)) {
		pr_err("log_buf_len: %zu desc bytes not available\n", new_descs_size);
		memblock_free(new_log_buf, new_log_buf_len);
		return;
	}
	new_infos_size = new_descs_count * sizeof(printk_info);
	new_infos = (printk_info *)memblock_alloc(new_infos_size, 8);
	if (unlikely(!new_infos)) {
		pr_err("log_buf_len: %zu info bytes not available\n", new_infos_size);
		memblock_free(new_descs, new_descs_size);
		memblock_free(new_log_buf, new_log_buf_len);
		return;
	}

	prb_rec_init_rd(&r, &info, &setup_text_buf[0], sizeof(setup_text_buf));

	static printk_ringbuffer printk_rb_dynamic;
	prb_init(&printk_rb_dynamic, new_log_buf, __builtin_ctz(new_log_buf_len), new_descs,
		 __builtin_ctz(new_descs_count), new_infos);

	local_irq_save(flags);
	log_buf_len = new_log_buf_len;
	log_buf = new_log_buf;
	new_log_buf_len = 0;

	free = 1u << LOG_BUF_SHIFT;
	prb_for_each_record(0, &printk_rb_static, seq, &r) {
		text_size = add_to_rb(&printk_rb_dynamic, &r);
		free = text_size > free ? 0 : free - text_size;
	}
	prb = &printk_rb_dynamic;
	local_irq_restore(flags);

	// Records stored meanwhile (from NMI context) follow.
	prb_for_each_record(seq, &printk_rb_static, seq, &r) {
		text_size = add_to_rb(&printk_rb_dynamic, &r);
		free = text_size > free ? 0 : free - text_size;
	}

	if (seq != prb_next_seq(&printk_rb_static))
		pr_err("dropped %llu messages\n",
		       prb_next_seq(&printk_rb_static) - seq);

	pr_info("log_buf_len: %u bytes\n", log_buf_len);
	pr_info("early log buf free: %u(%u%%)\n", free,
		(free * 100) >> LOG_BUF_SHIFT);
}


#define VMCOREINFO_SYMBOL(name) vmcoreinfo_append_str("SYMBOL(%s)=%lx\n", #name, (unsigned long)&name)
#define VMCOREINFO_STRUCT_SIZE(name) \
	vmcoreinfo_append_str("SIZE(%s)=%lu\n", #name, (unsigned long)sizeof(name))
#define VMCOREINFO_OFFSET(name, field) \
	vmcoreinfo_append_str("OFFSET(%s.%s)=%lu\n", #name, #field, \
			      (unsigned long)offsetof(name, field))
#define VMCOREINFO_LENGTH(name, value) \
	vmcoreinfo_append_str("LENGTH(%s)=%lu\n", #name, (unsigned long)(value))

// Publishes the log ring's layout, so that dump tools can read the log of
// a dead kernel.
void log_buf_vmcoreinfo_setup(void)
{
	VMCOREINFO_SYMBOL(prb);
	VMCOREINFO_SYMBOL(printk_rb_static);
	VMCOREINFO_SYMBOL(clear_seq);

	VMCOREINFO_STRUCT_SIZE(printk_ringbuffer);
	VMCOREINFO_OFFSET(printk_ringbuffer, desc_ring);
	VMCOREINFO_OFFSET(printk_ringbuffer, text_data_ring);
	VMCOREINFO_OFFSET(printk_ringbuffer, fail);

	VMCOREINFO_STRUCT_SIZE(prb_desc_ring);
	VMCOREINFO_OFFSET(prb_desc_ring, count_bits);
	VMCOREINFO_OFFSET(prb_desc_ring, descs);
	VMCOREINFO_OFFSET(prb_desc_ring, infos);
	VMCOREINFO_OFFSET(prb_desc_ring, head_id);
	VMCOREINFO_OFFSET(prb_desc_ring, tail_id);

	VMCOREINFO_STRUCT_SIZE(prb_desc);
	VMCOREINFO_OFFSET(prb_desc, state_var);
	VMCOREINFO_OFFSET(prb_desc, text_blk_lpos);

	VMCOREINFO_STRUCT_SIZE(prb_data_blk_lpos);
	VMCOREINFO_OFFSET(prb_data_blk_lpos, begin);
	VMCOREINFO_OFFSET(prb_data_blk_lpos, next);

	VMCOREINFO_STRUCT_SIZE(printk_info);
	VMCOREINFO_OFFSET(printk_info, seq);
	VMCOREINFO_OFFSET(printk_info, ts_nsec);
	VMCOREINFO_OFFSET(printk_info, text_len);
	VMCOREINFO_OFFSET(printk_info, caller_id);
	VMCOREINFO_OFFSET(printk_info, dev_info);

	VMCOREINFO_STRUCT_SIZE(dev_printk_info);
	VMCOREINFO_OFFSET(dev_printk_info, subsystem);
	VMCOREINFO_LENGTH(printk_info_subsystem, sizeof(((dev_printk_info *)nullptr)->subsystem));
	VMCOREINFO_OFFSET(dev_printk_info, device);
	VMCOREINFO_LENGTH(printk_info_device, sizeof(((dev_printk_info *)nullptr)->device));

	VMCOREINFO_STRUCT_SIZE(prb_data_ring);
	VMCOREINFO_OFFSET(prb_data_ring, size_bits);
	VMCOREINFO_OFFSET(prb_data_ring, data);
	VMCOREINFO_OFFSET(prb_data_ring, head_lpos);
	VMCOREINFO_OFFSET(prb_data_ring, tail_lpos);

	VMCOREINFO_STRUCT_SIZE(atomic_long_t);
	VMCOREINFO_OFFSET(atomic_long_t, counter);

	VMCOREINFO_STRUCT_SIZE(latched_seq);
	VMCOREINFO_OFFSET(latched_seq, val);
}

// /dev/kmsg write policy: rate-limited by default; "on" and "off" from the
// sysctl or, locked against the sysctl, from "printk.devkmsg=".
unsigned int kmsg_write_policy;
char kmsg_write_policy_text[10] = "ratelimit";

static int __init control_devkmsg(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "on")) {
		kmsg_write_policy = DEVKMSG_LOG_MASK_ON;
		strscpy(kmsg_write_policy_text, "on", sizeof(kmsg_write_policy_text));
	} else if (!strcmp(str, "off")) {
		kmsg_write_policy = DEVKMSG_LOG_MASK_OFF;
		strscpy(kmsg_write_policy_text, "off", sizeof(kmsg_write_policy_text));
	} else if (!strcmp(str, "ratelimit")) {
		kmsg_write_policy = 0;
		strscpy(kmsg_write_policy_text, "ratelimit", sizeof(kmsg_write_policy_text));
	} else {
		pr_warn("printk.devkmsg: bad option string '%s'\n", str);
		return 0;
	}
	kmsg_write_policy |= DEVKMSG_LOG_MASK_LOCK;
	return 0;
}
__setup("printk.devkmsg=", control_devkmsg);
