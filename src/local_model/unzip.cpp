#include "local_model/local_model.h"
#include "local_model/fd.h"
#include "local_model/folders.h"
#include "local_model/zip_directory.h"

#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vestoro::local_model {

namespace {

constexpr std::size_t kChunk = 1 << 20;
constexpr std::uint16_t kMethodZstd = 93;
// Entries up to this size are decompressed ahead by helper threads; larger
// ones are streamed to disk by the writer so they never sit in memory whole.
constexpr std::uint64_t kAheadEntryLimit = 8 << 20;
constexpr std::uint64_t kAheadBudget = 64 << 20;
constexpr std::uint64_t kAheadWorthwhile = 4 << 20;
constexpr unsigned kMaxThreads = 4;

std::string zip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

AppError zip_failure(zip_error_t* error) { return AppError::Io::other(zip_error_strerror(error)); }
AppError zip_failure(int code) { return AppError::Io::other(zip_text(code)); }

using detail::Fd;

struct ArchiveDiscard {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

std::expected<Archive, AppError> open_archive(std::span<const std::uint8_t> image) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(image.data(), image.size(), 0, &error);
    zip_t* za = nullptr;
    if (source) {
        // Opening converts entry times with mktime, whose time-zone state
        // glibc guards with a lock the thread sanitizer cannot see; one
        // opening at a time keeps the helpers' openings plainly ordered.
        static std::mutex opening;
        std::lock_guard lock(opening);
        za = zip_open_from_source(source, ZIP_RDONLY, &error);
    }
    if (!za) {
        if (source) zip_source_free(source);
        AppError failure = zip_failure(&error);
        zip_error_fini(&error);
        return std::unexpected(std::move(failure));
    }
    zip_error_fini(&error);
    return Archive(za);
}

// One entry's decompressed content. libzip decompresses what it supports and
// checks the CRC; zstd (method 93, which this libzip lacks) is read raw and
// decompressed and checked here.
class EntryReader {
public:
    static std::expected<EntryReader, AppError> open(zip_t* za, zip_uint64_t index) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, index, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(zip_failure(zip_get_error(za)));
        EntryReader reader;
        if (st.comp_method == kMethodZstd) {
            if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
                return std::unexpected(zip_failure(ZIP_ER_NOPASSWD));
            }
            reader.zstd_.reset(ZSTD_createDStream());
            if (!reader.zstd_) return std::unexpected(zip_failure(ZIP_ER_MEMORY));
            reader.input_.resize(ZSTD_DStreamInSize());
            reader.expected_crc_ = (st.valid & ZIP_STAT_CRC) ? std::optional<std::uint32_t>(st.crc) : std::nullopt;
        }
        reader.file_.reset(zip_fopen_index(za, index, reader.zstd_ ? ZIP_FL_COMPRESSED : 0));
        if (!reader.file_) return std::unexpected(zip_failure(zip_get_error(za)));
        return reader;
    }

    // Up to `size` bytes of content; 0 at its end.
    std::expected<std::size_t, AppError> read(std::uint8_t* out, std::size_t size) {
        if (!zstd_) {
            const zip_int64_t n = zip_fread(file_.get(), out, size);
            if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(file_.get())));
            return static_cast<std::size_t>(n);
        }
        return read_zstd(out, size);
    }

