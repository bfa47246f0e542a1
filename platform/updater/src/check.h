// One update check: manifest, question, download, verification, install and
// the restart question.
#pragma once

#include "transfer.h"
#include "vestoro/tasks/task.h"
#include "vestoro/window_shell/context.h"

#include <filesystem>
#include <string>

namespace vestoro::updater {

enum class Outcome { UpToDate, Declined, Failed, Installed, Restarting };

struct CheckReport {
    Outcome outcome;
    std::string detail;  // why, for a failure
};

// The bounds of the two transfers of a check.
struct UpdateLimits {
    TransferLimits manifest;
    TransferLimits package;
};

// This build's limits (the VESTORO_UPDATE_*_MAX_BYTES and *_TIMEOUT settings).
UpdateLimits build_limits();

struct CheckSettings {
    std::string product_name;
    shell::SemVer current;
    shell::UpdaterConfig config;
    std::filesystem::path install_target;  // empty: the running executable
    UpdateLimits limits = build_limits();
};

tasks::Task<CheckReport> run_check(CheckSettings settings);

}  // namespace vestoro::updater
