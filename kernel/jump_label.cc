// Static keys.
#include <omvek/jump_label.h>

// stand-in(kernel): the static-key operations and their start-up, which sets
// this once keys may be used; until they exist it stays false.
bool static_key_initialized;
