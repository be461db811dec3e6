# Sanitized builds of the test suite (scripts/test-sanitized): -DCORVALT_SANITIZE=
# address,undefined or thread instruments every target. Any finding ends the process, so a
# test that trips a sanitizer fails instead of printing a report nobody reads.
set(CORVALT_SANITIZE "" CACHE STRING
  "Sanitizers for every target (address,undefined or thread); empty for none")
if(CORVALT_SANITIZE)
  add_compile_options(-fsanitize=${CORVALT_SANITIZE} -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${CORVALT_SANITIZE})
  # clang 14 cannot emit the function-type check for split coroutines ("Cannot represent a
  # difference across sections"); GCC has no such check at all.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CORVALT_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize=function)
  endif()
endif()
