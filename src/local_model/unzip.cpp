#include "local_model/local_model.h"
#include "local_model/fd.h"
#include "local_model/folders.h"
#include "local_model/zip_directory.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zip.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vestoro::local_model {

namespace {

// How the work is shared and what it holds in memory:
//
// - The central directory is read by hand (zip_directory.h). Stored, deflate
//   (ISA-L's inflate) and zstd entries are decoded here, as streams, from the
//   archive's bytes; what else there is (bzip2, other methods, encrypted
//   entries, an entry whose local header is not where the directory says)
//   goes through libzip, and so does an archive whose directory this reading
//   declines, so that libzip's judgement and texts stand for it.
// - An archive file is read as its entries are decoded (pread, never past
//   the size it had when opened), by libzip too; it is never held whole.
// - Up to kMaxThreads workers (the calling thread and helpers) claim entries
//   in directory order, a run of small ones at a time, each creating and
//   writing its own files. An entry up to kBufferedLimit is decoded before
//   anything of it is written, and a file is created only once every earlier
//   entry has decoded: a damaged entry ends the work with exactly the files
//   a single thread leaves. A larger entry streams into its file while the
//   later entries wait. A failure to create or write ends the work too;
//   entries after it that other workers had under way may then be there as
//   well. The first failure in directory order is the answer.
// - Memory, per worker: the decoded content of its run (at most kBatchBytes
//   and an entry, or one entry of at most kBufferedLimit), the run's bytes
//   from the file (at most kWindowLimit), a chunk of input and of output
//   (kChunk each) and the decoders' state (ISA-L's, 90 kB; zstd's, with a
//   window of at most 8 MiB at the usual levels, which zstd caps at
//   128 MiB). About kMaxThreads x 15 MiB in all, and the directory's records
//   (its bytes and about 100 bytes an entry).
constexpr std::size_t kChunk = 1 << 20;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint16_t kFlagEncrypted = 1;
constexpr std::uint64_t kBufferedLimit = 8 << 20;
constexpr unsigned kMaxThreads = 4;
// Below this much content helper threads cost more than they save.
constexpr std::uint64_t kParallelWorthwhile = 1 << 20;
constexpr std::uint64_t kViewLimit = 1 << 30;
// A worker claims small entries in runs of at most this many, holding at most
// this much decoded content, and reads their bytes from the file in one go
// when they lie within kWindowLimit.
constexpr std::size_t kBatchEntries = 64;
constexpr std::uint64_t kBatchBytes = 1 << 20;
constexpr std::uint64_t kWindowLimit = 4 << 20;
constexpr std::uint64_t kLocalExtraSlack = 64;
// Large buffers are anonymous mappings that ask for huge pages.
constexpr std::size_t kLargeBuffer = 8 << 20;

using detail::Fd;

std::string zip_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return text;
}

AppError zip_failure(zip_error_t* error) { return AppError::Io::other(zip_error_strerror(error)); }
AppError zip_failure(int code) { return AppError::Io::other(zip_text(code)); }

// Damaged deflate data: the text libzip gives for zlib's verdict on it.
AppError deflate_failure() {
    zip_error_t error;
    zip_error_init(&error);
    zip_error_set(&error, ZIP_ER_ZLIB, Z_DATA_ERROR);
    AppError failure = zip_failure(&error);
    zip_error_fini(&error);
    return failure;
}

std::uint32_t crc_of(std::uint32_t crc, const std::uint8_t* data, std::size_t size) {
    return size == 0 ? crc : crc32_gzip_refl(crc, data, size);
}

// A byte buffer that grows and is kept for the next use.
class Buffer {
public:
    Buffer() = default;
    Buffer(Buffer&& o) noexcept
        : data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}
    Buffer& operator=(Buffer&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(capacity_, o.capacity_);
        return *this;
    }
    ~Buffer() { release(); }

    // Room for `size` bytes; throws std::bad_alloc when the memory is not there.
    std::uint8_t* reserve(std::size_t size) {
        size = std::max<std::size_t>(size, 1);
        if (size <= capacity_) return data_;
        release();
        if (size >= kLargeBuffer) {
            void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            ::madvise(p, size, MADV_HUGEPAGE);  // a hint; ignored where unsupported
            data_ = static_cast<std::uint8_t*>(p);
        } else {
            data_ = new std::uint8_t[size];
        }
        capacity_ = size;
        return data_;
    }

private:
    void release() {
        if (!data_) return;
        if (capacity_ >= kLargeBuffer) ::munmap(data_, capacity_);
        else delete[] data_;
        data_ = nullptr;
        capacity_ = 0;
    }

    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
};

std::expected<void, AppError> read_at(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::pread(fd, into, length, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(AppError::Io::os(errno));
        }
        // The file is shorter than it was when opened.
        if (n == 0) return std::unexpected(zip_failure(ZIP_ER_INCONS));
        into += n;
        offset += static_cast<std::uint64_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return {};
}

