#pragma once
// Tags that make a multicast stream the teacher's alone. The sender sends, before and after each
// chunked message, an "FZMA" datagram: message ID and the first 16 bytes of
// HMAC-SHA256(stream key, big-endian ID + message). A receiver that holds the stream's key notes
// the tags it hears and takes a message only when the tag noted for its ID matches, so a host that
// forges the teacher's source address still cannot put a picture or a sound in the stream.
// Receivers without the key ignore the unknown datagram kind.
// Thread-safety: tag() and tagDatagram() are reentrant; the noted tags belong to one receive thread.
#include "multicast/ChunkConstants.hpp"
#include "util/ByteOrder.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace tevorin::multicast {

class MessageAuthenticator {
public:
    using Key = std::array<std::uint8_t, 32>;
    using Tag = std::array<std::uint8_t, authTagSize>;
    // Tags kept for messages not yet whole: a few per ID slot, so that a forged tag for an ID does
    // not push the teacher's own out; a newer ID takes an older one's place.
    static constexpr std::size_t kNotedTags = 1024;
    static constexpr std::size_t kTagsPerSlot = 4;

    explicit MessageAuthenticator(const Key& key);
    ~MessageAuthenticator();
    MessageAuthenticator(const MessageAuthenticator&) = delete;
    MessageAuthenticator& operator=(const MessageAuthenticator&) = delete;

    Tag tag(std::uint32_t messageID, util::ByteView message) const;
    util::Bytes tagDatagram(std::uint32_t messageID, util::ByteView message) const;

    static bool isTagDatagram(util::ByteView datagram);
    // Notes the tag an "FZMA" datagram carries; false for anything else.
    bool note(util::ByteView datagram);
    // True when the tag noted for `messageID` is that of `message`.
    bool verify(std::uint32_t messageID, util::ByteView message) const;

private:
    struct Noted {
        bool present = false;
        std::uint32_t messageID = 0;
        Tag tag{};
    };

    Key key_;
    std::vector<Noted> noted_;             // kNotedTags slots of kTagsPerSlot
    std::vector<std::uint8_t> nextInSlot_; // per slot: the entry the next tag takes
};

} // namespace tevorin::multicast
