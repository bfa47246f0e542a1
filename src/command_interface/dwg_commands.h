// The drawing commands: dwg_import, dwg_import_size and dwg_import_next, over
// the table of open imports (state `db`), with their command tasks.
#pragma once

#include "command_interface/states.h"

#include "vestoro/tasks/task.h"
#include "vestoro/window_shell/shell.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace vestoro::command_interface {

// Opens `filename` with the drawing-import library and keeps it under the
// handle `filename`, replacing (and releasing) an import under that handle.
tasks::Task<std::string> dwg_import(DwgDb& db, std::string filename);

// The element count of the import under `hnd`; 0 when none is open.
tasks::Task<std::uint64_t> dwg_import_size(DwgDb& db, std::string hnd);

// The next at most `size` elements of the import under `hnd`, as checked
// records; none when it is not open or fully read; a failure text for text
// that is not UTF-8.
tasks::Task<dwg::DwgEntityStream::Records> dwg_import_next(DwgDb& db, std::string hnd, std::uint64_t size);

tasks::Task<void> dwg_import_task(shell::CommandCall call);
tasks::Task<void> dwg_import_size_task(shell::CommandCall call);
tasks::Task<void> dwg_import_next_task(shell::CommandCall call);

}  // namespace vestoro::command_interface
