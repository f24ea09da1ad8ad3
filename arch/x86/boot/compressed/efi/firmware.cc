// The EFI stub's state and its small helpers around firmware services:
// configuration tables, handle lists and waiting for a key.
#include "../misc.h"
#include "efistub.h"

efi_system_table *stub_systab;
efi_handle stub_image_handle;
efi_loaded_image *stub_image;
efi_dxe_services_table *stub_dxe;
efi_memory_attribute_protocol *stub_memattr;
efi_device_path_from_text_protocol *stub_text_to_dp;
bool stub_loadopt_warned;
stub_options stub_opts;

// The defaults before the command line is parsed.
void stub_reset_state()
{
	stub_systab = nullptr;
	stub_image_handle = nullptr;
	stub_image = nullptr;
	stub_dxe = nullptr;
	stub_memattr = nullptr;
	stub_text_to_dp = nullptr;
	stub_loadopt_warned = false;
	stub_opts = stub_options{};
	stub_opts.loglevel = STUB_LOGLEVEL_DEFAULT;
	stub_opts.gop.format = -1;
}

// The configuration table the firmware lists under guid, or null.
void *stub_config_table(const efi_guid &guid)
{
	const efi_config_table *t = stub_systab->tables;

	if (!t)
		return nullptr;
	for (u32 i = 0; i < stub_systab->nr_tables; i++)
		if (efi_guid_equal(t[i].guid, guid))
			return t[i].table;
	return nullptr;
}

// All handles that carry the protocol, in a pool buffer of loader data that
// the caller frees. Asks for the size first (buffer-too-small expected; any
// other answer is returned as it is, success with *count 0 included).
efi_status stub_locate_handles(const efi_guid &protocol, u32 *count, efi_handle **handles)
{
	efi_uintn size = 0;
	efi_handle *buf = nullptr;

	*count = 0;
	*handles = nullptr;
	efi_status status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &protocol, nullptr,
						     &size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return status;
	status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&buf);
	if (status != EFI_SUCCESS)
		return status;
	status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &protocol, nullptr, &size, buf);
	if (status != EFI_SUCCESS) {
		stub_bs()->free_pool(buf);
		return status;
	}
	*count = size / sizeof(efi_handle);
	*handles = buf;
	return EFI_SUCCESS;
}

// Waits up to usec microseconds for a key press on the console input and
// reads it. EFI_TIMEOUT when none came; EFI_UNSUPPORTED without an input.
efi_status stub_wait_for_key(u32 usec, efi_input_key *key)
{
	efi_simple_text_input_protocol *in = stub_systab->con_in;
	efi_event events[2], timer;
	efi_uintn index;

	if (!in || !in->wait_for_key)
		return EFI_UNSUPPORTED;
	efi_status status = stub_bs()->create_event(EFI_EVT_TIMER, 0, nullptr, nullptr, &timer);
	if (status != EFI_SUCCESS)
		return status;
	status = stub_bs()->set_timer(timer, EFI_TIMER_RELATIVE, (u64)usec * 10);
	if (status != EFI_SUCCESS)
		goto out;

	events[0] = in->wait_for_key;
	events[1] = timer;
	status = stub_bs()->wait_for_event(2, events, &index);
	if (status != EFI_SUCCESS)
		goto out;
	if (index == 0)
		status = in->read_keystroke(in, key);
	else
		status = EFI_TIMEOUT;
out:
	stub_bs()->close_event(timer);
	return status;
}
