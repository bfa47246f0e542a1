# The asset-table generator and vestoro_asset_table(), which turns a web
# folder into a generated source with its embedded, Brotli-compressed table.
if(NOT TARGET vestoro_asset_table_gen)
  pkg_check_modules(VESTORO_ASSET_GEN_DEPS REQUIRED IMPORTED_TARGET GLOBAL libbrotlienc glib-2.0)
  add_executable(vestoro_asset_table_gen ${CMAKE_CURRENT_LIST_DIR}/asset_table/asset_table_gen.cpp)
  target_link_libraries(vestoro_asset_table_gen PRIVATE PkgConfig::VESTORO_ASSET_GEN_DEPS)
endif()

# vestoro_asset_table(<out-var> WEB_DIR <folder> FUNCTION <name>)
# Sets <out-var> to the generated source that defines
# vestoro::config::generated::<name>(); add it to a target of the calling
# directory.
function(vestoro_asset_table out_var)
  cmake_parse_arguments(A "" "WEB_DIR;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${A_WEB_DIR}/*")
  set(out ${CMAKE_BINARY_DIR}/generated/assets_${A_FUNCTION}.cpp)
  add_custom_command(
    OUTPUT ${out}
    # The generator may be built with sanitizers; its run is not what they check.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:vestoro_asset_table_gen> ${A_WEB_DIR} ${out} ${A_FUNCTION}
    DEPENDS vestoro_asset_table_gen ${inputs}
    COMMENT "Embedding ${A_WEB_DIR} as asset table ${A_FUNCTION}"
    VERBATIM)
  set_source_files_properties(${out} PROPERTIES GENERATED TRUE COMPILE_OPTIONS "-Wno-overlength-strings")
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
