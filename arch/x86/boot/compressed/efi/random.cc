// Seed material for the kernel's random pool: fresh bytes from the
// firmware's random-number protocol, the seed a previous boot left in the
// "RandomSeed" variable (used once and deleted) and a seed table an earlier
// boot stage installed, joined into one configuration table.
#include "../misc.h"
#include "efistub.h"

static constexpr u32 FRESH_SEED_SIZE = 32;
static constexpr u32 PREV_SEED_MAX = 512;

static void wipe_and_free(void *p, u32 size)
{
	volatile u8 *b = (volatile u8 *)p;
	for (u32 i = 0; i < size; i++)
		b[i] = 0;
	stub_bs()->free_pool(p);
}

// Installs the joined seed as the random-seed table; without any fresh or
// stored seed it leaves things as they are.
void stub_random_seed()
{
	static const efi_char16 var_name[] = u"RandomSeed";
	efi_rng_protocol *rng = nullptr;
	stub_random_seed_record *seed, *prev;
	efi_uintn nv_seed_size = 0;
	u32 prev_seed_size = 0, fresh = 0, offset = 0;

	if (stub_bs()->locate_protocol(&RNG_PROTOCOL_GUID, nullptr, (void **)&rng) == EFI_SUCCESS &&
	    rng)
		fresh = FRESH_SEED_SIZE;
	else
		rng = nullptr;

	if (stub_rt()->get_variable(var_name, &OMVEK_EFI_RANDOM_SEED_TABLE_GUID, nullptr,
				    &nv_seed_size, nullptr) != EFI_BUFFER_TOO_SMALL)
		nv_seed_size = 0;
	if (!fresh && !nv_seed_size)
		return;

	prev = (stub_random_seed_record *)stub_config_table(OMVEK_EFI_RANDOM_SEED_TABLE_GUID);
	if (prev && prev->size <= PREV_SEED_MAX)
		prev_seed_size = prev->size;
	else
		prev = nullptr;

	u64 total = (u64)sizeof(*seed) + fresh + nv_seed_size + prev_seed_size;
	if (total > 0xffffffffULL ||
	    stub_bs()->allocate_pool(EFI_ACPI_RECLAIM_MEMORY, (u32)total, (void **)&seed) !=
		    EFI_SUCCESS) {
		stub_err("Failed to allocate memory for RNG seed.\n");
		goto err_warn;
	}

	if (rng) {
		efi_status status = rng->get_rng(rng, &RNG_ALGORITHM_RAW, FRESH_SEED_SIZE, seed->bits);
		if (status == EFI_UNSUPPORTED)
			status = rng->get_rng(rng, nullptr, FRESH_SEED_SIZE, seed->bits);
		if (status == EFI_SUCCESS)
			offset += FRESH_SEED_SIZE;
	}

	if (nv_seed_size) {
		efi_uintn size = nv_seed_size;
		efi_status status = stub_rt()->get_variable(var_name, &OMVEK_EFI_RANDOM_SEED_TABLE_GUID,
							    nullptr, &size, seed->bits + offset);
		if (status == EFI_SUCCESS && size > nv_seed_size)
			status = EFI_BAD_BUFFER_SIZE;
		// A seed must never be used twice.
		if (status == EFI_SUCCESS)
			status = stub_rt()->set_variable(var_name, &OMVEK_EFI_RANDOM_SEED_TABLE_GUID, 0,
							 0, nullptr);
		if (status == EFI_SUCCESS)
			offset += size;
		else
			memset(seed->bits + offset, 0, nv_seed_size);
	}

	if (!offset)
		goto err_freepool;

	if (prev_seed_size) {
		memcpy(seed->bits + offset, prev->bits, prev_seed_size);
		offset += prev_seed_size;
	}
	seed->size = offset;
	if (stub_bs()->install_configuration_table(&OMVEK_EFI_RANDOM_SEED_TABLE_GUID, seed) !=
	    EFI_SUCCESS)
		goto err_freepool;
	if (prev_seed_size)
		wipe_and_free(prev, sizeof(*prev) + prev_seed_size);
	return;

err_freepool:
	wipe_and_free(seed, (u32)total);
	stub_warn("Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n");
err_warn:
	if (prev)
		stub_warn("Retaining bootloader-supplied seed only");
}