struct ArchiveDiscard {
    void operator()(zip_t* za) const { zip_discard(za); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

// Where the archive's bytes come from: an image in memory, viewed, or an open
// file, read with pread and never past the size it had when opened.
class ArchiveSource {
public:
    explicit ArchiveSource(std::span<const std::uint8_t> image) : image_(image), size_(image.size()) {}
    ArchiveSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t size() const { return size_; }
    bool in_memory() const { return fd_ < 0; }

    // `length` bytes at `offset` (within size()): a view of the image, or
    // read into `into`.
    std::expected<std::span<const std::uint8_t>, AppError> read(std::uint64_t offset, std::size_t length,
                                                                Buffer& into) const {
        if (in_memory()) return image_.subspan(static_cast<std::size_t>(offset), length);
        std::uint8_t* p = into.reserve(length);
        if (auto r = read_at(fd_, offset, p, length); !r) return std::unexpected(std::move(r.error()));
        return std::span<const std::uint8_t>(p, length);
    }

    // A libzip archive of its own over the source; libzip reads a file
    // through pread as well, so it never needs the whole archive in memory.
    std::expected<Archive, AppError> open_libzip() const;

private:
    std::span<const std::uint8_t> image_;
    int fd_ = -1;
    std::uint64_t size_;
};

// libzip's view of an archive file: reads go through pread at a position of
// the source's own, so each libzip archive over one file stands alone.
struct FileSourceState {
    int fd;
    std::uint64_t size;
    std::uint64_t position = 0;
    zip_error_t error;
};

zip_int64_t file_source(void* user, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* s = static_cast<FileSourceState*>(user);
    switch (command) {
    case ZIP_SOURCE_OPEN:
        s->position = 0;
        return 0;
    case ZIP_SOURCE_READ: {
        const zip_uint64_t n = std::min<zip_uint64_t>(length, s->size - std::min(s->size, s->position));
        if (auto r = read_at(s->fd, s->position, static_cast<std::uint8_t*>(data), static_cast<std::size_t>(n)); !r) {
            const auto* io = r.error().get_if<AppError::Io>();
            if (io && io->os_code) zip_error_set(&s->error, ZIP_ER_READ, *io->os_code);
            else zip_error_set(&s->error, ZIP_ER_INCONS, 0);
            return -1;
        }
        s->position += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &s->error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = s->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
    case ZIP_SOURCE_FREE:
        zip_error_fini(&s->error);
        delete s;
        return 0;
    case ZIP_SOURCE_SEEK: {
        const zip_int64_t at = zip_source_seek_compute_offset(s->position, s->size, data, length, &s->error);
        if (at < 0) return -1;
        s->position = static_cast<std::uint64_t>(at);
        return 0;
    }
    case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(s->position);
    case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_SEEKABLE;
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

std::expected<Archive, AppError> open_archive(zip_source_t* source, zip_error_t& error) {
    zip_t* za = nullptr;
    if (source) {
        // Opening converts entry times with mktime, whose time-zone state
        // glibc guards with a lock the thread sanitizer cannot see; one
        // opening at a time keeps the workers' openings plainly ordered.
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

std::expected<Archive, AppError> ArchiveSource::open_libzip() const {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = nullptr;
    if (in_memory()) {
        source = zip_source_buffer_create(image_.data(), image_.size(), 0, &error);
    } else {
        auto* state = new (std::nothrow) FileSourceState{fd_, size_, 0, {}};
        if (!state) return std::unexpected(zip_failure(ZIP_ER_MEMORY));
        zip_error_init(&state->error);
        source = zip_source_function_create(file_source, state, &error);
        if (!source) {
            zip_error_fini(&state->error);
            delete state;
        }
    }
    return open_archive(source, error);
}

// Reads the archive for one worker: from a window of the archive read in one
// go for a run of small entries, where it lies, else from the source.
class ByteReader {
public:
    explicit ByteReader(const ArchiveSource& source) : source_(source) {}

    const ArchiveSource& source() const { return source_; }

    // `length` bytes at `offset` (within the archive), read into `into` when
    // the window does not hold them.
    std::expected<std::span<const std::uint8_t>, AppError> read(std::uint64_t offset, std::size_t length,
                                                                Buffer& into) const {
        if (holds(offset, length)) return window_.subspan(static_cast<std::size_t>(offset - window_base_), length);
        return source_.read(offset, length, into);
    }
    bool holds(std::uint64_t offset, std::uint64_t length) const {
        return offset >= window_base_ && offset - window_base_ <= window_.size() &&
               length <= window_.size() - (offset - window_base_);
    }

    // Reads [offset, offset + length) of a file into `buffer` as the window;
    // with an image in memory there is no need.
    std::expected<void, AppError> load_window(std::uint64_t offset, std::size_t length, Buffer& buffer) {
        drop_window();
        if (source_.in_memory()) return {};
        auto bytes = source_.read(offset, length, buffer);
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        window_ = *bytes;
        window_base_ = offset;
        return {};
    }
    void drop_window() { window_ = {}; }

private:
    const ArchiveSource& source_;
    std::span<const std::uint8_t> window_;
    std::uint64_t window_base_ = 0;
};

// An entry's compressed bytes, a chunk at a time; an empty chunk at the end.
class Input {
public:
    virtual ~Input() = default;
    virtual std::expected<std::span<const std::uint8_t>, AppError> next() = 0;
};

class SourceInput final : public Input {
public:
    SourceInput(const ByteReader& reader, std::uint64_t offset, std::uint64_t length, Buffer& buffer)
        : reader_(reader), offset_(offset), remaining_(length), buffer_(buffer) {}

    std::expected<std::span<const std::uint8_t>, AppError> next() override {
        // What the window or an image holds is handed out in large views
        // (the decoders count their input in 32 bits); a file is read a
        // chunk at a time.
        const bool viewed = reader_.source().in_memory() || reader_.holds(offset_, remaining_);
        const std::uint64_t chunk = std::min<std::uint64_t>(remaining_, viewed ? kViewLimit : kChunk);
        auto bytes = reader_.read(offset_, static_cast<std::size_t>(chunk), buffer_);
        if (!bytes) return bytes;
        offset_ += chunk;
        remaining_ -= chunk;
        return bytes;
    }

private:
    const ByteReader& reader_;
    std::uint64_t offset_;
    std::uint64_t remaining_;
    Buffer& buffer_;
};

// The raw (still compressed) bytes of a libzip entry.
class LibzipRawInput final : public Input {
public:
    LibzipRawInput(zip_file_t* file, Buffer& buffer) : file_(file), buffer_(buffer) {}

    std::expected<std::span<const std::uint8_t>, AppError> next() override {
        std::uint8_t* p = buffer_.reserve(kChunk);
        const zip_int64_t n = zip_fread(file_, p, kChunk);
        if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(file_)));
        return std::span<const std::uint8_t>(p, static_cast<std::size_t>(n));
    }

private:
    zip_file_t* file_;
    Buffer& buffer_;
};

// One entry's decoded content, read in pieces. Like libzip's own reads,
// content decoded before a failure is handed out first and the failure comes
// with the next read.
class Content {
public:
    virtual ~Content() = default;
    // Up to `room` bytes into `out`; 0 at the end.
    virtual std::expected<std::size_t, AppError> read(std::uint8_t* out, std::size_t room) = 0;
    // The CRC of what was read, or none where the decoder checks it itself.
    virtual std::optional<std::uint32_t> crc() const = 0;
};

class StoredContent final : public Content {
public:
    explicit StoredContent(Input& input) : input_(input) {}

    std::expected<std::size_t, AppError> read(std::uint8_t* out, std::size_t room) override {
        std::size_t produced = 0;
        while (produced < room) {
            if (pending_.empty()) {
                if (done_) break;
                auto next = input_.next();
                if (!next) {
                    if (produced) break;
                    return std::unexpected(std::move(next.error()));
                }
                pending_ = *next;
                done_ = pending_.empty();
                continue;
            }
            const std::size_t n = std::min(room - produced, pending_.size());
            std::memcpy(out + produced, pending_.data(), n);
            pending_ = pending_.subspan(n);
            produced += n;
        }
        crc_ = crc_of(crc_, out, produced);
        return produced;
    }
    std::optional<std::uint32_t> crc() const override { return crc_; }

private:
    Input& input_;
    std::span<const std::uint8_t> pending_;
    bool done_ = false;
    std::uint32_t crc_ = 0;
};

// Deflate through ISA-L's inflate, which keeps the CRC as it goes.
class DeflateContent final : public Content {
public:
    DeflateContent(Input& input, inflate_state& state) : input_(input), state_(state) {
        isal_inflate_init(&state_);
        state_.crc_flag = ISAL_GZIP_NO_HDR;
    }

    std::expected<std::size_t, AppError> read(std::uint8_t* out, std::size_t room) override {
        if (pending_) return std::unexpected(std::move(*pending_));
        std::size_t produced = 0;
        auto fail = [&](AppError error) -> std::expected<std::size_t, AppError> {
            if (produced == 0) return std::unexpected(std::move(error));
            pending_.emplace(std::move(error));
            return produced;
        };
        while (produced < room && state_.block_state != ISAL_BLOCK_FINISH) {
            if (state_.avail_in == 0 && !input_end_) {
                auto next = input_.next();
                if (!next) return fail(std::move(next.error()));
                input_end_ = next->empty();
                state_.next_in = const_cast<std::uint8_t*>(next->data());
                state_.avail_in = static_cast<std::uint32_t>(next->size());
            }
            const std::uint32_t in_before = state_.avail_in;
            const std::size_t step = std::min<std::size_t>(room - produced, std::numeric_limits<std::uint32_t>::max());
            state_.next_out = out + produced;
            state_.avail_out = static_cast<std::uint32_t>(step);
            const int r = isal_inflate(&state_);
            const std::size_t made = step - state_.avail_out;
            produced += made;
            if (r != ISAL_DECOMP_OK) return fail(deflate_failure());
            // A step that neither reads nor writes before the last block: the
            // data ends early (or does not go on), damaged like bad data.
            if (made == 0 && state_.avail_in == in_before && (input_end_ || in_before > 0) &&
                state_.block_state != ISAL_BLOCK_FINISH) {
                return fail(deflate_failure());
            }
        }
        return produced;
    }
    std::optional<std::uint32_t> crc() const override { return state_.crc; }

private:
    Input& input_;
    inflate_state& state_;
    bool input_end_ = false;
    std::optional<AppError> pending_;
};

class ZstdContent final : public Content {
public:
    ZstdContent(Input& input, ZSTD_DCtx* zstd) : input_(input), zstd_(zstd) {
        ZSTD_DCtx_reset(zstd_, ZSTD_reset_session_only);
    }

    std::expected<std::size_t, AppError> read(std::uint8_t* out, std::size_t room) override {
        if (pending_) return std::unexpected(std::move(*pending_));
        std::size_t produced = 0;
        auto fail = [&](AppError error) -> std::expected<std::size_t, AppError> {
            crc_ = crc_of(crc_, out, produced);
            if (produced == 0) return std::unexpected(std::move(error));
            pending_.emplace(std::move(error));
            return produced;
        };
        while (produced < room && !done_) {
            if (in_.pos == in_.size && !input_end_) {
                auto next = input_.next();
                if (!next) return fail(std::move(next.error()));
                in_ = {next->data(), next->size(), 0};
                input_end_ = next->empty();
            }
            const std::size_t in_before = in_.pos;
            ZSTD_outBuffer o{out, room, produced};
            const std::size_t hint = ZSTD_decompressStream(zstd_, &o, &in_);
            if (ZSTD_isError(hint)) return fail(zip_failure(ZIP_ER_COMPRESSED_DATA));
            const bool progressed = in_.pos != in_before || o.pos != produced;
            produced = o.pos;
            // Only a step that moved tells whether a frame is still open: at a
            // frame boundary an idle call reports the next header's size.
            if (progressed) frame_open_ = hint != 0;
            if (!progressed && input_end_ && in_.pos == in_.size) {
                if (frame_open_) return fail(zip_failure(ZIP_ER_COMPRESSED_DATA));
                done_ = true;
            }
        }
        crc_ = crc_of(crc_, out, produced);
        return produced;
    }
    std::optional<std::uint32_t> crc() const override { return crc_; }

private:
    Input& input_;
    ZSTD_DCtx* zstd_;
    ZSTD_inBuffer in_{nullptr, 0, 0};
    bool input_end_ = false;
    bool frame_open_ = true;  // no frame at all is no content
    bool done_ = false;
    std::uint32_t crc_ = 0;
    std::optional<AppError> pending_;
};

// What libzip decompresses itself, checking the CRC.
class LibzipContent final : public Content {
public:
    explicit LibzipContent(zip_file_t* file) : file_(file) {}

    std::expected<std::size_t, AppError> read(std::uint8_t* out, std::size_t room) override {
        const zip_int64_t n = zip_fread(file_, out, room);
        if (n < 0) return std::unexpected(zip_failure(zip_file_get_error(file_)));
        return static_cast<std::size_t>(n);
    }
    std::optional<std::uint32_t> crc() const override { return std::nullopt; }

private:
    zip_file_t* file_;
};

// Reads the content chunk by chunk into `space(request)` and hands each
// chunk to `commit`, never past the size the directory declares (so a forged
// size cannot make it grow without bound), then checks the size and the CRC.
// The chunking is the same whichever thread decodes the entry, so a failing
// entry leaves the same bytes behind.
template <class Space, class Commit>
std::expected<void, AppError> pump(Content& content, std::uint64_t declared, std::uint32_t expected_crc,
                                   std::size_t chunk, Space&& space, Commit&& commit) {
    std::uint64_t total = 0;
    for (;;) {
        const std::uint64_t remaining = declared - total;
        // One byte more than remains shows an entry longer than declared.
        const std::size_t request = remaining >= chunk ? chunk : static_cast<std::size_t>(remaining) + 1;
        std::uint8_t* into = space(request);
        auto n = content.read(into, request);
        if (!n) return std::unexpected(std::move(n.error()));
        if (*n == 0) break;
        if (*n > remaining) return std::unexpected(zip_failure(ZIP_ER_INCONS));
        if (auto r = commit(into, *n); !r) return r;
        total += *n;
    }
    if (total != declared) return std::unexpected(zip_failure(ZIP_ER_INCONS));
    if (const auto crc = content.crc(); crc && *crc != expected_crc) return std::unexpected(zip_failure(ZIP_ER_CRC));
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

// Creates or truncates the file of an entry. A free name gets a new file.
// What already stands at the name is overwritten only when it is a regular
// file: a link is not followed (ELOOP), a FIFO is not waited on (ENXIO
// without a reader) and a FIFO with a reader, a socket or a device is
// refused (EINVAL).
std::expected<Fd, AppError> open_entry_file(int parent, const char* name) {
    Fd file(::openat(parent, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (file.get() >= 0) return file;
    if (errno != EEXIST) return std::unexpected(AppError::Io::os(errno));
    file = Fd(::openat(parent, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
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

enum class Kind { Folder, Stored, Deflate, Zstd, Libzip };

struct Entry {
    std::size_t index = 0;  // in the central directory, libzip's index too
    Kind kind = Kind::Libzip;
    detail::DirectoryRecord record;  // the name, sizes and, for the kinds decoded here, where it lies
};

std::vector<Entry> plan(const std::vector<detail::DirectoryRecord>& records) {
    std::vector<Entry> entries(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
        const detail::DirectoryRecord& r = records[i];
        Entry& e = entries[i];
        e.index = i;
        e.record = r;
        if (r.name.ends_with('/')) e.kind = Kind::Folder;
        else if (r.flags & kFlagEncrypted) e.kind = Kind::Libzip;
        else if (r.method == kMethodStored && r.compressed_size == r.size) e.kind = Kind::Stored;
        else if (r.method == kMethodDeflate) e.kind = Kind::Deflate;
        else if (r.method == kMethodZstd) e.kind = Kind::Zstd;
    }
    return entries;
}

// The archive as libzip reads it, for an archive whose directory our own
// reading declined.
std::vector<Entry> plan(zip_t* za) {
    const zip_int64_t count = std::max<zip_int64_t>(0, zip_get_num_entries(za, 0));
    std::vector<Entry> entries(static_cast<std::size_t>(count));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Entry& e = entries[i];
        const char* name = zip_get_name(za, i, ZIP_FL_ENC_RAW);
        e.index = i;
        e.record.name = name ? name : "";
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) e.record.size = st.size;
        e.kind = e.record.name.ends_with('/') ? Kind::Folder : Kind::Libzip;
    }
    return entries;
}

// An entry streamed into its file rather than decoded whole first.
bool is_large(const Entry& e) { return e.kind != Kind::Folder && e.record.size > kBufferedLimit; }

struct Batch {
    std::size_t first = 0;
    std::size_t last = 0;  // one past
};

// The order in which entries may touch the disk (see the top of the file).
class Schedule {
public:
    explicit Schedule(std::span<const Entry> entries) : entries_(entries), decoded_(entries.size(), false) {}

    // The next run of entries in directory order: a large entry alone, or
    // small ones up to kBatchEntries and kBatchBytes. None once all are
    // claimed or one before the next has failed.
    std::optional<Batch> claim() {
        std::lock_guard lock(m_);
        if (next_ >= entries_.size() || next_ > failed_from_.load()) return std::nullopt;
        Batch batch{next_, next_};
        std::uint64_t bytes = 0;
        while (next_ < entries_.size() && next_ - batch.first < kBatchEntries) {
            const Entry& e = entries_[next_];
            const std::uint64_t size = e.kind == Kind::Folder ? 0 : e.record.size;
            if (next_ > batch.first && (is_large(e) || bytes + size > kBatchBytes)) break;
            bytes += size;
            ++next_;
            if (is_large(e)) break;
        }
        batch.last = next_;
        return batch;
    }

    // The entries from `first` on have been decoded, `ok` (as many) telling
    // how each went.
    void decoded(std::size_t first, std::span<const unsigned char> ok) {
        std::lock_guard lock(m_);
        for (std::size_t k = 0; k < ok.size(); ++k) {
            if (ok[k]) decoded_[first + k] = true;
            else failed_from_ = std::min(failed_from_.load(), first + k);
        }
        const std::size_t before = frontier_;
        while (frontier_ < decoded_.size() && decoded_[frontier_]) ++frontier_;
        // Only a step of the frontier or a failure lets a waiter go on.
        if (frontier_ != before || failed_from_.load() < decoded_.size()) cv_.notify_all();
    }
    void decoded_one(std::size_t i, bool ok) {
        const unsigned char one[] = {ok};
        decoded(i, std::span<const unsigned char>(one));
    }

    // Waits until every entry before `i` has decoded; false when one before
    // it has failed instead, and then `i` is left alone.
    bool turn(std::size_t i) {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return frontier_ >= i || failed_from_.load() < i; });
        return failed_from_.load() >= i;
    }

    // True once an entry before `i` has failed: `i` is best left alone.
    bool stopped(std::size_t i) const { return failed_from_.load(std::memory_order_relaxed) < i; }

    void fail(std::size_t i, AppError error) {
        std::lock_guard lock(m_);
        failed_from_ = std::min(failed_from_.load(), i);
        if (!failure_ || i < failure_index_) {
            failure_.emplace(std::move(error));
            failure_index_ = i;
        }
        cv_.notify_all();
    }

    std::expected<void, AppError> outcome() {
        std::lock_guard lock(m_);
        if (failure_) return std::unexpected(std::move(*failure_));
        return {};
    }

private:
    std::span<const Entry> entries_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<bool> decoded_;
    std::size_t next_ = 0;
    std::size_t frontier_ = 0;  // every entry before it has decoded
    // Written under the lock, read without it by stopped().
    std::atomic<std::size_t> failed_from_ = std::numeric_limits<std::size_t>::max();
    std::optional<AppError> failure_;
    std::size_t failure_index_ = 0;
};

bool same_name(std::string_view stored, std::string_view from_libzip) {
    if (stored.size() != from_libzip.size()) return false;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] != from_libzip[i] && !(stored[i] == '\0' && from_libzip[i] == ' ')) return false;
    }
    return true;
}

class Worker {
public:
    // `shared`: libzip's reading of the whole archive, for the thread that
    // made it, when our own reading declined the directory.
    Worker(const ArchiveSource& source, int root, std::size_t directory_size, zip_t* shared = nullptr)
        : reader_(source), directory_size_(directory_size), cursor_(root), libzip_(shared) {}

    void run(Schedule& schedule, std::span<const Entry> entries) {
        while (const auto batch = schedule.claim()) {
            std::size_t at = batch->first;
            try {
                if (batch->last - batch->first == 1 && is_large(entries[at])) process_large(schedule, at, entries[at]);
                else process_batch(schedule, entries, *batch, at);
            } catch (const std::bad_alloc&) {
                schedule.fail(at, zip_failure(ZIP_ER_MEMORY));
            } catch (const std::exception&) {
                schedule.fail(at, zip_failure(ZIP_ER_INTERNAL));
            }
        }
    }

private:
    struct DCtxFree {
        void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
    };
    struct FileClose {
        void operator()(zip_file_t* f) const { zip_fclose(f); }
    };

    // One entry's decoder, and what it reads from.
    struct Opened {
        std::unique_ptr<zip_file_t, FileClose> libzip_file;
        std::unique_ptr<Input> input;
        std::unique_ptr<Content> content;
    };

    // What decoding a small entry left in the batch's output.
    struct Decoded {
        std::vector<std::string_view> components;  // none: nothing ordinary to name it by, skipped
        std::size_t offset = 0;
        std::size_t produced = 0;
        std::optional<AppError> error;
    };

    // Small entries: all of the run decoded first, so that a damaged entry
    // holds back the later ones before any of them is created; then, once
    // every entry before the run has decoded, each is written in order up to
    // the first that failed. `at` follows the entry being worked on.
    void process_batch(Schedule& schedule, std::span<const Entry> entries, Batch batch, std::size_t& at) {
        load_window(entries.subspan(batch.first, batch.last - batch.first));
        std::size_t room = 0;
        for (std::size_t i = batch.first; i < batch.last; ++i) {
            if (entries[i].kind != Kind::Folder) room += static_cast<std::size_t>(entries[i].record.size) + 1;
        }
        std::uint8_t* out = output_.reserve(room);
        decoded_.assign(batch.last - batch.first, Decoded{});
        ok_.assign(batch.last - batch.first, 1);
        std::size_t used = 0;
        for (at = batch.first; at < batch.last; ++at) {
            const Entry& e = entries[at];
            Decoded& d = decoded_[at - batch.first];
            d.components = safe_entry_components(e.record.name);
            if (e.kind == Kind::Folder || d.components.empty()) continue;
            d.offset = used;
            if (auto r = decode(e, out + used, d.produced); !r) {
                d.error = std::move(r.error());
                ok_[at - batch.first] = 0;
            }
            used += static_cast<std::size_t>(e.record.size) + 1;
        }
        reader_.drop_window();
        schedule.decoded(batch.first, ok_);
        at = batch.first;
        if (!schedule.turn(batch.first)) return;
        for (; at < batch.last; ++at) {
            // A failure found meanwhile before this entry (in another run)
            // makes the rest of the run moot.
            if (schedule.stopped(at)) return;
            const Entry& e = entries[at];
            Decoded& d = decoded_[at - batch.first];
            if (d.components.empty()) continue;
            if (e.kind == Kind::Folder) {
                if (auto r = cursor_.enter(d.components); !r) return schedule.fail(at, std::move(r.error()));
                continue;
            }
            auto file = create(d.components);
            if (!file) return schedule.fail(at, std::move(file.error()));
            if (auto r = write_all(file->get(), out + d.offset, d.produced); !r) {
                return schedule.fail(at, std::move(r.error()));
            }
            if (auto r = file->close(); !r) return schedule.fail(at, std::move(r.error()));
            if (d.error) return schedule.fail(at, std::move(*d.error));
        }
    }

    // Decodes a small entry whole into `out` (room for its size and one byte).
    std::expected<void, AppError> decode(const Entry& e, std::uint8_t* out, std::size_t& produced) {
        auto opened = open(e);
        if (!opened) return std::unexpected(std::move(opened.error()));
        const std::size_t size = static_cast<std::size_t>(e.record.size);
        return pump(
            *opened->content, size, e.record.crc, size + 1, [&](std::size_t) { return out + produced; },
            [&](const std::uint8_t*, std::size_t n) {
                produced += n;
                return std::expected<void, AppError>{};
            });
    }

    // A large entry streams into its file; the next entries wait meanwhile.
    void process_large(Schedule& schedule, std::size_t i, const Entry& e) {
        const auto components = safe_entry_components(e.record.name);
        if (components.empty()) return schedule.decoded_one(i, true);
        if (!schedule.turn(i)) return;
        auto file = create(components);
        if (!file) return schedule.fail(i, std::move(file.error()));
        auto opened = open(e);
        if (!opened) return schedule.fail(i, std::move(opened.error()));
        std::uint8_t* chunk = output_.reserve(kChunk);
        auto r = pump(
            *opened->content, e.record.size, e.record.crc, kChunk, [&](std::size_t) { return chunk; },
            [&](const std::uint8_t* p, std::size_t n) { return write_all(file->get(), p, n); });
        if (!r) return schedule.fail(i, std::move(r.error()));
        schedule.decoded_one(i, true);
        if (auto closed = file->close(); !closed) schedule.fail(i, std::move(closed.error()));
    }

    // Reads the local headers and data of a run of small entries in one go
    // where they lie close together, as they do in an archive as written.
    void load_window(std::span<const Entry> run) {
        reader_.drop_window();
        const std::uint64_t size = reader_.source().size();
        std::uint64_t lo = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t hi = 0;
        for (const Entry& e : run) {
            if (e.kind == Kind::Folder || e.kind == Kind::Libzip) continue;
            const detail::DirectoryRecord& r = e.record;
            // The local header repeats the name; its extra field is
            // usually short. A longer one is read on its own.
            const std::uint64_t end = r.local_offset + detail::kLocalHeaderSize + r.name.size() + kLocalExtraSlack +
                                      r.compressed_size;
            if (r.local_offset > size || end < r.local_offset) return;
            lo = std::min(lo, r.local_offset);
            hi = std::max(hi, std::min(end, size));
        }
        if (hi <= lo || hi - lo > kWindowLimit) return;
        // A failed read leaves each entry to read its own bytes, and fail there.
        (void)reader_.load_window(lo, static_cast<std::size_t>(hi - lo), window_);
    }

    std::expected<Opened, AppError> open(const Entry& e) {
        Opened o;
        if (e.kind != Kind::Libzip) {
            // Behind the local header; where none is, libzip judges the entry.
            const std::uint64_t size = reader_.source().size();
            const std::uint64_t at = std::min(size, e.record.local_offset);
            auto header = reader_.read(
                at, static_cast<std::size_t>(std::min<std::uint64_t>(detail::kLocalHeaderSize, size - at)), input_);
            if (!header) return std::unexpected(std::move(header.error()));
            if (const auto data = detail::entry_data_offset(*header, e.record, size)) {
                o.input = std::make_unique<SourceInput>(reader_, *data, e.record.compressed_size, input_);
                if (e.kind == Kind::Stored) {
                    o.content = std::make_unique<StoredContent>(*o.input);
                } else if (e.kind == Kind::Deflate && e.record.compressed_size == 0 && e.record.size == 0) {
                    // Some writers store an empty file as deflate without a
                    // single byte; zlib reads that as empty too.
                    o.content = std::make_unique<StoredContent>(*o.input);
                } else if (e.kind == Kind::Deflate) {
                    if (!inflate_) inflate_ = std::make_unique<inflate_state>();
                    o.content = std::make_unique<DeflateContent>(*o.input, *inflate_);
                } else {
                    o.content = std::make_unique<ZstdContent>(*o.input, zstd());
                }
                return o;
            }
        }
        return open_with_libzip(e);
    }

    // Through libzip, with a handle of this worker's own (a libzip archive is
    // not shared between threads), opened when first needed.
    std::expected<Opened, AppError> open_with_libzip(const Entry& e) {
        if (!libzip_) {
            auto opened = reader_.source().open_libzip();
            if (!opened) return std::unexpected(std::move(opened.error()));
            own_libzip_ = std::move(*opened);
            libzip_ = own_libzip_.get();
        }
        zip_t* za = libzip_;
        // libzip's view of the directory must be ours, or the index names
        // another entry.
        const char* name = zip_get_name(za, e.index, ZIP_FL_ENC_RAW);
        if (zip_get_num_entries(za, 0) != static_cast<zip_int64_t>(directory_size_) || !name ||
            !same_name(e.record.name, name)) {
            return std::unexpected(zip_failure(ZIP_ER_INCONS));
        }
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, e.index, ZIP_FL_ENC_RAW, &st) != 0) return std::unexpected(zip_failure(zip_get_error(za)));
        // zstd (method 93, which this libzip lacks) is read raw and decoded here.
        const bool zstd_entry = st.comp_method == kMethodZstd;
        if (zstd_entry && (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
            return std::unexpected(zip_failure(ZIP_ER_NOPASSWD));
        }
        Opened o;
        o.libzip_file.reset(zip_fopen_index(za, e.index, zstd_entry ? ZIP_FL_COMPRESSED : 0));
        if (!o.libzip_file) return std::unexpected(zip_failure(zip_get_error(za)));
        if (zstd_entry) {
            o.input = std::make_unique<LibzipRawInput>(o.libzip_file.get(), input_);
            o.content = std::make_unique<ZstdContent>(*o.input, zstd());
        } else {
            o.content = std::make_unique<LibzipContent>(o.libzip_file.get());
        }
        return o;
    }

    ZSTD_DCtx* zstd() {
        if (!zstd_) zstd_.reset(ZSTD_createDCtx());
        if (!zstd_) throw std::bad_alloc();
        return zstd_.get();
    }

    std::expected<Fd, AppError> create(std::span<const std::string_view> components) {
        auto parent = cursor_.enter(components.first(components.size() - 1));
        if (!parent) return std::unexpected(std::move(parent.error()));
        return open_entry_file(*parent, std::string(components.back()).c_str());
    }

    ByteReader reader_;
    std::size_t directory_size_;
    FolderCursor cursor_;
    Archive own_libzip_;
    zip_t* libzip_;
    std::unique_ptr<inflate_state> inflate_;
    std::unique_ptr<ZSTD_DCtx, DCtxFree> zstd_;
    Buffer window_;
    Buffer input_;
    Buffer output_;
    std::vector<Decoded> decoded_;
    std::vector<unsigned char> ok_;
};

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

unsigned choose_threads(std::span<const Entry> entries) {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    for (const Entry& e : entries) {
        if (e.kind == Kind::Folder) continue;
        ++files;
        bytes += std::min<std::uint64_t>(e.record.size, kParallelWorthwhile);
    }
    if (files < 2 || bytes < kParallelWorthwhile) return 1;
    return static_cast<unsigned>(std::min<std::size_t>({available_cpus(), kMaxThreads, files}));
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

namespace {

std::expected<void, AppError> unpack_into(const ArchiveSource& source, int root_fd, UnpackOptions options) {
    // libzip takes an empty image for a new, empty archive; it is no archive.
    if (source.size() == 0) return std::unexpected(zip_failure(ZIP_ER_NOZIP));
    std::vector<Entry> entries;
    std::size_t directory_size = 0;
    // libzip's reading, when ours declines: its names are the entries' names,
    // so it outlives every worker.
    Archive judged;
    // The directory's bytes, kept while its records (and their names) are used.
    std::deque<Buffer> pinned;
    const auto fetch = [&](std::uint64_t offset, std::uint64_t length) -> std::optional<std::span<const std::uint8_t>> {
        if (offset > source.size() || length > source.size() - offset) return std::nullopt;
        try {
            auto bytes = source.read(offset, static_cast<std::size_t>(length), pinned.emplace_back());
            if (!bytes) return std::nullopt;
            return *bytes;
        } catch (const std::bad_alloc&) {
            return std::nullopt;
        }
    };
    if (auto records = detail::read_central_directory(source.size(), fetch)) {
        entries = plan(*records);
        directory_size = records->size();
    } else {
        pinned.clear();
        auto archive = source.open_libzip();
        if (!archive) return std::unexpected(std::move(archive.error()));
        entries = plan(archive->get());
        directory_size = static_cast<std::size_t>(std::max<zip_int64_t>(0, zip_get_num_entries(archive->get(), 0)));
        judged = std::move(*archive);
    }

    const unsigned threads = options.threads != 0 ? options.threads : choose_threads(entries);
    Schedule schedule(entries);
    {
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t) {
            try {
                helpers.emplace_back([&] { Worker(source, root_fd, directory_size).run(schedule, entries); });
            } catch (const std::system_error&) {
                break;  // fewer threads, the same work
            }
        }
        Worker(source, root_fd, directory_size, judged.get()).run(schedule, entries);
    }
    return schedule.outcome();
}

std::expected<void, AppError> unpack_source(const ArchiveSource& source, const std::string& target,
                                            UnpackOptions options) {
    const std::size_t names = detail::folder_path_names(target).size();
    auto root = detail::open_folder_path(target, names == 0 ? 0 : names - 1);
    if (!root) return std::unexpected(std::move(root.error()));
    return unpack_into(source, root->get(), options);
}

}  // namespace

std::expected<void, AppError> detail::unpack_into(const ArchiveFile& archive, int root_fd, UnpackOptions options) {
    return unpack_into(ArchiveSource(archive.fd(), archive.size()), root_fd, options);
}

std::expected<void, AppError> unpack_archive(std::span<const std::uint8_t> image, const std::string& target,
                                             UnpackOptions options) {
    return unpack_source(ArchiveSource(image), target, options);
}

std::expected<void, AppError> unpack_archive(const ArchiveFile& archive, const std::string& target,
                                             UnpackOptions options) {
    return unpack_source(ArchiveSource(archive.fd(), archive.size()), target, options);
}

}  // namespace vestoro::local_model
