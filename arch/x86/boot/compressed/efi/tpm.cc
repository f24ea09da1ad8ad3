// The TPM through the firmware's TCG2 protocol: measuring the initrd and the
// load options into PCR 9 as tagged events, and keeping a copy of the
// firmware's event log for the kernel.
#include "../misc.h"
#include "efistub.h"

static constexpr u32 TAGGED_EVENT_PCR = 9;
static constexpr u32 EV_EVENT_TAG = 6;

static const struct {
	u32 event_id;
	u32 desc_len;
	const char *desc;
} tagged_events[] = {
	// Indexed by stub_measured_event.
	{ 0x8F3B22EC, sizeof("Omvek initrd"), "Omvek initrd" },
	{ 0x8F3B22ED, sizeof("LOADED_IMAGE::LoadOptions"), "LOADED_IMAGE::LoadOptions" },
};

struct tcg2_tagged_event {
	u32 size;
	efi_tcg2_event_header header;
	u32 tagged_event_id;
	u32 tagged_event_data_size;
	u8 data[];
} __attribute__((packed));
static_assert(sizeof(tcg2_tagged_event) == 26);

// Extends PCR 9 with a hash of [load_addr, load_addr + load_size) and logs
// the event. EFI_UNSUPPORTED without a TPM (nothing is measured then).
efi_status stub_measure_tagged_event(u32 load_addr, u32 load_size, stub_measured_event event)
{
	efi_tcg2_protocol *tcg2 = nullptr;
	tcg2_tagged_event *evt;

	if (stub_bs()->locate_protocol(&TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2) !=
		    EFI_SUCCESS ||
	    !tcg2)
		return EFI_UNSUPPORTED;

	u32 desc_len = tagged_events[event].desc_len;
	u32 size = sizeof(*evt) + desc_len;
	efi_status status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&evt);
	if (status != EFI_SUCCESS)
		goto fail;

	evt->size = size;
	evt->header.header_size = sizeof(evt->header);
	evt->header.header_version = 1;
	evt->header.pcr_index = TAGGED_EVENT_PCR;
	evt->header.event_type = EV_EVENT_TAG;
	evt->tagged_event_id = tagged_events[event].event_id;
	evt->tagged_event_data_size = desc_len;
	memcpy(evt->data, tagged_events[event].desc, desc_len);

	status = tcg2->hash_log_extend_event(tcg2, 0, load_addr, load_size, evt);
	stub_bs()->free_pool(evt);
	if (status == EFI_SUCCESS)
		return EFI_SUCCESS;
fail:
	stub_warn("Failed to measure data for event %d: 0x%lx\n", (int)event, (unsigned long)status);
	return status;
}

