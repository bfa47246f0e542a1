// Inside the local model module: an owned file descriptor.
#pragma once

#include "error/app_error.h"

#include <cerrno>
#include <expected>
#include <utility>

#include <unistd.h>

namespace vestoro::local_model::detail {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    // Gives up ownership.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Closes now, reporting what close reports (a late write failure).
    std::expected<void, AppError> close() {
        const int rc = ::close(std::exchange(fd_, -1));
        if (rc != 0 && errno != EINTR) return std::unexpected(AppError::Io::os(errno));
        return {};
    }

private:
    int fd_ = -1;
};

}  // namespace vestoro::local_model::detail
