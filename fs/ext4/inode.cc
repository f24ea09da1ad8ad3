// The in-memory ext4 inode and its delayed-allocation reservations.
#include "ext4.h"

#include <omvek/bug.h>
#include <omvek/printk.h>

void ext4_da_release_space(inode *inode, int to_free)
{
	if (!to_free)
		return;
	ext4_incore_inode *ei = EXT4_I(inode);
	ext4_sb_info *sbi = EXT4_SB(inode->sb);

	spin_lock(&ei->i_block_reservation_lock);
	if (to_free > (int)ei->i_reserved_data_blocks) {
		// More than was reserved: the accounting went wrong somewhere;
		// give back what there is rather than go negative.
		ext4_msg(inode->sb, KERN_WARNING,
			 "ext4_da_release_space: ino %lu, to_free %d with only %d reserved data blocks", inode->ino,
			 to_free, (int)ei->i_reserved_data_blocks);
		WARN_ON(1);
		to_free = ei->i_reserved_data_blocks;
	}
	ei->i_reserved_data_blocks -= to_free;
	percpu_counter_sub(&sbi->s_dirtyclusters_counter, to_free);
	spin_unlock(&ei->i_block_reservation_lock);
}
