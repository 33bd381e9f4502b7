/*
 * Encodes a repair request as {"id","chunks"} and decodes it, checking bounds both before and
 * after parsing. decode returns the chunk indexes sorted ascending, whatever order the text had.
 * It refuses a list that holds the same index twice.
 */
#include "protocol/MulticastRepairPayload.hpp"

#include "protocol/JsonRead.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>

namespace tevorin::protocol {

std::string MulticastRepairPayload::encode() const {
    boost::json::object object;
    object["id"] = messageID;
    boost::json::array list;
    for (const auto chunk : chunks)
        list.push_back(chunk);
    object["chunks"] = std::move(list);
    return boost::json::serialize(object);
}

std::optional<MulticastRepairPayload> MulticastRepairPayload::decode(std::string_view text) {
    // A request is a few hundred bytes; anything far longer is not one.
    if (text.size() > 8 * kMaxChunks + 64) return std::nullopt;
    boost::system::error_code error;
    const auto value = boost::json::parse(text, error);
    const auto* object = error ? nullptr : value.if_object();
    if (object == nullptr) return std::nullopt;
    const auto id = json::required<std::uint32_t>(*object, "id", json::readUInt32);
    if (!id) return std::nullopt;
    MulticastRepairPayload payload{*id, {}};
    // A missing or null "chunks" leaves the list empty, which asks for the whole message. A value
    // that is not an array refuses the request.
    if (const auto* chunks = json::findPresent(*object, "chunks")) {
        const auto* list = chunks->if_array();
        if (list == nullptr || list->size() > kMaxChunks) return std::nullopt;
        for (const auto& entry : *list) {
            const auto index = json::readUInt16(entry);
            if (!index) return std::nullopt;
            payload.chunks.push_back(*index);
        }
        std::sort(payload.chunks.begin(), payload.chunks.end());
        if (std::adjacent_find(payload.chunks.begin(), payload.chunks.end()) != payload.chunks.end())
            return std::nullopt;
    }
    return payload;
}

} // namespace tevorin::protocol
