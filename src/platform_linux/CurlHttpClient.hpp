#pragma once
// HttpClient on libcurl: HTTPS only (redirects included), peer and host verified, a few
// redirects at most, time-outs, and the body capped at the request's bound.
// Thread-safety: get() and download() are safe from several threads at once (each call has a handle
// of its own); both block until the transfer ends, so call them only from a worker that may wait.
#include "platform/HttpClient.hpp"

namespace tevorin::platform::linux_impl {

class CurlHttpClient final : public HttpClient {
public:
    struct Options {
        // Trust these CA certificates instead of the system's (a private feed, the tests).
        std::optional<std::string> caFile;
        long maxRedirects = 5;
        std::chrono::seconds connectTimeout{10};
    };

    CurlHttpClient() : CurlHttpClient(Options{}) {}
    explicit CurlHttpClient(Options options);

    HttpResponse get(const HttpRequest& request) override;
    HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                          const Progress& progress) override;

private:
    Options options_;
};

} // namespace tevorin::platform::linux_impl
