// /proc/kcore: the running kernel's memory as a 32-bit ELF core file, for
// debuggers. File offset data_offset + (address - PAGE_OFFSET) holds the
// byte at that kernel address; the regions say which addresses exist.
#include "internal.h"

#include <omvek/capability.h>
#include <omvek/crash_core.h>
#include <omvek/elf.h>
#include <omvek/init.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/uio.h>
#include <omvek/vmalloc.h>
#include <asm/switch_to.h>

namespace {

enum kcore_type { KCORE_TEXT, KCORE_VMALLOC, KCORE_RAM, KCORE_VMEMMAP, KCORE_USER };

struct kcore_region {
	list_head list;
	unsigned long addr;
	size_t size;
	int type;
};

// Guards kclist_head and kcore_ram_stale; readers hold it for a whole read.
DECLARE_RWSEM(kclist_lock);
LIST_HEAD(kclist_head);
bool kcore_ram_stale = true;
proc_dir_entry *proc_root_kcore;
kcore_region kcore_vmalloc;

constexpr u32 NT_PRSTATUS = 1, NT_PRPSINFO = 3, NT_TASKSTRUCT = 4, NT_VMCOREINFO = 0;
constexpr size_t PRSTATUS_SIZE = 144;

// The process-information note of a 32-bit core.
struct elf_prpsinfo {
	char pr_state, pr_sname, pr_zomb, pr_nice;
	u32 pr_flag;
	u16 pr_uid, pr_gid;
	s32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
	char pr_fname[16];
	char pr_psargs[80];
};
static_assert(sizeof(elf_prpsinfo) == 124 && offsetof(elf_prpsinfo, pr_fname) == 28);

size_t round4(size_t n) { return (n + 3) & ~size_t(3); }

size_t note_size(const char *name, size_t desc)
{
	return sizeof(elf_note_header) + round4(strlen(name) + 1) + round4(desc);
}

// The layout of the file for the current region list; kclist_lock held.
struct kcore_layout {
	unsigned int nphdr;
	size_t phdrs_len, notes_len, data_offset;
	loff_t size;
};

kcore_layout get_kcore_size()
{
	kcore_layout l = {};
	unsigned long end = 0;
	kcore_region *m;
	l.nphdr = 1;
	list_for_each_entry(m, &kclist_head, list) {
		l.nphdr++;
		end = end > m->addr - PAGE_OFFSET + m->size ? end : m->addr - PAGE_OFFSET + m->size;
	}
	l.phdrs_len = l.nphdr * sizeof(elf32_phdr);
	l.notes_len = note_size("CORE", PRSTATUS_SIZE) + note_size("CORE", sizeof(elf_prpsinfo)) +
		      note_size("CORE", arch_task_struct_size) +
		      note_size("VMCOREINFO", vmcoreinfo_size);
	l.data_offset = (sizeof(elf32_hdr) + l.phdrs_len + l.notes_len + PAGE_SIZE - 1) & PAGE_MASK;
	l.size = (loff_t)l.data_offset + (loff_t)end;
	return l;
}

void append_kcore_note(char *notes, size_t *i, const char *name, u32 type, const void *desc,
		       size_t descsz)
{
	elf_note_header *h = (elf_note_header *)(notes + *i);
	h->n_namesz = (u32)strlen(name) + 1;
	h->n_descsz = (u32)descsz;
	h->n_type = type;
	*i += sizeof(*h);
	memcpy(notes + *i, name, h->n_namesz);
	*i = round4(*i + h->n_namesz);
	memcpy(notes + *i, desc, descsz);
	*i = round4(*i + descsz);
}

// The ELF header, program headers and notes in one zeroed buffer.
char *build_kcore_headers(const kcore_layout &l)
{
	size_t len = sizeof(elf32_hdr) + l.phdrs_len + l.notes_len;
	char *buf = (char *)kvzalloc(len, GFP_KERNEL);
	if (!buf)
		return nullptr;
	elf32_hdr *eh = (elf32_hdr *)buf;
	static const u8 ident[] = {0x7f, 'E', 'L', 'F', ELFCLASS32, 1 /* little-endian */, 1};
	memcpy(eh->e_ident, ident, sizeof(ident));
	eh->e_type = 4; // core
	eh->e_machine = 3;
	eh->e_version = 1;
	eh->e_phoff = sizeof(elf32_hdr);
	eh->e_ehsize = sizeof(elf32_hdr);
	eh->e_phentsize = sizeof(elf32_phdr);
	eh->e_phnum = (u16)l.nphdr;

	elf32_phdr *ph = (elf32_phdr *)(buf + sizeof(elf32_hdr));
	ph->p_type = PT_NOTE;
	ph->p_offset = (u32)(sizeof(elf32_hdr) + l.phdrs_len);
	ph->p_filesz = (u32)l.notes_len;
	kcore_region *m;
	list_for_each_entry(m, &kclist_head, list) {
		ph++;
		ph->p_type = PT_LOAD;
		ph->p_flags = 7;
		ph->p_offset = (u32)(l.data_offset + (m->addr - PAGE_OFFSET));
		ph->p_vaddr = (u32)m->addr;
		ph->p_paddr = (m->type == KCORE_RAM || m->type == KCORE_TEXT) ? (u32)(m->addr - PAGE_OFFSET)
									      : ~0u;
		ph->p_filesz = ph->p_memsz = (u32)m->size;
		ph->p_align = PAGE_SIZE;
	}

	char *notes = buf + sizeof(elf32_hdr) + l.phdrs_len;
	size_t i = 0;
	static const char prstatus[PRSTATUS_SIZE] = {};
	append_kcore_note(notes, &i, "CORE", NT_PRSTATUS, prstatus, sizeof(prstatus));
	elf_prpsinfo prpsinfo = {};
	prpsinfo.pr_sname = 'R';
	strscpy(prpsinfo.pr_fname, "kernbody", sizeof(prpsinfo.pr_fname));
	strscpy(prpsinfo.pr_psargs, saved_command_line, sizeof(prpsinfo.pr_psargs));
	append_kcore_note(notes, &i, "CORE", NT_PRPSINFO, &prpsinfo, sizeof(prpsinfo));
	append_kcore_note(notes, &i, "CORE", NT_TASKSTRUCT, current, arch_task_struct_size);
	append_kcore_note(notes, &i, "VMCOREINFO", NT_VMCOREINFO, vmcoreinfo_data,
			  l.notes_len - i - note_size("VMCOREINFO", 0));
	return buf;
}

// Replaces the RAM regions by one covering the direct mapping; the file
// size follows. Takes kclist_lock for writing.
void kcore_update_ram()
{
	down_write(&kclist_lock);
	if (!kcore_ram_stale) {
		up_write(&kclist_lock);
		return;
	}
	kcore_ram_stale = false;
	kcore_region *ram = (kcore_region *)kmalloc(sizeof(*ram), GFP_KERNEL);
	if (!ram) {
		kcore_ram_stale = true;
		up_write(&kclist_lock);
		return;
	}
	ram->addr = PAGE_OFFSET;
	ram->size = max_low_pfn << PAGE_SHIFT;
	ram->type = KCORE_RAM;
	LIST_HEAD(garbage);
	kcore_region *m, *tmp;
	list_for_each_entry_safe(m, tmp, &kclist_head, list)
		if (m->type == KCORE_RAM || m->type == KCORE_VMEMMAP)
			list_move(&m->list, &garbage);
	list_add_tail(&ram->list, &kclist_head);
	proc_root_kcore->size = get_kcore_size().size;
	up_write(&kclist_lock);
	list_for_each_entry_safe(m, tmp, &garbage, list)
		kfree(m);
}

int open_kcore(inode *ino, file *f)
{
	if (!capable(CAP_SYS_RAWIO))
		return -EPERM;
	f->private_data = kmalloc(PAGE_SIZE, GFP_KERNEL);
	if (!f->private_data)
		return -ENOMEM;
	kcore_update_ram();
	if (i_size_read(ino) != proc_root_kcore->size) {
		inode_lock(ino);
		i_size_write(ino, proc_root_kcore->size);
		inode_unlock(ino);
	}
	return 0;
}

int release_kcore(inode *, file *f)
{
	kfree(f->private_data);
	return 0;
}

// Whether the direct-mapped page at addr may be shown at all.
bool kcore_ram_readable(unsigned long addr)
{
	unsigned long pfn = __pa(addr) >> PAGE_SHIFT;
	if (!pfn_valid(pfn))
		return false;
	return !PageOffline(pfn_to_page(pfn));
}

ssize_t read_kcore_iter(kiocb *iocb, iov_iter *iter)
{
	char *bounce = (char *)iocb->req_file->private_data;
	loff_t fpos = iocb->req_pos;
	size_t buflen = iov_iter_count(iter), orig = buflen;
	ssize_t ret = 0;
	down_read(&kclist_lock);
	kcore_layout l = get_kcore_size();
	size_t header_len = sizeof(elf32_hdr) + l.phdrs_len + l.notes_len;
	// Nothing lies past the last region.
	if (fpos >= l.size)
		buflen = 0;
	else if ((loff_t)buflen > l.size - fpos)
		buflen = (size_t)(l.size - fpos);
	orig = buflen;

	if (buflen && (size_t)fpos < header_len) {
		char *hdr = build_kcore_headers(l);
		if (!hdr) {
			ret = -ENOMEM;
			goto out;
		}
		size_t tsz = header_len - (size_t)fpos < buflen ? header_len - (size_t)fpos : buflen;
		size_t done = copy_to_iter(hdr + fpos, tsz, iter);
		kvfree(hdr);
		if (done != tsz) {
			ret = -EFAULT;
			goto out;
		}
		buflen -= tsz;
		fpos += (loff_t)tsz;
	}
	// Between the notes and the data: padding.
	if (buflen && (size_t)fpos < l.data_offset) {
		size_t tsz = l.data_offset - (size_t)fpos < buflen ? l.data_offset - (size_t)fpos : buflen;
		if (iov_iter_zero(tsz, iter) != tsz) {
			ret = -EFAULT;
			goto out;
		}
		buflen -= tsz;
		fpos += (loff_t)tsz;
	}
	{
		kcore_region *m = nullptr;
		unsigned long pieces = 0;
		while (buflen) {
			unsigned long start = (unsigned long)(fpos - (loff_t)l.data_offset) + PAGE_OFFSET;
			size_t tsz = PAGE_SIZE - (start & ~PAGE_MASK);
			tsz = tsz < buflen ? tsz : buflen;
			if (++pieces % 1024 == 0) {
				up_read(&kclist_lock);
				cond_resched();
				down_read(&kclist_lock);
				m = nullptr; // the list may have changed meanwhile
			}
			if (!m || start < m->addr || start >= m->addr + m->size) {
				kcore_region *pos;
				m = nullptr;
				list_for_each_entry(pos, &kclist_head, list)
					if (start >= pos->addr && start < pos->addr + pos->size) {
						m = pos;
						break;
					}
			}
			bool zero = !m;
			if (m) {
				switch (m->type) {
				case KCORE_RAM:
					zero = !kcore_ram_readable(start);
					break;
				case KCORE_VMALLOC:
					// Only pages of RAM: device registers mapped
					// there could change state when read.
					zero = !vmalloc_to_page((const void *)start);
					break;
				case KCORE_TEXT:
				case KCORE_VMEMMAP:
				case KCORE_USER:
					break;
				default:
					pr_warn_once("Unhandled KCORE type: %d\n", m->type);
					zero = true;
				}
			}
			// Unmapped holes (between virtual allocations, say) read as
			// zeros rather than faulting.
			if (!zero && copy_from_kernel_nofault(bounce, (const void *)start, tsz))
				zero = true;
			size_t done = zero ? iov_iter_zero(tsz, iter) : copy_to_iter(bounce, tsz, iter);
			if (done != tsz) {
				ret = -EFAULT;
				goto out;
			}
			buflen -= tsz;
			fpos += (loff_t)tsz;
		}
	}
out:
	up_read(&kclist_lock);
	if (ret)
		return ret;
	iocb->req_pos = fpos;
	return (ssize_t)(orig - buflen);
}

const proc_ops_table kcore_proc_ops = {
	.open = open_kcore,
	.read_iter = read_kcore_iter,
	.lseek = default_llseek,
	.release = release_kcore,
};

int __init proc_kcore_init(void)
{
	proc_root_kcore = proc_create("kcore", 0400, nullptr, &kcore_proc_ops);
	if (!proc_root_kcore) {
		pr_err("couldn't create /proc/kcore\n");
		return 0;
	}
	kcore_vmalloc.addr = VMALLOC_START;
	kcore_vmalloc.size = VMALLOC_END - VMALLOC_START;
	kcore_vmalloc.type = KCORE_VMALLOC;
	down_write(&kclist_lock);
	list_add_tail(&kcore_vmalloc.list, &kclist_head);
	up_write(&kclist_lock);
	kcore_update_ram();
	return 0;
}
fs_initcall(proc_kcore_init);

} // namespace
