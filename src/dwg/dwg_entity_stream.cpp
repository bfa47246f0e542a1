#include "dwg/dwg_entity_stream.h"

#include <algorithm>

namespace vestoro::dwg {

DwgEntityStream::Batch DwgEntityStream::next_batch(std::uint64_t requested) {
    if (!file) return std::nullopt;
    const std::uint64_t total = drawing_bridge::size(*file);
    if (nextIndex >= total) return std::nullopt;
    const std::uint64_t count = std::min(total - nextIndex, requested);
    drawing_bridge::EntityBatch batch;
    batch.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        auto entity = drawing_bridge::to_entity(drawing_bridge::at(*file, nextIndex + i));
        if (!entity) return std::unexpected(entity.error());
        batch.push_back(std::move(*entity));
    }
    nextIndex += count;
    return batch;
}

DwgEntityStream::Records DwgEntityStream::next_records(std::uint64_t requested) {
    if (!file) return std::nullopt;
    const std::uint64_t total = drawing_bridge::size(*file);
    if (nextIndex >= total) return std::nullopt;
    const std::uint64_t count = std::min(total - nextIndex, requested);
    drawing_bridge::RecordBatch batch{*file, {}};
    batch.records.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto element = drawing_bridge::at(*file, nextIndex + i);
        if (auto checked = drawing_bridge::check_texts(element); !checked) return std::unexpected(checked.error());
        batch.records.push_back(element);
    }
    nextIndex += count;
    return batch;
}

}  // namespace vestoro::dwg
