// Files of the tests: the whole of a file's bytes.
#pragma once
#include <filesystem>
#include <string>

namespace tv::test {

// The bytes of the file at `path`; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& path);

}  // namespace tv::test
