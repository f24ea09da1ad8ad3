// Hosted stand-in for the monotonic clock: tests set and move it.
#pragma once

#include <cstdint>

namespace host {

void set_ktime(int64_t ns);
void advance_ktime(int64_t ns);

} // namespace host
