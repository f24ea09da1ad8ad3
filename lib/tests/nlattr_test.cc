#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <net/netlink.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>

#include "guarded_buffer.h"
#include "host_net.h"
#include "host_support.h"

namespace {

// The rate limiter takes tick 0 for "no interval yet"; start the clock.
const bool clock_started = (jiffies = 1000, true);

// One attribute with its padding; len_adjust lets a test lie about the
// length field.
std::string attr(int type, const std::string &payload, int len_adjust = 0)
{
	std::string a(4, '\0');
	uint16_t len = (uint16_t)(4 + payload.size() + len_adjust), t = (uint16_t)type;
	memcpy(&a[0], &len, 2);
	memcpy(&a[2], &t, 2);
	a += payload;
	while (a.size() % 4)
		a += '\0';
	return a;
}

std::string nest(int type, const std::string &inner) { return attr(type | NLA_F_NESTED, inner); }

template <typename T> std::string bytes(T v) { return std::string((const char *)&v, sizeof(v)); }

int fn_calls;
int reject_x(const netlink_attr *nla, netlink_extack *extack)
{
	fn_calls++;
	if (nla_len(nla) > 0 && *(const char *)nla_data(nla) == 'x') {
		NL_SET_ERR_MSG_ATTR(extack, nla, "x is not allowed");
		return -EPERM;
	}
	return 0;
}

const attr_policy inner_policy[3] = {
	{},
	{.type = NLA_U16},
	NLA_POLICY_NESTED(2, inner_policy),
};

const attr_range u64_range = {100, 200};
const attr_range_signed s64_range = {-1000, -10};

constexpr int maxtype = 20;
const attr_policy policy[maxtype + 1] = {
	{},
	{.type = NLA_U32},
	{.type = NLA_FLAG},
	{.type = NLA_STRING, .len = 4},
	{.type = NLA_NUL_STRING, .len = 4},
	NLA_POLICY_RANGE(NLA_U8, 10, 20),
	NLA_POLICY_MIN(NLA_S8, -5),
	NLA_POLICY_BITFIELD32(0x3),
	NLA_POLICY_NESTED(2, inner_policy),
	NLA_POLICY_NESTED_ARRAY(2, inner_policy),
	NLA_POLICY_REJECT_MSG("no thanks"),
	{.type = NLA_REJECT},
	NLA_POLICY_MASK(NLA_BE16, 0x00ff),
	{.type = NLA_UINT},
	NLA_POLICY_FULL_RANGE(NLA_U64, &u64_range),
	NLA_POLICY_EXACT_LEN_WARN(6),
	NLA_POLICY_EXACT_LEN(6),
	NLA_POLICY_VALIDATE_FN(NLA_BINARY, reject_x, 0),
	{.type = NLA_UNSPEC, .len = 2},
	NLA_POLICY_MAX(NLA_SINT, 100),
	NLA_POLICY_FULL_RANGE_SIGNED(NLA_S64, &s64_range),
};

const char *const failed = "Attribute failed policy validation";
const char *const bad_len = "invalid attribute length";
const char *const out_of_range = "integer out of range";
const char *const binary_range = "binary attribute size out of range";

constexpr unsigned liberal = NL_VALIDATE_LIBERAL, strict = NL_VALIDATE_STRICT;

std::string nested_n(int levels)
{
	std::string s = attr(1, bytes<uint16_t>(7));
	for (int i = 0; i < levels; i++)
		s = nest(2, s);
	return s;
}

struct vcase {
	const char *what;
	std::string msg;
	unsigned flags;
	int err;
	const char *ext_msg;	    // null: none set
	int bad_type;		    // type of the offending attribute, -1 none
	const attr_policy *bad_pol; // offending entry
	bool traced;		    // the message went through the trace point
};

} // namespace

