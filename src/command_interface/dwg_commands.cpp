#include "command_interface/dwg_commands.h"

#include "command_interface/command_layer.h"
#include "drawing_bridge/drawing_bridge.h"

#include <utility>

namespace vestoro::command_interface {

tasks::Task<std::string> dwg_import(DwgDb& db, std::string filename) {
    auto table = co_await db.lock();
    // The library reads the whole drawing here, on this worker thread, under
    // the table's lock.
    dwg::DwgEntityStream stream{0, drawing_bridge::load_drawing_file(filename)};
    // Assigning releases a replaced file at once, still under the lock.
    table->insert_or_assign(filename, std::move(stream));
    co_return filename;
}

tasks::Task<std::uint64_t> dwg_import_size(DwgDb& db, std::string hnd) {
    auto table = co_await db.lock();
    const auto entry = table->find(hnd);
    if (entry == table->end() || !entry->second.file) co_return 0;
    co_return drawing_bridge::size(*entry->second.file);
}

tasks::Task<dwg::DwgEntityStream::Records> dwg_import_next(DwgDb& db, std::string hnd, std::uint64_t size) {
    auto table = co_await db.lock();
    const auto entry = table->find(hnd);
    if (entry == table->end()) co_return std::nullopt;
    co_return entry->second.next_records(size);
}

tasks::Task<void> dwg_import_task(shell::CommandCall call) {
    constexpr std::string_view kCommand = "dwg_import";
    auto& db = state<DwgDb>(call.message, "db", kCommand);
    auto filename = decode_arg<std::string>(call.message, kCommand, "filename");
    if (!filename) {
        call.reply.reject_text(filename.error());
        co_return;
    }
    // Without the library nothing can be imported: say why, and leave the
    // table as it is.
    if (const auto error = drawing_bridge::library_error()) {
        call.reply.reject_text(*error);
        co_return;
    }
    const std::string handle = co_await dwg_import(db, std::move(*filename));
    call.reply.resolve(shell::JsonText::string(handle));
}

tasks::Task<void> dwg_import_size_task(shell::CommandCall call) {
    constexpr std::string_view kCommand = "dwg_import_size";
    auto& db = state<DwgDb>(call.message, "db", kCommand);
    auto hnd = decode_arg<std::string>(call.message, kCommand, "hnd");
    if (!hnd) {
        call.reply.reject_text(hnd.error());
        co_return;
    }
    const std::uint64_t count = co_await dwg_import_size(db, std::move(*hnd));
    call.reply.resolve(shell::JsonText{std::to_string(count)});
}

tasks::Task<void> dwg_import_next_task(shell::CommandCall call) {
    constexpr std::string_view kCommand = "dwg_import_next";
    auto& db = state<DwgDb>(call.message, "db", kCommand);
    auto hnd = decode_arg<std::string>(call.message, kCommand, "hnd");
    if (!hnd) {
        call.reply.reject_text(hnd.error());
        co_return;
    }
    auto size = decode_arg<std::uint64_t>(call.message, kCommand, "size");
    if (!size) {
        call.reply.reject_text(size.error());
        co_return;
    }
    // The batch is read and checked under the table's lock; its JSON is
    // written after, from the records, whose memory the batch keeps.
    auto batch = co_await dwg_import_next(db, std::move(*hnd), *size);
    if (!batch) {
        call.reply.reject_text(batch.error().text);
        co_return;
    }
    call.reply.resolve(shell::JsonText{drawing_bridge::records_json(*batch)});
}

}  // namespace vestoro::command_interface
