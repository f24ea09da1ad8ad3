// Hosted stand-ins for the packet-buffer and netlink services the library
// uses, for the -m32 host unit tests.
#pragma once

#include <string>
#include <vector>

struct sk_buff;

namespace host {

// Every message passed to the extended-acknowledgement trace point since
// the last clear, oldest first.
const std::vector<std::string> &extack_trace();
void clear_extack_trace();

// A linear packet buffer with `room` bytes of data area, and its release.
sk_buff *alloc_skb(unsigned int room);
void free_skb(sk_buff *skb);

} // namespace host