static u32 rd32(const u8 *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

static u16 rd16(const u8 *p)
{
	u16 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

// Layout of a TCG 1.2 log event: PCR, type, SHA-1 digest, size, data.
static constexpr u32 TCG_PCR_EVENT_SIZE_OFF = 28;
static constexpr u32 TCG_PCR_EVENT_HDR = 32;
// The specification event in front of a crypto-agile log.
static const char spec_id_sig[16] = "Spec ID Event03";
static constexpr u32 SPEC_ID_NUM_ALGS_OFF = 24;
static constexpr u32 SPEC_ID_ALGS_OFF = 28;
// More banks or larger digests than any TPM has mark a broken log.
static constexpr u32 MAX_BANKS = 8;
static constexpr u32 MAX_DIGEST = 64;
static constexpr u32 MAX_EVENT_DATA = 16U << 20;

// Size of one crypto-agile event (PCR, type, digest count, digests with the
// sizes the specification event lists, data size, data); 0 for an event
// that cannot be parsed.
u32 stub_tpm2_event_size(const u8 *event, const u8 *spec_id_event)
{
	const u8 *spec = spec_id_event + TCG_PCR_EVENT_HDR;

	if (memcmp(spec, spec_id_sig, sizeof(spec_id_sig)))
		return 0;
	u32 num_algs = rd32(spec + SPEC_ID_NUM_ALGS_OFF);
	u32 count = rd32(event + 8);
	if (!num_algs || num_algs > MAX_BANKS || count != num_algs)
		return 0;

	u32 pos = 12;
	for (u32 i = 0; i < count; i++) {
		u16 alg = rd16(event + pos);
		u32 j;
		pos += 2;
		for (j = 0; j < num_algs; j++) {
			const u8 *d = spec + SPEC_ID_ALGS_OFF + 4 * j;
			if (rd16(d) == alg) {
				u16 digest_size = rd16(d + 2);
				if (digest_size > MAX_DIGEST)
					return 0;
				pos += digest_size;
				break;
			}
		}
		if (j == num_algs)
			return 0;
	}
	u32 data_size = rd32(event + pos);
	if (data_size > MAX_EVENT_DATA)
		return 0;
	// An empty event of type 0 marks the end of the log.
	if (rd32(event + 4) == 0 && data_size == 0)
		return 0;
	return pos + 4 + data_size;
}

// Copies the firmware's TPM event log (crypto-agile if it has one, else TCG
// 1.2) into a configuration table, with the size of the events the firmware
// already recorded in its final-events table, which the kernel must skip.
void stub_tpm_event_log()
{
	efi_tcg2_protocol *tcg2 = nullptr;
	efi_physical_addr_t log_location = 0, log_last_entry = 0;
	efi_bool truncated;
	u32 version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_2;
	u32 log_size = 0, final_events_size = 0;
	stub_tpm_log_record *log_tbl;

	if (stub_bs()->locate_protocol(&TCG2_PROTOCOL_GUID, nullptr, (void **)&tcg2) !=
		    EFI_SUCCESS ||
	    !tcg2)
		return;

	efi_status status = tcg2->get_event_log(tcg2, version, &log_location, &log_last_entry,
						&truncated);
	if (status != EFI_SUCCESS || !log_location) {
		version = EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2;
		log_location = log_last_entry = 0;
		status = tcg2->get_event_log(tcg2, version, &log_location, &log_last_entry,
					     &truncated);
		if (status != EFI_SUCCESS || !log_location)
			return;
	}
	if (log_location > 0xffffffffULL || log_last_entry > 0xffffffffULL ||
	    (log_last_entry && log_last_entry < log_location))
		return;

	const u8 *first = (const u8 *)(uintptr_t)log_location;
	if (log_last_entry) {
		const u8 *last = (const u8 *)(uintptr_t)log_last_entry;
		u32 last_entry_size;
		// In a crypto-agile log the first event keeps the TCG 1.2 layout.
		if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2 && last != first)
			last_entry_size = stub_tpm2_event_size(last, first);
		else if (rd32(last + TCG_PCR_EVENT_SIZE_OFF) <= MAX_EVENT_DATA)
			last_entry_size = TCG_PCR_EVENT_HDR + rd32(last + TCG_PCR_EVENT_SIZE_OFF);
		else
			last_entry_size = 0;
		u64 size = log_last_entry - log_location + last_entry_size;
		if (size > MAX_EVENT_DATA)
			return;
		log_size = (u32)size;
	}

	if (version == EFI_TCG2_EVENT_LOG_FORMAT_TCG_2) {
		const u8 *tbl = (const u8 *)stub_config_table(TCG2_FINAL_EVENTS_TABLE_GUID);
		if (tbl) {
			u64 nr_events;
			memcpy(&nr_events, tbl + 8, sizeof(nr_events));
			for (u64 i = 0; i < nr_events; i++) {
				u32 size = stub_tpm2_event_size(tbl + 16 + final_events_size, first);
				if (!size || size > MAX_EVENT_DATA - final_events_size)
					break;
				final_events_size += size;
			}
		}
	}

	status = stub_bs()->allocate_pool(EFI_ACPI_RECLAIM_MEMORY, log_size + 12, (void **)&log_tbl);
	if (status != EFI_SUCCESS) {
		stub_err("Unable to allocate memory for event log\n");
		return;
	}
	memset(log_tbl, 0, log_size + 12);
	log_tbl->size = log_size;
	log_tbl->final_events_preboot_size = final_events_size;
	log_tbl->version = (u8)version;
	memcpy(log_tbl->log, first, log_size);
	if (stub_bs()->install_configuration_table(&OMVEK_EFI_TPM_EVENT_LOG_GUID, log_tbl) !=
	    EFI_SUCCESS)
		stub_bs()->free_pool(log_tbl);
}
