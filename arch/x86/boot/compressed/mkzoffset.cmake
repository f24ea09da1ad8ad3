# Turns the linked 32-bit part into its flat binary and the header of
# numbers the setup header needs:
#
#   cmake -DELF=<elf> -DBIN=<bin> -DZOFFSET=<zoffset.h> -DPAYLOAD_XZ=<payload.xz>
#         -DKB_LAYOUT=<kernbody-layout.h> -DWORK_H=<xz-work.h>
#         -DNM=<nm> -DREADELF=<readelf> -DOBJCOPY=<objcopy> -P mkzoffset.cmake
#
# It also refuses an image whose position fix-ups are anything but
# R_386_RELATIVE: the assembly head applies only those.

cmake_minimum_required(VERSION 3.25)

foreach(v ELF BIN ZOFFSET PAYLOAD_XZ KB_LAYOUT WORK_H NM READELF OBJCOPY)
	if(NOT DEFINED ${v})
		message(FATAL_ERROR "mkzoffset: ${v} is not set")
	endif()
endforeach()

function(fail msg)
	file(REMOVE ${BIN} ${ZOFFSET})
	message(FATAL_ERROR "mkzoffset: ${ELF}: ${msg}")
endfunction()

execute_process(COMMAND ${READELF} -rW ${ELF} OUTPUT_VARIABLE rels RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	fail("readelf failed")
endif()
string(REGEX MATCHALL "R_386_[A-Z0-9_]+" types "${rels}")
list(REMOVE_DUPLICATES types)
list(REMOVE_ITEM types R_386_RELATIVE)
if(types)
	fail("dynamic relocations other than R_386_RELATIVE: ${types}")
endif()
execute_process(COMMAND ${READELF} -dW ${ELF} OUTPUT_VARIABLE dyn)
if(dyn MATCHES "TEXTREL")
	fail("text relocations")
endif()

execute_process(COMMAND ${NM} ${ELF} OUTPUT_VARIABLE syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	fail("nm failed")
endif()
foreach(s startup_32 input_data efi32_stub_entry efi_pe_entry kernel_info _data _bss _end)
	if(NOT syms MATCHES "(^|\n)([0-9a-f]+) [A-Za-z] ${s}(\n|$)")
		fail("symbol ${s} missing")
	endif()
	set(sym_${s} "0x${CMAKE_MATCH_2}")
endforeach()
if(NOT sym_startup_32 EQUAL 0)
	fail("startup_32 is not the first byte (${sym_startup_32})")
endif()

execute_process(COMMAND ${OBJCOPY} -O binary ${ELF} ${BIN} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	fail("objcopy failed")
endif()
file(SIZE ${BIN} bin_size)
math(EXPR bss "${sym__bss}")
if(NOT bin_size EQUAL bss)
	fail("flat binary is ${bin_size} bytes but the zero-initialised area starts at ${bss}")
endif()

# The PE sections: code up to _data (a page boundary), then data whose file
# part ends at _bss (whole 512-byte blocks) and whose memory ends at _end.
math(EXPR data_mis "${sym__data} % 4096")
math(EXPR bss_mis "${sym__bss} % 512")
math(EXPR end_mis "${sym__end} % 4096")
if(NOT data_mis EQUAL 0 OR NOT bss_mis EQUAL 0 OR NOT end_mis EQUAL 0)
	fail("PE section bounds misaligned: _data ${sym__data} _bss ${sym__bss} _end ${sym__end}")
endif()

# Firmware may map the code section read-only: every field the EFI entries
# fix up must lie in the data section.
math(EXPR data_dec "${sym__data}")
string(REGEX MATCHALL "(^|\n)[0-9a-f]+ +[0-9a-f]+ +R_386_RELATIVE" rel_lines "${rels}")
foreach(line ${rel_lines})
	string(REGEX MATCH "[0-9a-f]+" off "${line}")
	math(EXPR off_dec "0x${off}")
	if(off_dec LESS data_dec)
		fail("fix-up at 0x${off} lies in the code section (below _data ${sym__data})")
	endif()
endforeach()

file(SIZE ${PAYLOAD_XZ} payload_len)
file(STRINGS ${KB_LAYOUT} needed REGEX "^#define KERNBODY_NEEDED_SIZE ")
string(REGEX REPLACE ".* " "" needed "${needed}")
file(STRINGS ${KB_LAYOUT} output_len REGEX "^#define KERNBODY_OUTPUT_LEN ")
string(REGEX REPLACE ".* " "" output_len "${output_len}")
file(STRINGS ${KB_LAYOUT} total REGEX "^#define KERNBODY_TOTAL_SIZE ")
string(REGEX REPLACE ".* " "" total "${total}")
file(STRINGS ${WORK_H} big REGEX "^#define BOOT_XZ_WORK_SIZE ")
string(REGEX REPLACE ".* " "" big "${big}")
if(NOT needed OR NOT big OR NOT output_len OR NOT total)
	fail("layout numbers missing")
endif()

math(EXPR syssize "(${bin_size} + 15) / 16" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR init_size "${needed} + ${big} + ${sym__end}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR payload_offset "${sym_input_data}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR payload_length "${payload_len}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR handover "${sym_efi32_stub_entry}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR kernel_info "${sym_kernel_info}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR pe_entry "${sym_efi_pe_entry}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR data_start "${sym__data}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR bss_start "${sym__bss}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR image_end "${sym__end}" OUTPUT_FORMAT HEXADECIMAL)
math(EXPR init_dec "${init_size}")
if(init_dec GREATER 4294967295)
	fail("init size ${init_size} does not fit in 32 bits")
endif()

file(WRITE ${ZOFFSET} "/* Numbers of bootcrate's 32-bit part for the setup header; made by mkzoffset.cmake. */
#define ZO_SYSSIZE ${syssize}
#define ZO_PAYLOAD_OFFSET ${payload_offset}
#define ZO_PAYLOAD_LENGTH ${payload_length}
#define ZO_INIT_SIZE ${init_size}
#define ZO_HANDOVER_OFFSET ${handover}
#define ZO_KERNEL_INFO_OFFSET ${kernel_info}
#define ZO_OUTPUT_LEN ${output_len}
#define ZO_KERNEL_TOTAL_SIZE ${total}
#define ZO_efi_pe_entry ${pe_entry}
#define ZO__data ${data_start}
#define ZO__bss ${bss_start}
#define ZO__end ${image_end}
")
