// Processor hot-plug: holding processors from coming or going.
#pragma once

extern "C" {
// Readers (for example code rewriting text other processors run) keep the
// set of online processors stable until they unlock; nests.
void cpus_read_lock(void);
void cpus_read_unlock(void);
}
