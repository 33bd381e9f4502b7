/*
 * Checks MessageAuthenticator's tag round trip: a sender turns an ID and a message into a
 * fixed-size tag datagram, the receiver notes it, and verify then accepts only that message under
 * that ID. Forged tags, newer IDs and wrongly sized datagrams probe how noted tags are kept and
 * displaced.
 */
#include "multicast/MessageAuthenticator.hpp"

#include <gtest/gtest.h>

namespace tevorin::multicast {
namespace {

MessageAuthenticator::Key keyOf(std::uint8_t fill) {
    MessageAuthenticator::Key key{};
    key.fill(fill);
    return key;
}

TEST(MessageAuthenticatorTest, OnlyTheTaggedMessageUnderItsOwnIDAndKeyVerifies) {
    const MessageAuthenticator sender(keyOf(7));
    MessageAuthenticator receiver(keyOf(7));
    const util::Bytes message{'F', 'Z', 'H', 'V', 1, 2, 3};
    const auto datagram = sender.tagDatagram(41, message);
    ASSERT_EQ(datagram.size(), authDatagramSize);
    EXPECT_FALSE(receiver.verify(41, message)) << "no tag heard yet";
    EXPECT_TRUE(receiver.note(datagram));
    EXPECT_TRUE(receiver.verify(41, message));

    auto altered = message;
    altered.back() ^= 1;
    EXPECT_FALSE(receiver.verify(41, altered));
    EXPECT_FALSE(receiver.verify(42, message));
    // Tags under another key, for the same ID, verify nothing and do not push the real one out...
    const MessageAuthenticator forger(keyOf(8));
    for (std::uint8_t b = 0; b < MessageAuthenticator::kTagsPerSlot - 1; ++b) {
        altered.back() = b;
        // note accepts a well-formed tag datagram under any key; only verify rejects the forger's.
        EXPECT_TRUE(receiver.note(forger.tagDatagram(41, altered)));
        EXPECT_FALSE(receiver.verify(41, altered));
    }
    EXPECT_TRUE(receiver.verify(41, message));
    // ...until a slot's worth of them, or of newer IDs, has come since.
    for (std::uint32_t i = 1; i <= MessageAuthenticator::kTagsPerSlot; ++i)
        receiver.note(sender.tagDatagram(41 + i * MessageAuthenticator::kNotedTags, message));
    EXPECT_FALSE(receiver.verify(41, message));
    // IDs spaced kNotedTags apart are what push ID 41's tag out, and the first of them verifies.
    EXPECT_TRUE(receiver.verify(41 + MessageAuthenticator::kNotedTags, message));

    auto longer = datagram;
    longer.push_back(0);
    // One byte short, one byte long, and the bare message are all refused.
    for (const auto& other : {util::Bytes(datagram.begin(), datagram.end() - 1), longer, message})
        EXPECT_FALSE(receiver.note(other));
}

} // namespace
} // namespace tevorin::multicast
