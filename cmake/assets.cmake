# Embedding of a folder of web assets into the executable.
#
#   corvalt_embed_assets(TARGET <name> DIR <dir> [DEPENDS <stamp or files>...])
#
# builds the packer (tools/pack_assets.cpp) for the build machine, runs it on DIR and
# compiles the generated source into the static library <name>, which defines
# embedded_assets(), embedded_script_hashes() and embedded_page_hashes() of
# src/assets/assets.h. Link exactly one such library into an executable.
#
# The packer reruns when a file of DIR seen at configure time changes, or when one of
# DEPENDS does; a folder produced during the build (the interface's dist) should be
# named through the stamp that its build step touches.
include_guard(GLOBAL)

function(corvalt_embed_assets)
  cmake_parse_arguments(ARG "" "TARGET;DIR" "DEPENDS" ${ARGN})
  if(NOT ARG_TARGET OR NOT ARG_DIR)
    message(FATAL_ERROR "corvalt_embed_assets needs TARGET and DIR")
  endif()
  get_filename_component(dir "${ARG_DIR}" ABSOLUTE)

  # The function's own folder, not a variable: include_guard skips later includes, whose
  # directory scopes would then not see one.
  if(NOT TARGET corvalt_pack_assets)
    add_executable(corvalt_pack_assets "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/pack_assets.cpp")
    target_compile_features(corvalt_pack_assets PRIVATE cxx_std_20)
    target_link_libraries(corvalt_pack_assets PRIVATE PkgConfig::BROTLI OpenSSL::Crypto)
  endif()

  set(files "")
  if(IS_DIRECTORY "${dir}")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${dir}/*")
  endif()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_table.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND corvalt_pack_assets "${dir}" "${out}"
    DEPENDS corvalt_pack_assets ${files} ${ARG_DEPENDS}
    COMMENT "Packing web assets of ${dir}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC "${out}")
  target_link_libraries(${ARG_TARGET} PUBLIC corvalt_assets)
endfunction()
