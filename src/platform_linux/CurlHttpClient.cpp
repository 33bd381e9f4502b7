/*
 * Fetches HTTPS resources with libcurl, either into memory (get) or into a file (download). Each
 * call fills a Transfer whose write function is the sink, then hands it to perform, which builds a
 * fresh easy handle, runs it to the end and maps the outcome into an HttpResponse. During the run,
 * onData enforces the byte cap before passing chunks to the sink, and onProgress forwards
 * progress. The constructor makes sure libcurl's global setup has happened before any handle is
 * created.
 */
#include "platform_linux/CurlHttpClient.hpp"

#include <curl/curl.h>

#include <fstream>
#include <memory>
#include <mutex>

namespace tevorin::platform::linux_impl {

namespace {

// Per-call state shared by perform and both libcurl callbacks through their user pointer; it lives
// on the caller's stack for the whole curl_easy_perform.
struct Transfer {
    std::uint64_t maxBytes = 0;
    std::uint64_t received = 0;
    bool overLimit = false;
    std::function<bool(const char*, std::size_t)> write; // false: stop
    const HttpClient::Progress* progress = nullptr;
    // Starts at the largest value so the first progress callback reports, even at 0 bytes.
    std::uint64_t lastReported = ~std::uint64_t{0};
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    const std::size_t bytes = size * count;
    // The cap is checked before the sink sees the chunk, so no byte past maxBytes reaches the body
    // or file; e.g. maxBytes 100, received 90, chunk 20 gives 110 > 100 and the chunk is refused.
    if (transfer.received + bytes > transfer.maxBytes) {
        transfer.overLimit = true;
        return 0; // curl ends the transfer with a write error
    }
    transfer.received += bytes;
    // A failing sink also returns 0 and aborts curl, but overLimit stays false, so the error text
    // then comes from curl.
    return transfer.write(data, bytes) ? bytes : 0;
}

int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto& transfer = *static_cast<Transfer*>(user);
    // progress is null for get and may hold an empty function; curl calls this often, so the
    // report is sent only when the byte count has moved, and an unknown total is passed as 0.
    if (transfer.progress && *transfer.progress && static_cast<std::uint64_t>(now) != transfer.lastReported) {
        transfer.lastReported = static_cast<std::uint64_t>(now);
        (*transfer.progress)(static_cast<std::uint64_t>(now), total > 0 ? static_cast<std::uint64_t>(total) : 0);
    }
    // Any nonzero return would abort the transfer.
    return 0;
}

void initialiseOnce() {
    static std::once_flag once;
    // curl_global_init must run once before handles are used; call_once covers every instance and
    // thread.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

CurlHttpClient::CurlHttpClient(Options options) : options_(std::move(options)) {
    initialiseOnce();
}

namespace {

HttpResponse perform(const CurlHttpClient::Options& options, const HttpRequest& request, Transfer& transfer) {
    HttpResponse response;
    // The deleter frees the handle on every return path.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        response.error = "curl_easy_init failed";
        return response;
    }
    CURL* h = curl.get();
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    // curl keeps using the header list during the transfer, so it is freed only when perform
    // returns.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerList(headers, curl_slist_free_all);
    // Zeroed so that an empty first character means curl wrote no message.
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Both the first URL and every redirect target are limited to https.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, options.maxRedirects);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options.caFile) curl_easy_setopt(h, CURLOPT_CAINFO, options.caFile->c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
    // Keeps curl from using signals for its time-outs, which matters when several threads call at
    // once.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A stalled server ends the transfer long before the overall time-out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Fewer than 1 byte per second for 30 seconds ends the transfer.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tevorin-student");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headerList.get());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
    // Lets curl refuse early when the server announces a larger size; onData still catches bodies
    // whose size is not announced.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // Progress callbacks are switched on only when a progress pointer was set.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, transfer.progress ? 0L : 1L);
    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        // overLimit is checked first because curl reports that case only as a generic write error.
        response.error = transfer.overLimit  ? std::string("the answer is larger than allowed")
                         : errorText[0] != 0 ? std::string(errorText)
                                             : std::string(curl_easy_strerror(rc));
        return response;
    }
    // Status, content type and final URL are read only after a successful transfer.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) response.contentType = type;
    const char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        response.finalURL = effective;
    return response;
}

} // namespace

HttpResponse CurlHttpClient::get(const HttpRequest& request) {
    std::string body;
    Transfer transfer;
    transfer.maxBytes = request.maxBytes;
    transfer.write = [&body](const char* data, std::size_t size) {
        body.append(data, size);
        return true;
    };
    auto response = perform(options_, request, transfer);
    // On failure the partial body is dropped.
    if (!response.error) response.body = std::move(body);
    return response;
}

HttpResponse CurlHttpClient::download(const HttpRequest& request, const std::filesystem::path& file,
                                      const Progress& progress) {
    // The file is truncated before the request starts and is not removed here if the transfer
    // fails.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) {
        HttpResponse response;
        response.error = "cannot write " + file.string();
        return response;
    }
    Transfer transfer;
    transfer.maxBytes = request.maxBytes;
    transfer.progress = &progress;
    transfer.write = [&out](const char* data, std::size_t size) {
        out.write(data, static_cast<std::streamsize>(size));
        return static_cast<bool>(out);
    };
    auto response = perform(options_, request, transfer);
    // Closing flushes buffered data; a write failure found then still turns a successful transfer
    // into an error.
    out.close();
    if (!response.error && !out) response.error = "cannot write " + file.string();
    return response;
}

} // namespace tevorin::platform::linux_impl