TEST(nlattr, validation_errors_and_messages)
{
	const vcase cases[] = {
		{"u32 of 3 bytes, liberal", attr(1, "abc"), liberal, -ERANGE, failed, 1, &policy[1], true},
		{"u32 of 5 bytes, liberal", attr(1, "abcde"), liberal, 0, nullptr, -1, nullptr, false},
		{"u32 of 5 bytes, strict", attr(1, "abcde"), strict, -EINVAL, bad_len, 1, &policy[1], true},
		{"u32 of 5 bytes, strict lengths only", attr(1, "abcde"), validate_strict_attrs, -EINVAL,
		 bad_len, 1, &policy[1], true},
		{"flag with payload", attr(2, "x"), liberal, -ERANGE, failed, 2, &policy[2], true},
		{"flag", attr(2, ""), strict, 0, nullptr, -1, nullptr, false},
		{"string abcd NUL", attr(3, std::string("abcd", 5)), strict, 0, nullptr, -1, nullptr, false},
		{"string abcde", attr(3, "abcde"), strict, -ERANGE, failed, 3, &policy[3], true},
		{"empty string", attr(3, ""), strict, -ERANGE, failed, 3, &policy[3], true},
		{"NUL string without NUL", attr(4, "abcd"), strict, -EINVAL, failed, 4, &policy[4], true},
		{"NUL string too long after its NUL", attr(4, std::string("ab\0zz", 5)), strict, -ERANGE, failed, 4,
		 &policy[4], true},
		{"NUL string too long", attr(4, std::string("abcdef", 7)), strict, -EINVAL, failed, 4,
		 &policy[4], true},
		{"NUL string", attr(4, std::string("ab\0z", 4)), strict, 0, nullptr, -1, nullptr, false},
		{"empty NUL string", attr(4, ""), strict, -EINVAL, failed, 4, &policy[4], true},
		{"u8 21 in 10..20", attr(5, bytes<uint8_t>(21)), strict, -ERANGE, out_of_range, 5, &policy[5], true},
		{"u8 9 in 10..20", attr(5, bytes<uint8_t>(9)), strict, -ERANGE, out_of_range, 5, &policy[5], true},
		{"u8 20 in 10..20", attr(5, bytes<uint8_t>(20)), strict, 0, nullptr, -1, nullptr, false},
		{"s8 -6 from -5", attr(6, bytes<int8_t>(-6)), strict, -ERANGE, out_of_range, 6, &policy[6], true},
		{"s8 -5 from -5", attr(6, bytes<int8_t>(-5)), strict, 0, nullptr, -1, nullptr, false},
		{"bits outside selector", attr(7, bytes(bitfield32_attr{1, 0})), strict, -EINVAL, failed, 7,
		 &policy[7], true},
		{"selector outside allowed", attr(7, bytes(bitfield32_attr{0, 4})), strict, -EINVAL, failed, 7,
		 &policy[7], true},
		{"value outside allowed", attr(7, bytes(bitfield32_attr{4, 7})), strict, -EINVAL, failed, 7,
		 &policy[7], true},
		{"bit field", attr(7, bytes(bitfield32_attr{1, 3})), strict, 0, nullptr, -1, nullptr, false},
		{"short bit field", attr(7, "1234"), liberal, -ERANGE, failed, 7, &policy[7], true},
		{"nest", nest(8, attr(1, bytes<uint16_t>(5))), strict, 0, nullptr, -1, nullptr, false},
		{"empty nest", nest(8, ""), strict, 0, nullptr, -1, nullptr, false},
		{"nest of 2 bytes", nest(8, "ab"), liberal, -ERANGE, failed, 8, &policy[8], true},
		{"bad member of a nest", nest(8, attr(1, "a")), liberal, -ERANGE, failed, 1, &inner_policy[1],
		 true},
		{"nest without flag", attr(8, attr(1, bytes<uint16_t>(5))), strict, -EINVAL,
		 "NLA_F_NESTED is missing", 8, &policy[8], true},
		{"nest without flag, liberal", attr(8, attr(1, bytes<uint16_t>(5))), liberal, 0, nullptr, -1,
		 nullptr, false},
		{"flag on a u32", nest(1, "abcd"), strict, -EINVAL, "NLA_F_NESTED not expected", 1, &policy[1],
		 true},
		{"array", nest(9, attr(1, attr(1, bytes<uint16_t>(1))) + attr(2, "") + attr(3, attr(1, bytes<uint16_t>(2)))),
		 strict, 0, nullptr, -1, nullptr, false},
		{"array element too short", nest(9, attr(1, "ab")), strict, -ERANGE, "Array element too short", 1,
		 inner_policy, true},
		{"array element with a bad member", nest(9, attr(1, attr(1, "a"))), liberal, -ERANGE, failed, 1,
		 &inner_policy[1], true},
		{"reject with message", attr(10, "x"), strict, -EINVAL, "no thanks", 10, nullptr, false},
		{"reject", attr(11, ""), strict, -EINVAL, failed, 11, &policy[11], true},
		{"be16 reserved bit", attr(12, std::string("\x01\x00", 2)), strict, -EINVAL, "reserved bit set", 12,
		 nullptr, true},
		{"be16 within mask", attr(12, std::string("\x00\x12", 2)), strict, 0, nullptr, -1, nullptr, false},
		{"uint of 3 bytes", attr(13, "abc"), liberal, -EINVAL, bad_len, 13, &policy[13], true},
		{"uint of 8 bytes", attr(13, bytes<uint64_t>(1ull << 40)), strict, 0, nullptr, -1, nullptr, false},
		{"u64 below range", attr(14, bytes<uint64_t>(99)), strict, -ERANGE, out_of_range, 14, &policy[14],
		 true},
		{"u64 in range", attr(14, bytes<uint64_t>(150)), strict, 0, nullptr, -1, nullptr, false},
		{"too long binary, liberal", attr(15, "1234567"), liberal, 0, nullptr, -1, nullptr, false},
		{"too long binary, strict", attr(15, "1234567"), strict, -EINVAL, bad_len, 15, &policy[15], true},
		{"too short binary", attr(15, "12345"), liberal, -ERANGE, binary_range, 15, &policy[15], true},
		{"exact-length binary too long", attr(16, "1234567"), liberal, -ERANGE, binary_range, 16,
		 &policy[16], true},
		{"validation function fails", attr(17, "xy"), strict, -EPERM, "x is not allowed", 17, nullptr, true},
		{"validation function passes", attr(17, "yy"), strict, 0, nullptr, -1, nullptr, false},
		{"unspec too short", attr(18, "a"), liberal, -ERANGE, failed, 18, &policy[18], true},
		{"unspec rejected", attr(18, "ab"), validate_unspec, -EINVAL, "Unsupported attribute", 18, nullptr,
		 true},
		{"sint above max", attr(19, bytes<int64_t>(101)), strict, -ERANGE, out_of_range, 19, &policy[19],
		 true},
		{"sint of 4 bytes", attr(19, bytes<int32_t>(-7)), strict, 0, nullptr, -1, nullptr, false},
		{"s64 out of signed range", attr(20, bytes<int64_t>(-5)), strict, -ERANGE, out_of_range, 20,
		 &policy[20], true},
		{"type 0, liberal", attr(0, "junk"), liberal, 0, nullptr, -1, nullptr, false},
		{"type 0, maxtype", attr(0, "junk"), validate_maxtype, -EINVAL, "Unknown attribute type", 0, nullptr,
		 true},
		{"type above max", attr(21, ""), strict, -EINVAL, "Unknown attribute type", 21, nullptr, true},
		{"three stray bytes", attr(1, "abcd") + "xyz", liberal, 0,
		 "bytes leftover after parsing attributes", -1, nullptr, true},
		{"three stray bytes, trailing", attr(1, "abcd") + "xyz", validate_trailing, -EINVAL,
		 "bytes leftover after parsing attributes", -1, nullptr, true},
		{"length beyond the buffer", attr(1, "abcd", 4), strict, -EINVAL,
		 "bytes leftover after parsing attributes", -1, nullptr, true},
		{"length below the header", attr(1, "abcd", -7), strict, -EINVAL,
		 "bytes leftover after parsing attributes", -1, nullptr, true},
		{"nine levels", nest(8, nested_n(8)), strict, 0, nullptr, -1, nullptr, false},
		{"ten levels", nest(8, nested_n(9)), strict, -EINVAL, "allowed policy recursion depth exceeded", -1,
		 nullptr, true},
	};

	for (const vcase &c : cases) {
		host::guarded_buffer buf(c.msg.data(), c.msg.size());
		netlink_extack ext = {};
		host::clear_extack_trace();
		netlink_attr *tb[maxtype + 1];
		int err = __nla_parse(tb, maxtype, (netlink_attr *)buf.data(), (int)buf.size(), policy, c.flags,
				      &ext);
		EXPECT_EQ(c.err, err) << c.what;
		if (c.ext_msg)
			EXPECT_STREQ(c.ext_msg, ext._msg) << c.what;
		else
			EXPECT_EQ(nullptr, ext._msg) << c.what;
		if (c.bad_type >= 0) {
			ASSERT_NE(nullptr, ext.bad_attr) << c.what;
			EXPECT_GE((uint8_t *)ext.bad_attr, buf.data()) << c.what;
			EXPECT_LT((uint8_t *)ext.bad_attr, buf.data() + buf.size()) << c.what;
			EXPECT_EQ(c.bad_type, nla_type(ext.bad_attr)) << c.what;
		} else {
			EXPECT_EQ(nullptr, ext.bad_attr) << c.what;
		}
		EXPECT_EQ(c.bad_pol, ext.policy) << c.what;
		std::vector<std::string> want_trace;
		if (c.traced)
			want_trace.push_back(c.ext_msg);
		EXPECT_EQ(want_trace, host::extack_trace()) << c.what;

		// The same without a record: same result, the trace still sees
		// the message.
		host::clear_extack_trace();
		EXPECT_EQ(c.err, __nla_validate((netlink_attr *)buf.data(), (int)buf.size(), maxtype, policy,
						c.flags, nullptr))
			<< c.what;
		if (c.traced && c.bad_type != 10) {
			EXPECT_EQ(want_trace, host::extack_trace()) << c.what;
		}
	}
}

TEST(nlattr, reject_message_without_record_fails_generically)
{
	std::string m = attr(10, "x");
	host::clear_extack_trace();
	EXPECT_EQ(-EINVAL, __nla_validate((netlink_attr *)m.data(), (int)m.size(), maxtype, policy, strict, nullptr));
	EXPECT_EQ(std::vector<std::string>{failed}, host::extack_trace());
}

TEST(nlattr, warnings_name_the_task)
{
	// A fresh rate-limit interval, whatever the other tests printed.
	jiffies = jiffies + 60 * HZ;
	host::clear_log();
	std::string m = attr(1, "abcde") + "xy";
	EXPECT_EQ(0, __nla_validate((netlink_attr *)m.data(), (int)m.size(), maxtype, policy, liberal, nullptr));
	EXPECT_NE(std::string::npos,
		  host::log().find("\0014netlink: 'host-test': attribute type 1 has an invalid length.\001"));
	EXPECT_NE(std::string::npos, host::log().find("\0014netlink: 2 bytes leftover after parsing "
						       "attributes in process `host-test'."));
	host::clear_log();
	m = attr(15, "1234567");
	EXPECT_EQ(0, __nla_validate((netlink_attr *)m.data(), (int)m.size(), maxtype, policy, liberal, nullptr));
	// The binary length warning names the policy type.
	EXPECT_NE(std::string::npos,
		  host::log().find("\0014netlink: 'host-test': attribute type 11 has an invalid length."));
}

