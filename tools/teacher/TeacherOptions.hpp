#pragma once
// Options of tevorin-teacher: global ones anywhere on the line, then a command and its operands.
// A plain value.
#include "multicast/ChunkFramer.hpp"
#include "protocol/ClassroomAuth.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tevorin::teacher {

struct TeacherOptions {
    std::optional<std::string> classroomPIN;
    std::optional<bool> tls; // none: on whenever a PIN is given, as students do
    double timeoutSeconds = 3.0;
    bool timeoutGiven = false;
    std::string senderName = "Teacher";
    std::optional<std::string> senderID;
    bool all = false;
    bool greet = false;           // send: open with the teacher's greeting
    double discoverSeconds = 3.0; // --duration: how long discovery browses, or how long a stream runs
    bool durationGiven = false;
    // stream
    int width = 1280;
    int height = 720;
    int fps = 30;
    int bitrate = 4'000'000;
    int gop = 60;
    std::optional<std::string> color; // RRGGBB
    std::string pattern = "bars";     // bars | detailed
    std::optional<std::string> tier;  // primary | secondary | both
    std::optional<double> resizeAt;
    int resizeWidth = 0;
    int resizeHeight = 0;
    bool dropFirstKeyframe = false;
    bool jpeg = false;
    bool stampTime = false; // each picture carries its capture time as a CaptureStamp
    std::optional<std::string> recordPath;
    std::optional<std::string> audio;       // tone | tone:HZ | FILE
    std::string audioCodec = "aac";         // aac | pcm
    std::optional<std::string> audioLegacy; // fzau | apau
    double avOffsetMs = 0;                  // added to the audio capture timestamps
    std::optional<double> audioFlushAt;     // seconds into the stream
    // multicast
    bool multicast = false;
    std::optional<std::string> multicastGroup; // none: 239.255.42.99
    std::optional<std::string> interfaceIP;    // none: the best LAN interface
    double lossPercent = 0;                    // datagrams dropped at random before sending
    double lossBurst = 1;                      // mean length of a run of lost datagrams
    std::uint32_t seed = 1;
    multicast::ChunkFramer::ParityScheme fec = multicast::ChunkFramer::ParityScheme::reedSolomon;
    double parityPercent = 12.5; // Reed-Solomon shards per 100 chunks
    int probeRate = 100;         // probe packets per second
    // relay-assign
    bool replaceExisting = false;
    std::int64_t relaySlot = 1;
    int connections = 64;
    int pings = 1000;
    bool help = false;
    std::string command;               // discover | send | load
    std::vector<std::string> operands; // what follows the command

    // None with `error` filled on bad input.
    // "WxH" with both even and at least 16.
    static bool parseSize(const std::string& text, int& width, int& height);
    static std::optional<TeacherOptions> parse(const std::vector<std::string>& arguments, std::string& error);
    protocol::ClassroomAuth::LaunchSettings classroomSettings() const { return {classroomPIN, tls}; }
};

} // namespace tevorin::teacher