private:
    struct FileClose {
        void operator()(zip_file_t* f) const { zip_fclose(f); }
    };
    struct DStreamFree {
        void operator()(ZSTD_DStream* d) const { ZSTD_freeDStream(d); }
    };

    // Like libzip's own reads, content decoded before a failure is handed
    // out first and the failure comes with the next read.
    std::expected<std::size_t, AppError> read_zstd(std::uint8_t* out, std::size_t size) {
        std::size_t produced = 0;
        auto fail = [&](AppError error) -> std::expected<std::size_t, AppError> {
            if (produced == 0) return std::unexpected(std::move(error));
            pending_.emplace(std::move(error));
            return produced;
        };
        if (pending_) return std::unexpected(std::move(*pending_));
        while (produced < size && !done_) {
            if (in_pos_ == in_size_ && !input_end_) {
                const zip_int64_t n = zip_fread(file_.get(), input_.data(), input_.size());
                if (n < 0) return fail(zip_failure(zip_file_get_error(file_.get())));
                in_pos_ = 0;
                in_size_ = static_cast<std::size_t>(n);
                input_end_ = n == 0;
            }
            ZSTD_inBuffer in{input_.data(), in_size_, in_pos_};
            ZSTD_outBuffer o{out, size, produced};
            const std::size_t hint = ZSTD_decompressStream(zstd_.get(), &o, &in);
            if (ZSTD_isError(hint)) return fail(zip_failure(ZIP_ER_COMPRESSED_DATA));
            const bool progressed = in.pos != in_pos_ || o.pos != produced;
            crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out + produced, o.pos - produced));
            in_pos_ = in.pos;
            produced = o.pos;
            // Only a step that moved tells whether a frame is still open: at a
            // frame boundary an idle call reports the next header's size.
            if (progressed) frame_open_ = hint != 0;
            if (!progressed && input_end_ && in_pos_ == in_size_) {
                if (frame_open_) return fail(zip_failure(ZIP_ER_COMPRESSED_DATA));
                if (expected_crc_ && *expected_crc_ != crc_) return fail(zip_failure(ZIP_ER_CRC));
                done_ = true;
            }
        }
        return produced;
    }

    std::unique_ptr<zip_file_t, FileClose> file_;
    std::unique_ptr<ZSTD_DStream, DStreamFree> zstd_;
    std::vector<std::uint8_t> input_;
    std::size_t in_pos_ = 0;
    std::size_t in_size_ = 0;
    bool input_end_ = false;
    bool frame_open_ = true;  // no frame at all is no content
    bool done_ = false;
    std::uint32_t crc_ = 0;
    std::optional<std::uint32_t> expected_crc_;
    std::optional<AppError> pending_;
};

// Reads the entry's content chunk by chunk into `space(request)` and hands
// each chunk to `commit`, never past the size the directory declares (so a
// forged size cannot make it grow without bound). The chunking is the same
// on every path, so a failing entry leaves the same bytes behind whichever
// thread decompressed it.
template <class Space, class Commit>
std::expected<void, AppError> copy_entry(zip_t* za, zip_uint64_t index, std::uint64_t declared, Space&& space,
                                         Commit&& commit) {
    auto reader = EntryReader::open(za, index);
    if (!reader) return std::unexpected(std::move(reader.error()));
    std::uint64_t total = 0;
    for (;;) {
        const std::uint64_t remaining = declared - total;
        // One byte more than remains shows an entry longer than declared.
        const std::size_t request = remaining >= kChunk ? kChunk : static_cast<std::size_t>(remaining) + 1;
        std::uint8_t* into = space(request);
        auto n = reader->read(into, request);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        if (*n > remaining) return std::unexpected(zip_failure(ZIP_ER_INCONS));
        if (auto r = commit(into, *n); !r) return r;
        total += *n;
    }
    if (total != declared) return std::unexpected(zip_failure(ZIP_ER_INCONS));
    return {};
}

