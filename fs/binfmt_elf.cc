// The ELF handler: maps a 32-bit little-endian x86 executable, builds the
// initial stack (strings, pointers and the auxiliary vector) and starts it.
#include <omvek/personality.h>
#include <omvek/binfmts.h>
#include <omvek/cred.h>
#include <omvek/elf.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/namei.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/pagemap.h>
#include <omvek/mman.h>
#include <omvek/random.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/processor.h>
#include <asm/sighandling.h>
#include <asm/switch_to.h>
#include <asm/mmap.h>
#include <asm/vdso.h>
#include <omvek/sched/task.h>

namespace {

constexpr unsigned long ELF_PHDR_TABLE_MAX = 4096;
constexpr unsigned long ELF_DYN_NO_INTERP_BRK = 0x400000;
constexpr unsigned long ELF_ET_DYN_BASE = 0x400000;
constexpr unsigned long PATH_MAX_INTERP = 4096;

enum : u32 {
	AT_NULL = 0, AT_EXECFD = 2, AT_PHDR = 3, AT_PHENT = 4, AT_PHNUM = 5, AT_PAGESZ = 6, AT_BASE = 7,
	AT_FLAGS = 8, AT_ENTRY = 9, AT_UID = 11, AT_EUID = 12, AT_GID = 13, AT_EGID = 14, AT_PLATFORM = 15,
	AT_HWCAP = 16, AT_CLKTCK = 17, AT_SECURE = 23, AT_RANDOM = 25, AT_HWCAP2 = 26, AT_EXECFN = 31,
	AT_SYSINFO = 32, AT_SYSINFO_EHDR = 33, AT_MINSIGSTKSZ = 51,
};

const char elf_platform[] = "i686";

bool elf_check_arch(const elf32_hdr *eh)
{
	return eh->e_machine == EM_386 || eh->e_machine == EM_486;
}

// Besides the magic, the class and data bytes: a 64-bit or big-endian
// header would otherwise be read with this format's offsets.
bool elf_header_ok(const elf32_hdr *eh)
{
	return !memcmp(eh->e_ident, "\x7f" "ELF", 4) && eh->e_ident[4] == ELFCLASS32 &&
	       eh->e_ident[5] == ELFDATA2LSB;
}

elf32_phdr *load_elf_phdrs(const elf32_hdr *eh, file *f)
{
	if (eh->e_phentsize != sizeof(elf32_phdr))
		return nullptr;
	unsigned long size = (unsigned long)eh->e_phnum * sizeof(elf32_phdr);
	if (size == 0 || size > ELF_PHDR_TABLE_MAX)
		return nullptr;
	elf32_phdr *ph = (elf32_phdr *)kmalloc(size, GFP_KERNEL);
	if (!ph)
		return nullptr;
	loff_t pos = eh->e_phoff;
	if (kernel_read(f, ph, size, &pos) != (ssize_t)size) {
		kfree(ph);
		return nullptr;
	}
	return ph;
}

unsigned long make_prot(u32 p_flags)
{
	unsigned long prot = 0;
	if (p_flags & PF_R)
		prot |= PROT_READ;
	if (p_flags & PF_W)
		prot |= PROT_WRITE;
	if (p_flags & PF_X)
		prot |= PROT_EXEC;
	return prot;
}

unsigned long total_mapping_size(const elf32_phdr *ph, int nr)
{
	int first = -1, last = -1;
	for (int i = 0; i < nr; i++) {
		if (ph[i].p_type != PT_LOAD)
			continue;
		if (first < 0)
			first = i;
		last = i;
	}
	if (first < 0)
		return 0;
	return ph[last].p_vaddr + ph[last].p_memsz - (ph[first].p_vaddr & PAGE_MASK);
}

// The file part of one segment, mapped privately from the file. With
// total_size the whole image is reserved in one place and the part beyond
// this segment given back.
unsigned long elf_map(file *f, unsigned long addr, const elf32_phdr *ph, unsigned long prot,
		      unsigned long flags, unsigned long total_size)
{
	const unsigned long page_off = ph->p_vaddr & ~PAGE_MASK;
	const unsigned long start = addr & PAGE_MASK;
	const unsigned long size = PAGE_ALIGN(ph->p_filesz + page_off);
	const unsigned long off = ph->p_offset - page_off;
	if (!size)
		return start;
	unsigned long map;
	if (total_size) {
		const unsigned long map_size = PAGE_ALIGN(total_size + page_off);
		map = vm_mmap_pgoff(f, start, map_size, prot, flags, off >> PAGE_SHIFT);
		if (!IS_ERR_VALUE(map) && map_size > size && vm_munmap(map + size, map_size - size))
			map = (unsigned long)-EINVAL;
	} else {
		map = vm_mmap_pgoff(f, start, size, prot, flags, off >> PAGE_SHIFT);
	}
	if (map == (unsigned long)-EEXIST)
		pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n",
			current->tgid, current->comm, (void *)start);
	return map;
}

