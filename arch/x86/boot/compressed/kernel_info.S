/* Kernel-information block that the setup header's kernel_info_offset names. */
#include <omvek/bootparam.h>

	.section .rodata.kernel_info, "a"
	.balign 4
	.globl kernel_info
	.hidden kernel_info
kernel_info:
	.long	KERNEL_INFO_MAGIC
	.long	kernel_info_end - kernel_info	/* size of this block */
	.long	kernel_info_end - kernel_info	/* size with variable data */
	.long	SETUP_TYPE_MAX			/* highest setup-data type accepted */
kernel_info_end:
