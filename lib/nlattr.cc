// Netlink attribute validation against policy tables, and the builders and
// accessors of attributes. Messages come from user space: every length is
// checked before a payload byte is read, and every value is read only as
// far as its payload reaches.
#include <net/netlink.h>
#include <omvek/bug.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/slab.h>

namespace {

constexpr size_t task_comm_len = 16;

// The payload length each fixed-size type must have, and the least a
// payload must hold when the policy entry gives no length.
struct type_lengths {
	u8 exact[__NLA_TYPE_MAX];
	u8 min[__NLA_TYPE_MAX];
};

constexpr type_lengths make_type_lengths()
{
	type_lengths t{};
	struct {
		int type;
		u8 size;
	} fixed[] = {
		{NLA_U8, 1}, {NLA_U16, 2}, {NLA_U32, 4}, {NLA_U64, 8}, {NLA_S8, 1},
		{NLA_S16, 2}, {NLA_S32, 4}, {NLA_S64, 8}, {NLA_BE16, 2}, {NLA_BE32, 4},
	};
	for (auto &f : fixed)
		t.exact[f.type] = t.min[f.type] = f.size;
	t.min[NLA_MSECS] = sizeof(u64);
	t.min[NLA_NESTED] = NLA_HDRLEN;
	return t;
}

constexpr type_lengths type_len = make_type_lengths();
constexpr const u8 *nla_attr_len = type_len.exact;
constexpr const u8 *nla_attr_minlen = type_len.min;
static_assert(type_len.exact[NLA_BE32] == 4 && type_len.min[NLA_NESTED] == 4 &&
	      type_len.exact[NLA_MSECS] == 0);

// Each of the three warnings has a limit of its own.
DEFINE_RATELIMIT_STATE(leftover_rs, default_ratelimit_interval, default_ratelimit_burst);
DEFINE_RATELIMIT_STATE(length_rs, default_ratelimit_interval, default_ratelimit_burst);
DEFINE_RATELIMIT_STATE(binary_length_rs, default_ratelimit_interval, default_ratelimit_burst);

const char *current_comm(char *buf)
{
	return __get_task_comm(buf, task_comm_len, current);
}

void warn_invalid_length(ratelimit_state *rs, int type)
{
	if (___ratelimit(rs, "validate_nla")) {
		char comm[task_comm_len];
		pr_warn("netlink: '%s': attribute type %d has an invalid length.", current_comm(comm),
			type);
	}
}

u16 bswap16(u16 v)
{
	return (u16)((v >> 8) | (v << 8));
}

u32 bswap32(u32 v)
{
	return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

// Reads up to `size` payload bytes as a little-endian number; a payload
// shorter than the type (possible only with an odd policy) is read no
// further than it goes.
u64 read_payload(const netlink_attr *nla, unsigned int size)
{
	u64 v = 0;
	unsigned int have = nla_len(nla) > 0 ? (unsigned int)nla_len(nla) : 0;
	memcpy(&v, nla_data(nla), have < size ? have : size);
	return v;
}

int validate_parse(const netlink_attr *head, int len, int maxtype, const attr_policy *policy,
		   unsigned int validate, netlink_extack *extack, netlink_attr **tb,
		   unsigned int depth);

int validate_array(const netlink_attr *head, int len, int maxtype, const attr_policy *policy,
		   netlink_extack *extack, unsigned int validate, unsigned int depth)
{
	const netlink_attr *entry;
	int rem;

	nla_for_each_attr(entry, head, len, rem) {
		if (nla_len(entry) == 0)
			continue;
		if (nla_len(entry) < NLA_HDRLEN) {
			NL_SET_ERR_MSG_ATTR_POL(extack, entry, policy, "Array element too short");
			return -ERANGE;
		}
		int ret = validate_parse((const netlink_attr *)nla_data(entry), nla_len(entry), maxtype,
					 policy, validate, extack, nullptr, depth + 1);
		if (ret < 0)
			return ret;
	}
	return 0;
}

// The range an unsigned value must lie in; false for a policy error.
bool range_unsigned(const attr_policy *pt, attr_range *range)
{
	WARN_ON_ONCE(pt->validation_type != NLA_VALIDATE_RANGE_PTR && (pt->min < 0 || pt->max < 0));

	range->min = 0;
	switch (pt->type) {
	case NLA_U8:
		range->max = U8_MAX;
		break;
	case NLA_U16:
	case NLA_BE16:
	case NLA_BINARY:
		range->max = U16_MAX;
		break;
	case NLA_U32:
	case NLA_BE32:
		range->max = U32_MAX;
		break;
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
		range->max = U64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
	return true;
}

int validate_range_unsigned(const attr_policy *pt, const netlink_attr *nla, netlink_extack *extack,
			    unsigned int validate)
{
	attr_range range;
	u64 value;

	switch (pt->type) {
	case NLA_U8:
		value = read_payload(nla, 1);
		break;
	case NLA_U16:
		value = read_payload(nla, 2);
		break;
	case NLA_U32:
		value = read_payload(nla, 4);
		break;
	case NLA_U64:
	case NLA_MSECS:
		value = read_payload(nla, 8);
		break;
	case NLA_UINT:
		value = read_payload(nla, nla_len(nla) == 4 ? 4 : 8);
		break;
	case NLA_BE16:
		value = bswap16((u16)read_payload(nla, 2));
		break;
	case NLA_BE32:
		value = bswap32((u32)read_payload(nla, 4));
		break;
	case NLA_BINARY:
		value = nla_len(nla);
		break;
	default:
		return -EINVAL;
	}

	if (!range_unsigned(pt, &range))
		return -EINVAL;

	if (pt->validation_type == NLA_VALIDATE_RANGE_WARN_TOO_LONG && pt->type == NLA_BINARY &&
	    value > range.max) {
		warn_invalid_length(&binary_length_rs, pt->type);
		if (validate & validate_strict_attrs) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		// Too long is only worth a warning here; the minimum is not
		// tested then.
		return 0;
	}

	if (value < range.min || value > range.max) {
		if (pt->type == NLA_BINARY)
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "binary attribute size out of range");
		else
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

bool range_signed(const attr_policy *pt, attr_range_signed *range)
{
	switch (pt->type) {
	case NLA_S8:
		range->min = -128;
		range->max = 127;
		break;
	case NLA_S16:
		range->min = -32768;
		range->max = 32767;
		break;
	case NLA_S32:
		range->min = S32_MIN;
		range->max = S32_MAX;
		break;
	case NLA_S64:
	case NLA_SINT:
		range->min = S64_MIN;
		range->max = S64_MAX;
		break;
	default:
		WARN_ON_ONCE(1);
		return false;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_RANGE:
		range->min = pt->min;
		range->max = pt->max;
		break;
	case NLA_VALIDATE_RANGE_PTR:
		*range = *pt->range_signed;
		break;
	case NLA_VALIDATE_MIN:
		range->min = pt->min;
		break;
	case NLA_VALIDATE_MAX:
		range->max = pt->max;
		break;
	default:
		break;
	}
	return true;
}

s64 sign_extend(u64 v, unsigned int bytes)
{
	unsigned int shift = 64 - 8 * bytes;
	return (s64)(v << shift) >> shift;
}

int validate_range_signed(const attr_policy *pt, const netlink_attr *nla, netlink_extack *extack)
{
	attr_range_signed range;
	s64 value;

	switch (pt->type) {
	case NLA_S8:
		value = sign_extend(read_payload(nla, 1), 1);
		break;
	case NLA_S16:
		value = sign_extend(read_payload(nla, 2), 2);
		break;
	case NLA_S32:
		value = sign_extend(read_payload(nla, 4), 4);
		break;
	case NLA_S64:
		value = (s64)read_payload(nla, 8);
		break;
	case NLA_SINT: {
		unsigned int bytes = nla_len(nla) == 4 ? 4 : 8;
		value = sign_extend(read_payload(nla, bytes), bytes);
		break;
	}
	default:
		return -EINVAL;
	}

	if (!range_signed(pt, &range))
		return -EINVAL;

	if (value < range.min || value > range.max) {
		NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "integer out of range");
		return -ERANGE;
	}
	return 0;
}

int validate_int_range(const attr_policy *pt, const netlink_attr *nla, netlink_extack *extack,
		       unsigned int validate)
{
	switch (pt->type) {
	case NLA_U8:
	case NLA_U16:
	case NLA_U32:
	case NLA_U64:
	case NLA_UINT:
	case NLA_MSECS:
	case NLA_BINARY:
	case NLA_BE16:
	case NLA_BE32:
		return validate_range_unsigned(pt, nla, extack, validate);
	case NLA_S8:
	case NLA_S16:
	case NLA_S32:
	case NLA_S64:
	case NLA_SINT:
		return validate_range_signed(pt, nla, extack);
	default:
		// A range on a type without a value is a mistake in the policy.
		WARN_ON_ONCE(1);
		return -EINVAL;
	}
}

int validate_mask(const attr_policy *pt, const netlink_attr *nla, netlink_extack *extack)
{
	u64 value;

	switch (pt->type) {
	case NLA_U8:
		value = read_payload(nla, 1);
		break;
	case NLA_U16:
		value = read_payload(nla, 2);
		break;
	case NLA_U32:
		value = read_payload(nla, 4);
		break;
	case NLA_U64:
		value = read_payload(nla, 8);
		break;
	case NLA_UINT:
		value = read_payload(nla, nla_len(nla) == 4 ? 4 : 8);
		break;
	case NLA_BE16:
		value = bswap16((u16)read_payload(nla, 2));
		break;
	case NLA_BE32:
		value = bswap32((u32)read_payload(nla, 4));
		break;
	default:
		return -EINVAL;
	}

	if (value & ~(u64)pt->mask) {
		NL_SET_ERR_MSG_ATTR(extack, nla, "reserved bit set");
		return -EINVAL;
	}
	return 0;
}

int validate_bitfield32(const netlink_attr *nla, u32 valid_flags_mask)
{
	bitfield32_attr bf;
	memcpy(&bf, nla_data(nla), sizeof(bf));

	if (!valid_flags_mask)
		return -EINVAL;
	if (bf.selector & ~valid_flags_mask)
		return -EINVAL;
	if (bf.value & ~valid_flags_mask)
		return -EINVAL;
	// A value bit that the selector does not select.
	if (bf.value & ~bf.selector)
		return -EINVAL;
	return 0;
}

int validate_nla(const netlink_attr *nla, int maxtype, const attr_policy *policy,
		 unsigned int validate, netlink_extack *extack, unsigned int depth)
{
	u16 strict_start_type = policy[0].strict_start_type;
	int type = nla_type(nla);
	int attrlen = nla_len(nla);
	int minlen = 0;
	int err = -ERANGE;

	if (strict_start_type && type >= strict_start_type)
		validate |= NL_VALIDATE_STRICT;

	const attr_policy *pt = &policy[type];
	if (pt->type > NLA_TYPE_MAX) {
		WARN_ON_ONCE(1);
		return -EINVAL;
	}

	if (nla_attr_len[pt->type] && attrlen != nla_attr_len[pt->type]) {
		warn_invalid_length(&length_rs, type);
		if (validate & validate_strict_attrs) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
	}

	if (validate & validate_nested) {
		bool nested_type = pt->type == NLA_NESTED || pt->type == NLA_NESTED_ARRAY;
		if (nested_type && !(nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED is missing");
			return -EINVAL;
		}
		if (!nested_type && pt->type != NLA_UNSPEC && (nla->nla_type & NLA_F_NESTED)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "NLA_F_NESTED not expected");
			return -EINVAL;
		}
	}

	switch (pt->type) {
	case NLA_REJECT:
		if (extack && pt->reject_message) {
			NL_SET_BAD_ATTR(extack, nla);
			extack->_msg = pt->reject_message;
			return -EINVAL;
		}
		err = -EINVAL;
		goto out_err;

	case NLA_FLAG:
		if (attrlen > 0)
			goto out_err;
		break;

	case NLA_SINT:
	case NLA_UINT:
		if (attrlen != sizeof(u32) && attrlen != sizeof(u64)) {
			NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "invalid attribute length");
			return -EINVAL;
		}
		break;

	case NLA_BITFIELD32:
		if (attrlen != sizeof(bitfield32_attr))
			goto out_err;
		err = validate_bitfield32(nla, pt->bitfield32_valid);
		if (err)
			goto out_err;
		break;

	case NLA_NUL_STRING:
		if (pt->len)
			minlen = min_t(int, attrlen, pt->len + 1);
		else
			minlen = attrlen;
		if (minlen <= 0 || !memchr(nla_data(nla), '\0', minlen)) {
			err = -EINVAL;
			goto out_err;
		}
		[[fallthrough]];
	case NLA_STRING:
		if (attrlen < 1)
			goto out_err;
		if (pt->len) {
			const char *buf = (const char *)nla_data(nla);
			if (buf[attrlen - 1] == '\0')
				attrlen--;
			if (attrlen > pt->len)
				goto out_err;
		}
		break;

	case NLA_BINARY:
		if (pt->len && attrlen > pt->len)
			goto out_err;
		break;

	case NLA_NESTED:
		// An empty nest is a valid way of saying "nothing".
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = validate_parse((const netlink_attr *)nla_data(nla), nla_len(nla), pt->len,
					     pt->nested_policy, validate, extack, nullptr, depth + 1);
			if (err < 0)
				return err;
		}
		break;

	case NLA_NESTED_ARRAY:
		if (attrlen == 0)
			break;
		if (attrlen < NLA_HDRLEN)
			goto out_err;
		if (pt->nested_policy) {
			err = validate_array((const netlink_attr *)nla_data(nla), nla_len(nla), pt->len,
					     pt->nested_policy, extack, validate, depth);
			if (err < 0)
				return err;
		}
		break;

	case NLA_UNSPEC:
		if (validate & validate_unspec) {
			NL_SET_ERR_MSG_ATTR(extack, nla, "Unsupported attribute");
			return -EINVAL;
		}
		if (attrlen < pt->len)
			goto out_err;
		break;

	default:
		minlen = pt->len ? pt->len : nla_attr_minlen[pt->type];
		if (attrlen < minlen)
			goto out_err;
		break;
	}

	switch (pt->validation_type) {
	case NLA_VALIDATE_NONE:
		break;
	case NLA_VALIDATE_RANGE_PTR:
	case NLA_VALIDATE_RANGE:
	case NLA_VALIDATE_RANGE_WARN_TOO_LONG:
	case NLA_VALIDATE_MIN:
	case NLA_VALIDATE_MAX:
		err = validate_int_range(pt, nla, extack, validate);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_MASK:
		err = validate_mask(pt, nla, extack);
		if (err)
			return err;
		break;
	case NLA_VALIDATE_FUNCTION:
		if (pt->validate) {
			err = pt->validate(nla, extack);
			if (err)
				return err;
		}
		break;
	}
	return 0;

out_err:
	NL_SET_ERR_MSG_ATTR_POL(extack, nla, pt, "Attribute failed policy validation");
	return err;
}

int validate_parse(const netlink_attr *head, int len, int maxtype, const attr_policy *policy,
		   unsigned int validate, netlink_extack *extack, netlink_attr **tb,
		   unsigned int depth)
{
	const netlink_attr *nla;
	int rem;

	if (depth >= MAX_POLICY_RECURSION_DEPTH) {
		NL_SET_ERR_MSG(extack, "allowed policy recursion depth exceeded");
		return -EINVAL;
	}

	if (tb)
		memset(tb, 0, sizeof(*tb) * (maxtype + 1));

	nla_for_each_attr(nla, head, len, rem) {
		int type = nla_type(nla);

		if (type == 0 || type > maxtype) {
			if (validate & validate_maxtype) {
				NL_SET_ERR_MSG_ATTR(extack, nla, "Unknown attribute type");
				return -EINVAL;
			}
			continue;
		}
		if (policy) {
			int err = validate_nla(nla, maxtype, policy, validate, extack, depth);
			if (err < 0)
				return err;
		}
		if (tb)
			tb[type] = (netlink_attr *)nla;
	}

	if (rem > 0) {
		if (___ratelimit(&leftover_rs, "__nla_validate_parse")) {
			char comm[task_comm_len];
			pr_warn("netlink: %d bytes leftover after parsing attributes in process `%s'.",
				rem, current_comm(comm));
		}
		NL_SET_ERR_MSG(extack, "bytes leftover after parsing attributes");
		if (validate & validate_trailing)
			return -EINVAL;
	}
	return 0;
}

// The room check of the builders: also refuses payloads whose length would
// not fit the 16-bit length field.
bool room_for(const sk_buff *skb, int attrlen, int needed)
{
	return attrlen >= 0 && attrlen <= 0xffff - NLA_HDRLEN && skb_tailroom(skb) >= needed;
}

} // namespace

