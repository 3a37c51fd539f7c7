// Reading requests off one connection. The bytes pass through one buffer of fixed maximum size on their way to
// Beast's parser, and the parser runs inside the connection's coroutine, never inside a completion handler of the
// network thread: what it throws reaches the connection's own code and ends that connection only (an exception out
// of a handler would leave the thread's event loop, and end the process). The head is checked for folded lines
// before the parser reads it, as the parser would join them to the field before without a word; so is the trailer
// section of a chunked body, for the same reason.
#pragma once

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string_type.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

namespace corvane {

// The longest request head (request line and header fields) read.
inline constexpr std::uint32_t HEAD_BYTES = 8192;
// The most bytes one read asks for: a TLS record's worth.
inline constexpr std::size_t READ_BYTES = 16384;
// The most a connection's buffer holds: a whole head and one read's bytes. A chunk-size line and the trailer section
// are parsed only once they are whole in the buffer, so they are bounded by it too (the body's bytes only pass
// through on their way to the request). It stays below what the parser's field store takes as one field (64 KiB),
// which throws for more.
inline constexpr std::size_t BUFFER_BYTES = HEAD_BYTES + READ_BYTES;
static_assert(BUFFER_BYTES < 65'534, "a trailer field the field store cannot take must not fit in the buffer");
// Between requests a buffer whose capacity grew beyond this gives its memory back: an idle keep-alive connection
// holds no more than the first read of a request needs.
inline constexpr std::size_t IDLE_BUFFER_BYTES = 4096;

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The refusals of RequestReader beyond the parser's own.
enum class ReadError {
    // A header or trailer line begins with a space or a tab: the obsolete folding of a field's value onto a new
    // line, which a proxy in front could read as a field of its own.
    folded_line = 1,
    // The buffer is full and the parser still needs more: a chunk-size line or a trailer section too long.
    line_too_long,
};

}  // namespace corvane

namespace boost::system {
template <>
struct is_error_code_enum<corvane::ReadError> : std::true_type {};
}  // namespace boost::system

namespace corvane {

inline const boost::system::error_category& read_error_category() {
    struct Category final : boost::system::error_category {
        const char* name() const noexcept override { return "corvane.request"; }
        std::string message(int value) const override {
            switch (static_cast<ReadError>(value)) {
                case ReadError::folded_line:
                    return "folded header line";
                case ReadError::line_too_long:
                    return "chunk-size line or trailer section longer than " + std::to_string(BUFFER_BYTES) + " bytes";
            }
            return "request read error";
        }
    };
    static const Category category;
    return category;
}

inline boost::system::error_code make_error_code(ReadError e) {
    return {static_cast<int>(e), read_error_category()};
}

// The read side of one connection: its buffer, and what it knows of the head being read. One request at a time: a
// parser is handed the bytes of its request only, and what follows stays in the buffer for the next one.
class RequestReader {
public:
    RequestReader() : buffer_(BUFFER_BYTES) {}
    // The parsers it reads for hold on to it (read_header).
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // The buffer: the bytes read and not yet parsed. A caller may read into it (prepare and commit) while no
    // request is being read.
    boost::beast::flat_buffer& buffer() noexcept { return buffer_; }

    // Hands `parser` the buffered bytes and, while it needs more, reads from `stream` into the buffer, each read
    // bounded by the stream's own expiry. Returns once the parser took some bytes, with no error, or with the error
    // that ended the read: the stream's (http::error::end_of_stream when the client closed before a byte of the
    // request), the parser's refusal, ReadError::folded_line, or ReadError::line_too_long. Exceptions of the parser
    // (a field it cannot store) leave by this coroutine.
    template <class Stream>
    boost::asio::awaitable<boost::system::error_code> read_some(Stream& stream, RequestParser& parser);

    // read_some until the parser has the whole head. Every request's reading begins here: it is also where the
    // check of the trailer section is installed on `parser`, which must not outlive this reader.
    template <class Stream>
    boost::asio::awaitable<boost::system::error_code> read_header(Stream& stream, RequestParser& parser) {
        parser.on_chunk_header(trailer_check_);
        boost::system::error_code ec;
        while (!ec && !parser.is_header_done()) {
            auto some = read_some(stream, parser);
            ec = co_await std::move(some);
        }
        co_return ec;
    }