TEST(nlattr, strict_start_type_tightens_later_types)
{
	const attr_policy p[3] = {
		{.strict_start_type = 2},
		{.type = NLA_U32},
		{.type = NLA_U32},
	};
	std::string early = attr(1, "abcde"), late = attr(2, "abcde");
	netlink_extack ext = {};
	EXPECT_EQ(0, __nla_validate((netlink_attr *)early.data(), (int)early.size(), 2, p, liberal, &ext));
	EXPECT_EQ(-EINVAL, __nla_validate((netlink_attr *)late.data(), (int)late.size(), 2, p, liberal, &ext));
	EXPECT_STREQ(bad_len, ext._msg);
}

TEST(nlattr, parse_files_the_last_of_each_type)
{
	std::string m = attr(1, bytes<uint32_t>(1)) + attr(0, "skip") + attr(2, "") + attr(1, bytes<uint32_t>(2)) +
			nest(8, attr(1, bytes<uint16_t>(3)));
	netlink_attr *tb[maxtype + 1];
	memset(tb, 0x5a, sizeof(tb));
	ASSERT_EQ(0, nla_parse_deprecated(tb, maxtype, (netlink_attr *)m.data(), (int)m.size(), policy, nullptr));
	ASSERT_NE(nullptr, tb[1]);
	EXPECT_EQ(2u, nla_get_u32(tb[1]));
	EXPECT_TRUE(nla_get_flag(tb[2]));
	EXPECT_EQ(nullptr, tb[0]);
	EXPECT_EQ(nullptr, tb[3]);
	ASSERT_NE(nullptr, tb[8]);
	netlink_attr *inner[3];
	ASSERT_EQ(0, nla_parse_nested(inner, 2, tb[8], inner_policy, nullptr));
	EXPECT_EQ(3, nla_get_u16(inner[1]));

	// Strict parsing refuses the type-0 attribute the liberal one skipped.
	netlink_extack ext = {};
	EXPECT_EQ(-EINVAL, nla_parse(tb, maxtype, (netlink_attr *)m.data(), (int)m.size(), policy, &ext));
	EXPECT_EQ(0, nla_type(ext.bad_attr));

	// Parsing without a policy only files.
	ASSERT_EQ(0, __nla_parse(tb, maxtype, (netlink_attr *)m.data(), (int)m.size(), nullptr, liberal, nullptr));
	EXPECT_NE(nullptr, tb[8]);
}

