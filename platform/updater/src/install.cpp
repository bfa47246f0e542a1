/*
 * Downloads a new executable into a hidden file beside the installed one, hashing each piece as it
 * is written, then checks the minisign signature over that hash, gives the file the installed
 * program's mode, flushes it and renames it over the target. PendingFile owns the partial file:
 * its destructor closes it and unlinks it unless keep() was called, so a failed download, a
 * refused signature or a failed rename leaves nothing behind. The rest reads the running program's
 * path and arguments from /proc and replaces the process by exec.
 */
#include "install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <utility>

namespace vestoro::updater {

namespace {

std::string os_error(std::string_view what, int err) {
    return std::string(what) + ": " + std::strerror(err);
}

// The download's file beside the target, private until it verifies; removed
// unless it was renamed into place.
class PendingFile {
public:
    // The file lies in the target's own directory so the later rename stays within one filesystem;
    // for /opt/x/app the name is /opt/x/.app.update-XXXXXX, whose X's mkostemp replaces.
    explicit PendingFile(const std::filesystem::path& target) {
        std::string name = ".";
        name += target.filename().string();
        name += ".update-XXXXXX";
        path_ = (target.parent_path() / name).string();
        fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
        if (fd_ < 0) error_ = os_error("cannot create the download file", errno);
        // created_ tells the destructor whether there is a file to unlink; callers test
        // open_error() before any write.
        created_ = fd_ >= 0;
    }
    ~PendingFile() {
        if (fd_ >= 0) ::close(fd_);
        if (created_ && !kept_) ::unlink(path_.c_str());
    }
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::string& open_error() const { return error_; }
    const std::string& path() const { return path_; }

    std::expected<void, std::string> write(std::span<const std::byte> piece) {
        const auto* p = reinterpret_cast<const char*>(piece.data());
        std::size_t left = piece.size();
        // write may take fewer bytes than asked or be interrupted by a signal, so the loop
        // advances past what was written and retries on EINTR until the whole piece is out.
        while (left > 0) {
            const ssize_t n = ::write(fd_, p, left);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(os_error("cannot write the download", errno));
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    // Durable and with the installed program's mode, ready to be renamed.
    std::expected<void, std::string> seal(mode_t mode) {
        if (::fchmod(fd_, mode) != 0) return std::unexpected(os_error("cannot set the file mode", errno));
        if (::fsync(fd_) != 0) return std::unexpected(os_error("cannot write the download", errno));
        // fd_ is cleared before close, so the destructor never closes the descriptor a second
        // time, even when close fails.
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) return std::unexpected(os_error("cannot write the download", errno));
        return {};
    }

    void keep() { kept_ = true; }

private:
    std::string path_;
    int fd_ = -1;
    bool created_ = false;
    bool kept_ = false;
    std::string error_;
};

}  // namespace

std::expected<void, std::string> download_verify_install(const InstallRequest& request) {
    struct stat installed {};
    if (::stat(request.target.c_str(), &installed) != 0) {
        return std::unexpected(os_error("cannot read the installed program " + request.target.string(), errno));
    }
    if (!S_ISREG(installed.st_mode)) {
        return std::unexpected("the installed program is not a file: " + request.target.string());
    }

    // Made only after the target checks pass; from here every early return runs its destructor and
    // removes the partial download.
    PendingFile file(request.target);
    if (!file.open_error().empty()) return std::unexpected(file.open_error());

    minisign::Hasher hasher;
    auto downloaded = http_get(
        request.url, "application/octet-stream",
        [&](std::span<const std::byte> piece) {
            // The digest covers exactly the bytes written, so the signature check below covers the
            // file that gets renamed.
            hasher.update(piece);
            return file.write(piece);
        },
        request.transfer);
    if (!downloaded) return std::unexpected("download failed: " + downloaded.error());

    if (auto ok = minisign::verify_digest(request.key, request.signature, hasher.finish()); !ok) {
        return std::unexpected("package refused: " + ok.error());
    }
    // Only permission bits are copied, and only once the signature is accepted.
    if (auto ok = file.seal(installed.st_mode & 07777); !ok) return ok;
    if (::rename(file.path().c_str(), request.target.c_str()) != 0) {
        return std::unexpected(os_error("cannot replace the installed program", errno));
    }
    // After the rename the temporary name is gone, so the destructor must not unlink it.
    file.keep();
    // Make the rename itself durable; the new program is in place either way.
    if (const int dir = ::open(request.target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

std::expected<std::filesystem::path, std::string> running_executable() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected("cannot find the running program: " + ec.message());
    return path;
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::size_t start = 0;
    // Each argument ends in a NUL, so "app\0--x\0" gives "app" and "--x" with no empty last entry;
    // an unreadable file gives an empty list.
    while (start < all.size()) {
        const auto end = all.find('\0', start);
        args.push_back(all.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return args;
}

std::string exec_program(const std::filesystem::path& executable, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // execv takes non-const pointers; the strings in args outlive the call, and the nullptr ends
    // the list.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(executable.c_str(), argv.data());
    // Reached only when execv failed; errno still holds its reason.
    return os_error("cannot restart", errno);
}

}  // namespace vestoro::updater
