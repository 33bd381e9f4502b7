#pragma once
// Whole-file reads for test assertions.
#include <fstream>
#include <sstream>
#include <string>

namespace tevorin::test_support {

// The file's bytes; empty when it cannot be read.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace tevorin::test_support
