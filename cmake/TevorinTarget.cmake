# One place for the language level, warnings and sanitizers of every target we build.
function(tevorin_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(TEVORIN_SANITIZE OR TEVORIN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(TEVORIN_SANITIZE)
    # Line tables are all a sanitizer report needs; full debug information costs build time.
    target_compile_options(${target} PRIVATE -g1)
  endif()
  if(TEVORIN_FUZZ)
    # Coverage feedback for the code under test; the fuzzer driver is linked only into fuzz targets.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# Test code itself: AddressSanitizer, but UBSan only in the code under test (the libraries keep
# it): in the tests it checks little and doubles the time the GoogleTest and Beast templates take.
function(tevorin_test_code_options target)
  if(TEVORIN_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# One layer of src/: a static library whose headers are included as "layer/Name.hpp".
function(tevorin_add_layer name)
  add_library(${name} STATIC ${ARGN})
  tevorin_target_defaults(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# A unit or integration test executable linked with the library under test (and what it needs
# below), registered with CTest: unit programs whole, the others test by test. Every test shares one precompiled
# GoogleTest header (see tests/CMakeLists.txt).
function(tevorin_add_test name library)
  add_executable(${name} ${ARGN})
  tevorin_target_defaults(${name})
  tevorin_test_code_options(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  # libstdc++ straight after GoogleTest: its string members then resolve there, instead of pulling
  # whichever of our objects happens to hold a copy (and with it Beast and all of net).
  target_link_libraries(${name} PRIVATE ${library} tevorin_fakes GTest::gtest GTest::gmock GTest::gtest_main
                                        stdc++)
  if(TEVORIN_PCH)
    target_precompile_headers(${name} REUSE_FROM tevorin_test_pch)
  endif()
  string(FIND "${CMAKE_CURRENT_SOURCE_DIR}/" "${PROJECT_SOURCE_DIR}/tests/unit/" unit)
  if(unit EQUAL 0)
    # Unit tests take milliseconds but a sanitized process takes a quarter of a second to start and
    # to be checked for leaks: each program runs all its tests in one process (its output names
    # any that fail).
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  else()
    # Process and service tests wait more than they work: one process per test, run side by side.
    gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST
                         PROPERTIES TIMEOUT 300)
  endif()
endfunction()