    // Called once a request's reply is out: a buffer that grew gives back what the next request does not need.
    void request_done() {
        if (buffer_.capacity() > IDLE_BUFFER_BYTES) buffer_.shrink_to_fit();
    }

private:
    // Looks at the head's bytes that arrived since the last look, up to the head's end: true when a header line
    // begins with a space or a tab. The request line is left to the parser.
    bool head_folded() noexcept {
        const auto bytes = buffer_.data();
        const char* p = static_cast<const char*>(bytes.data());
        for (; checked_ < bytes.size() && !head_end_; ++checked_) {
            const char c = p[checked_];
            if (c == '\n') {
                head_end_ = line_bytes_ == 0 && lines_ > 0;
                ++lines_;
                line_bytes_ = 0;
            } else if (c != '\r') {
                if (line_bytes_ == 0 && lines_ > 0 && (c == ' ' || c == '\t')) return true;
                ++line_bytes_;
            }
        }
        return false;
    }

    // Whether a line of the trailer section that begins at `trailer` (inside the buffer) begins with a space or a
    // tab. The parser hands the last chunk's header over only once the whole trailer section is in the buffer.
    bool trailer_folded(const char* trailer) const noexcept {
        const auto bytes = buffer_.data();
        const char* p = trailer;
        const char* const begin = static_cast<const char*>(bytes.data());
        const char* const end = begin + bytes.size();
        if (p < begin || p > end) return false;
        // Up to the empty line that ends the section.
        while (p < end && *p != '\r' && *p != '\n') {
            if (*p == ' ' || *p == '\t') return true;
            const void* eol = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            if (eol == nullptr) return false;
            p = static_cast<const char*>(eol) + 1;
        }
        return false;
    }

    // Called by the parser for every chunk's header. The last chunk's (size 0) is parsed with its trailer section
    // right behind it: its extensions are a view of the buffer that ends where the line's CRLF begins, and the
    // section's lines follow that line. A folded one stops the parse before the parser joins it to the line before.
    struct TrailerCheck {
        RequestReader* reader;
        void operator()(std::uint64_t size, boost::beast::string_view extensions, boost::system::error_code& ec) const {
            if (size == 0 && reader->trailer_folded(extensions.data() + extensions.size() + 2))
                ec = ReadError::folded_line;
        }
    };

    boost::beast::flat_buffer buffer_;
    TrailerCheck trailer_check_{this};
    // What head_folded knows of the head being read: the bytes at the buffer's front it looked at, the lines it
    // saw end, the bytes of the current line other than CR, and whether the empty line that ends the head came.
    std::size_t checked_ = 0;
    std::size_t lines_ = 0;
    std::size_t line_bytes_ = 0;
    bool head_end_ = false;
};

template <class Stream>
boost::asio::awaitable<boost::system::error_code> RequestReader::read_some(Stream& stream, RequestParser& parser) {
    namespace http = boost::beast::http;
    boost::system::error_code ec;
    for (;;) {
        if (buffer_.size() != 0) {
            const bool in_head = !parser.is_header_done();
            if (in_head && head_folded()) co_return ReadError::folded_line;
            const std::size_t used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (in_head) {
                // The parser takes only bytes looked at (the head's, up to its end at most).
                checked_ -= std::min(used, checked_);
                if (parser.is_header_done()) checked_ = lines_ = line_bytes_ = 0, head_end_ = false;
            }
            if (ec != http::error::need_more) co_return ec;
            ec = {};
        }
        if (buffer_.size() >= buffer_.max_size()) co_return ReadError::line_too_long;
        const std::size_t room = std::min(READ_BYTES, buffer_.max_size() - buffer_.size());
        const std::size_t n = co_await stream.async_read_some(
            buffer_.prepare(room), boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        buffer_.commit(n);
        if (ec == boost::asio::error::eof) {
            // A request the end of the stream completes (none the server reads) or cuts short.
            if (!parser.got_some()) co_return http::error::end_of_stream;
            ec = {};
            parser.put_eof(ec);
            co_return ec;
        }
        if (ec) co_return ec;
    }
}

}  // namespace corvane
