# Builds that look for faults at run time.
#
# JIX_SANITIZE: the sanitizers every target of the tree is compiled and linked with, as -fsanitize takes them
# ("address,undefined"); empty for none. Any finding ends the process (-fno-sanitize-recover=all), so a test that
# meets one fails. scripts/test builds this in a build directory of its own when JIX_SANITIZE is set.
#
# JIX_FUZZ: the libFuzzer targets of tests/fuzz (clang only: configure with CXX=clang++ CC=clang). Everything is then
# also instrumented for the fuzzer's coverage, and JIX_SANITIZE defaults to address,undefined.
option(JIX_FUZZ "Build the libFuzzer targets (tests/fuzz; needs clang)" OFF)
if(JIX_FUZZ)
    if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        message(FATAL_ERROR "JIX_FUZZ needs clang (libFuzzer): configure with CXX=clang++ CC=clang")
    endif()
    set(JIX_SANITIZE "address,undefined" CACHE STRING "Sanitizers to build with, e.g. address,undefined")
    add_compile_options(-fsanitize=fuzzer-no-link)
endif()

set(JIX_SANITIZE "" CACHE STRING "Sanitizers to build with, e.g. address,undefined (empty: none)")
if(JIX_SANITIZE)
    if(NOT JIX_SANITIZE MATCHES "^[a-z,]+$")
        message(FATAL_ERROR "JIX_SANITIZE takes a comma-separated list of sanitizer names, not '${JIX_SANITIZE}'")
    endif()
    add_compile_options(-fsanitize=${JIX_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    add_link_options(-fsanitize=${JIX_SANITIZE})
    # Executables are linked at a fixed address: the sanitizers' per-check data would otherwise need millions of
    # relocations applied at every start (3.2 million in unit_tests), which made each test process spend more than
    # a second of CPU before its first line. Position-independent objects link into such executables unchanged.
    add_link_options(-no-pie)
    # Tests that cannot run with the dynamic-type check (-fsanitize=vptr, part of "undefined") ask for this.
    if(JIX_SANITIZE MATCHES "(^|,)(undefined|vptr)(,|$)")
        add_compile_definitions(JIX_SANITIZE_VPTR)
    endif()
endif()
