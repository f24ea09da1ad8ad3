// The capability set arithmetic: program execution as a table of (caller's
// sets, file capabilities, set-id) -> new sets, capset, uid changes and the
// decoding of "security.capability" values.
#include <gtest/gtest.h>

#include <omvek/capability.h>

namespace {

constexpr kernel_cap_t FULL = CAP_FULL_SET;
constexpr kernel_cap_t bit(int c) { return cap_bit(c); }

// A caller with the given ids and sets; bounding full unless told.
cap_state who(kuid_t uid, kernel_cap_t permitted, kernel_cap_t inheritable = 0, kernel_cap_t ambient = 0,
	      u32 securebits = 0)
{
	cap_state s = {};
	s.uid = s.euid = s.suid = s.fsuid = uid;
	s.gid = s.egid = s.sgid = s.fsgid = uid;
	s.permitted = s.effective = permitted;
	s.inheritable = inheritable;
	s.ambient = ambient;
	s.bounding = FULL;
	s.securebits = securebits;
	return s;
}

struct exec_case {
	const char *name;
	cap_state old;
	kuid_t set_uid;			// euid the set-uid bit gives, or ~0
	int fcaps_result;
	u32 magic;
	kernel_cap_t f_permitted, f_inheritable;
	unsigned int unsafe;
	bool tracer_may_ptrace;
	int result;
	kernel_cap_t permitted, effective, ambient;
	kuid_t euid;
	bool secureexec;
};

const exec_case exec_cases[] = {
	{"root keeps everything", who(0, FULL), ~0u, -ENODATA, 0, 0, 0, 0, true, 0, FULL, FULL, 0, 0, false},
	{"user gains nothing", who(1000, 0), ~0u, -ENODATA, 0, 0, 0, 0, true, 0, 0, 0, 0, 1000, false},
	{"set-uid root raises the bounding set", who(1000, 0), 0, -ENODATA, 0, 0, 0, 0, true, 0, FULL, FULL, 0, 0,
	 true},
	{"set-uid root with no-root secure bit", who(1000, 0, 0, 0, SECBIT_NOROOT), 0, -ENODATA, 0, 0, 0, 0, true,
	 0, 0, 0, 0, 0, true},
	{"file permitted and effective", who(1000, 0), ~0u, 0, VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE,
	 bit(CAP_NET_BIND_SERVICE), 0, 0, true, 0, bit(CAP_NET_BIND_SERVICE), bit(CAP_NET_BIND_SERVICE), 0, 1000,
	 true},
	{"file permitted without effective", who(1000, 0), ~0u, 0, VFS_CAP_REVISION_2, bit(CAP_NET_BIND_SERVICE), 0,
	 0, true, 0, bit(CAP_NET_BIND_SERVICE), 0, 0, 1000, true},
	{"file inheritable meets the caller's", who(1000, 0, bit(CAP_KILL) | bit(CAP_CHOWN)), ~0u, 0,
	 VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, 0, bit(CAP_KILL), 0, true, 0, bit(CAP_KILL), bit(CAP_KILL), 0,
	 1000, true},
	{"ambient survives a plain program", who(1000, bit(CAP_KILL), bit(CAP_KILL), bit(CAP_KILL)), ~0u, -ENODATA,
	 0, 0, 0, 0, true, 0, bit(CAP_KILL), bit(CAP_KILL), bit(CAP_KILL), 1000, false},
	{"ambient cleared by file caps", who(1000, bit(CAP_KILL), bit(CAP_KILL), bit(CAP_KILL)), ~0u, 0,
	 VFS_CAP_REVISION_2, bit(CAP_CHOWN), 0, 0, true, 0, bit(CAP_CHOWN), 0, 0, 1000, true},
	{"ambient cleared by set-uid", who(1000, bit(CAP_KILL), bit(CAP_KILL), bit(CAP_KILL)), 2000, -ENODATA, 0, 0,
	 0, 0, true, 0, 0, 0, 0, 2000, true},
	{"no_new_privs undoes set-uid", who(1000, 0), 0, -ENODATA, 0, 0, 0, LSM_UNSAFE_NO_NEW_PRIVS, true, 0, 0, 0,
	 0, 1000, true},
	{"traced without CAP_SYS_PTRACE", who(1000, 0), 0, -ENODATA, 0, 0, 0, LSM_UNSAFE_PTRACE, false, 0, 0, 0, 0,
	 1000, true},
	{"traced by a capable tracer", who(1000, 0), 0, -ENODATA, 0, 0, 0, LSM_UNSAFE_PTRACE, true, 0, FULL, FULL, 0,
	 0, true},
	{"effective file caps outside the bounding set fail", [] {
		 cap_state s = who(1000, 0);
		 s.bounding = FULL & ~bit(CAP_SYS_ADMIN);
		 return s;
	 }(), ~0u, 0, VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE, bit(CAP_SYS_ADMIN), 0, 0, true, -EPERM, 0, 0, 0,
	 1000, false},
	{"without the effective flag they run with less", [] {
		 cap_state s = who(1000, 0);
		 s.bounding = FULL & ~bit(CAP_SYS_ADMIN);
		 return s;
	 }(), ~0u, 0, VFS_CAP_REVISION_2, bit(CAP_SYS_ADMIN) | bit(CAP_KILL), 0, 0, true, 0, bit(CAP_KILL), 0, 0,
	 1000, true},
	{"a read error fails the execution", who(1000, 0), ~0u, -EIO, 0, 0, 0, 0, true, -EIO, 0, 0, 0, 1000, false},
	{"broken ambient invariant", who(1000, 0, 0, bit(CAP_KILL)), ~0u, -ENODATA, 0, 0, 0, 0, true, -EPERM, 0, 0,
	 0, 1000, false},
};

class exec_transform : public ::testing::TestWithParam<exec_case> {};

TEST_P(exec_transform, new_sets)
{
	const exec_case &c = GetParam();
	cap_state next = c.old;
	next.effective = 0;
	if (c.set_uid != ~0u)
		next.euid = c.set_uid;
	cap_exec_input in = {};
	in.fcaps_result = c.fcaps_result;
	in.fcaps.magic_etc = c.magic;
	in.fcaps.permitted = c.f_permitted;
	in.fcaps.inheritable = c.f_inheritable;
	in.root = 0;
	in.unsafe = c.unsafe;
	in.tracer_may_ptrace = c.tracer_may_ptrace;
	in.caller_may_setuid = false;
	cap_exec_result out;
	ASSERT_EQ(cap_exec_transform(next, c.old, in, out), c.result) << c.name;
	if (c.result)
		return;
	EXPECT_EQ(next.permitted, c.permitted) << c.name;
	EXPECT_EQ(next.effective, c.effective) << c.name;
	EXPECT_EQ(next.ambient, c.ambient) << c.name;
	EXPECT_EQ(next.euid, c.euid) << c.name;
	EXPECT_EQ(next.suid, next.euid) << c.name;
	EXPECT_EQ(next.fsuid, next.euid) << c.name;
	EXPECT_EQ(out.secureexec, c.secureexec) << c.name;
	EXPECT_EQ(next.securebits & SECBIT_KEEP_CAPS, 0u) << c.name;
}

INSTANTIATE_TEST_SUITE_P(table, exec_transform, ::testing::ValuesIn(exec_cases));

TEST(exec_transform_rules, setuid_root_with_file_caps_raises_nothing_and_warns)
{
	cap_state old = who(1000, 0), next = old;
	next.euid = 0;
	cap_exec_input in = {};
	in.fcaps.magic_etc = VFS_CAP_REVISION_2 | VFS_CAP_FLAGS_EFFECTIVE;
	in.fcaps.permitted = bit(CAP_CHOWN);
	in.tracer_may_ptrace = true;
	cap_exec_result out;
	ASSERT_EQ(cap_exec_transform(next, old, in, out), 0);
	EXPECT_TRUE(out.setuid_fcaps_warning);
	EXPECT_EQ(next.permitted, bit(CAP_CHOWN));
	EXPECT_TRUE(out.clear_personality);
}

TEST(capset_rules, subsets_and_ambient)
{
	struct {
		cap_state old;
		kernel_cap_t e, i, p;
		int result;
		kernel_cap_t ambient;
	} cases[] = {
		{who(0, FULL), FULL, 0, FULL, 0, 0},
		{who(1000, bit(1)), 0, 0, bit(1) | bit(2), -EPERM, 0},		// permitted only shrinks
		{who(1000, bit(1)), bit(2), 0, bit(1), -EPERM, 0},		// effective within permitted
		{who(1000, bit(1)), 0, bit(3), bit(1), -EPERM, 0},		// inheritable needs SETPCAP
		{who(1000, bit(1) | bit(CAP_SETPCAP)), 0, bit(3), bit(1), 0, 0},
		{[] { cap_state s = who(0, FULL); s.bounding = 0; return s; }(), 0, bit(3), FULL, -EPERM, 0},
		{who(1000, bit(1) | bit(2), bit(1) | bit(2), bit(1) | bit(2)), 0, bit(1) | bit(2), bit(1), 0, bit(1)},
	};
	for (auto &c : cases) {
		cap_state next = c.old;
		EXPECT_EQ(cap_capset_sets(next, c.old, c.e, c.i, c.p), c.result);
		if (!c.result) {
			EXPECT_EQ(next.permitted, c.p);
			EXPECT_EQ(next.ambient, c.ambient);
		}
	}
}

TEST(setuid_rules, sets_follow_uid_zero)
{
	struct {
		cap_state old;
		kuid_t uid, euid, suid, fsuid;
		int kind;
		kernel_cap_t permitted, effective, ambient;
	} cases[] = {
		// Leaving uid 0 completely clears everything...
		{who(0, FULL, bit(1), bit(1)), 1000, 1000, 1000, 0, LSM_SETID_RES, 0, 0, 0},
		// ...but keep-caps keeps permitted (effective goes with euid).
		{who(0, FULL, bit(1), bit(1), SECBIT_KEEP_CAPS), 1000, 1000, 1000, 0, LSM_SETID_RES, FULL, 0, 0},
		// Root still saved: effective goes, permitted stays.
		{who(0, FULL), 0, 1000, 0, 0, LSM_SETID_RE, FULL, 0, 0},
		// Back to euid 0: effective = permitted.
		{[] { cap_state s = who(0, FULL); s.euid = 1000; s.effective = 0; return s; }(), 0, 0, 0, 0,
		 LSM_SETID_RE, FULL, FULL, 0},
		// No fix-up with the secure bit.
		{who(0, FULL, 0, 0, SECBIT_NO_SETUID_FIXUP), 1000, 1000, 1000, 0, LSM_SETID_ID, FULL, FULL, 0},
		// fs uid leaves 0: the file-system set leaves effective.
		{who(0, FULL), 0, 0, 0, 1000, LSM_SETID_FS, FULL, FULL & ~CAP_FS_MASK, 0},
	};
	for (auto &c : cases) {
		cap_state next = c.old;
		next.uid = c.uid;
		next.euid = c.euid;
		next.suid = c.suid;
		next.fsuid = c.fsuid;
		ASSERT_EQ(cap_fix_setuid_sets(next, c.old, c.kind, 0), 0);
		EXPECT_EQ(next.permitted, c.permitted);
		EXPECT_EQ(next.effective, c.effective);
		EXPECT_EQ(next.ambient, c.ambient);
	}
	cap_state s = who(0, FULL), n = s;
	EXPECT_EQ(cap_fix_setuid_sets(n, s, 3, 0), -EINVAL);
}

TEST(file_caps, decoding_every_revision)
{
	const u8 v1[12] = {0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0};
	const u8 v2[20] = {1, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0};
	const u8 v3[24] = {0, 0, 0, 3, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xe8, 3, 0, 0};
	const u8 v1_in_20[20] = {0, 0, 0, 1};
	const u8 v9[12] = {0, 0, 0, 9};
	file_caps_record r;
	ASSERT_EQ(decode_file_caps(v1, 12, &r), 0);
	EXPECT_EQ(r.permitted, 0xffffffffull);	// capabilities 0-31 only
	EXPECT_EQ(r.inheritable, 1ull);
	EXPECT_EQ(r.rootid, 0u);
	ASSERT_EQ(decode_file_caps(v2, 20, &r), 0);
	EXPECT_EQ(r.magic_etc & VFS_CAP_FLAGS_EFFECTIVE, 1u);
	EXPECT_EQ(r.permitted, 1ull | CAP_VALID_MASK >> 32 << 32);	// bits 41-63 dropped
	ASSERT_EQ(decode_file_caps(v3, 24, &r), 0);
	EXPECT_EQ(r.permitted, 2ull | 1ull << 32);
	EXPECT_EQ(r.rootid, 1000u);
	EXPECT_EQ(decode_file_caps(v1_in_20, 20, &r), -EINVAL);
	EXPECT_EQ(decode_file_caps(v3, 20, &r), -EINVAL);
	EXPECT_EQ(decode_file_caps(v9, 12, &r), -EINVAL);
	EXPECT_EQ(decode_file_caps(v1, 3, &r), -EINVAL);
}

} // namespace
