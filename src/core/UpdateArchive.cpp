/*
 * Checks and installs update archives. verify() tests an Ed25519 signature over the whole archive
 * file and tells a trusted signer from any other signer. unpack() extracts a gzip tar under a
 * destination folder, refusing entries that could escape it or exceed the size limits.
 * rawPublicKeyFromPEM() turns a PEM public key into the raw bytes that verify() compares against.
 * The signature file carries the signer's raw public key followed by the signature, so the
 * signature is checked first with that embedded key, and only then is the key compared with the
 * trusted one.
 */
#include "core/UpdateArchive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tevorin::core {

namespace {

// The archive read-only in memory without a copy: Ed25519 signs the message in one piece.
class MappedFile {
public:
    // Any failure (open, fstat, not a regular file, empty file, mmap) leaves data() null, which
    // verify() treats as invalid. A zero-length file is never mapped, since mmap rejects a length
    // of zero.
    explicit MappedFile(const std::filesystem::path& path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd_ < 0 || ::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return;
        size_ = static_cast<std::size_t>(st.st_size);
        if (size_ == 0) return;
        void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (data != MAP_FAILED) data_ = static_cast<const unsigned char*>(data);
    }
    ~MappedFile() {
        if (data_) ::munmap(const_cast<unsigned char*>(data_), size_);
        if (fd_ >= 0) ::close(fd_);
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    int fd_ = -1;
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

bool ed25519Verifies(const unsigned char* key, const unsigned char* signature, const unsigned char* message,
                     std::size_t size) {
    // Builds a key object from the raw bytes and verifies in one pass. Ed25519 takes no separate
    // digest, hence the null digest arguments to EVP_DigestVerifyInit.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, UpdateArchive::publicKeySize), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!pkey || !context) return false;
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
    return EVP_DigestVerify(context.get(), signature, UpdateArchive::signatureSize, message, size) == 1;
}

// Lexical path checks, before libarchive's own: names stay inside the top folder.
std::optional<std::vector<std::string>> safeComponents(std::string_view name) {
    // Splits the name on '/', drops empty and "." parts, refuses any ".." and any absolute name,
    // and requires the first remaining part to be topFolder. For example, "topFolder/./bin//x"
    // gives {topFolder, bin, x}, and "topFolder/../x" is refused.
    if (name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = end + 1;
    }
    if (parts.empty() || parts.front() != UpdateArchive::topFolder) return std::nullopt;
    return parts;
}

// A link target, relative to the link's own folder, must resolve inside the top folder.
bool linkStaysInside(const std::vector<std::string>& linkParts, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // depth counts the folders from the top folder down to the one holding the link, so for
    // topFolder/bin/x it is 2. The target ../lib/y takes it to 1, 2, 3 and passes, while ../../etc
    // reaches 0 and is refused.
    auto depth = static_cast<long>(linkParts.size()) - 1; // the folder holding the link
    std::size_t start = 0;
    while (start <= target.size()) {
        const auto end = std::min(target.find('/', start), target.size());
        const std::string_view part = target.substr(start, end - start);
        if (part == "..") {
            if (--depth < 1) return false; // would leave the top folder
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return true;
}

} // namespace

UpdateArchive::Verdict UpdateArchive::verify(const std::filesystem::path& archive,
                                             const std::filesystem::path& signatureFile,
                                             const std::string& trustedKey) {
    // A missing or unreadable signature file leaves the string empty, which fails the size check.
    std::ifstream in(signatureFile, std::ios::binary);
    std::string signature;
    if (in) signature.assign(std::istreambuf_iterator<char>(in), {});
    if (signature.size() != publicKeySize + signatureSize || trustedKey.size() != publicKeySize)
        return Verdict::invalid;
    MappedFile file(archive);
    if (!file.data()) return Verdict::invalid;
    const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
    if (!ed25519Verifies(bytes, bytes + publicKeySize, file.data(), file.size())) return Verdict::invalid;
    // At this point the signature has verified under its own embedded key. Only that key's
    // equality with trustedKey makes it valid; otherwise the result is otherSigner.
    return signature.compare(0, publicKeySize, trustedKey) == 0 ? Verdict::valid : Verdict::otherSigner;
}

std::optional<std::string> UpdateArchive::unpack(const std::filesystem::path& archivePath,
                                                 const std::filesystem::path& destination) {
    std::error_code ec;
    std::filesystem::create_directories(destination, ec);
    // canonical resolves symlinks in the destination, so entries are rebuilt under its real path.
    // The error branch keeps destination only so the message can name it.
    const auto root = ec ? destination : std::filesystem::canonical(destination, ec);
    if (ec) return "cannot create " + destination.string() + ": " + ec.message();
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    // Names are checked above and then made absolute under the destination, so libarchive's
    // own absolute-path refusal cannot be used; its symlink check walks the real folder instead.
    // The modes are the archive's (at most 0755, below), not narrowed by the unpacker's umask: root's
    // guard runs with 077, and the tree it installs must stay readable by the users who run it.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(reader.get(), archivePath.c_str(), 64 * 1024) != ARCHIVE_OK)
        return std::string("not a readable archive: ") + archive_error_string(reader.get());
    std::uint64_t total = 0;
    std::size_t entries = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int rc = archive_read_next_header(reader.get(), &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return std::string("damaged archive: ") + archive_error_string(reader.get());
        const char* rawName = archive_entry_pathname(entry);
        const std::string name = rawName ? rawName : "";
        // Each header is checked before anything of it is written: the entry count, the path and
        // link rules, the refusal of hard links and of anything but files, folders and symlinks,
        // and the running total of declared sizes.
        if (++entries > maxEntries) return "too many entries";
        const auto parts = safeComponents(name);
        if (!parts) return "refused entry \"" + name + "\"";
        if (archive_entry_hardlink(entry) != nullptr) return "refused hard link \"" + name + "\"";
        const auto type = archive_entry_filetype(entry);
        if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !linkStaysInside(*parts, target)) return "refused link \"" + name + "\"";
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return "refused special file \"" + name + "\"";
        }
        // Negative declared sizes are ignored. The data loop below holds each entry to its
        // declared size, so the bytes written stay within this total.
        if (archive_entry_size(entry) > 0) total += static_cast<std::uint64_t>(archive_entry_size(entry));
        if (total > maxUnpackedBytes) return "the archive unpacks to more than allowed";
        std::filesystem::path target = root;
        for (const auto& part : *parts)
            target /= part;
        // The checked components are joined under the canonical root and set as the entry's
        // absolute path, so separators and dot parts from the archive never reach the disk.
        archive_entry_set_pathname(entry, target.c_str());
        // Masking with 0755 strips setuid, setgid, sticky and group or other write bits: 04777
        // becomes 0755, and 0664 becomes 0644.
        archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
            return std::string("cannot unpack \"") + name + "\": " + archive_error_string(writer.get());
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        std::uint64_t written = 0;
        for (;;) {
            const int data = archive_read_data_block(reader.get(), &block, &size, &offset);
            if (data == ARCHIVE_EOF) break;
            if (data != ARCHIVE_OK) return std::string("damaged archive: ") + archive_error_string(reader.get());
            written += size;
            // An entry whose data outruns its declared size stops the unpack at the first block
            // that goes past it.
            if (written > static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)))
                return "an entry is larger than it says";
            if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                return std::string("cannot unpack \"") + name + "\": " + archive_error_string(writer.get());
        }
        // Every error returns at once, and entries already written stay under the destination.
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
            return std::string("cannot unpack \"") + name + "\": " + archive_error_string(writer.get());
    }
    return std::nullopt;
}

// Returns an empty string when the PEM cannot be parsed, holds no Ed25519 key, or yields a raw key
// of another size. verify() then rejects that empty key by its size.
std::string UpdateArchive::rawPublicKeyFromPEM(const std::string& pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    if (!bio) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
                                                            EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return {};
    std::string raw(publicKeySize, '\0');
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
        size != publicKeySize)
        return {};
    return raw;
}

} // namespace tevorin::core