std::expected<void, AppError> write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::Io::os(errno));
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Creates or truncates the file of an entry. What already stands at its name
// is overwritten only when it is a regular file: a link is not followed
// (ELOOP), a FIFO is not waited on (ENXIO without a reader) and a FIFO with
// a reader, a socket or a device is refused (EINVAL).
std::expected<Fd, AppError> open_entry_file(int parent, const char* name) {
    Fd file(::openat(parent, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (file.get() < 0) return std::unexpected(AppError::Io::os(errno));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(AppError::Io::os(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(AppError::Io::os(EINVAL));
    return file;
}

// The folder chain of the last entry, kept open: entries of one folder
// follow each other, so each folder is created and entered once. Folders are
// entered with O_NOFOLLOW, so a link planted inside the target stops the work
// instead of leading out of it.
class FolderCursor {
public:
    explicit FolderCursor(int root) : root_(root) {}

    std::expected<int, AppError> enter(std::span<const std::string_view> components) {
        std::size_t keep = 0;
        while (keep < chain_.size() && keep < components.size() && chain_[keep].name == components[keep]) ++keep;
        chain_.resize(keep);
        for (std::size_t i = keep; i < components.size(); ++i) {
            const int parent = chain_.empty() ? root_ : chain_.back().fd.get();
            std::string name(components[i]);
            if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
                return std::unexpected(AppError::Io::os(errno));
            }
            Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd.get() < 0) return std::unexpected(AppError::Io::os(errno));
            chain_.push_back({std::move(name), std::move(fd)});
        }
        return chain_.empty() ? root_ : chain_.back().fd.get();
    }

private:
    struct Folder {
        std::string name;
        Fd fd;
    };
    int root_;
    std::vector<Folder> chain_;
};

struct Entry {
    zip_uint64_t index = 0;
    std::vector<std::string_view> components;
    bool folder = false;
    std::uint64_t size = 0;
    std::optional<std::size_t> job;  // decompressed ahead when set
};

struct Decoded {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::expected<void, AppError> outcome;
};

// Decompresses straight into one buffer of the declared size (and the one
// byte that shows an overlong entry).
Decoded decode(zip_t* za, const Entry& entry) {
    Decoded d;
    try {
        d.data = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(entry.size) + 1);
        d.outcome = copy_entry(
            za, entry.index, entry.size, [&](std::size_t) { return d.data.get() + d.size; },
            [&](const std::uint8_t*, std::size_t n) {
                d.size += n;
                return std::expected<void, AppError>{};
            });
    } catch (const std::bad_alloc&) {
        d.outcome = std::unexpected(zip_failure(ZIP_ER_MEMORY));
    }
    return d;
}

// Decompresses the small entries ahead of the writer on helper threads, each
// with its own handle on the image (a libzip archive is not shared between
// threads). Jobs are claimed in order and held within a memory budget; the
// writer takes them in order and decodes a job itself when nobody has
// claimed it yet, so the outcome is that of a single thread.
class AheadDecoder {
public:
    AheadDecoder(std::span<const std::uint8_t> image, std::vector<const Entry*> jobs, unsigned helpers)
        : image_(image), jobs_(std::move(jobs)), results_(jobs_.size()) {
        for (unsigned i = 0; i < helpers; ++i) threads_.emplace_back([this] { work(); });
    }
    ~AheadDecoder() {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        threads_.clear();  // joins
    }
    AheadDecoder(const AheadDecoder&) = delete;
    AheadDecoder& operator=(const AheadDecoder&) = delete;

    Decoded take(std::size_t job, zip_t* za) {
        std::unique_lock lock(m_);
        for (;;) {
            if (results_[job]) {
                Decoded d = std::move(*results_[job]);
                results_[job].reset();
                finish(job);
                return d;
            }
            if (next_ == job) {
                claim();
                lock.unlock();
                Decoded d = decode(za, *jobs_[job]);
                lock.lock();
                finish(job);
                return d;
            }
            cv_.wait(lock);
        }
    }

private:
    std::uint64_t cost(std::size_t job) const { return jobs_[job]->size; }
    void claim() { in_flight_ += cost(next_++); }
    void finish(std::size_t job) {
        in_flight_ -= cost(job);
        taken_ = job + 1;
        cv_.notify_all();
    }
    bool can_claim() const {
        return next_ < jobs_.size() && (next_ == taken_ || in_flight_ + cost(next_) <= kAheadBudget);
    }

    void work() {
        auto own = open_archive(image_);
        if (!own) return;  // the writer decodes what nobody claims
        std::unique_lock lock(m_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || next_ >= jobs_.size() || can_claim(); });
            if (stop_ || next_ >= jobs_.size()) return;
            const std::size_t job = next_;
            claim();
            lock.unlock();
            Decoded d = decode(own->get(), *jobs_[job]);
            lock.lock();
            results_[job] = std::move(d);
            cv_.notify_all();
        }
    }

    std::span<const std::uint8_t> image_;
    std::vector<const Entry*> jobs_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::optional<Decoded>> results_;
    std::size_t next_ = 0;   // first job nobody has claimed
    std::size_t taken_ = 0;  // first job the writer has not taken
    std::uint64_t in_flight_ = 0;
    bool stop_ = false;
    std::vector<std::jthread> threads_;
};

bool same_name(std::string_view stored, std::string_view from_libzip) {
    if (stored.size() != from_libzip.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] != from_libzip[i] && !(stored[i] == '\0' && from_libzip[i] == ' ')) return false;
    }
    return true;
}

// The stored names with their NULs. libzip's view of the directory is the
// one that counts: the names read by hand are used only when they are those
// of the same directory.
std::vector<std::string_view> stored_names(zip_t* za, zip_uint64_t count, std::span<const std::uint8_t> image) {
    std::vector<std::string_view> names(count);
    for (zip_uint64_t i = 0; i < count; ++i) {
        const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        names[i] = name ? name : "";
    }
    auto raw = detail::central_directory_names(image);
    if (!raw || raw->size() != count) return names;
    for (zip_uint64_t i = 0; i < count; ++i) {
        if (!same_name((*raw)[i], names[i])) return names;
    }
    return std::move(*raw);
}

}  // namespace

std::vector<std::string_view> safe_entry_components(std::string_view stored_name) {
    std::string_view name = stored_name.substr(0, stored_name.find('\0'));
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'))) {
        name.remove_prefix(2);
    }
    std::vector<std::string_view> components;
    while (!name.empty()) {
        const std::size_t sep = name.find_first_of("/\\");
        const std::string_view part = name.substr(0, sep);
        if (!part.empty() && part != "." && part != "..") components.push_back(part);
        if (sep == std::string_view::npos) break;
        name.remove_prefix(sep + 1);
    }
    return components;
}

