// DwgEntityStream: one open drawing import, its library object and the
// position of the next element to read, read in batches of entity records.
#pragma once

#include "drawing_bridge/drawing_bridge.h"

#include <cstdint>
#include <expected>
#include <optional>

namespace vestoro::dwg {

struct DwgEntityStream {
    std::uint64_t nextIndex = 0;
    // Released through the bridge when the entry is replaced or dropped.
    drawing_bridge::DrawingFile file;

    using Batch = std::expected<std::optional<drawing_bridge::EntityBatch>, drawing_bridge::BatchFailure>;

    // The next at most `requested` elements as entities, moving the position
    // past them; none without a file or at the end. On a failure nothing is
    // kept and the position stays.
    Batch next_batch(std::uint64_t requested);

    using Records = std::expected<std::optional<drawing_bridge::RecordBatch>, drawing_bridge::BatchFailure>;

    // The same elements with the same checks and failures as next_batch, as
    // records that share the file's state instead of copies.
    Records next_records(std::uint64_t requested);
};

}  // namespace vestoro::dwg