// One segment: the file part mapped, the rest of its last file page
// zeroed and the memory beyond it an anonymous region.
unsigned long elf_load(file *f, unsigned long addr, const elf32_phdr *ph, unsigned long prot,
		       unsigned long flags, unsigned long total_size)
{
	const unsigned long page_off = ph->p_vaddr & ~PAGE_MASK;
	const unsigned long anon_flags = (prot & PROT_EXEC) ? REGION_EXEC : 0;
	unsigned long map, zero_start, zero_end;
	if (ph->p_filesz) {
		map = elf_map(f, addr, ph, prot, flags, total_size);
		if (IS_ERR_VALUE(map))
			return map;
		if (ph->p_memsz <= ph->p_filesz)
			return map;
		zero_start = map + page_off + ph->p_filesz;
		zero_end = map + page_off + ph->p_memsz;
		// A failure to zero (a read-only segment) is not an error.
		const unsigned long tail = PAGE_ALIGN(zero_start) - zero_start;
		if (tail)
			(void)clear_user((void __user *)zero_start, tail);
		zero_start = PAGE_ALIGN(zero_start);
	} else {
		map = addr & PAGE_MASK;
		zero_start = map;
		zero_end = zero_start + page_off + ph->p_memsz;
	}
	zero_end = PAGE_ALIGN(zero_end);
	if (zero_end > zero_start) {
		int err = vm_brk_flags(zero_start, zero_end - zero_start, anon_flags);
		if (err)
			return (unsigned long)(long)err;
	}
	return map;
}

long vdso_sysinfo_offset(void)
{
	return vdso_blob_32.sym___kernel_vsyscall;
}

struct elf_image {
	unsigned long load_bias, phdr_addr, entry;
	unsigned long start_code, end_code, start_data, end_data, elf_brk;
};

