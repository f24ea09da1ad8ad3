// Processor masks and hot-plug state.
//
// Still missing: the hot-plug state machine and bring-up of the other
// processors; until they exist processor 0 is the only possible and online
// one.
#include <omvek/percpu.h>

extern "C" {
unsigned long cpu_online_bits = 1;
unsigned long cpu_possible_bits = 1;
}
