# Archives: ISA-L inflates deflate entries (and computes CRC-32) as streams,
# libzstd decodes zstd entries; libzip reads what else an archive may hold
# (bzip2, encrypted entries, archives our own directory reading declines)
# and gives the texts of its failures; zlib for the text of damaged deflate.
# The benchmark and the fuzz target link all of them.
pkg_check_modules(VESTORO_ARCHIVE REQUIRED IMPORTED_TARGET GLOBAL libzip libzstd zlib libisal)
# The program loads libzip (and the crypto library it brings) on first use.
pkg_check_modules(VESTORO_ARCHIVE_CODECS REQUIRED IMPORTED_TARGET GLOBAL libzstd zlib libisal)
target_link_libraries(vestoro_app PRIVATE vestoro::delay_zip PkgConfig::VESTORO_ARCHIVE_CODECS)
