// System-call handlers that take the saved user registers: each reads its
// arguments from bx, cx, dx, si, di and bp and returns a result or a
// negative error number.
#pragma once

#include <omvek/types.h>

struct entry_register_frame;

long __ia32_sys_ni_syscall(entry_register_frame *regs);
long __ia32_sys_getpid(entry_register_frame *regs);
long __ia32_sys_getppid(entry_register_frame *regs);
long __ia32_sys_gettid(entry_register_frame *regs);
long __ia32_sys_write(entry_register_frame *regs);
long __ia32_sys_exit(entry_register_frame *regs);
long __ia32_sys_exit_group(entry_register_frame *regs);

// Files: opening, closing, names, modes and owners.
long __ia32_sys_open(entry_register_frame *regs);
long __ia32_sys_openat(entry_register_frame *regs);
long __ia32_sys_openat2(entry_register_frame *regs);
long __ia32_sys_creat(entry_register_frame *regs);
long __ia32_sys_close(entry_register_frame *regs);
long __ia32_sys_truncate(entry_register_frame *regs);
long __ia32_sys_truncate64(entry_register_frame *regs);
long __ia32_sys_ftruncate(entry_register_frame *regs);
long __ia32_sys_ftruncate64(entry_register_frame *regs);
long __ia32_sys_fallocate(entry_register_frame *regs);
long __ia32_sys_access(entry_register_frame *regs);
long __ia32_sys_faccessat(entry_register_frame *regs);
long __ia32_sys_faccessat2(entry_register_frame *regs);
long __ia32_sys_chdir(entry_register_frame *regs);
long __ia32_sys_fchdir(entry_register_frame *regs);
long __ia32_sys_chroot(entry_register_frame *regs);
long __ia32_sys_chmod(entry_register_frame *regs);
long __ia32_sys_fchmod(entry_register_frame *regs);
long __ia32_sys_fchmodat(entry_register_frame *regs);
long __ia32_sys_fchmodat2(entry_register_frame *regs);
long __ia32_sys_chown(entry_register_frame *regs);
long __ia32_sys_lchown(entry_register_frame *regs);
long __ia32_sys_fchown(entry_register_frame *regs);
long __ia32_sys_fchownat(entry_register_frame *regs);
// Files: reading, writing and seeking.
long __ia32_sys_read(entry_register_frame *regs);
long __ia32_sys_pread64(entry_register_frame *regs);
long __ia32_sys_pwrite64(entry_register_frame *regs);
long __ia32_sys_readv(entry_register_frame *regs);
long __ia32_sys_writev(entry_register_frame *regs);
long __ia32_sys_preadv(entry_register_frame *regs);
long __ia32_sys_pwritev(entry_register_frame *regs);
long __ia32_sys_preadv2(entry_register_frame *regs);
long __ia32_sys_pwritev2(entry_register_frame *regs);
long __ia32_sys_lseek(entry_register_frame *regs);
long __ia32_sys_llseek(entry_register_frame *regs);
long __ia32_sys_sendfile(entry_register_frame *regs);
long __ia32_sys_sendfile64(entry_register_frame *regs);
long __ia32_sys_copy_file_range(entry_register_frame *regs);
// Files: status.
long __ia32_sys_stat(entry_register_frame *regs);
long __ia32_sys_lstat(entry_register_frame *regs);
long __ia32_sys_fstat(entry_register_frame *regs);
long __ia32_sys_newstat(entry_register_frame *regs);
long __ia32_sys_newlstat(entry_register_frame *regs);
long __ia32_sys_newfstat(entry_register_frame *regs);
long __ia32_sys_stat64(entry_register_frame *regs);
long __ia32_sys_lstat64(entry_register_frame *regs);
long __ia32_sys_fstat64(entry_register_frame *regs);
long __ia32_sys_fstatat64(entry_register_frame *regs);
long __ia32_sys_statx(entry_register_frame *regs);
long __ia32_sys_readlink(entry_register_frame *regs);
long __ia32_sys_readlinkat(entry_register_frame *regs);
// Files: directory changes.
long __ia32_sys_mknod(entry_register_frame *regs);
long __ia32_sys_mknodat(entry_register_frame *regs);
long __ia32_sys_mkdir(entry_register_frame *regs);
long __ia32_sys_mkdirat(entry_register_frame *regs);
long __ia32_sys_rmdir(entry_register_frame *regs);
long __ia32_sys_unlink(entry_register_frame *regs);
long __ia32_sys_unlinkat(entry_register_frame *regs);
long __ia32_sys_symlink(entry_register_frame *regs);
long __ia32_sys_symlinkat(entry_register_frame *regs);
long __ia32_sys_link(entry_register_frame *regs);
long __ia32_sys_linkat(entry_register_frame *regs);
long __ia32_sys_rename(entry_register_frame *regs);
long __ia32_sys_renameat(entry_register_frame *regs);
long __ia32_sys_renameat2(entry_register_frame *regs);
// Files: directory reading.
long __ia32_sys_readdir(entry_register_frame *regs);
long __ia32_sys_getdents(entry_register_frame *regs);
long __ia32_sys_getdents64(entry_register_frame *regs);