TEST(nlattr, accessors)
{
	std::string m = attr(3, std::string("hello", 6)) + attr(4, "abc") + attr(5, std::string("ab\0\0", 4)) +
			attr(3, "second");
	const netlink_attr *head = (netlink_attr *)m.data();
	int len = (int)m.size();

	netlink_attr *hello = nla_find(head, len, 3);
	ASSERT_NE(nullptr, hello);
	EXPECT_EQ(0, memcmp(nla_data(hello), "hello", 5));
	EXPECT_EQ(nullptr, nla_find(head, len, 9));
	EXPECT_EQ(nullptr, nla_find(head, 3, 3));

	char small[4], big[16];
	memset(big, 'X', sizeof(big));
	EXPECT_EQ(-E2BIG, nla_strscpy(small, hello, sizeof(small)));
	EXPECT_STREQ("hel", small);
	EXPECT_EQ(5, nla_strscpy(big, hello, sizeof(big)));
	EXPECT_EQ(std::string("hello") + std::string(11, '\0'), std::string(big, 16));
	EXPECT_EQ(-E2BIG, nla_strscpy(big, hello, 0));
	host::clear_warnings();
	EXPECT_EQ(-E2BIG, nla_strscpy(big, hello, 65536));
	EXPECT_EQ(1u, host::warnings());

	char mem[8];
	memset(mem, 'X', sizeof(mem));
	EXPECT_EQ(3, nla_memcpy(mem, nla_find(head, len, 4), sizeof(mem)));
	EXPECT_EQ(std::string("abc") + std::string(5, '\0'), std::string(mem, 8));
	EXPECT_EQ(2, nla_memcpy(mem, nla_find(head, len, 4), 2));

	long live = host::live_objects();
	char *dup = nla_strdup(hello, GFP_KERNEL);
	EXPECT_STREQ("hello", dup);
	kfree(dup);
	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, nla_strdup(hello, GFP_KERNEL));
	host::reset_alloc_stats();
	EXPECT_EQ(live, host::live_objects());

	EXPECT_EQ(0, nla_memcmp(nla_find(head, len, 4), "abc", 3));
	EXPECT_GT(nla_memcmp(nla_find(head, len, 4), "ab", 2), 0);
	EXPECT_LT(nla_memcmp(nla_find(head, len, 4), "abd", 3), 0);
	EXPECT_EQ(0, nla_strcmp(hello, "hello"));
	EXPECT_EQ(0, nla_strcmp(nla_find(head, len, 5), "ab"));
	EXPECT_NE(0, nla_strcmp(hello, "hellp"));
	EXPECT_LT(nla_strcmp(hello, "hello!"), 0);
}

TEST(nlattr, policy_len)
{
	const attr_policy p[] = {
		{.type = NLA_U8},		// 8
		{.type = NLA_U64},		// 12
		{.type = NLA_STRING, .len = 5}, // 12
		{.type = NLA_MSECS},		// minimum 8: 12
		{.type = NLA_FLAG},		// nothing
		{.type = NLA_NESTED},		// minimum 4: 8
	};
	EXPECT_EQ(52, nla_policy_len(p, 6));
	EXPECT_EQ(0, nla_policy_len(p, 0));
}

