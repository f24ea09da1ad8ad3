// Netlink attributes: type-length-value records, possibly nested, that
// carry the parameters of netlink messages. This header holds the wire
// format, the per-message policy tables the validator checks attributes
// against, and the helpers that read attributes and append them to a
// packet buffer under construction.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/netlink.h>
#include <omvek/skbuff.h>
#include <omvek/string.h>

// Wire header; the payload follows and is padded to a multiple of 4.
struct netlink_attr {
	u16 nla_len;	// header plus payload, without padding
	u16 nla_type;	// bits 0-13 type, bit 14 byte order, bit 15 nested
};
static_assert(sizeof(netlink_attr) == 4);

#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER))

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(netlink_attr)))

// Payload of a two-word bit field: the bits to set and which bits count.
struct bitfield32_attr {
	u32 value;
	u32 selector;
};
static_assert(sizeof(bitfield32_attr) == 8);

// Policy types: how a payload is checked.
enum {
	NLA_UNSPEC,
	NLA_U8,
	NLA_U16,
	NLA_U32,
	NLA_U64,
	NLA_STRING,
	NLA_FLAG,
	NLA_MSECS,
	NLA_NESTED,
	NLA_NESTED_ARRAY,
	NLA_NUL_STRING,
	NLA_BINARY,
	NLA_S8,
	NLA_S16,
	NLA_S32,
	NLA_S64,
	NLA_BITFIELD32,
	NLA_REJECT,
	NLA_BE16,
	NLA_BE32,
	NLA_SINT,
	NLA_UINT,
	__NLA_TYPE_MAX,
};
#define NLA_TYPE_MAX (__NLA_TYPE_MAX - 1)
static_assert(NLA_UINT == 21);

// Validation kinds: the further check of a value.
enum {
	NLA_VALIDATE_NONE,
	NLA_VALIDATE_RANGE,
	NLA_VALIDATE_RANGE_WARN_TOO_LONG,
	NLA_VALIDATE_MIN,
	NLA_VALIDATE_MAX,
	NLA_VALIDATE_MASK,
	NLA_VALIDATE_RANGE_PTR,
	NLA_VALIDATE_FUNCTION,
};

// Range records for NLA_VALIDATE_RANGE_PTR.
struct attr_range {
	u64 min, max;
};
struct attr_range_signed {
	s64 min, max;
};

// One policy entry per attribute type of a message, indexed by type.
// Entry 0 describes no attribute; its strict_start_type, when set, makes
// every attribute from that type on validated strictly.
struct attr_policy {
	u8 type;
	u8 validation_type;
	// Maximum or minimum payload length; for nested types the
	// maximum inner attribute type.
	u16 len;
	union {
		u16 strict_start_type;
		u32 bitfield32_valid;
		u32 mask;
		const char *reject_message;
		const attr_policy *nested_policy;
		const attr_range *range;
		const attr_range_signed *range_signed;
		struct {
			s16 min, max;
		};
		int (*validate)(const netlink_attr *attr, netlink_extack *extack);
	};
};
static_assert(sizeof(attr_policy) == 8);
static_assert(offsetof(attr_policy, len) == 2 && offsetof(attr_policy, mask) == 4);

// Validation flags.
constexpr unsigned int validate_trailing = 1u << 0;	// leftover bytes are an error
constexpr unsigned int validate_maxtype = 1u << 1;	// types 0 and above maxtype are errors
constexpr unsigned int validate_unspec = 1u << 2;	// unspecified policy types are rejected
constexpr unsigned int validate_strict_attrs = 1u << 3; // wrong exact lengths are errors
constexpr unsigned int validate_nested = 1u << 4;	// the nested flag must match the policy
constexpr unsigned int NL_VALIDATE_LIBERAL = 0;
constexpr unsigned int NL_VALIDATE_DEPRECATED_STRICT = validate_trailing | validate_maxtype;
constexpr unsigned int NL_VALIDATE_STRICT = validate_trailing | validate_maxtype | validate_unspec |
					    validate_strict_attrs | validate_nested;

// Policies are deeper than this only by mistake (or by recursion).
#define MAX_POLICY_RECURSION_DEPTH 10

// Policy entry builders.
#define NLA_POLICY_RANGE(tp, _min, _max) \
	{ .type = (tp), .validation_type = NLA_VALIDATE_RANGE, .min = (_min), .max = (_max) }
