// Where an uploaded log chunk falls against the bytes the server holds of its file. The input is a line
// "<known length> <offset>" (two decimal numbers of up to 64 bits), a line feed, then the chunk's bytes.
//
// What must hold: a chunk starting beyond the known length is ahead; one lying wholly within it is held; any other
// is fresh, and its new bytes are exactly the chunk's bytes from the known length on. Sending a chunk again once
// its new bytes were taken finds nothing new (the agent's retry after a lost reply).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "jixshared/records/node_log.hpp"

namespace {

using jix::ChunkPlacement;
using jix::NodeLog;

void require(bool condition) {
    if (!condition) std::abort();
}

bool read_number(std::string_view& text, std::uint64_t& n) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{}) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::uint64_t known = 0;
    std::uint64_t offset = 0;
    if (!read_number(input, known) || !input.starts_with(' ')) return 0;
    input.remove_prefix(1);
    if (!read_number(input, offset) || !input.starts_with('\n')) return 0;
    const std::string_view chunk = input.substr(1);

    const ChunkPlacement placed = NodeLog::place_chunk(known, offset, chunk);
    // The chunk's end, in 128 bits so no sum wraps.
    const unsigned __int128 end = static_cast<unsigned __int128>(offset) + chunk.size();
    if (offset > known) {
        require(placed.kind == ChunkPlacement::Kind::Ahead && placed.fresh.empty());
        return 0;
    }
    if (offset < known && end <= known) {
        require(placed.kind == ChunkPlacement::Kind::Held && placed.fresh.empty());
        return 0;
    }
    require(placed.kind == ChunkPlacement::Kind::Fresh);
    require(placed.fresh.data() + placed.fresh.size() == chunk.data() + chunk.size());
    require(placed.fresh.size() == end - known);

    // Taking every new byte moves the known length to the chunk's end (if it fits the counter at all); the same
    // chunk is then held, or, when it is empty, fresh with nothing new.
    if (end > UINT64_MAX) return 0;
    const ChunkPlacement again = NodeLog::place_chunk(static_cast<std::uint64_t>(end), offset, chunk);
    if (chunk.empty()) {
        require(again.kind == ChunkPlacement::Kind::Fresh && again.fresh.empty());
    } else {
        require(again.kind == ChunkPlacement::Kind::Held);
    }
    return 0;
}
