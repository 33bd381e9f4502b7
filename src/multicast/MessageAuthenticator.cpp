/*
 * Authenticates messages with HMAC-SHA256 over the big-endian message ID followed by the message,
 * keeping a fixed-length tag. tagDatagram() wraps a tag with magic and ID. note() records incoming
 * tags in a table of kNotedTags slots, chosen by ID modulo the slot count, each holding
 * kTagsPerSlot entries replaced round-robin. verify() succeeds only if note() has already recorded
 * a matching tag for that ID.
 */
#include "multicast/MessageAuthenticator.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <optional>

namespace tevorin::multicast {

// The tag table is allocated up front at its full size, and every slot's replacement cursor starts
// at entry 0.
MessageAuthenticator::MessageAuthenticator(const Key& key)
    : key_(key), noted_(kNotedTags * kTagsPerSlot), nextInSlot_(kNotedTags, 0) {}

// Wipes the key copy in a way the compiler may not optimise away.
MessageAuthenticator::~MessageAuthenticator() {
    OPENSSL_cleanse(key_.data(), key_.size());
}

// The MAC input is the 4-byte ID then the message, so the same bytes under another ID get a
// different tag. Only the first tag.size() bytes of the digest are kept.
MessageAuthenticator::Tag MessageAuthenticator::tag(std::uint32_t messageID, util::ByteView message) const {
    util::ByteWriter input(4 + message.size());
    input.be32(messageID).bytes(message);
    const util::Bytes bytes = input.take();
    std::uint8_t mac[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    Tag tag{};
    // A failed computation leaves zeros, which the sender's tag never equals.
    if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), bytes.data(), bytes.size(), mac, &length) !=
            nullptr &&
        length >= tag.size())
        std::copy_n(mac, tag.size(), tag.begin());
    return tag;
}

// Layout: magic, 32-bit ID, tag, which is what isTagDatagram() expects by exact size.
util::Bytes MessageAuthenticator::tagDatagram(std::uint32_t messageID, util::ByteView message) const {
    const Tag t = tag(messageID, message);
    util::ByteWriter w;
    w.magic(authMagic).be32(messageID).bytes(util::ByteView(t.data(), t.size()));
    return w.take();
}

bool MessageAuthenticator::isTagDatagram(util::ByteView datagram) {
    return datagram.size() == authDatagramSize && util::hasMagic(datagram, authMagic);
}

bool MessageAuthenticator::note(util::ByteView datagram) {
    if (!isTagDatagram(datagram)) return false;
    const std::uint32_t id = util::readBe32(datagram, 4);
    // IDs that share a remainder share a slot's entries. The tag bytes start at offset 8, after
    // the magic and the ID.
    const std::size_t slot = id % kNotedTags;
    Noted* const entries = &noted_[slot * kTagsPerSlot];
    Tag tag{};
    std::copy_n(datagram.begin() + 8, authTagSize, tag.begin());
    // The same tag again (the copy after the message) takes no second place.
    for (std::size_t i = 0; i < kTagsPerSlot; ++i)
        if (entries[i].present && entries[i].messageID == id && entries[i].tag == tag) return true;
    // A new tag overwrites the slot's oldest entry, and the cursor wraps modulo kTagsPerSlot.
    Noted& entry = entries[nextInSlot_[slot]];
    nextInSlot_[slot] = static_cast<std::uint8_t>((nextInSlot_[slot] + 1) % kTagsPerSlot);
    entry = Noted{true, id, tag};
    return true;
}

// Several tags for one ID may be held, and any one that matches is enough. With none noted, the
// answer is false.
bool MessageAuthenticator::verify(std::uint32_t messageID, util::ByteView message) const {
    const Noted* const entries = &noted_[(messageID % kNotedTags) * kTagsPerSlot];
    std::optional<Tag> expected;
    for (std::size_t i = 0; i < kTagsPerSlot; ++i) {
        if (!entries[i].present || entries[i].messageID != messageID) continue;
        // The HMAC is computed at most once, and only if some entry carries this ID. The
        // comparison takes constant time.
        if (!expected) expected = tag(messageID, message);
        if (CRYPTO_memcmp(expected->data(), entries[i].tag.data(), expected->size()) == 0) return true;
    }
    return false;
}

} // namespace tevorin::multicast
