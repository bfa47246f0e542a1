// Test hooks of the updater (test builds only): the dialogs answered by the
// test, a trusted CA, an install target, a restart that only records and
// another update helper.
#pragma once

#ifdef VESTORO_TEST_BUILD

#include "check.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vestoro::updater::testing {

struct Hooks {
    std::function<bool(const std::string& title, const std::string& text)> dialog;
    std::string ca_file;
    std::optional<std::filesystem::path> install_target;
    std::function<void(const std::filesystem::path& executable, const std::vector<std::string>& args)> restart;
    std::function<void(const CheckReport&)> finished;  // after each check that start() or check_again() ran
    std::optional<UpdateLimits> limits;                  // in place of the build's, for start()
    std::string fetch_helper;                            // in place of the update helper found, if set
};

void set_hooks(Hooks hooks);
Hooks hooks();

}  // namespace vestoro::updater::testing

#endif
