/*
 * Loads the guard's Ed25519 private key from a PEM file, or makes one and stores it as 0600, then
 * rewrites the public PEM file only when it differs. Key wraps the EVP_PKEY in a shared_ptr, so
 * copies of LockSigningKey share one key. sign() uses EVP_DigestSign in a single call with no
 * digest named, which is how Ed25519 is used through EVP.
 */
#include "guard/LockSigningKey.hpp"

#include "util/FileIO.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tevorin::guard {

struct LockSigningKey::Key {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey{nullptr, EVP_PKEY_free};
};

namespace {

// A missing or unreadable file gives an empty string, which loadOrMake takes as having no key yet.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

} // namespace

std::optional<LockSigningKey> LockSigningKey::loadOrMake(const std::string& privateFile, const std::string& publicFile,
                                                         std::string& error) {
    auto key = std::make_shared<Key>();
    if (const auto pem = readAll(privateFile); !pem.empty()) {
        Bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        key->pkey.reset(PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr));
        // A non-empty file that holds no Ed25519 key is an error and is never replaced by a new
        // key.
        if (!key->pkey || EVP_PKEY_get_id(key->pkey.get()) != EVP_PKEY_ED25519) {
            error = privateFile + " holds no Ed25519 private key";
            return std::nullopt;
        }
    } else {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY* made = nullptr;
        if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1) {
            error = "cannot make the lock signing key";
            return std::nullopt;
        }
        key->pkey.reset(made);
        Bio out(BIO_new(BIO_s_mem()), BIO_free);
        // The key is written without encryption; only the file's 0600 mode and its folder protect
        // it.
        PEM_write_bio_PrivateKey(out.get(), key->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr);
        const auto text = bioText(out.get());
        if (text.empty() || !util::replaceFileAtomically(privateFile, text.data(), text.size(), 0600)) {
            error = "cannot write " + privateFile;
            return std::nullopt;
        }
    }
    Bio out(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(out.get(), key->pkey.get());
    auto publicPEM = bioText(out.get());
    // The public file is rewritten only when its content differs from the key's, so a matching
    // file is left untouched.
    if (readAll(publicFile) != publicPEM) {
        std::error_code ec;
        const auto folder = std::filesystem::path(publicFile).parent_path();
        // Only the last folder level is made, with 0755; the write below decides success.
        if (!folder.empty() && !std::filesystem::exists(folder, ec)) ::mkdir(folder.c_str(), 0755);
        if (!util::replaceFileAtomically(publicFile, publicPEM.data(), publicPEM.size(), 0644)) {
            error = "cannot write " + publicFile;
            return std::nullopt;
        }
    }
    return LockSigningKey(std::move(key), std::move(publicPEM));
}

std::string LockSigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Room for the 64 bytes of an Ed25519 signature; length is updated to what was actually
    // written.
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Any failure gives an empty string.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1)
        return {};
    signature.resize(length);
    return signature;
}

} // namespace tevorin::guard
