# Compiles asm_offsets.cc to assembly and turns its "->NAME VALUE" markers
# into a header of #defines for the assembly head:
#
#   cmake -DCXX=<g++> -DGCC_INCLUDE=<dir> -DINCLUDE=<dir> -DSRC=<asm_offsets.cc>
#         -DOUT=<asm-offsets.h> [-DEXTRA_INCLUDE=<dir>] [-DTITLE=<text>]
#         -P mkasmoffsets.cmake

cmake_minimum_required(VERSION 3.25)

set(extra)
if(DEFINED EXTRA_INCLUDE)
	list(APPEND extra -I${EXTRA_INCLUDE} -D__KERNEL__)
endif()
if(NOT DEFINED TITLE)
	set(TITLE "Offsets into the boot-parameter record")
endif()

execute_process(
	COMMAND ${CXX} -m32 -std=gnu++20 -ffreestanding -nostdinc -isystem ${GCC_INCLUDE}
		-I${INCLUDE} ${extra} -O2 -S -o - ${SRC}
	OUTPUT_VARIABLE asm RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
	message(FATAL_ERROR "mkasmoffsets: compiling ${SRC} failed:\n${err}")
endif()

string(REGEX MATCHALL "->[A-Za-z_0-9]+ [0-9]+" marks "${asm}")
if(NOT marks)
	message(FATAL_ERROR "mkasmoffsets: no offsets found in ${SRC}")
endif()
set(text "/* ${TITLE}; made by mkasmoffsets.cmake. */\n")
foreach(m ${marks})
	string(REGEX REPLACE "->([A-Za-z_0-9]+) ([0-9]+)" "\\1;\\2" pair "${m}")
	list(GET pair 0 name)
	list(GET pair 1 value)
	string(APPEND text "#define ${name} ${value}\n")
endforeach()
file(WRITE ${OUT} "${text}")