int __nla_validate(const netlink_attr *head, int len, int maxtype, const attr_policy *policy,
		   unsigned int validate, netlink_extack *extack)
{
	return validate_parse(head, len, maxtype, policy, validate, extack, nullptr, 0);
}

int __nla_parse(netlink_attr **tb, int maxtype, const netlink_attr *head, int len,
		const attr_policy *policy, unsigned int validate, netlink_extack *extack)
{
	return validate_parse(head, len, maxtype, policy, validate, extack, tb, 0);
}

int nla_policy_len(const attr_policy *p, int n)
{
	int len = 0;

	for (int i = 0; i < n; i++, p++) {
		if (p->len)
			len += nla_total_size(p->len);
		else if (nla_attr_len[p->type])
			len += nla_total_size(nla_attr_len[p->type]);
		else if (nla_attr_minlen[p->type])
			len += nla_total_size(nla_attr_minlen[p->type]);
	}
	return len;
}

netlink_attr *nla_find(const netlink_attr *head, int len, int attrtype)
{
	const netlink_attr *nla;
	int rem;

	nla_for_each_attr(nla, head, len, rem)
		if (nla_type(nla) == attrtype)
			return (netlink_attr *)nla;
	return nullptr;
}

int nla_memcpy(void *dest, const netlink_attr *src, int count)
{
	int minlen = min_t(int, count, nla_len(src));

	if (minlen < 0)
		minlen = 0;
	memcpy(dest, nla_data(src), minlen);
	if (count > minlen)
		memset((char *)dest + minlen, 0, count - minlen);
	return minlen;
}

