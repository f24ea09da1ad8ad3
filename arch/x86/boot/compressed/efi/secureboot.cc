// The firmware's Secure Boot state as the kernel wants to know it, and the
// request that the firmware clear memory after an unclean reset.
#include "../misc.h"
#include "efistub.h"

enum : u8 {
	SECUREBOOT_UNSET = 0,
	SECUREBOOT_UNDETERMINED = 1,
	SECUREBOOT_DISABLED = 2,
	SECUREBOOT_ENABLED = 3,
};

static efi_status get_u8_var(const efi_char16 *name, const efi_guid &vendor, u32 *attr, u8 *val)
{
	efi_uintn size = sizeof(*val);

	return stub_rt()->get_variable(name, &vendor, attr, &size, val);
}

// Secure Boot is on when "SecureBoot" is set outside setup mode, unless the
// shim says (in its volatile "MokSBStateRT") that it validates nothing.
u8 stub_get_secureboot()
{
	u8 secboot, setupmode, moksbstate;
	u32 attr;

	efi_status status = get_u8_var(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, nullptr, &secboot);
	if (status == EFI_NOT_FOUND)
		return SECUREBOOT_DISABLED;
	if (status != EFI_SUCCESS)
		goto out_efi_err;
	status = get_u8_var(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, nullptr, &setupmode);
	if (status != EFI_SUCCESS)
		goto out_efi_err;
	if (secboot == 0 || setupmode == 1)
		return SECUREBOOT_DISABLED;

	status = get_u8_var(u"MokSBStateRT", SHIM_LOCK_GUID, &attr, &moksbstate);
	if (status == EFI_SUCCESS && !(attr & EFI_VARIABLE_NON_VOLATILE) && moksbstate == 1)
		return SECUREBOOT_DISABLED;

	stub_info("UEFI Secure Boot is enabled.\n");
	return SECUREBOOT_ENABLED;

out_efi_err:
	stub_err("Could not determine UEFI Secure Boot status.\n");
	return SECUREBOOT_UNDETERMINED;
}

// Sets "MemoryOverwriteRequestControl" to 1 where the firmware has it.
void stub_enable_reset_attack_mitigation()
{
	static const efi_char16 name[] = u"MemoryOverwriteRequestControl";
	u8 val = 1;
	efi_uintn size = 0;

	efi_status status = stub_rt()->get_variable(name, &MEMORY_ONLY_RESET_CONTROL_GUID, nullptr,
						    &size, nullptr);
	if (status == EFI_NOT_FOUND)
		return;
	stub_rt()->set_variable(name, &MEMORY_ONLY_RESET_CONTROL_GUID,
				EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS |
					EFI_VARIABLE_RUNTIME_ACCESS,
				sizeof(val), &val);
}
