#include "core/run_record.h"

#include "base/json.h"
#include "platform/config_file.h"
#include "platform/log_file.h"

namespace bolk {

std::filesystem::path run_record_file(const std::filesystem::path& data_folder) {
    return data_folder / "core-run.json";
}

void write_run_record(const std::filesystem::path& data_folder, const ProcessRecord& record) {
    Json doc = {{"pid", record.pid}, {"start", record.start_time}, {"path", record.path}};
    // A record that cannot be written only loses the belt-and-braces check at the next start.
    (void)write_private_file(run_record_file(data_folder), doc.dump());
}

std::optional<ProcessRecord> read_run_record(const std::filesystem::path& data_folder) {
    // Read like the log: bounded, never through a link, never another user's file.
    auto text = read_log_end(run_record_file(data_folder), 64 * 1024);
    if (!text || text->empty()) return std::nullopt;
    Json doc = Json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto pid = doc.find("pid");
    auto start = doc.find("start");
    auto path = doc.find("path");
    if (pid == doc.end() || !pid->is_number_integer() || start == doc.end() ||
        !start->is_string() || path == doc.end() || !path->is_string()) {
        return std::nullopt;
    }
    return ProcessRecord{pid->get<long>(), start->get<std::string>(), path->get<std::string>()};
}

void remove_run_record(const std::filesystem::path& data_folder) {
    std::error_code ec;
    std::filesystem::remove(run_record_file(data_folder), ec);
}

}  // namespace bolk