#define NLA_POLICY_MIN(tp, _min) { .type = (tp), .validation_type = NLA_VALIDATE_MIN, .min = (_min) }
#define NLA_POLICY_MAX(tp, _max) { .type = (tp), .validation_type = NLA_VALIDATE_MAX, .max = (_max) }
#define NLA_POLICY_MASK(tp, _mask) { .type = (tp), .validation_type = NLA_VALIDATE_MASK, .mask = (_mask) }
#define NLA_POLICY_FULL_RANGE(tp, _range) \
	{ .type = (tp), .validation_type = NLA_VALIDATE_RANGE_PTR, .range = (_range) }
#define NLA_POLICY_FULL_RANGE_SIGNED(tp, _range) \
	{ .type = (tp), .validation_type = NLA_VALIDATE_RANGE_PTR, .range_signed = (_range) }
#define NLA_POLICY_VALIDATE_FN(tp, fn, _len) \
	{ .type = (tp), .validation_type = NLA_VALIDATE_FUNCTION, .len = (_len), .validate = (fn) }
#define NLA_POLICY_NESTED(maxattr, policy) { .type = NLA_NESTED, .len = (maxattr), .nested_policy = (policy) }
#define NLA_POLICY_NESTED_ARRAY(maxattr, policy) \
	{ .type = NLA_NESTED_ARRAY, .len = (maxattr), .nested_policy = (policy) }
#define NLA_POLICY_BITFIELD32(valid) { .type = NLA_BITFIELD32, .bitfield32_valid = (valid) }
#define NLA_POLICY_REJECT_MSG(msg) { .type = NLA_REJECT, .reject_message = (msg) }
#define NLA_POLICY_EXACT_LEN(_len) NLA_POLICY_RANGE(NLA_BINARY, _len, _len)
#define NLA_POLICY_EXACT_LEN_WARN(_len) \
	{ .type = NLA_BINARY, .validation_type = NLA_VALIDATE_RANGE_WARN_TOO_LONG, .min = (_len), .max = (_len) }
#define NLA_POLICY_MIN_LEN(_len) NLA_POLICY_MIN(NLA_BINARY, _len)

// Validates the attributes of [head, head + len) against policy (entries
// 0..maxtype) and files the last attribute of each type in tb (maxtype + 1
// entries, cleared first). 0, or the first error with its message in
// extack.
[[nodiscard]] int __nla_parse(netlink_attr **tb, int maxtype, const netlink_attr *head, int len,
			      const attr_policy *policy, unsigned int validate,
			      netlink_extack *extack);
// The same checks without filing.
[[nodiscard]] int __nla_validate(const netlink_attr *head, int len, int maxtype,
				 const attr_policy *policy, unsigned int validate,
				 netlink_extack *extack);

// Room a message needs for one attribute of each of the n entries.
int nla_policy_len(const attr_policy *policy, int n);
// First attribute of the given type, or null.
netlink_attr *nla_find(const netlink_attr *head, int len, int attrtype);
// Copies the payload into dest (at most count bytes, the rest zeroed);
// returns the bytes copied.
int nla_memcpy(void *dest, const netlink_attr *src, int count);
// Copies the string payload (one trailing NUL dropped) into dst of dstsize
// bytes, zero-filled; the length, or -E2BIG when it had to be cut or the
// size is 0 or above 65535.
ssize_t nla_strscpy(char *dst, const netlink_attr *nla, size_t dstsize);
// A new NUL-terminated copy of the string payload, or null.
char *nla_strdup(const netlink_attr *nla, gfp_t flags);
int nla_memcmp(const netlink_attr *nla, const void *data, size_t size);
int nla_strcmp(const netlink_attr *nla, const char *str);

// Appending attributes. The plain forms check the tail room first (null
// or -EMSGSIZE when it is short, nothing appended); the __ forms assume
// it. 64-bit payloads never need padding attributes on this processor.
netlink_attr *__nla_reserve(sk_buff *skb, int attrtype, int attrlen);
netlink_attr *__nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr);
void *__nla_reserve_nohdr(sk_buff *skb, int attrlen);
netlink_attr *nla_reserve(sk_buff *skb, int attrtype, int attrlen);
netlink_attr *nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr);
void *nla_reserve_nohdr(sk_buff *skb, int attrlen);
void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
void __nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr);
void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data);
[[nodiscard]] int nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data,
				int padattr);
