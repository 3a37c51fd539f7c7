// The configuration file's reader and writer. Half the inputs are read as a file's text, half are turned into a
// configuration record to be written. What must hold: the reader either gives a record or refuses with a message
// that names the place; what the writer writes, the reader reads back equal, and writing that again gives the same
// text; the writer refuses exactly the values TOML cannot hold (a text that is not UTF-8, an integer above
// 9223372036854775807).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include "jixshared/cfg/cfg_file.hpp"
#include "jixshared/util/error.hpp"
#include "jixshared/util/utf8.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

// The written text reads back to `cfg`, and writing that gives the text again.
void require_round_trip(const jix::ICfgFile& cfg, const std::string& written) {
    const auto read_back = jix::ICfgFile::from_str(written);
    require(read_back == cfg);
    require(read_back.to_string_pretty() == written);
}

void read_text(std::string_view text) {
    jix::ICfgFile cfg;
    try {
        cfg = jix::ICfgFile::from_str(text);
    } catch (const jix::Error& e) {
        require(e.message().find(" at line ") != std::string::npos);
        return;
    }
    require_round_trip(cfg, cfg.to_string_pretty());
}

void write_record(FuzzedDataProvider& in) {
    bool writable = true;
    auto text = [&] {
        std::string s = in.ConsumeRandomLengthString(64);
        writable = writable && jix::utf8::is_valid(s);
        return s;
    };
    auto optional_text = [&]() -> std::optional<std::string> {
        if (!in.ConsumeBool()) return std::nullopt;
        return text();
    };
    auto integer = [&] {
        const auto n = in.ConsumeIntegral<std::uint64_t>();
        writable = writable && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return n;
    };
    jix::ICfgFile cfg;
    cfg.channel = in.ConsumeBool() ? jix::Channel::main : jix::Channel::release;
    cfg.feature_flags = optional_text();
    cfg.corvane.url = text();
    cfg.corvane.port = in.ConsumeIntegral<std::uint16_t>();
    cfg.corvane.ssl_cert = optional_text();
    cfg.corvane.ssl_key = optional_text();
    cfg.corvane.max_con = integer();
    cfg.corvane.node_log_upload_max_chunk_bytes = integer();
    cfg.corvane.cluster_cnt = integer();
    cfg.db.user = text();
    cfg.db.passwd = text();
    cfg.db.db = text();
    cfg.db.host = text();
    for (auto n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n) cfg.db.galera_hosts.push_back(text());

    std::string written;
    try {
        written = cfg.to_string_pretty();
    } catch (const jix::Error&) {
        require(!writable);
        return;
    }
    require(writable);
    require_round_trip(cfg, written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    if (data[0] % 2 == 0) {
        read_text(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    } else {
        FuzzedDataProvider in(data + 1, size - 1);
        write_record(in);
    }
    return 0;
}
