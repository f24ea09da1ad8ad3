// The in-memory ext4 inode and its delayed-allocation reservations.
#include "ext4.h"

// stand-in(fs/ext4): the delayed-allocation reservation accounting of
// buffered writes; nothing is reserved yet, so nothing is given back.
void ext4_da_release_space(inode *inode, int to_free)
{
}
