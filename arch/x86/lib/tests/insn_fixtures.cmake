# Disassembler reference for the instruction-decoder test (host_insn_test).
# A native generator writes random instruction streams for 16-, 32- and
# 64-bit code and runs objdump on them; the -m32 test decodes the same
# streams and compares. Include this from the top-level CMakeLists.txt after
# the host test programs are defined.
find_program(OBJDUMP_PROGRAM objdump REQUIRED)

add_executable(insn_fixture_gen ${CMAKE_CURRENT_LIST_DIR}/insn_fixture_gen.cc)
target_compile_options(insn_fixture_gen PRIVATE -O2 -std=gnu++20 -Wall)

set(INSN_FIXTURES_DIR ${CMAKE_BINARY_DIR}/fixtures/insn)
set(INSN_FIXTURES)
foreach(bits 16 32 64)
	list(APPEND INSN_FIXTURES ${INSN_FIXTURES_DIR}/insn${bits}.bin ${INSN_FIXTURES_DIR}/insn${bits}.ref)
endforeach()

add_custom_command(OUTPUT ${INSN_FIXTURES}
	COMMAND ${CMAKE_COMMAND} -E make_directory ${INSN_FIXTURES_DIR}
	COMMAND insn_fixture_gen ${OBJDUMP_PROGRAM} ${INSN_FIXTURES_DIR}
	DEPENDS insn_fixture_gen
	COMMENT "Disassembling the instruction-decoder fixtures")
add_custom_target(insn_test_fixtures ALL DEPENDS ${INSN_FIXTURES})

if(TARGET host_insn_test)
	add_dependencies(host_insn_test insn_test_fixtures)
	target_compile_definitions(host_insn_test PRIVATE
		INSN_FIXTURES_DIR="${INSN_FIXTURES_DIR}" INSN_FIXTURES_REQUIRED)
endif()
