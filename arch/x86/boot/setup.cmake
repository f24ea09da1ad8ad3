# The 16-bit setup program: boot sector, setup header and real-mode code,
# the first 0x4000 bytes (boot sector + 31 setup sectors) of bootcrate.
#
#   omvek_setup_bin(<out setup.bin> <zoffset.h> <suffix>)
#
# compiles the program once, assembles the header with the values of the
# given zoffset.h and produces <out> of exactly 0x4000 bytes; the link fails
# when the program does not fit.
#
# Run as a script (cmake -DSETUP_BIN=<file> -P setup.cmake) it checks the
# size of a finished setup.bin.

if(DEFINED SETUP_BIN)
	file(SIZE "${SETUP_BIN}" size)
	if(NOT size EQUAL 16384)
		file(REMOVE "${SETUP_BIN}")
		message(FATAL_ERROR "${SETUP_BIN}: ${size} bytes, not 16384")
	endif()
	return()
endif()

set(SETUP_DIR ${CMAKE_CURRENT_LIST_DIR})
set(SETUP_LDS ${SETUP_DIR}/setup.ld)
get_filename_component(SETUP_INCLUDE ${SETUP_DIR}/../../../include ABSOLUTE)
set(SETUP_SOURCES
	a20.cc cmdline.cc cpucheck.cc cpuflags.cc early_serial_console.cc main.cc memory.cc
	pm.cc printf.cc regs.cc string.cc strtox.cc tty.cc video.cc video-mode.cc video-vga.cc
	video-vesa.cc video-bios.cc bioscall.S copy.S pmjump.S)
list(TRANSFORM SETUP_SOURCES PREPEND ${SETUP_DIR}/)

# 16-bit code with 32-bit operands, arguments in EAX, EDX, ECX (the
# assembly routines rely on that), nothing the 386 lacks: the processor
# check must be able to run on any processor to say what is missing. Small
# (-Os) in every build: the program must fit its sectors. Reads at fixed
# addresses (the old command-line record) look out of bounds to GCC.
set(SETUP_CODE_FLAGS
	-m16 -march=i386 -mtune=generic -mregparm=3 -mpreferred-stack-boundary=2 -Os
	-fno-pic -fno-pie -fno-tree-loop-distribute-patterns -fno-jump-tables -msoft-float
	-Wno-array-bounds)

if(NOT TARGET setup_objs)
	add_library(setup_objs OBJECT ${SETUP_SOURCES})
	omvek_kernel_flags(setup_objs ${SETUP_CODE_FLAGS})
	target_include_directories(setup_objs PRIVATE ${SETUP_DIR})
	target_compile_definitions(setup_objs PRIVATE __KERNEL__)
endif()

function(omvek_setup_bin out zoffset suffix)
	set(hdr_objs setup_header-${suffix})
	set(elf setup-${suffix}.elf)

	# The header is assembled per image: its values come from that image's
	# 32-bit part. Listing zoffset.h as a source orders its generation first.
	add_library(${hdr_objs} OBJECT ${SETUP_DIR}/header.S ${zoffset})
	target_include_directories(${hdr_objs} PRIVATE ${SETUP_INCLUDE})
	target_compile_definitions(${hdr_objs} PRIVATE __ASSEMBLY__ ZOFFSET_H="${zoffset}")
	target_compile_options(${hdr_objs} PRIVATE -m32)

	get_filename_component(outdir ${out} DIRECTORY)
	add_executable(${elf} $<TARGET_OBJECTS:setup_objs> $<TARGET_OBJECTS:${hdr_objs}>)
	set_target_properties(${elf} PROPERTIES SUFFIX "" LINKER_LANGUAGE CXX
		LINK_DEPENDS ${SETUP_LDS} RUNTIME_OUTPUT_DIRECTORY ${outdir})
	target_link_options(${elf} PRIVATE -m32 -nostdlib -static -no-pie
		-Wl,-T,${SETUP_LDS} -Wl,--build-id=none -Wl,-z,noexecstack
		-Wl,--no-warn-rwx-segments)

	add_custom_command(OUTPUT ${out}
		COMMAND ${CMAKE_OBJCOPY} -O binary --pad-to 0x4000 $<TARGET_FILE:${elf}> ${out}
		COMMAND ${CMAKE_COMMAND} -DSETUP_BIN=${out} -P ${SETUP_DIR}/setup.cmake
		DEPENDS ${elf} ${SETUP_DIR}/setup.cmake
		COMMENT "Making the setup sectors ${out}")
endfunction()
