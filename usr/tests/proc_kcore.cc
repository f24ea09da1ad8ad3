// /proc/kcore: an ELF core of the kernel's memory. Its headers describe the
// regions, its notes the kernel, and its data the bytes at each kernel
// address; only a holder of CAP_SYS_RAWIO may open it, root or not.
#include "../lib/procfs.h"

namespace {

struct cap_header {
	u32 version;
	int pid;
};
struct cap_data {
	u32 effective, permitted, inheritable;
};
using u16 = unsigned short;
constexpr int CAP_SYS_RAWIO = 17;
constexpr u32 KERNEL_BASE = 0xC0000000u;

struct elf32_hdr {
	u8 e_ident[16];
	u16 e_type, e_machine;
	u32 e_version, e_entry, e_phoff, e_shoff, e_flags;
	u16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(elf32_hdr) == 52);
struct elf32_phdr {
	u32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(elf32_phdr) == 32);
struct note_header {
	u32 namesz, descsz, type;
};

char notes[16384];
char page[4096];

u32 round4(u32 n) { return (n + 3) & ~3u; }

// The number after key in the crash-information text (hexadecimal for
// SYMBOL lines, decimal otherwise), or ~0u.
u32 info_value(const char *info, u32 size, const char *key)
{
	ulong m = u_strlen(key);
	for (u32 i = 0; i + m < size; i++) {
		if ((i && info[i - 1] != '\n') || !u_same(info + i, key, m))
			continue;
		u32 base = key[0] == 'S' ? 16 : 10, v = 0;
		for (i += (u32)m; i < size && info[i] != '\n'; i++)
			v = v * base + (u32)(info[i] <= '9' ? info[i] - '0' : info[i] - 'a' + 10);
		return v;
	}
	return ~0u;
}

u32 read_word(long fd, u32 data_offset, u32 addr)
{
	u32 v = 0;
	CHECK_EQ(u_pread(fd, &v, 4, (u64)data_offset + (addr - KERNEL_BASE)), 4);
	return v;
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(proc_mount("/proc", nullptr), 0);
	stat64 st;
	CHECK_EQ(u_stat64("/proc/kcore", &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFREG | 0400));
	long fd = u_open("/proc/kcore", O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(u_stat64("/proc/kcore", &st), 0);

	elf32_hdr eh;
	CHECK_EQ(u_pread(fd, &eh, sizeof(eh), 0), (long)sizeof(eh));
	static const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
	CHECK_EQ(u_same(eh.e_ident, ident, sizeof(ident)), true);
	CHECK_EQ(eh.e_type, 4);
	CHECK_EQ(eh.e_machine, 3);
	CHECK_EQ(eh.e_phoff, 52u);
	CHECK_EQ(eh.e_phentsize, 32);
	// The notes, the virtual-allocation area and RAM.
	CHECK_EQ(eh.e_phnum, 3);

	elf32_phdr ph[3];
	CHECK_EQ(u_pread(fd, ph, sizeof(ph), 52), (long)sizeof(ph));
	CHECK_EQ(ph[0].p_type, 4u);
	CHECK_EQ(ph[0].p_offset, 52u + sizeof(ph));
	u32 data_offset = (52 + (u32)sizeof(ph) + ph[0].p_filesz + 4095) & ~4095u;
	const elf32_phdr *ram = nullptr, *vmalloc = nullptr;
	for (int i = 1; i < 3; i++) {
		CHECK_EQ(ph[i].p_type, 1u);
		CHECK_EQ(ph[i].p_flags, 7u);
		CHECK_EQ(ph[i].p_filesz, ph[i].p_memsz);
		CHECK_EQ(ph[i].p_offset, data_offset + (ph[i].p_vaddr - KERNEL_BASE));
		(ph[i].p_vaddr == KERNEL_BASE ? ram : vmalloc) = &ph[i];
	}
	CHECK_EQ(ram && vmalloc, true);
	if (!ram || !vmalloc)
		return failures;
	CHECK_EQ(ram->p_paddr, 0u);
	CHECK_EQ(vmalloc->p_paddr, ~0u);
	CHECK_EQ(st.size, (long long)data_offset + (vmalloc->p_vaddr - KERNEL_BASE) + vmalloc->p_memsz);

	// The notes: status, process information, the reader's task record and
	// the crash information.
	CHECK_EQ(ph[0].p_filesz <= sizeof(notes), true);
	CHECK_EQ(u_pread(fd, notes, ph[0].p_filesz, ph[0].p_offset), (long)ph[0].p_filesz);
	struct expected_note {
		const char *name;
		u32 type, descsz; // 0: any size
	};
	const expected_note want[] = {{"CORE", 1, 144}, {"CORE", 3, 124}, {"CORE", 4, 0}, {"VMCOREINFO", 0, 0}};
	u32 at = 0;
	const char *info = nullptr;
	u32 info_size = 0;
	for (const expected_note &w : want) {
		note_header *h = (note_header *)(notes + at);
		CHECK_EQ(h->namesz, (u32)u_strlen(w.name) + 1);
		CHECK_EQ(u_same(notes + at + 12, w.name, h->namesz), true);
		CHECK_EQ(h->type, w.type);
		if (w.descsz)
			CHECK_EQ(h->descsz, w.descsz);
		const char *desc = notes + at + 12 + round4(h->namesz);
		if (w.type == 3) {
			CHECK_EQ(desc[1], 'R');
			CHECK_EQ(u_same(desc + 28, "kernbody", 9), true);
			char cmdline[80];
			long n = u_read_file("/proc/cmdline", cmdline, sizeof(cmdline));
			CHECK_EQ(n > 8 && u_same(desc + 44, cmdline, 8), true);
		}
		if (w.type == 0)
			info = desc, info_size = h->descsz;
		at += 12 + round4(h->namesz) + round4(h->descsz);
	}
	CHECK_EQ(at, ph[0].p_filesz);

	// The data: follow the log's ring buffer from the address the crash
	// information gives to its descriptor ring's size, a small bit count.
	CHECK_EQ(info != nullptr, true);
	if (info) {
		u32 prb = info_value(info, info_size, "SYMBOL(prb)=");
		u32 ring = info_value(info, info_size, "OFFSET(printk_ringbuffer.desc_ring)=");
		u32 bits = info_value(info, info_size, "OFFSET(prb_desc_ring.count_bits)=");
		CHECK_EQ(prb >= KERNEL_BASE && ring != ~0u && bits != ~0u, true);
		u32 rb = read_word(fd, data_offset, prb);
		CHECK_EQ(rb >= KERNEL_BASE && rb < ram->p_vaddr + ram->p_memsz, true);
		u32 count_bits = read_word(fd, data_offset, rb + ring + bits);
		CHECK_EQ(count_bits >= 2 && count_bits <= 24, true);
	}
	// Between RAM and the virtual-allocation area lies no region: zeros.
	u64 gap = data_offset + (ram->p_vaddr - KERNEL_BASE) + ram->p_memsz;
	CHECK_EQ(gap < (u64)vmalloc->p_offset, true);
	for (char &c : page)
		c = 1;
	CHECK_EQ(u_pread(fd, page, sizeof(page), gap), (long)sizeof(page));
	bool zeros = true;
	for (char c : page)
		zeros = zeros && c == 0;
	CHECK_EQ(zeros, true);
	// Nothing past the end.
	CHECK_EQ(u_pread(fd, page, sizeof(page), (u64)st.size), 0);
	u_close(fd);

	// Root without CAP_SYS_RAWIO may not open it.
	long pid = fork();
	if (pid == 0) {
		cap_header h = {0x20080522, 0};
		cap_data d[2] = {};
		if (sys_int80(NR_capget, (long)&h, (long)d))
			exit(10);
		d[0].effective &= ~(1u << CAP_SYS_RAWIO);
		if (sys_int80(NR_capset, (long)&h, (long)d))
			exit(11);
		exit(u_open("/proc/kcore", O_RDONLY) == -EPERM ? 0 : 12);
	}
	CHECK_EQ(wait_for(pid), exited_with(0));
	CHECK_EQ(proc_umount("/proc"), 0);
	return failures;
}
