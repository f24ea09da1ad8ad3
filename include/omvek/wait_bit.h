// Waiting for a bit in a word to clear, or for any variable to change,
// on a wait queue shared through a hash of the address.
#pragma once

#include <omvek/wait.h>

// What a bit-wait entry waits for: a word and a bit (-1: the variable
// itself), and for the time-out forms the absolute tick to give up at.
struct bitwait_key {
	void *flags;
	int bit_nr;
	unsigned long timeout;
};

struct bitwait_entry {
	bitwait_key key;
	wait_entry wq_entry;
};

typedef int wait_bit_action_f(bitwait_key *key, int mode);

#define WAIT_TABLE_BITS 8
#define WAIT_TABLE_SIZE (1 << WAIT_TABLE_BITS)

waitqueue_head *bit_waitqueue(void *word, int bit);
waitqueue_head *__var_waitqueue(void *p);
void init_wait_var_entry(bitwait_entry *wbq_entry, void *var, int flags);
int wake_bit_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key);
int var_wake_function(wait_entry *wq_entry, unsigned int mode, int sync, void *key);
void __wake_up_bit(waitqueue_head *wq_head, void *word, int bit);
// Wakers clear the bit and issue a full barrier before calling these.
void wake_up_bit(void *word, int bit);
void wake_up_var(void *var);
int __wait_on_bit(waitqueue_head *wq_head, bitwait_entry *wbq_entry, wait_bit_action_f *action, unsigned int mode);
int __wait_on_bit_lock(waitqueue_head *wq_head, bitwait_entry *wbq_entry, wait_bit_action_f *action,
		       unsigned int mode);
int out_of_line_wait_on_bit(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int out_of_line_wait_on_bit_timeout(void *word, int bit, wait_bit_action_f *action, unsigned int mode,
				    unsigned long timeout);
int out_of_line_wait_on_bit_lock(void *word, int bit, wait_bit_action_f *action, unsigned int mode);
int bit_wait(bitwait_key *key, int mode);
int bit_wait_io(bitwait_key *key, int mode);
int bit_wait_timeout(bitwait_key *key, int mode);
int bit_wait_io_timeout(bitwait_key *key, int mode);

static inline int wait_on_bit(unsigned long *word, int bit, unsigned int mode)
{
	if (!((READ_ONCE(*word) >> bit) & 1))
		return 0;
	return out_of_line_wait_on_bit(word, bit, bit_wait, mode);
}

static inline int wait_on_bit_lock(unsigned long *word, int bit, unsigned int mode)
{
	if (!(__atomic_fetch_or(word, 1ul << bit, __ATOMIC_SEQ_CST) & (1ul << bit)))
		return 0;
	return out_of_line_wait_on_bit_lock(word, bit, bit_wait, mode);
}
