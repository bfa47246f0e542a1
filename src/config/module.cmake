# The embedded asset table of the web folder, generated at build time.
include(${PROJECT_SOURCE_DIR}/tools/asset_table.cmake)
set(VESTORO_WEB_DIR "${PROJECT_SOURCE_DIR}/web" CACHE PATH "Web build folder embedded as the program's asset table")
vestoro_asset_table(VESTORO_WEB_ASSETS_SOURCE WEB_DIR ${VESTORO_WEB_DIR} FUNCTION web_assets)
target_sources(vestoro_app PRIVATE ${VESTORO_WEB_ASSETS_SOURCE})
pkg_check_modules(VESTORO_BROTLIDEC REQUIRED IMPORTED_TARGET GLOBAL libbrotlidec)
target_link_libraries(vestoro_app PRIVATE PkgConfig::VESTORO_BROTLIDEC)
target_link_libraries(vestoro_app PUBLIC vestoro::updater)
