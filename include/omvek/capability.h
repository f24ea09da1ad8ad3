// Capabilities: the numbers, 64-bit sets, the checks every privileged
// operation makes, and the pure set arithmetic of the capability rules
// (capset, uid changes, program execution) that the rules in
// security/commoncap.cc apply to credentials.
#pragma once

#include <omvek/types.h>
#include <omvek/errno.h>
#include <omvek/uidgid.h>

typedef u64 kernel_cap_t;

#define CAP_CHOWN 0
#define CAP_DAC_OVERRIDE 1
#define CAP_DAC_READ_SEARCH 2
#define CAP_FOWNER 3
#define CAP_FSETID 4
#define CAP_KILL 5
#define CAP_SETGID 6
#define CAP_SETUID 7
#define CAP_SETPCAP 8
#define CAP_LINUX_IMMUTABLE 9
#define CAP_NET_BIND_SERVICE 10
#define CAP_NET_ADMIN 12
#define CAP_IPC_LOCK 14
#define CAP_IPC_OWNER 15
#define CAP_SYS_MODULE 16
#define CAP_SYS_RAWIO 17
#define CAP_SYS_CHROOT 18
#define CAP_SYS_PTRACE 19
#define CAP_SYS_ADMIN 21
#define CAP_SYS_BOOT 22
#define CAP_SYS_NICE 23
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_MKNOD 27
#define CAP_SETFCAP 31
#define CAP_MAC_OVERRIDE 32
#define CAP_SYSLOG 34
#define CAP_WAKE_ALARM 35
#define CAP_BLOCK_SUSPEND 36
#define CAP_CHECKPOINT_RESTORE 40
#define CAP_LAST_CAP 40

#define CAP_VALID_MASK 0x1ffffffffffull
#define CAP_FULL_SET CAP_VALID_MASK
#define CAP_EMPTY_SET 0ull
// Capabilities that follow the fs uid between 0 and other ids.
#define CAP_FS_MASK 0x10800021full

static inline constexpr bool cap_valid(int cap) { return cap >= 0 && cap <= CAP_LAST_CAP; }
static inline constexpr kernel_cap_t cap_bit(int cap) { return 1ull << cap; }
static inline constexpr bool cap_raised(kernel_cap_t set, int cap) { return set & cap_bit(cap); }
static inline constexpr bool cap_issubset(kernel_cap_t a, kernel_cap_t set) { return !(a & ~set); }

// Secure bits (cred::secure_flags); each odd bit locks the bit below it.
#define SECURE_NOROOT 0
#define SECURE_NO_SETUID_FIXUP 2
#define SECURE_KEEP_CAPS 4
#define SECURE_NO_CAP_AMBIENT_RAISE 6
#define SECBIT_NOROOT (1u << SECURE_NOROOT)
#define SECBIT_NO_SETUID_FIXUP (1u << SECURE_NO_SETUID_FIXUP)
#define SECBIT_KEEP_CAPS (1u << SECURE_KEEP_CAPS)
#define SECBIT_KEEP_CAPS_LOCKED (1u << (SECURE_KEEP_CAPS + 1))
#define SECBIT_NO_CAP_AMBIENT_RAISE (1u << SECURE_NO_CAP_AMBIENT_RAISE)
#define SECURE_ALL_BITS 0x55u
#define SECURE_ALL_LOCKS 0xaau

// Options of the checks (the rule itself ignores them).
#define CAP_OPT_NONE 0u
#define CAP_OPT_NOAUDIT 2u
#define CAP_OPT_INSETID 4u

// The capget/capset interface: a header and one or two records.
#define _LINUX_CAPABILITY_VERSION_1 0x19980330u
#define _LINUX_CAPABILITY_VERSION_2 0x20071026u
#define _LINUX_CAPABILITY_VERSION_3 0x20080522u

struct user_cap_header {
	u32 version;
	int pid;
};
struct user_cap_data {
	u32 effective;
	u32 permitted;
	u32 inheritable;
};
static_assert(sizeof(user_cap_header) == 8 && sizeof(user_cap_data) == 12);

// The "security.capability" attribute.
#define VFS_CAP_REVISION_MASK 0xff000000u
#define VFS_CAP_FLAGS_EFFECTIVE 0x000001u
#define VFS_CAP_REVISION_1 0x01000000u
#define VFS_CAP_REVISION_2 0x02000000u
#define VFS_CAP_REVISION_3 0x03000000u
#define XATTR_CAPS_SZ_1 12
#define XATTR_CAPS_SZ_2 20
#define XATTR_CAPS_SZ_3 24

// A decoded "security.capability" value.
struct file_caps_record {
	u32 magic_etc;
	kuid_t rootid;
	kernel_cap_t permitted;
	kernel_cap_t inheritable;
};

