// File capabilities at program execution: raw "security.capability"
// values of every revision attached to a file on the root file system,
// read and decoded for an execution of that file by an unprivileged
// caller, and the credentials, secure mode and log that result.
#include <omvek/binfmts.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/init_syscalls.h>
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/security.h>
#include <omvek/printk.h>
#include <omvek/string.h>

namespace {

const char dir[] = "/commoncap_ktest";
const char prog[] = "/commoncap_ktest/prog";

constexpr kernel_cap_t bit(int c) { return cap_bit(c); }

// The caller for one case: uid 1000 with no capabilities but the given
// inheritable set; process 1 is root again afterwards.
struct caller_fixture {
	const cred *saved = get_cred(current_cred());
	bool ok = false;
	explicit caller_fixture(kernel_cap_t inheritable)
	{
		cred *c = prepare_creds();
		if (!c)
			return;
		kuid_t uid = 1000;
		c->real_uid = c->effective_uid = c->saved_uid = c->fs_uid = uid;
		c->real_gid = c->effective_gid = c->saved_gid = c->fs_gid = uid;
		c->permitted_caps = c->effective_caps = c->ambient_caps = 0;
		c->inheritable_caps = inheritable;
		free_uid(c->user_record);
		c->user_record = alloc_uid(uid);
		if (!c->user_record || set_cred_ucounts(c)) {
			if (!c->user_record)
				c->user_record = get_uid(INIT_USER);
			abort_creds(c);
			return;
		}
		ok = commit_creds(c) == 0;
	}
	~caller_fixture()
	{
		if (current_cred() != saved)
			commit_creds(const_cast<cred *>(saved));
		else
			put_cred(saved);
	}
};

// The test file with an attribute value attached; both go at the end.
struct file_fixture {
	file *f = nullptr;
	file_fixture(ktest *t, const void *value, int size)
	{
		if (!KEXPECT_EQ(t, init_mkdir(dir, 0755), 0))
			return;
		f = filp_open(prog, O_CREAT | O_RDWR, 0755);
		if (!KEXPECT_FALSE(t, IS_ERR(f))) {
			f = nullptr;
			return;
		}
		if (value && !KEXPECT_EQ(t, cap_attach_file_caps(f->inode, value, size), 0)) {
			filp_close(f, nullptr);
			f = nullptr;
		}
	}
	~file_fixture()
	{
		if (f) {
			(void)cap_attach_file_caps(f->inode, nullptr, 0);
			filp_close(f, nullptr);
		}
		(void)init_unlink(prog);
		(void)init_rmdir(dir);
	}
};

struct fcaps_case {
	const char *name;
	u32 words[6];
	int size;			// -1: no attribute
	kernel_cap_t inheritable;	// the caller's
	bool setuid_root;		// the file makes euid 0
	unsigned int unsafe;
	int result;
	kernel_cap_t permitted, effective;
	kuid_t euid;
	bool secure;
};

constexpr u32 R1 = VFS_CAP_REVISION_1, R2 = VFS_CAP_REVISION_2, R3 = VFS_CAP_REVISION_3;
constexpr u32 EFF = VFS_CAP_FLAGS_EFFECTIVE;
constexpr u32 NET_BIND = 1u << CAP_NET_BIND_SERVICE;

const fcaps_case fcaps_cases[] = {
	{"no attribute", {}, -1, 0, false, 0, 0, 0, 0, 1000, false},
	{"revision 2 with the effective flag", {R2 | EFF, NET_BIND, 0, 0, 0}, 20, 0, false, 0, 0,
	 bit(CAP_NET_BIND_SERVICE), bit(CAP_NET_BIND_SERVICE), 1000, true},
	{"revision 2 without it", {R2, NET_BIND, 0, 0, 0}, 20, 0, false, 0, 0, bit(CAP_NET_BIND_SERVICE), 0, 1000,
	 true},
	{"revision 1 holds capabilities 0-31 only", {R1 | EFF, 1u << CAP_KILL, 0}, 12, 0, false, 0, 0, bit(CAP_KILL),
	 bit(CAP_KILL), 1000, true},
	{"revision 1 in 20 bytes", {R1, 1u << CAP_KILL, 0, 0, 0}, 20, 0, false, 0, -EINVAL, 0, 0, 1000, false},
	{"revision 2 in 12 bytes", {R2, 1u << CAP_KILL, 0}, 12, 0, false, 0, -EINVAL, 0, 0, 1000, false},
	{"unknown revision", {0x04000000, 1u << CAP_KILL, 0, 0, 0}, 20, 0, false, 0, -EINVAL, 0, 0, 1000, false},
	{"shorter than the magic word", {R2}, 3, 0, false, 0, -EINVAL, 0, 0, 1000, false},
	{"revision 3 drops capabilities above 40", {R3 | EFF, 1u << CAP_CHOWN, 0, 0xffffffffu, 0, 0}, 24, 0, false,
	 0, 0, bit(CAP_CHOWN) | (CAP_FULL_SET & ~0xffffffffull), bit(CAP_CHOWN) | (CAP_FULL_SET & ~0xffffffffull),
	 1000, true},
	{"revision 3 with a root of no namespace of the caller", {R3 | EFF, 1u << CAP_CHOWN, 0, 0, 0, 1234}, 24, 0,
	 false, 0, 0, 0, 0, 1000, false},
	{"file inheritable meets the caller's", {R2 | EFF, 0, (1u << CAP_KILL) | (1u << CAP_CHOWN), 0, 0}, 20,
	 bit(CAP_KILL), false, 0, 0, bit(CAP_KILL), bit(CAP_KILL), 1000, true},
	{"set-uid root raises the bounding set", {}, -1, 0, true, 0, 0, CAP_FULL_SET, CAP_FULL_SET, 0, true},
	{"no_new_privs keeps the ids and adds nothing", {}, -1, 0, true, LSM_UNSAFE_NO_NEW_PRIVS, 0, 0, 0, 1000,
	 true},
	{"no_new_privs and file capabilities", {R2 | EFF, NET_BIND, 0, 0, 0}, 20, 0, false, LSM_UNSAFE_NO_NEW_PRIVS,
	 0, 0, 0, 1000, true},
};

void execution_takes_the_file_capabilities(ktest *t)
{
	for (const fcaps_case &c : fcaps_cases) {
		file_fixture ff(t, c.size >= 0 ? c.words : nullptr, c.size);
		KASSERT_TRUE(t, ff.f);
		caller_fixture who(c.inheritable);
		KASSERT_TRUE(t, who.ok);
		bprm b = {};
		b.file_name = "prog";
		b.unsafe_mask = (int)c.unsafe;
		b.new_cred = prepare_exec_creds();
		KASSERT_TRUE(t, b.new_cred);
		if (c.setuid_root)
			b.new_cred->effective_uid = 0;
		u64 mark = ktest_log_mark();
		bool ok = KEXPECT_EQ(t, cap_bprm_creds_from_file(&b, ff.f), c.result);
		if (c.result == -EINVAL)
			ok &= KEXPECT_TRUE(t, ktest_log_has(mark, "Invalid argument reading file caps for prog\n"));
		if (!c.result) {
			ok &= KEXPECT_EQ(t, b.new_cred->permitted_caps, c.permitted);
			ok &= KEXPECT_EQ(t, b.new_cred->effective_caps, c.effective);
			ok &= KEXPECT_EQ(t, b.new_cred->effective_uid, c.euid);
			ok &= KEXPECT_EQ(t, b.new_cred->saved_uid, c.euid);
			ok &= KEXPECT_EQ(t, !!(b.flags & BPRM_SECURE_MODE), c.secure);
			ok &= KEXPECT_EQ(t, b.personality_clear, c.permitted || c.unsafe ? PER_CLEAR_ON_SETID : 0u);
		}
		if (!ok)
			pr_err("commoncap_ktest: case \"%s\" failed\n", c.name);
		abort_creds(b.new_cred);
	}
}

// The value store refuses what cannot be an attribute and forgets a
// detached one.
void attribute_values_attach_and_detach(ktest *t)
{
	file_fixture ff(t, nullptr, 0);
	KASSERT_TRUE(t, ff.f);
	u8 big[64] = {};
	KEXPECT_EQ(t, cap_attach_file_caps(ff.f->inode, big, sizeof(big)), -E2BIG);
	const u32 v2[5] = {R2, NET_BIND, 0, 0, 0};
	KEXPECT_EQ(t, cap_attach_file_caps(ff.f->inode, v2, sizeof(v2)), 0);
	file_caps_record rec;
	KEXPECT_EQ(t, get_vfs_caps_from_disk(nullptr, ff.f->path.dentry, &rec), 0);
	KEXPECT_EQ(t, rec.permitted, bit(CAP_NET_BIND_SERVICE));
	KEXPECT_EQ(t, rec.magic_etc, R2);
	KEXPECT_EQ(t, cap_attach_file_caps(ff.f->inode, nullptr, 0), 0);
	KEXPECT_EQ(t, get_vfs_caps_from_disk(nullptr, ff.f->path.dentry, &rec), -ENODATA);
	KEXPECT_EQ(t, rec.permitted, 0u);
}

} // namespace

KTEST_SUITE(commoncap,
	KTEST_CASE(execution_takes_the_file_capabilities),
	KTEST_CASE(attribute_values_attach_and_detach));
