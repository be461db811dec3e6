# libFuzzer targets. They are built only when asked (-DCORVALT_FUZZERS=ON with clang); then
# every library is compiled with coverage for the fuzzer, and each target gets a short
# ctest run with a fixed seed, so a parser regression shows up without a fuzzing campaign.
# A longer run by hand: build/tests/fuzz/<name> build/tests/fuzz/<name>_corpus <seeds>.
option(CORVALT_FUZZERS "Build the libFuzzer targets (needs clang)" OFF)
if(CORVALT_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "CORVALT_FUZZERS needs clang: configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # Asio looks for clang's coroutines only beside libc++; with libstdc++ (whose <coroutine>
  # clang 14 compiles) it has to be told, or no awaitable code of ours builds.
  add_compile_definitions(ASIO_HAS_CO_AWAIT=1 ASIO_HAS_STD_COROUTINE=1)
endif()

# corvalt_add_fuzzer(<name> SOURCES <files> LIBS <targets> [SEEDS <dir>] [RUNS <n>])
function(corvalt_add_fuzzer name)
  cmake_parse_arguments(F "" "SEEDS;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT CORVALT_FUZZERS)
    return()
  endif()
  if(NOT F_RUNS)
    set(F_RUNS 20000)
  endif()
  add_executable(${name} ${F_SOURCES})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # libFuzzer adds what it finds to its first folder: a scratch one in the build tree, so
  # the seed folder in the source tree stays as committed.
  set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${scratch})
  add_test(NAME fuzz_${name}
    COMMAND ${name} -seed=1 -runs=${F_RUNS} -max_total_time=10 -timeout=5 ${scratch} ${F_SEEDS})
  set_tests_properties(fuzz_${name} PROPERTIES LABELS fuzz TIMEOUT 60)
endfunction()
