# Test fixtures made at build time from tools of the build machine.
#
# cpio archives in the "newc" and "crc" formats written by the system's
# cpio, for the early cpio scanner's tests: a microcode-like directory tree
# with regular files of awkward sizes, a long name, a symbolic link and an
# empty file. Included from the top-level CMakeLists; the tests read
# ${CMAKE_BINARY_DIR}/fixtures/.
set(LIB_FIXTURES_DIR ${CMAKE_BINARY_DIR}/fixtures)
set(LIB_CPIO_STAGE ${LIB_FIXTURES_DIR}/cpio-tree)
set(LIB_CPIO_FILES
	kernel
	kernel/x86
	kernel/x86/microcode
	kernel/x86/microcode/GenuineIntel.bin
	kernel/x86/microcode/AuthenticAMD.bin
	kernel/x86/microcode/a-rather-long-update-name.bin
	kernel/x86/microcode/link.bin
	empty)
string(REPLACE ";" "\\n" LIB_CPIO_LIST "${LIB_CPIO_FILES}")

add_custom_command(
	OUTPUT ${LIB_FIXTURES_DIR}/newc.cpio ${LIB_FIXTURES_DIR}/crc.cpio
	COMMAND ${CMAKE_COMMAND} -E rm -rf ${LIB_CPIO_STAGE}
	COMMAND ${CMAKE_COMMAND} -E make_directory ${LIB_CPIO_STAGE}/kernel/x86/microcode
	COMMAND sh -c "cd '${LIB_CPIO_STAGE}' && \
printf 'intel microcode!!' > kernel/x86/microcode/GenuineIntel.bin && \
printf 'amd-1' > kernel/x86/microcode/AuthenticAMD.bin && \
printf 'long' > kernel/x86/microcode/a-rather-long-update-name.bin && \
ln -s GenuineIntel.bin kernel/x86/microcode/link.bin && \
: > empty && \
printf '${LIB_CPIO_LIST}\\n' | cpio --quiet -o -H newc --owner=0:0 > ../newc.cpio && \
printf '${LIB_CPIO_LIST}\\n' | cpio --quiet -o -H crc --owner=0:0 > ../crc.cpio"
	VERBATIM
	COMMENT "Making the cpio test archives")
add_custom_target(lib_test_fixtures DEPENDS ${LIB_FIXTURES_DIR}/newc.cpio ${LIB_FIXTURES_DIR}/crc.cpio)

# The programs that read the fixtures must not run before they exist.
foreach(t host_earlycpio_test)
	if(TARGET ${t})
		add_dependencies(${t} lib_test_fixtures)
	endif()
endforeach()
