# Compresses bootcrate's payload (kernbody with its relocation table) and
# writes the assembly that embeds it:
#
#   cmake -DXZ=<xz> -DPAYLOAD=<payload.bin> -DXZ_OUT=<payload.xz>
#         -DLAYOUT=<kernbody-layout.h> -DPIGGY=<piggy.S> -DWORK_H=<xz-work.h>
#         -P mkpiggy.cmake
#
# The stream must be one XZ stream with a CRC32 check and one block whose
# filter chain is x86 BCJ then LZMA2. The decoder keeps a dictionary of the
# size the stream names, and the decompressor reserves a work area for it:
# the dictionary asked for is the payload's size, never more than a
# dictionary that covers the whole payload, which the stream header then
# rounds up to the next size it can name (2^n or 3 * 2^(n-1) bytes). The
# work area (dictionary plus room for the decoder's other large blocks) goes
# into piggy.S and WORK_H.

cmake_minimum_required(VERSION 3.25)

foreach(v XZ PAYLOAD XZ_OUT LAYOUT PIGGY KERNBODY NM WORK_H)
	if(NOT DEFINED ${v})
		message(FATAL_ERROR "mkpiggy: ${v} is not set")
	endif()
endforeach()

# Room in the work area beyond the dictionary, for the decoder blocks the
# 64 KiB boot heap does not take.
set(work_slack 0x40000)

file(SIZE ${PAYLOAD} payload_size)
set(dict_request ${payload_size})
if(dict_request LESS 4096)
	set(dict_request 4096)
endif()
execute_process(
	COMMAND ${XZ} --format=xz --check=crc32 --x86 --lzma2=dict=${dict_request} --threads=1 --stdout
	INPUT_FILE ${PAYLOAD} OUTPUT_FILE ${XZ_OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	file(REMOVE ${XZ_OUT})
	message(FATAL_ERROR "mkpiggy: xz failed (${rc})")
endif()

function(fail msg)
	file(REMOVE ${XZ_OUT})
	message(FATAL_ERROR "mkpiggy: ${XZ_OUT}: ${msg}")
endfunction()

file(SIZE ${XZ_OUT} xz_size)
if(xz_size LESS 32)
	fail("too short for an XZ stream")
endif()
file(READ ${XZ_OUT} head HEX LIMIT 64)
math(EXPR tail_off "${xz_size} - 2")
file(READ ${XZ_OUT} tail HEX OFFSET ${tail_off})

# Byte i of the stream start as a number.
macro(byte_at i var)
	math(EXPR _pos "2 * (${i})")
	string(SUBSTRING "${head}" ${_pos} 2 _hex)
	math(EXPR ${var} "0x${_hex}")
endmacro()

# Reads a variable-length integer at position pos (advancing it).
macro(read_vli var)
	set(${var} 0)
	set(_shift 0)
	while(TRUE)
		byte_at(${pos} _b)
		math(EXPR pos "${pos} + 1")
		math(EXPR ${var} "${${var}} + ((${_b} & 0x7f) << ${_shift})")
		math(EXPR _shift "${_shift} + 7")
		if(NOT (_b GREATER_EQUAL 128))
			break()
		endif()
		if(_shift GREATER 56)
			fail("bad integer in the block header")
		endif()
	endwhile()
endmacro()

string(SUBSTRING "${head}" 0 16 stream_start)
if(NOT stream_start STREQUAL "fd377a585a000001")
	fail("not an XZ stream with a CRC32 check (starts ${stream_start})")
endif()
if(NOT tail STREQUAL "595a")
	fail("stream footer magic missing")
endif()

byte_at(12 header_size_byte)
if(header_size_byte EQUAL 0)
	fail("no block")
endif()
byte_at(13 block_flags)
math(EXPR filters "(${block_flags} & 3) + 1")
if(NOT filters EQUAL 2)
	fail("${filters} filters, expected x86 BCJ and LZMA2")
endif()
set(pos 14)
math(EXPR has_csize "${block_flags} & 64")
math(EXPR has_usize "${block_flags} & 128")
if(has_csize)
	read_vli(csize)
endif()
if(has_usize)
	read_vli(usize)
endif()
read_vli(id1)
read_vli(props1)
math(EXPR pos "${pos} + ${props1}")
read_vli(id2)
read_vli(props2)
byte_at(${pos} dict)
if(NOT id1 EQUAL 4 OR NOT props1 EQUAL 0)
	fail("first filter is ${id1}, not x86 BCJ")
endif()
if(NOT id2 EQUAL 33 OR NOT props2 EQUAL 1)
	fail("second filter is ${id2}, not LZMA2")
endif()
if(dict GREATER 39)
	fail("LZMA2 dictionary property ${dict} is out of range")
endif()
math(EXPR dict_size "(2 + (${dict} & 1)) << (${dict} / 2 + 11)")
if(dict_size LESS payload_size)
	fail("LZMA2 dictionary of ${dict_size} bytes does not cover the ${payload_size}-byte payload")
endif()
math(EXPR work_size "((${dict_size} + 4095) & ~4095) + ${work_slack}" OUTPUT_FORMAT HEXADECIMAL)

# kernbody's text, which the EFI stub makes executable where firmware
# protects loader memory.
execute_process(COMMAND ${NM} ${KERNBODY} OUTPUT_VARIABLE kb_syms RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
	fail("nm ${KERNBODY} failed")
endif()
foreach(s _text _etext)
	if(NOT kb_syms MATCHES "(^|\n)([0-9a-f]+) [A-Za-z] ${s}(\n|$)")
		fail("kernbody symbol ${s} missing")
	endif()
	set(kb_${s} "0x${CMAKE_MATCH_2}")
endforeach()
math(EXPR text_size "${kb__etext} - ${kb__text}" OUTPUT_FORMAT HEXADECIMAL)

file(WRITE ${PIGGY} "/* The compressed kernbody and its numbers; made by mkpiggy.cmake. */
#include \"${LAYOUT}\"

	.section .rodata..compressed, \"a\"
	.globl input_data
	.hidden input_data
input_data:
	.incbin \"${XZ_OUT}\"
input_data_end:

	.section .rodata, \"a\"
	.balign 4
	.globl input_len, output_len, z_needed_size, z_work_size, kernel_total_size, kernel_reloc_span
	.hidden input_len, output_len, z_needed_size, z_work_size, kernel_total_size, kernel_reloc_span
	.globl kernel_text_size
	.hidden kernel_text_size
input_len:
	.long input_data_end - input_data
output_len:
	.long KERNBODY_OUTPUT_LEN
z_needed_size:
	.long KERNBODY_NEEDED_SIZE
z_work_size:
	.long ${work_size}
kernel_total_size:
	.long KERNBODY_TOTAL_SIZE
kernel_reloc_span:
	.long KERNBODY_RELOC_SPAN
kernel_text_size:
	.long ${text_size}
")
file(WRITE ${WORK_H} "/* The decompressor's work area for the XZ dictionary of ${dict_size} bytes; made by mkpiggy.cmake. */
#define BOOT_XZ_WORK_SIZE ${work_size}
")