ssize_t nla_strscpy(char *dst, const netlink_attr *nla, size_t dstsize)
{
	if (dstsize == 0 || WARN_ON_ONCE(dstsize > U16_MAX))
		return -E2BIG;

	size_t srclen = nla_len(nla) > 0 ? (size_t)nla_len(nla) : 0;
	const char *src = (const char *)nla_data(nla);
	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;

	size_t len;
	ssize_t ret;
	if (srclen >= dstsize) {
		len = dstsize - 1;
		ret = -E2BIG;
	} else {
		len = srclen;
		ret = len;
	}
	memcpy(dst, src, len);
	memset(dst + len, 0, dstsize - len);
	return ret;
}

char *nla_strdup(const netlink_attr *nla, gfp_t flags)
{
	size_t srclen = nla_len(nla) > 0 ? (size_t)nla_len(nla) : 0;
	const char *src = (const char *)nla_data(nla);

	if (srclen > 0 && src[srclen - 1] == '\0')
		srclen--;
	char *dst = (char *)__kmalloc(srclen + 1, flags);
	if (dst) {
		memcpy(dst, src, srclen);
		dst[srclen] = '\0';
	}
	return dst;
}

int nla_memcmp(const netlink_attr *nla, const void *data, size_t size)
{
	int d = nla_len(nla) - (int)size;

	if (d == 0)
		d = memcmp(nla_data(nla), data, size);
	return d;
}

