// Message storage shared by System V and POSIX message queues: a message
// is kept in page-sized pieces so that large texts need no contiguous
// allocation.
#include <omvek/ipc.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/uaccess.h>

struct sysv_message_segment {
	sysv_message_segment *next;
	// the text follows
};
static_assert(sizeof(sysv_message_segment) == 4);

static constexpr size_t DATALEN_MSG = 4096 - sizeof(sysv_message);
static constexpr size_t DATALEN_SEG = 4096 - sizeof(sysv_message_segment);
static_assert(DATALEN_MSG == 4072 && DATALEN_SEG == 4092);

static sysv_message *alloc_msg(size_t len)
{
	size_t alen = min(len, DATALEN_MSG);
	sysv_message *msg = (sysv_message *)kmalloc(sizeof(*msg) + alen, GFP_KERNEL_ACCOUNT);
	if (!msg)
		return nullptr;
	msg->next = nullptr;
	msg->unused = nullptr;
	len -= alen;
	sysv_message_segment **pseg = &msg->next;
	while (len > 0) {
		cond_resched();
		alen = min(len, DATALEN_SEG);
		sysv_message_segment *seg =
			(sysv_message_segment *)kmalloc(sizeof(*seg) + alen, GFP_KERNEL_ACCOUNT);
		if (!seg) {
			free_msg(msg);
			return nullptr;
		}
		*pseg = seg;
		seg->next = nullptr;
		pseg = &seg->next;
		len -= alen;
	}
	return msg;
}

sysv_message *load_msg(const void __user *src, size_t len)
{
	sysv_message *msg = alloc_msg(len);
	if (!msg)
		return (sysv_message *)ERR_PTR(-ENOMEM);
	size_t alen = min(len, DATALEN_MSG);
	if (copy_from_user(msg + 1, src, alen))
		goto out_err;
	for (sysv_message_segment *seg = msg->next; seg; seg = seg->next) {
		len -= alen;
		src = (const char __user *)src + alen;
		alen = min(len, DATALEN_SEG);
		if (copy_from_user(seg + 1, src, alen))
			goto out_err;
	}
	return msg;
out_err:
	free_msg(msg);
	return (sysv_message *)ERR_PTR(-EFAULT);
}

int store_msg(void __user *dest, sysv_message *msg, size_t len)
{
	size_t alen = min(len, DATALEN_MSG);
	if (copy_to_user(dest, msg + 1, alen))
		return -1;
	for (sysv_message_segment *seg = msg->next; seg; seg = seg->next) {
		len -= alen;
		dest = (char __user *)dest + alen;
		alen = min(len, DATALEN_SEG);
		if (alen == 0)
			break;
		if (copy_to_user(dest, seg + 1, alen))
			return -1;
	}
	return 0;
}

void free_msg(sysv_message *msg)
{
	sysv_message_segment *seg = msg->next;
	kfree(msg);
	while (seg) {
		sysv_message_segment *tmp = seg->next;
		cond_resched();
		kfree(seg);
		seg = tmp;
	}
}
