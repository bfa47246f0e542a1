// Test builds only: a DwgFile whose state answers exactly the records a test
// gives, for cases that need elements no drawing file produces.
#pragma once

#include "vestoro/dwg_importer/dwg_file.h"

#include <memory>
#include <vector>

#ifdef VESTORO_TEST_BUILD

namespace vestoro::dwg_importer::test_double {

// Replaces `file`'s state with one whose size() is records.size() and whose
// at(i) is records[i]. `storage`, the memory the records point into, is kept
// alive exactly as long as that state.
VESTORO_DWG_IMPORTER_API void install(DwgFile& file, std::vector<ElementPtr> records,
                                      std::shared_ptr<const void> storage = {});

}  // namespace vestoro::dwg_importer::test_double

#endif
