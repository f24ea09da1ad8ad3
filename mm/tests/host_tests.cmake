# Host tests of the slab allocator: the kernel's mm/slub.cc and
# mm/slab_common.cc compiled into a test program over a stand-in page
# allocator. Included from the top-level CMakeLists (the host-test glob
# covers only lib/ and arch/); uses its HOST_TEST_FLAGS and KERNEL_INCLUDES.
add_executable(host_slub_test ${CMAKE_CURRENT_LIST_DIR}/slub_test.cc)
target_compile_options(host_slub_test PRIVATE ${HOST_TEST_FLAGS})
target_include_directories(host_slub_test PRIVATE ${KERNEL_INCLUDES}
	${CMAKE_SOURCE_DIR}/lib/tests/support ${CMAKE_SOURCE_DIR})
target_compile_definitions(host_slub_test PRIVATE OMVEK_HOST_TEST SOURCE_DIR="${CMAKE_SOURCE_DIR}"
	BINARY_DIR="${CMAKE_BINARY_DIR}")
target_link_options(host_slub_test PRIVATE -m32 -no-pie)
target_link_libraries(host_slub_test PRIVATE -Wl,--start-group klib host_support -Wl,--end-group
	gtest gtest_main)
set_target_properties(host_slub_test PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/host-tests)
add_dependencies(host-tests host_slub_test)
