# Archives: libzip for the zip structure (it brings its own bzip2 support),
# libzstd for method 93, which this libzip cannot decompress, zlib for its CRC.
pkg_check_modules(VESTORO_ARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libzip libzstd zlib)
# The program loads libzip (and the crypto library it brings) on first use.
pkg_check_modules(VESTORO_ARCHIVE_CODECS REQUIRED IMPORTED_TARGET GLOBAL libzstd zlib)
target_link_libraries(vestoro_app PRIVATE vestoro::delay_zip PkgConfig::VESTORO_ARCHIVE_CODECS)
