# One place for the language level, warnings and sanitizers of every target we build.
function(tevorin_target_defaults target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror)
  if(TEVORIN_SANITIZE OR TEVORIN_FUZZ)
    target_compile_options(${target} PRIVATE -fsanitize=address,undefined -fno-omit-frame-pointer
                                              -fno-sanitize-recover=undefined)
    target_link_options(${target} PRIVATE -fsanitize=address,undefined)
  endif()
  if(TEVORIN_FUZZ)
    # Coverage feedback for the code under test; the fuzzer driver is linked only into fuzz targets.
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# A unit or integration test executable, registered with CTest through gtest_discover_tests.
function(tevorin_add_test name)
  add_executable(${name} ${ARGN})
  tevorin_target_defaults(${name})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE tevorin_core tevorin_platform_linux tevorin_app tevorin_test_support
                                        GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} TEST_PREFIX "${name}." DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
endfunction()
