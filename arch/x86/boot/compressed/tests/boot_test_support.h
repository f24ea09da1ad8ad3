// Shared stand-ins for the decompressor's host tests: a fatal error becomes
// an exception carrying the message, so a test can check which error a bad
// input produced without halting the test program.
#pragma once

#include <stdexcept>
#include <string>

#include "arch/x86/boot/compressed/misc.h"

struct boot_error : std::runtime_error {
	using std::runtime_error::runtime_error;
};

void boot::error(const char *msg)
{
	throw boot_error(msg);
}

struct boot_params *boot::boot_params_ptr;
