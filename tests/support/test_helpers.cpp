#include "tests/support/test_helpers.hpp"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace jix::testing {

void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    file.close();
    if (!file) throw std::runtime_error("cannot write " + path.string());
    if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + path.string());
}

}  // namespace jix::testing