TEST(nlattr, building_checks_room_first)
{
	sk_buff *skb = host::alloc_skb(11);
	EXPECT_EQ(-EMSGSIZE, nla_put(skb, 7, 5, "abcde"));
	EXPECT_EQ(0u, skb->len);
	EXPECT_EQ(nullptr, nla_reserve(skb, 7, 5));
	EXPECT_EQ(nullptr, nla_reserve_nohdr(skb, 12));
	EXPECT_EQ(-EMSGSIZE, nla_append(skb, 12, "0123456789ab"));
	host::free_skb(skb);

	skb = host::alloc_skb(64);
	memset(skb->head, 0xee, 64);
	ASSERT_EQ(0, nla_put(skb, 7, 5, "abcde"));
	EXPECT_EQ(12u, skb->len);
	EXPECT_EQ(attr(7, "abcde"), std::string((char *)skb->data, 12));

	ASSERT_EQ(0, nla_put_u64_64bit(skb, 8, 0x1122334455667788ull, 99));
	EXPECT_EQ(24u, skb->len); // no padding attribute on this processor
	netlink_attr *start = nla_nest_start(skb, 9);
	ASSERT_NE(nullptr, start);
	ASSERT_EQ(0, nla_put_u16(skb, 1, 0x4242));
	ASSERT_EQ(0, nla_put_flag(skb, 2));
	EXPECT_EQ((int)skb->len, nla_nest_end(skb, start));
	EXPECT_EQ(NLA_F_NESTED | 9, start->nla_type);
	EXPECT_EQ(4 + 8 + 4, start->nla_len);
	ASSERT_EQ(0, nla_put_nohdr(skb, 3, "xyz"));
	EXPECT_EQ(std::string("xyz\0", 4), std::string((char *)skb->tail - 4, 4));
	ASSERT_EQ(0, nla_append(skb, 3, "pqr"));
	EXPECT_EQ(47u, skb->len); // appended exactly, no padding

	// What was built validates and reads back.
	netlink_attr *tb[maxtype + 1];
	ASSERT_EQ(0, __nla_parse(tb, maxtype, (netlink_attr *)skb->data, 40, nullptr, liberal, nullptr));
	EXPECT_EQ(0x1122334455667788ull, nla_get_u64(tb[8]));
	netlink_attr *in[3];
	ASSERT_EQ(0, nla_parse_nested_deprecated(in, 2, tb[9], nullptr, nullptr));
	EXPECT_EQ(0x4242, nla_get_u16(in[1]));
	host::free_skb(skb);

	// A paged buffer has no tail room.
	skb = host::alloc_skb(64);
	skb->data_len = 100;
	EXPECT_EQ(-EMSGSIZE, nla_put_u8(skb, 1, 1));
	host::free_skb(skb);

	// A payload longer than the length field can hold is refused.
	skb = host::alloc_skb(70000);
	std::string huge(65532, 'h');
	EXPECT_EQ(-EMSGSIZE, nla_put(skb, 1, (int)huge.size(), huge.data()));
	EXPECT_EQ(0, nla_put(skb, 1, (int)huge.size() - 1, huge.data()));
	host::free_skb(skb);
}

// Random messages: validation must never read outside the message nor
// report anything but the documented errors, and every attribute it files
// lies inside the message.
TEST(nlattr, random_messages_stay_in_bounds)
{
	std::mt19937 rng(5150);
	std::vector<std::string> pieces = {
		attr(1, bytes<uint32_t>(3)), attr(3, "ab"), nest(8, attr(1, bytes<uint16_t>(1))),
		nest(9, attr(1, attr(1, "zz"))), attr(7, bytes(bitfield32_attr{1, 1})), attr(4, std::string("a\0", 2)),
		attr(13, bytes<uint64_t>(9)), attr(20, bytes<int64_t>(-100)), nested_n(3),
	};
	for (int round = 0; round < 4000; round++) {
		std::string m;
		for (int n = rng() % 4; n >= 0; n--)
			m += pieces[rng() % pieces.size()];
		for (int h = rng() % 4; h > 0 && !m.empty(); h--)
			m[rng() % m.size()] = (char)rng();
		m.resize(rng() % (m.size() + 1));

		host::guarded_buffer buf(m.data(), m.size());
		netlink_attr *tb[maxtype + 1];
		for (unsigned flags : {liberal, strict}) {
			netlink_extack ext = {};
			int err = __nla_parse(tb, maxtype, (netlink_attr *)buf.data(), (int)buf.size(), policy, flags,
					      &ext);
			ASSERT_TRUE(err == 0 || err == -EINVAL || err == -ERANGE || err == -EPERM) << err;
			if (err)
				continue;
			for (int t = 0; t <= maxtype; t++)
				if (tb[t]) {
					ASSERT_GE((uint8_t *)tb[t], buf.data());
					ASSERT_LE((uint8_t *)tb[t] + tb[t]->nla_len, buf.data() + buf.size());
				}
		}
	}
}