// The stack tables below the strings: platform, random bytes, auxiliary
// vector, pointers and the argument count.
int create_elf_tables(bprm *b, const elf32_hdr *exec, const elf_image &img, unsigned long interp_load_addr)
{
	mm_struct *mm = current->mm;
	unsigned long p = arch_align_stack(b->arg_pos);
	unsigned long plen = sizeof(elf_platform);
	p -= plen;
	unsigned long u_platform = p;
	if (copy_to_user((void __user *)u_platform, elf_platform, plen))
		return -EFAULT;
	u8 random[16];
	get_random_bytes(random, sizeof(random));
	p -= sizeof(random);
	unsigned long u_rand = p;
	if (copy_to_user((void __user *)u_rand, random, sizeof(random)))
		return -EFAULT;

	unsigned long *aux = mm->saved_aux;
	unsigned int n = 0;
	auto add = [&](u32 type, unsigned long val) {
		aux[n++] = type;
		aux[n++] = val;
	};
	const cred *c = current_cred();
	if (mm->vdso) {
		add(AT_SYSINFO, mm->vdso + (unsigned long)vdso_sysinfo_offset());
		add(AT_SYSINFO_EHDR, mm->vdso);
	}
	add(AT_MINSIGSTKSZ, get_sigframe_size());
	add(AT_HWCAP, boot_cpu_data.caps[0]);
	add(AT_PAGESZ, PAGE_SIZE);
	add(AT_CLKTCK, 100);
	add(AT_PHDR, img.phdr_addr);
	add(AT_PHENT, sizeof(elf32_phdr));
	add(AT_PHNUM, exec->e_phnum);
	add(AT_BASE, interp_load_addr);
	add(AT_FLAGS, (b->interp_flag_bits & BPRM_PRESERVE_ARGV0) ? 1 : 0);
	add(AT_ENTRY, exec->e_entry + img.load_bias);
	add(AT_UID, from_kuid_munged(c->user_namespace, c->real_uid));
	add(AT_EUID, from_kuid_munged(c->user_namespace, c->effective_uid));
	add(AT_GID, from_kgid_munged(c->user_namespace, c->real_gid));
	add(AT_EGID, from_kgid_munged(c->user_namespace, c->effective_gid));
	add(AT_SECURE, (b->flags & BPRM_SECURE_MODE) ? 1 : 0);
	add(AT_RANDOM, u_rand);
	add(AT_HWCAP2, 0);
	add(AT_EXECFN, b->exec_pos);
	add(AT_PLATFORM, u_platform);
	if (b->flags & BPRM_PASS_EXEC_FD)
		add(AT_EXECFD, (unsigned long)b->exec_fd);
	add(AT_NULL, 0);
	for (unsigned int i = n; i < ARRAY_SIZE(mm->saved_aux); i++)
		aux[i] = 0;

	unsigned long items = (unsigned long)(b->arg_count + 1) + (unsigned long)(b->env_count + 1) + 1;
	unsigned long sp = (p - n * sizeof(unsigned long) - items * sizeof(unsigned long)) & ~15ul;
	b->arg_pos = sp;

	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	vm_area_struct *vma = find_extend_vma_locked(mm, sp);
	up_write(&mm->mmap_lock);
	if (!vma)
		return -EFAULT;

	u32 __user *w = (u32 __user *)sp;
	if (put_user((u32)b->arg_count, w++))
		return -EFAULT;
	unsigned long s = mm->args_start;
	auto put_ptrs = [&](int count) -> int {
		for (int i = 0; i < count; i++) {
			if (put_user((u32)s, w++))
				return -EFAULT;
			long len = strnlen_user((const char __user *)s, MAX_ARG_STRLEN);
			if (!len || (unsigned long)len > MAX_ARG_STRLEN)
				return -EINVAL;
			s += (unsigned long)len;
		}
		if (put_user(0u, w++))
			return -EFAULT;
		return 0;
	};
	int err = put_ptrs(b->arg_count);
	if (err)
		return err;
	mm->args_end = mm->envs_start = s;
	err = put_ptrs(b->env_count);
	if (err)
		return err;
	mm->envs_end = s;
	if (copy_to_user(w, aux, n * sizeof(unsigned long)))
		return -EFAULT;
	return 0;
}

// Maps the program interpreter; its entry point, or an error value.
unsigned long load_elf_interp(const elf32_hdr *eh, file *f, const elf32_phdr *phdrs, unsigned long exec_bias,
			      unsigned long *load_addr_out)
{
	if ((eh->e_type != ET_EXEC && eh->e_type != ET_DYN) || !elf_check_arch(eh) || !f->ops || !f->ops->mmap)
		return (unsigned long)-EPERM;
	unsigned long total = total_mapping_size(phdrs, eh->e_phnum);
	if (!total)
		return (unsigned long)-EINVAL;
	unsigned long load_addr = 0;
	bool first = true;
	for (int i = 0; i < eh->e_phnum; i++) {
		const elf32_phdr *ph = &phdrs[i];
		if (ph->p_type != PT_LOAD)
			continue;
		if (ph->p_vaddr >= TASK_SIZE_MAX || ph->p_filesz > ph->p_memsz || ph->p_memsz > TASK_SIZE_MAX ||
		    TASK_SIZE_MAX - ph->p_memsz < ph->p_vaddr)
			return (unsigned long)-ENOMEM;
		unsigned long flags = MAP_PRIVATE;
		if (eh->e_type == ET_EXEC || !first)
			flags |= MAP_FIXED;
		unsigned long addr = load_addr + ph->p_vaddr;
		if (first && eh->e_type == ET_DYN && exec_bias)
			addr = 0;
		unsigned long map = elf_load(f, addr, ph, make_prot(ph->p_flags), flags, first ? total : 0);
		if (map >= TASK_SIZE_MAX)
			return IS_ERR_VALUE(map) ? map : (unsigned long)-EINVAL;
		if (first && eh->e_type == ET_DYN)
			load_addr = map - (ph->p_vaddr & PAGE_MASK);
		first = false;
	}
	*load_addr_out = load_addr;
	unsigned long entry = load_addr + eh->e_entry;
	return entry >= TASK_SIZE_MAX ? (unsigned long)-EINVAL : entry;
}