[[nodiscard]] int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data);
[[nodiscard]] int nla_append(sk_buff *skb, int attrlen, const void *data);

// ---- Sizes and walking ----------------------------------------------------

static inline int nla_attr_size(int payload)
{
	return NLA_HDRLEN + payload;
}

static inline int nla_total_size(int payload)
{
	return NLA_ALIGN(nla_attr_size(payload));
}

static inline int nla_padlen(int payload)
{
	return nla_total_size(payload) - nla_attr_size(payload);
}

static inline int nla_type(const netlink_attr *nla)
{
	return nla->nla_type & NLA_TYPE_MASK;
}

static inline void *nla_data(const netlink_attr *nla)
{
	return (char *)nla + NLA_HDRLEN;
}

static inline int nla_len(const netlink_attr *nla)
{
	return nla->nla_len - NLA_HDRLEN;
}

// True when a whole attribute header and its claimed length fit in the
// remaining bytes.
static inline bool nla_ok(const netlink_attr *nla, int remaining)
{
	return remaining >= (int)sizeof(*nla) && nla->nla_len >= sizeof(*nla) &&
	       nla->nla_len <= remaining;
}

static inline netlink_attr *nla_next(const netlink_attr *nla, int *remaining)
{
	unsigned int totlen = NLA_ALIGN(nla->nla_len);

	*remaining -= totlen;
	return (netlink_attr *)((char *)nla + totlen);
}

#define nla_for_each_attr(pos, head, len, rem) \
	for (pos = (netlink_attr *)(head), rem = (len); nla_ok(pos, rem); pos = nla_next(pos, &(rem)))

#define nla_for_each_nested(pos, nla, rem) nla_for_each_attr(pos, nla_data(nla), nla_len(nla), rem)

// ---- Parsing wrappers -----------------------------------------------------

[[nodiscard]] static inline int nla_parse(netlink_attr **tb, int maxtype, const netlink_attr *head,
					  int len, const attr_policy *policy, netlink_extack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_STRICT, extack);
}

[[nodiscard]] static inline int nla_parse_deprecated(netlink_attr **tb, int maxtype,
						     const netlink_attr *head, int len,
						     const attr_policy *policy,
						     netlink_extack *extack)
{
	return __nla_parse(tb, maxtype, head, len, policy, NL_VALIDATE_LIBERAL, extack);
}

[[nodiscard]] static inline int nla_parse_nested(netlink_attr **tb, int maxtype,
						 const netlink_attr *nla, const attr_policy *policy,
						 netlink_extack *extack)
{
	if (!(nla->nla_type & NLA_F_NESTED)) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, (const netlink_attr *)nla_data(nla), nla_len(nla), policy,
			   NL_VALIDATE_STRICT, extack);
}

[[nodiscard]] static inline int nla_parse_nested_deprecated(netlink_attr **tb, int maxtype,
							    const netlink_attr *nla,
							    const attr_policy *policy,
							    netlink_extack *extack)
{
	return __nla_parse(tb, maxtype, (const netlink_attr *)nla_data(nla), nla_len(nla), policy,
			   NL_VALIDATE_LIBERAL, extack);
}

[[nodiscard]] static inline int nla_validate(const netlink_attr *head, int len, int maxtype,
					     const attr_policy *policy, netlink_extack *extack)
{
	return __nla_validate(head, len, maxtype, policy, NL_VALIDATE_STRICT, extack);
}

// ---- Reading values -------------------------------------------------------
// The readers copy bytes, so unaligned payloads are fine; the caller has
// validated the payload's length against the policy.

template <typename T> static inline T nla_get_raw(const netlink_attr *nla)
{
	T v;
	memcpy(&v, nla_data(nla), sizeof(v));
	return v;
}

static inline u8 nla_get_u8(const netlink_attr *nla) { return nla_get_raw<u8>(nla); }
static inline u16 nla_get_u16(const netlink_attr *nla) { return nla_get_raw<u16>(nla); }
static inline u32 nla_get_u32(const netlink_attr *nla) { return nla_get_raw<u32>(nla); }
static inline u64 nla_get_u64(const netlink_attr *nla) { return nla_get_raw<u64>(nla); }
static inline s8 nla_get_s8(const netlink_attr *nla) { return nla_get_raw<s8>(nla); }
static inline s16 nla_get_s16(const netlink_attr *nla) { return nla_get_raw<s16>(nla); }
static inline s32 nla_get_s32(const netlink_attr *nla) { return nla_get_raw<s32>(nla); }
static inline s64 nla_get_s64(const netlink_attr *nla) { return nla_get_raw<s64>(nla); }
static inline __be16 nla_get_be16(const netlink_attr *nla) { return nla_get_raw<u16>(nla); }
static inline __be32 nla_get_be32(const netlink_attr *nla) { return nla_get_raw<u32>(nla); }
static inline bool nla_get_flag(const netlink_attr *nla) { return !!nla; }

