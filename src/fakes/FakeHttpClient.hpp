#pragma once
// A release feed that answers from a table; anything else fails as an unreachable host would. A
// download writes the answer's body, as a server's error page is written too, in two halves with
// progress after each.
// Thread-safety: test thread only.
#include "platform/HttpClient.hpp"

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tevorin::platform::fake {

class FakeHttpClient final : public HttpClient {
public:
    HttpResponse get(const HttpRequest& request) override { return answer(request.url); }
    HttpResponse download(const HttpRequest& request, const std::filesystem::path& file,
                          const Progress& progress) override {
        auto response = answer(request.url);
        if (response.error) return response;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        const auto& body = response.body;
        const std::size_t half = body.size() / 2;
        out.write(body.data(), static_cast<std::streamsize>(half));
        if (progress) progress(half, body.size());
        out.write(body.data() + half, static_cast<std::streamsize>(body.size() - half));
        out.flush();
        if (progress) progress(body.size(), body.size());
        return response;
    }

    std::map<std::string, HttpResponse> answers;
    std::vector<std::string> requested;

private:
    HttpResponse answer(const std::string& url) {
        requested.push_back(url);
        if (auto it = answers.find(url); it != answers.end()) return it->second;
        HttpResponse failed;
        failed.error = "Could not resolve host";
        return failed;
    }
};

} // namespace tevorin::platform::fake