// Decodes a raw attribute value (little-endian words) into caps; the root
// uid is the stored one (0 before revision 3), not yet mapped. 0, or
// -EINVAL for a short value, a size that does not match its revision, or
// an unknown revision.
constexpr int decode_file_caps(const u8 *value, int size, file_caps_record *caps)
{
	auto word = [value](int i) -> u32 {
		const u8 *p = value + 4 * i;
		return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24;
	};
	*caps = {};
	if (size < 4)
		return -EINVAL;
	u32 magic = word(0);
	int want = 0;
	switch (magic & VFS_CAP_REVISION_MASK) {
	case VFS_CAP_REVISION_1: want = XATTR_CAPS_SZ_1; break;
	case VFS_CAP_REVISION_2: want = XATTR_CAPS_SZ_2; break;
	case VFS_CAP_REVISION_3: want = XATTR_CAPS_SZ_3; break;
	default: return -EINVAL;
	}
	if (size != want)
		return -EINVAL;
	caps->magic_etc = magic;
	caps->permitted = word(1);
	caps->inheritable = word(2);
	if (want >= XATTR_CAPS_SZ_2) {
		caps->permitted |= (u64)word(3) << 32;
		caps->inheritable |= (u64)word(4) << 32;
	}
	caps->rootid = want == XATTR_CAPS_SZ_3 ? word(5) : 0;
	caps->permitted &= CAP_VALID_MASK;
	caps->inheritable &= CAP_VALID_MASK;
	return 0;
}

// The ids and sets the rules read and change: a credential record's view.
struct cap_state {
	kuid_t uid, euid, suid, fsuid;
	kgid_t gid, egid, sgid, fsgid;
	u32 securebits;
	kernel_cap_t inheritable, permitted, effective, bounding, ambient;
};

static inline constexpr bool cap_ambient_invariant_ok(const cap_state &c)
{
	return cap_issubset(c.ambient, c.permitted & c.inheritable);
}

// capset: the requested sets against the caller's; 0 with next updated, or
// -EPERM (-EINVAL if the ambient invariant cannot be kept).
constexpr int cap_capset_sets(cap_state &next, const cap_state &old, kernel_cap_t effective,
			      kernel_cap_t inheritable, kernel_cap_t permitted)
{
	if (!cap_raised(old.effective, CAP_SETPCAP) && !cap_issubset(inheritable, old.inheritable | old.permitted))
		return -EPERM;
	if (!cap_issubset(inheritable, old.inheritable | old.bounding))
		return -EPERM;
	if (!cap_issubset(permitted, old.permitted))
		return -EPERM;
	if (!cap_issubset(effective, permitted))
		return -EPERM;
	next.effective = effective;
	next.inheritable = inheritable;
	next.permitted = permitted;
	next.ambient &= permitted & inheritable;
	return cap_ambient_invariant_ok(next) ? 0 : -EINVAL;
}

// Kinds of uid change.
#define LSM_SETID_ID 1
#define LSM_SETID_RE 2
#define LSM_SETID_RES 4
#define LSM_SETID_FS 8

// How the sets follow a uid change; root is uid 0 of old's namespace.
// 0, or -EINVAL for an unknown kind.
constexpr int cap_fix_setuid_sets(cap_state &next, const cap_state &old, int kind, kuid_t root)
{
	switch (kind) {
	case LSM_SETID_ID:
	case LSM_SETID_RE:
	case LSM_SETID_RES:
		if (old.securebits & SECBIT_NO_SETUID_FIXUP)
			return 0;
		if ((old.uid == root || old.euid == root || old.suid == root) &&
		    next.uid != root && next.euid != root && next.suid != root) {
			if (!(old.securebits & SECBIT_KEEP_CAPS)) {
				next.permitted = 0;
				next.effective = 0;
			}
			next.ambient = 0;
		}
		if (old.euid == root && next.euid != root)
			next.effective = 0;
		if (old.euid != root && next.euid == root)
			next.effective = next.permitted;
		return 0;
	case LSM_SETID_FS:
		if (old.securebits & SECBIT_NO_SETUID_FIXUP)
			return 0;
		if (old.fsuid == root && next.fsuid != root)
			next.effective &= ~CAP_FS_MASK;
		if (old.fsuid != root && next.fsuid == root)
			next.effective |= next.permitted & CAP_FS_MASK;
		return 0;
	default:
		return -EINVAL;
	}
}

// Reasons an execution is unsafe (the execution record's unsafe bits).
#define LSM_UNSAFE_SHARE 0x1u
#define LSM_UNSAFE_PTRACE 0x2u
#define LSM_UNSAFE_NO_NEW_PRIVS 0x4u

