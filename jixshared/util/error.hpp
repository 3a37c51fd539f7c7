// The one error type of the system: a short message for whoever called, plus the chain of causes beneath it.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace jix {

class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    Error(std::string message, std::vector<std::string> causes)
        : message_(std::move(message)), causes_(std::move(causes)) {}

    // A new error whose message is `message` and whose causes are this error's message, then its causes.
    Error context(std::string message) const;

    // The outermost message only: what a user or a client is shown.
    const std::string& message() const noexcept { return message_; }
    // Messages beneath the outermost one, outermost first.
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::vector<std::string> causes_;
};

// The system's text for errno value `code`, with the number: "No such file or directory (os error 2)".
Error os_error(int code);

}  // namespace jix
