// The 32-bit EFI hand-over entry. The EFI boot stub is not part of this
// image yet, so the entry only reports that and stops; the header already
// advertises it so that the image layout stays fixed when the stub arrives.
#include "misc.h"

// Called by a loader, without our own fix-ups applied and with an unknown
// state of the zero-initialised data: only run-time initialised state is
// used on the way to the message.
extern "C" [[noreturn]] void efi32_stub_entry(void *handle, void *systab, struct boot_params *bp)
{
	using namespace boot;

	boot_params_ptr = bp;
	console_reset();
	init_default_io_ops();
	console_screen_init(bp);
	console_init();
	error("EFI hand-over entry is not built yet");
}
