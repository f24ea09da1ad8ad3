// Thread-local-storage descriptors: the three GDT entries (6-8) that each
// task may fill with data segments of its own, through set_thread_area,
// clone's TLS argument and the TLS register set of ptrace.
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <asm/desc.h>
#include <asm/tls.h>

namespace {

constexpr unsigned int DESC_FLAG_BITS = 0x7f; // bit 7 and above are ignored

// A record that asks for no segment: base and limit 0 and the flags either
// "read/execute only, not present" (empty) or nothing at all (zero).
bool tls_desc_clears(const user_desc *info)
{
	unsigned int flags = user_desc_flags(info) & DESC_FLAG_BITS;

	return !info->base_addr && !info->limit && (flags == USER_DESC_EMPTY_FLAGS || flags == 0);
}

void fill_desc(desc_struct *desc, const user_desc *info)
{
	desc->limit0 = info->limit & 0xffff;
	desc->limit1 = (info->limit >> 16) & 0xf;
	desc->base0 = info->base_addr & 0xffff;
	desc->base1 = (info->base_addr >> 16) & 0xff;
	desc->base2 = info->base_addr >> 24;
	// Accessed, so that the processor never writes the descriptor.
	desc->type = 1 | (info->read_exec_only ^ 1) << 1 | info->contents << 2;
	desc->s = 1;
	desc->dpl = 3;
	desc->p = info->seg_not_present ^ 1;
	desc->avl = info->useable;
	desc->l = 0;
	desc->d = info->seg_32bit;
	desc->g = info->limit_in_pages;
}

// The first slot of p without a descriptor, as a GDT entry.
int get_free_idx(const task_struct *p)
{
	for (int i = 0; i < GDT_ENTRY_TLS_ENTRIES; i++)
		if (desc_empty(&p->thread.tls_array[i]))
			return i + GDT_ENTRY_TLS_MIN;
	return -ESRCH;
}

// The GDT entry a request installs: idx, else the record's entry number,
// else (when allowed) a free slot, which *allocated reports.
int tls_pick_entry(const task_struct *p, int idx, const user_desc *info, int can_allocate, bool *allocated)
{
	*allocated = false;
	if (idx == -1)
		idx = info->entry_number;
	if (idx == -1 && can_allocate) {
		idx = get_free_idx(p);
		if (idx < 0)
			return idx;
		*allocated = true;
	}
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	return idx;
}

void tls_install(task_struct *p, int idx, const user_desc *info)
{
	set_tls_desc(p, idx, info, 1);

	// A GS that holds the changed entry's selector still caches the old
	// descriptor.
	unsigned int sel = idx << 3 | 3;
	if (p == current && read_gs_index() == sel)
		load_gs_index(sel);
}

} // namespace

bool tls_desc_okay(const user_desc *info)
{
	if (tls_desc_clears(info))
		return true;
	// Only present 32-bit data segments (expand-down allowed).
	return info->seg_32bit && info->contents <= 1 && !info->seg_not_present;
}

void set_tls_desc(task_struct *p, int idx, const user_desc *info, int n)
{
	desc_struct *desc = &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN];

	for (; n > 0; n--, info++, desc++) {
		if (tls_desc_clears(info))
			memset(desc, 0, sizeof(*desc));
		else
			fill_desc(desc, info);
	}
	if (p == current)
		load_TLS(&p->thread, smp_processor_id());
}

int set_thread_area_desc(task_struct *p, int idx, user_desc *info, int can_allocate)
{
	bool allocated;

	if (!tls_desc_okay(info))
		return -EINVAL;
	idx = tls_pick_entry(p, idx, info, can_allocate, &allocated);
	if (idx < 0)
		return idx;
	if (allocated)
		info->entry_number = idx;
	tls_install(p, idx, info);
	return 0;
}

int do_set_thread_area(task_struct *p, int idx, user_desc __user *u_info, int can_allocate)
{
	user_desc info;
	bool allocated;

	if (copy_from_user(&info, u_info, sizeof(info)))
		return -EFAULT;
	if (!tls_desc_okay(&info))
		return -EINVAL;
	idx = tls_pick_entry(p, idx, &info, can_allocate, &allocated);
	if (idx < 0)
		return idx;
	if (allocated && copy_to_user(&u_info->entry_number, &idx, sizeof(idx)))
		return -EFAULT;
	tls_install(p, idx, &info);
	return 0;
}

void fill_user_desc(user_desc *info, int idx, const desc_struct *desc)
{
	memset(info, 0, sizeof(*info));
	info->entry_number = idx;
	info->base_addr = get_desc_base(desc);
	info->limit = get_desc_limit(desc);
	info->seg_32bit = desc->d;
	info->contents = desc->type >> 2;
	info->read_exec_only = !(desc->type & 2);
	info->limit_in_pages = desc->g;
	info->seg_not_present = !desc->p;
	info->useable = desc->avl;
}

int do_get_thread_area(task_struct *p, int idx, user_desc __user *u_info)
{
	user_desc info;

	if (idx == -1 && copy_from_user(&idx, &u_info->entry_number, sizeof(idx)))
		return -EFAULT;
	if (idx < GDT_ENTRY_TLS_MIN || idx > GDT_ENTRY_TLS_MAX)
		return -EINVAL;
	fill_user_desc(&info, idx, &p->thread.tls_array[idx - GDT_ENTRY_TLS_MIN]);
	if (copy_to_user(u_info, &info, sizeof(info)))
		return -EFAULT;
	return 0;
}

int regset_tls_active(task_struct *target)
{
	int n = GDT_ENTRY_TLS_ENTRIES;

	while (n > 0 && desc_empty(&target->thread.tls_array[n - 1]))
		n--;
	return n;
}

int regset_tls_get(task_struct *target, unsigned int pos, unsigned int count, user_desc *buf)
{
	constexpr unsigned int size = GDT_ENTRY_TLS_ENTRIES * sizeof(user_desc);

	if (pos >= size || pos % sizeof(user_desc) || count % sizeof(user_desc) || count > size - pos)
		return -EINVAL;
	for (unsigned int i = pos / sizeof(user_desc); i < (pos + count) / sizeof(user_desc); i++, buf++)
		fill_user_desc(buf, GDT_ENTRY_TLS_MIN + i, &target->thread.tls_array[i]);
	return 0;
}

int regset_tls_set(task_struct *target, unsigned int pos, unsigned int count, const void *kbuf,
		   const void __user *ubuf)
{
	constexpr unsigned int size = GDT_ENTRY_TLS_ENTRIES * sizeof(user_desc);
	user_desc infobuf[GDT_ENTRY_TLS_ENTRIES];
	const user_desc *info = (const user_desc *)kbuf;
	unsigned int n = count / sizeof(user_desc);

	if (pos >= size || pos % sizeof(user_desc) || count % sizeof(user_desc) || count > size - pos)
		return -EINVAL;
	if (!kbuf) {
		if (copy_from_user(infobuf, ubuf, count))
			return -EFAULT;
		info = infobuf;
	}
	for (unsigned int i = 0; i < n; i++)
		if (!tls_desc_okay(&info[i]))
			return -EINVAL;
	set_tls_desc(target, GDT_ENTRY_TLS_MIN + pos / sizeof(user_desc), info, n);
	return 0;
}
