// The system calls not built into this configuration: each answers -ENOSYS
// under its own name, so a program probing for one sees the standard answer.
#include <omvek/sys_ni.h>
#include <omvek/errno.h>
#include <omvek/syscalls.h>

long sys_ni_syscall(void)
{
	return -ENOSYS;
}

#define NI_SYSCALL(name) \
	static long __ia32_sys_##name(entry_register_frame *regs) \
	{ \
		(void)regs; \
		return sys_ni_syscall(); \
	}

NI_SYSCALL(acct)
NI_SYSCALL(sgetmask)
NI_SYSCALL(ssetmask)
NI_SYSCALL(uselib)
NI_SYSCALL(vm86old)
NI_SYSCALL(modify_ldt)
NI_SYSCALL(quotactl)
NI_SYSCALL(sysfs)
NI_SYSCALL(vm86)
NI_SYSCALL(lookup_dcookie)
NI_SYSCALL(mbind)
NI_SYSCALL(get_mempolicy)
NI_SYSCALL(set_mempolicy)
NI_SYSCALL(migrate_pages)
NI_SYSCALL(move_pages)
NI_SYSCALL(process_vm_readv)
NI_SYSCALL(process_vm_writev)
NI_SYSCALL(userfaultfd)
NI_SYSCALL(pkey_mprotect)
NI_SYSCALL(pkey_alloc)
NI_SYSCALL(pkey_free)
NI_SYSCALL(rseq)
NI_SYSCALL(io_uring_setup)
NI_SYSCALL(io_uring_enter)
NI_SYSCALL(io_uring_register)
NI_SYSCALL(quotactl_fd)
NI_SYSCALL(landlock_create_ruleset)
NI_SYSCALL(landlock_add_rule)
NI_SYSCALL(landlock_restrict_self)
NI_SYSCALL(memfd_secret)
NI_SYSCALL(set_mempolicy_home_node)
NI_SYSCALL(cachestat)

const ni_syscall_stub sys_ni_syscall_stubs[nr_ni_syscall_stubs] = {
	{51, __ia32_sys_acct, "acct"},
	{68, __ia32_sys_sgetmask, "sgetmask"},
	{69, __ia32_sys_ssetmask, "ssetmask"},
	{86, __ia32_sys_uselib, "uselib"},
	{113, __ia32_sys_vm86old, "vm86old"},
	{123, __ia32_sys_modify_ldt, "modify_ldt"},
	{131, __ia32_sys_quotactl, "quotactl"},
	{135, __ia32_sys_sysfs, "sysfs"},
	{166, __ia32_sys_vm86, "vm86"},
	{253, __ia32_sys_lookup_dcookie, "lookup_dcookie"},
	{274, __ia32_sys_mbind, "mbind"},
	{275, __ia32_sys_get_mempolicy, "get_mempolicy"},
	{276, __ia32_sys_set_mempolicy, "set_mempolicy"},
	{294, __ia32_sys_migrate_pages, "migrate_pages"},
	{317, __ia32_sys_move_pages, "move_pages"},
	{347, __ia32_sys_process_vm_readv, "process_vm_readv"},
	{348, __ia32_sys_process_vm_writev, "process_vm_writev"},
	{374, __ia32_sys_userfaultfd, "userfaultfd"},
	{380, __ia32_sys_pkey_mprotect, "pkey_mprotect"},
	{381, __ia32_sys_pkey_alloc, "pkey_alloc"},
	{382, __ia32_sys_pkey_free, "pkey_free"},
	{386, __ia32_sys_rseq, "rseq"},
	{425, __ia32_sys_io_uring_setup, "io_uring_setup"},
	{426, __ia32_sys_io_uring_enter, "io_uring_enter"},
	{427, __ia32_sys_io_uring_register, "io_uring_register"},
	{443, __ia32_sys_quotactl_fd, "quotactl_fd"},
	{444, __ia32_sys_landlock_create_ruleset, "landlock_create_ruleset"},
	{445, __ia32_sys_landlock_add_rule, "landlock_add_rule"},
	{446, __ia32_sys_landlock_restrict_self, "landlock_restrict_self"},
	{447, __ia32_sys_memfd_secret, "memfd_secret"},
	{450, __ia32_sys_set_mempolicy_home_node, "set_mempolicy_home_node"},
	{451, __ia32_sys_cachestat, "cachestat"},
};
