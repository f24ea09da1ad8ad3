// Hosted stand-ins for packet buffers and the netlink trace point.
#include "host_net.h"

#include <cstdio>
#include <cstdlib>

#include <omvek/netlink.h>
#include <omvek/skbuff.h>

namespace {
std::vector<std::string> trace;
}

namespace host {

const std::vector<std::string> &extack_trace() { return trace; }
void clear_extack_trace() { trace.clear(); }

sk_buff *alloc_skb(unsigned int room)
{
	sk_buff *skb = new sk_buff{};
	skb->head = new unsigned char[room ? room : 1];
	skb->data = skb->tail = skb->head;
	skb->end = skb->head + room;
	return skb;
}

void free_skb(sk_buff *skb)
{
	delete[] skb->head;
	delete skb;
}

} // namespace host

void do_trace_netlink_extack(const char *msg)
{
	trace.push_back(msg ? msg : "(null)");
}

void *skb_put(sk_buff *skb, unsigned int len)
{
	unsigned char *tmp = skb->tail;
	if (skb->data_len || len > (unsigned int)(skb->end - skb->tail)) {
		std::fprintf(stderr, "host skb_put: %u bytes past the end of the buffer\n", len);
		std::abort();
	}
	skb->tail += len;
	skb->len += len;
	return tmp;
}