// Personality flags cleared when an execution gains privilege.
#define PER_CLEAR_ON_SETID 0x740000u

// What program execution knows besides the two credential records.
struct cap_exec_input {
	// Reading the file's capabilities: 0 (fcaps holds them), -ENODATA
	// (none), or the error that fails the execution.
	int fcaps_result;
	file_caps_record fcaps;
	kuid_t root;			// uid 0 of the new record's namespace
	unsigned int unsafe;		// LSM_UNSAFE_* of the execution
	bool tracer_may_ptrace;		// no tracer, or one with CAP_SYS_PTRACE there
	bool caller_may_setuid;		// the caller has CAP_SETUID in new's namespace
};

struct cap_exec_result {
	bool secureexec;		// the program runs with AT_SECURE
	bool clear_personality;		// clear PER_CLEAR_ON_SETID
	bool has_fcap;
	bool effective;
	bool setuid_fcaps_warning;	// set-uid root with file capabilities
};

// The execution's sets: next starts as the prepared record (ids already
// changed by set-id bits) and ends as the program's credentials. 0, or the
// error that fails the execution.
constexpr int cap_exec_transform(cap_state &next, const cap_state &old, const cap_exec_input &in,
				 cap_exec_result &out)
{
	out = {};
	if (!cap_ambient_invariant_ok(old))
		return -EPERM;
	next.permitted = 0;
	if (in.fcaps_result && in.fcaps_result != -ENODATA)
		return in.fcaps_result;
	if (!in.fcaps_result) {
		out.effective = in.fcaps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
		out.has_fcap = true;
		next.permitted = (next.bounding & in.fcaps.permitted) | (next.inheritable & in.fcaps.inheritable);
		if (out.effective && !cap_issubset(in.fcaps.permitted, next.permitted)) {
			next.permitted = 0;
			return -EPERM;
		}
	}
	if (!(old.securebits & SECBIT_NOROOT)) {
		if (out.has_fcap && next.euid == in.root && next.uid != in.root) {
			out.setuid_fcaps_warning = true;
		} else {
			if (next.euid == in.root || next.uid == in.root)
				next.permitted = old.bounding | old.inheritable;
			if (next.euid == in.root)
				out.effective = true;
		}
	}
	if (!cap_issubset(next.permitted, old.permitted))
		out.clear_personality = true;
	bool is_setid = next.euid != old.uid || next.egid != old.gid;
	if ((is_setid || !cap_issubset(next.permitted, old.permitted)) &&
	    ((in.unsafe & ~LSM_UNSAFE_PTRACE) || !in.tracer_may_ptrace)) {
		if (!in.caller_may_setuid || (in.unsafe & LSM_UNSAFE_NO_NEW_PRIVS)) {
			next.euid = next.uid;
			next.egid = next.gid;
		}
		next.permitted &= old.permitted;
	}
	next.suid = next.fsuid = next.euid;
	next.sgid = next.fsgid = next.egid;
	if (out.has_fcap || is_setid)
		next.ambient = 0;
	next.permitted |= next.ambient;
	next.effective = out.effective ? next.permitted : next.ambient;
	if (!cap_ambient_invariant_ok(next))
		return -EPERM;
	next.securebits &= ~SECBIT_KEEP_CAPS;
	if (is_setid || (next.uid != in.root && (out.effective || !cap_issubset(next.permitted, next.ambient))))
		out.secureexec = true;
	return 0;
}

#ifndef OMVEK_HOST_TEST
struct task_struct;
struct file;
struct user_namespace;
struct inode;
struct mnt_idmap;

// Whether the current task holds cap over the initial namespace (or ns);
// a success marks the task as having used privilege.
bool capable(int cap);
bool ns_capable(user_namespace *ns, int cap);
bool ns_capable_noaudit(user_namespace *ns, int cap);
bool ns_capable_setid(user_namespace *ns, int cap);
// Whether the credentials file was opened with hold cap over ns.
bool file_ns_capable(const file *file, user_namespace *ns, int cap);
// The same for another task's objective credentials.
bool has_ns_capability(task_struct *t, user_namespace *ns, int cap);
bool has_ns_capability_noaudit(task_struct *t, user_namespace *ns, int cap);
bool has_capability(task_struct *t, int cap);
bool has_capability_noaudit(task_struct *t, int cap);
bool privileged_wrt_inode_uidgid(user_namespace *ns, mnt_idmap *idmap, const inode *inode);
bool capable_wrt_inode_uidgid(mnt_idmap *idmap, const inode *inode, int cap);
bool ptracer_capable(task_struct *tsk, user_namespace *ns);
#endif
