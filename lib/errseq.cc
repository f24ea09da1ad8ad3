// Error sequences.
#include <omvek/errseq.h>
#include <omvek/atomic.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>

namespace {
constexpr u32 errno_mask = MAX_ERRNO;
static_assert(((MAX_ERRNO + 1) & MAX_ERRNO) == 0, "the error fits a bit field");
static_assert(ERRSEQ_SEEN == MAX_ERRNO + 1);
} // namespace

errseq_t errseq_set(errseq_t *eseq, int err)
{
	errseq_t old = READ_ONCE(*eseq);
	errseq_t cur;

	// 0 would erase an error; anything else is not an error number.
	if (WARN(err == 0 || (unsigned int)-err > MAX_ERRNO, "err = %d", err))
		return old;

	for (;;) {
		errseq_t next = (old & ~(errno_mask | ERRSEQ_SEEN)) | (u32)-err;

		// Only an error somebody has seen moves the counter, so two
		// errors nobody looked at in between count once.
		if (old & ERRSEQ_SEEN)
			next += ERRSEQ_CTR_INC;

		if (next == old) {
			cur = next;
			break;
		}
		cur = cmpxchg(eseq, old, next);
		// Done when it went in, or when a racing writer stored the
		// very same value.
		if (cur == old || cur == next) {
			cur = next;
			break;
		}
		old = cur;
	}
	return cur;
}

errseq_t errseq_sample(errseq_t *eseq)
{
	errseq_t old = READ_ONCE(*eseq);

	if (!(old & ERRSEQ_SEEN))
		old = 0;
	return old;
}

int errseq_check(errseq_t *eseq, errseq_t since)
{
	errseq_t cur = READ_ONCE(*eseq);

	if (cur == since)
		return 0;
	return -(int)(cur & errno_mask);
}

int errseq_check_and_advance(errseq_t *eseq, errseq_t *since)
{
	errseq_t old = READ_ONCE(*eseq);
	int err = 0;

	if (old != *since) {
		errseq_t next = old | ERRSEQ_SEEN;
		// Whoever else sets the bit does the same thing.
		if (next != old)
			(void)cmpxchg(eseq, old, next);
		*since = next;
		err = -(int)(next & errno_mask);
	}
	return err;
}