int nla_strcmp(const netlink_attr *nla, const char *str)
{
	int len = strlen(str);
	const char *buf = (const char *)nla_data(nla);
	int attrlen = nla_len(nla);

	while (attrlen > 0 && buf[attrlen - 1] == '\0')
		attrlen--;
	int d = attrlen - len;
	if (d == 0)
		d = memcmp(nla_data(nla), str, len);
	return d;
}

netlink_attr *__nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
	netlink_attr *nla = (netlink_attr *)skb_put(skb, nla_total_size(attrlen));

	nla->nla_type = (u16)attrtype;
	nla->nla_len = (u16)nla_attr_size(attrlen);
	memset((unsigned char *)nla + nla->nla_len, 0, nla_padlen(attrlen));
	return nla;
}

netlink_attr *__nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return __nla_reserve(skb, attrtype, attrlen);
}

void *__nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
	return skb_put_zero(skb, NLA_ALIGN(attrlen));
}

netlink_attr *nla_reserve(sk_buff *skb, int attrtype, int attrlen)
{
	if (!room_for(skb, attrlen, nla_total_size(attrlen)))
		return nullptr;
	return __nla_reserve(skb, attrtype, attrlen);
}

netlink_attr *nla_reserve_64bit(sk_buff *skb, int attrtype, int attrlen, int padattr)
{
	return nla_reserve(skb, attrtype, attrlen);
}

