// Error sequences: one 32-bit word per file mapping that lets every opener
// see a write-back error exactly once. Bits 0-11 hold the last error
// (positive), bit 12 says someone has seen it, bits 13-31 count errors
// recorded after one was seen.
//
// Lock-free: the word changes by compare-and-exchange; each opener's
// `since` value is protected by the opener.
#pragma once

#include <omvek/types.h>

typedef u32 errseq_word;
typedef errseq_word errseq_t;

#define ERRSEQ_SEEN (1u << 12)
#define ERRSEQ_CTR_INC (1u << 13)

// Records err (-1 to -4095); returns the new value. Any other err is a
// caller bug: a warning, and the old value is returned unchanged.
errseq_t errseq_set(errseq_t *eseq, int err);
// The value to compare against later: 0 while the current error has not
// been seen, so that the sampler still gets to see it.
errseq_t errseq_sample(errseq_t *eseq);
// 0 when nothing new happened since `since`, else the latest error.
[[nodiscard]] int errseq_check(errseq_t *eseq, errseq_t since);
// As errseq_check, marking the error seen and moving *since up to it.
[[nodiscard]] int errseq_check_and_advance(errseq_t *eseq, errseq_t *since);