namespace detail {

std::vector<std::string_view> folder_path_names(std::string_view path) {
    std::vector<std::string_view> names;
    while (!path.empty()) {
        const std::size_t sep = path.find('/');
        const std::string_view name = path.substr(0, sep);
        if (!name.empty() && name != ".") names.push_back(name);
        if (sep == std::string_view::npos) break;
        path.remove_prefix(sep + 1);
    }
    return names;
}

std::expected<Fd, AppError> open_folder_path(std::string_view path, std::size_t create_from) {
    const auto names = folder_path_names(path);
    Fd at(::open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return std::unexpected(AppError::Io::os(errno));
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string name(names[i]);
        // mkdirat never follows a link at the name: one there is EEXIST,
        // and entering it then fails.
        if (i >= create_from && ::mkdirat(at.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
            return std::unexpected(AppError::Io::os(errno));
        }
        // The folders on the way are only passed through; the last is read.
        const int mode = i + 1 < names.size() ? O_PATH : O_RDONLY;
        Fd next(::openat(at.get(), name.c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return std::unexpected(AppError::Io::os(errno));
        at = std::move(next);
    }
    return at;
}

}  // namespace detail

std::expected<void, AppError> unpack_archive(std::span<const std::uint8_t> image, const std::string& target,
                                             UnpackOptions options) {
    const std::size_t names = detail::folder_path_names(target).size();
    auto root = detail::open_folder_path(target, names == 0 ? 0 : names - 1);
    if (!root) return std::unexpected(std::move(root.error()));
    return detail::unpack_into(image, root->get(), options);
}

std::expected<void, AppError> detail::unpack_into(std::span<const std::uint8_t> image, int root_fd,
                                                  UnpackOptions options) {
    // libzip takes an empty image for a new, empty archive; it is no archive.
    if (image.empty()) return std::unexpected(zip_failure(ZIP_ER_NOZIP));
    auto archive = open_archive(image);
    if (!archive) return std::unexpected(std::move(archive.error()));
    zip_t* za = archive->get();

    const zip_int64_t count = zip_get_num_entries(za, 0);
    const auto names = stored_names(za, count < 0 ? 0 : static_cast<zip_uint64_t>(count), image);

    std::vector<Entry> entries;
    entries.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        Entry e;
        e.index = i;
        e.components = safe_entry_components(names[i]);
        if (e.components.empty()) continue;
        e.folder = names[i].ends_with('/');
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) e.size = st.size;
        entries.push_back(std::move(e));
    }

    std::vector<const Entry*> jobs;
    std::uint64_t ahead_bytes = 0;
    for (Entry& e : entries) {
        if (e.folder || e.size > kAheadEntryLimit) continue;
        e.job = jobs.size();
        jobs.push_back(&e);
        ahead_bytes += e.size;
    }
    unsigned threads = options.threads;
    if (threads == 0) {
        threads = jobs.size() >= 2 && ahead_bytes >= kAheadWorthwhile
                      ? std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads)
                      : 1;
    }
    std::optional<AheadDecoder> ahead;
    if (threads > 1 && !jobs.empty()) ahead.emplace(image, jobs, threads);

    std::vector<std::uint8_t> buffer(kChunk);
    FolderCursor cursor(root_fd);
    for (const Entry& e : entries) {
        if (e.folder) {
            if (auto r = cursor.enter(e.components); !r) return std::unexpected(std::move(r.error()));
            continue;
        }
        auto parent = cursor.enter(std::span(e.components).first(e.components.size() - 1));
        if (!parent) return std::unexpected(std::move(parent.error()));
        const std::string leaf(e.components.back());
        auto opened = open_entry_file(*parent, leaf.c_str());
        if (!opened) return std::unexpected(std::move(opened.error()));
        Fd file = std::move(*opened);

        std::expected<void, AppError> copied;
        if (ahead && e.job) {
            Decoded d = ahead->take(*e.job, za);
            copied = write_all(file.get(), d.data.get(), d.size);
            if (copied) copied = std::move(d.outcome);
        } else {
            copied = copy_entry(
                za, e.index, e.size, [&](std::size_t) { return buffer.data(); },
                [&](const std::uint8_t* p, std::size_t n) { return write_all(file.get(), p, n); });
        }
        if (!copied) return copied;
        if (auto r = file.close(); !r) return r;
    }
    return {};
}

}  // namespace vestoro::local_model