void *nla_reserve_nohdr(sk_buff *skb, int attrlen)
{
	if (attrlen < 0 || skb_tailroom(skb) < NLA_ALIGN(attrlen))
		return nullptr;
	return __nla_reserve_nohdr(skb, attrlen);
}

void __nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	netlink_attr *nla = __nla_reserve(skb, attrtype, attrlen);
	if (attrlen)
		memcpy(nla_data(nla), data, attrlen);
}

void __nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	__nla_put(skb, attrtype, attrlen, data);
}

void __nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
	void *start = __nla_reserve_nohdr(skb, attrlen);
	if (attrlen)
		memcpy(start, data, attrlen);
}

int nla_put(sk_buff *skb, int attrtype, int attrlen, const void *data)
{
	if (!room_for(skb, attrlen, nla_total_size(attrlen)))
		return -EMSGSIZE;
	__nla_put(skb, attrtype, attrlen, data);
	return 0;
}

int nla_put_64bit(sk_buff *skb, int attrtype, int attrlen, const void *data, int padattr)
{
	return nla_put(skb, attrtype, attrlen, data);
}

int nla_put_nohdr(sk_buff *skb, int attrlen, const void *data)
{
	if (attrlen < 0 || skb_tailroom(skb) < NLA_ALIGN(attrlen))
		return -EMSGSIZE;
	__nla_put_nohdr(skb, attrlen, data);
	return 0;
}

int nla_append(sk_buff *skb, int attrlen, const void *data)
{
	if (attrlen < 0 || skb_tailroom(skb) < NLA_ALIGN(attrlen))
		return -EMSGSIZE;
	skb_put_data(skb, data, attrlen);
	return 0;
}
