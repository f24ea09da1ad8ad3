// Bit and variable waits on a shared hash of wait queues.
#include "sched.h"
#include <omvek/wait_bit.h>
#include <omvek/jiffies.h>
#include <omvek/init.h>
#include <omvek/bitops.h>

static waitqueue_head bit_wait_table[WAIT_TABLE_SIZE] ____cacheline_aligned;

static unsigned int wait_hash(unsigned long val)
{
	return (unsigned int)((u32)val * 0x61c88647u) >> (32 - WAIT_TABLE_BITS);
}

waitqueue_head *bit_waitqueue(void *word, int bit)
{
	return &bit_wait_table[wait_hash(((unsigned long)word << 5) | (unsigned long)bit)];
}

waitqueue_head *__var_waitqueue(void *p)
{
	return &bit_wait_table[wait_hash((unsigned long)p)];
}

static bool key_bit_set(const bitwait_key *key)
{
	return (READ_ONCE(*(unsigned long *)key->flags) >> key->bit_nr) & 1;
}

int wake_bit_function(wait_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	bitwait_key *key = (bitwait_key *)arg;
	bitwait_entry *wait = container_of(wq_entry, bitwait_entry, wq_entry);
	if (wait->key.flags != key->flags || wait->key.bit_nr != key->bit_nr || key_bit_set(key))
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

int var_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *arg)
{
	bitwait_key *key = (bitwait_key *)arg;
	bitwait_entry *wait = container_of(wq_entry, bitwait_entry, wq_entry);
	if (wait->key.flags != key->flags || wait->key.bit_nr != key->bit_nr)
		return 0;
	return autoremove_wake_function(wq_entry, mode, sync, key);
}

void init_wait_var_entry(bitwait_entry *wbq_entry, void *var, int flags)
{
	*wbq_entry = bitwait_entry{};
	wbq_entry->key.flags = var;
	wbq_entry->key.bit_nr = -1;
	wbq_entry->wq_entry.flags = (unsigned int)flags;
	wbq_entry->wq_entry.private_data = current;
	wbq_entry->wq_entry.func = var_wake_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

static void init_wait_bit_entry(bitwait_entry *wbq_entry, void *word, int bit)
{
	*wbq_entry = bitwait_entry{};
	wbq_entry->key.flags = word;
	wbq_entry->key.bit_nr = bit;
	wbq_entry->wq_entry.private_data = current;
	wbq_entry->wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wbq_entry->wq_entry.entry);
}

void __wake_up_bit(waitqueue_head *wq_head, void *word, int bit)
{
	bitwait_key key = {word, bit, 0};
	if (waitqueue_active(wq_head))
		__wake_up(wq_head, TASK_NORMAL, 1, &key);
}

void wake_up_bit(void *word, int bit)
{
	__wake_up_bit(bit_waitqueue(word, bit), word, bit);
}

void wake_up_var(void *var)
{
	__wake_up_bit(__var_waitqueue(var), var, -1);
}

int __wait_on_bit(waitqueue_head *wq_head, bitwait_entry *wbq_entry, wait_bit_action_f *action, unsigned int mode)
{
	int ret = 0;
	do {
		prepare_to_wait(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (key_bit_set(&wbq_entry->key))
			ret = (*action)(&wbq_entry->key, (int)mode);
	} while (key_bit_set(&wbq_entry->key) && !ret);
	finish_wait(wq_head, &wbq_entry->wq_entry);
	return ret;
}

int __wait_on_bit_lock(waitqueue_head *wq_head, bitwait_entry *wbq_entry, wait_bit_action_f *action,
		       unsigned int mode)
{
	for (;;) {
		int ret = 0;
		prepare_to_wait_exclusive(wq_head, &wbq_entry->wq_entry, (int)mode);
		if (key_bit_set(&wbq_entry->key)) {
			ret = action(&wbq_entry->key, (int)mode);
			if (ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
		}
		if (!test_and_set_bit((unsigned long)wbq_entry->key.bit_nr, (unsigned long *)wbq_entry->key.flags)) {
			if (!ret)
				finish_wait(wq_head, &wbq_entry->wq_entry);
			return 0;
		}
		if (ret)
			return ret;
	}
}

int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	bitwait_entry wq_entry;
	init_wait_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout)
{
	bitwait_entry wq_entry;
	init_wait_bit_entry(&wq_entry, word, bit);
	wq_entry.key.timeout = jiffies + timeout;
	return __wait_on_bit(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode)
{
	bitwait_entry wq_entry;
	init_wait_bit_entry(&wq_entry, word, bit);
	return __wait_on_bit_lock(bit_waitqueue(word, bit), &wq_entry, action, mode);
}

static int bit_wait_result(int mode)
{
	return signal_pending_state((unsigned int)mode, current) ? -4 : 0;
}

int bit_wait(bitwait_key *word, int mode)
{
	schedule();
	return bit_wait_result(mode);
}

int bit_wait_io(bitwait_key *word, int mode)
{
	io_schedule();
	return bit_wait_result(mode);
}

int bit_wait_timeout(bitwait_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, word->timeout))
		return -11;
	schedule_timeout((long)(word->timeout - now));
	return bit_wait_result(mode);
}

int bit_wait_io_timeout(bitwait_key *word, int mode)
{
	unsigned long now = READ_ONCE(jiffies);
	if (time_after_eq(now, word->timeout))
		return -11;
	io_schedule_timeout((long)(word->timeout - now));
	return bit_wait_result(mode);
}

void __init wait_bit_init(void)
{
	for (auto &wq : bit_wait_table)
		init_waitqueue_head(&wq);
}
