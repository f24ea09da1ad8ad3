// Declarations shared by the files of the architecture's memory set-up.
#pragma once

// Sizes the zones from the memory map and hands them to the memory core.
void zone_sizes_init(void);
