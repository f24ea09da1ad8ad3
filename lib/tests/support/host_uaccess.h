// Hosted stand-in for the user-memory copy routine: host memory plays user
// memory, and a test may mark a range whose bytes fault.
#pragma once

namespace host {

// Every byte in [start, end) faults when the copy routine touches it;
// start == end turns faulting off.
void set_user_fault_range(unsigned long start, unsigned long end);

} // namespace host