int load_elf_binary(bprm *b)
{
	const elf32_hdr *eh = (const elf32_hdr *)b->header_buf;
	if (!elf_header_ok(eh) || (eh->e_type != ET_EXEC && eh->e_type != ET_DYN) || !elf_check_arch(eh))
		return -ENOEXEC;
	if (!b->exec_file->ops || !b->exec_file->ops->mmap)
		return -ENOEXEC;
	elf32_hdr exec = *eh;
	elf32_phdr *phdrs = load_elf_phdrs(&exec, b->exec_file);
	if (!phdrs)
		return -ENOEXEC;
	int retval = 0;
	int exstack = EXSTACK_DEFAULT;
	elf_image img{};
	img.start_code = ~0ul;
	bool first = true;
	unsigned long e_entry;
	file *interp = nullptr;
	elf32_hdr interp_eh;
	elf32_phdr *interp_phdrs = nullptr;
	unsigned long interp_load_addr = 0;
	for (int i = 0; i < exec.e_phnum; i++) {
		const elf32_phdr *ph = &phdrs[i];
		if (ph->p_type != PT_INTERP || interp)
			continue;
		if (ph->p_filesz < 2 || ph->p_filesz > PATH_MAX_INTERP) {
			retval = -ENOEXEC;
			goto out;
		}
		char *path = (char *)kmalloc(ph->p_filesz, GFP_KERNEL);
		if (!path) {
			retval = -ENOMEM;
			goto out;
		}
		loff_t pos = ph->p_offset;
		ssize_t got = kernel_read(b->exec_file, path, ph->p_filesz, &pos);
		if (got != (ssize_t)ph->p_filesz || path[ph->p_filesz - 1]) {
			retval = got < 0 ? (int)got : got != (ssize_t)ph->p_filesz ? -EIO : -ENOEXEC;
			kfree(path);
			goto out;
		}
		interp = open_exec(path);
		kfree(path);
		if (IS_ERR(interp)) {
			retval = (int)PTR_ERR(interp);
			interp = nullptr;
			goto out;
		}
		would_dump(b, interp);
		pos = 0;
		if (kernel_read(interp, &interp_eh, sizeof(interp_eh), &pos) != (ssize_t)sizeof(interp_eh)) {
			retval = -EIO;
			goto out;
		}
	}
	for (int i = 0; i < exec.e_phnum; i++)
		if (phdrs[i].p_type == PT_GNU_STACK)
			exstack = (phdrs[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;
	if (interp) {
		if (!elf_header_ok(&interp_eh) || !elf_check_arch(&interp_eh) ||
		    !(interp_phdrs = load_elf_phdrs(&interp_eh, interp))) {
			retval = -ELIBBAD;
			goto out;
		}
	}

	retval = begin_new_exec(b);
	if (retval)
		goto out;
	// A program that does not say whether its stack may execute is an
	// old one, which expects readable memory to be executable.
	if (exstack == EXSTACK_DEFAULT)
		current->personality |= READ_IMPLIES_EXEC;
	if (!(current->personality & ADDR_NO_RANDOMIZE) && READ_ONCE(randomize_va_space))
		current->flags |= PF_RANDOMIZE;
	setup_new_exec(b);
	retval = setup_arg_pages(b, randomize_stack_top(TASK_SIZE_MAX), exstack);
	if (retval)
		goto out;

	for (int i = 0; i < exec.e_phnum; i++) {
		const elf32_phdr *ph = &phdrs[i];
		if (ph->p_type != PT_LOAD)
			continue;
		if (ph->p_vaddr >= TASK_SIZE_MAX || ph->p_filesz > ph->p_memsz || ph->p_memsz > TASK_SIZE_MAX ||
		    TASK_SIZE_MAX - ph->p_memsz < ph->p_vaddr) {
			retval = -EINVAL;
			goto out;
		}
		unsigned long prot = make_prot(ph->p_flags);
		unsigned long flags = MAP_PRIVATE;
		unsigned long total = 0;
		unsigned long addr = img.load_bias + ph->p_vaddr;
		if (first) {
			if (exec.e_type == ET_EXEC) {
				flags |= MAP_FIXED_NOCLOBBER;
			} else {
				total = total_mapping_size(phdrs, exec.e_phnum);
				if (!total) {
					retval = -EINVAL;
					goto out;
				}
				if (interp) {
					// A position-independent executable run by its
					// interpreter goes at the usual base.
					unsigned long base = ELF_ET_DYN_BASE;
					if (current->flags & PF_RANDOMIZE)
						base += arch_mmap_rnd();
					img.load_bias = (base - ph->p_vaddr) & PAGE_MASK;
					flags |= MAP_FIXED_NOCLOBBER;
					addr = img.load_bias + ph->p_vaddr;
				} else {
					addr = 0;
				}
			}
		} else {
			flags |= MAP_FIXED;
		}
		unsigned long map = elf_load(b->exec_file, addr, ph, prot, flags, total);
		if (map >= TASK_SIZE_MAX) {
			retval = IS_ERR_VALUE(map) ? (int)(long)map : -EINVAL;
			goto out;
		}
		if (first && exec.e_type == ET_DYN)
			img.load_bias = map - (ph->p_vaddr & PAGE_MASK);
		first = false;
		if (ph->p_offset <= exec.e_phoff && exec.e_phoff < ph->p_offset + ph->p_filesz)
			img.phdr_addr = exec.e_phoff - ph->p_offset + ph->p_vaddr;
		unsigned long k = ph->p_vaddr;
		if ((ph->p_flags & PF_X) && k < img.start_code)
			img.start_code = k;
		if (img.start_data < k)
			img.start_data = k;
		k = ph->p_vaddr + ph->p_filesz;
		if ((ph->p_flags & PF_X) && img.end_code < k)
			img.end_code = k;
		if (img.end_data < k)
			img.end_data = k;
		k = ph->p_vaddr + ph->p_memsz;
		if (k > img.elf_brk)
			img.elf_brk = k;
	}
	if (img.start_code == ~0ul)
		img.start_code = 0;
	img.phdr_addr += img.load_bias;
	img.start_code += img.load_bias;
	img.end_code += img.load_bias;
	img.start_data += img.load_bias;
	img.end_data += img.load_bias;
	img.elf_brk += img.load_bias;
	if (interp) {
		unsigned long entry = load_elf_interp(&interp_eh, interp, interp_phdrs, img.load_bias, &interp_load_addr);
		if (entry >= TASK_SIZE_MAX) {
			retval = IS_ERR_VALUE(entry) ? (int)(long)entry : -EINVAL;
			goto out;
		}
		e_entry = entry;
		allow_write_access(interp);
		fput(interp);
		interp = nullptr;
	} else {
		e_entry = exec.e_entry + img.load_bias;
		if (e_entry >= TASK_SIZE_MAX) {
			retval = -EINVAL;
			goto out;
		}
	}

	set_binfmt(&elf_format);
	retval = arch_setup_additional_pages(b, interp_phdrs != nullptr);
	if (retval)
		goto out;
	retval = create_elf_tables(b, &exec, img, interp_load_addr);
	if (retval)
		goto out;
	{
		mm_struct *mm = current->mm;
		mm->code_start = img.start_code;
		mm->code_end = img.end_code;
		mm->data_start = img.start_data;
		mm->data_end = img.end_data;
		mm->stack_start = b->arg_pos;
		if (exec.e_type == ET_DYN && !interp_load_addr && !interp_phdrs)
			mm->heap_start = mm->heap_end = ELF_DYN_NO_INTERP_BRK;
		else
			mm->heap_start = mm->heap_end = PAGE_ALIGN(img.elf_brk);
	}
	{
		entry_register_frame *regs = current_pt_regs();
		regs->bx = regs->cx = regs->dx = regs->si = regs->di = regs->bp = regs->ax = 0;
		finalize_exec(b);
		start_thread(regs, e_entry, b->arg_pos);
	}
out:
	if (interp) {
		allow_write_access(interp);
		fput(interp);
	}
	kfree(interp_phdrs);
	kfree(phdrs);
	return retval;
}

int __init init_elf_binfmt(void)
{
	register_binfmt(&elf_format);
	return 0;
}
fs_initcall(init_elf_binfmt);

} // namespace

binfmt_handler elf_format = {
	.link = LIST_HEAD_INIT(elf_format.link),
	.owner = nullptr,
	.load_image = load_elf_binary,
	.load_library = nullptr,
	.dump_core = nullptr,
	.min_core_limit = 4096,
};
