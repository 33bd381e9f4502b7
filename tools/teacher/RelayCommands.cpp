/*
 * Implements two teacher subcommands that tell a relay what to do: relay-assign gives it a list of
 * student endpoints, and relay-degrade switches it to a stream tier. Each command parses its
 * operands, builds the payload type, serializes it to JSON and passes it to sendToRelay.
 * sendToRelay opens one link through StudentLinks, waits for it to become ready, sends the command
 * as the final message and echoes it as a JSON line on the output. Usage errors return 2, an
 * unreachable relay returns 3, and success returns 0.
 */
#include "StudentLinks.hpp"
#include "TeacherContext.hpp"

#include "relay/RelayAssignPayload.hpp"
#include "relay/RelayDegradePayload.hpp"

#include <boost/json/serialize.hpp>

#include <ostream>

namespace tevorin::teacher {

namespace {

// Sends one relay command as the last message on a link to the relay and prints what went out.
int sendToRelay(TeacherContext& context, const util::HostPort& relay, protocol::CommandType type,
                const boost::json::object& payload, std::ostream& out, std::ostream& err) {
    // Anything the relay sends back is ignored, since the handler does nothing; the command is
    // one-way.
    auto links = StudentLinks::open(context, {relay}, [](std::size_t, const protocol::CommandMessage&) {});
    std::string unreachable;
    if (!links->waitReady(context.options.timeoutSeconds, unreachable)) {
        err << "tevorin-teacher: could not reach " << unreachable << "\n";
        return 3;
    }
    // The payload travels as JSON text inside the command message, while the printed line below
    // embeds it as a JSON object.
    const std::string text = boost::json::serialize(payload);
    links->finish(protocol::CommandMessage(context.auth, type, context.senderID, context.options.senderName, text),
                  context.options.timeoutSeconds);
    boost::json::object line;
    line["sent"] = protocol::wireName(type);
    line["payload"] = payload;
    // The output line has the form {"sent": wire name, "payload": object}, flushed at once by
    // std::endl.
    out << boost::json::serialize(line) << std::endl;
    return 0;
}

} // namespace

int runRelayAssign(TeacherContext& context, std::ostream& out, std::ostream& err) {
    const auto& operands = context.options.operands;
    // Besides the relay, at least one target is required; for example "relay:7000 s1@hostA:7001"
    // gives two operands.
    if (operands.size() < 2) {
        err << "tevorin-teacher: relay-assign needs RELAY_HOST:PORT and at least one ID@HOST:PORT\n";
        return 2;
    }
    auto relay = util::parseHostPort(operands[0]);
    if (!relay) {
        err << "tevorin-teacher: not a HOST:PORT: " << operands[0] << "\n";
        return 2;
    }
    relay::RelayAssignPayload assignment;
    assignment.relaySlot = context.options.relaySlot;
    assignment.replaceExisting = context.options.replaceExisting;
    for (std::size_t i = 1; i < operands.size(); ++i) {
        const auto at = operands[i].find('@');
        // Without an '@' there is no endpoint; otherwise only the text after the first '@' is
        // parsed, so "s1@hostA:7001" yields the endpoint hostA:7001.
        auto endpoint = at == std::string::npos ? std::nullopt : util::parseHostPort(operands[i].substr(at + 1));
        // at == 0 rejects an empty ID such as "@hostA:7001", even when its endpoint parses.
        if (at == 0 || !endpoint) {
            err << "tevorin-teacher: not an ID@HOST:PORT: " << operands[i] << "\n";
            return 2;
        }
        const std::string id = operands[i].substr(0, at);
        // The same ID fills both of the first two target fields.
        assignment.targets.push_back({id, id, endpoint->host, endpoint->port});
    }
    return sendToRelay(context, *relay, protocol::CommandType::relayAssign, assignment.toJSON(), out, err);
}

int runRelayDegrade(TeacherContext& context, std::ostream& out, std::ostream& err) {
    const auto& operands = context.options.operands;
    // The tier word must be exactly "primary" or "secondary" and comes second; an optional third
    // operand names a single student.
    if (operands.size() < 2 || operands.size() > 3 || (operands[1] != "primary" && operands[1] != "secondary")) {
        err << "tevorin-teacher: relay-degrade needs RELAY_HOST:PORT primary|secondary [STUDENT_ID]\n";
        return 2;
    }
    auto relay = util::parseHostPort(operands[0]);
    if (!relay) {
        err << "tevorin-teacher: not a HOST:PORT: " << operands[0] << "\n";
        return 2;
    }
    relay::RelayDegradePayload degrade;
    degrade.targetTier = operands[1] == "secondary" ? protocol::StreamTier::secondary : protocol::StreamTier::primary;
    // When no student ID is given, targetPeerID keeps its default.
    if (operands.size() == 3) degrade.targetPeerID = operands[2];
    degrade.reason = "teacher";
    return sendToRelay(context, *relay, protocol::CommandType::relayDegrade, degrade.toJSON(), out, err);
}

} // namespace tevorin::teacher
