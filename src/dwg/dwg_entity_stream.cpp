/*
 * Reads a drawing's elements in batches from the stored position. next_records checks each
 * element's texts and moves nextIndex past the batch only after every check has passed. next_batch
 * builds on it, turning those records into entity copies.
 */
#include "dwg/dwg_entity_stream.h"

#include <algorithm>

namespace vestoro::dwg {

// The records' texts are checked already, so copying them cannot fail.
DwgEntityStream::Batch DwgEntityStream::next_batch(std::uint64_t requested) {
    auto records = next_records(requested);
    if (!records) return std::unexpected(std::move(records.error()));
    if (!*records) return std::nullopt;
    drawing_bridge::EntityBatch batch;
    batch.reserve((*records)->records.size());
    for (const auto& element : (*records)->records) batch.push_back(*drawing_bridge::to_entity(element));
    return batch;
}

DwgEntityStream::Records DwgEntityStream::next_records(std::uint64_t requested) {
    if (!file) return std::nullopt;
    const std::uint64_t total = drawing_bridge::size(*file);
    if (nextIndex >= total) return std::nullopt;
    // Clamps to what is left: with total 10, nextIndex 8 and requested 5, count is 2.
    const std::uint64_t count = std::min(total - nextIndex, requested);
    drawing_bridge::RecordBatch batch{*file, {}};
    batch.records.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto element = drawing_bridge::at(*file, nextIndex + i);
        if (auto checked = drawing_bridge::check_texts(element); !checked) return std::unexpected(checked.error());
        batch.records.push_back(element);
    }
    // Advanced only here, so a failed check returns with the position unchanged.
    nextIndex += count;
    return batch;
}

}  // namespace vestoro::dwg
