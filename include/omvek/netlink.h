// Netlink's extended acknowledgement: where a request handler, or the
// attribute validator on its behalf, records what was wrong with a message
// for the error reply to user space.
//
// stand-in(net/netlink): the netlink sockets and the remaining fields of the
// record (the cookie, the missing-attribute report) come with the netlink core.
#pragma once

#include <omvek/types.h>
#include <omvek/err.h>
#include <omvek/errno.h>

struct netlink_attr;
struct attr_policy;

struct netlink_extack {
	const char *_msg;		  // message text (constant)
	const netlink_attr *bad_attr;	  // offending attribute, or null
	const attr_policy *policy;	  // offending policy entry, or null
};

// The trace point that sees every extended-acknowledgement message, also
// those for which no record was given.
void do_trace_netlink_extack(const char *msg);

static inline void nl_set_err_msg(netlink_extack *extack, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (extack)
		extack->_msg = msg;
}

static inline void nl_set_err_msg_attr_pol(netlink_extack *extack, const netlink_attr *attr,
					   const attr_policy *pol, const char *msg)
{
	do_trace_netlink_extack(msg);
	if (extack) {
		extack->_msg = msg;
		extack->bad_attr = attr;
		extack->policy = pol;
	}
}

#define NL_SET_ERR_MSG(extack, msg) nl_set_err_msg(extack, msg)
#define NL_SET_ERR_MSG_ATTR_POL(extack, attr, pol, msg) nl_set_err_msg_attr_pol(extack, attr, pol, msg)
#define NL_SET_ERR_MSG_ATTR(extack, attr, msg) nl_set_err_msg_attr_pol(extack, attr, nullptr, msg)
#define NL_SET_BAD_ATTR(extack, attr) do { if (extack) (extack)->bad_attr = (attr); } while (0)

struct file;
struct sock;
// The netlink socket behind an open file, with a reference; an error
// pointer when the file is not a netlink socket.
// stand-in(net/netlink): netlink sockets; no file is one yet.
static inline sock *netlink_getsockbyfilp(file *) { return (sock *)ERR_PTR(-ECONNREFUSED); }
