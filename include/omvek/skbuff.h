// Packet buffers: a buffer record describing a packet in a separately
// allocated data area.
//
// stand-in(net/core): everything else of the buffer record, its caches and
// operations come with the socket layer. The fields below keep their
// relative order of the full record; only those the attribute builders
// use are present.
#pragma once

#include <omvek/types.h>
#include <omvek/string.h>

struct sk_buff {
	u32 len;		// packet bytes, linear part plus fragments
	u32 data_len;		// bytes outside the linear part
	unsigned char *tail;	// end of the linear data
	unsigned char *end;	// end of the data area proper
	unsigned char *head;	// start of the data area
	unsigned char *data;	// start of the packet data
};

// Appends len bytes at the tail and returns where they start; the caller
// has checked the tail room.
void *skb_put(sk_buff *skb, unsigned int len);

static inline bool skb_is_nonlinear(const sk_buff *skb)
{
	return skb->data_len;
}

static inline unsigned char *skb_tail_pointer(const sk_buff *skb)
{
	return skb->tail;
}

// Room after the linear data; none for a buffer with paged data.
static inline int skb_tailroom(const sk_buff *skb)
{
	return skb_is_nonlinear(skb) ? 0 : (int)(skb->end - skb->tail);
}

static inline void *skb_put_zero(sk_buff *skb, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memset(tmp, 0, len);
	return tmp;
}

static inline void *skb_put_data(sk_buff *skb, const void *data, unsigned int len)
{
	void *tmp = skb_put(skb, len);
	memcpy(tmp, data, len);
	return tmp;
}