// Variable-width integers: 4 or 8 bytes.
static inline u64 nla_get_uint(const netlink_attr *nla)
{
	return nla_len(nla) == sizeof(u32) ? nla_get_u32(nla) : nla_get_u64(nla);
}

static inline s64 nla_get_sint(const netlink_attr *nla)
{
	return nla_len(nla) == sizeof(s32) ? nla_get_s32(nla) : nla_get_s64(nla);
}

static inline bitfield32_attr nla_get_bitfield32(const netlink_attr *nla)
{
	return nla_get_raw<bitfield32_attr>(nla);
}

// ---- Appending values -----------------------------------------------------

[[nodiscard]] static inline int nla_put_u8(sk_buff *skb, int type, u8 v) { return nla_put(skb, type, 1, &v); }
[[nodiscard]] static inline int nla_put_u16(sk_buff *skb, int type, u16 v) { return nla_put(skb, type, 2, &v); }
[[nodiscard]] static inline int nla_put_u32(sk_buff *skb, int type, u32 v) { return nla_put(skb, type, 4, &v); }
[[nodiscard]] static inline int nla_put_u64_64bit(sk_buff *skb, int type, u64 v, int padattr)
{
	return nla_put_64bit(skb, type, 8, &v, padattr);
}
[[nodiscard]] static inline int nla_put_s8(sk_buff *skb, int type, s8 v) { return nla_put(skb, type, 1, &v); }
[[nodiscard]] static inline int nla_put_s16(sk_buff *skb, int type, s16 v) { return nla_put(skb, type, 2, &v); }
[[nodiscard]] static inline int nla_put_s32(sk_buff *skb, int type, s32 v) { return nla_put(skb, type, 4, &v); }
[[nodiscard]] static inline int nla_put_s64(sk_buff *skb, int type, s64 v, int padattr)
{
	return nla_put_64bit(skb, type, 8, &v, padattr);
}
[[nodiscard]] static inline int nla_put_be16(sk_buff *skb, int type, __be16 v) { return nla_put(skb, type, 2, &v); }
[[nodiscard]] static inline int nla_put_be32(sk_buff *skb, int type, __be32 v) { return nla_put(skb, type, 4, &v); }
[[nodiscard]] static inline int nla_put_flag(sk_buff *skb, int type) { return nla_put(skb, type, 0, nullptr); }
[[nodiscard]] static inline int nla_put_string(sk_buff *skb, int type, const char *s)
{
	return nla_put(skb, type, strlen(s) + 1, s);
}
[[nodiscard]] static inline int nla_put_bitfield32(sk_buff *skb, int type, u32 value, u32 selector)
{
	bitfield32_attr tmp = {value, selector};
	return nla_put(skb, type, sizeof(tmp), &tmp);
}

// Nesting: start an attribute with the nested flag, append its members,
// then close it to fix its length (or cancel to drop it).
static inline netlink_attr *nla_nest_start(sk_buff *skb, int attrtype)
{
	netlink_attr *start = (netlink_attr *)skb_tail_pointer(skb);

	if (nla_put(skb, attrtype | NLA_F_NESTED, 0, nullptr) < 0)
		return nullptr;
	return start;
}

// Fixes the nest's length; 0, or -EMSGSIZE when it outgrew the 16-bit
// length field (the nest is then left for the caller to cancel).
static inline int nla_nest_end(sk_buff *skb, netlink_attr *start)
{
	long len = skb_tail_pointer(skb) - (unsigned char *)start;

	if (len > 0xffff)
		return -EMSGSIZE;
	start->nla_len = (u16)len;
	return (int)skb->len;
}

static inline void nla_nest_cancel(sk_buff *skb, netlink_attr *start)
{
	if (start) {
		unsigned int cut = skb_tail_pointer(skb) - (unsigned char *)start;
		skb->tail = (unsigned char *)start;
		skb->len -= cut;
	}
}
