#pragma once

#include <filesystem>
#include <optional>

#include "platform/process.h"

namespace bolk {

// The record of the running core in the proxy-mode work folder, so that a program started after
// a crash can find a core of its own that survived and stop it before anything else.
std::filesystem::path run_record_file(const std::filesystem::path& data_folder);
void write_run_record(const std::filesystem::path& data_folder, const ProcessRecord& record);
// Nothing when there is no record or it is unreadable.
std::optional<ProcessRecord> read_run_record(const std::filesystem::path& data_folder);
void remove_run_record(const std::filesystem::path& data_folder);

}  // namespace bolk
