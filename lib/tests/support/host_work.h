// Hosted stand-ins for deferred work, sleeping and waking, mutexes, the
// interrupt flag and the random generator, for the -m32 host unit tests.
#pragma once

#include <cstdint>

namespace host {

// Run every work item queued so far (and any they queue in turn); returns
// the number of items run.
unsigned long run_work();
// Work items queued and not yet run.
unsigned long work_queued();

// Make the random generator deterministic from this seed.
void seed_random(uint32_t seed);

} // namespace host
