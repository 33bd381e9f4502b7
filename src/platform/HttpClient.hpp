#pragma once
// HTTPS requests for the release feed. Calls block: run them on a worker strand, never on the main
// thread. Thread-safety: one request at a time per call site; implementations hold no shared state
// that needs more.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tevorin::platform {

struct HttpRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // A larger body ends the transfer with an error: nothing from the network is unbounded.
    std::uint64_t maxBytes = 1 << 20;
    std::chrono::seconds timeout{30};
};

struct HttpResponse {
    long status = 0;
    std::string contentType; // as sent, empty when absent
    std::string finalURL;    // after redirects
    std::string body;        // `get` only
    // Set when no complete answer arrived (resolve, connect, TLS, time-out, size cap); then the
    // other fields are meaningless.
    std::optional<std::string> error;
};

class HttpClient {
public:
    using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>; // total 0: unknown

    virtual ~HttpClient() = default;
    virtual HttpResponse get(const HttpRequest& request) = 0;
    // Writes the body to `file` (replaced); on an error the file may hold a part of it.
    virtual HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                                  const Progress& progress) = 0;
};

} // namespace tevorin::platform
