// Firmware files handed to drivers by the firmware loader.
//
// stand-in(drivers/base/firmware_loader): the loader itself (request_firmware
// and its relatives, release_firmware) comes with the driver core; the record
// below is what parsers of firmware images read.
#pragma once

#include <omvek/types.h>

struct firmware {
	size_t size;
	const u8 *data;
};
